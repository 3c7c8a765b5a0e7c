// Clears inside the open pass: attachment clears over the scissor, and the
// cases they cannot express (a partial colour mask, a stencil clear with a
// partial write mask) drawn as a full-target triangle with a clear pipeline
// cached by its whole key. Recording thread only.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>

// The layout of the clear pipelines (32 bytes of push constants for both
// stages), made on first use.
VkPipelineLayout vk_clear_pipeline_layout();
// A clear into the open pass (g_vk_pass): colour target index or -1 for
// depth-stencil, colour kind (0 float, 1 signed, 2 unsigned), the 16-byte
// colour, channel mask; depth and stencil flags and values, stencil write
// mask. Limited by the guest scissor; an empty one clears nothing.
void vk_clear_in_pass(int32_t index, uint32_t kind, const void* color, uint32_t mask, bool clear_depth, float depth,
                      bool clear_stencil, uint32_t stencil, uint32_t stencil_mask);
// vk_clear_by_draw (declared with the executor) begins the pass for the
// bound targets (or continues the open one) and clears in it.
struct VkClearStats {
    uint64_t attachment, drawn, nothing, replaced;
};
VkClearStats vk_clear_stats();
