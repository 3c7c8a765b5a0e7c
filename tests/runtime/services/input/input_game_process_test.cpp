// The runtime program drives the fixture game with scripted console input:
// the game reads player 1's controller every 16 ms and logs each change of
// its buttons, so the presses must arrive at the game, in order.
#include <gtest/gtest.h>

#include <string>

#include "support/runtime_run.h"
#include "support/test_output.h"

namespace {

// The main thread's priority that picks the controller mode (main.c).
constexpr uint8_t kPadPriority = 53;

TEST(InputGameProcess, ScriptedPressesReachTheGameInOrder) {
    std::string root = make_root();
    std::string game = make_game(root, kPadPriority);
    // Frames are the runtime's presented frames (16 ms each without a display).
    RuntimeRun r = run_runtime(root, {game}, {"QUINTREL_INPUT=60:A:10,90:B:10,120:X:10,150:PLUS:10"});
    std::string log = r.log();
    EXPECT_TRUE(r.exited_with(0)) << "status " << r.status << "\n" << log;
    expect_in_order(log,
                    {
                        "main thread: prio 53, stack 0x40000\n",
                        "[input] id 0 buttons 0x1 (sampling ",  // the controller state's own line
                        "[guest] pad 1\n",
                        "[guest] pad 0\n",
                        "[guest] pad 2\n",
                        "[guest] pad 0\n",
                        "[guest] pad 4\n",
                        "[guest] pad 0\n",
                        "[guest] pad 400\n",
                        "[guest] pad done\n",
                        "ExitProcess\n",
                    },
                    "scripted presses");
    EXPECT_EQ(count_of(log, "[guest] pad "), 8) << log;  // nothing else changed
    EXPECT_EQ(log.find("FATAL"), std::string::npos) << log;
    remove_root(root);
}

// Scripted touches on the on-screen A and then Plus (the window-less run
// counts as a 1 x 1 window: the touch's fractions of the console's screen
// place it) are the game's buttons until the finger lifts; the game's touch
// screen never sees them.
TEST(InputGameProcess, ScriptedTouchOnTheTouchControlsPressesA) {
    std::string root = make_root();
    std::string game = make_game(root, kPadPriority);
    RuntimeRun r = run_runtime(root, {game}, {"QUINTREL_HOST_INPUT=60:touch:1190/518:10,100:touch:896/43:10"});
    std::string log = r.log();
    EXPECT_TRUE(r.exited_with(0)) << "status " << r.status << "\n" << log;
    expect_in_order(log, {"[guest] pad 1\n", "[guest] pad 0\n", "[guest] pad 400\n", "[guest] pad done\n"},
                    "touch presses");
    EXPECT_EQ(count_of(log, "[guest] pad "), 4) << log;
    EXPECT_EQ(log.find("[touch] finger down"), std::string::npos) << log;
    EXPECT_EQ(log.find("FATAL"), std::string::npos) << log;
    remove_root(root);
}

}  // namespace
