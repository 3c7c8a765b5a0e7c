// The runtime program itself, started as a child process on real folders: the
// guest range taken by a preloaded library, a game folder that does not
// exist, and the fixture game booted headless. One case runs the boot loop in
// a copy of this test program instead, which adds the service "fxwait".
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "boot/boot_loop.h"
#include "diag/fnprof.h"
#include "loader/game_library.h"
#include "ipc/ipc.h"
#include "kernel/kernel.h"
#include "diag/log.h"
#include "cpu/registry.h"
#include "boot/startup.h"
#include "support/runtime_run.h"
#include "support/test_output.h"
#include "support/test_files.h"

namespace {

// ---- The service "fxwait", in this program only ----
// Every request waits, off its emulated core, until a reboot is under way. The
// second thread to wait in the first boot asks for the reboot, or for a clean
// rebuild when CORVALE_FXWAIT_CLEAN is set.
struct FxwaitState {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    int waiting = 0;
    bool rebooted = false;
};
FxwaitState g_fxwait;

void fxwait_service(ServiceObject*, IpcRequest*, IpcReply*) {
    kernel_core_release();
    pthread_mutex_lock(&g_fxwait.lock);
    int now = ++g_fxwait.waiting;
    bool reboot = now == 2 && !g_fxwait.rebooted;
    if (reboot) g_fxwait.rebooted = true;
    pthread_mutex_unlock(&g_fxwait.lock);
    if (now == 2) rt_log("[fxwait] 2 threads waiting\n");
    if (reboot && getenv("CORVALE_FXWAIT_CLEAN"))
        clean_rebuild_request();
    else if (reboot)
        reboot_request(REBOOT_BOOT);
    while (!kernel_rebooting()) {
        struct timespec t = {0, 1000000};
        nanosleep(&t, nullptr);
    }
    pthread_mutex_lock(&g_fxwait.lock);
    g_fxwait.waiting--;
    pthread_mutex_unlock(&g_fxwait.lock);
    kernel_core_acquire();
}
SVC_BINDING("fxwait", fxwait_service);

// A copy of this program started with CORVALE_STARTUP_BOOT set runs the
// program's start-up on its own command line (the test runner's options start
// with "-" and are skipped like any other) once the test runner has started,
// after every static initialiser, and never returns to it.
class BootEnvironment : public testing::Environment {
public:
    void SetUp() override {
        guest_space_reserve();
        fnprof_init();
        int argc;
        char** argv = own_command_line(&argc);
        // Standard error: the run's file at first; the log after a restart.
        std::string line = "[test] command line:";
        for (int i = 0; i < argc; i++) line += std::string(" ") + argv[i];
        fprintf(stderr, "%s\n", line.c_str());
        runtime_main(argc, argv);
    }
};

__attribute__((constructor)) void startup_boot_child() {
    if (getenv("CORVALE_STARTUP_BOOT")) testing::AddGlobalTestEnvironment(new BootEnvironment);
}

TEST(StartupProcess, MissingGameFolderEndsWithAClearMessage) {
    std::string root = make_root();
    RuntimeRun r = run_runtime(root, {"no-such-game"}, {});
    std::string log = r.log();
    EXPECT_TRUE(r.exited_with(1)) << "status " << r.status << "\n" << log;
    EXPECT_NE(log.find("[setup] the setup screen is needed: the game files are missing\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find("FATAL: no game files in no-such-game (exefs/main, exefs/main.npdm and romfs/ are needed)"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[update] check off: RAVOVE_NO_UPDATE_CHECK is set\n"), std::string::npos) << log;
    remove_root(root);
}

// Every failure at start-up reaches the standard error the program was started
// with (here a file), not only the log.
TEST(StartupProcess, StartupFailuresReachTheStartingStandardError) {
    struct Case {
        const char* name;
        const char* fatal;  // the line standard error must hold
    };
    const Case cases[] = {
        {"no game files", "FATAL: no game files in no-such-game (exefs/main, exefs/main.npdm and romfs/ are needed)"},
        {"game code not built", "FATAL: the game code hasn't been built, and this build has no game-code builder"},
        {"data folder unusable", "FATAL: corvale can't write to its folder:\n"},
        {"no Vulkan loader", "FATAL: libvulkan.so.1 not found: no Vulkan graphics driver\n"},
    };
    for (const Case& c : cases) {
        std::string root = make_root();
        std::vector<std::string> args = {"game"};
        std::vector<std::string> env;
        if (c.fatal == cases[0].fatal) {
            args = {"no-such-game"};
        } else if (c.fatal == cases[1].fatal) {
            std::string game = make_game(root, 44);
            ASSERT_EQ(unlink((game + "/" GAMELIB_NAME).c_str()), 0);
        } else if (c.fatal == cases[2].fatal) {
            write_file(root + "/plain", "a file, not a folder");
            env = {"QUINTREL_DATA_ROOT=" + root + "/plain/data"};
        } else {
            make_game(root, 44);
            env = {std::string("LD_PRELOAD=") + CORVALE_NO_VULKAN_SO};
        }
        RuntimeRun r = run_runtime(root, args, env);
        EXPECT_FALSE(r.exited_with(0)) << c.name << ": status " << r.status;
        EXPECT_NE(r.err.find(c.fatal), std::string::npos) << c.name << ": standard error:\n" << r.err;
        remove_root(root);
    }
}

TEST(StartupProcess, TakenGuestRangeRestartsUpToTheLimit) {
    struct Case {
        const char* name;
        const char* reexec;  // QUINTREL_REEXEC at the first start, or null
        size_t processes;    // processes the preloaded library was loaded into
    };
    const Case cases[] = {
        {"fresh start: 20 restarts, then the message", nullptr, 21},
        {"already at 20: no restart", "20", 1},
        {"at 15: five more", "15", 6},
    };
    for (const Case& c : cases) {
        std::string root = make_root();
        std::vector<std::string> env = {std::string("LD_PRELOAD=") + CORVALE_PRELOAD_SO,
                                        "CORVALE_PRELOAD_NOTE=" + root + "/note"};
        if (c.reexec) env.push_back(std::string("QUINTREL_REEXEC=") + c.reexec);
        RuntimeRun r = run_runtime(root, {"game"}, env);
        EXPECT_TRUE(r.exited_with(1)) << c.name << ": status " << r.status << "\n" << r.err;
        EXPECT_EQ(r.err, "FATAL: guest address range 7000000000-7320000000 is not free\n") << c.name;
        EXPECT_EQ(r.file("note").size(), c.processes) << c.name;
        // It never got as far as main: no log was started.
        EXPECT_EQ(r.log(), "") << c.name;
        remove_root(root);
    }
}

// The argument of every second thread the fixture started, from the kernel's log.
std::vector<std::string> second_thread_args(const std::string& log) {
    std::vector<std::string> out;
    const std::string key = "[kernel] CreateThread entry=7000000900 arg=";
    for (size_t at = log.find(key); at != std::string::npos; at = log.find(key, at + 1)) {
        size_t from = at + key.size();
        out.push_back(log.substr(from, log.find(' ', from) - from));
    }
    return out;
}

TEST(StartupProcess, BootsTheFixtureGameHeadless) {
    std::string root = make_root();
    std::string game = make_game(root, 44);
    // A course-server configuration and an account lookup tool in the
    // developer layout (below the start folder): the boot runs the tool first.
    write_file(root + "/data/tarvo-config.json", "{}\n");
    mkdir((root + "/games").c_str(), 0755);
    mkdir((root + "/games/qarn").c_str(), 0755);
    write_file(root + "/games/qarn/tarvo_identity.py",
               "import sys\n"
               "a = sys.argv[1:]\n"
               "assert a[a.index('--config') + 1] == 'tarvo-config.json'\n"
               "open(a[a.index('--out') + 1], 'w').write('123-456-789\\n')\n");
    RuntimeRun r = run_runtime(root, {"--play", game}, {});
    std::string log = r.log();
    EXPECT_TRUE(r.exited_with(0)) << "status " << r.status << "\n" << log;
    EXPECT_NE(log.find("[tarvo] account lookup: the player is known ("), std::string::npos) << log;
    EXPECT_EQ(r.file("data/tarvo-maker.txt"), "123-456-789\n");
    EXPECT_NE(log.find("[main] recomp-test.env: RAVOVE_NO_LAUNCHER set\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("[setup]"), std::string::npos) << log;
    // In this order: the main thread's parameters, both modules' initialisers,
    // the second thread, the service requests (plain, then through a domain),
    // the end of the game's start.
    const std::vector<std::string> steps = {
        "main thread: prio 44, stack 0x40000\n",
        "[loader] init sdk",
        "[loader] init main",
        "[kernel] CreateThread entry=7000000900 arg=",
        "[guest] fixture: second thread\n",
        "[sm] GetService fixture\n",
        "[ipc] STUB fixture cmd 5 (in 4 bytes",
        "[ipc] control 0 on fixture",
        "[ipc] STUB fixture cmd 6 (in 20 bytes",  // the domain header counts
        "[guest] fixture: done\n",
        "ExitProcess\n",
    };
    ASSERT_NO_FATAL_FAILURE(expect_in_order(log, steps, "log"));
    // The second thread's argument is the stub address of sdk's initialisers.
    std::vector<std::string> args = second_thread_args(log);
    ASSERT_EQ(args.size(), 1u) << log;
    EXPECT_EQ(args[0].substr(0, 4), "7080") << log;
    EXPECT_EQ(log.find("FATAL"), std::string::npos) << log;
    remove_root(root);
}

// Both boots had two threads waiting in the service.
bool second_service_wait(const std::string& log) {
    return count_of(log, "[fxwait] 2 threads waiting\n") >= 2;
}

TEST(StartupProcess, RebootWhileThreadsWaitInServiceCalls) {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = 0;
    std::string root = make_root(self);
    std::string game = make_game(root, 46);  // both fixture threads ask "fxwait"
    RuntimeRun r = run_runtime(root, {"--gtest_filter=StartupProcess.MissingGameFolderEndsWithAClearMessage", game},
                               {"CORVALE_STARTUP_BOOT=1"}, second_service_wait);
    std::string log = r.log();
    ASSERT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGKILL) << "status " << r.status << "\n" << log;
    // The reboot unwound both threads out of their requests, and the next boot
    // went through the kernel, the service manager and the IPC core again.
    const std::vector<std::string> steps = {
        "main thread: prio 46, stack 0x40000\n",
        "[sm] GetService fxwait\n",
        "[fxwait] 2 threads waiting\n",
        "[reboot] requested (boot)\n",
        "[reboot] 2 guest threads stopped",
        "[reboot] game torn down in ",
        "main thread: prio 46, stack 0x40000\n",
        "[sm] GetService fxwait\n",
        "[fxwait] 2 threads waiting\n",
    };
    ASSERT_NO_FATAL_FAILURE(expect_in_order(log, steps, "log"));
    EXPECT_EQ(log.find("FATAL"), std::string::npos) << log;
    remove_root(root);
}

TEST(StartupProcess, CleanRebuildRestartsTheProgram) {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = 0;
    std::string root = make_root(self);
    std::string game = make_game(root, 46, "data/extracted");
    mkdir((game + "/.objcache").c_str(), 0755);
    write_file(game + "/.objcache/x.o", "o");
    RuntimeRun r = run_runtime(root, {"--gtest_filter=StartupProcess.MissingGameFolderEndsWithAClearMessage", "--play", game},
                               {"CORVALE_STARTUP_BOOT=1", "CORVALE_FXWAIT_CLEAN=1"});
    std::string log = r.log();
    // The restarted program (the same process) deleted the game code and
    // then had none to load: the fatal report ends it.
    EXPECT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGABRT) << "status " << r.status << "\n" << log;
    const std::vector<std::string> steps = {
        "[fxwait] 2 threads waiting\n",
        "[rebuild] clean rebuild of the game code requested: restarting\n",
        "[reboot] requested (start screen)\n",
        "[reboot] 2 guest threads stopped",
        "[reboot] starting the program again\n",
        // From here on the new program, appending to the same log; its
        // arguments are the old ones without "--play".
        "[test] command line: " + root + "/bin/corvale-runtime "
            "--gtest_filter=StartupProcess.MissingGameFolderEndsWithAClearMessage " + game + "\n",
        "[paths] data: ",
        "[rebuild] the compiled game code and its build cache were deleted: the setup screen builds it again\n",
        "[gamebuild] the game code isn't built and the builder (python3 + tools/gen.py, cc) isn't here\n",
        "FATAL: the game code hasn't been built",
    };
    ASSERT_NO_FATAL_FAILURE(expect_in_order(log, steps, "log"));
    EXPECT_EQ(log.find("[reboot] game torn down"), std::string::npos) << log;
    struct stat st;
    for (const char* item : {GAMELIB_ID_NAME, GAMELIB_NAME, ".objcache", ".gamebuild"})
        EXPECT_NE(lstat((game + "/" + item).c_str(), &st), 0) << item;
    EXPECT_EQ(lstat((root + "/data/clean-rebuild.flag").c_str(), &st), -1);
    EXPECT_EQ(lstat((game + "/exefs/main").c_str(), &st), 0);
    remove_root(root);
}

// Two boots seen: the second thread was created a second time.
bool second_boot_running(const std::string& log) {
    return count_of(log, "[kernel] CreateThread entry=7000000900") >= 2;
}

TEST(StartupProcess, RebootWhileTheGameRuns) {
    std::string root = make_root();
    std::string game = make_game(root, 45);  // the fixture's threads stay in the kernel
    RuntimeRun r = run_runtime(root, {game}, {"QUINTREL_REBOOT_AT=5:boot"}, second_boot_running);
    std::string log = r.log();
    // The run was ended by the test once the second boot was under way.
    ASSERT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGKILL) << "status " << r.status << "\n" << log;
    const std::vector<std::string> steps = {
        "main thread: prio 45, stack 0x40000\n",
        "[kernel] CreateThread entry=7000000900",
        "[reboot] requested (boot)\n",
        "[reboot] 2 guest threads stopped",
        "[reboot] game torn down in ",
        "main thread: prio 45, stack 0x40000\n",
        "[loader] init sdk",
        "[kernel] CreateThread entry=7000000900",
    };
    ASSERT_NO_FATAL_FAILURE(expect_in_order(log, steps, "log"));
    // Every reset hook of the table ran.
    size_t torn = log.find("[reboot] game torn down in ");
    size_t hooks_at = log.find("ms (", torn);
    ASSERT_NE(hooks_at, std::string::npos) << log;
    EXPECT_GT(atoi(log.c_str() + hooks_at + 4), 0) << log;
    // The stubs kept their addresses across the reboot.
    std::vector<std::string> args = second_thread_args(log);
    ASSERT_EQ(args.size(), 2u) << log;
    EXPECT_EQ(args[0], args[1]);
    EXPECT_EQ(log.find("FATAL"), std::string::npos) << log;
    remove_root(root);
}

}  // namespace
