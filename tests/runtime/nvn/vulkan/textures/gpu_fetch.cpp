/*
 * Builds a compute pipeline once per process that texelFetches every texel of an image view into a
 * host-visible storage buffer, and uses it in gpu_fetch_texels to read back what the device
 * samples. GpuTestImage creates a device-local image, moves it to GENERAL layout, records a copy
 * of the caller's bytes through the upload ring, and makes a 2D view. gpu_fetch_texels binds that
 * view with a basic sampler, dispatches 8x8 groups over the extent, waits for the device and
 * copies out the vec4 results. Both record into the shared main command buffer, so the image's
 * copy lands before the fetch because gpu_fetch_texels fences its dispatch with full barriers.
 */
#include "runtime/nvn/vulkan/textures/gpu_fetch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/device/vk_submit.h"
#include "nvn/vulkan/shaders/vk_spirv.h"
#include "nvn/vulkan/textures/vk_sampler.h"

namespace {

// Each invocation writes one vec4 at row-major index y*width+x. Invocations past the extent, which
// exist because the group count is rounded up to 8, write nothing. texelFetch reads level 0 at
// integer coordinates, so the sampler's filtering never takes part.
constexpr const char* kFetchShader = R"(#version 450
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 0) uniform sampler2D tex;
layout(std430, set = 0, binding = 1) buffer Out { vec4 texels[]; };
layout(push_constant) uniform Size { uint width; uint height; };
void main() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (p.x < int(width) && p.y < int(height)) texels[p.y * int(width) + p.x] = texelFetch(tex, p, 0);
}
)";

// The handles built by fetch_pipeline; they are kept for the whole process and are not destroyed
// in this file.
struct FetchPipeline {
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
};

// Creates the layouts and pipeline on the first call and returns the same static on every later
// call; a non-null p.pipeline marks it as built. Bindings 0 and 1 match the shader's tex and Out
// blocks.
const FetchPipeline& fetch_pipeline() {
    static FetchPipeline p;
    if (p.pipeline) return p;
    VkDescriptorSetLayoutBinding b[2] = {
        {0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
        {1, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr}};
    VkDescriptorSetLayoutCreateInfo dl = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    dl.bindingCount = 2, dl.pBindings = b;
    VK_CHECK(vkCreateDescriptorSetLayout(g_vk.dev, &dl, nullptr, &p.set_layout));
    // The 8-byte range at offset 0 holds the two uint32 values of the shader's Size block, width
    // then height.
    VkPushConstantRange pc = {VK_SHADER_STAGE_COMPUTE_BIT, 0, 8};
    VkPipelineLayoutCreateInfo pl = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    pl.setLayoutCount = 1, pl.pSetLayouts = &p.set_layout, pl.pushConstantRangeCount = 1, pl.pPushConstantRanges = &pc;
    VK_CHECK(vkCreatePipelineLayout(g_vk.dev, &pl, nullptr, &p.layout));
    size_t words = 0;
    uint32_t* code = vk_glsl_to_spirv(kFetchShader, VK_STAGE_COMPUTE, "cs", &words);
    EXPECT_NE(code, nullptr);
    VkShaderModuleCreateInfo mi = {VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    // words counts 32-bit SPIR-V words, so the module's byte size is words * 4.
    mi.codeSize = words * 4, mi.pCode = code;
    VkShaderModule module;
    VK_CHECK(vkCreateShaderModule(g_vk.dev, &mi, nullptr, &module));
    free(code);
    VkComputePipelineCreateInfo ci = {VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    ci.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    ci.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT, ci.stage.module = module, ci.stage.pName = "main";
    ci.layout = p.layout;
    VK_CHECK(vkCreateComputePipelines(g_vk.dev, VK_NULL_HANDLE, 1, &ci, nullptr, &p.pipeline));
    // The module is needed only while the pipeline is created, so it is destroyed right after.
    vkDestroyShaderModule(g_vk.dev, module, nullptr);
    return p;
}

}  // namespace

// A null view returns an empty vector before any device work. The buffer holds 16 bytes per texel,
// one vec4 of floats, so a 256x256 fetch needs 1 MiB.
std::vector<float> gpu_fetch_texels(VkImageView view, uint32_t width, uint32_t height) {
    if (!view) return {};
    const FetchPipeline& p = fetch_pipeline();
    const uint64_t bytes = uint64_t(width) * height * 16;
    VkBufferCreateInfo bi = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bi.size = bytes, bi.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    VmaAllocationCreateInfo ai;
    // Mapped, host-readable memory lets the result be copied out with memcpy after the wait, with
    // no staging copy.
    ai.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT;
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST;
    VkBuffer buffer;
    VmaAllocation mem;
    VmaAllocationInfo info;
    VK_CHECK(vmaCreateBuffer(g_vk.vma, &bi, &ai, &buffer, &mem, &info));
    VkDescriptorSet set = vk_descriptor_set_alloc(p.set_layout);
    // GENERAL is the layout GpuTestImage leaves its image in, so the descriptor matches it.
    VkDescriptorImageInfo ii = {vk_sampler_basic(0), view, VK_IMAGE_LAYOUT_GENERAL};
    VkDescriptorBufferInfo bu = {buffer, 0, bytes};
    VkWriteDescriptorSet w[2] = {{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET}, {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET}};
    w[0].dstSet = set, w[0].dstBinding = 0, w[0].descriptorCount = 1;
    w[0].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, w[0].pImageInfo = &ii;
    w[1].dstSet = set, w[1].dstBinding = 1, w[1].descriptorCount = 1;
    w[1].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, w[1].pBufferInfo = &bu;
    vkUpdateDescriptorSets(g_vk.dev, 2, w, 0, nullptr);
    VkCommandBuffer cb = vk_cmd_main();
    // Orders the dispatch after all earlier work on the main command buffer, such as a
    // GpuTestImage's recorded upload copy.
    vk_cmd_full_barrier(cb);
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, p.pipeline);
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, p.layout, 0, 1, &set, 0, nullptr);
    const uint32_t size[2] = {width, height};
    vkCmdPushConstants(cb, p.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, 8, size);
    // Group counts round up: a width of 10 gives 2 groups of 8, and the shader's bounds test drops
    // the 6 extra columns.
    vkCmdDispatch(cb, (width + 7) / 8, (height + 7) / 8, 1);
    // Makes the shader's buffer writes available before the submission ends and the host reads the
    // mapping.
    vk_cmd_full_barrier(cb);
    // Submits and waits, so that pMappedData holds the finished texels when it is copied.
    vk_flush_and_wait();
    std::vector<float> out(size_t(width) * height * 4);
    std::memcpy(out.data(), info.pMappedData, bytes);
    vmaDestroyBuffer(g_vk.vma, buffer, mem);
    return out;
}

// Nothing here waits. The layout change and the copy are only recorded on the main command buffer,
// and they run at the next flush, as in gpu_fetch_texels or the destructor.
GpuTestImage::GpuTestImage(VkFormat format, uint32_t width, uint32_t height, const void* bytes, uint64_t size) {
    VkImageCreateInfo ic = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ic.imageType = VK_IMAGE_TYPE_2D, ic.format = format, ic.extent = {width, height, 1};
    ic.mipLevels = 1, ic.arrayLayers = 1, ic.samples = VK_SAMPLE_COUNT_1_BIT, ic.tiling = VK_IMAGE_TILING_OPTIMAL;
    ic.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    VmaAllocationCreateInfo ai;
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    VmaAllocation mem;
    VK_CHECK(vmaCreateImage(g_vk.vma, &ic, &ai, &image, &mem, nullptr));
    allocation = mem;
    VkCommandBuffer cb = vk_cmd_main();
    VkImageMemoryBarrier2 b = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
    // The barrier has no source stage or access, so it waits on nothing earlier; coming from
    // UNDEFINED, the image's old contents are discarded.
    b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    b.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED, b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image, b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkDependencyInfo dep = {VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    dep.imageMemoryBarrierCount = 1, dep.pImageMemoryBarriers = &b;
    g_vkd.vkCmdPipelineBarrier2(cb, &dep);
    RingSpan src = vk_ring_upload(bytes, size, 16);
    // bufferRowLength and bufferImageHeight stay 0, so the source is read tightly packed at the
    // image extent. For block formats this means whole blocks in row-major order.
    VkBufferImageCopy c = {};
    c.bufferOffset = src.offset;
    c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    c.imageExtent = {width, height, 1};
    vkCmdCopyBufferToImage(cb, src.buffer, image, VK_IMAGE_LAYOUT_GENERAL, 1, &c);
    VkImageViewCreateInfo vi = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    vi.image = image, vi.viewType = VK_IMAGE_VIEW_TYPE_2D, vi.format = format;
    vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VK_CHECK(vkCreateImageView(g_vk.dev, &vi, nullptr, &view));
}

// Waits for the device first, so that no recorded copy or fetch still uses the view or image when
// they are destroyed.
GpuTestImage::~GpuTestImage() {
    vk_flush_and_wait();
    vkDestroyImageView(g_vk.dev, view, nullptr);
    vmaDestroyImage(g_vk.vma, image, VmaAllocation(allocation));
}

// Decodes the 1-5-10 bit layout directly. Exponent 0 is subnormal, mantissa*2^-24; exponent 31 is
// infinity or NaN; otherwise the value is (1024+mantissa)*2^(exponent-25). Example: 0x3C00 has
// exponent 15 and mantissa 0, giving 1024*2^-10 = 1.0. Every half is exactly a float, so the
// result is not rounded.
float half_to_float(uint16_t h) {
    const int exponent = (h >> 10) & 31, mantissa = h & 1023;
    float v;
    if (exponent == 0) v = std::ldexp(float(mantissa), -24);
    else if (exponent == 31) v = mantissa ? NAN : INFINITY;
    else v = std::ldexp(float(mantissa | 1024), exponent - 25);
    return h & 0x8000 ? -v : v;
}
