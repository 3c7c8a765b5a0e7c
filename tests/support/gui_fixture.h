// Tests of the GUI library's drawing on the renderer's windowless device
// (lavapipe under validation): each test runs in a fresh temporary folder
// (the renderer's caches land there) with a GUI context of the given display
// size and the GUI's Vulkan side up; the end checks that validation logged
// nothing and goes back to the old folder.
#pragma once

#include <gtest/gtest.h>
#include <imgui.h>
#include <unistd.h>

#include "menu/ui/ui_vk.h"
#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/device/vk_submit.h"
#include "support/gpu_device.h"
#include "support/test_files.h"

class GuiOnGpu : public testing::Test {
protected:
    TempDir dir;
    char old[4096] = "";
    ImGuiContext* ctx = nullptr;
    float display_w = 64, display_h = 48;

    void SetUp() override {
        ASSERT_FALSE(dir.path.empty());
        ASSERT_NE(getcwd(old, sizeof old), nullptr);
        ASSERT_EQ(chdir(dir.path.c_str()), 0);
        ASSERT_NO_FATAL_FAILURE(gpu_device_up());
        // The GPU finishes what an earlier test left (what it gave up is
        // destroyed at the next picture made: the font atlas below), so
        // picture counts start settled.
        vk_cmd_full_barrier(vk_cmd_main());
        vk_wait_submission(vk_submit_plain());
        ctx = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(display_w, display_h);
        io.DeltaTime = 1.0f / 60.0f;
        ASSERT_TRUE(ui_vk_init());
    }
    void TearDown() override {
        before_shutdown();
        ui_vk_shutdown();
        ImGui::DestroyContext(ctx);
        EXPECT_EQ(g_vk.message_logs.load(), 0u);
        ASSERT_EQ(chdir(old), 0);
    }
    // What a test gives up before the GUI's Vulkan side goes.
    virtual void before_shutdown() {}
};
