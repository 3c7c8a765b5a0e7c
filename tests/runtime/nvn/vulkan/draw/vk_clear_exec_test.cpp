// Clears and texture copies from recorded command lists through the
// executor, on lavapipe under validation in both memory modes, with exact
// texels: a full-mask colour clear, mask 0x7 keeping alpha, a scissored
// clear, an empty scissor clearing nothing, a depth clear with a stencil
// write mask of 0x0F, a texture clear with region 0 clearing the whole
// texture and a region only its box (the bound targets stay), and a texture
// copy and a downsample.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "nvn/host_texture.h"
#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/device/vk_submit.h"
#include "nvn/vulkan/draw/vk_clear.h"
#include "nvn/vulkan/draw/vk_copy.h"
#include "nvn/vulkan/exec/vk_exec.h"
#include "nvn/vulkan/exec/vk_shadow_state.h"
#include "nvn/vulkan/textures/vk_texture.h"
#include "nvn/vulkan/textures/vk_texture_upload.h"
#include "nvn/vulkan/vk_calls.h"
#include "runtime/nvn/nvn_commands_fixture.h"
#include "runtime/nvn/vulkan/textures/texture_fixture.h"
#include "support/gpu_device.h"

namespace {

constexpr uint32_t kRgba8 = 37, kD32fS8 = 54, W = 16, H = 16;

class VkClearExec : public testing::TestWithParam<bool> {
protected:
    NvnHarness h;
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(gpu_device_up_in_mode(GetParam()));
        vk_state_reset();
    }
    void TearDown() override {
        vk_flush_and_wait();
        memset(&g_vk_state.targets, 0, sizeof g_vk_state.targets);
        vk_state_touch(&g_vk_state);
        for (auto& t : made) vk_texture_release(t.get());
        EXPECT_EQ(g_vk.message_logs.load(), 0u);
    }
    // A guest texture object over a host record whose image exists.
    uint64_t texture(const TextureDesc& d) {
        made.push_back(std::make_unique<HostTexture>(make_texture(d, 0)));
        vk_texture_get_for_write(made.back().get());
        return h.object_of(made.back().get());
    }
    HostTexture* host(uint64_t object) { return *h.at<HostTexture*>(object); }
    uint64_t bytes(const void* p, size_t n) {
        uint64_t at = h.alloc(n);
        memcpy(h.at<uint8_t>(at), p, n);
        return at;
    }
    void submit(const std::function<void(GuestCb&)>& calls) {
        submit_calls(h, calls);
        vk_flush_and_wait();
    }
    std::vector<std::unique_ptr<HostTexture>> made;
};

// Every texel: inside the box `in`, outside it `out` (texel bytes each).
void expect_texels(const std::vector<uint8_t>& got, uint32_t w, uint32_t h, int bx, int by, int bw, int bh,
                   const void* in, const void* out, uint32_t texel) {
    ASSERT_EQ(got.size(), (size_t)w * h * texel);
    for (int y = 0; y < (int)h; y++)
        for (int x = 0; x < (int)w; x++) {
            bool inside = x >= bx && x < bx + bw && y >= by && y < by + bh;
            ASSERT_EQ(memcmp(&got[((size_t)y * w + x) * texel], inside ? in : out, texel), 0) << x << "," << y;
        }
}

TEST_P(VkClearExec, ClearsThroughTheExecutor) {
    uint64_t color = texture({1, kRgba8, W, H}), ds = texture({1, kD32fS8, W, H}), other = texture({1, kRgba8, 8, 8});
    const float red[4] = {1, 0, 0, 0.5f}, green[4] = {0, 1, 0, 0}, blue[4] = {0, 0, 1, 1}, white[4] = {1, 1, 1, 1};
    uint64_t colors = bytes(&color, 8), views = h.alloc(8);
    NvnCopyRegion whole = {}, box = {2, 3, 0, 4, 2, 1};
    uint64_t r_whole = bytes(&whole, sizeof whole), r_box = bytes(&box, sizeof box);
    VkClearStats s0 = vk_clear_stats();
    submit([&](GuestCb& cb) {
        cb.call("nvnCommandBufferSetRenderTargets", {1, colors, views, ds, 0});
        cb.call("nvnCommandBufferClearColor", {0, bytes(red, 16), 0xF});
        cb.call("nvnCommandBufferClearColor", {0, bytes(green, 16), 0x7});
        cb.call("nvnCommandBufferSetScissor", {4, 4, 8, 8});
        cb.call("nvnCommandBufferClearColor", {0, bytes(blue, 16), 0xF});
        cb.call("nvnCommandBufferSetScissor", {0, 0, 0, 16});
        cb.call("nvnCommandBufferClearColor", {0, bytes(red, 16), 0xF});
        cb.call("nvnCommandBufferSetScissor", {0, 0, 16384, 16384});
        cb.call("nvnCommandBufferClearDepthStencil", {1, 0xAB, 0x0F}, {0.25f});
        // A texture clear: region 0 is the whole texture, a region its box;
        // the bound targets come back afterwards.
        cb.call("nvnCommandBufferClearTexture", {other, 0, r_whole, bytes(white, 16), 0xF});
        cb.call("nvnCommandBufferClearTexture", {other, 0, r_box, bytes(blue, 16), 0xF});
        cb.call("nvnCommandBufferClearColor", {0, bytes(white, 16), 0x8});  // alpha only
    });
    VkClearStats s1 = vk_clear_stats();
    EXPECT_EQ(s1.nothing - s0.nothing, 1u);
    EXPECT_GE(s1.drawn - s0.drawn, 3u);
    EXPECT_EQ(g_vk_exec.pending_skips, 0u);

    const uint8_t in[4] = {0, 0, 255, 255}, out[4] = {0, 255, 0, 255};
    expect_texels(read_level(host(color)->backend, VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 4), W, H, 4, 4, 8, 8, in, out, 4);
    const uint8_t stencil = 0x0B;
    expect_texels(read_level(host(ds)->backend, VK_IMAGE_ASPECT_STENCIL_BIT, 0, 0, 1), W, H, 0, 0, 0, 0, &stencil,
                  &stencil, 1);
    const float depth = 0.25f;
    expect_texels(read_level(host(ds)->backend, VK_IMAGE_ASPECT_DEPTH_BIT, 0, 0, 4), W, H, 0, 0, 0, 0, &depth, &depth,
                  4);
    const uint8_t w8[4] = {255, 255, 255, 255}, b8[4] = {0, 0, 255, 255};
    expect_texels(read_level(host(other)->backend, VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 4), 8, 8, 2, 3, 4, 2, b8, w8, 4);
    // The texture clear swaps the targets and scissor 0 and puts them back:
    // the state comes out under a new stamp.
    const uint64_t stamp = g_vk_state.stamp, view_stamp = g_vk_state.view_stamp;
    submit([&](GuestCb& cb) { cb.call("nvnCommandBufferClearTexture", {other, 0, r_whole, bytes(white, 16), 0xF}); });
    EXPECT_NE(g_vk_state.stamp, stamp);
    EXPECT_NE(g_vk_state.view_stamp, view_stamp);
}

TEST_P(VkClearExec, CopiesAndDownsamplesThroughTheExecutor) {
    uint64_t a = texture({1, kRgba8, W, H}), b = texture({1, kRgba8, W, H}), half = texture({1, kRgba8, 8, 8});
    const float red[4] = {1, 0, 0, 1}, blue[4] = {0, 0, 1, 1};
    NvnCopyRegion whole = {}, src_box = {0, 0, 0, 4, 4, 1}, dst_box = {8, 12, 0, 4, 4, 1};
    uint64_t r_whole = bytes(&whole, sizeof whole);
    VkCopyStats c0 = vk_copy_stats();
    submit([&](GuestCb& cb) {
        cb.call("nvnCommandBufferClearTexture", {a, 0, r_whole, bytes(red, 16), 0xF});
        cb.call("nvnCommandBufferClearTexture", {b, 0, r_whole, bytes(blue, 16), 0xF});
        cb.call("nvnCommandBufferCopyTextureToTexture",
                {a, 0, bytes(&src_box, sizeof src_box), b, 0, bytes(&dst_box, sizeof dst_box), 0});
        cb.call("nvnCommandBufferDownsample", {b, half});
    });
    VkCopyStats c1 = vk_copy_stats();
    EXPECT_EQ(c1.copies - c0.copies, 1u);
    EXPECT_EQ(c1.blits - c0.blits, 1u);
    const uint8_t r8[4] = {255, 0, 0, 255}, b8[4] = {0, 0, 255, 255};
    expect_texels(read_level(host(b)->backend, VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 4), W, H, 8, 12, 4, 4, r8, b8, 4);
    // Halved with the linear filter: the 4x4 red box becomes 2x2 red texels.
    expect_texels(read_level(host(half)->backend, VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 4), 8, 8, 4, 6, 2, 2, r8, b8, 4);
}

// The device's memory mode is made once per process: this program runs the
// per-draw copies, vk_clear_exec_heap_import_test (this source again) the imported heap.
#ifdef CORVALE_TEST_HEAP_IMPORT
constexpr bool kHeapImport = true;
#else
constexpr bool kHeapImport = false;
#endif
INSTANTIATE_TEST_SUITE_P(MemoryModes, VkClearExec, testing::Values(kHeapImport));

}  // namespace
