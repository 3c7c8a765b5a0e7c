// Clears inside an open pass on lavapipe under validation, exact to the
// texel: a full mask clears the attachment, mask 0x7 draws and keeps alpha,
// a scissor limits it, an empty scissor clears nothing, a stencil clear with
// write mask 0x0F draws with replace and keeps the upper bits, a depth clear.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/device/vk_submit.h"
#include "nvn/vulkan/draw/vk_clear.h"
#include "nvn/vulkan/draw/vk_pass.h"
#include "nvn/vulkan/exec/vk_shadow_state.h"
#include "support/gpu_device.h"
#include "support/gpu_target.h"

namespace {

constexpr uint32_t W = 32, H = 32;
constexpr VkFormat kDs = VK_FORMAT_D32_SFLOAT_S8_UINT;

// An attachment of the pass, moved to the general layout.
GpuTarget make(VkFormat f, VkImageUsageFlags usage, VkImageAspectFlags aspect) {
    const GpuTarget m = gpu_target_make(W, H, f, usage, aspect);
    gpu_target_general(m, aspect);
    return m;
}

std::vector<uint8_t> read(const GpuTarget& m, VkImageAspectFlags aspect, uint32_t texel) {
    std::vector<uint8_t> bytes(W * H * texel);
    gpu_target_read(m, W, H, aspect, texel, bytes.data());
    return bytes;
}

TEST(Clear, ClearsInThePass) {
    ASSERT_NO_FATAL_FAILURE(gpu_device_up());
    const GpuTarget color =
        make(VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, VK_IMAGE_ASPECT_COLOR_BIT);
    const GpuTarget ds =
        make(kDs, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT, VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT);
    OpenPass& p = g_vk_pass;
    p.layout = {};
    p.layout.colour[0] = VK_FORMAT_R8G8B8A8_UNORM;
    p.layout.count = 1;
    p.layout.depth = p.layout.stencil = kDs;
    p.layout.samples = 1;
    p.width = p.height = W;
    p.scaled_w = p.scaled_h = W;
    p.scale_x = p.scale_y = 1.0f;
    vk_state_defaults(&g_vk_state);

    auto begin = [&](bool clear) {
        VkRenderingAttachmentInfo ca = {VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
        ca.imageView = color.view;
        ca.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
        ca.loadOp = clear ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_LOAD;
        ca.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        ca.clearValue.color = {{0, 0, 0, 1}};
        VkRenderingAttachmentInfo da = ca;
        da.imageView = ds.view;
        da.clearValue.depthStencil = {1.0f, 0x50};
        VkRenderingInfo ri = {VK_STRUCTURE_TYPE_RENDERING_INFO};
        ri.renderArea = {{0, 0}, {W, H}};
        ri.layerCount = 1;
        ri.colorAttachmentCount = 1;
        ri.pColorAttachments = &ca;
        ri.pDepthAttachment = &da;
        ri.pStencilAttachment = &da;
        g_vkd.vkCmdBeginRendering(vk_cmd_main(), &ri);
    };
    auto end = [&] { g_vkd.vkCmdEndRendering(vk_cmd_main()); };

    VkClearStats s0 = vk_clear_stats();
    const float red[4] = {1, 0, 0, 0.5f}, green[4] = {0, 1, 0, 0}, blue[4] = {0, 0, 1, 1};
    begin(true);
    vk_clear_in_pass(0, 0, red, 0xF, false, 0, false, 0, 0);    // attachment clear
    vk_clear_in_pass(0, 0, green, 0x7, false, 0, false, 0, 0);  // drawn, alpha kept
    g_vk_state.scissors[0] = {8, 4, 16, 8};
    vk_clear_in_pass(0, 0, blue, 0xF, false, 0, false, 0, 0);   // only the scissor
    g_vk_state.scissors[0] = {0, 0, 0, 16};
    vk_clear_in_pass(0, 0, red, 0xF, false, 0, false, 0, 0);    // empty scissor: nothing
    g_vk_state.scissors[0] = {0, 0, 16384, 16384};
    vk_clear_in_pass(-1, 0, nullptr, 0, false, 0, true, 0xAB, 0x0F);  // stencil, partial write mask
    vk_clear_in_pass(-1, 0, nullptr, 0, true, 0.25f, false, 0, 0);    // depth
    end();
    VkClearStats s1 = vk_clear_stats();
    EXPECT_EQ(s1.attachment - s0.attachment, 3u);
    EXPECT_EQ(s1.drawn - s0.drawn, 2u);
    EXPECT_EQ(s1.nothing - s0.nothing, 1u);

    std::vector<uint8_t> c = read(color, VK_IMAGE_ASPECT_COLOR_BIT, 4);
    for (uint32_t y = 0; y < H; y++)
        for (uint32_t x = 0; x < W; x++) {
            bool in = x >= 8 && x < 24 && y >= 4 && y < 12;
            const uint8_t want_in[4] = {0, 0, 255, 255}, want_out[4] = {0, 255, 0, 128};
            ASSERT_EQ(memcmp(&c[(y * W + x) * 4], in ? want_in : want_out, 4), 0) << x << "," << y;
        }
    std::vector<uint8_t> st = read(ds, VK_IMAGE_ASPECT_STENCIL_BIT, 1);
    for (uint32_t i = 0; i < W * H; i++) ASSERT_EQ(st[i], 0x5B) << i;
    std::vector<uint8_t> d = read(ds, VK_IMAGE_ASPECT_DEPTH_BIT, 4);
    for (uint32_t i = 0; i < W * H; i++) {
        float v;
        memcpy(&v, &d[i * 4], 4);
        ASSERT_EQ(v, 0.25f) << i;
    }
    // The same partial clear again takes the cached pipeline.
    begin(false);
    vk_clear_in_pass(0, 0, green, 0x7, false, 0, false, 0, 0);
    end();
    vk_flush_and_wait();
    EXPECT_EQ(vk_clear_stats().replaced, s0.replaced);
    gpu_target_destroy(color);
    gpu_target_destroy(ds);
    EXPECT_EQ(g_vk.message_logs.load(), 0u);
}

}  // namespace
