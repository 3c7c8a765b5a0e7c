// The automations' controls: the claim's order of owners, and that only the
// holder writes the values the renderer, the audio and the input read.
#include "automation/controls.h"

#include <gtest/gtest.h>

#include "nvn/nvn_window.h"
#include "services/audio/audren_mixer.h"
#include "services/input/scripted_input.h"

namespace {

void free_controls() {
    automation_release(automation_owner());
    g_input_overrides.buttons.store(0);
    g_input_overrides.buttons_until.store(0);
}

TEST(AutomationControls, OneOwnerAtATimeAndTheHigherOneWins) {
    struct Case {
        const char* what;
        AutomationOwner holder;  // claimed first (NONE: nobody)
        AutomationOwner who;     // claims next
        bool granted;
        AutomationOwner owner_after;
    };
    const Case cases[] = {
        {"free controls go to the intro skip", AUTOMATION_NONE, AUTOMATION_INTRO_SKIP, true, AUTOMATION_INTRO_SKIP},
        {"free controls go to the course take", AUTOMATION_NONE, AUTOMATION_COURSE_TAKE, true, AUTOMATION_COURSE_TAKE},
        {"a holder claims again", AUTOMATION_INTRO_SKIP, AUTOMATION_INTRO_SKIP, true, AUTOMATION_INTRO_SKIP},
        {"the course take takes them over", AUTOMATION_INTRO_SKIP, AUTOMATION_COURSE_TAKE, true,
         AUTOMATION_COURSE_TAKE},
        {"the intro skip waits for the course take", AUTOMATION_COURSE_TAKE, AUTOMATION_INTRO_SKIP, false,
         AUTOMATION_COURSE_TAKE},
    };
    for (const Case& c : cases) {
        free_controls();
        if (c.holder != AUTOMATION_NONE) ASSERT_TRUE(automation_claim(c.holder)) << c.what;
        present_fast_forward.store(7);
        audio_automation_mute.store(0);
        EXPECT_EQ(automation_claim(c.who), c.granted) << c.what;
        EXPECT_EQ(automation_owner(), c.owner_after) << c.what;
        // A granted claim starts the fast-forward over and mutes; a refused one writes nothing.
        EXPECT_EQ(present_fast_forward.load(), c.granted ? kAutomationFastForward : 7) << c.what;
        EXPECT_EQ(audio_automation_mute.load(), c.granted ? 1 : 0) << c.what;
    }
    free_controls();
}

TEST(AutomationControls, OnlyTheHolderPressesAndGivesThemBack) {
    free_controls();
    EXPECT_FALSE(automation_press(AUTOMATION_INTRO_SKIP, 0x1, 10)) << "nobody claimed the controls";
    EXPECT_EQ(g_input_overrides.buttons.load(), 0u);

    ASSERT_TRUE(automation_claim(AUTOMATION_INTRO_SKIP));
    EXPECT_TRUE(automation_press(AUTOMATION_INTRO_SKIP, 0xC0, 30));
    EXPECT_EQ(g_input_overrides.buttons.load(), 0xC0u);
    EXPECT_EQ(g_input_overrides.buttons_until.load(), 30u);

    // The course take takes over: the intro skip neither presses nor turns the
    // fast-forward and the mute off under it.
    ASSERT_TRUE(automation_claim(AUTOMATION_COURSE_TAKE));
    EXPECT_FALSE(automation_press(AUTOMATION_INTRO_SKIP, 0x1, 40));
    EXPECT_FALSE(automation_touch(AUTOMATION_INTRO_SKIP, 10, 10, false));
    EXPECT_EQ(g_input_overrides.buttons.load(), 0xC0u);
    automation_release(AUTOMATION_INTRO_SKIP);
    EXPECT_EQ(automation_owner(), AUTOMATION_COURSE_TAKE);
    EXPECT_EQ(present_fast_forward.load(), kAutomationFastForward);
    EXPECT_EQ(audio_automation_mute.load(), 1);
    EXPECT_TRUE(automation_press(AUTOMATION_COURSE_TAKE, 0x2, 50));
    EXPECT_EQ(g_input_overrides.buttons.load(), 0x2u);

    automation_release(AUTOMATION_COURSE_TAKE);
    EXPECT_EQ(automation_owner(), AUTOMATION_NONE);
    EXPECT_EQ(present_fast_forward.load(), 0);
    EXPECT_EQ(audio_automation_mute.load(), 0);
    EXPECT_FALSE(automation_press(AUTOMATION_NONE, 0x4, 60)) << "nobody is not an owner";
    EXPECT_EQ(g_input_overrides.buttons.load(), 0x2u);
    free_controls();
}

}  // namespace
