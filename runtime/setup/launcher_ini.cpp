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
constexpr int kSaveWaitMs = 10000;                 // a save waits this long for another writer

// One edit of the record, kept until a save has put it in launcher.ini. A
// save reads the file under the temporary's lock and makes these edits to
// what it holds, so that what another process saved meanwhile stays.
enum EditKind : int32_t { kEditAdd, kEditRemove, kEditClear, kEditPath, kEditUpdate };
struct Edit {
    int32_t kind;
    int32_t which;  // kEditPath: the path; kEditUpdate: the switch
    char* value;    // kEditAdd, kEditRemove, kEditPath: a heap string
};

struct LauncherIniState {
    std::mutex lock;
    LauncherIni read = {nullptr, 0, {}, {}, {}, 1};  // launcher.ini as last read or written
    LauncherIni ini = {nullptr, 0, {}, {}, {}, 1};   // that with the unsaved edits made
    Edit* edits = nullptr;                           // the unsaved edits, oldest first
    uint32_t edit_count = 0, edit_capacity = 0;
    std::mutex saving;  // one save at a time: only a save drops edits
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

void copy_record(LauncherIni* out, const LauncherIni& in) {
    *out = in;
    out->sources = nullptr;
    out->source_count = 0;
    for (uint32_t i = 0; i < in.source_count; i++) append_source(out, in.sources[i]);
}

void apply(LauncherIni* ini, const Edit& e) {
    switch (e.kind) {
    case kEditAdd: append_source(ini, e.value); return;
    case kEditRemove:
        // The first source of that path: another process may have removed it
        // or moved it.
        for (uint32_t i = 0; i < ini->source_count; i++)
            if (strcmp(ini->sources[i], e.value) == 0) {
                free(ini->sources[i]);
                memmove(&ini->sources[i], &ini->sources[i + 1], (ini->source_count - i - 1) * sizeof(char*));
                ini->source_count--;
                return;
            }
        return;
    case kEditClear:
        for (uint32_t i = 0; i < ini->source_count; i++) free(ini->sources[i]);
        free(ini->sources);
        ini->sources = nullptr;
        ini->source_count = 0;
        return;
    case kEditPath: snprintf(path_field(ini, (LauncherIniPath)e.which), kLauncherPathSize, "%s", e.value); return;
    case kEditUpdate: ini->update_check = e.which ? 1 : 0; return;
    }
}

// The record readers see: the file as last read or written and the unsaved
// edits made to it. Under g_ini.lock.
void remake_record() {
    clear(&g_ini.ini);
    copy_record(&g_ini.ini, g_ini.read);
    for (uint32_t i = 0; i < g_ini.edit_count; i++) apply(&g_ini.ini, g_ini.edits[i]);
}

// Keeps the edit (taking its value) and makes it to the record. Under g_ini.lock.
void edit(int32_t kind, int32_t which, const char* value) {
    LauncherIniState& g = g_ini;
    if (g.edit_count == g.edit_capacity) {
        uint32_t cap = g.edit_capacity ? 2 * g.edit_capacity : 8;
        Edit* grown = (Edit*)realloc(g.edits, cap * sizeof *grown);
        if (!grown) setup_out_of_memory();
        g.edits = grown;
        g.edit_capacity = cap;
    }
    Edit& e = g.edits[g.edit_count++];
    e = {kind, which, value ? setup_strdup(value) : nullptr};
    apply(&g.ini, e);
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

// The fixed form of a record: a heap block in *out.
void format(const LauncherIni& ini, char** out, size_t* length) {
    size_t cap = 256 + 3 * kLauncherPathSize;
    for (uint32_t i = 0; i < ini.source_count; i++) cap += strlen(ini.sources[i]) + 8;
    char* text = (char*)malloc(cap);
    if (!text) setup_out_of_memory();
    size_t n = (size_t)snprintf(text, cap, "# corvale setup screen: where your own files are (paths only)\n");
    for (uint32_t i = 0; i < ini.source_count; i++)
        n += (size_t)snprintf(text + n, cap - n, "game=%s\n", ini.sources[i]);
    n += (size_t)snprintf(text + n, cap - n, "keys=%s\nfirmware=%s\ntarvo=%s\nupdate_check=%d\n", ini.keys,
                          ini.firmware, ini.tarvo, ini.update_check ? 1 : 0);
    *out = text;
    *length = n;
}

// A save's turn, with the temporary's lock held: launcher.ini as it is now,
// this process's first edit_count edits made to it.
struct SaveTurn {
    const Edit* edits;
    uint32_t edit_count;
    LauncherIni made;
    bool unreadable;  // launcher.ini is there but could not be read whole
};

bool save_make(void* ctx, char** bytes, size_t* length) {
    SaveTurn& t = *(SaveTurn*)ctx;
    char* text = nullptr;
    size_t size = 0;
    if (plat_read_file(AT_FDCWD, kLauncherIniName, 0, kFileMax, &text, &size)) {
        parse(&t.made, text, size);
        free(text);
    } else if (errno != ENOENT) {
        // Never replaced by the record's few lines: it may hold anything.
        t.unreadable = true;
        return false;
    }
    for (uint32_t i = 0; i < t.edit_count; i++) apply(&t.made, t.edits[i]);
    format(t.made, bytes, length);
    return true;
}

// Saves the edits made so far (see launcher_ini_save_within); *unreadable
// tells a launcher.ini that could not be read whole.
bool save_edits(int wait_ms, bool* unreadable) {
    LauncherIniState& g = g_ini;
    std::lock_guard<std::mutex> turn(g.saving);
    SaveTurn t = {nullptr, 0, {nullptr, 0, {}, {}, {}, 1}, false};
    Edit* edits;
    {
        // Edits made while this save runs are added after these and kept.
        std::lock_guard<std::mutex> hold(g.lock);
        t.edit_count = g.edit_count;
        edits = (Edit*)malloc((t.edit_count + 1) * sizeof *edits);
        if (!edits) setup_out_of_memory();
        // Their values stay until this save drops them.
        if (t.edit_count) memcpy(edits, g.edits, t.edit_count * sizeof *edits);
    }
    t.edits = edits;
    bool ok = file_replace_made(kLauncherIniName, 0644, wait_ms, save_make, &t);
    int err = errno;
    free(edits);
    *unreadable = t.unreadable;
    if (!ok) {
        clear(&t.made);
        errno = err;
        return false;
    }
    std::lock_guard<std::mutex> hold(g.lock);
    for (uint32_t i = 0; i < t.edit_count; i++) free(g.edits[i].value);
    if (t.edit_count) memmove(g.edits, g.edits + t.edit_count, (g.edit_count - t.edit_count) * sizeof *g.edits);
    g.edit_count -= t.edit_count;
    clear(&g.read);
    g.read = t.made;
    remake_record();
    return true;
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
    if (plat_read_file(AT_FDCWD, kLauncherIniName, 0, kFileMax, &text, &size)) {
        parse(&fresh, text, size);
        free(text);
    } else if (errno != ENOENT) {
        rt_log("[launcher] %s could not be read (%s): its paths are not used and it is not rewritten\n",
               kLauncherIniName, errno == EFBIG ? "larger than 16 MiB" : strerror(errno));
    }
    std::lock_guard<std::mutex> hold(g_ini.lock);
    clear(&g_ini.read);
    g_ini.read = fresh;
    remake_record();
}

bool launcher_ini_save_within(int wait_ms) {
    bool unreadable;
    return save_edits(wait_ms, &unreadable);
}

bool launcher_ini_save() {
    bool unreadable;
    bool ok = save_edits(kSaveWaitMs, &unreadable);
    if (unreadable)
        rt_log("[launcher] %s is not rewritten: it could not be read whole\n", kLauncherIniName);
    else if (!ok)
        rt_log("[launcher] %s could not be written: %s\n", kLauncherIniName, strerror(errno));
    return ok;
}

bool launcher_ini_unsaved() {
    std::lock_guard<std::mutex> hold(g_ini.lock);
    return g_ini.edit_count > 0;
}

void launcher_ini_copy(LauncherIni* out) {
    std::lock_guard<std::mutex> hold(g_ini.lock);
    copy_record(out, g_ini.ini);
}

void launcher_ini_free(LauncherIni* ini) { clear(ini); }

bool launcher_ini_add_source(const char* path) {
    if (!path || !*path || !launcher_value_ok(path, kLineMax - 5)) return false;  // "game=" and the path on one line
    std::lock_guard<std::mutex> hold(g_ini.lock);
    edit(kEditAdd, 0, path);
    return true;
}

bool launcher_ini_remove_source(uint32_t index) {
    std::lock_guard<std::mutex> hold(g_ini.lock);
    if (index >= g_ini.ini.source_count) return false;
    edit(kEditRemove, 0, g_ini.ini.sources[index]);  // the first of that path: the one at index or its equal
    return true;
}

void launcher_ini_clear_sources() {
    std::lock_guard<std::mutex> hold(g_ini.lock);
    edit(kEditClear, 0, nullptr);
}

bool launcher_ini_set_path(LauncherIniPath which, const char* value) {
    // The longest key ("firmware=") and the path fit on one line.
    if (!value || !launcher_value_ok(value, kLineMax - 9)) return false;
    if (which != kIniKeys && which != kIniFirmware && which != kIniTarvo) return false;
    std::lock_guard<std::mutex> hold(g_ini.lock);
    edit(kEditPath, which, value);
    return true;
}

void launcher_ini_set_update_check(bool on) {
    std::lock_guard<std::mutex> hold(g_ini.lock);
    edit(kEditUpdate, on ? 1 : 0, nullptr);
}
