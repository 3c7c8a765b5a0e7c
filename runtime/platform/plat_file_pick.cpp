/*
 * Runs zenity file dialogs on detached worker threads, in two ways. The single shared dialog keeps
 * its answer in g_pick under its mutex until plat_file_pick_take collects it. The dialogs of
 * plat_file_pick_show each hand their entries to a caller's function from their own worker. Both
 * kinds of worker go through zenity_answer, which writes zenity's output into a file in a fresh
 * temporary folder, reads it back under a size limit and removes the folder. The answer is then
 * checked before anything is handed over: absolute paths naming a regular file (or a folder, for a
 * folder dialog).
 */
#include "platform/plat_file_pick.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "diag/log.h"
#include "platform/env_settings.h"
#include "platform/plat.h"
#include "platform/plat_dialog.h"

namespace {

// zenity's answer: one path and a line feed.
constexpr uint64_t kAnswerMax = kPlatPickPathMax + 1;

// The state goes from NONE to RUNNING in plat_file_pick_start, to CHOSEN, CANCELLED or FAILED in
// finish, and back to NONE in plat_file_pick_take.
struct PickState {
    std::mutex lock;  // everything below: the worker's answer and the caller's take
    PlatPickState state = PLAT_PICK_NONE;
    char path[kPlatPickPathMax + 1] = {};
    // The running dialog's arguments: written before its worker starts,
    // then read by the worker alone.
    char program[4096] = {};
    char title[512] = {};
    char filter[512] = {};
};
PickState g_pick;

// The chosen file from zenity's output: exactly one line, an absolute path
// of a regular file (a FIFO or device is refused without opening it).
bool answer_path(const char* text, size_t n, char* out) {
    // At least a slash and the line feed are required. For "/a\n", n is 3 and len is 2. The memchr
    // checks reject a second line and an inner NUL.
    if (n < 2 || text[n - 1] != '\n' || text[0] != '/') return false;
    size_t len = n - 1;
    if (len > kPlatPickPathMax || memchr(text, '\n', len) || memchr(text, 0, len)) return false;
    memcpy(out, text, len);
    out[len] = 0;
    struct stat st;
    // stat follows links, so a link to a regular file is taken.
    return stat(out, &st) == 0 && S_ISREG(st.st_mode);
}

void finish(PlatPickState state, const char* path) {
    std::lock_guard<std::mutex> hold(g_pick.lock);
    g_pick.state = state;
    // For any state but CHOSEN, the stored path is emptied.
    snprintf(g_pick.path, sizeof g_pick.path, "%s", state == PLAT_PICK_CHOSEN ? path : "");
}

// Runs zenity with argv, its output into a private folder; the exit code, and
// on 0 the output read back (at most limit bytes) into *text (free()).
int zenity_answer(const char* const* argv, uint64_t limit, char** text, size_t* n) {
    *text = nullptr;
    *n = 0;
    char folder[4096];
    const char* tmp = env_get("TMPDIR");
    // A TMPDIR that is unset or not absolute falls back to /tmp. A folder name that does not fit,
    // or a failed mkdtemp, gives -1, which the callers count as a failure, not a cancel.
    if (snprintf(folder, sizeof folder, "%s/corvale-pick-XXXXXX", tmp && *tmp == '/' ? tmp : "/tmp") >=
            (int)sizeof folder ||
        !mkdtemp(folder)) {
        rt_log("[platform] the file dialog has no folder for its answer\n");
        return -1;
    }
    // Holds the folder name (under 4096 bytes) plus "/answer".
    char answer[4200];
    snprintf(answer, sizeof answer, "%s/answer", folder);
    int code = plat_child_exit(plat_spawn_split(argv, answer, nullptr), true);
    // A failed read turns exit code 0 into -1, so no partial answer is used.
    if (code == 0 && !plat_read_file(AT_FDCWD, answer, O_NOFOLLOW, limit, text, n)) code = -1;
    plat_remove_tree(folder);
    return code;
}

void* run_dialog(void*) {
    // These fields are read without the lock. plat_file_pick_start writes them before this worker
    // exists, and refuses to start again while the state is RUNNING.
    const char* argv[] = {g_pick.program, "--file-selection", g_pick.title, g_pick.filter,
                          "--file-filter=All files | *", nullptr};
    char* text = nullptr;
    size_t n = 0;
    int code = zenity_answer(argv, kAnswerMax, &text, &n);
    char path[kPlatPickPathMax + 1] = {};
    PlatPickState state = PLAT_PICK_FAILED;
    // zenity exits with 1 when the dialog is cancelled or closed.
    if (code == 1) {
        state = PLAT_PICK_CANCELLED;
    } else if (code == 0 && answer_path(text, n, path)) {
        state = PLAT_PICK_CHOSEN;
    } else {
        rt_log("[platform] the file dialog ended with %d and no usable file\n", code);
    }
    free(text);
    finish(state, path);
    return nullptr;
}

// A dialog of plat_file_pick_show: its arguments, owned by its worker.
struct ShowJob {
    char program[4096];
    char title[512];
    char start[4200];
    char filter[512];
    bool folders, multiple, has_start, has_filter;
    PlatPickChosen chosen;
    void* ctx;
};

// zenity's answer for a dialog that may return several entries: one per line.
constexpr uint64_t kShowAnswerMax = 1u << 20;

void* run_show(void* arg) {
    ShowJob* job = (ShowJob*)arg;
    // At most nine arguments are added, plus the terminator: --directory and the "All files"
    // filter never come together.
    const char* argv[12];
    int a = 0;
    argv[a++] = job->program;
    argv[a++] = "--file-selection";
    argv[a++] = job->title;
    if (job->folders) argv[a++] = "--directory";
    if (job->multiple) {
        argv[a++] = "--multiple";
        argv[a++] = "--separator=\n";
    }
    if (job->has_start) argv[a++] = job->start;
    if (job->has_filter) argv[a++] = job->filter;
    if (!job->folders) argv[a++] = "--file-filter=All files | *";
    argv[a] = nullptr;
    char* text = nullptr;
    size_t n = 0;
    int code = zenity_answer(argv, kShowAnswerMax, &text, &n);
    // Without this, the final line feed would leave an empty last line, which fails the len > 0
    // test.
    if (code == 0 && n > 0 && text[n - 1] == '\n') n--;  // the answer's last line break
    if (code == 0 && n > 0 && memchr(text, 0, n) == nullptr) {
        // Every line must be a usable entry, or none is taken.
        bool usable = true;
        // The first pass only checks every line; the second runs only if all passed and calls the
        // function. For "/a\n/missing", the check fails on the second line and nothing is
        // delivered.
        for (int pass = 0; pass < 2 && usable; pass++) {
            for (char* line = text; usable && line < text + n;) {
                char* end = (char*)memchr(line, '\n', (size_t)(text + n - line));
                if (!end) end = text + n;
                size_t len = (size_t)(end - line);
                char path[kPlatPickPathMax + 1];
                struct stat st;
                usable = len > 0 && len <= kPlatPickPathMax && line[0] == '/';
                if (usable) {
                    memcpy(path, line, len);
                    path[len] = 0;
                    usable = stat(path, &st) == 0 && (job->folders ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode));
                }
                if (usable && pass == 1) job->chosen(job->ctx, path);
                // When end is text + n, line goes one past the answer and the loop condition stops
                // it.
                line = end + 1;
            }
        }
        if (!usable) rt_log("[platform] the file dialog's answer holds an entry that cannot be used\n");
    } else if (code != 1) {
        rt_log("[platform] the file dialog ended with %d and no usable answer\n", code);
    }
    free(text);
    // The closing null call is made whatever happened, so ctx must stay valid until then. After
    // it, the worker frees its job.
    job->chosen(job->ctx, nullptr);
    free(job);
    return nullptr;
}

}  // namespace

bool plat_file_pick_available() {
    char program[4096];
    return plat_dialogs_available() && plat_find_program("zenity", program, sizeof program);
}

bool plat_file_pick_start(const char* title, const char* filter_name, const char* pattern) {
    char program[4096];
    if (!plat_dialogs_available() || !plat_find_program("zenity", program, sizeof program)) return false;
    std::lock_guard<std::mutex> hold(g_pick.lock);
    // A finished but untaken answer is dropped by a new start (path is emptied below).
    if (g_pick.state == PLAT_PICK_RUNNING) return false;
    memcpy(g_pick.program, program, sizeof program);
    snprintf(g_pick.title, sizeof g_pick.title, "--title=%s", title ? title : "");
    snprintf(g_pick.filter, sizeof g_pick.filter, "--file-filter=%s | %s", filter_name ? filter_name : "",
             pattern ? pattern : "*");
    if (!plat_thread_detached(run_dialog, nullptr)) {
        rt_log("[platform] the file dialog's worker cannot start\n");
        return false;
    }
    // The state is set after the worker starts, but still under the lock. The worker's finish
    // takes that lock, so it cannot land before RUNNING and be overwritten.
    g_pick.state = PLAT_PICK_RUNNING;
    g_pick.path[0] = 0;
    return true;
}

PlatPickState plat_file_pick_take(char* path, size_t size) {
    std::lock_guard<std::mutex> hold(g_pick.lock);
    PlatPickState state = g_pick.state;
    // path is emptied first, unless size is 0.
    if (size > 0) path[0] = 0;
    if (state == PLAT_PICK_NONE || state == PLAT_PICK_RUNNING) return state;
    g_pick.state = PLAT_PICK_NONE;
    if (state == PLAT_PICK_CHOSEN) {
        // The answer is already consumed (the state is back to NONE). A path that does not fit
        // gives FAILED and leaves path as "".
        if (strlen(g_pick.path) >= size) return PLAT_PICK_FAILED;
        memcpy(path, g_pick.path, strlen(g_pick.path) + 1);
    }
    return state;
}

bool plat_file_pick_show(const PlatPickRequest& r, PlatPickChosen chosen, void* ctx) {
    // calloc leaves every flag false.
    ShowJob* job = (ShowJob*)calloc(1, sizeof(ShowJob));
    if (!job) return false;
    if (!plat_dialogs_available() || !plat_find_program("zenity", job->program, sizeof job->program)) {
        free(job);
        return false;
    }
    snprintf(job->title, sizeof job->title, "--title=%s", r.title ? r.title : "");
    job->folders = r.folders;
    job->multiple = r.multiple;
    // zenity starts inside a folder named with a trailing slash.
    size_t start_len = r.start_folder ? strlen(r.start_folder) : 0;
    // 12 covers "--filename=" (11 characters) and a possible added slash, so the snprintf below
    // never cuts the folder name.
    job->has_start = start_len > 0 && start_len + 12 < sizeof job->start;
    if (job->has_start)
        snprintf(job->start, sizeof job->start, "--filename=%s%s", r.start_folder,
                 r.start_folder[start_len - 1] == '/' ? "" : "/");
    // A filter needs both a name and a pattern, and is never used for a folder dialog.
    job->has_filter = r.filter_name && r.pattern && !r.folders;
    if (job->has_filter) snprintf(job->filter, sizeof job->filter, "--file-filter=%s | %s", r.filter_name, r.pattern);
    job->chosen = chosen;
    job->ctx = ctx;
    // Once the worker starts, it owns job and frees it; only a failed start frees it here.
    if (!plat_thread_detached(run_show, job)) {
        rt_log("[platform] the file dialog's worker cannot start\n");
        free(job);
        return false;
    }
    return true;
}
