/*
 * Runs the runtime program from a fresh temporary root: make_root makes the root with bin and data
 * and places the program, make_game adds a game folder with fixture modules, a made-up NPDM and
 * the game libraries, and run_runtime forks and execs it with a fixed environment and its output
 * in stderr.txt. The parent waits up to a minute, killing the run when stop_when accepts the log;
 * g_run_pid holds the child while it runs. run_self_as_runtime instead turns the test program
 * itself into the runtime, with extra threads started beside it.
 */
#include "runtime_run.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "boot/startup.h"
#include "diag/fnprof.h"
#include "loader/game_library.h"
#include "test_files.h"

namespace {

// Used with FTW_DEPTH, so entries are removed before the folders that hold them.
int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

uint64_t now_ms() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint64_t)t.tv_sec * 1000 + (uint64_t)t.tv_nsec / 1000000;
}

// The pid of the run in progress; -1 when none runs.
pid_t g_run_pid = -1;

void sleep_ms(long ms) {
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, nullptr);
}

}  // namespace

// Splits the NUL-separated /proc/self/cmdline into at most 63 arguments in static buffers, so the
// result lives on and a later call overwrites it.
char** own_command_line(int* argc) {
    static char cmdline[16384];
    static char* argv[64];
    int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    ssize_t n = fd < 0 ? -1 : read(fd, cmdline, sizeof cmdline - 1);
    if (fd >= 0) close(fd);
    if (n <= 0) _exit(90);
    int count = 0;
    for (ssize_t i = 0; i < n && count < 63; i += (ssize_t)strlen(cmdline + i) + 1) argv[count++] = cmdline + i;
    argv[count] = nullptr;
    *argc = count;
    return argv;
}

void run_self_as_runtime(std::initializer_list<void* (*)(void*)> threads) {
    // Guest space and the profiler are set up before any thread of fn starts.
    guest_space_reserve();
    fnprof_init();
    int argc;
    char** argv = own_command_line(&argc);
    for (void* (*fn)(void*) : threads) {
        pthread_t t;
        if (pthread_create(&t, nullptr, fn, nullptr) != 0) _exit(91);
        pthread_detach(t);
    }
    runtime_main(argc, argv);
}

std::string RuntimeRun::file(const std::string& rel) const { return read_file(root + "/" + rel); }

bool RuntimeRun::exited_with(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

void remove_root(const std::string& root) {
    size_t name = root.rfind('/');
    // Only a path whose last component starts with "corvale-run-", as make_root names it, is
    // removed; FTW_PHYS removes links without following them.
    if (name != std::string::npos && root.compare(name, 13, "/corvale-run-") == 0)
        nftw(root.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string make_root(const char* program) {
    if (!program) program = CORVALE_RUNTIME_PROGRAM;
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/corvale-run-XXXXXX";
    const char* d = mkdtemp(tmpl.data());
    EXPECT_NE(d, nullptr);
    // On a failed mkdtemp root is "" and the folders below are made relative to "/".
    std::string root = d ? d : "";
    mkdir((root + "/bin").c_str(), 0755);
    mkdir((root + "/data").c_str(), 0755);
    std::string prog = root + "/bin/corvale-runtime";
    place_program(prog, program);
    return root;
}

std::string make_game(const std::string& root, uint8_t priority, const char* folder) {
    std::string game = root + "/" + folder;
    mkdir(game.c_str(), 0755);
    mkdir((game + "/exefs").c_str(), 0755);
    mkdir((game + "/romfs").c_str(), 0755);
    copy_file(std::string(CORVALE_FIXTURE_MODULES) + "/exefs/main", game + "/exefs/main");
    copy_file(std::string(CORVALE_FIXTURE_MODULES) + "/exefs/sdk", game + "/exefs/sdk");
    // 0x80 zero bytes with the magic "META", the priority byte at 0x0E and a stack size of 0x40000
    // at 0x1C.
    std::string npdm(0x80, '\0');
    memcpy(&npdm[0], "META", 4);
    npdm[0x0E] = (char)priority;
    uint32_t stack = 0x40000;
    memcpy(&npdm[0x1C], &stack, 4);
    write_file(game + "/exefs/main.npdm", npdm);
    copy_file(std::string(CORVALE_FIXTURE_GAMELIB_DIR) + "/" GAMELIB_NAME, game + "/" GAMELIB_NAME);
    copy_file(std::string(CORVALE_FIXTURE_GAMELIB_DIR) + "/" GAMELIB_ID_NAME, game + "/" GAMELIB_ID_NAME);
    write_file(root + "/data/ravove-test.env", "# headless\nRAVOVE_NO_LAUNCHER=1\n");
    return game;
}

RuntimeRun run_runtime(const std::string& root, const std::vector<std::string>& args,
                       const std::vector<std::string>& env, bool (*stop_when)(const std::string& log)) {
    RuntimeRun r;
    r.root = root;
    std::string prog = root + "/bin/corvale-runtime";
    std::vector<std::string> envs = {"PATH=/usr/bin:/bin", "HOME=" + root, "XDG_DATA_HOME=" + root + "/xdg",
                                     "QUINTREL_DATA_ROOT=" + root + "/data", "CI=1", "SDL_VIDEODRIVER=dummy",
                                     "SDL_AUDIODRIVER=dummy",
                                     "RAVOVE_NO_UPDATE_CHECK=1"};  // no release check asks the outside
    // Example: "CI=0" gives the name "CI=", which removes "CI=1" before it is added.
    for (const std::string& e : env) {  // an entry of the caller's replaces a default of the same name
        std::string name = e.substr(0, e.find('=') + 1);
        for (auto it = envs.begin(); it != envs.end(); ++it) {
            if (it->compare(0, name.size(), name) == 0) {
                envs.erase(it);
                break;
            }
        }
        envs.push_back(e);
    }
    std::vector<char*> argv = {prog.data()};
    // execve needs writable char pointers, so the arguments are copied and stay alive until the
    // child execs.
    std::vector<std::string> args_copy = args;
    for (std::string& a : args_copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string err_path = root + "/stderr.txt";

    pid_t pid = fork();
    if (pid == 0) {
        // The child reads /dev/null, writes both output streams to stderr.txt and runs in the
        // root; 127 when any of that or execve fails.
        int in = open("/dev/null", O_RDONLY);
        int out = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || chdir(root.c_str()) != 0) _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        execve(prog.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    EXPECT_GT(pid, 0);
    if (pid <= 0) return r;
    g_run_pid = pid;
    // The run's end wakes the wait at once; the log is looked at every 20 ms
    // between, and the minute is counted on the clock, not in looks.
    int ended = (int)syscall(SYS_pidfd_open, pid, 0);
    uint64_t limit = now_ms() + 60000;
    for (;;) {
        pid_t w = waitpid(pid, &r.status, WNOHANG);
        if (w == pid) break;
        // The limit or a stop_when match kills the run, and it is reaped so status holds the kill.
        if (now_ms() >= limit || (stop_when && stop_when(r.log()))) {
            kill(pid, SIGKILL);
            waitpid(pid, &r.status, 0);
            break;
        }
        if (ended >= 0) {
            pollfd end = {ended, POLLIN, 0};
            poll(&end, 1, 20);
        } else {
            sleep_ms(20);
        }
    }
    if (ended >= 0) close(ended);
    g_run_pid = -1;
    // The output is read after the run has ended or been reaped.
    r.err = read_file(err_path);
    return r;
}

// The pid of the run run_runtime is waiting on; -1 when no run is in progress.
pid_t run_runtime_pid() { return g_run_pid; }
