#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "diag/log.h"
#include "platform/plat.h"
#include "support/exit_status.h"
#include "support/in_the_way.h"
#include "support/test_child.h"
#include "support/test_files.h"

namespace {
// Scenarios this program runs when started again by a test (PLAT_TEST_MODE).
int run_mode() {
    const char* mode = getenv("PLAT_TEST_MODE");
    if (!mode || strcmp(mode, "restart") != 0) return 0;
    char cmd[4096];
    int fd = open("/proc/self/cmdline", O_RDONLY);
    ssize_t n = read(fd, cmd, sizeof cmd - 1);
    close(fd);
    std::string args;
    for (ssize_t i = 0; i < n; i += (ssize_t)strlen(cmd + i) + 1)
        if (i > 0) args += std::string(" ") + (cmd + i);
    const char* round = getenv("PLAT_TEST_ROUND");
    if (args.find("--again") == std::string::npos) {
        char exe[PATH_MAX];
        plat_exe_path(exe, sizeof exe);
        const char* argv[] = {exe, "--again", "two words", nullptr};
        plat_restart(argv);
        _exit(90);  // restart failed
    }
    if (!round) {  // restart once more with the same command line
        setenv("PLAT_TEST_ROUND", "1", 1);
        plat_restart(nullptr);
        _exit(91);
    }
    printf("restarted:%s\n", args.c_str());
    fflush(stdout);
    _exit(7);
}
[[maybe_unused]] const int g_mode = run_mode();

// The guards of children's process groups held before they start: with
// PLAT_TEST_GUARD_HOLD naming the pid file of a child's script, the copy
// that forks the guards waits up to 2 s for the file, and for ever once the
// file is there (the child ran without its guard). Runs ahead of the copy's
// own start.
void guard_hold(int argc, char** argv, char** envp) {
    static const char kName[] = "PLAT_TEST_GUARD_HOLD=";
    const char* file = nullptr;  // from envp: the C library's environment is not set up yet
    for (char** e = envp; *e && !file; e++)
        if (strncmp(*e, kName, sizeof kName - 1) == 0) file = *e + sizeof kName - 1;
    if (argc != 2 || strcmp(argv[1], "--corvale-group-guards") != 0 || !file) return;
    for (int i = 0; i < 2000; i++) {
        if (access(file, F_OK) == 0)
            for (;;) pause();
        usleep(1000);
    }
}
__attribute__((section(".preinit_array"), used)) void (*const g_guard_hold)(int, char**, char**) = guard_hold;

// Waits (bounded) for pid, a child or an orphan handed to this subreaper.
bool reaped_within(pid_t pid, int ms, int* status) {
    for (int i = 0; i < ms; i++) {
        if (waitpid(pid, status, WNOHANG) == pid) return true;
        usleep(1000);
    }
    return false;
}

pid_t read_pid(const std::string& file) {
    for (int i = 0; i < 5000; i++) {
        std::string s = read_file(file);
        if (!s.empty() && s.back() == '\n') return (pid_t)atoi(s.c_str());
        usleep(1000);
    }
    return -1;
}

// The pids a child's script wrote on one line of file.
std::vector<pid_t> read_pids(const std::string& file) {
    std::vector<pid_t> pids;
    std::string text;
    for (int i = 0; i < 20000 && (text.empty() || text.back() != '\n'); i++) {
        text = read_file(file);
        usleep(1000);
    }
    std::istringstream line(text);
    for (pid_t pid; line >> pid;) pids.push_back(pid);
    return pids;
}
}  // namespace

TEST(PlatProcess, SpawnRunsWithOutputFileAndExitCodes) {
    TempDir tmp;
    std::string dir = tmp.path;
    std::string out = dir + "/out.log";
    struct Case {
        const char* script;
        int code;
        const char* output;
    } cases[] = {
        {"echo out; echo err >&2; exit 3", 3, "out\nerr\n"},
        {"exit 0", 0, ""},
        {"exit 255", 255, ""},
        {"kill -SEGV $$", 255, ""},                  // a crash answers 255
        {"cat; echo \"stdin:$?\"", 0, "stdin:0\n"},  // standard input is empty
        {"echo \"$1|$2\"", 0, "a b|\n"},             // arguments arrive unchanged
    };
    for (const Case& c : cases) {
        const char* argv[] = {"/bin/sh", "-c", c.script, "sh", "a b", "", nullptr};
        PlatProcess* p = plat_spawn(argv, out.c_str(), false);
        ASSERT_NE(p, nullptr) << c.script;
        EXPECT_EQ(plat_child_exit(p, true), c.code) << c.script;
        EXPECT_EQ(read_file(out), c.output) << c.script;
    }
}

TEST(PlatProcess, OutputAppendsOrTruncates) {
    TempDir tmp;
    std::string out = tmp / "out.log";
    const char* first[] = {"/bin/echo", "first", nullptr};
    const char* second[] = {"/bin/echo", "second", nullptr};
    ASSERT_EQ(plat_child_exit(plat_spawn(first, out.c_str(), false), true), 0);
    ASSERT_EQ(plat_child_exit(plat_spawn(second, out.c_str(), true), true), 0);
    EXPECT_EQ(read_file(out), "first\nsecond\n");
    ASSERT_EQ(plat_child_exit(plat_spawn(second, out.c_str(), false), true), 0);
    EXPECT_EQ(read_file(out), "second\n");
    // Without an output file everything goes nowhere.
    EXPECT_EQ(plat_child_exit(plat_spawn(first, nullptr, false), true), 0);
}

// Whatever stands at a child's output file (a builder's log, a setup tool's)
// is replaced, never waited on or written through, when it is truncated
// and when it is appended to.
TEST(PlatProcess, WhatStandsAtTheOutputFileNeverHoldsTheStartUp) {
    TempDir tmp;
    const std::string out = tmp / "logs/out.log", outside = tmp / "outside";
    for (bool append : {false, true}) {
        for (const InTheWay& c : kInTheWay) {
            SCOPED_TRACE(std::string(c.what) + (append ? " appended" : " truncated"));
            put_in_the_way(c, out, outside);
            ForkedChild child = run_bounded([&] {
                const char* argv[] = {"/bin/echo", "child", nullptr};
                PlatProcess* p = plat_spawn(argv, out.c_str(), append);
                return p ? plat_child_exit(p, true) : 98;
            });
            EXPECT_EQ(child.code, 0) << child.out;
            if (!expect_not_written_through(c, out, outside)) continue;
            std::string want = "child\n";
            if (append && strstr(c.what, "leftover")) want = std::string(70000, 'L') + "\n" + want;
            EXPECT_EQ(read_file(out), want);
        }
    }
}

TEST(PlatProcess, OnlyTheStandardDescriptorsReachTheChild) {
    TempDir tmp;
    std::string out = tmp / "out.log";
    int leaky = dup2(open("/dev/null", O_RDONLY), 50);  // no close-on-exec
    ASSERT_EQ(leaky, 50);
    // ls lists its own descriptors: the three standard ones and the folder it
    // reads (3). A shell pipeline would race with the shell's own pipe ends.
    const char* argv[] = {"/bin/ls", "/proc/self/fd", nullptr};
    ASSERT_EQ(plat_child_exit(plat_spawn(argv, out.c_str(), false), true), 0);
    EXPECT_EQ(read_file(out), "0\n1\n2\n3\n");
    close(leaky);
}

TEST(PlatProcess, MissingProgramIsNoChild) {
    const char* argv[] = {"/nonexistent/program", nullptr};
    EXPECT_EQ(plat_spawn(argv, nullptr, false), nullptr);
    EXPECT_EQ(plat_spawn_unlocked(argv), -1);  // a fatal path's start reports the failed exec too
    const char* empty[] = {nullptr};
    EXPECT_EQ(plat_spawn(empty, nullptr, false), nullptr);
    EXPECT_EQ(plat_spawn_unlocked(empty), -1);
    TempDir tmp;
    std::string dir = tmp.path;
    const char* echo[] = {"/bin/echo", nullptr};
    EXPECT_EQ(plat_spawn(echo, (dir + "/no/such/folder/out.log").c_str(), false), nullptr);
}

TEST(PlatProcess, RunningChildAnswersMinusOneAndKillTakesItsGroup) {
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    TempDir tmp;
    std::string dir = tmp.path;
    std::string pidfile = dir + "/pid";
    std::string script = "sleep 30 & echo $! > " + pidfile + "; wait";
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    PlatProcess* p = plat_spawn(argv, nullptr, false);
    ASSERT_NE(p, nullptr);
    pid_t grandchild = read_pid(pidfile);
    ASSERT_GT(grandchild, 0);
    EXPECT_EQ(plat_child_exit(p, false), -1);
    EXPECT_EQ(plat_child_exit(p, false), -1);
    plat_kill_child(p);
    int st = 0;
    ASSERT_TRUE(reaped_within(grandchild, 5000, &st)) << "the group's other process still runs";
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
}

TEST(PlatProcess, ChildOutlivesTheThreadThatStartedIt) {
    TempDir tmp;
    std::string out = tmp / "out.log";
    PlatProcess* p = nullptr;
    std::thread t([&] {
        const char* argv[] = {"/bin/sh", "-c", "sleep 0.3; echo alive", nullptr};
        p = plat_spawn(argv, out.c_str(), false);
    });
    t.join();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(plat_child_exit(p, true), 0);
    EXPECT_EQ(read_file(out), "alive\n");
}

TEST(PlatProcess, ChildDiesWhenTheRuntimeIsKilled) {
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    TempDir tmp;
    std::string pidfile = tmp / "pid";
    pid_t helper = fork();
    if (helper == 0) {
        std::string script = "echo $$ > " + pidfile + "; exec sleep 30";
        const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
        if (!plat_spawn(argv, nullptr, false)) _exit(1);
        for (;;) pause();
    }
    ASSERT_GT(helper, 0);
    pid_t sleeper = read_pid(pidfile);
    ASSERT_GT(sleeper, 0);
    kill(helper, SIGKILL);
    int st = 0;
    ASSERT_EQ(waitpid(helper, &st, 0), helper);
    bool gone = reaped_within(sleeper, 5000, &st);
    if (!gone) kill(sleeper, SIGKILL);
    ASSERT_TRUE(gone) << "the child outlived the killed runtime";
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
}

namespace {
// Waits (bounded) until no process is left in the group, taking in the
// orphans of it this process was handed (a subreaper).
bool group_gone_within(pid_t group, int ms) {
    for (int i = 0; i < ms; i++) {
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        if (kill(-group, 0) != 0 && errno == ESRCH) return true;
        usleep(1000);
    }
    return false;
}
}  // namespace

// What a child starts in turn ends with the runtime too, however the runtime
// ends, and when it is killed while the child's guard is on its way. This
// process takes the orphans in, so their ends are seen here.
TEST(PlatProcess, ChildrensChildrenEndWithTheRuntime) {
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    enum End { kKilled, kEndedAtOnce, kExited };
    struct Case {
        const char* name;
        End end;
        bool guard_held;
    } cases[] = {
        {"killed", kKilled, false},
        {"ended without its exit handlers", kEndedAtOnce, false},
        {"exited", kExited, false},
        {"killed with the guards held before they start", kKilled, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        std::string pidfile = tmp / "pids";
        pid_t runtime = fork();
        if (runtime == 0) {
            std::string script = "sleep 60 & a=$!; sleep 60 & echo \"$$ $a $!\" > " + pidfile + "; wait";
            const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
            if (c.guard_held) setenv("PLAT_TEST_GUARD_HOLD", pidfile.c_str(), 1);
            if (!plat_spawn(argv, nullptr, false)) _exit(1);
            read_pids(pidfile);
            if (c.end == kEndedAtOnce) _exit(0);
            if (c.end == kExited) exit(0);
            for (;;) pause();
        }
        ASSERT_GT(runtime, 0);
        std::vector<pid_t> pids = read_pids(pidfile);  // the shell, then its two sleeps
        ASSERT_EQ(pids.size(), 3u);
        EXPECT_EQ(getpgid(pids[0]), pids[0]);  // the child leads its group
        if (c.end == kKilled) kill(runtime, SIGKILL);
        int st = 0;
        ASSERT_EQ(waitpid(runtime, &st, 0), runtime);
        for (pid_t pid : pids) {
            bool gone = reaped_within(pid, 10000, &st);
            if (!gone) {
                kill(-pids[0], SIGKILL);
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
            EXPECT_TRUE(gone) << "process " << pid << " outlived the runtime";
            EXPECT_TRUE(!gone || (WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL)) << "status " << st;
        }
        EXPECT_TRUE(group_gone_within(pids[0], 10000)) << "the group still has a process";
    }
}

// Once a child has ended and been waited for, or been killed, nothing of its
// start is left: no process in its group (its guard, what it left running),
// nothing to wait for. This process takes the orphans in, so what is left is
// seen here.
TEST(PlatProcess, AnEndedChildLeavesNoProcessBehind) {
    struct Case {
        const char* name;
        const char* script;  // writes its pid, and that of a process it leaves running, into $1
        bool kill;
    } cases[] = {
        {"exits", "echo $$ > \"$1\"; exit 3", false},
        {"crashes", "echo $$ > \"$1\"; kill -SEGV $$", false},
        {"leaves a process running", "sleep 60 & echo \"$$ $!\" > \"$1\"", false},
        {"is killed", "sleep 60 & echo \"$$ $!\" > \"$1\"; wait", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        std::string pidfile = tmp / "pids";
        ForkedChild child = run_forked([&] {
            CHILD_CHECK(prctl(PR_SET_CHILD_SUBREAPER, 1) == 0);
            const char* argv[] = {"/bin/sh", "-c", c.script, "sh", pidfile.c_str(), nullptr};
            PlatProcess* p = plat_spawn(argv, nullptr, false);
            CHILD_CHECK(p != nullptr);
            std::vector<pid_t> pids = read_pids(pidfile);
            CHILD_CHECK(!pids.empty());
            if (c.kill)
                plat_kill_child(p);
            else
                plat_child_exit(p, true);
            int st = 0;
            if (pids.size() == 2) {
                bool gone = reaped_within(pids[1], 10000, &st);
                if (!gone) kill(pids[1], SIGKILL);
                CHILD_CHECK(gone);
                CHILD_CHECK(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
            }
            bool group_gone = false;
            for (int i = 0; i < 10000 && !group_gone; i++) {
                group_gone = kill(-pids[0], 0) != 0 && errno == ESRCH;
                if (!group_gone) usleep(1000);
            }
            CHILD_CHECK(group_gone);
            CHILD_CHECK(waitpid(-1, &st, WNOHANG) <= 0);  // nothing that ended is left to wait for
            return 0;
        });
        EXPECT_EQ(child.code, 0) << child.out;
    }
}

TEST(PlatProcess, RestartRunsTheProgramAgain) {
    TempDir tmp;
    std::string out = tmp / "out.log";
    char exe[PATH_MAX];
    ASSERT_TRUE(plat_exe_path(exe, sizeof exe));
    setenv("PLAT_TEST_MODE", "restart", 1);
    const char* argv[] = {exe, nullptr};
    PlatProcess* p = plat_spawn(argv, out.c_str(), false);
    unsetenv("PLAT_TEST_MODE");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(plat_child_exit(p, true), 7) << read_file(out);
    EXPECT_EQ(read_file(out), "restarted: --again two words\n");
}

TEST(PlatProcess, RemoveTreeNeverFollowsLinks) {
    TempDir tmp;
    std::string dir = tmp.path;
    std::string tree = dir + "/tree", outside = dir + "/outside";
    ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((tree + "/a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((tree + "/a/b").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    std::ofstream(tree + "/a/b/file") << "x";
    std::ofstream(tree + "/top") << "y";
    std::ofstream(outside + "/keep") << "z";
    ASSERT_EQ(symlink(outside.c_str(), (tree + "/a/to_outside").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/keep").c_str(), (tree + "/keep_link").c_str()), 0);
    ASSERT_EQ(symlink("/nonexistent", (tree + "/dangling").c_str()), 0);
    ASSERT_EQ(mkfifo((tree + "/a/fifo").c_str(), 0644), 0);

    EXPECT_TRUE(plat_remove_tree(tree.c_str()));
    struct stat st;
    EXPECT_NE(lstat(tree.c_str(), &st), 0);
    EXPECT_EQ(read_file(outside + "/keep"), "z");

    // A link named with a trailing slash is still removed as the link.
    std::string link = dir + "/link";
    ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0);
    EXPECT_TRUE(plat_remove_tree((link + "/").c_str()));
    EXPECT_NE(lstat(link.c_str(), &st), 0);
    EXPECT_EQ(read_file(outside + "/keep"), "z");

    EXPECT_TRUE(plat_remove_tree((outside + "/keep").c_str()));  // a single file
    EXPECT_NE(lstat((outside + "/keep").c_str(), &st), 0);
    EXPECT_FALSE(plat_remove_tree((dir + "/missing").c_str()));
    EXPECT_FALSE(plat_remove_tree(""));
    EXPECT_FALSE(plat_remove_tree((dir + "/.").c_str()));
    EXPECT_TRUE(plat_remove_tree((dir + "//").c_str()));
    EXPECT_NE(lstat(dir.c_str(), &st), 0);
}

// A tree far deeper than the descriptors a process may hold (an archive
// unpacked by a tool can make one) goes whole, and so does a wide one with
// folders beside folders at every level; links at the bottom stay unfollowed.
TEST(PlatProcess, RemoveTreeOfAnyDepth) {
    TempDir tmp;
    std::ofstream(tmp / "keep") << "z";
    struct Case {
        const char* name;
        int depth, width;
    } cases[] = {{"deep", 1500, 1}, {"wide", 40, 3}};
    for (const Case& c : cases) {
        std::string root = tmp / c.name;
        ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
        int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        for (int i = 0; i < c.depth; i++) {
            for (int w = 0; w < c.width; w++) {
                std::string sub = "d" + std::to_string(w);
                ASSERT_EQ(mkdirat(fd, sub.c_str(), 0755), 0) << c.name << " " << i;
                int f = openat(fd, ("f" + std::to_string(w)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
                ASSERT_GE(f, 0);
                close(f);
            }
            int next = openat(fd, "d0", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            close(fd);
            fd = next;
            ASSERT_GE(fd, 0);
        }
        ASSERT_EQ(symlinkat((tmp / "keep").c_str(), fd, "link"), 0);
        ASSERT_EQ(symlinkat(tmp.path.c_str(), fd, "up"), 0);
        close(fd);
        int fds = count_open_fds();
        EXPECT_TRUE(plat_remove_tree(root.c_str())) << c.name;
        EXPECT_FALSE(exists(root)) << c.name;
        EXPECT_EQ(count_open_fds(), fds) << c.name;
        EXPECT_EQ(read_file(tmp / "keep"), "z") << c.name;
    }
    // Through a folder descriptor; a name with a slash is refused.
    make_folder(tmp / "x/y/z");
    int dir = open(tmp.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_FALSE(plat_remove_tree_at(dir, "x/y"));
    EXPECT_FALSE(plat_remove_tree_at(dir, ".."));
    EXPECT_TRUE(plat_remove_tree_at(dir, "x"));
    EXPECT_FALSE(exists(tmp / "x"));
    close(dir);
}

TEST(PlatProcess, WorkingSetGrowsWithTouchedMemory) {
    uint64_t out = 123;
    uint64_t before = plat_working_set(&out);
    EXPECT_EQ(out, 0u);
    EXPECT_GT(before, 0u);
    const size_t size = 64u << 20;
    char* p = (char*)mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    memset(p, 1, size);
    EXPECT_GE(plat_working_set(nullptr), before + size / 2);
    munmap(p, size);
}

// The CPU count is the process's affinity, not the CPUs online: in a child
// allowed one CPU (and, where there are more, two) it is 1 (and 2).
TEST(PlatProcess, CpuCountIsTheAffinity) {
    cpu_set_t own;
    CPU_ZERO(&own);
    ASSERT_EQ(sched_getaffinity(0, sizeof own, &own), 0);
    EXPECT_EQ(plat_cpu_count(), CPU_COUNT(&own));
    std::vector<int> cpus;
    for (int i = 0; i < CPU_SETSIZE && cpus.size() < 2; i++)
        if (CPU_ISSET(i, &own)) cpus.push_back(i);
    for (size_t allowed = 1; allowed <= cpus.size(); allowed++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            cpu_set_t set;
            CPU_ZERO(&set);
            for (size_t i = 0; i < allowed; i++) CPU_SET(cpus[i], &set);
            if (sched_setaffinity(0, sizeof set, &set) != 0) _exit(100);
            _exit(plat_cpu_count());
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), (int)allowed);
    }
}

namespace {
// What the exit test's child writes, in the order it happens.
int g_exit_out = -1;
std::atomic<int> g_second_exit{0};
void exit_note(const char* text) { (void)!write(g_exit_out, text, strlen(text)); }
void early_handler() { exit_note("early\n"); }
void late_handler() { exit_note("late\n"); }
// The step: another thread asks for an exit of its own meanwhile, and with
// PLAT_EXIT_AGAIN the step ends the process itself.
void exit_step(int status) {
    char text[32];
    snprintf(text, sizeof text, "step %d\n", status);
    exit_note(text);
    std::thread([] {
        g_second_exit.store(1);
        plat_exit(9);
    }).detach();
    while (!g_second_exit.load()) usleep(100);
    if (getenv("PLAT_EXIT_AGAIN")) plat_exit(5);
}
}  // namespace

// The steps run first, with the status, ahead of the exit handlers registered
// before and after them; a second thread's exit does not run beside it, and a
// step's own exit goes straight on (the handlers still run once).
TEST(PlatProcess, ExitStepsRunBeforeEveryExitHandler) {
    for (bool again : {false, true}) {
        SCOPED_TRACE(again ? "a step ends the process" : "plain");
        TempDir tmp;
        std::string out = tmp / "order";
        pid_t pid = fork();
        if (pid == 0) {
            g_exit_out = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (again) setenv("PLAT_EXIT_AGAIN", "1", 1);
            atexit(early_handler);
            if (!plat_exit_step_add(exit_step)) _exit(90);
            atexit(late_handler);  // as a library does on first use
            plat_exit(3);
        }
        ASSERT_GT(pid, 0);
        int st = 0;
        ASSERT_TRUE(reaped_within(pid, 10000, &st));
        EXPECT_TRUE(exited_with(st, again ? 5 : 3)) << st;
        EXPECT_EQ(read_file(out), "step 3\nlate\nearly\n");
    }
}
