// What a draw's primitive mode, indices and vertex streams become on Vulkan:
// the mode table, the checks that drop a draw before anything is recorded,
// the index conversions (fans, polygons and quads to triangle lists, 8-bit
// indices widened) and the byte counts a vertex-stream copy needs. Pure code
// over host memory; guest data is range-checked before it is read.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>

// Skip tags of a draw (the debug-frame log names them).
enum DrawSkipTag : int32_t {
    DRAW_SKIP_NO_PROGRAM = 3015,
    DRAW_SKIP_BOTH_CULLED = 3019,
    DRAW_SKIP_PROGRAM = 3025,
    DRAW_SKIP_FS_HASH = 3059,
    DRAW_SKIP_FS_ADDRESS = 3072,
    DRAW_SKIP_MODE = 3100,
    DRAW_SKIP_GEOMETRY_MODE = 3101,
    DRAW_SKIP_PIPELINE = 3149,
    DRAW_SKIP_INPUT = 3150,  // index or vertex data that cannot be made (too large)
};

struct DrawMode {
    int8_t topology_class;  // pipeline key: 0 points, 1 lines, 2 triangles; -1 dropped
    uint8_t convert;        // 1: drawn as a converted triangle list
    VkPrimitiveTopology topology;
};
inline constexpr DrawMode kDrawModes[10] = {
    {0, 0, VK_PRIMITIVE_TOPOLOGY_POINT_LIST},     {1, 0, VK_PRIMITIVE_TOPOLOGY_LINE_LIST},
    {-1, 0, VK_PRIMITIVE_TOPOLOGY_LINE_LIST},     {1, 0, VK_PRIMITIVE_TOPOLOGY_LINE_STRIP},
    {2, 0, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST},  {2, 0, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP},
    {2, 1, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST},  {2, 1, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST},
    {-1, 0, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST}, {2, 1, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST},
};
// NVN primitive mode -> its handling (modes 2, 8 and 10 and above are dropped).
// Inline, as the few helpers below: each draw asks several of them.
inline DrawMode vk_draw_mode(uint64_t mode) {
    return mode < 10 ? kDrawModes[mode] : DrawMode{-1, 0, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST};
}

// The checks of a draw's mode before the pass: 0 to draw, else the skip tag.
// cull is the polygon state's cull value (3 culls both faces).
inline int32_t vk_draw_cull_check(uint64_t mode, uint32_t cull) {
    return cull == 3 && mode >= 4 ? DRAW_SKIP_BOTH_CULLED : 0;
}
// After the pass was begun: dropped modes, and a geometry stage with any mode
// but points.
inline int32_t vk_draw_mode_check(uint64_t mode, bool has_geometry) {
    if (vk_draw_mode(mode).topology_class < 0) return DRAW_SKIP_MODE;
    if (mode != 0 && has_geometry) return DRAW_SKIP_GEOMETRY_MODE;
    return 0;
}

// An instance count of 0 counts as 1.
inline uint32_t vk_instance_count(uint64_t n) { return n == 0 ? 1u : n > UINT32_MAX ? UINT32_MAX : (uint32_t)n; }

// Bytes of one index of NVN index type 0 (8-bit), 1 (16-bit), 2 (32-bit);
// 0 for any other type.
inline uint32_t vk_index_size(uint64_t type) { return type == 0 ? 1 : type == 1 ? 2 : type == 2 ? 4 : 0; }

// Out count of a converted mode for count c: 3 x (c - 2) for fans and
// polygons, 6 x floor(c / 4) for quads, else 0.
inline uint64_t vk_index_convert_count(uint64_t mode, uint64_t count) {
    if (count > UINT32_MAX) count = UINT32_MAX;  // guest counts are 32-bit; larger ones fail the size caps
    if (mode == 6 || mode == 9) return count < 3 ? 0 : 3 * (count - 2);
    if (mode == 7) return 6 * (count / 4);
    return 0;
}
// Fans and polygons (6, 9) and quads (7) as a triangle list of 32-bit indices:
// from the index data (type 0/1/2, count entries readable) or, without data,
// the vertices first, first + 1, ... Returns a malloc'd array the caller
// frees (with 4 spare bytes), *out_count set; null when the mode converts
// nothing or the result would exceed max_bytes.
uint32_t* vk_index_convert(uint64_t mode, uint64_t count, const void* indices, uint64_t type, uint32_t first,
                           uint64_t max_bytes, uint32_t* out_count);

// The index data of one draw made ready for vkCmdBindIndexBuffer.
struct DrawIndexIn {
    uint64_t mode;
    uint64_t count;       // indices (elements) or vertices (arrays)
    uint64_t type;        // NVN index type (elements)
    uint64_t address;     // guest address of the index data; 0 for arrays
    uint32_t first;       // first vertex of a converted non-indexed draw
    uint8_t indexed;
    uint8_t restart;      // primitive restart enabled
    uint32_t restart_index;
};
struct DrawIndexOut {
    uint64_t bytes;           // bytes written to out (a multiple of 4, 4 zero bytes after the indices)
    uint32_t count;           // indices to draw
    VkIndexType type;
    uint32_t max_index;       // largest index that is not the restart value
    uint8_t any_index;        // max_index is meaningful
    uint8_t converted;        // a converted mode: draw indexed with vertex offset 0
    uint8_t in_range;         // the guest index data lay inside guest memory (else read as zeros)
};
// Whether an indexed draw's indices may be read where they are: a direct
// topology with 16- or 32-bit indices at an address aligned to their size.
inline bool vk_index_in_place(uint64_t mode, uint64_t type, uint64_t address) {
    const uint32_t size = vk_index_size(type);
    const DrawMode m = vk_draw_mode(mode);
    return m.topology_class >= 0 && !m.convert && size >= 2 && address % size == 0;
}
// Bytes the copy of the draw's indices needs (with the 4 spare bytes); 0 when
// there is nothing to draw.
inline uint64_t vk_index_copy_bytes(const DrawIndexIn& in) {
    const DrawMode m = vk_draw_mode(in.mode);
    if (m.topology_class < 0) return 0;
    if (m.convert) {
        const uint64_t n = vk_index_convert_count(in.mode, in.count);
        return n ? n * 4 + 4 : 0;
    }
    if (!in.indexed) return 0;
    const uint32_t size = vk_index_size(in.type);
    if (size == 0 || in.count == 0 || in.count > UINT32_MAX) return 0;
    return in.count * (size == 1 ? 2 : size) + 4;
}
// Copies, widens or converts the draw's indices into out (cap bytes). The
// guest data is read only when all of it lies inside guest memory; otherwise
// it counts as zeros. False when out is too small.
bool vk_index_copy(const DrawIndexIn& in, uint8_t* out, uint64_t cap, DrawIndexOut* res);
// The largest index below of the given width that is not the restart value
// (compared at that width; restart -1 when restart is off, so that every
// index counts): for data read in place. -1 when there is none.
int64_t vk_index_max(const void* data, uint64_t count, uint32_t size, int64_t restart);

// Bytes one vertex-stream copy takes: 256 with stride 0; with divisor d,
// stride x floor((base_instance + instances - 1 + d) / d) + 256; else
// stride x vertices + 256; limited to the bound size when that is known;
// 16 when the result is 0. Then capped by cap (the transient ring's largest
// block); the caller caps it at the end of guest memory.
inline uint64_t vk_vertex_copy_bytes(uint32_t stride, uint32_t divisor, uint32_t base_instance, uint32_t instances,
                                     uint64_t vertices, uint64_t bound_size, uint64_t cap) {
    uint64_t n;
    if (stride == 0) {
        n = 256;
    } else if (divisor) {
        const uint64_t groups = ((uint64_t)base_instance + instances - 1 + divisor) / divisor;
        n = stride * groups + 256;
    } else {
        // Saturates instead of wrapping: vertices can come from a guest index of 0xFFFFFFFF.
        if (__builtin_mul_overflow((uint64_t)stride, vertices, &n) || n > UINT64_MAX - 256)
            n = UINT64_MAX;
        else
            n += 256;
    }
    if (bound_size && n > bound_size) n = bound_size;
    if (n == 0) n = 16;
    if (n > cap) n = cap;
    return n;
}
// Vertices a non-converted draw can touch: largest index + max(base vertex,
// 0) + 1 for indexed draws (0 without any index), first + count otherwise.
inline uint64_t vk_vertices_needed(bool indexed, int64_t max_index, int64_t base_vertex, uint64_t first,
                                   uint64_t count) {
    if (indexed) return max_index < 0 ? 0 : (uint64_t)max_index + (uint64_t)(base_vertex > 0 ? base_vertex : 0) + 1;
    return first + count < first ? UINT64_MAX : first + count;
}
