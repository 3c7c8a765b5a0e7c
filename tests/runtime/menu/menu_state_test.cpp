// The menu's state: opening and closing hand their work for the drawing
// thread over as requests taken once at its next frame, closing saves the
// settings file and posts the restart notice, and the main thread toggling
// while a drawing thread takes requests shares nothing but atomic words.
#include "menu/menu.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "config/settings.h"
#include "menu/notice.h"
#include "support/test_files.h"

namespace {

class MenuState : public testing::Test {
protected:
    TempDir dir;
    std::string ini;
    void SetUp() override {
        ini = dir / "qarn.ini";
        setenv("QUINTREL_SETTINGS", ini.c_str(), 1);
        menu_reset();
        MenuFrameRequests r;
        menu_frame_requests_take(&r);
        char text[300];
        menu_restart_notice_take(text, sizeof text);
    }
    void TearDown() override { menu_reset(); }
    static MenuFrameRequests take() {
        MenuFrameRequests r;
        menu_frame_requests_take(&r);
        return r;
    }
};

}  // namespace

TEST_F(MenuState, OpeningAndClosingLeaveRequestsForTheNextFrame) {
    // Whether this process opened the menu before decides the start tab;
    // after one opening the next is a reopening.
    menu_set_open(true);
    menu_set_open(false);
    take();
    menu_set_open(true);
    EXPECT_TRUE(menu_is_open());
    EXPECT_TRUE(menu_captures_input());
    menu_set_open(true);  // no change: nothing new
    MenuFrameRequests r = take();
    EXPECT_EQ(r.tab, MENU_TAB_LAST_SHOWN);
    EXPECT_TRUE(r.reopened);
    EXPECT_FALSE(r.close_osk);
    r = take();  // taken once
    EXPECT_EQ(r.tab, MENU_TAB_NONE);
    EXPECT_FALSE(r.reopened);

    menu_text_typing_set(true);
    EXPECT_TRUE(menu_text_typing());
    menu_close();
    EXPECT_FALSE(menu_is_open());
    EXPECT_FALSE(menu_captures_input());
    EXPECT_FALSE(menu_text_typing());
    r = take();
    EXPECT_TRUE(r.close_osk);
    EXPECT_TRUE(r.clear_reveals);
    EXPECT_EQ(r.tab, MENU_TAB_NONE);
    // A frame that ends after the close does not set the typing flag again.
    menu_text_typing_set(true);
    EXPECT_FALSE(menu_text_typing());
}

// Closing a closed menu (or opening an open one) changes nothing: no
// requests for the next frame, no save, no notice.
TEST_F(MenuState, ASecondCloseDoesNothing) {
    menu_set_open(true);
    menu_set_open(false);
    take();
    g_settings.show_fps = 1;
    menu_restart_flag_set(MENU_RESTART_LANGUAGE);
    menu_close();
    MenuFrameRequests r = take();
    EXPECT_FALSE(r.close_osk);
    EXPECT_FALSE(r.clear_reveals);
    EXPECT_EQ(read_file(ini).find("show_fps = 1\n"), std::string::npos);
    g_settings.show_fps = 0;
    // The flag waits for the next real close.
    char text[64];
    EXPECT_TRUE(menu_restart_notice_take(text, sizeof text));
    EXPECT_STREQ(text, "Applies after restart: Language");
}

// The notice is cut on a character to the caller's buffer, never past it.
TEST_F(MenuState, RestartNoticeIsCutToTheBuffer) {
    menu_restart_flag_set(MENU_RESTART_SKIP_INTRO);
    char text[24];
    memset(text, '#', sizeof text);
    ASSERT_TRUE(menu_restart_notice_take(text, 16));
    EXPECT_STREQ(text, "Applies after r");
    EXPECT_EQ(std::string(text + 16, 8), std::string(8, '#'));
}

TEST_F(MenuState, ClosingSavesTheSettingsFile) {
    menu_set_open(true);
    g_settings.show_fps = 1;
    menu_toggle();
    std::string text = read_file(ini);
    EXPECT_NE(text.find("show_fps = 1\n"), std::string::npos) << text;
    g_settings.show_fps = 0;
}

TEST_F(MenuState, RestartNoticeTable) {
    struct Case {
        uint32_t flags;
        const char* notice;  // null: none
    };
    const Case cases[] = {
        {0, nullptr},
        {MENU_RESTART_SKIP_INTRO | MENU_RESTART_LANGUAGE, "Applies after restart: Skip intro, Language"},
        {MENU_RESTART_FULL_SPEED, "Applies after restart: Prepare at full speed"},
        {MENU_RESTART_FULL_SPEED | MENU_RESTART_SKIP_MODE_SELECT | MENU_RESTART_SKIP_INTRO | MENU_RESTART_LANGUAGE,
         "Applies after restart: Skip intro, Skip mode select, Language, Prepare at full speed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        notice_post("before", -1);  // nothing showing
        menu_set_open(true);
        menu_restart_flag_set(c.flags);
        testing::internal::CaptureStderr();
        menu_set_open(false);
        std::string log = testing::internal::GetCapturedStderr();
        char shown[512] = "";
        bool showing = notice_current(shown, sizeof shown);
        EXPECT_EQ(showing, c.notice != nullptr);
        if (c.notice) {
            EXPECT_STREQ(shown, c.notice);
            EXPECT_NE(log.find("[notice] queued for 5 s at "), std::string::npos) << log;
        }
        // The flags were cleared once reported.
        menu_set_open(true);
        notice_post("before", -1);
        menu_set_open(false);
        EXPECT_FALSE(notice_current(shown, sizeof shown));
    }
}

TEST_F(MenuState, ForceOpenTakesTheTabFromTheEnvironment) {
    setenv("QUINTREL_MENU_TAB", "3", 1);
    menu_force_open();
    EXPECT_TRUE(menu_is_open());
    EXPECT_EQ(menu_env_tab_take(), 3);
    EXPECT_EQ(menu_env_tab_take(), -1);  // taken once
    menu_force_open();  // already open: stays open
    EXPECT_TRUE(menu_is_open());
    unsetenv("QUINTREL_MENU_TAB");
}

TEST_F(MenuState, PageUsedBackIsTakenOnce) {
    EXPECT_FALSE(menu_page_used_back_take());
    menu_page_used_back_set();
    EXPECT_TRUE(menu_page_used_back_take());
    EXPECT_FALSE(menu_page_used_back_take());
}

TEST_F(MenuState, TogglingWhileADrawingThreadTakesRequests) {
    // The main thread toggles, the drawing thread takes its requests and
    // reports typing as a frame would; neither sees a torn state.
    std::atomic<bool> stop{false};
    std::atomic<int> frames{0};
    std::thread drawing([&] {
        while (!stop.load()) {
            MenuFrameRequests r;
            menu_frame_requests_take(&r);
            EXPECT_TRUE(r.tab == MENU_TAB_NONE || r.tab == MENU_TAB_DEFAULT || r.tab == MENU_TAB_LAST_SHOWN);
            menu_text_typing_set(menu_is_open());
            frames++;
        }
    });
    for (int i = 0; i < 200; i++) menu_toggle();
    while (frames.load() < 10) std::this_thread::yield();
    stop = true;
    drawing.join();
    EXPECT_FALSE(menu_is_open());  // an even number of toggles
}
