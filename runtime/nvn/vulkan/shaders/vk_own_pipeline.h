// The renderer's own graphics pipelines (the present pass and
// post-processing, clears inside a pass, the GUI), made from one
// description: a vertex and a fragment stage, triangle lists, no culling,
// one viewport and scissor, one sample unless told, dynamic rendering into
// the given formats. What differs between them is what the record names.
#pragma once

#include <vulkan/vulkan.h>

struct VkOwnPipeline {
    VkShaderModule vert, frag;
    const VkSpecializationInfo* frag_constants;           // null: none
    const VkPipelineVertexInputStateCreateInfo* input;    // null: no vertex input
    uint32_t colour_count;
    const VkFormat* colour_formats;
    const VkPipelineColorBlendAttachmentState* blend;     // one per colour attachment
    VkFormat depth, stencil;                              // VK_FORMAT_UNDEFINED: none
    uint32_t samples;                                     // 0: one
    const VkDynamicState* dynamic;                        // null: the viewport and scissor
    uint32_t dynamic_count;
    VkPipelineLayout layout;
};

// Makes the pipeline into *out (through the pipeline cache); the driver's result.
VkResult vk_own_pipeline(const VkOwnPipeline& d, VkPipeline* out);
