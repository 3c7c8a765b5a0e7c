#include "mods/update_check.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "config/file_replace.h"
#include "config/json.h"
#include "diag/log.h"
#include "menu/notice.h"
#include "platform/env_settings.h"
#include "platform/plat.h"
#include "platform/plat_link.h"
#include "platform/plat_names.h"

namespace {

constexpr const char* kApiUrl = "https://api.github.com/repos/corvale/corvale/releases/latest";
constexpr const char* kReleasesPage = "https://github.com/corvale/corvale/releases";
constexpr const char* kReleasesHost = "github.com";
constexpr const char* kAnswerMax = "1048576";  // bytes curl may fetch
constexpr uint64_t kAnswerBytes = 1048576;
constexpr size_t kTagShown = 64;                // a tag is cut to this many characters

struct UpdateCheckState {
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
    std::mutex lock;
    char tag[256] = {};
};
UpdateCheckState g_update;

constexpr const char* kIni = "launcher.ini";
// The most of launcher.ini read (as much as the setup reads): a larger file is
// never rewritten by the switch.
constexpr uint64_t kIniReadMax = 16u << 20;
// The menu's switch is saved from the game's frames: a try never waits for
// another writer of launcher.ini, and one that could not save comes again
// twice a second.
constexpr int kFrameWaitMs = 0;
constexpr uint64_t kSaveRetryNs = 500000000ull;

// The switch as last read or set: -1 not read yet, else 0 or 1.
std::atomic<int> g_switch{-1};

// The menu's switch not saved yet (on the menu's thread).
struct SwitchSave {
    int unsaved = -1;   // the value to save; -1 none
    uint64_t retry_ns;  // when the next try is due
    uint32_t failures;  // failed tries since it was set
};
SwitchSave g_save;

// The value of a "key = value" line of launcher.ini ([line, end), without its
// line break) when its key is update_check, else null (comments and other keys).
const char* switch_value(const char* line, const char* end) {
    if (line == end || line[0] == '#') return nullptr;
    const char* eq = (const char*)memchr(line, '=', (size_t)(end - line));
    if (!eq) return nullptr;
    const char* key = line;
    while (key < eq && *key == ' ') key++;
    size_t n = (size_t)(eq - key);
    while (n > 0 && key[n - 1] == ' ') n--;
    if (n != 12 || memcmp(key, "update_check", 12) != 0) return nullptr;
    const char* v = eq + 1;
    while (v < end && *v == ' ') v++;
    return v;
}

// A value's integer; the value ends at the line's end.
bool value_on(const char* v, const char* end) {
    char digits[32];
    size_t n = (size_t)(end - v) < sizeof digits - 1 ? (size_t)(end - v) : sizeof digits - 1;
    memcpy(digits, v, n);
    digits[n] = 0;
    return atoi(digits) != 0;
}

// launcher.ini whole (a regular file of at most kIniReadMax bytes, never a
// FIFO); null with errno set when there is none or it cannot be read.
char* ini_read(size_t* size) {
    char* text = nullptr;
    if (!plat_read_file(AT_FDCWD, kIni, 0, kIniReadMax, &text, size)) return nullptr;
    return text;
}

// update_check from launcher.ini (default on): its integer is not 0.
bool switch_on() {
    size_t size = 0;
    char* text = ini_read(&size);
    bool on = true;
    for (const char* p = text; p && p < text + size;) {
        const char* nl = (const char*)memchr(p, '\n', (size_t)(text + size - p));
        const char* end = nl ? nl : text + size;
        if (const char* v = switch_value(p, end)) on = value_on(v, end);
        p = nl ? nl + 1 : end;
    }
    free(text);
    g_switch.store(on ? 1 : 0);
    return on;
}

void no_answer(const char* why, int code) { rt_log("[update] no answer from GitHub: %s (curl exit %d)\n", why, code); }

// curl's answer, or null after logging why there is none.
char* ask_github(size_t* length) {
    // The data folder is the current folder.
    const char* out = "cache/latest-release.json";
    mkdir("cache", 0755);
    struct stat st;
    if (stat(PLAT_CURL, &st) != 0 || !S_ISREG(st.st_mode)) {
        no_answer("curl not found", -1);
        return nullptr;
    }
    const char* argv[] = {PLAT_CURL, "-fsSL", "--proto", "=https", "--proto-redir", "=https", "--max-filesize",
                          kAnswerMax, "--max-time", "15", "-H", "Accept: application/vnd.github+json", "-A",
                          "corvale/v0.6.1", kApiUrl, nullptr};
    PlatProcess* p = plat_spawn(argv, out, false);
    if (!p) {
        unlink(out);
        no_answer("curl could not be started", -1);
        return nullptr;
    }
    int code = plat_child_exit(p, true);
    if (code != 0) {
        unlink(out);
        no_answer("curl failed", code);
        return nullptr;
    }
    char* text = nullptr;
    if (!plat_read_file(AT_FDCWD, out, O_NOFOLLOW, kAnswerBytes, &text, length)) text = nullptr;
    unlink(out);
    if (!text) no_answer("the answer could not be read", 0);
    return text;
}

void update_check_thread() {
    int64_t own = update_release_rank(kReleaseVersion);
    rt_log("[update] check running (this is %s, rank %lld)\n", kReleaseVersion, (long long)own);
    char tag[256] = {};
    bool have = false;
    const char* given = env_get("RAVOVE_UPDATE_TAGS");
    if (given) {
        snprintf(tag, sizeof tag, "%s", given);
        have = true;
    } else {
        size_t length = 0;
        char* text = ask_github(&length);
        if (text) {
            JsonNode* root = json_parse(text, length);
            const JsonNode* node = json_get(root, "tag_name");
            if (!node) rt_log("[update] the answer has no tag_name\n");
            else if (!json_string(node, nullptr)) rt_log("[update] could not read the tag_name\n");
            else have = snprintf(tag, sizeof tag, "%s", json_string(node, "")) >= 0;
            json_free(root);
            free(text);
        }
    }
    if (have) {
        // Shown on screen and in the log: printable characters only, and not too many.
        tag[kTagShown] = 0;
        for (char* p = tag; *p; p++)
            if (*p < 0x20 || *p > 0x7E) *p = '?';
        int64_t rank = update_release_rank(tag);
        bool newer = rank > own;
        rt_log("[update] latest release %s (rank %lld), this is %s (rank %lld): %s\n", tag, (long long)rank,
               kReleaseVersion, (long long)own, newer ? "newer, will say so" : "not newer, nothing to say");
        if (newer) {
            rt_log("[launcher] a newer release is out: %s (this is %s): %s\n", tag, kReleaseVersion, kReleasesPage);
            {
                std::lock_guard<std::mutex> hold(g_update.lock);
                memcpy(g_update.tag, tag, sizeof tag);
            }
            char notice[300];
            snprintf(notice, sizeof notice, "New version available: %s", tag);
            notice_post(notice, 12.0);
        }
    }
    g_update.finished.store(true);
}

}  // namespace

int64_t update_release_rank(const char* version) {
    const char* p = version[0] == 'v' ? version + 1 : version;
    int64_t parts[3];
    for (int i = 0; i < 3; i++) {
        size_t n = strspn(p, "0123456789");
        if (n == 0 || n > 9) return -1;
        parts[i] = atoll(p);
        p += n;
        if (i < 2) {
            if (*p != '.') return -1;
            p++;
        }
    }
    if (parts[1] >= 4096 || parts[2] >= 4096 || parts[0] >= (1ll << 37)) return -1;
    return (((parts[0] << 24) + (parts[1] << 12) + parts[2]) << 1) + (*p == 0 ? 1 : 0);
}

namespace {

// The switch is read from launcher.ini, or taken as last stored.
void start(bool read_switch) {
    if (g_update.started.load()) {
        rt_log("[update] check not started again: it already runs or ran\n");
        return;
    }
    if (env_get("RAVOVE_NO_UPDATE_CHECK") && !env_get("RAVOVE_UPDATE_TAGS")) {
        rt_log("[update] check off: RAVOVE_NO_UPDATE_CHECK is set\n");
        return;
    }
    if (read_switch ? !switch_on() : g_switch.load() != 1) {
        rt_log("[update] check off: \"Check for updates\" is turned off\n");
        return;
    }
    if (g_update.started.exchange(true)) {
        rt_log("[update] check not started again: it already runs or ran\n");
        return;
    }
    rt_log("[update] check starting (at %.1f s)\n", notice_now_seconds());
    std::thread(update_check_thread).detach();
}

}  // namespace

void update_check_start() { start(true); }

bool update_check_started() { return g_update.started.load(); }

bool update_check_finished() { return g_update.finished.load(); }

bool update_latest_tag(char* out, size_t size) {
    std::lock_guard<std::mutex> hold(g_update.lock);
    if (!g_update.tag[0] || size == 0) return false;
    snprintf(out, size, "%s", g_update.tag);
    return true;
}

void update_open_releases_page() {
    const char* host = kReleasesHost;
    plat_open_link(kReleasesPage, &host, 1);
}

bool update_check_supported() { return true; }

bool update_check_enabled() {
    int known = g_switch.load();
    return known < 0 ? switch_on() : known == 1;
}

namespace {

enum SwitchWrite { SWITCH_SAVED, SWITCH_UNREADABLE, SWITCH_FAILED };

// One try at storing the switch in launcher.ini, waiting wait_ms at most
// for another writer; the file is read while the writer's turn is held, so
// what another writer saved meanwhile stays. SWITCH_FAILED keeps errno.
SwitchWrite write_switch(bool on, int wait_ms) {
    struct Turn {
        bool on;
        bool unreadable;
        int err;
    } turn = {on, false, 0};
    auto make = [](void* ctx, char** out, size_t* length) {
        Turn& t = *(Turn*)ctx;
        // Every other line stays as it is, whatever its length; the switch's
        // own lines are replaced by one at the end. A file that cannot be
        // read whole is left alone.
        size_t size = 0;
        char* bytes = ini_read(&size);
        if (!bytes && errno != ENOENT) {
            t.unreadable = true;
            t.err = errno;
            return false;
        }
        std::string text;
        text.reserve(size + 16);
        for (const char* p = bytes; p && p < bytes + size;) {
            const char* nl = (const char*)memchr(p, '\n', (size_t)(bytes + size - p));
            const char* end = nl ? nl : bytes + size;
            if (!switch_value(p, end)) {
                text.append(p, (size_t)(end - p));
                text += '\n';
            }
            p = nl ? nl + 1 : end;
        }
        free(bytes);
        text += t.on ? "update_check=1\n" : "update_check=0\n";
        *out = (char*)malloc(text.size() + 1);
        if (!*out) {
            errno = ENOMEM;
            return false;
        }
        memcpy(*out, text.data(), text.size());
        *length = text.size();
        return true;
    };
    if (file_replace_made(kIni, 0644, wait_ms, make, &turn)) return SWITCH_SAVED;
    if (!turn.unreadable) return SWITCH_FAILED;
    rt_log("[update] %s is not rewritten: it could not be read whole (%s)\n", kIni,
           turn.err == EFBIG ? "larger than 16 MiB" : strerror(turn.err));
    return SWITCH_UNREADABLE;
}

// The switch is stored: the check starts when it was turned on.
void switch_saved(bool on) {
    g_switch.store(on ? 1 : 0);
    if (on) update_check_start();
}

}  // namespace

bool update_check_set_enabled(bool on) {
    SwitchSave& s = g_save;
    s = {};
    SwitchWrite w = write_switch(on, kFrameWaitMs);
    if (w == SWITCH_SAVED) {
        switch_saved(on);
        return true;
    }
    if (w == SWITCH_UNREADABLE) return false;
    if (errno == EWOULDBLOCK) rt_log("[update] %s is being written by another program: saved later\n", kIni);
    else rt_log("[update] cannot write %s\n", kIni);
    g_switch.store(on ? 1 : 0);  // shown as chosen while it waits
    s.unsaved = on ? 1 : 0;
    s.failures = 1;
    s.retry_ns = plat_now_ns() + kSaveRetryNs;
    return false;
}

bool update_check_switch_step(uint64_t now_ns) {
    SwitchSave& s = g_save;
    if (s.unsaved < 0) return true;
    if (now_ns < s.retry_ns) return false;
    bool on = s.unsaved == 1;
    SwitchWrite w = write_switch(on, kFrameWaitMs);
    if (w == SWITCH_FAILED) {
        s.failures++;
        s.retry_ns = now_ns + kSaveRetryNs;
        return false;
    }
    if (w == SWITCH_SAVED) {
        rt_log("[update] %s saved after %u failed tries\n", kIni, s.failures);
        switch_saved(on);
    } else {
        g_switch.store(-1);  // read from the file again
    }
    s = {};
    return true;
}

void update_check_switch_noted(bool on) {
    g_switch.store(on ? 1 : 0);
    if (on) start(false);
}
