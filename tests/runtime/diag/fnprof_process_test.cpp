// The function profiler on a running game: the runtime program boots the
// fixture game headless with both of its threads staying alive, counts every
// guest function entry from the start and writes the counts when the frame
// window closes.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/wait.h>

#include "support/runtime_run.h"
#include "support/test_output.h"

namespace {

// The window closes at this presented frame (16 ms each headless): long
// after the fixture's two threads have entered everything they ever enter.
constexpr int kLastFrame = 100;

bool profile_written(const std::string& log) {
    return log.find("[fnprof] ") != std::string::npos && log.find(" functions, written ") != std::string::npos;
}

// What the fixture game enters at priority 45, each function once: the init
// stubs run sdk's DT_INIT (sdk_init; its init array is then skipped) and
// main's init array (main_init_a, a null entry, main_init_b, whose call of
// hosted_fn lands in a host stub); nn::init::Start is the main thread's entry
// asks fixture_mode (nothing to do at 45) and starts the second thread at
// fixture_second_thread; after that the
// second thread sleeps and the main thread waits for it, for ever, so the
// service calls and the rest are never reached. Equal counts come in address
// order.
const char kExpectedProfile[] =
    "7000000100 1\n"  // main_init_a
    "7000000200 1\n"  // main_init_b
    "7000000800 1\n"  // nn::init::Start
    "7000000900 1\n"  // fixture_second_thread
    "7000004c00 1\n"  // fixture_mode
    "7004000100 1\n"; // sdk_init

TEST(FnprofProcess, CountsEveryGuestFunctionTheGameThreadsEntered) {
    struct Case {
        const char* name;
        const char* out;      // QUINTREL_FNPROF_OUT below the run's folder, or null
        const char* written;  // where the file lands, below the run's folder
    };
    const Case cases[] = {
        {"named file", "fnprof.txt", "fnprof.txt"},
        // The data folder is the program's current folder.
        {"default file", nullptr, "data/build/fnprof.txt"},
    };
    for (const Case& c : cases) {
        std::string root = make_root();
        std::string game = make_game(root, 45);
        std::vector<std::string> env = {"QUINTREL_FNPROF=0:" + std::to_string(kLastFrame)};
        if (c.out) env.push_back("QUINTREL_FNPROF_OUT=" + root + "/" + c.out);
        RuntimeRun r = run_runtime(root, {game}, env, profile_written);
        std::string log = r.log();
        // The game was still running: the test ended it once the file was out.
        ASSERT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGKILL)
            << c.name << ": status " << r.status << "\n" << log;
        std::string path = c.out ? root + "/" + c.out : std::string("build/fnprof.txt");
        std::string line = "[fnprof] 6 functions, written " + path + " (frames 0-" + std::to_string(kLastFrame) + ")\n";
        EXPECT_EQ(count_of(log, line), 1) << c.name << "\n" << log;
        // Both threads ran before the window closed.
        size_t created = log.find("[kernel] CreateThread entry=7000000900");
        ASSERT_NE(created, std::string::npos) << c.name << "\n" << log;
        EXPECT_LT(created, log.find(line)) << c.name << "\n" << log;
        EXPECT_EQ(r.file(c.written), kExpectedProfile) << c.name;
        EXPECT_EQ(log.find("FATAL"), std::string::npos) << c.name << "\n" << log;
        remove_root(root);
    }
}

bool reboot_requested(const std::string& log) {
    return log.find("[reboot] requested (boot)\n") != std::string::npos;
}

// The profiler's frame step comes before the test-reboot check of the same
// frame: the window that ends at the reboot's frame is written first.
TEST(FnprofProcess, TheWindowClosesBeforeTheRebootCheckOfItsLastFrame) {
    std::string root = make_root();
    std::string game = make_game(root, 45);
    RuntimeRun r = run_runtime(root, {game},
                               {"QUINTREL_FNPROF=0:5", "QUINTREL_FNPROF_OUT=" + root + "/fnprof.txt",
                                "QUINTREL_REBOOT_AT=5:boot"},
                               reboot_requested);
    std::string log = r.log();
    ASSERT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGKILL) << "status " << r.status << "\n" << log;
    size_t written = log.find(" functions, written " + root + "/fnprof.txt (frames 0-5)\n");
    size_t reboot = log.find("[reboot] requested (boot)\n");
    ASSERT_NE(written, std::string::npos) << log;
    ASSERT_NE(reboot, std::string::npos) << log;
    EXPECT_LT(written, reboot) << log;
    EXPECT_EQ(log.find("FATAL"), std::string::npos) << log;
    remove_root(root);
}

}  // namespace
