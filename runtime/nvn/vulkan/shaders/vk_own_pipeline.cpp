/*
 * Fills one graphics pipeline create info from a VkOwnPipeline record and hands it to the driver
 * through the device's pipeline cache. Vertex input, sample count and dynamic state fall back to
 * fixed values when the record leaves them null or zero. The colour count sizes both the blend
 * state and the dynamic-rendering format list, so blend and colour_formats must each hold
 * colour_count entries. Every create info lives on the stack and is valid only for the one
 * vkCreateGraphicsPipelines call.
 */
#include "nvn/vulkan/shaders/vk_own_pipeline.h"

#include "nvn/vulkan/device/vk_device.h"

VkResult vk_own_pipeline(const VkOwnPipeline& d, VkPipeline* out) {
    VkPipelineShaderStageCreateInfo st[2] = {{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO},
                                             {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO}};
    st[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    st[0].module = d.vert;
    st[0].pName = "main";
    st[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    st[1].module = d.frag;
    st[1].pName = "main";
    // Only the fragment stage takes specialization constants; null leaves it unspecialized.
    st[1].pSpecializationInfo = d.frag_constants;
    VkPipelineVertexInputStateCreateInfo no_input = {VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    VkPipelineInputAssemblyStateCreateInfo ia = {VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
    ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    VkPipelineViewportStateCreateInfo vp = {VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
    vp.viewportCount = vp.scissorCount = 1;
    VkPipelineRasterizationStateCreateInfo rs = {VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    rs.polygonMode = VK_POLYGON_MODE_FILL;
    rs.cullMode = VK_CULL_MODE_NONE;
    rs.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo ms = {VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    // 0 means one sample; any other value is cast unchecked, so it must already be a single
    // VkSampleCountFlagBits value such as 4.
    ms.rasterizationSamples = (VkSampleCountFlagBits)(d.samples ? d.samples : 1);
    VkPipelineDepthStencilStateCreateInfo ds = {VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
    VkPipelineColorBlendStateCreateInfo cb = {VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    // The blend attachment count and the rendering format count both come from colour_count, so
    // they always agree.
    cb.attachmentCount = d.colour_count;
    cb.pAttachments = d.blend;
    static const VkDynamicState kViewportScissor[2] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    VkPipelineDynamicStateCreateInfo dy = {VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
    // The viewport state gives no pViewports or pScissors, so a caller's own list must still name
    // the viewport and scissor; without a list those two are all that is dynamic.
    dy.dynamicStateCount = d.dynamic ? d.dynamic_count : 2;
    dy.pDynamicStates = d.dynamic ? d.dynamic : kViewportScissor;
    VkPipelineRenderingCreateInfo ri = {VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
    ri.colorAttachmentCount = d.colour_count;
    ri.pColorAttachmentFormats = d.colour_formats;
    ri.depthAttachmentFormat = d.depth;
    ri.stencilAttachmentFormat = d.stencil;
    VkGraphicsPipelineCreateInfo pi = {VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
    pi.pNext = &ri;
    pi.stageCount = 2;
    pi.pStages = st;
    pi.pVertexInputState = d.input ? d.input : &no_input;
    pi.pInputAssemblyState = &ia;
    pi.pViewportState = &vp;
    pi.pRasterizationState = &rs;
    pi.pMultisampleState = &ms;
    pi.pDepthStencilState = &ds;  // tests off; read only with a depth or stencil target
    pi.pColorBlendState = &cb;
    pi.pDynamicState = &dy;
    pi.layout = d.layout;
    *out = VK_NULL_HANDLE;
    // Whatever the driver returns is passed back unchanged; *out was nulled first so a failed call
    // never leaves an old handle there.
    return vkCreateGraphicsPipelines(g_vk.dev, g_vk.pcache, 1, &pi, nullptr, out);
}
