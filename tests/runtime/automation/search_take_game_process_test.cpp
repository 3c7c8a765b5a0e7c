// Taking a course to the fixture game end to end: a copy of this program runs
// the runtime's start-up on the fixture game's Course ID prompt mode, and a
// thread of its own does what the menu's "Take to the Game" does once the
// game shows its online course screen. The game's 9-character prompt gets the
// id through the software keyboard.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "automation/search_take.h"
#include "diag/log.h"
#include "menu/kbd_overlay.h"
#include "platform/plat.h"
#include "support/runtime_run.h"
#include "support/test_output.h"

namespace {

// The main thread's priority that picks the prompt mode (main.c).
constexpr uint8_t kPromptPriority = 60;
const char* kCourse = "K3B-7XQ-2LD";

void sleep_ns(uint64_t ns) {
    struct timespec t = {(time_t)(ns / 1000000000ull), (long)(ns % 1000000000ull)};
    nanosleep(&t, nullptr);
}
// The fixture game presents no frames: the sequence counts one a millisecond.
uint64_t frames() { return plat_now_ns() / 1000000ull; }
const SearchTakeClock kClock = {plat_now_ns, sleep_ns, frames};

// Asks every 10 ms (for up to 20 s) until the game is on its online course
// screen and the sequence starts.
void* take_thread(void*) {
    search_take_clock_set(&kClock);
    char text[96] = "";
    for (int i = 0; i < 2000; i++) {
        if (search_take_to_game(kCourse, text, sizeof text)) return nullptr;
        sleep_ns(10000000);
    }
    rt_log("[test] no take: %s\n", text);
    return nullptr;
}

// The player, who dismisses every keyboard the game opens before the take
// (the menu's keyboard overlay waits for an answer): the prompt that gets the
// id answers at once and shows no keyboard.
void* player_thread(void*) {
    for (;;) {
        if (kbd_overlay_typing()) kbd_overlay_answer(false);
        sleep_ns(10000000);
    }
    return nullptr;
}

// A copy of this program started with CORVALE_TAKE_BOOT set starts the take
// thread and runs the program's start-up on its own command line (the test
// runner's options start with "-" and are skipped), never returning.
class TakeBootEnvironment : public testing::Environment {
public:
    void SetUp() override { run_self_as_runtime({take_thread, player_thread}); }
};

__attribute__((constructor)) void take_boot_child() {
    if (getenv("CORVALE_TAKE_BOOT")) testing::AddGlobalTestEnvironment(new TakeBootEnvironment);
}

bool prompt_answered(const std::string& log) { return log.find("[guest] prompt result=") != std::string::npos; }

TEST(SearchTakeGame, ThePromptOfTheOnlineCourseScreenGetsTheId) {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = 0;
    std::string root = make_root(self);
    std::string game = make_game(root, kPromptPriority);
    RuntimeRun r = run_runtime(root, {"--gtest_filter=SearchTakeGame.*", game}, {"CORVALE_TAKE_BOOT=1"},
                               prompt_answered);
    std::string log = r.log();
    ASSERT_NO_FATAL_FAILURE(expect_in_order(
        log,
        {
            "main thread: prio 60",
            // Only the take queues an id (its own log line may come later, or
            // not at all when the game has ended first).
            "[swkbd] \"Course ID\" (max 9, initial \"K3B7XQ2LD\"): entered \"K3B7XQ2LD\"\n",
            "[guest] prompt result=0 text=K3B7XQ2LD tries=",
        },
        "prompt mode"));
    // Prompts before the take were cancelled with nothing filled in; the id
    // was handed out once.
    EXPECT_EQ(count_of(log, "entered \"K3B7XQ2LD\""), 1) << log;
    EXPECT_EQ(log.find("[test] no take"), std::string::npos) << log;
    EXPECT_EQ(log.find("FATAL"), std::string::npos) << log;
    remove_root(root);
}

}  // namespace
