/*
 * Decides from a SetupReadiness whether the game can start, and picks the status line and button
 * label to show. It also builds an error report that ends with the log's tail, and writes keys,
 * firmware, tarvo and game sources into the launcher settings, either from a pipe-separated string
 * or by looking in known emulator folders. setup_saver_step saves pending settings a short wait
 * per call, backing off kSaveRetryNs after a failure. setup_saver_line then reads the same
 * SetupSaver to tell the user.
 */
#include "setup/setup_screen_logic.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "diag/log.h"
#include "mods/update_check.h"
#include "online/tarvo_config.h"
#include "platform/plat.h"
#include "setup/launcher_ini.h"
#include "setup/setup_text.h"

namespace {

constexpr size_t kTailBytes = 6000;
constexpr int kTailLines = 41;
// A frame waits this long for another writer of launcher.ini: about half a
// frame; a failed save is tried again after the pause.
constexpr int kFrameSaveWaitMs = 8;
// Half a second in nanoseconds, which matches the "twice a second" in the log line.
constexpr uint64_t kSaveRetryNs = 500000000ull;

// The last bytes of the log at path (at most kTailBytes; when the file is
// longer, from the first line break on), cut to its last kTailLines lines; a
// heap string, empty when the file cannot be read. Opened so that a FIFO or
// device never blocks.
char* log_tail(const char* path) {
    // One byte more than kTailBytes, so a full read still leaves room for out[n] = 0.
    char* out = (char*)calloc(kTailBytes + 1, 1);
    if (!out) setup_out_of_memory();
    int fd = path[0] ? plat_open_regular(AT_FDCWD, path, O_RDONLY) : -1;
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_size <= 0) {
        if (fd >= 0) close(fd);
        return out;
    }
    uint64_t size = (uint64_t)st.st_size;
    // A 10000-byte log gives from = 4000, so the last 6000 bytes are read; a 500-byte log is read
    // whole from 0.
    uint64_t from = size > kTailBytes ? size - kTailBytes : 0;
    long long n = plat_pread(fd, out, size - from, from);
    close(fd);
    if (n <= 0) {
        out[0] = 0;
        return out;
    }
    out[n] = 0;
    char* start = out;
    if (from > 0) {
        // The first line may be cut: the tail starts after it.
        char* nl = strchr(out, '\n');
        // With no line break in the chunk, start moves to the end and the tail is empty.
        start = nl ? nl + 1 : out + n;
    }
    // The last kTailLines lines: a final line break ends the last line and is
    // not counted as the start of another.
    char* end = out + n;
    int breaks = 0;
    // Scanning back from "a\nb\nc\n" with a limit of 2 skips the final break, counts the one after
    // b, then the one after a, and keeps "b\nc\n".
    for (char* p = end - 1; p >= start; p--) {
        if (*p != '\n' || p == end - 1) continue;
        if (++breaks == kTailLines) {
            start = p + 1;
            break;
        }
    }
    // The +1 also moves the terminating zero.
    memmove(out, start, (size_t)(end - start) + 1);
    return out;
}

// Copies the first base/name that exists as a folder or file into out. Candidates too long for
// kLauncherPathSize are skipped, and out is left untouched when none matches.
void first_found(char* out, size_t size, const char* base, const char* const* names, size_t count, bool folder) {
    for (size_t i = 0; i < count; i++) {
        char path[kLauncherPathSize];
        if (snprintf(path, sizeof path, "%s/%s", base, names[i]) >= (int)sizeof path) continue;
        if (folder ? setup_is_folder(path) : setup_is_file(path)) {
            snprintf(out, size, "%s", path);
            return;
        }
    }
}

}  // namespace

bool setup_can_start(const SetupReadiness& r) {
    // The config matters only once one has been chosen.
    bool config_fine = !r.config_chosen || r.config_ok;
    if (!config_fine || r.source_count == 0) return false;
    // An existing setup needs no check of the sources, keys or firmware.
    if (r.already_set_up) return true;
    // A fresh setup needs usable sources, plus either the font already present or keys and
    // firmware to take it from.
    return r.sources_ok && (r.font_present || (r.keys_ok && r.firmware_ok));
}

const char* setup_ready_line(const SetupReadiness& r, bool can_start, bool* green) {
    *green = can_start;
    if (can_start)
        return r.already_set_up && r.font_present ? "Everything is set up."
                                                  : "Ready to set up: the first time takes a while.";
    if (r.source_count == 0) return "Add your game: its NSP / XCI, or the folder with the decrypted files.";
    if (!r.sources_ok) return "One of the game files or folders can't be used.";
    if (r.config_chosen && !r.config_ok) {
        // Static, so the returned text outlives the call; each call rewrites it.
        static char line[128];
        snprintf(line, sizeof line, "Choose your %s config (tarvo-config.json).", kTarvoServerName);
        return line;
    }
    return "Choose prod.keys and the firmware: the fonts come from there.";
}

const char* setup_start_label(const SetupReadiness& r) {
    return r.already_set_up && r.font_present ? "Play" : "Setup";
}

char* setup_error_details(const char* title, const char* hint, const char* log_path) {
    if (!log_path) log_path = "";
    char* tail = log_tail(log_path);
    // The log header is printed only when the tail has text.
    char* text = setup_aprintf("corvale %s: setup stopped.\n%s\n%s\nLog: %s\n%s%s", kReleaseVersion,
                               title ? title : "", hint ? hint : "", log_path[0] ? log_path : "(none)",
                               tail[0] ? "--- the end of the log ---\n" : "", tail);
    free(tail);
    return text;
}

// For example, "game=/a.nsp|game=|keys=/k" clears all sources, adds /a.nsp, skips the empty game
// entry and sets keys to /k. An item without '=' gets an empty value, and unknown names are
// ignored.
void setup_auto_apply(const char* value) {
    launcher_ini_clear_sources();
    const char* p = value;
    for (;;) {
        const char* end = strchr(p, '|');
        size_t len = end ? (size_t)(end - p) : strlen(p);
        char* item = (char*)malloc(len + 1);
        if (!item) setup_out_of_memory();
        memcpy(item, p, len);
        item[len] = 0;
        char* eq = strchr(item, '=');
        const char* v = "";
        if (eq) {
            *eq = 0;
            v = eq + 1;
        }
        if (strcmp(item, "game") == 0) {
            if (v[0]) launcher_ini_add_source(v);
        }
        else if (strcmp(item, "keys") == 0) launcher_ini_set_path(kIniKeys, v);
        else if (strcmp(item, "firmware") == 0) launcher_ini_set_path(kIniFirmware, v);
        else if (strcmp(item, "tarvo") == 0) launcher_ini_set_path(kIniTarvo, v);
        free(item);
        if (!end) break;
        p = end + 1;
    }
}

bool setup_autodetect(const char* data_home, const char* home) {
    static const char* const kKeys[] = {"Ryujinx/system/prod.keys", "yuzu/keys/prod.keys", "suyu/keys/prod.keys",
                                        "eden/keys/prod.keys", "citron/keys/prod.keys"};
    static const char* const kHomeKeys[] = {".switch/prod.keys"};
    static const char* const kFirmware[] = {"Ryujinx/bis/system/Contents/registered",
                                            "yuzu/nand/system/Contents/registered",
                                            "eden/nand/system/Contents/registered"};
    LauncherIni ini;
    launcher_ini_copy(&ini);
    char base[kLauncherPathSize] = {};
    // Uses data_home only when it is an absolute path, else home/.local/share; with neither, base
    // stays empty and only ~/.switch is tried for keys.
    if (data_home && data_home[0] == '/') snprintf(base, sizeof base, "%s", data_home);
    else if (home && home[0] == '/') snprintf(base, sizeof base, "%s/.local/share", home);
    char keys[kLauncherPathSize] = {}, firmware[kLauncherPathSize] = {};
    // Paths already set in launcher.ini are never replaced.
    if (!ini.keys[0]) {
        if (base[0]) first_found(keys, sizeof keys, base, kKeys, sizeof kKeys / sizeof *kKeys, false);
        if (!keys[0] && home && home[0] == '/') first_found(keys, sizeof keys, home, kHomeKeys, 1, false);
    }
    if (!ini.firmware[0] && base[0])
        first_found(firmware, sizeof firmware, base, kFirmware, sizeof kFirmware / sizeof *kFirmware, true);
    launcher_ini_free(&ini);
    bool found = false;
    // found is true only when a launcher_ini_set_path call returned true.
    if (keys[0]) found |= launcher_ini_set_path(kIniKeys, keys);
    if (firmware[0]) found |= launcher_ini_set_path(kIniFirmware, firmware);
    return found;
}

// An existing folder is returned as is. Otherwise its parent is returned, "/x" gives "/", and a
// path with no slash, or a null one, gives home.
void setup_dialog_folder(const char* path, const char* home, char* out, size_t size) {
    if (size == 0) return;
    out[0] = 0;
    if (path && path[0] && setup_is_folder(path)) {
        snprintf(out, size, "%s", path);
        return;
    }
    const char* slash = path ? strrchr(path, '/') : nullptr;
    if (slash && slash > path) {
        snprintf(out, size, "%.*s", (int)(slash - path), path);
        return;
    }
    if (slash) {
        snprintf(out, size, "/");
        return;
    }
    snprintf(out, size, "%s", home ? home : "");
}

const char* setup_dialogs_note(bool dialogs, bool zenity) {
    // nullptr means no note is needed.
    if (dialogs) return nullptr;
    if (!zenity)
        return "\"Browse...\" and the add buttons need zenity: type the path, or install zenity for file dialogs "
               "(sudo apt-get install zenity).";
    return "\"Browse...\" and the add buttons need a desktop session's file dialogs: type the path.";
}

// Returns true once nothing is unsaved. After a failure, calls before retry_ns do nothing unless
// forced.
bool setup_saver_step(SetupSaver* s, uint64_t now_ns, bool forced) {
    if (!launcher_ini_unsaved()) return true;
    if (s->failures && !forced && now_ns < s->retry_ns) return false;
    if (launcher_ini_save_within(kFrameSaveWaitMs)) {
        if (s->failures) rt_log("[launcher] %s saved after %u failed tries\n", kLauncherIniName, s->failures);
        *s = {};
        // Still false when launcher_ini_unsaved reports changes after the save.
        return !launcher_ini_unsaved();
    }
    // errno from the failed save is kept for setup_saver_line, and only the first failure is
    // logged.
    s->error = errno;
    if (s->failures++ == 0)
        rt_log("[launcher] %s could not be saved (%s): trying again twice a second\n", kLauncherIniName,
               strerror(s->error));
    s->retry_ns = now_ns + kSaveRetryNs;
    return false;
}

const char* setup_saver_line(const SetupSaver& s, char* out, size_t size) {
    if (!s.failures || size == 0) return nullptr;
    // EWOULDBLOCK is taken to mean another writer holds launcher.ini.
    if (s.error == EWOULDBLOCK)
        snprintf(out, size, "Your changes are not saved yet: another program is writing %s. Trying again...",
                 kLauncherIniName);
    else
        snprintf(out, size, "Your changes could not be saved in %s (%s). Trying again...", kLauncherIniName,
                 strerror(s.error));
    return out;
}

void setup_trim(char* text) {
    size_t start = 0, n = strlen(text);
    while (text[start] == ' ' || text[start] == '\t') start++;
    while (n > start && (text[n - 1] == ' ' || text[n - 1] == '\t' || text[n - 1] == '\r' || text[n - 1] == '\n'))
        n--;
    memmove(text, text + start, n - start);
    text[n - start] = 0;
}
