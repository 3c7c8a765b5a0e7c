#include "setup/launcher_ini.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>

#include "config/file_replace.h"
#include "diag/log.h"
#include "platform/plat.h"
#include "setup/setup_text.h"

namespace {

constexpr size_t kLineMax = kLauncherPathSize - 1;  // characters of one line
constexpr uint64_t kFileMax = 16u << 20;           // launcher.ini read at most

struct LauncherIniState {
    std::mutex lock;
    LauncherIni ini = {nullptr, 0, {}, {}, {}, 1};
    // The last load found a launcher.ini it could not read whole (too large,
    // not a regular file): a save would put the record's few lines in place of
    // everything the file holds, so it is refused.
    bool unread = false;
};
LauncherIniState g_ini;

void clear(LauncherIni* ini) {
    for (uint32_t i = 0; i < ini->source_count; i++) free(ini->sources[i]);
    free(ini->sources);
    ini->sources = nullptr;
    ini->source_count = 0;
    ini->keys[0] = ini->firmware[0] = ini->tarvo[0] = 0;
    ini->update_check = 1;
}

void append_source(LauncherIni* ini, const char* path) {
    char** grown = (char**)realloc(ini->sources, (ini->source_count + 1) * sizeof(char*));
    if (!grown) setup_out_of_memory();
    ini->sources = grown;
    ini->sources[ini->source_count++] = setup_strdup(path);
}

char* path_field(LauncherIni* ini, LauncherIniPath which) {
    switch (which) {
    case kIniKeys: return ini->keys;
    case kIniFirmware: return ini->firmware;
    case kIniTarvo: return ini->tarvo;
    }
    return nullptr;
}

bool blank(char c) { return c == ' ' || c == '\r' || c == '\n'; }

// [*b, *e) with leading blanks and trailing blanks, CR and LF removed (tabs stay).
void trim(const char** b, const char** e) {
    while (*b < *e && **b == ' ') (*b)++;
    while (*e > *b && blank((*e)[-1])) (*e)--;
}

// One line (without its LF) into the record. A line holding a NUL byte is
// skipped whole: its value would end there and be taken cut.
void parse_line(LauncherIni* ini, const char* line, size_t len) {
    if (len == 0 || line[0] == '#' || memchr(line, 0, len)) return;
    const char* end = line + len;
    const char* eq = (const char*)memchr(line, '=', len);
    if (!eq) return;
    const char *kb = line, *ke = eq, *vb = eq + 1, *ve = end;
    trim(&kb, &ke);
    trim(&vb, &ve);
    char key[16];
    size_t klen = (size_t)(ke - kb);
    if (klen >= sizeof key) return;
    memcpy(key, kb, klen);
    key[klen] = 0;
    char value[kLauncherPathSize];
    size_t vlen = (size_t)(ve - vb);
    memcpy(value, vb, vlen);  // vlen < len <= kLineMax
    value[vlen] = 0;
    // A value with a control byte other than a tab (a stray CR inside) is never taken.
    if (!launcher_value_ok(value, kLineMax)) return;
    if (strcmp(key, "game") == 0) {
        if (vlen) append_source(ini, value);
    } else if (strcmp(key, "keys") == 0 || strcmp(key, "firmware") == 0 || strcmp(key, "tarvo") == 0) {
        LauncherIniPath which = key[0] == 'k' ? kIniKeys : key[0] == 'f' ? kIniFirmware : kIniTarvo;
        memcpy(path_field(ini, which), value, vlen + 1);
    } else if (strcmp(key, "update_check") == 0) {
        ini->update_check = strtol(value, nullptr, 10) != 0 ? 1 : 0;
    }
}

void parse(LauncherIni* ini, const char* text, size_t size) {
    const char* p = text;
    const char* end = text + size;
    while (p < end) {
        const char* nl = (const char*)memchr(p, '\n', (size_t)(end - p));
        const char* line_end = nl ? nl : end;
        size_t len = (size_t)(line_end - p);
        if (len <= kLineMax) parse_line(ini, p, len);  // a longer line is skipped whole
        p = nl ? nl + 1 : end;
    }
}

}  // namespace

bool launcher_value_ok(const char* value, size_t max_chars) {
    size_t n = 0;
    for (const unsigned char* p = (const unsigned char*)value; *p; p++, n++)
        if ((*p < 0x20 && *p != '\t') || *p == 0x7F) return false;
    return n <= max_chars;
}

void launcher_ini_load() {
    // The file is read before the lock is taken.
    LauncherIni fresh = {nullptr, 0, {}, {}, {}, 1};
    char* text = nullptr;
    size_t size = 0;
    bool unread = false;
    if (plat_read_file(AT_FDCWD, kLauncherIniName, 0, kFileMax, &text, &size)) {
        parse(&fresh, text, size);
        free(text);
    } else if (errno != ENOENT) {
        unread = true;
        rt_log("[launcher] %s could not be read (%s): its paths are not used and it is not rewritten\n",
               kLauncherIniName, errno == EFBIG ? "larger than 16 MiB" : strerror(errno));
    }
    std::lock_guard<std::mutex> hold(g_ini.lock);
    clear(&g_ini.ini);
    g_ini.ini = fresh;
    g_ini.unread = unread;
}

bool launcher_ini_save() {
    bool unread;
    {
        std::lock_guard<std::mutex> hold(g_ini.lock);
        unread = g_ini.unread;
    }
    if (unread) {
        rt_log("[launcher] %s is not rewritten: it could not be read whole\n", kLauncherIniName);
        return false;
    }
    LauncherIni copy;
    launcher_ini_copy(&copy);
    size_t cap = 256 + 3 * kLauncherPathSize;
    for (uint32_t i = 0; i < copy.source_count; i++) cap += strlen(copy.sources[i]) + 8;
    char* text = (char*)malloc(cap);
    if (!text) setup_out_of_memory();
    size_t n = (size_t)snprintf(text, cap, "# corvale setup screen: where your own files are (paths only)\n");
    for (uint32_t i = 0; i < copy.source_count; i++)
        n += (size_t)snprintf(text + n, cap - n, "game=%s\n", copy.sources[i]);
    n += (size_t)snprintf(text + n, cap - n, "keys=%s\nfirmware=%s\ntarvo=%s\nupdate_check=%d\n", copy.keys,
                          copy.firmware, copy.tarvo, copy.update_check ? 1 : 0);
    launcher_ini_free(&copy);
    bool ok = file_replace(kLauncherIniName, text, n, 0644);
    free(text);
    if (!ok) rt_log("[launcher] %s could not be written: %s\n", kLauncherIniName, strerror(errno));
    return ok;
}

void launcher_ini_copy(LauncherIni* out) {
    std::lock_guard<std::mutex> hold(g_ini.lock);
    const LauncherIni& in = g_ini.ini;
    *out = in;
    out->sources = nullptr;
    out->source_count = 0;
    for (uint32_t i = 0; i < in.source_count; i++) append_source(out, in.sources[i]);
}

void launcher_ini_free(LauncherIni* ini) { clear(ini); }

bool launcher_ini_add_source(const char* path) {
    if (!path || !*path || !launcher_value_ok(path, kLineMax - 5)) return false;  // "game=" and the path on one line
    std::lock_guard<std::mutex> hold(g_ini.lock);
    append_source(&g_ini.ini, path);
    return true;
}

bool launcher_ini_remove_source(uint32_t index) {
    std::lock_guard<std::mutex> hold(g_ini.lock);
    LauncherIni& ini = g_ini.ini;
    if (index >= ini.source_count) return false;
    free(ini.sources[index]);
    memmove(&ini.sources[index], &ini.sources[index + 1], (ini.source_count - index - 1) * sizeof(char*));
    ini.source_count--;
    return true;
}

void launcher_ini_clear_sources() {
    std::lock_guard<std::mutex> hold(g_ini.lock);
    LauncherIni& ini = g_ini.ini;
    for (uint32_t i = 0; i < ini.source_count; i++) free(ini.sources[i]);
    free(ini.sources);
    ini.sources = nullptr;
    ini.source_count = 0;
}

bool launcher_ini_set_path(LauncherIniPath which, const char* value) {
    // The longest key ("firmware=") and the path fit on one line.
    if (!value || !launcher_value_ok(value, kLineMax - 9)) return false;
    std::lock_guard<std::mutex> hold(g_ini.lock);
    char* field = path_field(&g_ini.ini, which);
    if (!field) return false;
    snprintf(field, kLauncherPathSize, "%s", value);
    return true;
}

void launcher_ini_set_update_check(bool on) {
    std::lock_guard<std::mutex> hold(g_ini.lock);
    g_ini.ini.update_check = on ? 1 : 0;
}
