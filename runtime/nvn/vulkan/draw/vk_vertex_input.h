// A draw's index and vertex buffers on the command buffer: read in place
// from the imported guest heap where possible, else copied into the
// transient ring (only as many bytes as the draw can touch; 16- and 32-bit
// indices of a direct topology as one copy per submission, shared by the
// draws reading the same range); fans, quads, polygons and 8-bit indices
// converted. Bindings go through the dynamic
// state filter, and a draw's place in a buffer goes into the draw command
// where that is exact, so that draws reading one buffer (the ring, the heap,
// a cache entry) at new offsets need no new binding:
// - indices: the buffer is bound at its offset modulo the index size and
//   the draw starts at firstIndex = offset / index size;
// - vertices, when the vertex shader does not read the vertex index: every
//   per-vertex stream (stride above 0, divisor 0) moves by one shared number
//   of vertices, the smallest offset / stride among them, which is added to
//   the first vertex (arrays) or the vertex offset (indexed draws); each is
//   bound at its offset less that many strides. Instanced and stride-0
//   streams keep their own binding.
// Recording thread only.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>

#include "nvn/vulkan/draw/vk_draw_input.h"

// The in-place limit: the device's largest allocation and buffer (at most the
// heap window), rounded down to 1 MiB.
uint64_t vk_in_place_limit();

struct DrawStream {
    uint64_t address, size;  // bound range (size 0: unknown)
    uint32_t stride, divisor;
};
struct DrawInput {
    DrawIndexIn index;       // mode, count, type, address, first, indexed, restart
    int64_t base_vertex;
    uint32_t base_instance, instances;
    uint32_t used;           // bindings 0..16 the pipeline reads (16: the constant attribute)
    uint8_t vertex_shift;    // the vertex shader ignores the vertex index: streams may move into the draw
    const DrawStream* streams;  // 16; only the entries of used bindings are read
};
// Only the fields of the draw's kind are set: first_index and vertex_offset
// for indexed draws, first_vertex for arrays.
struct DrawInputResult {
    uint8_t indexed;         // draw with vkCmdDrawIndexed
    uint32_t count;          // indices (indexed) or vertices
    uint32_t first_index;    // indexed: the first index in the bound index buffer
    uint32_t first_vertex;   // arrays: the first vertex (with the streams' shift)
    int32_t vertex_offset;   // indexed: base vertex (0 for converted arrays) with the streams' shift
    uint32_t shift;          // vertices the per-vertex streams moved into the draw command
    uint32_t in_place;       // bit i: binding i read in place; bit 31: the indices
};
// Binds the draw's index buffer (indexed and converted draws) and vertex
// buffers; the draw command takes count, first_index / first_vertex and
// vertex_offset from the result. False when the data cannot be made (the
// ring refused it): the draw is dropped, and the result is left unfinished.
bool vk_draw_bind_input(VkCommandBuffer cb, const DrawInput& in, DrawInputResult* out);

struct VkInputStats {
    uint64_t in_place, copies, dropped;
    uint64_t vertex_binds;  // vertex-buffer bindings recorded (the filter dropped the others)
};
VkInputStats vk_input_stats();
