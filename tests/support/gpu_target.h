// What the GPU tests draw with: a target image read back by copies, and a
// graphics pipeline writing one RGBA8 colour target under dynamic rendering.
// Both on the device gpu_device_up started.
#pragma once

#include <cstdint>

#include "nvn/vulkan/device/vk_device.h"

// A 2D image of one level and layer in device memory and its view.
struct GpuTarget {
    VkImage image;
    VmaAllocation mem;
    VkImageView view;
};

// A w x h image of format with usage (a transfer source besides) and its
// view over aspect, in the undefined layout.
GpuTarget gpu_target_make(uint32_t w, uint32_t h, VkFormat format, VkImageUsageFlags usage, VkImageAspectFlags aspect);
void gpu_target_destroy(const GpuTarget& t);

// Records on the main command buffer: aspect of the target moved from the
// undefined layout to the general one, after every command before it.
void gpu_target_general(const GpuTarget& t, VkImageAspectFlags aspect);

// Records on the main command buffer: the w x h colour target moved to the
// general layout, then a pass over it, cleared to zero.
void gpu_target_begin(const GpuTarget& t, uint32_t w, uint32_t h);

// Copies aspect of the w x h target (in the general layout, texel bytes a
// texel) to out after every command recorded so far, and waits for it.
void gpu_target_read(const GpuTarget& t, uint32_t w, uint32_t h, VkImageAspectFlags aspect, uint32_t texel, void* out);

// What a one-target pipeline takes from its test. The viewport and scissor
// cover width x height unless dynamic lists them; vertex_input null reads
// no vertex buffers.
struct GpuPipelineIn {
    VkShaderModule vs, fs;  // entry point "main"
    VkPipelineLayout layout;
    VkPrimitiveTopology topology;
    const VkPipelineVertexInputStateCreateInfo* vertex_input;
    uint32_t width, height;
    const VkDynamicState* dynamic;
    uint32_t dynamic_count;
};

// Draws into one RGBA8 colour target with no depth or stencil attachment,
// no blending and every channel written; one sample, fill, no culling.
VkPipeline gpu_colour_pipeline(const GpuPipelineIn& in);
