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
    if (n < 2 || text[n - 1] != '\n' || text[0] != '/') return false;
    size_t len = n - 1;
    if (len > kPlatPickPathMax || memchr(text, '\n', len) || memchr(text, 0, len)) return false;
    memcpy(out, text, len);
    out[len] = 0;
    struct stat st;
    return stat(out, &st) == 0 && S_ISREG(st.st_mode);
}

void finish(PlatPickState state, const char* path) {
    std::lock_guard<std::mutex> hold(g_pick.lock);
    g_pick.state = state;
    snprintf(g_pick.path, sizeof g_pick.path, "%s", state == PLAT_PICK_CHOSEN ? path : "");
}

void* run_dialog(void*) {
    char folder[4096];
    const char* tmp = env_get("TMPDIR");
    if (snprintf(folder, sizeof folder, "%s/corvale-pick-XXXXXX", tmp && *tmp == '/' ? tmp : "/tmp") >=
            (int)sizeof folder ||
        !mkdtemp(folder)) {
        rt_log("[platform] the file dialog has no folder for its answer\n");
        finish(PLAT_PICK_FAILED, nullptr);
        return nullptr;
    }
    char answer[4200];
    snprintf(answer, sizeof answer, "%s/answer", folder);
    const char* argv[] = {g_pick.program, "--file-selection", g_pick.title, g_pick.filter,
                          "--file-filter=All files | *", nullptr};
    int code = plat_child_exit(plat_spawn_split(argv, answer, nullptr), true);
    char* text = nullptr;
    size_t n = 0;
    char path[kPlatPickPathMax + 1] = {};
    PlatPickState state = PLAT_PICK_FAILED;
    if (code == 1) {
        state = PLAT_PICK_CANCELLED;
    } else if (code == 0 && plat_read_file(AT_FDCWD, answer, O_NOFOLLOW, kAnswerMax, &text, &n) &&
               answer_path(text, n, path)) {
        state = PLAT_PICK_CHOSEN;
    } else {
        rt_log("[platform] the file dialog ended with %d and no usable file\n", code);
    }
    free(text);
    plat_remove_tree(folder);
    finish(state, path);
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
    if (g_pick.state == PLAT_PICK_RUNNING) return false;
    memcpy(g_pick.program, program, sizeof program);
    snprintf(g_pick.title, sizeof g_pick.title, "--title=%s", title ? title : "");
    snprintf(g_pick.filter, sizeof g_pick.filter, "--file-filter=%s | %s", filter_name ? filter_name : "",
             pattern ? pattern : "*");
    if (!plat_thread_detached(run_dialog, nullptr)) {
        rt_log("[platform] the file dialog's worker cannot start\n");
        return false;
    }
    g_pick.state = PLAT_PICK_RUNNING;
    g_pick.path[0] = 0;
    return true;
}

PlatPickState plat_file_pick_take(char* path, size_t size) {
    std::lock_guard<std::mutex> hold(g_pick.lock);
    PlatPickState state = g_pick.state;
    if (size > 0) path[0] = 0;
    if (state == PLAT_PICK_NONE || state == PLAT_PICK_RUNNING) return state;
    g_pick.state = PLAT_PICK_NONE;
    if (state == PLAT_PICK_CHOSEN) {
        if (strlen(g_pick.path) >= size) return PLAT_PICK_FAILED;
        memcpy(path, g_pick.path, strlen(g_pick.path) + 1);
    }
    return state;
}
