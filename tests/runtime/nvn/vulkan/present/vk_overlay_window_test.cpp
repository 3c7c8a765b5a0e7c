// The overlay hooks of the presenter in a real window under Xvfb (lavapipe,
// validation on): called once per window frame with that frame's target,
// after the game picture and before the frame ends (what they draw is in
// the window shot), the kept overlay again for the real frame after an
// in-between one, and nothing without hooks or for a dropped present.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/settings.h"
#include "nvn/host_texture.h"
#include "nvn/nvn_window.h"
#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/device/vk_frame.h"
#include "nvn/vulkan/present/framegen_decide.h"
#include "nvn/vulkan/vk_present.h"
#include "nvn/vulkan/device/vk_submit.h"
#include "platform/image_decode.h"
#include "services/input/scripted_input.h"
#include "support/guest_memory.h"
#include "support/test_files.h"
#include "support/test_output.h"
#include "support/xvfb.h"

#define STB_IMAGE_STATIC
namespace {

Xvfb* g_x = nullptr;
std::string g_start_log;

// What the hooks saw: calls, and the last target against the open frame.
struct HookLog {
    int frames, lasts;
    int wrong_targets;
};
HookLog g_hooks;

// Fills the square (8, 8)-(16, 16) of the target with the colour.
void fill_square(const VkOverlayTarget& t, const float rgba[4]) {
    bool right = t.cmd == vk_cmd_main() && t.image == g_vk.sc_images[g_vk.image_index] &&
                 t.view == g_vk.sc_views[g_vk.image_index] && t.format == (VkFormat)g_vk.sc_format &&
                 t.width == g_vk.sc_width && t.height == g_vk.sc_height && g_vk.frame_open;
    g_hooks.wrong_targets += !right;
    VkRenderingAttachmentInfo color = {VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    color.imageView = t.view;
    color.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    color.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    color.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    VkRenderingInfo ri = {VK_STRUCTURE_TYPE_RENDERING_INFO};
    ri.renderArea = {{0, 0}, {t.width, t.height}};
    ri.layerCount = 1;
    ri.colorAttachmentCount = 1;
    ri.pColorAttachments = &color;
    g_vkd.vkCmdBeginRendering(t.cmd, &ri);
    VkClearAttachment clear = {VK_IMAGE_ASPECT_COLOR_BIT, 0, {}};
    for (int i = 0; i < 4; ++i) clear.clearValue.color.float32[i] = rgba[i];
    VkClearRect rect = {{{8, 8}, {8, 8}}, 0, 1};
    vkCmdClearAttachments(t.cmd, 1, &clear, 1, &rect);
    g_vkd.vkCmdEndRendering(t.cmd);
}

void overlay_frame(const VkOverlayTarget& t) {
    ++g_hooks.frames;
    const float magenta[4] = {1, 0, 1, 1};
    fill_square(t, magenta);
}

void overlay_last(const VkOverlayTarget& t) {
    ++g_hooks.lasts;
    const float cyan[4] = {0, 1, 1, 1};
    fill_square(t, cyan);
}

class OverlayWindow : public testing::Test {
protected:
    static void SetUpTestSuite() {
        if (g_x) return;  // one window for the process, also across repeats
        g_x = new Xvfb();
        ASSERT_FALSE(g_x->display.empty());
        gpu_test_env_apply(g_x->display);
        setenv("QUINTREL_WINDOW", "64x48", 1);
        static TempDir work;  // the working folder (the shader cache)
        ASSERT_EQ(chdir(work.path.c_str()), 0);
        // Xvfb reports no useful refresh rate; the frames come at any pace.
        setenv("QUINTREL_FORCE_DISPLAY_HZ", "144", 1);
        setenv("QUINTREL_FRAMEGEN_ANY_PACE", "1", 1);
        reserve_guest();
        g_start_log = stderr_of([] { vk_init(); });
        remove_at_exit(work.path);  // the renderer's exit handler ends with _exit
    }
    void SetUp() override {
        ASSERT_NE(g_vk.window, nullptr) << g_start_log;
        saved = g_settings;
        g_settings.frame_gen = 0;
        g_hooks = {};
        vk_set_overlay_hooks(overlay_frame, overlay_last);
    }
    void TearDown() override {
        vk_set_overlay_hooks(nullptr, nullptr);
        vk_present_wait_idle();
        g_settings = saved;
        EXPECT_EQ(g_hooks.wrong_targets, 0);
        EXPECT_EQ(g_vk.message_logs.load(), 0u) << "validation messages (see above)";
    }
    // Presents one game frame (black: no texture) with the window shot of
    // it; returns the colour of the square's middle, or empty.
    std::vector<int> present_and_look() {
        std::string png = dir.path + "/shot.png";
        unlink(png.c_str());
        snprintf(host_input_shot_path, sizeof host_input_shot_path, "%s", png.c_str());
        vk_present_texture(&tex);
        vk_present_wait_idle();
        int w = 0, h = 0;
        uint8_t* px = image_load(png.c_str(), &w, &h);
        if (!px) return {};
        std::vector<int> out;
        for (int c = 0; c < 3; ++c) out.push_back(px[(12 * w + 12) * 4 + c]);
        image_free(px);
        return out;
    }
    Settings saved;
    TempDir dir;
    HostTexture tex = {};
};

const std::vector<int> kMagenta = {255, 0, 255}, kCyan = {0, 255, 255}, kBlackPx = {0, 0, 0};

TEST_F(OverlayWindow, EachFrameGetsTheOverlayOverTheGamePicture) {
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(present_and_look(), kMagenta) << i;
        EXPECT_EQ(g_hooks.frames, i + 1);
    }
    EXPECT_EQ(g_hooks.lasts, 0);
}

TEST_F(OverlayWindow, NoHooksOrADroppedPresentDrawNothing) {
    vk_set_overlay_hooks(nullptr, nullptr);
    EXPECT_EQ(present_and_look(), kBlackPx);
    vk_set_overlay_hooks(overlay_frame, overlay_last);
    present_drop_frame.store(1);
    vk_present_texture(&tex);
    present_drop_frame.store(0);
    EXPECT_EQ(g_hooks.frames, 0);
    EXPECT_EQ(g_hooks.lasts, 0);
}

TEST_F(OverlayWindow, TheRealFrameAfterAnInBetweenOneGetsTheKeptOverlay) {
    g_settings.frame_gen = 1;
    uint64_t generated = framegen_generated();
    // The first frame after switching on has no previous one: a new overlay.
    EXPECT_EQ(present_and_look(), kMagenta);
    EXPECT_EQ(framegen_generated(), generated);
    EXPECT_EQ(g_hooks.frames, 1);
    EXPECT_EQ(g_hooks.lasts, 0);
    // Then each present shows an in-between frame (a new overlay) and the
    // real one (the kept overlay again), which the window shot catches.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(present_and_look(), kCyan) << i;
        EXPECT_EQ(framegen_generated(), generated + i + 1);
        EXPECT_EQ(g_hooks.frames, i + 2);
        EXPECT_EQ(g_hooks.lasts, i + 1);
    }
}

}  // namespace
