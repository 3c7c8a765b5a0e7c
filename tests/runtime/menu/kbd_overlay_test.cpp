// The keyboard overlay: a request blocks its thread until an answer, its
// limits and course-id mode, the answer by $QUINTREL_KBD_AUTO, the end by the
// reset hook, one request at a time, and the emulated core given away while
// the player types (another guest thread on that core keeps running).
#include "menu/kbd_overlay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "menu/menu.h"
#include "runtime/kernel/kernel_test_util.h"
#include "support/test_child.h"

namespace {

struct Answer {
    bool entered = false;
    std::string out;
};

// Runs a request on a thread of its own; answer(view) gives the player's
// answer once the request shows.
template <typename F>
Answer ask(const char* initial, uint32_t max, F answer, const char* header = nullptr) {
    Answer a;
    std::thread t([&] {
        char out[64] = "untouched";
        kbd_overlay_set_header(header);
        a.entered = kbd_overlay_run(initial, max, out, sizeof out);
        a.out = out;
    });
    KbdOverlayView v{};
    while (!kbd_overlay_view(&v)) std::this_thread::yield();
    answer(v);
    t.join();
    EXPECT_EQ(kbd_overlay_state(), KBD_IDLE);
    EXPECT_FALSE(kbd_overlay_typing());
    return a;
}

}  // namespace

TEST(KbdOverlay, RequestsTable) {
    struct Case {
        const char* name;
        const char* initial;
        uint32_t max;
        int32_t max_length;   // as the drawing thread sees it
        bool course_id;
        const char* shown;    // the text as the request starts
        const char* typed;    // the player's edit (null: none)
        bool enter;
        bool entered;
        const char* out;
    };
    const Case cases[] = {
        {"max 0 uses 8", "Kim", 0, 8, false, "Kim", nullptr, true, true, "Kim"},
        {"max 150 uses 8", "", 150, 8, false, "", "Lee", true, true, "Lee"},
        {"max 99 stays", "", 99, 99, false, "", "x", true, true, "x"},
        {"max 9 is a course id", "bcd-fgh-jk1a", 9, 9, true, "BCDFGHJK1", nullptr, true, true, "BCDFGHJK1"},
        {"course id edits keep the alphabet", "", 9, 9, true, "", "a1b2-c3eu9q", true, true, "1B2C39Q"},
        {"null initial text", nullptr, 32, 32, false, "", "z", true, true, "z"},
        {"cancelled", "Kim", 32, 32, false, "Kim", "Kimmy", false, false, "untouched"},
        {"an empty text is not entered", "Kim", 32, 32, false, "Kim", "", true, false, "untouched"},
        {"an edit keeps the filter and the limit", "", 4, 4, false, "", "a\nb\x1b" "cdef", true, true, "abcd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KbdOverlayView seen{};
        Answer a = ask(c.initial, c.max, [&](const KbdOverlayView& v) {
            seen = v;
            if (c.typed) kbd_overlay_set_text(v.request, c.typed);
            kbd_overlay_answer(c.enter);
        });
        EXPECT_EQ(seen.max_length, c.max_length);
        EXPECT_EQ(seen.course_id, c.course_id);
        EXPECT_STREQ(seen.text, c.shown);
        EXPECT_EQ(a.entered, c.entered);
        EXPECT_EQ(a.out, c.out);
    }
}

// While a request waits for its answer the player's input is the overlay's,
// not the game's.
TEST(KbdOverlay, ARequestHoldsThePlayersInput) {
    EXPECT_FALSE(menu_captures_input());
    bool held = false;
    ask("", 32, [&](const KbdOverlayView&) {
        held = menu_captures_input();
        kbd_overlay_answer(false);
    });
    EXPECT_TRUE(held);
    EXPECT_FALSE(menu_captures_input());
}

TEST(KbdOverlay, HeaderBelongsToTheRequestAndIsCutOnACharacter) {
    // 198 ASCII bytes and a 2-byte character: 200 bytes do not fit in 199.
    std::string header(198, 'h');
    header += "\xC3\xA9";
    KbdOverlayView seen{};
    ask("", 32, [&](const KbdOverlayView& v) {
        seen = v;
        kbd_overlay_answer(false);
    }, header.c_str());
    EXPECT_EQ(std::string(seen.header), std::string(198, 'h'));
    // The next request without a header of its own shows none.
    ask("", 32, [&](const KbdOverlayView& v) {
        seen = v;
        kbd_overlay_answer(false);
    });
    EXPECT_STREQ(seen.header, "");
}

TEST(KbdOverlay, ResultIsCutToTheCallersBufferOnACharacter) {
    std::thread t([] {
        KbdOverlayView v{};
        while (!kbd_overlay_view(&v)) std::this_thread::yield();
        kbd_overlay_set_text(v.request, "ab\xE2\x82\xAC");
        kbd_overlay_answer(true);
    });
    char out[5];
    EXPECT_TRUE(kbd_overlay_run("", 32, out, sizeof out));
    t.join();
    EXPECT_STREQ(out, "ab");
}

TEST(KbdOverlay, AnEditOfAnEndedRequestIsIgnored) {
    uint32_t first = 0;
    ask("", 32, [&](const KbdOverlayView& v) {
        first = v.request;
        kbd_overlay_answer(false);
    });
    Answer a = ask("keep", 32, [&](const KbdOverlayView& v) {
        kbd_overlay_set_text(first, "stale");
        EXPECT_NE(v.request, first);
        kbd_overlay_answer(true);
    });
    EXPECT_EQ(a.out, "keep");
}

TEST(KbdOverlay, ResetEndsTheRequest) {
    Answer a = ask("Kim", 32, [](const KbdOverlayView&) { menu_reset(); });
    EXPECT_FALSE(a.entered);
    EXPECT_EQ(a.out, "untouched");
    // An answer given before the reset stands.
    a = ask("Kim", 32, [](const KbdOverlayView&) {
        kbd_overlay_answer(true);
        kbd_overlay_reset();
    });
    EXPECT_TRUE(a.entered);
    EXPECT_EQ(a.out, "Kim");
}

TEST(KbdOverlay, ASecondRequestWaitsForTheFirst) {
    std::atomic<int> done{0};
    Answer second;
    KbdOverlayView v{};
    std::thread first([&] {
        char out[16] = "";
        EXPECT_TRUE(kbd_overlay_run("one", 32, out, sizeof out));
        EXPECT_STREQ(out, "one");
        done++;
    });
    while (!kbd_overlay_view(&v)) std::this_thread::yield();
    uint32_t first_request = v.request;
    std::thread other([&] {
        char out[16] = "";
        second.entered = kbd_overlay_run("two", 32, out, sizeof out);
        second.out = out;
        done++;
    });
    // Whatever the second thread does meanwhile, the first request is the
    // one showing until it has its answer.
    for (int i = 0; i < 50; i++) {
        ASSERT_TRUE(kbd_overlay_view(&v));
        EXPECT_EQ(v.request, first_request);
        EXPECT_STREQ(v.text, "one");
        std::this_thread::yield();
    }
    kbd_overlay_answer(true);
    first.join();
    while (!kbd_overlay_view(&v) || v.request == first_request) std::this_thread::yield();
    EXPECT_STREQ(v.text, "two");
    kbd_overlay_answer(true);
    other.join();
    EXPECT_EQ(done.load(), 2);
    EXPECT_TRUE(second.entered);
    EXPECT_EQ(second.out, "two");
}

// QUINTREL_KBD_AUTO is read once per process: a child of its own for each
// answer, asked with KBD_MAX, printing what it got.
namespace {
int auto_child() {
    char out[64] = "";
    bool entered = kbd_overlay_run("ignored", (uint32_t)atoi(getenv("KBD_MAX")), out, sizeof out);
    CHILD_CHECK(kbd_overlay_state() == KBD_IDLE);
    fprintf(stderr, "answer %d <%s>\n", entered, out);
    return 0;
}
const bool g_auto_child = [] {
    if (const char* mode = test_child_mode(); mode && strcmp(mode, "kbd_auto") == 0) _exit(auto_child());
    return true;
}();
}  // namespace

// A scripted answer is taken as typed text is: the same length limit and
// character filter, a sequence that is not UTF-8 as U+FFFD.
TEST(KbdOverlay, AutoAnswerFromTheEnvironmentTable) {
    struct Case {
        const char* what;
        std::string answer;
        int max;
        const char* got;  // "answer <entered> <out>"
    } cases[] = {
        {"plain text", "auto text", 32, "answer 1 <auto text>"},
        {"control bytes are dropped", "a\nFATAL: forged\r\x1b[2J\x7f\t!", 32, "answer 1 <aFATAL: forged[2J!>"},
        {"cut to the maximum length", "abcdefghij", 4, "answer 1 <abcd>"},
        {"characters, not bytes, count", "\xC3\xA9\xC3\xA9\xC3\xA9x", 3, "answer 1 <\xC3\xA9\xC3\xA9\xC3\xA9>"},
        {"not UTF-8", "\xFF\xFE" "a\xED\xA0\x80", 8,
         "answer 1 <\xEF\xBF\xBD\xEF\xBF\xBD" "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD>"},
        {"a course id keeps its alphabet", "bcd-fgh-jk1a", 9, "answer 1 <BCDFGHJK1>"},
        {"nothing left is not entered", "\n\x1b", 32, "answer 0 <>"},
    };
    for (const Case& c : cases) {
        TestChildResult r =
            run_test_child("kbd_auto", {"QUINTREL_KBD_AUTO=" + c.answer, "KBD_MAX=" + std::to_string(c.max)});
        EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << c.what << ": " << r.err;
        EXPECT_NE(r.err.find(std::string(c.got) + "\n"), std::string::npos) << c.what << ": " << r.err;
    }
}

namespace {

struct CoreShare {
    std::atomic<int> typing{0};
    std::atomic<uint64_t> counted{0};
    std::atomic<int> stop{0};
    std::atomic<int> entered{-1};
    char out[32] = "";
};
CoreShare* g_share;

void body_ask(GuestContext*) {
    g_share->typing = 1;
    g_share->entered = kbd_overlay_run("", 32, g_share->out, sizeof g_share->out) ? 1 : 0;
}

void body_count(GuestContext*) {
    while (!g_share->stop.load()) {
        g_share->counted++;
        sched_yield();
    }
}

}  // namespace

class KbdOverlayCore : public ktest::KernelTest {};

TEST_F(KbdOverlayCore, AnotherGuestThreadOnTheCoreRunsWhileThePlayerTypes) {
    CoreShare& s = fresh<CoreShare>();
    g_share = &s;
    GuestThread* asker = ktest::spawn(ktest::entry_of("test_kbd_ask", body_ask), nullptr, 10, 1);
    KbdOverlayView v{};
    while (!kbd_overlay_view(&v)) std::this_thread::yield();
    // Same core, lower priority: it runs only while the asker gives the core away.
    GuestThread* counter = ktest::spawn(ktest::entry_of("test_kbd_count", body_count), nullptr, 50, 1);
    ASSERT_TRUE(ktest::eventually([&] { return s.counted.load() > 1000; }));
    kbd_overlay_set_text(v.request, "typed");
    kbd_overlay_answer(true);
    s.stop = 1;
    ASSERT_TRUE(ktest::exited(asker));
    ASSERT_TRUE(ktest::exited(counter));
    EXPECT_EQ(s.entered.load(), 1);
    EXPECT_STREQ(s.out, "typed");
}

// A reboot ends a request nobody answers: the asking guest thread stops with
// the others and the overlay is idle again.
TEST_F(KbdOverlayCore, ARebootEndsARequestNobodyAnswers) {
    CoreShare& s = fresh<CoreShare>();
    g_share = &s;
    GuestThread* asker = ktest::spawn(ktest::entry_of("test_kbd_ask", body_ask), nullptr, 10, 1);
    KbdOverlayView v{};
    while (!kbd_overlay_view(&v)) std::this_thread::yield();
    EXPECT_EQ(kernel_stop_guest_threads(nullptr), 0);
    EXPECT_EQ(asker->exited, 1);
    EXPECT_EQ(kbd_overlay_state(), KBD_IDLE);
}
