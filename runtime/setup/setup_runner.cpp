/*
 * Runs the first-launch setup on a detached thread: it lays out the game files, copies fonts and
 * system data from the firmware, and builds the game library, each step only when it is due. State
 * shared with the screen lives in g_run. The state, progress and cancel flag are atomics read
 * without the lock; the step texts, log and error sit under g_run.lock and are read through
 * setup_runner_copy. Each tool runs through setup_run_tool, which follows the tool's log file and
 * turns its events into step text and progress; setup_runner_cancel wakes that loop through an
 * eventfd. When tools are missing, all of them are gathered and named in one failure, together
 * with where to put them or what to install. setup_runner_start claims busy, sets the running
 * state, and only then starts setup_runner_thread.
 */
#include "setup/setup_runner.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/data_root.h"
#include "config/settings.h"
#include "config/utf8_cut.h"
#include "diag/log.h"
#include "loader/game_library.h"
#include "platform/env_settings.h"
#include "platform/plat.h"
#include "platform/plat_names.h"
#include "setup/gamebuild.h"
#include "setup/launcher_ini.h"
#include "setup/setup_child.h"
#include "setup/setup_decision.h"
#include "setup/setup_text.h"
#include "setup/setup_tool_log.h"
#include "setup/setup_values.h"

namespace {

constexpr size_t kGameDirMax = 4400;
constexpr size_t kPathMax = 4400;
// A tool that writes all the time is read this far apart: every wake-up of
// the runner costs more than the bytes it reads.
constexpr int kReadGapMs = 250;
// Each read takes at most 64 KiB; read_on keeps reading until nothing more is there.
constexpr size_t kReadChunk = 64 * 1024;
constexpr const char* kFontFile = "fonts/nintendo_ext_003.bfttf";
// Indexed by step number: 0 is the files, 1 the fonts and system data, 2 the build. The names also
// appear in the log when a step starts and in failure log lines.
constexpr const char* kStepNames[kSetupSteps] = {
    "Check and lay out your game files",
    "Copy the fonts and system data from your firmware",
    "Recompile the game code",
};

struct RunnerState {
    std::mutex lock;  // the setup lock: everything below that is not atomic
    // Set and cleared under the lock by setup_run_tool. setup_runner_cancel writes to it under the
    // same lock, so it never writes after the descriptor has been unpublished.
    int cancel_fd = -1;  // the running tool's wake-up on a cancel (an eventfd), -1 when none
    // A kSetup* value, read and stored without the lock by the screen and the run thread alike.
    std::atomic<int32_t> state{kSetupChoose};
    std::atomic<float> progress{0.0f};
    std::atomic<bool> cancel{false};
    std::atomic<bool> busy{false};  // a started run's thread has not ended
    // Per step, a kStep* value and the text shown under the step's name.
    int32_t step_state[kSetupSteps] = {};
    char* step_text[kSetupSteps] = {};
    // Allocated once with room for kSetupLogMax lines and kept; runner_reset frees only the line
    // texts.
    SetupLogLine* log = nullptr;
    uint32_t log_count = 0;
    char* error_title = nullptr;
    char* error_hint = nullptr;
    char* error_details = nullptr;
    // Set by runner_reset from plat_now_ns; each log line carries whole seconds since then.
    uint64_t start_ns = 0;
    bool tool_running = false;
    char game_dir[kGameDirMax] = {};
    // The last status build_progress passed on, so a repeated status is neither logged nor set
    // again.
    char* build_status = nullptr;
};
RunnerState g_run;

// path made absolute against the data folder (the current folder), so that a
// tool never takes a path for an option.
char* absolute(const char* path) {
    // An absolute path is copied as it is. Otherwise the current folder is put in front, or "."
    // when getcwd fails, so "prod.keys" becomes "./prod.keys" at worst and still cannot start with
    // '-'.
    if (path[0] == '/') return setup_strdup(path);
    char cwd[kPathMax];
    if (!getcwd(cwd, sizeof cwd)) cwd[0] = 0;
    return setup_aprintf("%s/%s", cwd[0] ? cwd : ".", path);
}

char* data_file(const char* rel) {
    // The current folder and rel joined by '/'. data_file("") therefore ends in '/', which the
    // fonts step strips.
    char cwd[kPathMax];
    if (!getcwd(cwd, sizeof cwd)) cwd[0] = 0;
    return setup_aprintf("%s/%s", cwd, rel);
}

// text as a JSON string: in double quotes, '"' and '\' escaped.
char* json_quoted(const char* text) {
    size_t n = strlen(text);
    // 2n+3 bytes cover the case where every byte is escaped, plus the two quotes and the NUL.
    char* out = (char*)malloc(2 * n + 3);
    if (!out) setup_out_of_memory();
    size_t o = 0;
    out[o++] = '"';
    for (const char* p = text; *p; p++) {
        if (*p == '"' || *p == '\\') out[o++] = '\\';
        out[o++] = *p;
    }
    out[o++] = '"';
    out[o] = 0;
    return out;
}

void log_push_locked(uint32_t seconds, int32_t kind, const char* text) {
    RunnerState& g = g_run;
    if (g.log_count == kSetupLogMax) {
        // The oldest quarter goes: a long run keeps its recent lines.
        uint32_t drop = kSetupLogMax / 4;
        for (uint32_t i = 0; i < drop; i++) free(g.log[i].text);
        memmove(g.log, g.log + drop, (g.log_count - drop) * sizeof *g.log);
        g.log_count -= drop;
    }
    // Made on first use with room for kSetupLogMax lines, so later pushes never reallocate.
    if (!g.log) {
        g.log = (SetupLogLine*)calloc(kSetupLogMax, sizeof *g.log);
        if (!g.log) setup_out_of_memory();
    }
    g.log[g.log_count++] = {seconds, kind, setup_strdup(text)};
}

// The part of the whole progress bar one tool owns: the tool's fraction 0..1 is mapped onto [from,
// to].
struct ToolRun {
    int step;
    float from, to;
};

void on_tool_event(void* ctx, const SetupToolEvent* e) {
    const ToolRun* run = (const ToolRun*)ctx;
    switch (e->kind) {
    case kToolEventStep: setup_step_set(run->step, kStepRunning, e->text); break;
    // A linear mapping: for the files step (0.0 to 0.2), a fraction of 0.5 gives 0.1 overall.
    case kToolEventProgress: g_run.progress.store(run->from + e->fraction * (run->to - run->from)); break;
    case kToolEventFound: setup_log_append(kLogDetail, e->text); break;
    }
}

// Feeds what the log file holds past what was read before.
void read_on(int fd, SetupToolLog* reader, ToolRun* run) {
    if (fd < 0) return;
    // Thread-local so that runs on different threads never share the 64 KiB buffer, and it stays
    // off the stack.
    static thread_local char buf[kReadChunk];
    for (;;) {
        // The descriptor keeps its offset, so the next call continues where this one stopped at
        // end of file.
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        setup_tool_log_feed(reader, buf, (size_t)n, on_tool_event, run);
    }
}

// Waits until one of the descriptors (-1: none) is readable or timeout_ms
// have passed (-1: no limit).
void wait_readable(const int* fds, int count, int timeout_ms) {
    // Room for three descriptors, the most any caller passes. poll ignores negative descriptors,
    // so -1 entries never wake it.
    pollfd p[3];
    for (int i = 0; i < count; i++) p[i] = {fds[i], POLLIN, 0};
    // A signal restarts the wait with the full timeout.
    while (poll(p, (nfds_t)count, timeout_ms) < 0 && errno == EINTR) {
    }
}

// Reads what is queued on a non-blocking descriptor and drops it.
void drain(int fd) {
    char buf[4096];
    while (fd >= 0) {
        ssize_t n = read(fd, buf, sizeof buf);
        // Stops at end of file, on EAGAIN once the non-blocking queue is empty, or on any error;
        // only EINTR reads again.
        if (n <= 0 && !(n < 0 && errno == EINTR)) return;
    }
}

void build_progress(float fraction, const char* text) {
    RunnerState& g = g_run;
    // The build owns the last three quarters of the bar: a fraction of 0.5 gives 0.25 + 0.375 =
    // 0.625.
    g.progress.store(0.25f + 0.75f * fraction);
    if (!text) return;
    bool changed;
    {
        std::lock_guard<std::mutex> hold(g.lock);
        changed = !g.build_status || strcmp(g.build_status, text) != 0;
        if (changed) setup_replace(&g.build_status, text);
    }
    // Called after the lock is released, because setup_step_set takes the same non-recursive
    // mutex.
    if (changed) setup_step_set(2, kStepRunning, text);
}

void title_text(char* out, size_t size, const char* prefix) {
    snprintf(out, size, "%s%s 3.0.3", prefix, kGameTitle);
}

}  // namespace

void setup_build_jobs(int cores, uint64_t memory_mib, const char* jobs_env, int* jobs, int* jobs_after) {
    // Jobs start as the cores, capped at total GiB minus 6; jobs_after is capped at GiB minus 3.
    // With 16 cores and 32768 MiB: gib 32, jobs min(16, 26) = 16, jobs_after min(16, 29) = 16.
    // With 8 cores and 8192 MiB: jobs 2 and jobs_after 5. A parseable RAVOVE_BUILD_JOBS of 1 or
    // more replaces jobs, capped at 4096, but not jobs_after. Both results are at least 1.
    long long c = cores < 1 ? 1 : cores;
    long long gib = (long long)(memory_mib / 1024);
    long long j = c < gib - 6 ? c : gib - 6;
    if (jobs_env) {
        char* end = nullptr;
        long long e = strtoll(jobs_env, &end, 10);
        if (end != jobs_env && e >= 1) j = e > 4096 ? 4096 : e;
    }
    long long a = c < gib - 3 ? c : gib - 3;
    *jobs = (int)(j < 1 ? 1 : j);
    *jobs_after = (int)(a < 1 ? 1 : a);
}

void setup_runner_copy(SetupRunnerView* out) {
    RunnerState& g = g_run;
    // Zeroed first; everything after is a deep copy made under the lock, to be freed with
    // setup_runner_view_free.
    memset(out, 0, sizeof *out);
    std::lock_guard<std::mutex> hold(g.lock);
    for (int i = 0; i < kSetupSteps; i++)
        out->steps[i] = {kStepNames[i], g.step_state[i], setup_strdup(g.step_text[i] ? g.step_text[i] : "")};
    out->log_count = g.log_count;
    // At least one slot, so an empty log still gets a real block.
    out->log = (SetupLogLine*)calloc(g.log_count ? g.log_count : 1, sizeof *out->log);
    if (!out->log) setup_out_of_memory();
    for (uint32_t i = 0; i < g.log_count; i++)
        out->log[i] = {g.log[i].seconds, g.log[i].kind, setup_strdup(g.log[i].text)};
    out->error_title = setup_strdup(g.error_title);
    out->error_hint = setup_strdup(g.error_hint);
    out->error_details = setup_strdup(g.error_details);
}

void setup_runner_view_free(SetupRunnerView* view) {
    for (int i = 0; i < kSetupSteps; i++) free(view->steps[i].text);
    for (uint32_t i = 0; i < view->log_count; i++) free(view->log[i].text);
    free(view->log);
    free(view->error_title);
    free(view->error_hint);
    free(view->error_details);
    // Zeroed so that freeing the same view again finds only null pointers and a zero count.
    memset(view, 0, sizeof *view);
}

int32_t setup_runner_state() { return g_run.state.load(); }
void setup_runner_set_state(int32_t state) { g_run.state.store(state); }
float setup_runner_progress() { return g_run.progress.load(); }
bool setup_runner_cancelled() { return g_run.cancel.load(); }

void setup_runner_cancel() {
    RunnerState& g = g_run;
    std::lock_guard<std::mutex> hold(g.lock);
    g.cancel.store(true);
    // The tool run wakes and kills its tool's process group at once.
    uint64_t one = 1;
    // Eight bytes, as eventfd requires. With no tool running, cancel_fd is -1 and the run sees the
    // flag at its next check.
    if (g.cancel_fd >= 0) (void)!write(g.cancel_fd, &one, sizeof one);
}

// Runs before the thread starts, so the screen sees Running at once. The cancel flag is cleared
// here, not in runner_reset.
void setup_runner_prepare(const char* game_dir) {
    RunnerState& g = g_run;
    {
        std::lock_guard<std::mutex> hold(g.lock);
        snprintf(g.game_dir, sizeof g.game_dir, "%s", game_dir);
    }
    g.cancel.store(false);
    g.state.store(kSetupRunning);
}

bool setup_runner_busy() { return g_run.busy.load(); }

bool setup_runner_start(const char* game_dir) {
    RunnerState& g = g_run;
    // One run at a time: the exchange claims busy, and a start while a run's thread lives returns
    // false.
    if (g.busy.exchange(true)) return false;
    setup_runner_prepare(game_dir);
    pthread_t t;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // Detached, so nothing joins it; the thread clears busy itself after setup_runner_thread
    // returns.
    int e = pthread_create(&t, &attr, [](void*) -> void* {
        setup_runner_thread();
        g_run.busy.store(false);
        return nullptr;
    }, nullptr);
    pthread_attr_destroy(&attr);
    // When the thread cannot be made, the state goes back to choosing and busy is released, so a
    // later start can try again.
    if (e != 0) {
        g.state.store(kSetupChoose);
        g.busy.store(false);
        return false;
    }
    return true;
}

namespace {
// A run's start: progress 0, the steps pending, the log and the error emptied.
void runner_reset() {
    RunnerState& g = g_run;
    g.progress.store(0.0f);
    std::lock_guard<std::mutex> hold(g.lock);
    for (int i = 0; i < kSetupSteps; i++) {
        g.step_state[i] = kStepPending;
        setup_replace(&g.step_text[i], "");
    }
    // The log block stays allocated; only its texts are freed.
    for (uint32_t i = 0; i < g.log_count; i++) free(g.log[i].text);
    g.log_count = 0;
    setup_replace(&g.error_title, nullptr);
    setup_replace(&g.error_hint, nullptr);
    setup_replace(&g.error_details, nullptr);
    setup_replace(&g.build_status, nullptr);
    // Set last, so log times count from this reset.
    g.start_ns = plat_now_ns();
}
}  // namespace

void setup_log_append(int32_t kind, const char* text) {
    RunnerState& g = g_run;
    std::lock_guard<std::mutex> hold(g.lock);
    // Whole seconds since the run began, rounded down.
    log_push_locked((uint32_t)((plat_now_ns() - g.start_ns) / 1000000000ull), kind, text);
}

void setup_step_set(int step, int32_t state, const char* text) {
    RunnerState& g = g_run;
    // A step out of range is ignored; a null text counts as empty.
    if (step < 0 || step >= kSetupSteps) return;
    if (!text) text = "";
    int32_t before;
    bool new_text;
    {
        std::lock_guard<std::mutex> hold(g.lock);
        before = g.step_state[step];
        g.step_state[step] = state;
        new_text = text[0] && strcmp(text, g.step_text[step] ? g.step_text[step] : "") != 0;
        // A Running update with no text keeps the step's current text, so an earlier status line
        // stays shown.
        if (!(state == kStepRunning && !text[0])) setup_replace(&g.step_text[step], text);
    }
    // Log lines are added after the lock is released, since setup_log_append takes it. A step's
    // start is logged only on its move into Running.
    if (state == kStepRunning && before != kStepRunning) setup_log_append(kLogStepStart, kStepNames[step]);
    if (new_text) setup_log_append(state & 2, text);
}

void setup_step_failed(int step, const char* title, const char* hint, const char* details) {
    RunnerState& g = g_run;
    {
        std::lock_guard<std::mutex> hold(g.lock);
        // A later failure replaces the earlier error texts. The state becomes kSetupError only
        // after the log lines have been added.
        g.step_state[step] = kStepFailed;
        setup_replace(&g.error_title, title);
        setup_replace(&g.error_hint, hint);
        setup_replace(&g.error_details, details ? details : "");
    }
    setup_log_append(kLogError, title);
    if (hint && hint[0]) setup_log_append(kLogDetail, hint);
    if (details && details[0]) {
        char* line = setup_aprintf("Details: %s", details);
        setup_log_append(kLogDetail, line);
        free(line);
    }
    rt_log("[launcher] %s failed: %s\n", kStepNames[step], title);
    g.state.store(kSetupError);
}

bool setup_run_tool(int step, const char* const* argv, const char* log_path, float from, float to) {
    RunnerState& g = g_run;
    // The tool's output goes to log_path. When the start fails, that path is shown as the details.
    PlatProcess* p = setup_spawn(argv, log_path);
    if (!p) {
        setup_step_failed(step, "The setup tool didn't start", "Reinstall corvale: its tools folder may be damaged.",
                          log_path);
        return false;
    }
    // The run wakes when the tool's log grows, when the tool ends and on a
    // cancel; without one of those descriptors it looks every kReadGapMs.
    int ended = plat_child_end_fd(p);
    // Non-blocking, so draining never blocks, and close-on-exec, so later children do not inherit
    // it.
    int cancel_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    {
        // Published under the lock so setup_runner_cancel can signal it.
        std::lock_guard<std::mutex> hold(g.lock);
        g.tool_running = true;
        g.cancel_fd = cancel_fd;
    }
    int grown = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // Without a watch on the log, the loop falls back to looking every kReadGapMs.
    if (grown >= 0 && inotify_add_watch(grown, log_path, IN_MODIFY) < 0) {
        close(grown);
        grown = -1;
    }
    // The log was made afresh by the start; it is read on from where the last
    // read stopped, never again from the beginning.
    int fd = plat_open_regular(AT_FDCWD, log_path, O_RDONLY);
    SetupToolLog* reader = (SetupToolLog*)malloc(sizeof(SetupToolLog));
    if (!reader) setup_out_of_memory();
    setup_tool_log_init(reader);
    ToolRun run = {step, from, to};
    int code = -1;
    bool cancelled = false;
    // The second wait may block without a limit only when all three descriptors exist, because
    // then every reason to wake has one.
    bool all_events = ended >= 0 && cancel_fd >= 0 && grown >= 0;
    for (;;) {
        // Inotify events are dropped before the read, so a write after this point makes the next
        // wait return at once.
        drain(grown);
        // The exit is checked before the read, so output written just before the tool ended is
        // still read before the loop leaves.
        code = plat_child_exit(p, false);
        read_on(fd, reader, &run);
        if (code != -1) break;
        if (g.cancel.load()) {
            plat_kill_child(p);
            cancelled = true;
            break;
        }
        // A gap after each read, cut short by the tool's end or a cancel;
        // then a wait for more of the log (none when it grew meanwhile).
        const int end_or_cancel[2] = {ended, cancel_fd};
        wait_readable(end_or_cancel, 2, kReadGapMs);
        const int any[3] = {ended, cancel_fd, grown};
        // A cancel seen after the gap skips this wait; the next pass kills the tool.
        if (!g.cancel.load()) wait_readable(any, 3, all_events ? -1 : kReadGapMs);
    }
    setup_tool_log_finish(reader);
    if (fd >= 0) close(fd);
    {
        // cancel_fd is unpublished under the lock before it is closed, so a cancel racing with the
        // end cannot write to a closed or reused descriptor.
        std::lock_guard<std::mutex> hold(g.lock);
        g.tool_running = false;
        g.cancel_fd = -1;
    }
    if (cancel_fd >= 0) close(cancel_fd);
    if (ended >= 0) close(ended);
    if (grown >= 0) close(grown);
    // A zero exit still fails when the log reported an error.
    bool ok = !cancelled && code == 0 && !reader->error_seen;
    // A cancel records no failure and leaves the runner's state to whoever cancelled.
    if (!ok && !cancelled && !g.cancel.load()) {
        // The title is the log's error title, else its last line, else the generic tool error. The
        // hint follows the same choice.
        const char* title = reader->error_seen ? reader->error_title
                            : reader->last_line[0] ? reader->last_line
                                                   : kToolErrorTitle;
        const char* hint = reader->error_seen ? reader->error_hint : kToolErrorHint;
        setup_step_failed(step, title, hint, log_path);
    }
    free(reader);
    return ok;
}

namespace {

// The tools a press of Setup needs and does not find, gathered over every
// step due, so that one press names all of them. An item is a file's
// shipped name below the program's folder, or one of the system's programs.
constexpr const char* kNeedPython = "python3";
constexpr const char* kNeedCompiler = "cc";
// At most 12 distinct items; missing_add drops any beyond that.
constexpr int kMissingMax = 12;
struct MissingTools {
    const char* items[kMissingMax];
    int count;
};

void missing_add(MissingTools* m, const char* item) {
    // Duplicates are compared by text, so a tool that two steps need is named once.
    for (int i = 0; i < m->count; i++)
        if (strcmp(m->items[i], item) == 0) return;
    if (m->count < kMissingMax) m->items[m->count++] = item;
}

// Everything the builder needs and does not find.
void missing_builder_inputs(MissingTools* m) {
    char slots[GAMEBUILD_INPUTS][GAMEBUILD_PATH_MAX];
    unsigned lacking = 0;
    // When every input is found nothing is added. Otherwise each set bit of lacking marks a
    // missing input by its index.
    if (gamebuild_find_inputs(slots, &lacking)) return;
    for (int i = 0; i < GAMEBUILD_INPUTS; i++) {
        if (!(lacking & (1u << i))) continue;
        const char* shipped = gamebuild_input_shipped((GamebuildInput)i);
        // Python and the compiler are entered as the kNeedPython and kNeedCompiler pointers, which
        // is what is_system compares against.
        missing_add(m, i == GAMEBUILD_PYTHON ? kNeedPython : i == GAMEBUILD_COMPILER ? kNeedCompiler : shipped);
    }
}

// Compares pointers: only those two constants count as system programs, not an equal string from
// elsewhere.
bool is_system(const char* item) { return item == kNeedPython || item == kNeedCompiler; }

// corvale's own files come in its download (gamelib-src/); the setup tools
// and the code generator (tools/) come from elsewhere.
bool is_ours(const char* item) { return !is_system(item) && strncmp(item, "tools/", 6) != 0; }

// Appends text to *out (a setup_aprintf text).
void append(char** out, const char* text) {
    // The old text is freed after the join, so *out must be a heap string.
    char* joined = setup_aprintf("%s%s", *out, text);
    free(*out);
    *out = joined;
}

// Joins the items that pass keep as "a", "a and b" or "a, b and c", each
// written by say; returns how many there were.
int join_items(char** out, const MissingTools& m, bool (*keep)(const char*), char* (*say)(const char*)) {
    // The kept items are counted first so the last separator can be " and ". With a, b and c, the
    // second gets ", " and the third " and ", giving "a, b and c".
    int total = 0, done = 0;
    for (int i = 0; i < m.count; i++) total += keep(m.items[i]) ? 1 : 0;
    for (int i = 0; i < m.count; i++) {
        if (!keep(m.items[i])) continue;
        if (done > 0) append(out, done + 1 == total ? " and " : ", ");
        char* said = say(m.items[i]);
        append(out, said);
        free(said);
        done++;
    }
    return total;
}

bool any_item(const char*) { return true; }
// Items under tools/: files from elsewhere that the player puts in place.
bool outside_item(const char* item) { return !is_system(item) && !is_ours(item); }

char* item_name(const char* item) {
    if (item == kNeedPython) return setup_aprintf("python3 (%s)", PLAT_PYTHON);
    if (item == kNeedCompiler) return setup_aprintf("the C compiler (%s)", PLAT_CC);
    return setup_strdup(item);
}

// "gen.py at /full/path/tools/gen.py"
char* item_place(const char* item) {
    char where[kPathMax];
    if (!resource_shipped_path(item, where, sizeof where)) snprintf(where, sizeof where, "%s", item);
    // The part after the last '/', and the full shipped path, or the item itself when no shipped
    // path is found.
    return setup_aprintf("%s at %s", strrchr(item, '/') + 1, where);
}

// "hle_symbols.txt (/full/path/gamelib-src/hle_symbols.txt)"
char* item_own_file(const char* item) {
    char where[kPathMax];
    if (!resource_shipped_path(item, where, sizeof where)) snprintf(where, sizeof where, "%s", item);
    return setup_aprintf("%s (%s)", strrchr(item, '/') + 1, where);
}

// "The setup tools aren't there (tools/gen.py is missing)"
char* missing_title(const char* lead, const MissingTools& m) {
    char* title = setup_aprintf("%s (", lead);
    // Every item is named, whatever its kind. The verb follows the count: one item "is missing",
    // more "are missing".
    int n = join_items(&title, m, any_item, item_name);
    append(&title, n == 1 ? " is missing)" : " are missing)");
    return title;
}

// What to do about each missing item: where a tool from elsewhere goes,
// that corvale's own files come with its download, which packages to
// install.
char* missing_hint(const MissingTools& m) {
    // Up to three sentences joined by spaces: where to put tools/ files, downloading corvale again
    // for its own files, and the apt-get command for whichever of Python and the compiler is
    // missing.
    char* hint = setup_strdup("");
    char* places = setup_strdup("");
    if (join_items(&places, m, outside_item, item_place) > 0) {
        append(&hint, "Put ");
        append(&hint, places);
        append(&hint, ".");
    }
    free(places);
    char* ours = setup_strdup("");
    if (join_items(&ours, m, is_ours, item_own_file) > 0) {
        if (hint[0]) append(&hint, " ");
        append(&hint, "Download corvale again and unpack all of it: it brings ");
        append(&hint, ours);
        append(&hint, ".");
    }
    free(ours);
    bool python = false, compiler = false;
    for (int i = 0; i < m.count; i++) {
        python = python || m.items[i] == kNeedPython;
        compiler = compiler || m.items[i] == kNeedCompiler;
    }
    if (python || compiler) {
        if (hint[0]) append(&hint, " ");
        append(&hint, python && compiler ? "The C compiler and Python are system packages: install them with "
                                           "\"sudo apt-get install gcc python3\"."
                      : python           ? "Python is a system package: install it with \"sudo apt-get install python3\"."
                                         : "The C compiler is a system package: install it with \"sudo apt-get install "
                                           "gcc\".");
    }
    return hint;
}

void missing_failed(int step, const char* lead, const MissingTools& m) {
    char* title = missing_title(lead, m);
    char* hint = missing_hint(m);
    // No details: the title and hint already name every item.
    setup_step_failed(step, title, hint, nullptr);
    free(hint);
    free(title);
}

}  // namespace

void setup_builder_missing_text(char* out, size_t size) {
    // With size 0 nothing is written. Otherwise out is at least an empty string, and it stays
    // empty when nothing is missing.
    if (size == 0) return;
    out[0] = 0;
    MissingTools missing = {};
    missing_builder_inputs(&missing);
    if (missing.count == 0) return;
    char* title = missing_title("The game code can't be built here", missing);
    char* hint = missing_hint(missing);
    char* text = setup_aprintf("%s. %s See the README.", title, hint);
    utf8_copy(out, size, text);
    free(text);
    free(hint);
    free(title);
}

void setup_runner_thread() {
    RunnerState& g = g_run;
    char game[kGameDirMax];
    {
        std::lock_guard<std::mutex> hold(g.lock);
        // The game folder is copied once under the lock; the rest of the run uses this copy.
        memcpy(game, g.game_dir, sizeof game);
    }
    runner_reset();
    LauncherIni ini;
    // Reloaded so the run uses the last saved launcher.ini with any unsaved edits made to it.
    launcher_ini_load();
    launcher_ini_copy(&ini);
    char text[512];
    char* game_abs = absolute(game);

    // What is due.
    bool fonts_due = !setup_is_file(kFontFile) || setup_fonts_check_needed();
    bool files_due = !setup_game_dump_ok(game);
    // Even with a good dump, the files step is due when setup.json does not hold every chosen
    // source's absolute path as a JSON string. An absent or empty manifest (size 0) skips this
    // test, and the dump counts as done.
    if (!files_due) {
        char* manifest_path = setup_aprintf("%s/setup.json", game);
        size_t size = 0;
        char* manifest = setup_read_file(manifest_path, &size);
        for (uint32_t i = 0; size > 0 && i < ini.source_count && !files_due; i++) {
            char* source = absolute(ini.sources[i]);
            char* quoted = json_quoted(source);
            files_due = strstr(manifest, quoted) == nullptr;
            free(quoted);
            free(source);
        }
        free(manifest);
        free(manifest_path);
    }
    char* logs = data_file("logs");
    bool ok = true;
    // Nothing due: the logs folder is still made and step 0 is shown as already done. Steps 1 and
    // 2 are handled below.
    if (!files_due && !fonts_due) {
        mkdir(logs, 0755);
        title_text(text, sizeof text, "already set up: ");
        setup_step_set(0, kStepAlreadyDone, text);
    } else {
        // The tools of the steps due, and those of the build after them
        // when it is due: one failure names every one missing.
        char setup_tool[kPathMax], sysdata_tool[kPathMax], hactool[kPathMax];
        MissingTools missing = {};
        if (!setup_is_file(PLAT_PYTHON)) missing_add(&missing, kNeedPython);
        if (files_due &&
            !resource_find("tools/games/qarn/setup.py", "games/qarn/setup.py", setup_tool, sizeof setup_tool))
            missing_add(&missing, "tools/games/qarn/setup.py");
        if (fonts_due &&
            !resource_find("tools/games/qarn/sysdata.py", "games/qarn/sysdata.py", sysdata_tool, sizeof sysdata_tool))
            missing_add(&missing, "tools/games/qarn/sysdata.py");
        // hactool is optional: without it, the tools get no --hactool.
        bool have_hactool =
            resource_find("hactool/hactool", nullptr, hactool, sizeof hactool) && setup_is_file(hactool);
        // The failure falls on step 0 when the files are due, else on step 1. The builder's inputs
        // are added only when the game library still has to be built.
        if (missing.count > 0) {
            if (!gamelib_present(game)) missing_builder_inputs(&missing);
            missing_failed(files_due ? 0 : 1, "The setup tools aren't there", missing);
            ok = false;
        }
        mkdir(logs, 0755);
        // Absolute paths are made only for the tools that will run. Each pointer is otherwise
        // null, and all are freed below either way.
        char* setup_abs = ok && files_due ? absolute(setup_tool) : nullptr;
        char* sysdata_abs = ok && fonts_due ? absolute(sysdata_tool) : nullptr;
        char* hactool_abs = ok && have_hactool ? absolute(hactool) : nullptr;
        char* keys = ini.keys[0] ? absolute(ini.keys) : nullptr;
        if (ok && files_due) {
            setup_step_set(0, kStepRunning, nullptr);
            rt_log("[launcher] setting up the game files from %zu source(s)\n", (size_t)ini.source_count);
            // Room for python, the tool, two slots per source, the --keys, --hactool and --out
            // pairs, and the null: 2n+9 of the 2n+12 slots.
            size_t cap = 2 * ini.source_count + 12;
            char** sources = (char**)calloc(ini.source_count + 1, sizeof(char*));
            const char** argv = (const char**)calloc(cap, sizeof(char*));
            if (!argv || !sources) setup_out_of_memory();
            size_t n = 0;
            argv[n++] = PLAT_PYTHON;
            argv[n++] = setup_abs;
            for (uint32_t i = 0; i < ini.source_count; i++) {
                sources[i] = absolute(ini.sources[i]);
                argv[n++] = "--source";
                argv[n++] = sources[i];
            }
            if (keys) {
                argv[n++] = "--keys";
                argv[n++] = keys;
            }
            if (hactool_abs) {
                argv[n++] = "--hactool";
                argv[n++] = hactool_abs;
            }
            argv[n++] = "--out";
            argv[n++] = game_abs;
            argv[n] = nullptr;
            char* log_path = setup_aprintf("%s/setup.log", logs);
            ok = setup_run_tool(0, argv, log_path, 0.0f, 0.2f);
            // A zero exit is not trusted alone: the dump is checked again.
            if (ok && !setup_game_dump_ok(game)) {
                setup_step_failed(0, "The game files weren't set up", "Check the files you chose and try again.",
                                  log_path);
                ok = false;
            }
            if (ok) {
                title_text(text, sizeof text, "");
                setup_step_set(0, kStepDone, text);
            }
            free(log_path);
            for (uint32_t i = 0; i < ini.source_count; i++) free(sources[i]);
            free(sources);
            free(argv);
        } else if (ok) {
            title_text(text, sizeof text, "already set up: ");
            setup_step_set(0, kStepAlreadyDone, text);
        }
        if (ok) g.progress.store(0.2f);
        if (ok && fonts_due) {
            setup_step_set(1, kStepRunning, nullptr);
            rt_log("[launcher] copying the fonts and system data from the firmware\n");
            char* firmware = absolute(ini.firmware);
            char* data = data_file("");
            size_t dl = strlen(data);
            // data_file("") ends in '/', stripped so the tool gets "/dir" rather than "/dir/". A
            // lone "/" is kept.
            if (dl > 1 && data[dl - 1] == '/') data[dl - 1] = 0;
            // At most 11 entries: python, the tool, four option pairs and the null.
            const char* argv[12];
            size_t n = 0;
            argv[n++] = PLAT_PYTHON;
            argv[n++] = sysdata_abs;
            argv[n++] = "--firmware";
            argv[n++] = firmware;
            if (keys) {
                argv[n++] = "--keys";
                argv[n++] = keys;
            }
            argv[n++] = "--data";
            argv[n++] = data;
            if (hactool_abs) {
                argv[n++] = "--hactool";
                argv[n++] = hactool_abs;
            }
            argv[n] = nullptr;
            char* log_path = setup_aprintf("%s/sysdata.log", logs);
            // The fonts step owns 0.2 to 0.25; the build owns the rest through build_progress.
            ok = setup_run_tool(1, argv, log_path, 0.2f, 0.25f);
            if (ok && !setup_is_file(kFontFile)) {
                setup_step_failed(1, "The fonts weren't copied", "Check the firmware folder and prod.keys.", log_path);
                ok = false;
            }
            if (ok) setup_step_set(1, kStepDone, "shared fonts and system data copied");
            free(log_path);
            free(data);
            free(firmware);
        }
        free(setup_abs);
        free(sysdata_abs);
        free(hactool_abs);
        free(keys);
    }
    if (ok && !fonts_due) setup_step_set(1, kStepAlreadyDone, "already there");
    if (ok) {
        g.progress.store(0.25f);
        // The build runs only when the game library is absent. Its inputs are checked first, so a
        // missing one fails step 2 with all their names.
        if (gamelib_present(game)) {
            setup_step_set(2, kStepAlreadyDone, "already built");
        } else {
            setup_step_set(2, kStepRunning, "Starting...");
            MissingTools missing = {};
            missing_builder_inputs(&missing);
            if (missing.count > 0) {
                missing_failed(2, "The recompiler isn't there", missing);
                ok = false;
            } else {
                GamebuildOptions opt = {};
                int cores = plat_cpu_count();
                long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
                // Physical memory in MiB, from page count times page size. It is 0 when sysconf
                // fails, which drops both job counts to 1 unless RAVOVE_BUILD_JOBS sets jobs.
                uint64_t mib = pages > 0 && page > 0 ? (uint64_t)pages * (uint64_t)page / (1024 * 1024) : 0;
                setup_build_jobs(cores, mib, env_get("RAVOVE_BUILD_JOBS"), &opt.jobs, &opt.jobs_after_generation);
                opt.keep_object_cache = g_settings.keep_obj_cache != 0;
                opt.progress = build_progress;
                rt_log("[launcher] recompiling the game code (%d jobs)\n", opt.jobs);
                char err[512] = {};
                if (!gamebuild_run(game, &opt, err, sizeof err)) {
                    ok = false;
                    // A cancelled build records no failure. ok stays false, so the state is not
                    // set to done.
                    if (!g.cancel.load()) {
                        char* title = setup_aprintf("The game code didn't build: %s", err);
                        setup_step_failed(2, title,
                                          "Make sure there are about 4 GB of disk space and 4 GB of memory free, "
                                          "then try again. If it keeps happening, report it on GitHub with the log.",
                                          plat_log_path());
                        free(title);
                    }
                } else {
                    setup_step_set(2, kStepDone, "built");
                }
            }
        }
    }
    // Done only when every step passed. On a failure, setup_step_failed has already stored
    // kSetupError, and a cancel leaves the state as it was.
    if (ok) {
        g.progress.store(1.0f);
        g.state.store(kSetupDone);
    }
    free(logs);
    free(game_abs);
    launcher_ini_free(&ini);
}
