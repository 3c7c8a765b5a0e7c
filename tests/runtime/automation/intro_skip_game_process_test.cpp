// The intro skip drives a game to its online course mode: the runtime program
// runs the fixture game's scenes mode (a scene manager where the supported
// release keeps it, title-screen menus that open with the title's presses,
// the controller read through nn::hid each presented frame) with
// skip_mode_select on; the automation's presses reach the game through the
// real input path and the game's online scene opens.
#include <gtest/gtest.h>

#include <string>

#include "support/runtime_run.h"
#include "support/test_files.h"
#include "support/test_output.h"

namespace {

// The main thread's priority that picks the scenes mode (main.c).
constexpr uint8_t kScenesPriority = 61;

bool skip_ended(const std::string& log) {
    return log.find("[mod] skip mode select: sequence done") != std::string::npos ||
           log.find("giving up") != std::string::npos || log.find("TIMED OUT") != std::string::npos ||
           log.find("ExitProcess") != std::string::npos;
}

TEST(IntroSkipGameProcess, ThePressesOpenTheOnlineScene) {
    std::string root = make_root();
    std::string game = make_game(root, kScenesPriority);
    write_file(root + "/data/qarn.ini", "skip_mode_select = 1\n");
    RuntimeRun r = run_runtime(root, {game}, {}, skip_ended);
    std::string log = r.log();
    expect_in_order(log,
                    {
                        "main thread: prio 61",
                        "[guest] scenes title 0x10\n",
                        "[mod] skip mode select: L+R on the title screen (frame ",
                        "[guest] scenes pad c0\n",
                        "[guest] scenes step 1 scene 0x10\n",
                        "[guest] scenes pad 0\n",
                        "[mod] skip mode select: Play (frame ",
                        "[guest] scenes pad 4000\n",
                        "[guest] scenes step 2 scene 0x10\n",
                        "[mod] skip mode select: open Play (frame ",
                        "[guest] scenes pad 1\n",
                        "[guest] scenes step 3 scene 0x10\n",
                        "[mod] skip mode select: Online Courses (frame ",
                        "[guest] scenes pad 8000\n",
                        "[guest] scenes step 4 scene 0x10\n",
                        "[mod] skip mode select: open Online Courses (frame ",
                        "[guest] scenes pad 1\n",
                        "[guest] scenes step 5 scene 0x10 loading\n",
                        "[guest] scenes step 6 scene 0x1\n",
                        "[mod] skip mode select: sequence done: Online Courses open",
                    },
                    "intro skip");
    EXPECT_EQ(count_of(log, "[guest] scenes step "), 6) << log;  // no step twice, none skipped
    EXPECT_EQ(log.find("did not open"), std::string::npos) << log;  // no retry was needed
    EXPECT_EQ(log.find("FATAL"), std::string::npos) << log;
    remove_root(root);
}

}  // namespace
