#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "diag/log.h"
#include "nvn/vulkan/vk_loader.h"
#include "platform/plat.h"
#include "support/in_the_way.h"
#include "support/test_files.h"
#include "support/test_output.h"

namespace {
// Started again from a copy of this program in a temporary program layout.
int run_mode() {
    const char* mode = getenv("PLAT_TEST_MODE");
    if (mode && strcmp(mode, "restart") == 0) {
        // Starts itself again once; the second start stops with a FATAL line.
        plat_init(nullptr);
        if (!getenv("PLAT_TEST_RESTARTED")) {
            setenv("PLAT_TEST_RESTARTED", "1", 1);
            rt_log("[test] starting again\n");
            plat_restart(nullptr);
            _exit(3);
        }
        rt_log("[test] started again, console variable %s\n", getenv("QUINSTREL_LOG_CONSOLE") ? "left" : "consumed");
        rt_log("FATAL: the reason after the restart\n");
        _exit(0);
    }
    if (!mode || strcmp(mode, "init") != 0) return 0;
    alarm(60);  // a start that hangs ends
    plat_init(vk_loader_probe);
    rt_log("[test] logged after init\n");
    printf("[test] standard output\n");
    fflush(stdout);
    rt_log("[test] log path %s\n", plat_log_path());
    rt_log("[test] append %s\n", getenv("QUINSTREL_LOG_APPEND") ? getenv("QUINSTREL_LOG_APPEND") : "-");
    _exit(0);
}
[[maybe_unused]] const int g_mode = run_mode();

// root/app/bin/prog: this program, so its log folder is root/app/corvale_log/.
struct Layout {
    TempDir dir;
    std::string root = dir.path, app = root + "/app", prog = app + "/bin/prog", logdir = app + "/corvale_log/";
    Layout() {
        make_folder(app + "/bin");
        place_program(prog);
    }
    // Runs the program's start-up; returns what reached the original standard error.
    std::string run(bool append, const char* mode = "init") {
        if (append)
            setenv("QUINSTREL_LOG_APPEND", "1", 1);
        else
            unsetenv("QUINSTREL_LOG_APPEND");
        setenv("PLAT_TEST_MODE", mode, 1);
        setenv("CI", "1", 1);
        std::string out = root + "/console.txt";
        const char* argv[] = {prog.c_str(), nullptr};
        PlatProcess* p = plat_spawn(argv, out.c_str(), false);
        unsetenv("PLAT_TEST_MODE");
        unsetenv("QUINSTREL_LOG_APPEND");
        EXPECT_NE(p, nullptr);
        EXPECT_EQ(plat_child_exit(p, true), 0);
        return read_file(out);
    }
};

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}
}  // namespace

TEST(PlatInit, LogGoesIntoTheFolderAboveTheProgram) {
    Layout l;
    std::string console = l.run(false);
    EXPECT_EQ(console, "");  // nothing stays on the original standard error
    std::string log = read_file(l.logdir + "corvale.log");
    EXPECT_TRUE(contains(log, "[test] logged after init\n")) << log;
    EXPECT_TRUE(contains(log, "[test] standard output\n")) << log;
    EXPECT_TRUE(contains(log, "[test] log path " + l.logdir + "corvale.log\n")) << log;
    EXPECT_TRUE(contains(log, "[test] append 1\n")) << log;
}

// After the program starts itself again its standard error is the log, yet
// FATAL lines still reach the standard error it was first started with.
TEST(PlatInit, FatalLinesReachTheConsoleAfterARestart) {
    Layout l;
    std::string console = l.run(false, "restart");
    EXPECT_EQ(console, "FATAL: the reason after the restart\n");
    std::string log = read_file(l.logdir + "corvale.log");
    expect_in_order(log,
                    {"[test] starting again\n", "[test] started again, console variable consumed\n",
                     "FATAL: the reason after the restart\n"},
                    "log across the restart");
}

TEST(PlatInit, RotationKeepsThreePreviousGenerations) {
    Layout l;
    mkdir(l.logdir.c_str(), 0755);
    const char* names[] = {"corvale.log", "corvale.previous.log", "corvale.previous2.log", "corvale.previous3.log"};
    for (int i = 0; i < 4; i++) write_file(l.logdir + names[i], "generation " + std::to_string(i) + "\n");
    l.run(false);
    EXPECT_TRUE(contains(read_file(l.logdir + "corvale.log"), "[test] logged after init"));
    EXPECT_EQ(read_file(l.logdir + "corvale.previous.log"), "generation 0\n");
    EXPECT_EQ(read_file(l.logdir + "corvale.previous2.log"), "generation 1\n");
    EXPECT_EQ(read_file(l.logdir + "corvale.previous3.log"), "generation 2\n");
    // A second start moves them on once more; the oldest is dropped.
    l.run(false);
    EXPECT_TRUE(contains(read_file(l.logdir + "corvale.previous.log"), "[test] logged after init"));
    EXPECT_EQ(read_file(l.logdir + "corvale.previous2.log"), "generation 0\n");
    EXPECT_EQ(read_file(l.logdir + "corvale.previous3.log"), "generation 1\n");
}

TEST(PlatInit, AppendModeKeepsTheLog) {
    Layout l;
    mkdir(l.logdir.c_str(), 0755);
    write_file(l.logdir + "corvale.log", "earlier run\n");
    write_file(l.logdir + "corvale.previous.log", "older run\n");
    l.run(true);
    std::string log = read_file(l.logdir + "corvale.log");
    EXPECT_EQ(log.rfind("earlier run\n[test] logged after init\n", 0), 0u) << log;
    EXPECT_EQ(read_file(l.logdir + "corvale.previous.log"), "older run\n");
}

// Whatever stands at the log's name when a restart appends to it is
// replaced, never waited on or written through, and said on the console.
TEST(PlatInit, WhatStandsAtTheLogNeverHoldsTheStartUp) {
    Layout l;
    const std::string log_path = l.logdir + "corvale.log", outside = l.root + "/outside";
    for (const InTheWay& c : kInTheWay) {
        SCOPED_TRACE(c.what);
        put_in_the_way(c, log_path, outside);
        std::string console = l.run(true);
        if (!expect_not_written_through(c, log_path, outside)) {
            ADD_FAILURE() << "no log: " << console;
            continue;
        }
        std::string log = read_file(log_path);
        EXPECT_TRUE(contains(log, "[test] logged after init\n")) << log << console;
        if (!strstr(c.what, "leftover"))
            EXPECT_TRUE(contains(console, "[files] " + log_path + ": ")) << console;
    }
}

TEST(PlatInit, UnwritableFolderFallsBackToTheUserDataFolder) {
    Layout l;
    write_file(l.app + "/corvale_log", "a file where the folder should be");
    std::string data = l.root + "/data";
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    l.run(false);
    unsetenv("XDG_DATA_HOME");
    std::string path = data + "/rovuzodure/corvale.log";
    std::string log = read_file(path);
    EXPECT_TRUE(contains(log, "[platform] the program's folder can't be written: this log is " + path + "\n")) << log;
    EXPECT_TRUE(contains(log, "[test] log path " + path + "\n")) << log;
}

TEST(PlatInit, ProgramPathAndLogFolder) {
    char exe[PATH_MAX], real[PATH_MAX];
    ASSERT_TRUE(plat_exe_path(exe, sizeof exe));
    ASSERT_NE(realpath("/proc/self/exe", real), nullptr);
    EXPECT_STREQ(exe, real);
    char tiny[8];
    EXPECT_FALSE(plat_exe_path(tiny, sizeof tiny));
    std::string want = exe;
    want = want.substr(0, want.rfind('/'));
    want = want.substr(0, want.rfind('/') + 1) + "corvale_log/";
    struct stat st;
    bool there = stat(want.c_str(), &st) == 0;
    char dir[PATH_MAX];
    ASSERT_TRUE(plat_log_dir(dir, sizeof dir));
    EXPECT_EQ(std::string(dir), want);
    EXPECT_EQ(stat(dir, &st), 0);
    if (!there) EXPECT_EQ(rmdir(dir), 0);  // made here: nothing stays in the build tree
    EXPECT_STREQ(plat_log_path(), "");  // no log file in this process
}
