// The runtime program started as a child process on a private folder: a copy
// of the program in <root>/bin (so that its log goes to <root>/corvale_log and
// its data folder is <root>/data) and, when wanted, the fixture game beside it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

struct RuntimeRun {
    std::string root;
    int status = -1;  // as from waitpid
    std::string err;  // standard error before the log took over
    // A file of the run's folder; empty when it cannot be read.
    std::string file(const std::string& rel) const;
    std::string log() const { return file("corvale_log/corvale.log"); }
    bool exited_with(int code) const;
};

// A fresh folder corvale-run-XXXXXX in TMPDIR (else /tmp) with bin/corvale-runtime (a link to
// program, or a copy; null: the runtime program of this build) and data/.
std::string make_root(const char* program = nullptr);

// Removes a run's folder (only one made by make_root) when the test is done.
void remove_root(const std::string& root);

// The fixture game in <root>/<folder>: its modules, program metadata with the
// main thread's priority and a 0x40000-byte stack, an empty romfs and the
// fixture game library with its identity file. The setup screen is switched
// off through the test environment file in <root>/data.
std::string make_game(const std::string& root, uint8_t priority, const char* folder = "game");

// Starts <root>/bin/corvale-runtime in <root> with the arguments and the
// extra "NAME=value" environment entries (each replaces a default of that name); stop_when (may be null) is asked
// about the log every 20 ms and ends the run with SIGKILL when it answers
// true. Every run ends within a minute (on the clock).
RuntimeRun run_runtime(const std::string& root, const std::vector<std::string>& args,
                       const std::vector<std::string>& env,
                       bool (*stop_when)(const std::string& log) = nullptr);

// The process of the run in progress (for stop_when, to signal it); -1 while none runs.
pid_t run_runtime_pid();

// For a copy of a test program that runs as the runtime itself: this
// process's command line (the program first, then its arguments) read from
// /proc/self/cmdline, for the program's start-up; the process ends with
// status 90 when it cannot be read.
char** own_command_line(int* argc);

// For such a copy: reserves the guest range, starts the profiler and the
// threads (detached; the process ends with status 91 when one cannot start)
// and runs the program's start-up on its own command line.
void run_self_as_runtime(std::initializer_list<void* (*)(void*)> threads);
