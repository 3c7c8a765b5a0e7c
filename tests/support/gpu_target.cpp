/*
 * Builds test targets and pipelines on the device in g_vk and reads the targets back.
 * gpu_target_make creates an image and its view. gpu_target_general or gpu_target_begin records
 * the move to the general layout, and gpu_target_begin also opens a clearing pass. Draws made with
 * a pipeline from gpu_colour_pipeline follow, and gpu_target_read copies the result out after a
 * full barrier and a wait. Everything records on the main command buffer in call order, and the
 * test must end the pass before reading, because a copy cannot be recorded inside a pass.
 */
#include "gpu_target.h"

#include <cstring>

#include "nvn/vulkan/device/vk_submit.h"

GpuTarget gpu_target_make(uint32_t w, uint32_t h, VkFormat format, VkImageUsageFlags usage, VkImageAspectFlags aspect) {
    GpuTarget t = {};
    VkImageCreateInfo ci = {};
    ci.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ci.imageType = VK_IMAGE_TYPE_2D;
    ci.format = format;
    ci.extent = {w, h, 1};
    ci.mipLevels = ci.arrayLayers = 1;
    ci.samples = VK_SAMPLE_COUNT_1_BIT;
    // The transfer-source bit is added to whatever usage is asked for, so gpu_target_read can copy
    // any target out.
    ci.usage = usage | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    VmaAllocationCreateInfo ai = {};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    // VMA creates the image and its memory together, preferring device-local memory;
    // gpu_target_destroy gives both back in one call.
    VK_CHECK(vmaCreateImage(g_vk.vma, &ci, &ai, &t.image, &t.mem, nullptr));
    VkImageViewCreateInfo vi = {};
    vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    vi.image = t.image;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = format;
    vi.subresourceRange = {aspect, 0, 1, 0, 1};
    VK_CHECK(vkCreateImageView(g_vk.dev, &vi, nullptr, &t.view));
    return t;
}

// Destroys the view before the image it refers to; the GPU must be done with the target first.
void gpu_target_destroy(const GpuTarget& t) {
    vkDestroyImageView(g_vk.dev, t.view, nullptr);
    vmaDestroyImage(g_vk.vma, t.image, t.mem);
}

void gpu_target_general(const GpuTarget& t, VkImageAspectFlags aspect) {
    VkImageMemoryBarrier b = {};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    // Memory writes to reads and writes over all commands makes the barrier wait for everything
    // recorded before it. The undefined old layout lets the contents be discarded, so calling this
    // on a target that holds a picture loses that picture.
    b.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
    b.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = t.image;
    b.subresourceRange = {aspect, 0, 1, 0, 1};
    vkCmdPipelineBarrier(vk_cmd_main(), VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0,
                         nullptr, 0, nullptr, 1, &b);
}

void gpu_target_begin(const GpuTarget& t, uint32_t w, uint32_t h) {
    gpu_target_general(t, VK_IMAGE_ASPECT_COLOR_BIT);
    VkRenderingAttachmentInfo ca = {};
    ca.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
    ca.imageView = t.view;
    ca.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
    // The clear value is left zeroed by the initializer, so every channel starts at 0.
    ca.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    ca.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    VkRenderingInfo ri = {};
    ri.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
    ri.renderArea = {{0, 0}, {w, h}};
    ri.layerCount = 1;
    ri.colorAttachmentCount = 1;
    ri.pColorAttachments = &ca;
    // No end of rendering is recorded here: the test draws, then records the end itself.
    g_vkd.vkCmdBeginRendering(vk_cmd_main(), &ri);
}

void gpu_target_read(const GpuTarget& t, uint32_t w, uint32_t h, VkImageAspectFlags aspect, uint32_t texel, void* out) {
    const VkCommandBuffer cb = vk_cmd_main();
    vk_cmd_full_barrier(cb);
    // The size is widened to 64 bits before multiplying. A 64 x 48 RGBA8 colour target with texel
    // 4 needs 64 * 48 * 4 = 12288 bytes, and out must hold that many.
    const uint64_t bytes = (uint64_t)w * h * texel;
    const RingSpan rb = vk_readback_buffer(bytes);
    // Offset 0 with row length and image height 0 means tightly packed rows, taken from level 0,
    // layer 0, over the whole w x h extent.
    const VkBufferImageCopy r = {0, 0, 0, {aspect, 0, 0, 1}, {0, 0, 0}, {w, h, 1}};
    vkCmdCopyImageToBuffer(cb, t.image, VK_IMAGE_LAYOUT_GENERAL, rb.buffer, 1, &r);
    // The wait makes sure the copy has landed before the host side is read.
    vk_flush_and_wait();
    memcpy(out, vk_readback_buffer(bytes).host, bytes);
}

// Built for dynamic rendering with no render pass; the caller owns the pipeline and destroys it.
VkPipeline gpu_colour_pipeline(const GpuPipelineIn& in) {
    VkPipelineShaderStageCreateInfo st[2] = {};
    st[0].sType = st[1].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    st[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    st[0].module = in.vs;
    st[0].pName = "main";
    st[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    st[1].module = in.fs;
    st[1].pName = "main";
    VkPipelineVertexInputStateCreateInfo no_input = {};
    no_input.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
    VkPipelineInputAssemblyStateCreateInfo ia = {};
    ia.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
    ia.topology = in.topology;
    const VkViewport viewport = {0, 0, (float)in.width, (float)in.height, 0, 1};
    const VkRect2D scissor = {{0, 0}, {in.width, in.height}};
    VkPipelineViewportStateCreateInfo vp = {};
    vp.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
    vp.viewportCount = vp.scissorCount = 1;
    vp.pViewports = &viewport;
    vp.pScissors = &scissor;
    // Left zeroed apart from the line width: polygons are filled, nothing is culled, the front is
    // counter-clockwise and there is no depth bias.
    VkPipelineRasterizationStateCreateInfo rs = {};
    rs.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
    rs.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo ms = {};
    ms.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
    ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    // Zeroed, so the depth and stencil tests are off.
    VkPipelineDepthStencilStateCreateInfo ds = {};
    ds.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
    VkPipelineColorBlendAttachmentState ba = {};
    // All four channel bits (R, G, B, A) are set and blending stays off.
    ba.colorWriteMask = 0xF;
    VkPipelineColorBlendStateCreateInfo cb = {};
    cb.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
    cb.attachmentCount = 1;
    cb.pAttachments = &ba;
    VkPipelineDynamicStateCreateInfo dy = {};
    dy.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
    // States listed here, such as the viewport or scissor, are set at draw time, and the fixed
    // values above are ignored for them.
    dy.dynamicStateCount = in.dynamic_count;
    dy.pDynamicStates = in.dynamic;
    // The target drawn into must have this same format.
    const VkFormat format = VK_FORMAT_R8G8B8A8_UNORM;
    VkPipelineRenderingCreateInfo ri = {};
    ri.sType = VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO;
    ri.colorAttachmentCount = 1;
    ri.pColorAttachmentFormats = &format;
    VkGraphicsPipelineCreateInfo pi = {};
    pi.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
    pi.pNext = &ri;
    pi.stageCount = 2;
    pi.pStages = st;
    pi.pVertexInputState = in.vertex_input ? in.vertex_input : &no_input;
    pi.pInputAssemblyState = &ia;
    pi.pViewportState = &vp;
    pi.pRasterizationState = &rs;
    pi.pMultisampleState = &ms;
    pi.pDepthStencilState = &ds;
    pi.pColorBlendState = &cb;
    pi.pDynamicState = &dy;
    pi.layout = in.layout;
    VkPipeline pipeline = VK_NULL_HANDLE;
    VK_CHECK(vkCreateGraphicsPipelines(g_vk.dev, VK_NULL_HANDLE, 1, &pi, nullptr, &pipeline));
    return pipeline;
}
