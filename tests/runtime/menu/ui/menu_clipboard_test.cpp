// The menu's clipboard on a real X11 clipboard (an Xvfb of the test's own):
// the drawing thread asks and hands over, the test's main thread serves as
// the main loop does; the drawing thread never waits for it (the answer comes
// at a later frame), and texts are cut at a character boundary.
#include "menu/ui/menu_clipboard.h"

#include <SDL2/SDL.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "support/test_child.h"
#include "support/xvfb.h"

namespace {

// The drawing thread's request on a thread of its own, polling for the
// answer as frames do, while this thread serves the clipboard until the
// answer is there.
std::string ask_while_serving(const char* set_first = nullptr) {
    std::atomic<bool> done{false};
    std::string got;
    // A main loop that serves has served once before the drawing thread asks
    // (before the first pass an ask gets "" at once, as without a window).
    menu_clipboard_serve();
    std::thread drawing([&] {
        if (set_first) menu_clipboard_set(set_first);
        uint64_t ticket = menu_clipboard_ask();
        const char* text;
        while (!(text = menu_clipboard_answer(ticket))) std::this_thread::yield();
        got = text;
        done.store(true);
    });
    while (!done.load()) menu_clipboard_serve();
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

// Before any main loop served it (no window): "" at once, nothing waits. In
// a fresh run of this program: this one's main loop may have served in an
// earlier pass.
__attribute__((constructor)) void clipboard_child_main() {
    const char* mode = test_child_mode();
    if (!mode || strcmp(mode, "unserved") != 0) return;
    CHILD_CHECK(strcmp(menu_clipboard_text(), "") == 0);
    const char* answer = menu_clipboard_answer(menu_clipboard_ask());
    CHILD_CHECK(answer && strcmp(answer, "") == 0);
    _exit(0);
}

TEST(MenuClipboardFirst, NoMainLoopNoWait) {
    TestChildResult child = run_test_child("unserved", {});
    EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.err;
}

TEST_F(MenuClipboard, AskedAndHandedOverThroughTheMainThread) {
    // Set by the program itself elsewhere, read by the drawing thread.
    ASSERT_EQ(SDL_SetClipboardText("from the main thread"), 0);
    EXPECT_EQ(ask_while_serving(), "from the main thread");
    // Handed over, then read back in the same pass: the new text.
    EXPECT_EQ(ask_while_serving("caf\xc3\xa9 \xe2\x9c\x93"), "caf\xc3\xa9 \xe2\x9c\x93");
    char* now = SDL_GetClipboardText();
    EXPECT_STREQ(now, "caf\xc3\xa9 \xe2\x9c\x93");
    SDL_free(now);
    // An empty clipboard reads "".
    ASSERT_EQ(SDL_SetClipboardText(""), 0);
    EXPECT_EQ(ask_while_serving(), "");
}

// On the drawing thread (this one), with the main loop between passes: an
// ask has no answer yet and the last reading comes at once; the next pass
// answers it, and the GUI's own paste asks for a fresh reading.
TEST_F(MenuClipboard, TheDrawingThreadNeverWaits) {
    ASSERT_EQ(SDL_SetClipboardText("old"), 0);
    ask_while_serving();
    ASSERT_EQ(SDL_SetClipboardText("new"), 0);
    uint64_t ticket = menu_clipboard_ask();
    EXPECT_EQ(menu_clipboard_answer(ticket), nullptr);
    EXPECT_STREQ(menu_clipboard_text(), "old");
    menu_clipboard_serve();
    const char* answer = menu_clipboard_answer(ticket);
    ASSERT_NE(answer, nullptr);
    EXPECT_STREQ(answer, "new");
    ASSERT_EQ(SDL_SetClipboardText("newer"), 0);
    EXPECT_STREQ(menu_clipboard_text(), "new");  // asks again
    menu_clipboard_serve();
    EXPECT_STREQ(menu_clipboard_text(), "newer");
    // Nothing asked: a pass reads nothing.
    menu_clipboard_serve();
    ASSERT_EQ(SDL_SetClipboardText("unread"), 0);
    menu_clipboard_refresh();
    EXPECT_STREQ(menu_clipboard_text(), "newer");
}

TEST_F(MenuClipboard, LongTextsAreCutAtACharacterBoundary) {
    std::string big;
    while (big.size() < kClipboardMax + 100) big += "\xc3\xa9";  // two bytes each
    ASSERT_EQ(SDL_SetClipboardText(big.c_str()), 0);
    std::string got = ask_while_serving();
    EXPECT_EQ(got.size(), kClipboardMax - 1);  // 65534: the last whole character
    EXPECT_EQ(got, big.substr(0, kClipboardMax - 1));
}
