// The Mods page's screenshot pictures on lavapipe: never more than 32, the
// least recently used given up first (its picture destroyed), none given up
// for another while it is drawn in the same frame.
#include "menu/ui/menu_mods_shots.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <vector>

#include "menu/ui/ui_vk.h"
#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/device/vk_submit.h"
#include "support/gui_fixture.h"
#include "support/test_files.h"
#include "support/xvfb.h"

namespace {

class ModsShots : public GuiOnGpu {
protected:
    void before_shutdown() override { mods_shots_release(); }
    // A GUI frame: what the cache calls "this frame".
    bool in_frame = false;
    void next_frame() {
        if (in_frame) ImGui::EndFrame();
        ImGui::NewFrame();
        in_frame = true;
    }
};

TEST_F(ModsShots, AtMost32TheLeastRecentlyUsedOutFirst) {
    std::vector<uint8_t> px(4 * 3 * 4, 0x80);
    uint32_t before = ui_vk_picture_count();
    int32_t w = 0, h = 0;
    // 32 made in one frame; a 33rd in that frame would give up one drawn in
    // it: refused, nothing made.
    next_frame();
    for (int32_t i = 0; i < 32; i++) ASSERT_NE(mods_shot_add(1, i, px.data(), 4, 3), nullptr) << i;
    EXPECT_EQ(mods_shot_add(2, 0, px.data(), 4, 3), nullptr);
    EXPECT_EQ(mods_shot_count(), 32);
    EXPECT_EQ(ui_vk_picture_count(), before + 32);
    ImTextureID first = mods_shot_find(1, 0, &w, &h);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(w, 4);
    EXPECT_EQ(h, 3);

    // Later frames: 0 used again each time stays; 1, 2, 3 (the least
    // recently used) go in turn. Their pictures are destroyed once the GPU is
    // done with the submission that uploaded them (the next picture made
    // sweeps them).
    for (int32_t k = 0; k < 3; k++) {
        next_frame();
        EXPECT_EQ(mods_shot_find(1, 0, &w, &h), first);
        ASSERT_NE(mods_shot_add(2, k, px.data(), 4, 3), nullptr);
        EXPECT_EQ(mods_shot_find(1, k + 1, &w, &h), nullptr) << k;
        EXPECT_EQ(mods_shot_count(), 32);
    }
    EXPECT_GT(ui_vk_picture_count(), before + 32);
    vk_cmd_full_barrier(vk_cmd_main());
    vk_wait_submission(vk_submit_plain());
    next_frame();
    ASSERT_NE(mods_shot_add(2, 3, px.data(), 4, 3), nullptr);
    EXPECT_EQ(ui_vk_picture_count(), before + 32);
    EXPECT_EQ(mods_shot_find(1, 4, &w, &h), nullptr);
    EXPECT_NE(mods_shot_find(1, 5, &w, &h), nullptr);
    for (int32_t k = 0; k < 4; k++) EXPECT_NE(mods_shot_find(2, k, &w, &h), nullptr);
    // No pixels or no size: nothing cached.
    next_frame();
    EXPECT_EQ(mods_shot_add(3, 0, nullptr, 4, 3), nullptr);
    EXPECT_EQ(mods_shot_add(3, 0, px.data(), 0, 3), nullptr);
    EXPECT_EQ(mods_shot_find(3, 0, &w, &h), nullptr);

    // The menu closed: all given up, destroyed once the GPU is done with
    // them (the next picture made sweeps them).
    mods_shots_release();
    EXPECT_EQ(mods_shot_count(), 0);
    EXPECT_EQ(mods_shot_find(1, 0, &w, &h), nullptr);
    vk_cmd_full_barrier(vk_cmd_main());
    vk_wait_submission(vk_submit_plain());
    next_frame();
    ASSERT_NE(mods_shot_add(1, 0, px.data(), 4, 3), nullptr);
    EXPECT_EQ(mods_shot_count(), 1);
    EXPECT_EQ(ui_vk_picture_count(), before + 1);
    ImGui::EndFrame();
}

}  // namespace
