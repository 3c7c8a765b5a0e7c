// The boot's state as the rooms below boot/ read it: reboot kinds, clearing,
// the first boot's RomFS folder and the presented-frame source.
#include "game/boot_state.h"

#include <gtest/gtest.h>

#include <string>

#include "support/test_output.h"

namespace {

TEST(BootState, ARequestIsABootUnlessItAsksForTheStartScreen) {
    struct Case {
        int32_t asked, pending;
        const char* logged;
    } cases[] = {
        {REBOOT_BOOT, REBOOT_BOOT, "[reboot] requested (boot)\n"},
        {REBOOT_START_SCREEN, REBOOT_START_SCREEN, "[reboot] requested (start screen)\n"},
        {REBOOT_NONE, REBOOT_BOOT, "[reboot] requested (boot)\n"},  // a request is never "none"
        {7, REBOOT_BOOT, "[reboot] requested (boot)\n"},
    };
    // Any request other than the start screen is recorded as a boot. Both REBOOT_NONE and 7 give
    // REBOOT_BOOT.
    for (const Case& c : cases) {
        // Each row starts from a cleared request, so reboot_pending reflects only this row's call.
        reboot_pending_clear();
        EXPECT_EQ(reboot_pending(), REBOOT_NONE);
        // Captures the line that reboot_request logs while it records the request.
        std::string log = stderr_of([&] { reboot_request(c.asked); });
        EXPECT_EQ(reboot_pending(), c.pending) << c.asked;
        EXPECT_EQ(log, c.logged) << c.asked;
    }
    reboot_pending_clear();
    EXPECT_EQ(reboot_pending(), REBOOT_NONE);
}

TEST(BootState, TheRomfsFolderIsKeptWholeAndCutAtTheLimit) {
    boot_romfs_path_set("/games/one/romfs");
    EXPECT_STREQ(boot_romfs_path(), "/games/one/romfs");
    std::string longer(5000, 'a');
    boot_romfs_path_set(longer.c_str());
    // A 5000-character path keeps only its first 4095 characters.
    EXPECT_EQ(std::string(boot_romfs_path()), longer.substr(0, 4095));
    boot_romfs_path_set("");
    EXPECT_STREQ(boot_romfs_path(), "");
}

uint64_t frames_42() { return 42; }

TEST(BootState, PresentedFramesComeFromTheRegisteredSource) {
    // With no source registered, the frame number reads 0.
    presented_frame_source_register(nullptr);
    EXPECT_EQ(presented_frame_number(), 0u);
    presented_frame_source_register(frames_42);
    EXPECT_EQ(presented_frame_number(), 42u);
    // Unregistered again, so later tests in this process do not read 42.
    presented_frame_source_register(nullptr);
}

}  // namespace
