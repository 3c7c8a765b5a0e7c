// The menu's clipboard on a real X11 clipboard (an Xvfb of the test's own):
// the drawing thread asks and hands over, the test's main thread serves as
// the main loop does; no answer before the deadline gives "", and texts are
// cut at a character boundary.
#include "menu/ui/menu_clipboard.h"

#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "support/xvfb.h"

namespace {

// The drawing thread's call on a thread of its own while this thread serves
// the clipboard (when serving) until the call returns.
std::string ask_while_serving(bool serving, const char* set_first = nullptr) {
    std::atomic<bool> done{false};
    std::string got;
    // A main loop that serves has served once before the drawing thread asks
    // (before the first pass an ask gets "" at once, as without a window).
    if (serving) menu_clipboard_serve();
    std::thread drawing([&] {
        if (set_first) menu_clipboard_set(set_first);
        got = menu_clipboard_text();
        done.store(true);
    });
    while (!done.load())
        if (serving) menu_clipboard_serve();
        else std::this_thread::yield();
    drawing.join();
    return got;
}

class MenuClipboard : public testing::Test {
protected:
    static Xvfb* x;
    static void SetUpTestSuite() {
        x = new Xvfb();
        ASSERT_FALSE(x->display.empty());
        setenv("DISPLAY", x->display.c_str(), 1);
        setenv("SDL_VIDEODRIVER", "x11", 1);
        ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    }
    static void TearDownTestSuite() {
        SDL_Quit();
        delete x;
    }
};
Xvfb* MenuClipboard::x = nullptr;

}  // namespace

// Before any main loop served it (no window): "" at once, nothing waits.
TEST(MenuClipboardFirst, NoMainLoopNoWait) {
    EXPECT_STREQ(menu_clipboard_text(), "");
}

TEST_F(MenuClipboard, AskedAndHandedOverThroughTheMainThread) {
    // Set by the program itself elsewhere, read by the drawing thread.
    ASSERT_EQ(SDL_SetClipboardText("from the main thread"), 0);
    EXPECT_EQ(ask_while_serving(true), "from the main thread");
    // Handed over, then read back in the same pass: the new text.
    EXPECT_EQ(ask_while_serving(true, "caf\xc3\xa9 \xe2\x9c\x93"), "caf\xc3\xa9 \xe2\x9c\x93");
    char* now = SDL_GetClipboardText();
    EXPECT_STREQ(now, "caf\xc3\xa9 \xe2\x9c\x93");
    SDL_free(now);
    // An empty clipboard reads "".
    ASSERT_EQ(SDL_SetClipboardText(""), 0);
    EXPECT_EQ(ask_while_serving(true), "");
}

TEST_F(MenuClipboard, NoAnswerInTimeGivesEmptyAndTheNextAskIsFresh) {
    ASSERT_EQ(SDL_SetClipboardText("old"), 0);
    menu_clipboard_serve();  // the main loop is known to serve
    EXPECT_EQ(ask_while_serving(false), "");  // nobody served it before the deadline
    menu_clipboard_serve();  // the late answer
    ASSERT_EQ(SDL_SetClipboardText("new"), 0);
    EXPECT_EQ(ask_while_serving(true), "new");
}

TEST_F(MenuClipboard, LongTextsAreCutAtACharacterBoundary) {
    std::string big;
    while (big.size() < kClipboardMax + 100) big += "\xc3\xa9";  // two bytes each
    ASSERT_EQ(SDL_SetClipboardText(big.c_str()), 0);
    std::string got = ask_while_serving(true);
    EXPECT_EQ(got.size(), kClipboardMax - 1);  // 65534: the last whole character
    EXPECT_EQ(got, big.substr(0, kClipboardMax - 1));
}
