/*
 * Keeps the table of user mods under mods/: one mutex guards a fixed array of up to 128 entries,
 * loaded on first use from mods/mods.ini and then from any other folders found in mods/, with
 * table order as precedence. At boot usermods_romfs_list first carries out removals and
 * replacements left pending, then lists the romfs folder of each mod that is on and records those
 * mods as applied. A mod recorded as applied is neither deleted nor replaced while the process
 * runs: removals wait in mods/.remove-next-boot and replacements in mods/.next. After a crash,
 * usermods_write_crashed records the applied folders, and the next load turns those mods off and
 * keeps their names.
 */
#include "mods/usermods.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "config/file_replace.h"
#include "diag/log.h"
#include "platform/plat.h"

namespace {

// Bounds the entries, the applied records and the pending removals alike; mods past this count,
// from mods.ini or from the folder, are not added.
constexpr int kMaxMods = 128;
// The romfs root is depth 0 and a call returns once depth exceeds this, so folders nested deeper
// than 16 below the root are not read.
constexpr int kScanDepth = 16;  // folders below a mod's romfs that are walked
constexpr const char* kIniHeader =
    "# The installed mods, in order (a later one's files win); 1 = on. The Mods tab writes this.\n";
constexpr const char* kRemoveNext = "mods/.remove-next-boot";
constexpr const char* kNextDir = "mods/.next";

struct ModEntry {
    UserMod mod;
    int64_t romfs_mtime;  // newest change time in the romfs tree (ns)
    // Built only for conflict checks; files_built stays true even when there is no romfs or
    // nothing was found, so the tree is not walked again until entry_free_files.
    char** files;         // sorted romfs-relative paths, built on first need
    int32_t file_count;
    bool files_built;
};

// One record of a mod applied at this boot, as the boot saw it.
struct AppliedMod {
    char folder[96];
    int32_t files;
    uint64_t bytes;
    int64_t mtime;
};

struct UserModsState {
    std::mutex lock;
    ModEntry entries[kMaxMods];
    int32_t count;
    bool loaded;
    // Comma-separated names of the mods turned off after a crashed run; kept for the whole
    // process.
    char crash_text[600];
    // Until set, usermods_changed answers false and usermods_write_crashed writes nothing.
    bool overlays_built;
    AppliedMod applied[kMaxMods];
    int32_t applied_count;
    // Folders whose removal waits for the next boot (they stay out of the table).
    char removing[kMaxMods][96];
    int32_t removing_count;
    uint64_t version;  // grows with each load and each save of the table
};

UserModsState g_mods;

// ---- Small helpers ----

void append_name(char* text, size_t size, const char* name) {
    // A null or empty buffer is ignored and snprintf cuts at size; appending "A" then "B" gives
    // "A, B".
    if (!text || size == 0) return;
    size_t len = strlen(text);
    snprintf(text + len, size - len, "%s%s", len ? ", " : "", name);
}

bool is_dir_nofollow(const char* path) {
    struct stat st;
    return lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Writes bytes as the whole file at path through "<path>.tmp", flushed and
// renamed over the old file (rename replaces it atomically), then the folder
// flushed too.
bool write_file_atomic(const char* path, const char* bytes, size_t len) {
    if (!file_replace(path, bytes, len, 0644)) return false;
    char dir[1300];
    snprintf(dir, sizeof dir, "%s", path);
    // A path without '/' skips the folder flush, and a folder that cannot be opened is skipped
    // too; only the file_replace result decides the answer.
    char* slash = strrchr(dir, '/');
    if (slash) {
        *slash = 0;
        int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd >= 0) {
            fsync(dfd);
            close(dfd);
        }
    }
    return true;
}

// Reads one line of at most max - 1 bytes into buf (line end cut). A longer
// line is read to its end and reported as overlong. False at the end.
bool read_line(FILE* f, char* buf, size_t max, bool* overlong) {
    *overlong = false;
    // With max 256 at most 255 bytes are kept and the rest of the line is still consumed, so the
    // next call starts on the next line. An empty line returns true with an empty buffer; only end
    // of file with nothing read returns false.
    size_t len = 0;
    int c;
    bool any = false;
    while ((c = fgetc(f)) != EOF) {
        any = true;
        if (c == '\n') break;
        if (len + 1 < max)
            buf[len++] = (char)c;
        else
            *overlong = true;
    }
    if (!any) return false;
    while (len > 0 && buf[len - 1] == '\r') len--;
    buf[len] = 0;
    return true;
}

FILE* open_text_nofollow(const char* path) {
    int fd = plat_open_regular(AT_FDCWD, path, O_RDONLY | O_NOFOLLOW);
    if (fd < 0) return nullptr;
    // When fdopen fails the descriptor is closed here, since no FILE owns it yet.
    FILE* f = fdopen(fd, "r");
    if (!f) close(fd);
    return f;
}

// ---- The romfs walk ----

struct ScanList {
    char** items;
    int32_t count;
    int32_t capacity;
};

int str_ptr_compare(const void* a, const void* b) {
    return strcmp(*(char* const*)a, *(char* const*)b);
}

// Walks "<root>[/<prefix>]" without following links: folders recursively (to
// kScanDepth), regular files counted with their sizes and, with a list, their
// relative paths. Names starting with "." are skipped.
void usermods_scan_files(const char* root, const char* prefix, int depth, ScanList* list, int32_t* count,
                         uint64_t* bytes, int64_t* mtime) {
    if (depth > kScanDepth) return;
    char dir_path[4096];
    // A path that does not fit is skipped whole rather than cut.
    if (snprintf(dir_path, sizeof dir_path, "%s%s%s", root, *prefix ? "/" : "", prefix) >= (int)sizeof dir_path)
        return;
    DIR* d = opendir(dir_path);
    if (!d) return;
    while (struct dirent* e = readdir(d)) {
        // This also skips "." and "..", so the walk never climbs out of the tree.
        if (e->d_name[0] == '.') continue;
        char path[4096], rel[4096];
        if (snprintf(path, sizeof path, "%s/%s", dir_path, e->d_name) >= (int)sizeof path) continue;
        if (snprintf(rel, sizeof rel, "%s%s%s", prefix, *prefix ? "/" : "", e->d_name) >= (int)sizeof rel) continue;
        struct stat st;
        // lstat keeps links out: a link is neither a folder nor a regular file, so it is not
        // followed or counted.
        if (lstat(path, &st) != 0) continue;
        // Folders' times count too, so adding or removing a file changes the newest time and with
        // it the mod's signature.
        int64_t t = (int64_t)st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec;
        if (mtime && t > *mtime) *mtime = t;
        if (S_ISDIR(st.st_mode)) {
            usermods_scan_files(root, rel, depth + 1, list, count, bytes, mtime);
        } else if (S_ISREG(st.st_mode)) {
            if (count) (*count)++;
            if (bytes) *bytes += (uint64_t)st.st_size;
            if (list) {
                if (list->count == list->capacity) {
                    int32_t cap = list->capacity ? list->capacity * 2 : 64;
                    char** grown = (char**)realloc(list->items, sizeof(char*) * (size_t)cap);
                    // When growing fails the file is still counted but left out of the list.
                    if (!grown) continue;
                    list->items = grown;
                    list->capacity = cap;
                }
                list->items[list->count++] = strdup(rel);
            }
        }
    }
    closedir(d);
}

void entry_free_files(ModEntry* e) {
    for (int32_t i = 0; i < e->file_count; i++) free(e->files[i]);
    free(e->files);
    e->files = nullptr;
    e->file_count = 0;
    e->files_built = false;
}

void entry_build_files(ModEntry* e) {
    if (e->files_built) return;
    // Set before the romfs check so a mod without romfs is marked built with an empty list.
    e->files_built = true;
    if (!e->mod.has_romfs) return;
    char root[160];
    snprintf(root, sizeof root, "mods/%s/romfs", e->mod.folder);
    ScanList list = {};
    usermods_scan_files(root, "", 0, &list, nullptr, nullptr, nullptr);
    // Sorted so usermods_share_file can compare two lists in one merge walk.
    qsort(list.items, (size_t)list.count, sizeof(char*), str_ptr_compare);
    e->files = list.items;
    e->file_count = list.count;
}

bool usermods_share_file(ModEntry* a, ModEntry* b) {
    entry_build_files(a);
    entry_build_files(b);
    int32_t i = 0, j = 0;
    // Merge walk: with {"a", "c"} and {"b", "c"}, "a" < "b" moves i, "c" > "b" moves j, then "c"
    // equals "c" and the answer is true.
    while (i < a->file_count && j < b->file_count) {
        int c = strcmp(a->files[i], b->files[j]);
        if (c == 0) return true;
        if (c < 0)
            i++;
        else
            j++;
    }
    return false;
}

// ---- mod.info ----

void copy_field(char* dst, size_t size, const char* value) {
    size_t n = 0;
    for (const char* p = value; *p && n + 1 < size; p++) {
        // The two characters backslash and n become one line break; a lone trailing backslash is
        // copied as is. Output is cut at size - 1.
        if (p[0] == '\\' && p[1] == 'n') {
            dst[n++] = '\n';
            p++;
        } else {
            dst[n++] = *p;
        }
    }
    dst[n] = 0;
}

// A missing or unreadable mod.info leaves the info as it is, so the name stays the folder name set
// by usermods_add. Keys match exactly, split at the first '='; a key given twice keeps its last
// value.
void read_mod_info(const char* folder, ModInfo* info) {
    char path[160];
    snprintf(path, sizeof path, "mods/%s/mod.info", folder);
    FILE* f = open_text_nofollow(path);
    if (!f) return;
    char line[2048];
    bool overlong;
    while (read_line(f, line, sizeof line, &overlong)) {
        // A line of 2048 bytes or more is skipped whole rather than read cut.
        if (overlong) continue;
        char* eq = strchr(line, '=');
        if (!eq) continue;
        *eq = 0;
        const char* key = line;
        const char* value = eq + 1;
        if (!strcmp(key, "name")) {
            if (*value) copy_field(info->name, sizeof info->name, value);
        } else if (!strcmp(key, "author")) {
            copy_field(info->author, sizeof info->author, value);
        } else if (!strcmp(key, "category")) {
            copy_field(info->category, sizeof info->category, value);
        } else if (!strcmp(key, "license")) {
            // Tags (from "<" to the next ">") go.
            size_t n = 0;
            // At most 63 characters are kept; "<b>MIT</b>" becomes "MIT", and a '<' with no '>'
            // after it ends the value.
            for (const char* p = value; *p && n < 63; p++) {
                if (*p == '<') {
                    const char* close = strchr(p, '>');
                    if (!close) break;
                    p = close;
                    continue;
                }
                info->license[n++] = *p;
            }
            info->license[n] = 0;
        } else if (!strcmp(key, "version")) {
            copy_field(info->version, sizeof info->version, value);
        } else if (!strcmp(key, "url")) {
            copy_field(info->url, sizeof info->url, value);
        } else if (!strcmp(key, "description")) {
            copy_field(info->description, sizeof info->description, value);
        } else if (!strcmp(key, "gamebanana")) {
            // A value that is not a number gives 0, which usermods_write_info then leaves out.
            info->site_id = (int32_t)strtol(value, nullptr, 10);
        }
    }
    fclose(f);
}

// Appends "key=value\n" with line breaks stored as "\n" and no carriage returns.
void info_line(char* out, size_t size, size_t* len, const char* key, const char* value) {
    // An empty value writes no line at all. The loop keeps three bytes free so an escaped pair
    // still leaves room for the terminator.
    if (!*value || *len >= size) return;
    int n = snprintf(out + *len, size - *len, "%s=", key);
    if (n < 0) return;
    *len = *len + (size_t)n < size ? *len + (size_t)n : size;
    for (const char* p = value; *p && *len + 3 < size; p++) {
        if (*p == '\r') continue;
        if (*p == '\n') {
            out[(*len)++] = '\\';
            out[(*len)++] = 'n';
        } else {
            out[(*len)++] = *p;
        }
    }
    if (*len + 1 < size) out[(*len)++] = '\n';
    out[*len < size ? *len : size - 1] = 0;
}

// ---- The table ----

int32_t find_folder(const char* folder) {
    for (int32_t i = 0; i < g_mods.count; i++)
        if (!strcmp(g_mods.entries[i].mod.folder, folder)) return i;
    return -1;
}

bool is_removing(const char* folder) {
    for (int32_t i = 0; i < g_mods.removing_count; i++)
        if (!strcmp(g_mods.removing[i], folder)) return true;
    return false;
}

void usermods_add(const char* folder, uint8_t on) {
    // Refuses when the table is full, the name is not a plain folder name, the folder is already
    // listed or its removal is pending.
    if (g_mods.count >= kMaxMods || !usermods_folder_ok(folder) || find_folder(folder) >= 0 || is_removing(folder))
        return;
    char path[160];
    snprintf(path, sizeof path, "mods/%s", folder);
    if (!is_dir_nofollow(path)) return;  // a link to a folder is not a mod
    ModEntry* e = &g_mods.entries[g_mods.count++];
    memset(e, 0, sizeof *e);
    snprintf(e->mod.folder, sizeof e->mod.folder, "%s", folder);
    snprintf(e->mod.info.name, sizeof e->mod.info.name, "%s", folder);
    e->mod.on = on ? 1 : 0;
    read_mod_info(folder, &e->mod.info);
    snprintf(path, sizeof path, "mods/%s/romfs", folder);
    e->mod.has_romfs = is_dir_nofollow(path);
    // Counts files, bytes and the newest time without building the path list, which waits for a
    // conflict check.
    if (e->mod.has_romfs)
        usermods_scan_files(path, "", 0, nullptr, &e->mod.romfs_files, &e->mod.romfs_bytes, &e->romfs_mtime);
    snprintf(path, sizeof path, "mods/%s/exefs", folder);
    e->mod.has_exefs = is_dir_nofollow(path);
}

void usermods_save() {
    g_mods.version++;
    mkdir("mods", 0755);
    // 100 bytes per entry holds the longest line: 95 name bytes plus "=1" and a line break make
    // 98.
    size_t cap = strlen(kIniHeader) + (size_t)g_mods.count * 100 + 1;
    char* text = (char*)malloc(cap);
    if (!text) return;
    size_t len = (size_t)snprintf(text, cap, "%s", kIniHeader);
    for (int32_t i = 0; i < g_mods.count; i++)
        len += (size_t)snprintf(text + len, cap - len, "%s=%d\n", g_mods.entries[i].mod.folder,
                                g_mods.entries[i].mod.on ? 1 : 0);
    // A failed write is only logged; the table in memory keeps the change.
    if (!write_file_atomic("mods/mods.ini", text, len)) rt_log("[usermods] can't write mods/mods.ini\n");
    free(text);
}

void read_removing() {
    g_mods.removing_count = 0;
    FILE* f = open_text_nofollow(kRemoveNext);
    if (!f) return;
    char line[256];
    bool overlong;
    // Lines that are too long or are not valid folder names are skipped; more than 128 names are
    // not read.
    while (g_mods.removing_count < kMaxMods && read_line(f, line, sizeof line, &overlong))
        if (!overlong && usermods_folder_ok(line))
            snprintf(g_mods.removing[g_mods.removing_count++], 96, "%.95s", line);
    fclose(f);
}

bool save_removing() {
    // With nothing pending the file is removed; a file already gone counts as success.
    if (g_mods.removing_count == 0) return unlink(kRemoveNext) == 0 || errno == ENOENT;
    char text[kMaxMods * 97];
    size_t len = 0;
    for (int32_t i = 0; i < g_mods.removing_count; i++)
        len += (size_t)snprintf(text + len, sizeof text - len, "%s\n", g_mods.removing[i]);
    return write_file_atomic(kRemoveNext, text, len);
}

void usermods_load() {
    // Each entry's file list is freed first, since the entries are rebuilt from zero.
    g_mods.version++;
    for (int32_t i = 0; i < g_mods.count; i++) entry_free_files(&g_mods.entries[i]);
    g_mods.count = 0;
    read_removing();
    if (FILE* f = open_text_nofollow("mods/mods.ini")) {
        char line[512];
        bool overlong;
        while (read_line(f, line, sizeof line, &overlong)) {
            if (overlong || line[0] == '#') continue;
            char* eq = strchr(line, '=');
            if (!eq) continue;
            *eq = 0;
            usermods_add(line, strtol(eq + 1, nullptr, 10) != 0);
        }
        fclose(f);
    }
    // Folders not named in mods.ini are gathered, sorted by name and added after the listed ones,
    // switched off.
    char* names[kMaxMods];
    int32_t found = 0;
    if (DIR* d = opendir("mods")) {
        while (struct dirent* e = readdir(d)) {
            if (found >= kMaxMods) break;
            if (e->d_name[0] == '.' || !usermods_folder_ok(e->d_name) || find_folder(e->d_name) >= 0 ||
                is_removing(e->d_name))
                continue;
            char path[300];
            snprintf(path, sizeof path, "mods/%s", e->d_name);
            if (is_dir_nofollow(path)) names[found++] = strdup(e->d_name);
        }
        closedir(d);
    }
    qsort(names, (size_t)found, sizeof(char*), str_ptr_compare);
    for (int32_t i = 0; i < found; i++) {
        // A null name (strdup failed) is skipped; free on null does nothing.
        if (names[i]) usermods_add(names[i], 0);
        free(names[i]);
    }
    g_mods.loaded = true;
    // Saved only when unlisted folders were found, so they enter mods.ini with their place in the
    // order.
    if (found > 0) usermods_save();
}

void usermods_ensure_loaded() {
    if (g_mods.loaded) return;
    usermods_load();
    // Runs only on the first load in a process. Every listed mod that is still on is turned off
    // and named, and the record is deleted whether or not any matched.
    FILE* f = open_text_nofollow("mods/.crashed");
    if (!f) return;
    bool any = false;
    char line[256];
    bool overlong;
    while (read_line(f, line, sizeof line, &overlong)) {
        int32_t i = overlong ? -1 : find_folder(line);
        if (i < 0 || !g_mods.entries[i].mod.on) continue;
        g_mods.entries[i].mod.on = 0;
        append_name(g_mods.crash_text, sizeof g_mods.crash_text, g_mods.entries[i].mod.info.name);
        any = true;
    }
    fclose(f);
    unlink("mods/.crashed");
    if (any) {
        usermods_save();
        char shown[sizeof g_mods.crash_text];
        rt_log("[usermods] the last run stopped with an error while mods were on: turned off: %s\n",
               rt_log_shown(g_mods.crash_text, shown, sizeof shown));
    }
}

// Every public call holds the lock for its whole body and loads the table first. std::mutex is not
// reentrant, so a public function must not call another one while it holds the lock.
struct Locked {
    Locked() {
        g_mods.lock.lock();
        usermods_ensure_loaded();
    }
    ~Locked() { g_mods.lock.unlock(); }
};

// The caller holds the lock.
bool applied_locked(const char* folder) {
    for (int32_t i = 0; i < g_mods.applied_count; i++)
        if (!strcmp(g_mods.applied[i].folder, folder)) return true;
    return false;
}

// Puts the folder src in place as "mods/<folder>" now; the old folder is kept
// aside until the new one is in, and restored when that fails.
bool place_now(const char* src, const char* folder) {
    // A stale "mods/.old-<folder>" is removed first, the current folder moved aside, src moved in,
    // then the old copy deleted; when src cannot be moved in, the old folder is moved back.
    char target[160], old[160];
    snprintf(target, sizeof target, "mods/%s", folder);
    snprintf(old, sizeof old, "mods/.old-%s", folder);
    struct stat st;
    // lstat, so whatever is at the target, a link or a file included, is moved aside rather than
    // followed.
    bool had_old = lstat(target, &st) == 0;
    if (had_old) {
        plat_remove_tree(old);
        if (rename(target, old) != 0) return false;
    }
    if (rename(src, target) != 0) {
        if (had_old) rename(old, target);
        return false;
    }
    if (had_old) plat_remove_tree(old);
    return true;
}

// At a boot, before the game reads anything: removals, then replacements.
bool run_pending() {
    // Removals run before replacements. Every listed removal counts as a change even when deleting
    // it failed, so the table is reloaded.
    bool changed = false;
    read_removing();
    for (int32_t i = 0; i < g_mods.removing_count; i++) {
        char path[160];
        snprintf(path, sizeof path, "mods/%s", g_mods.removing[i]);
        if (!plat_remove_tree(path)) rt_log("[usermods] can't delete %s\n", path);
        changed = true;
    }
    g_mods.removing_count = 0;
    unlink(kRemoveNext);
    if (DIR* d = opendir(kNextDir)) {
        while (struct dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            char src[300];
            snprintf(src, sizeof src, "%s/%s", kNextDir, e->d_name);
            if (!usermods_folder_ok(e->d_name) || !is_dir_nofollow(src)) continue;
            if (place_now(src, e->d_name))
                rt_log("[usermods] %s: the new version is in\n", e->d_name);
            else
                rt_log("[usermods] %s: the new version could not be put in\n", e->d_name);
            changed = true;
        }
        closedir(d);
        // mods/.next is deleted whole afterwards, entries that were skipped or could not be put in
        // included.
        plat_remove_tree(kNextDir);
    }
    return changed;
}

void signature_locked(char* out, size_t size) {
    if (!out || size == 0) return;
    out[0] = 0;
    size_t len = 0;
    for (int32_t i = 0; i < g_mods.count; i++) {
        const ModEntry* e = &g_mods.entries[i];
        // One line per mod that is on and has a romfs, as "folder:files:bytes:mtime", for example
        // "MyMod:12:40960:5"; once the buffer is full the rest are left out.
        if (!e->mod.on || !e->mod.has_romfs || len >= size) continue;
        int n = snprintf(out + len, size - len, "%s:%d:%llu:%lld\n", e->mod.folder, e->mod.romfs_files,
                         (unsigned long long)e->mod.romfs_bytes, (long long)e->romfs_mtime);
        if (n > 0) len += (size_t)n;
    }
}

}  // namespace

bool usermods_folder_ok(const char* name) {
    // The leading-dot rule keeps mods/.next, mods/.old-* and the marker files out of the table.
    if (!name || !*name || name[0] == '.') return false;
    size_t len = strlen(name);
    // 95 bytes is the longest name the 96-byte folder fields hold; a name such as "a..b" is
    // refused.
    if (len > 95 || strstr(name, "..")) return false;
    for (const char* p = name; *p; p++)
        if (*p == '/' || *p == '\\' || (unsigned char)*p < 0x20 || *p == 0x7f) return false;
    return true;
}

int32_t usermods_count() {
    Locked l;
    return g_mods.count;
}

bool usermods_get(int32_t index, UserMod* out) {
    Locked l;
    if (index < 0 || index >= g_mods.count) return false;
    *out = g_mods.entries[index].mod;
    return true;
}

uint64_t usermods_version() {
    Locked l;
    return g_mods.version;
}

void usermods_set_on(int32_t index, uint8_t on, char* text, size_t size) {
    Locked l;
    if (text && size) text[0] = 0;
    if (index < 0 || index >= g_mods.count) return;
    ModEntry* e = &g_mods.entries[index];
    // Any non-zero value counts as on. An unchanged value returns before the save, leaving text
    // empty.
    on = on ? 1 : 0;
    if (e->mod.on == on) return;
    e->mod.on = on;
    char off[600] = "";
    if (on) {
        // Turning a mod on turns off every other mod that is on and shares at least one romfs path
        // with it; their names go to text and to the log. Turning one off touches no other mod.
        for (int32_t i = 0; i < g_mods.count; i++) {
            ModEntry* other = &g_mods.entries[i];
            if (i == index || !other->mod.on || !usermods_share_file(e, other)) continue;
            other->mod.on = 0;
            append_name(off, sizeof off, other->mod.info.name);
            append_name(text, size, other->mod.info.name);
        }
    }
    usermods_save();
    rt_log("[usermods] %s %s%s%s\n", e->mod.folder, on ? "on" : "off", *off ? "; off: " : "", off);
}

void usermods_move(int32_t index, int32_t delta) {
    Locked l;
    // The sum is taken in 64 bits so that index + delta cannot overflow. The two entries are
    // swapped, not shifted: index 2 with delta -1 swaps entries 1 and 2.
    int64_t other = (int64_t)index + delta;
    if (index < 0 || index >= g_mods.count || other < 0 || other >= g_mods.count || delta == 0) return;
    ModEntry tmp = g_mods.entries[index];
    g_mods.entries[index] = g_mods.entries[other];
    g_mods.entries[other] = tmp;
    usermods_save();
}

bool usermods_remove(int32_t index) {
    Locked l;
    if (index < 0 || index >= g_mods.count) return false;
    ModEntry* e = &g_mods.entries[index];
    char path[160];
    bool ok;
    // A replacement waiting for the next boot goes too.
    snprintf(path, sizeof path, "%s/%s", kNextDir, e->mod.folder);
    plat_remove_tree(path);
    // When the pending list is already full, even an applied folder is deleted at once.
    if (applied_locked(e->mod.folder) && g_mods.removing_count < kMaxMods) {
        // The running boot may still open its files: the folder goes at the next boot.
        memcpy(g_mods.removing[g_mods.removing_count++], e->mod.folder, sizeof g_mods.removing[0]);
        ok = save_removing();
        rt_log("[usermods] %s removed (its files go at the next start)\n", e->mod.folder);
    } else {
        snprintf(path, sizeof path, "mods/%s", e->mod.folder);
        rt_log("[usermods] %s removed\n", e->mod.folder);
        ok = plat_remove_tree(path);
    }
    entry_free_files(e);
    // Later entries move down one place in the same order; their file list pointers move with
    // them, so each is still freed once.
    memmove(e, e + 1, sizeof(ModEntry) * (size_t)(g_mods.count - index - 1));
    g_mods.count--;
    usermods_save();
    return ok;
}

// Counts the other mods that are on and share a romfs path with this one; this mod itself need not
// be on.
int32_t usermods_conflicts(int32_t index, char* text, size_t size) {
    Locked l;
    if (text && size) text[0] = 0;
    if (index < 0 || index >= g_mods.count) return 0;
    int32_t n = 0;
    for (int32_t i = 0; i < g_mods.count; i++) {
        ModEntry* other = &g_mods.entries[i];
        if (i == index || !other->mod.on || !usermods_share_file(&g_mods.entries[index], other)) continue;
        n++;
        append_name(text, size, other->mod.info.name);
    }
    return n;
}

const char* usermods_crash_disabled() {
    Locked l;
    // The buffer lives for the whole process, so the pointer stays usable after the lock is
    // released.
    return g_mods.crash_text;
}

void usermods_signature(char* out, size_t size) {
    Locked l;
    signature_locked(out, size);
}

uint64_t usermods_romfs_list(char* out, size_t size) {
    Locked l;
    // The table is reloaded only when pending removals or replacements changed mods/.
    if (run_pending()) usermods_load();
    size_t len = 0;
    if (out && size) out[0] = 0;
    bool full = false;
    // Rebuilt on every call: the applied records describe the newest list.
    g_mods.applied_count = 0;
    for (int32_t i = 0; i < g_mods.count; i++) {
        const ModEntry* e = &g_mods.entries[i];
        if (!e->mod.on || !e->mod.has_romfs) continue;
        // The list holds whole lines only: the first line that does not fit ends it, and later
        // mods are still recorded as applied. Table order puts the mods that win last.
        if (!full && out) {
            int n = snprintf(out + len, size - len, "mods/%s/romfs\n", e->mod.folder);
            if (n < 0 || (size_t)n >= size - len) {
                out[len] = 0;
                full = true;
            } else {
                len += (size_t)n;
                char name[sizeof e->mod.info.name];
                rt_log("[usermods] on: %s (%s, %d files)\n", rt_log_shown(e->mod.info.name, name, sizeof name),
                       e->mod.folder, e->mod.romfs_files);
            }
        }
        AppliedMod* a = &g_mods.applied[g_mods.applied_count++];
        memcpy(a->folder, e->mod.folder, sizeof a->folder);
        a->files = e->mod.romfs_files;
        a->bytes = e->mod.romfs_bytes;
        a->mtime = e->romfs_mtime;
    }
    g_mods.overlays_built = true;
    // The length written, without the terminator.
    return len;
}

bool usermods_changed() {
    Locked l;
    if (!g_mods.overlays_built) return false;
    int32_t k = 0;
    // The mods that are on and have a romfs are compared in order with the applied records; a
    // toggle, a move, or a change in file count, bytes or newest time gives true, and so does a
    // different count.
    for (int32_t i = 0; i < g_mods.count; i++) {
        const ModEntry* e = &g_mods.entries[i];
        if (!e->mod.on || !e->mod.has_romfs) continue;
        if (k >= g_mods.applied_count) return true;
        const AppliedMod* a = &g_mods.applied[k++];
        if (strcmp(a->folder, e->mod.folder) || a->files != e->mod.romfs_files || a->bytes != e->mod.romfs_bytes ||
            a->mtime != e->romfs_mtime)
            return true;
    }
    return k != g_mods.applied_count;
}

bool usermods_applied(const char* folder) {
    Locked l;
    return folder && applied_locked(folder);
}

bool usermods_find_file(const char* romfs_path, char* out, size_t size) {
    Locked l;
    if (!romfs_path || !out || size == 0) return false;
    // From the last entry to the first, so the mod that wins is found first; lstat keeps a link at
    // the file itself from matching.
    for (int32_t i = g_mods.count - 1; i >= 0; i--) {
        const ModEntry* e = &g_mods.entries[i];
        if (!e->mod.on || !e->mod.has_romfs) continue;
        int n = snprintf(out, size, "mods/%s/romfs/%s", e->mod.folder, romfs_path);
        struct stat st;
        if (n >= 0 && (size_t)n < size && lstat(out, &st) == 0 && S_ISREG(st.st_mode)) return true;
    }
    return false;
}

// Loads directly, without the crash-record step that usermods_ensure_loaded adds.
void usermods_reload() {
    g_mods.lock.lock();
    usermods_load();
    g_mods.lock.unlock();
}

void usermods_write_crashed() {
    // try_lock, so a call from the failure path never waits on a lock the failing thread may hold;
    // when it is taken, nothing is written.
    if (!g_mods.lock.try_lock()) return;
    if (g_mods.overlays_built && g_mods.applied_count > 0) {
        char text[kMaxMods * 97];
        size_t len = 0;
        for (int32_t i = 0; i < g_mods.applied_count; i++)
            len += (size_t)snprintf(text + len, sizeof text - len, "%s\n", g_mods.applied[i].folder);
        write_file_atomic("mods/.crashed", text, len);
    }
    g_mods.lock.unlock();
}

bool usermods_write_info(const char* folder_path, const ModInfo* info, const char* label) {
    char path[1200];
    if (snprintf(path, sizeof path, "%s/mod.info", folder_path) >= (int)sizeof path) return false;
    static char text[4096];  // one install at a time (the installer's worker)
    size_t len = 0;
    text[0] = 0;
    char name[400];
    bool labelled = label && *label;
    // The label goes after the name in parentheses: "Foo" with label "v2" is saved as "Foo (v2)".
    snprintf(name, sizeof name, "%s%s%s%s", info->name, labelled ? " (" : "", labelled ? label : "",
             labelled ? ")" : "");
    info_line(text, sizeof text, &len, "name", name);
    info_line(text, sizeof text, &len, "author", info->author);
    info_line(text, sizeof text, &len, "category", info->category);
    info_line(text, sizeof text, &len, "license", info->license);
    info_line(text, sizeof text, &len, "version", info->version);
    info_line(text, sizeof text, &len, "url", info->url);
    info_line(text, sizeof text, &len, "description", info->description);
    // A site id of 0 is left out, matching the 0 that read_mod_info gives for a missing key.
    if (info->site_id != 0 && len < sizeof text) {
        int n = snprintf(text + len, sizeof text - len, "gamebanana=%d\n", info->site_id);
        if (n > 0) len = len + (size_t)n < sizeof text ? len + (size_t)n : sizeof text - 1;
    }
    return write_file_atomic(path, text, len);
}

bool usermods_place(const char* src, const char* folder) {
    // The name is checked before the lock is taken.
    if (!usermods_folder_ok(folder)) return false;
    Locked l;
    mkdir("mods", 0755);
    bool ok;
    // An applied folder is staged in mods/.next, replacing any copy staged earlier, and
    // run_pending puts it in at the next boot; otherwise it goes in now. Both paths use rename,
    // which fails when src is on another file system.
    if (applied_locked(folder)) {
        mkdir(kNextDir, 0755);
        char next[160];
        snprintf(next, sizeof next, "%s/%s", kNextDir, folder);
        plat_remove_tree(next);
        ok = rename(src, next) == 0;
        if (ok) rt_log("[usermods] %s: the new version goes in at the next start\n", folder);
    } else {
        ok = place_now(src, folder);
    }
    return ok;
}
