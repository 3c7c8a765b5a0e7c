// Feedback snapshots on lavapipe under validation with real backend
// textures, a texture pool and translated-shader slots: a depth target
// sampled by two draws is copied once and the snapshot holds its texels;
// five sampled targets give four snapshots; a clear between two draws copies
// again and the new snapshot shows the clear; a depth-writing draw re-uses a
// stale snapshot; the draw's own writes make the next draw copy; a freed
// texture's snapshot is forgotten.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "nvn/host_pools.h"
#include "nvn/host_texture.h"
#include "nvn/translator/shader_translate.h"
#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/device/vk_submit.h"
#include "nvn/vulkan/draw/vk_feedback.h"
#include "nvn/vulkan/draw/vk_feedback_snapshot.h"
#include "nvn/vulkan/draw/vk_pass.h"
#include "nvn/vulkan/exec/vk_exec.h"
#include "nvn/vulkan/exec/vk_shadow_state.h"
#include "nvn/vulkan/textures/vk_texture.h"
#include "nvn/vulkan/textures/vk_texture_upload.h"
#include "nvn/vulkan/vk_calls.h"
#include "runtime/nvn/vulkan/textures/gpu_fetch.h"
#include "runtime/nvn/vulkan/textures/texture_fixture.h"
#include "support/gpu_device.h"
#include "support/guest_memory.h"

namespace {

constexpr uint32_t kRgba8 = 37, kD32f = 52, W = 8, H = 8;
constexpr int kTextures = 6;

class VkFeedbackSnapshot : public testing::Test {
protected:
    void SetUp() override {
        reserve_guest();
        ASSERT_NO_FATAL_FAILURE(gpu_device_up());
        vk_state_defaults(&g_vk_state);
        for (int i = 0; i < kTextures; i++) {
            tex[i] = std::make_unique<HostTexture>(make_texture({1, i == 0 ? kD32f : kRgba8, W, H}, 0));
            vk_texture_get_for_write(tex[i].get());
            entries[i] = {};
            entries[i].texture = tex[i].get();
        }
        pool = {0, kTextures, 0, entries};
        g_vk_state.texture_pool = &pool;
        // Texture i is bound in fragment handle slot i (texture id i).
        for (int i = 0; i < kTextures; i++) g_vk_state.textures[1][i] = (uint64_t)i | (5ull << 20);
        memset(&fs, 0, sizeof fs);
        ShadowTargets& t = g_vk_state.targets;
        t.depth = tex[0].get();
        for (int i = 1; i <= 4; i++) t.color[i - 1] = tex[i].get();
        t.color_count = 4;
        g_vk_state.depth_stencil.depth_test = 1;
        g_vk_state.depth_stencil.depth_write = 0;
        g_vk_state.channel_mask.mask = 0;
        vk_state_touch(&g_vk_state);
        fill_depth(0.25f);
    }
    void TearDown() override {
        vk_flush_and_wait();
        for (auto& t : tex) vk_texture_release(t.get());
        vk_textures_released_run();
        memset(&g_vk_state.targets, 0, sizeof g_vk_state.targets);
        g_vk_state.texture_pool = nullptr;
        vk_state_touch(&g_vk_state);
        EXPECT_EQ(g_vk.message_logs.load(), 0u);
    }
    // The fragment shader samples the textures of these handle slots.
    void samples(std::initializer_list<int> slots) {
        fs.texture_count = 0;
        for (int s : slots) fs.textures[fs.texture_count++].handle_offset = 32 + 8 * (uint32_t)s;
    }
    // One draw's snapshot step and marks; answers the snapshot copies it made.
    uint64_t draw() {
        uint64_t before = vk_feedback_copies();
        g_vk_pass.restart = 0;
        vk_feedback_draw_step(nullptr, &fs);
        uint64_t copies = vk_feedback_copies() - before;
        EXPECT_EQ(g_vk_pass.restart, copies ? 1 : 0);
        vk_feedback_draw_marks();
        return copies;
    }
    void fill_depth(float v) {
        const BackendTexture* b = tex[0]->backend;
        VkClearDepthStencilValue c = {v, 0};
        VkImageSubresourceRange r = {VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, 0, 1};
        vk_cmd_full_barrier(vk_cmd_main());
        vkCmdClearDepthStencilImage(vk_cmd_main(), b->image, VK_IMAGE_LAYOUT_GENERAL, &c, 1, &r);
    }
    void fill_color(int i, float v) {
        const BackendTexture* b = tex[i]->backend;
        VkClearColorValue c = {{v, v, v, v}};
        VkImageSubresourceRange r = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vk_cmd_full_barrier(vk_cmd_main());
        vkCmdClearColorImage(vk_cmd_main(), b->image, VK_IMAGE_LAYOUT_GENERAL, &c, 1, &r);
    }
    // Every texel of the texture's snapshot in this draw has value v in red.
    void expect_snapshot(int i, float v) {
        VkImageView view = vk_feedback_view(tex[i].get());
        ASSERT_NE(view, VK_NULL_HANDLE);
        std::vector<float> got = gpu_fetch_texels(view, W, H);
        ASSERT_EQ(got.size(), (size_t)W * H * 4);
        for (uint32_t t = 0; t < W * H; t++) ASSERT_EQ(got[t * 4], v) << t;
    }

    std::unique_ptr<HostTexture> tex[kTextures];
    HostTextureEntry entries[kTextures];
    HostTexturePool pool;
    ShaderTranslation fs;
};

TEST_F(VkFeedbackSnapshot, ADepthTargetSampledTwiceIsCopiedOnce) {
    samples({0, 5, 0});  // twice through two slots, and a texture that is no target
    EXPECT_EQ(draw(), 1u);
    EXPECT_EQ(vk_feedback_count(), 1);
    EXPECT_EQ(vk_feedback_view(tex[5].get()), VK_NULL_HANDLE);
    expect_snapshot(0, 0.25f);
    // The next draw samples the same snapshot without a copy or a restart,
    // although the live depth changed (nothing marked it).
    fill_depth(0.75f);
    EXPECT_EQ(draw(), 0u);
    expect_snapshot(0, 0.25f);
    // A draw that samples no target has an empty list.
    samples({5});
    EXPECT_EQ(draw(), 0u);
    EXPECT_EQ(vk_feedback_count(), 0);
}

TEST_F(VkFeedbackSnapshot, FiveTexturesGiveFourSnapshots) {
    for (int i = 1; i <= 4; i++) fill_color(i, 1.0f);
    samples({0, 1, 2, 3, 4});
    EXPECT_EQ(draw(), 4u);
    EXPECT_EQ(vk_feedback_count(), 4);
    EXPECT_EQ(vk_feedback_view(tex[4].get()), VK_NULL_HANDLE);  // the fifth is sampled live
    expect_snapshot(3, 1.0f);
}

TEST_F(VkFeedbackSnapshot, AClearBetweenCopiesAgain) {
    fill_color(2, 0.0f);
    samples({2});
    EXPECT_EQ(draw(), 1u);
    expect_snapshot(2, 0.0f);
    // The executor's clear: a new value and every snapshot stale.
    fill_color(2, 1.0f);
    g_vk_exec.op_label = "clear-color";
    feedback_mark_stale(nullptr);
    EXPECT_EQ(draw(), 1u);
    expect_snapshot(2, 1.0f);
}

TEST_F(VkFeedbackSnapshot, WritesOfTheDrawItselfMarkSnapshotsStale) {
    // A depth-writing draw re-uses a snapshot its own writes made stale.
    samples({0});
    g_vk_state.depth_stencil.depth_write = 1;
    vk_state_touch(&g_vk_state);
    EXPECT_EQ(draw(), 1u);
    EXPECT_EQ(draw(), 0u);
    // Without depth writes a stale snapshot is copied again.
    g_vk_state.depth_stencil.depth_write = 0;
    vk_state_touch(&g_vk_state);
    EXPECT_EQ(draw(), 1u);
    // A colour target written by the draw (channel mask of target 1 = colour target 0) is copied each time.
    samples({1});
    g_vk_state.channel_mask.mask = 0xF;
    vk_state_touch(&g_vk_state);
    EXPECT_EQ(draw(), 1u);
    EXPECT_EQ(draw(), 1u);
    g_vk_state.channel_mask.mask = 0xF0;  // only target 1 written: texture 1's snapshot stays current
    vk_state_touch(&g_vk_state);
    EXPECT_EQ(draw(), 1u);
    EXPECT_EQ(draw(), 0u);
}

TEST_F(VkFeedbackSnapshot, AFreedTextureIsForgotten) {
    fill_color(3, 0.0f);
    samples({3});
    EXPECT_EQ(draw(), 1u);
    EXPECT_EQ(draw(), 0u);
    expect_snapshot(3, 0.0f);
    // The record goes; a texture at the same address gets a new backend.
    vk_texture_release(tex[3].get());
    vk_textures_released_run();
    vk_texture_get_for_write(tex[3].get());
    fill_color(3, 1.0f);
    EXPECT_EQ(draw(), 1u);
    expect_snapshot(3, 1.0f);
}

}  // namespace
