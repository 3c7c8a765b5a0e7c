// Runs this test program again as a child process in a chosen mode, so that a
// test can watch behaviour that ends the process (or that must start from a
// fresh process) from the outside.
#pragma once

#include <cstdio>
#include <functional>
#include <unistd.h>
#include <string>
#include <vector>

struct TestChildResult {
    int status = -1;   // as from waitpid
    std::string err;   // everything the child wrote to standard error
};

// Starts /proc/self/exe with CORVALE_TEST_CHILD=mode and the extra
// "NAME=value" entries in its environment (each replaces an inherited one of
// its name; RAVOVE_LOG_TIME, CI and DISPLAY are removed first, so each test
// states the ones it wants). Standard error goes to
// a pipe that is read into err, or into stderr_path when given (err is then the
// file's content). program names another path of this test program (a link
// in a temporary program layout); null means /proc/self/exe. Waits for the child.
TestChildResult run_test_child(const char* mode, const std::vector<std::string>& env,
                               const char* stderr_path = nullptr, const char* program = nullptr);

// The child's mode, or null in the test program itself. Call it from a static
// initialiser of the test file: the child runs its scenario there and never
// reaches the test runner.
const char* test_child_mode();

struct ForkedChild {
    int code = -1;    // fn's answer; 128 + the signal number when a signal ended it
    std::string out;  // what the child wrote to standard error (and standard output, when asked)
};

// Runs fn in a forked copy of this process, whose exit code is fn's answer;
// with_stdout: standard output goes into out as well. Waits for the child.
ForkedChild run_forked(const std::function<int()>& fn, bool with_stdout = false);

struct ProgramResult {
    int status = -1;  // the exit code; -1 when it did not start or a signal ended it
    std::string out;  // its standard output
};

// Runs a program (found on PATH) with the argument vector, standard input
// from /dev/null and standard error shared with this process. Waits for it.
ProgramResult run_program(const std::vector<std::string>& args);

// A check inside a child (a test child's scenario or a run_forked body): a
// failure names the line and ends the child with exit code 1.
#define CHILD_CHECK(cond)                                                             \
    do {                                                                              \
        if (!(cond)) {                                                                \
            fprintf(stderr, "child check failed at line %d: %s\n", __LINE__, #cond); \
            _exit(1);                                                                 \
        }                                                                             \
    } while (0)
