// Taking a course to the game against a fake game object in guest memory and
// a fake clock and frame counter: the queue's age limit, the screen gate, the
// steps of the sequence and what it always puts back.
#include "automation/search_take.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "automation/busy_label.h"
#include "nvn/nvn_window.h"
#include "services/audio/audren_mixer.h"
#include "services/input/scripted_input.h"
#include "support/guest_memory.h"
#include "support/test_output.h"

namespace {

constexpr uint64_t kSecond = 1000000000ull;
constexpr uint64_t kObject = 0x7002A40000ull;  // where the test puts the game's screen object

// The fake clock: each sleep moves time on by what was asked and, unless the
// game is stalled, presents one frame per 10 ms; every sleep also lets the
// test's "game" act.
struct Fake {
    std::atomic<uint64_t> now{1000 * kSecond};
    std::atomic<uint64_t> frame{5000};
    std::atomic<bool> stalled{false};     // no frames are presented
    std::atomic<bool> time_stops{false};  // sleeps do not move time
    std::atomic<bool> keyboard{false};    // the prompt opens at step 0.65 and takes the id
    std::mutex lock;
    std::vector<float> progress;  // each new progress value the busy label showed
    std::string taken;            // what the keyboard got
    bool took = false;
    int fast_forward_low = 0;  // checks that saw the fast-forward or the mute off while running
    uint64_t b_until = 0;      // the latest B press
    int b_presses = 0;
};
Fake g_fake;

// What a sequence before left in the fake (tests run repeated in one process).
void fake_fresh() {
    std::lock_guard<std::mutex> hold(g_fake.lock);
    g_fake.progress.clear();
    g_fake.taken.clear();
    g_fake.took = false;
    g_fake.fast_forward_low = 0;
    g_fake.b_until = 0;
    g_fake.b_presses = 0;
}

uint64_t fake_now() { return g_fake.now.load(); }
uint64_t fake_frame() { return g_fake.frame.load(); }
void fake_sleep(uint64_t ns) {
    usleep(50);
    if (!g_fake.time_stops) g_fake.now += ns;
    if (!g_fake.stalled) g_fake.frame += ns >= 10000000 ? ns / 10000000 : 1;
    std::lock_guard<std::mutex> hold(g_fake.lock);
    float p = 0;
    const char* label = nullptr;
    if (automation_busy_label(&p, &label)) {
        EXPECT_STREQ(label, "Opening the course");
        if (g_fake.progress.empty() || g_fake.progress.back() != p) g_fake.progress.push_back(p);
        if (present_fast_forward.load() != 300 || audio_automation_mute.load() != 1) g_fake.fast_forward_low++;
        if (g_input_overrides.buttons.load() == 2 && g_input_overrides.buttons_until.load() != g_fake.b_until) {
            g_fake.b_until = g_input_overrides.buttons_until.load();
            g_fake.b_presses++;
        }
        if (g_fake.keyboard && p == 0.65f && !g_fake.took) {
            char id[12];
            g_fake.took = search_queued_course_id(id);
            if (g_fake.took) g_fake.taken = id;
        }
    }
}
const SearchTakeClock kFakeClock = {fake_now, fake_sleep, fake_frame};

// Guest memory with the screen pointer set to an object showing screen.
void plant_screen(uint32_t screen) {
    reserve_guest();
    memcpy(guest(kTakeScreenObject), &kObject, 8);
    memcpy(guest(kObject + kTakeScreenValue), &screen, 4);
}

// Waits (bounded) for the sequence to end; the log it wrote.
std::string run_to_end(const char* id, bool* started, std::string* text) {
    return stderr_of([&] {
        char t[96] = "unset";
        *started = search_take_to_game(id, t, sizeof t);
        *text = t;
        for (int i = 0; i < 20000 && search_take_running(); i++) usleep(1000);
    });
}

void expect_restored() {
    EXPECT_FALSE(search_take_running());
    EXPECT_EQ(present_fast_forward.load(), 0);
    EXPECT_EQ(audio_automation_mute.load(), 0);
    char id[12];
    EXPECT_FALSE(search_queued_course_id(id));
    float p = -1;
    const char* label = nullptr;
    EXPECT_FALSE(automation_busy_label(&p, &label));
}

TEST(SearchTake, QueuedIdIsGivenOnceWhileYoungerThan900Seconds) {
    search_take_clock_set(&kFakeClock);
    struct Case {
        const char* id;
        uint64_t after_ns;
        bool given;
    } cases[] = {
        {"K7P-2QX-9ZZ", 0, true},
        {"K7P2QX9ZZ", 899 * kSecond, true},
        {"K7P-2QX-9ZZ", 900 * kSecond - 1, true},
        {"K7P-2QX-9ZZ", 900 * kSecond, false},
        {"K7P-2QX-9ZZ", 3600 * kSecond, false},
        // Only course ids of exactly 9 symbols are queued.
        {"K7P-2QX-9Z", 0, false},
        {"K7P2QX9Z", 0, false},
        {"K7P2QX9ZZA", 0, false},
        {"k7p-2qx-9zz", 0, false},
        {"K7P-2QX9-ZZ", 0, false},
        {"", 0, false},
        {nullptr, 0, false},
    };
    for (const Case& c : cases) {
        g_fake.now = 1000 * kSecond;
        search_queue_course_id(c.id);
        g_fake.now += c.after_ns;
        char out[12] = "";
        EXPECT_EQ(search_queued_course_id(out), c.given) << (c.id ? c.id : "null") << " " << c.after_ns;
        if (c.given) {
            EXPECT_STREQ(out, c.id);
        }
        EXPECT_FALSE(search_queued_course_id(out)) << "the queue is emptied by every call";
    }
    // A newer id replaces the older one; null empties the queue.
    search_queue_course_id("AAA-BBB-CCC");
    search_queue_course_id("DDD-FFF-GGG");
    char out[12];
    EXPECT_TRUE(search_queued_course_id(out));
    EXPECT_STREQ(out, "DDD-FFF-GGG");
    search_queue_course_id("AAA-BBB-CCC");
    search_queue_course_id(nullptr);
    EXPECT_FALSE(search_queued_course_id(out));
    search_take_clock_set(nullptr);
}

TEST(SearchTake, AnotherScreenOrABadObjectSendsNothing) {
    search_take_clock_set(&kFakeClock);
    reserve_guest();
    struct Case {
        const char* what;
        uint64_t pointer;
        uint32_t screen;
        const char* id;
        const char* text;
    } cases[] = {
        {"no object", 0, 1, "K7P-2QX-9ZZ", "Open the game's online course screen first"},
        {"another screen", kObject, 0, "K7P-2QX-9ZZ", "Open the game's online course screen first"},
        {"screen 2", kObject, 2, "K7P-2QX-9ZZ", "Open the game's online course screen first"},
        {"pointer outside guest memory", 0x1000, 1, "K7P-2QX-9ZZ", "Open the game's online course screen first"},
        {"pointer at the range's end", GUEST_RANGE_END - kTakeScreenValue - 2, 1, "K7P-2QX-9ZZ",
         "Open the game's online course screen first"},
        {"pointer that wraps", UINT64_MAX - 100, 1, "K7P-2QX-9ZZ", "Open the game's online course screen first"},
        {"not a course id", kObject, 1, "K7P-2QX", "Not a course ID"},
    };
    for (const Case& c : cases) {
        memcpy(guest(kTakeScreenObject), &c.pointer, 8);
        memcpy(guest(kObject + kTakeScreenValue), &c.screen, 4);
        g_input_overrides.buttons = 0x55;
        g_input_overrides.buttons_until = 77;
        char text[96] = "";
        std::string log = stderr_of([&] { EXPECT_FALSE(search_take_to_game(c.id, text, sizeof text)) << c.what; });
        EXPECT_STREQ(text, c.text) << c.what;
        EXPECT_FALSE(search_take_running()) << c.what;
        char out[12];
        EXPECT_FALSE(search_queued_course_id(out)) << c.what;
        EXPECT_EQ(g_input_overrides.buttons.load(), 0x55u) << c.what;
        EXPECT_EQ(g_input_overrides.buttons_until.load(), 77u) << c.what;
        EXPECT_EQ(present_fast_forward.load(), 0) << c.what;
        EXPECT_EQ(log, "") << c.what;
    }
    search_take_clock_set(nullptr);
}

TEST(SearchTake, StepsThroughTheSequenceAndTheKeyboardTakesTheId) {
    plant_screen(1);
    search_take_clock_set(&kFakeClock);
    fake_fresh();
    g_fake.keyboard = true;
    bool started = false;
    std::string text, second;
    std::string log = stderr_of([&] {
        char t[96] = "unset";
        started = search_take_to_game("K7P-2QX-9ZZ", t, sizeof t);
        text = t;
        // A second press while it runs.
        char t2[96] = "";
        EXPECT_FALSE(search_take_to_game("AAA-BBB-CCC", t2, sizeof t2));
        second = t2;
        for (int i = 0; i < 20000 && search_take_running(); i++) usleep(1000);
    });
    ASSERT_TRUE(started) << text;
    EXPECT_EQ(text, "");
    EXPECT_EQ(second, "Already on its way");
    std::lock_guard<std::mutex> hold(g_fake.lock);
    EXPECT_EQ(g_fake.progress, (std::vector<float>{0.05f, 0.15f, 0.25f, 0.4f, 0.65f, 0.85f}));
    EXPECT_TRUE(g_fake.took);
    EXPECT_EQ(g_fake.taken, "K7P-2QX-9ZZ") << "the first id stays queued, not the second";
    EXPECT_EQ(g_fake.b_presses, 3);
    EXPECT_EQ(g_fake.fast_forward_low, 0);
    expect_in_order(log,
                    {"[search] taking K7P-2QX-9ZZ to the game\n", "[touch] test down at 1207,187\n",
                     "[touch] test up at 1207,187\n"},
                    "log");
    EXPECT_EQ(log.find("did not open"), std::string::npos) << log;
    EXPECT_EQ(log.find("stopped"), std::string::npos) << log;
    expect_restored();
    search_take_clock_set(nullptr);
}

// Sequences that end early: the prompt never opens, the game presents no
// frames, the game is reset mid-way. Each puts everything back.
TEST(SearchTake, EndsEarlyAndPutsEverythingBack) {
    plant_screen(1);
    search_take_clock_set(&kFakeClock);
    {
        bool started = false;
        std::string text;
        std::string log = run_to_end("K7P-2QX-9ZZ", &started, &text);
        ASSERT_TRUE(started) << text;
        EXPECT_NE(log.find("[search] the Course ID prompt did not open\n"), std::string::npos) << log;
        EXPECT_NE(log.find("[touch] test up at 1207,187\n"), std::string::npos) << log;
        expect_restored();
    }
    {
        g_fake.stalled = true;
        bool started = false;
        std::string text;
        std::string log = run_to_end("K7P-2QX-9ZZ", &started, &text);
        ASSERT_TRUE(started) << text;
        EXPECT_NE(log.find("[search] taking K7P-2QX-9ZZ to the game stopped: the game presents no frames\n"),
                  std::string::npos)
            << log;
        EXPECT_EQ(log.find("[touch] test down"), std::string::npos) << log;
        expect_restored();
    }
    {
        // Neither frames nor time move: only the reset ends it.
        g_fake.time_stops = true;
        std::string log = stderr_of([&] {
            char t[96];
            ASSERT_TRUE(search_take_to_game("K7P-2QX-9ZZ", t, sizeof t));
            for (int i = 0; i < 100; i++) {
                usleep(1000);
                EXPECT_TRUE(search_take_running());
            }
            search_take_reset();
            for (int i = 0; i < 20000 && search_take_running(); i++) usleep(1000);
        });
        EXPECT_NE(log.find("[search] taking K7P-2QX-9ZZ to the game stopped: the game was reset\n"), std::string::npos)
            << log;
        expect_restored();
    }
    g_fake.stalled = false;
    g_fake.time_stops = false;
    search_take_clock_set(nullptr);
}

}  // namespace
