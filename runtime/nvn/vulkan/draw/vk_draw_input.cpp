// Primitive modes, index conversions and vertex-copy sizes of a draw.
#include "nvn/vulkan/draw/vk_draw_input.h"

#include <cstdlib>
#include <cstring>

#include "platform/plat.h"

namespace {

const DrawMode kModes[10] = {
    {0, 0, VK_PRIMITIVE_TOPOLOGY_POINT_LIST},     {1, 0, VK_PRIMITIVE_TOPOLOGY_LINE_LIST},
    {-1, 0, VK_PRIMITIVE_TOPOLOGY_LINE_LIST},     {1, 0, VK_PRIMITIVE_TOPOLOGY_LINE_STRIP},
    {2, 0, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST},  {2, 0, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP},
    {2, 1, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST},  {2, 1, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST},
    {-1, 0, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST}, {2, 1, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST},
};

// Index i of the data (null: every index is 0, the data lay outside guest
// memory), or first + i without index data.
inline uint32_t index_at(const uint8_t* data, bool indexed, uint32_t size, uint64_t i, uint32_t first) {
    if (!indexed) return first + (uint32_t)i;
    if (!data) return 0;
    switch (size) {
    case 1: return data[i];
    case 2: { uint16_t v; memcpy(&v, data + i * 2, 2); return v; }
    default: { uint32_t v; memcpy(&v, data + i * 4, 4); return v; }
    }
}

// The converted triangle list into out (room for vk_index_convert_count
// entries); returns the count.
uint32_t convert_into(uint64_t mode, uint64_t c, const uint8_t* data, bool indexed, uint32_t size, uint32_t first,
                      uint32_t* out) {
    uint32_t n = 0;
    if (mode == 6 || mode == 9) {
        if (c < 3) return 0;
        uint32_t i0 = index_at(data, indexed, size, 0, first);
        for (uint64_t k = 0; k + 3 <= c; k++) {
            out[n++] = i0;
            out[n++] = index_at(data, indexed, size, k + 1, first);
            out[n++] = index_at(data, indexed, size, k + 2, first);
        }
    } else if (mode == 7) {
        for (uint64_t q = 0; q < c / 4; q++) {
            uint32_t a = index_at(data, indexed, size, 4 * q, first), b = index_at(data, indexed, size, 4 * q + 1, first);
            uint32_t cc = index_at(data, indexed, size, 4 * q + 2, first), d = index_at(data, indexed, size, 4 * q + 3, first);
            out[n++] = a; out[n++] = b; out[n++] = cc;
            out[n++] = a; out[n++] = cc; out[n++] = d;
        }
    }
    return n;
}

// Copies count indices of type T (zeros without data) and answers the
// largest that is not the restart value at T's width (restart -1: restart
// off, every index counts); -1 when there is none. One pass: the copy and
// the scan read each index once.
template <typename T>
int64_t copy_indices(const uint8_t* data, uint8_t* out, uint64_t count, int64_t restart) {
    const bool skips = restart >= 0;
    const T r = (T)restart;
    int64_t best = -1;
    for (uint64_t i = 0; i < count; i++) {
        T v = 0;
        if (data) memcpy(&v, data + i * sizeof(T), sizeof(T));
        memcpy(out + i * sizeof(T), &v, sizeof(T));
        if (!(skips && v == r) && (int64_t)v > best) best = v;
    }
    return best;
}

}  // namespace

DrawMode vk_draw_mode(uint64_t mode) {
    if (mode >= 10) return {-1, 0, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST};
    return kModes[mode];
}

int32_t vk_draw_cull_check(uint64_t mode, uint32_t cull) {
    return cull == 3 && mode >= 4 ? DRAW_SKIP_BOTH_CULLED : 0;
}

int32_t vk_draw_mode_check(uint64_t mode, bool has_geometry) {
    if (vk_draw_mode(mode).topology_class < 0) return DRAW_SKIP_MODE;
    if (mode != 0 && has_geometry) return DRAW_SKIP_GEOMETRY_MODE;
    return 0;
}

uint32_t vk_index_size(uint64_t type) { return type == 0 ? 1 : type == 1 ? 2 : type == 2 ? 4 : 0; }

uint64_t vk_index_convert_count(uint64_t mode, uint64_t count) {
    if (count > UINT32_MAX) count = UINT32_MAX;  // guest counts are 32-bit; larger ones fail the size caps
    if (mode == 6 || mode == 9) return count < 3 ? 0 : 3 * (count - 2);
    if (mode == 7) return 6 * (count / 4);
    return 0;
}

uint32_t* vk_index_convert(uint64_t mode, uint64_t count, const void* indices, uint64_t type, uint32_t first,
                           uint64_t max_bytes, uint32_t* out_count) {
    *out_count = 0;
    uint64_t n = vk_index_convert_count(mode, count);
    if (n == 0 || max_bytes < 8 || n > (max_bytes - 4) / 4 || n > UINT32_MAX) return nullptr;
    uint32_t* out = (uint32_t*)malloc(n * 4 + 4);
    if (!out) return nullptr;
    uint32_t size = indices ? vk_index_size(type) : 4;
    *out_count = convert_into(mode, count, (const uint8_t*)indices, indices != nullptr, size, first, out);
    out[*out_count] = 0;
    return out;
}

bool vk_index_in_place(uint64_t mode, uint64_t type, uint64_t address) {
    uint32_t size = vk_index_size(type);
    DrawMode m = vk_draw_mode(mode);
    return m.topology_class >= 0 && !m.convert && size >= 2 && address % size == 0;
}

uint64_t vk_index_copy_bytes(const DrawIndexIn& in) {
    DrawMode m = vk_draw_mode(in.mode);
    if (m.topology_class < 0) return 0;
    if (m.convert) {
        uint64_t n = vk_index_convert_count(in.mode, in.count);
        return n ? n * 4 + 4 : 0;
    }
    if (!in.indexed) return 0;
    uint32_t size = vk_index_size(in.type);
    if (size == 0 || in.count == 0 || in.count > UINT32_MAX) return 0;
    return in.count * (size == 1 ? 2 : size) + 4;
}

int64_t vk_index_max(const void* data, uint64_t count, uint32_t size, int64_t restart) {
    int64_t best = -1;
    const uint8_t* p = (const uint8_t*)data;
    const bool skips = restart >= 0;
    uint32_t mask = size == 1 ? 0xFFu : size == 2 ? 0xFFFFu : 0xFFFFFFFFu;
    uint32_t r = (uint32_t)restart & mask;
    for (uint64_t i = 0; i < count; i++) {
        uint32_t v = index_at(p, true, size, i, 0);
        if (!(skips && v == r) && (int64_t)v > best) best = v;
    }
    return best;
}

bool vk_index_copy(const DrawIndexIn& in, uint8_t* out, uint64_t cap, DrawIndexOut* res) {
    memset(res, 0, sizeof *res);
    uint64_t bytes = vk_index_copy_bytes(in);
    if (bytes == 0 || bytes > cap) return false;
    uint32_t size = in.indexed ? vk_index_size(in.type) : 4;
    const uint8_t* data = nullptr;
    res->in_range = 1;
    if (in.indexed) {
        if (size == 0) return false;
        if (plat_guest_range_contains(in.address, in.count * size))
            data = (const uint8_t*)(uintptr_t)in.address;
        else
            res->in_range = 0;
    }
    const int64_t restart = in.restart ? (int64_t)in.restart_index : -1;
    if (in.count > UINT32_MAX) return false;
    int64_t best = -1;
    DrawMode m = vk_draw_mode(in.mode);
    if (m.convert) {
        uint32_t* o = (uint32_t*)out;
        res->count = convert_into(in.mode, in.count, data, in.indexed, size, in.indexed ? 0 : in.first, o);
        res->type = VK_INDEX_TYPE_UINT32;
        res->converted = 1;
        best = vk_index_max(o, res->count, 4, 0xFFFFFFFFu);
    } else if (size == 1) {
        // 8-bit indices widened; 0xFF is the restart value when restart is on.
        uint16_t* o = (uint16_t*)out;
        for (uint64_t i = 0; i < in.count; i++) {
            uint16_t v = data ? data[i] : 0;
            if (v == 0xFF && in.restart) v = 0xFFFF;
            else if ((int64_t)v > best) best = v;
            o[i] = v;
        }
        res->count = (uint32_t)in.count;
        res->type = VK_INDEX_TYPE_UINT16;
    } else {
        best = size == 2 ? copy_indices<uint16_t>(data, out, in.count, restart)
                         : copy_indices<uint32_t>(data, out, in.count, restart);
        res->count = (uint32_t)in.count;
        res->type = size == 2 ? VK_INDEX_TYPE_UINT16 : VK_INDEX_TYPE_UINT32;
    }
    uint64_t used = (res->converted ? 4ull : size == 1 ? 2ull : size) * res->count;
    memset(out + used, 0, bytes - used);
    res->bytes = bytes;
    res->any_index = best >= 0;
    res->max_index = best >= 0 ? (uint32_t)best : 0;
    return true;
}

uint64_t vk_vertex_copy_bytes(uint32_t stride, uint32_t divisor, uint32_t base_instance, uint32_t instances,
                              uint64_t vertices, uint64_t bound_size, uint64_t avail, uint64_t cap) {
    uint64_t n;
    if (stride == 0) {
        n = 256;
    } else if (divisor) {
        uint64_t groups = ((uint64_t)base_instance + instances - 1 + divisor) / divisor;
        n = stride * groups + 256;
    } else {
        // Saturates instead of wrapping: vertices can come from a guest index of 0xFFFFFFFF.
        n = vertices > (UINT64_MAX - 256) / stride ? UINT64_MAX : stride * vertices + 256;
    }
    if (bound_size && n > bound_size) n = bound_size;
    if (n == 0) n = 16;
    if (n > avail) n = avail;
    if (n > cap) n = cap;
    return n;
}

uint64_t vk_vertices_needed(bool indexed, int64_t max_index, int64_t base_vertex, uint64_t first, uint64_t count) {
    if (indexed) return max_index < 0 ? 0 : (uint64_t)max_index + (uint64_t)(base_vertex > 0 ? base_vertex : 0) + 1;
    return first + count < first ? UINT64_MAX : first + count;
}
