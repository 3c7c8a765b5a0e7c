// A crash of the runtime program with a real window and the crash dialog on
// (an X server of the test's own, no CI): the fault lands on the main thread
// while it waits for window events, or on the process while the fixture game
// presents frames. The dialog comes up in a process of its own, answers the
// window manager's close, and the run ends with its one FATAL line and the
// abort, every time. With the dialog shown from the crashed process, a fault
// inside the window system's calls left the run hanging for ever.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/runtime_run.h"
#include "support/test_output.h"
#include "support/xvfb.h"

namespace {

constexpr uint8_t kStayPriority = 45;  // the fixture's threads stay in the kernel
constexpr uint8_t kFullPriority = 49;  // the fixture's fullest mode ends with frames shown for seconds
constexpr int kRuns = 3;

struct Crash {
    const char* name;
    uint8_t priority;
    const char* when;  // the log line after which the fault is sent
    bool main_thread;  // to the main thread, else to the process
};

// What the run's watcher knows: the display, the crash, and how far it got.
struct Watch {
    std::string display;
    const Crash* crash = nullptr;
    bool sent = false;
    int windows = 0;             // the game's windows when the fault was sent
    bool dialog_closed = false;  // a window beside the game's was asked to close
};
Watch g_watch;

// Sends the fault once the run got to the crash's line; then, once the dialog
// is there (a window beside the game's), closes it as the player would (the
// game's window, titled the same, is asked too: the crashed process no longer
// reads its events). Whatever the report came to, the dialog follows it.
// Never stops the run.
bool crash_and_close(const std::string& log) {
    Watch& w = g_watch;
    pid_t pid = run_runtime_pid();
    if (!w.sent && log.find(w.crash->when) != std::string::npos && pid > 0) {
        w.windows = x_windows_titled(w.display, "corvale");
        if (w.crash->main_thread)
            syscall(SYS_tgkill, pid, pid, SIGSEGV);
        else
            kill(pid, SIGSEGV);
        w.sent = true;
    }
    if (w.sent && x_windows_titled(w.display, "corvale") > w.windows &&
        x_windows_close(w.display, "corvale") > w.windows)
        w.dialog_closed = true;
    return false;
}

}  // namespace

TEST(FatalDialogProcess, ACrashWithTheDialogOnAlwaysEnds) {
    Xvfb x;
    ASSERT_FALSE(x.display.empty());
    const Crash crashes[] = {
        {"waiting for window events", kStayPriority, "[vk] shader global memory:", true},
        {"presenting frames", kFullPriority, "[vk] t=", false},
    };
    for (const Crash& c : crashes) {
        for (int run = 0; run < kRuns; run++) {
            SCOPED_TRACE(std::string(c.name) + ", run " + std::to_string(run));
            std::string root = make_root();
            std::string game = make_game(root, c.priority);
            std::vector<std::string> env = {"DISPLAY=" + x.display, "SDL_VIDEODRIVER=x11",
                                            "QUINTREL_FPS_INTERVAL=0.1"};
            for (const char* const* e = gpu_test_env_entries(); *e; e++) env.push_back(*e);
            env.push_back("CI=");  // the dialog is on
            g_watch = {x.display, &c};
            RuntimeRun r = run_runtime(root, {game}, env, crash_and_close);
            std::string log = r.log();
            bool aborted = WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGABRT;
            bool one_fatal_line = count_of(log, "FATAL") == 1;
            bool box_failed = log.find("message box failed") != std::string::npos;
            EXPECT_TRUE(g_watch.sent) << log;
            EXPECT_TRUE(g_watch.dialog_closed) << log;
            EXPECT_TRUE(aborted) << "status " << r.status << "\n" << log << r.err;
            EXPECT_TRUE(one_fatal_line) << log;
            EXPECT_FALSE(box_failed) << log;
            // A failed run's folder stays, its log with it, for a look after the test.
            if (g_watch.sent && g_watch.dialog_closed && aborted && one_fatal_line && !box_failed)
                remove_root(root);
            else
                fprintf(stderr, "the failed run's folder is kept: %s\n", root.c_str());
        }
    }
}
