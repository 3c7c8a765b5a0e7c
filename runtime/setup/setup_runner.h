// The setup runner: on a thread of its own it takes the installation from the
// player's files to a playable state in three steps (lay out the game files
// with the setup tool, copy the fonts and system data with the system-data
// tool, build the game code), each skipped when its result is there. It
// publishes its progress, the steps, a timed log and, on failure, an error
// title, hint and log path, all in one block guarded by the setup lock; the
// screen state, the progress and the cancel flag are atomic.
#pragma once

#include <cstddef>
#include <cstdint>

enum SetupScreenState : int32_t { kSetupChoose = 0, kSetupRunning = 1, kSetupDone = 2, kSetupError = 3 };
enum SetupStepState : int32_t {
    kStepPending = 0,
    kStepRunning = 1,
    kStepDone = 2,
    kStepAlreadyDone = 3,
    kStepFailed = 4,
};
enum SetupLogKind : int32_t { kLogDetail = 0, kLogStepStart = 1, kLogStepDone = 2, kLogError = 3 };

inline constexpr int kSetupSteps = 3;
inline constexpr uint32_t kSetupLogMax = 2000;  // lines kept; the oldest go first

struct SetupStepView {
    const char* name;
    int32_t state;
    char* text;  // heap
};

struct SetupLogLine {
    uint32_t seconds;  // since the run started
    int32_t kind;      // SetupLogKind
    char* text;        // heap
};

// What the screen draws, copied under the setup lock.
struct SetupRunnerView {
    SetupStepView steps[kSetupSteps];
    SetupLogLine* log;
    uint32_t log_count;
    char* error_title;
    char* error_hint;
    char* error_details;  // a log path, or empty
};
void setup_runner_copy(SetupRunnerView* out);
void setup_runner_view_free(SetupRunnerView* view);

int32_t setup_runner_state();
void setup_runner_set_state(int32_t state);  // the screen's "Back" (3 -> 0)
float setup_runner_progress();

// Starts a run on a detached thread for the game folder: the cancel flag
// cleared, state 1. False when the thread cannot start (state 0), or when the
// thread of an earlier run has not ended yet (nothing changes).
bool setup_runner_start(const char* game_dir);
// True from a start until its thread has ended.
bool setup_runner_busy();
// Closing the window: the run ends without an error page; the running tool's
// process group is killed.
void setup_runner_cancel();
bool setup_runner_cancelled();

// The build's parallel jobs from the logical cores and the memory in MiB:
// jobs = min(C, G - 6) and jobs_after = min(C, G - 3), G the whole GiB;
// jobs taken from jobs_env when that is an integer of at least 1; each at
// least 1.
void setup_build_jobs(int cores, uint64_t memory_mib, const char* jobs_env, int* jobs, int* jobs_after);

// What the game-code builder needs and does not find, named as the setup
// screen names it, with where each goes: "The game code can't be built here
// (tools/gen.py is missing). Put gen.py at <path>. See the README." Empty
// when everything is there. out of size bytes always ends in a zero byte
// (a size of 0 writes nothing).
void setup_builder_missing_text(char* out, size_t size);

// What setup_runner_start does before it starts the thread: the game folder
// copied, the cancel flag cleared, state 1. setup_runner_thread may then run
// on any thread.
void setup_runner_prepare(const char* game_dir);

// The runner's own steps, used by its thread.
void setup_step_set(int step, int32_t state, const char* text);
void setup_step_failed(int step, const char* title, const char* hint, const char* details);
void setup_log_append(int32_t kind, const char* text);
// Runs one tool with its output into log_path, following its log; the step's
// progress share is from..to. True only for exit code 0 without "@error".
bool setup_run_tool(int step, const char* const* argv, const char* log_path, float from, float to);
// The thread body: the whole run.
void setup_runner_thread();
