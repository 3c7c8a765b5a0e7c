// One temporary folder per bench process, made on first use below $TMPDIR
// (or /tmp, or the base the first caller names) and removed whatever way the
// process ends: at exit, by bench_main after the benchmarks (the renderer's
// exit step ends the process before atexit handlers would run), and when the
// bench is stopped by SIGINT, SIGTERM or SIGHUP: the handler runs rm on the
// folder, waits for it, then ends the process by the same signal. Every file
// a bench makes goes below this folder, so a filtered or stopped run leaves
// nothing behind.
#pragma once

#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

inline char* bench_folder_path() {
    static char path[4096];
    return path;
}

inline void bench_folder_remove() {
    char* path = bench_folder_path();
    if (!path[0]) return;
    // Only async-signal-safe calls: this also runs in the signal handler.
    pid_t pid = fork();
    if (pid == 0) {
        const char* argv[] = {"/bin/rm", "-rf", "--", path, nullptr};
        execv(argv[0], (char* const*)argv);
        _exit(127);
    }
    if (pid > 0) waitpid(pid, nullptr, 0);
    path[0] = 0;
}

inline void bench_folder_on_signal(int sig) {
    bench_folder_remove();
    signal(sig, SIG_DFL);
    raise(sig);
}

// The folder's path, made on the first call (the bench stops when it cannot be).
inline const char* bench_folder(const char* base = nullptr) {
    static const bool made = [base] {
        const char* tmp = base ? base : getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/corvale-bench-XXXXXX";
        if (templ.size() >= 4096 || !mkdtemp(templ.data())) abort();
        memcpy(bench_folder_path(), templ.c_str(), templ.size() + 1);
        atexit(bench_folder_remove);
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, bench_folder_on_signal);
        return true;
    }();
    (void)made;
    return bench_folder_path();
}

// The folder, made and entered on the first call.
inline void bench_folder_enter() {
    static const bool entered = chdir(bench_folder()) == 0;
    if (!entered) abort();
}

// The main of a bench that starts the renderer, whose exit step ends the
// process before atexit handlers run: the folder goes once the benchmarks
// are done.
inline int bench_main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    bench_folder_remove();
    return 0;
}
