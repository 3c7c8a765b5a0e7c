// A draw's index and vertex buffers on the command buffer: read in place
// from the imported guest heap where possible, else copied into the
// transient ring (only as many bytes as the draw can touch); fans, quads,
// polygons and 8-bit indices converted. Bindings go through the dynamic
// state filter. Recording thread only.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>

#include "nvn/vulkan/draw/vk_draw_input.h"

// Whether [address, address + size) can be read in place: the buffer and
// offset are set. Never with QUINTREL_VK_COPY_VERTICES, outside the heap,
// without an import or past the in-place limit.
bool vk_vertex_input(uint64_t address, uint64_t size, VkBuffer* buffer, VkDeviceSize* offset);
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
    const DrawStream* streams;  // 16
};
struct DrawInputResult {
    uint8_t indexed;         // draw with vkCmdDrawIndexed
    uint32_t count;          // indices (indexed) or vertices
    int32_t vertex_offset;   // base vertex; 0 for converted arrays
    uint32_t in_place;       // bit i: binding i read in place; bit 31: the indices
};
// Binds the draw's index buffer (indexed and converted draws) and vertex
// buffers. False when the data cannot be made (the ring refused it): the
// draw is dropped.
bool vk_draw_bind_input(VkCommandBuffer cb, const DrawInput& in, DrawInputResult* out);

struct VkInputStats {
    uint64_t in_place, copies, dropped;
};
VkInputStats vk_input_stats();
