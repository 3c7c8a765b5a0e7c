#include "mods/archive_merge.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/file_replace.h"
#include "diag/log.h"
#include "loader/sarc.h"
#include "loader/yaz0.h"
#include "platform/plat.h"

namespace {

constexpr size_t kPathMax = 1024;     // a longer path under a mod's romfs is left out
constexpr int kDepthMax = 16;         // folders below a mod's romfs that are walked
constexpr size_t kFolderMax = 95;     // longest mod folder name
constexpr size_t kArchiveMax = YAZ0_LIMIT_STRICT;  // the largest archive merged

// A growing heap text; a failed allocation marks it failed and keeps it as is.
struct Text {
    char* p;
    size_t len, cap;
    bool failed;
};

void text_add(Text* t, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void text_add(Text* t, const char* fmt, ...) {
    if (t->failed) return;
    for (;;) {
        va_list ap;
        va_start(ap, fmt);
        int n = vsnprintf(t->p ? t->p + t->len : nullptr, t->p ? t->cap - t->len : 0, fmt, ap);
        va_end(ap);
        if (n < 0) {
            t->failed = true;
            return;
        }
        if (t->p && t->len + (size_t)n < t->cap) {
            t->len += (size_t)n;
            return;
        }
        size_t cap = t->cap ? t->cap * 2 : 4096;
        while (cap <= t->len + (size_t)n) cap *= 2;
        char* p = (char*)realloc(t->p, cap);
        if (!p) {
            t->failed = true;
            return;
        }
        t->p = p;
        t->cap = cap;
    }
}

// A mod folder name as the mod table keeps it: one plain name.
bool plain_folder(const char* s, size_t n) {
    if (n == 0 || n > kFolderMax || s[0] == '.') return false;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)s[i];
        if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
    }
    return true;
}

bool ends_with(const char* s, size_t n, const char* tail) {
    size_t k = strlen(tail);
    return n >= k && memcmp(s + n - k, tail, k) == 0;
}

// The mod folder named by an overlay line "mods/<folder>/romfs", copied to out.
bool line_folder(const char* line, size_t n, char* out) {
    if (n < 11 || memcmp(line, "mods/", 5) != 0 || !ends_with(line, n, "/romfs")) return false;
    size_t k = n - 11;
    if (!plain_folder(line + 5, k)) return false;
    memcpy(out, line + 5, k);
    out[k] = 0;
    return true;
}

void stat_text(Text* t, const char* path) {
    struct stat st;
    if (lstat(path, &st) == 0 && S_ISREG(st.st_mode))
        text_add(t, "%llu %lld.%09ld", (unsigned long long)st.st_size, (long long)st.st_mtim.tv_sec,
                 st.st_mtim.tv_nsec);
    else
        text_add(t, "-");
}

struct Walk {
    const char* folder;  // the mod's
    const char* romfs;   // the game's RomFS folder
    Text* stamp;         // the stamp pass adds a line per archive; null in the merge pass
    int archives;        // archives seen
    int merged;          // merged files made (merge pass)
};

int usermods_merge_archive(const char* folder, const char* romfs, const char* rel);

void visit_archive(Walk* w, const char* rel) {
    char path[kPathMax * 2];
    w->archives++;
    if (!w->stamp) {
        w->merged += usermods_merge_archive(w->folder, w->romfs, rel);
        return;
    }
    text_add(w->stamp, "%s|%s|", w->folder, rel);
    snprintf(path, sizeof path, "mods/%s/romfs/%s", w->folder, rel);
    stat_text(w->stamp, path);
    text_add(w->stamp, "|");
    snprintf(path, sizeof path, "%s/%s", w->romfs, rel);
    stat_text(w->stamp, path);
    text_add(w->stamp, "\n");
}

// Walks "<root>/<prefix>" with lstat: names starting with "." are skipped, a
// link is never followed, folders are entered up to kDepthMax deep, and a
// regular file named "*.pack" or "*.sarc" (at least 6 characters) is an archive.
void usermods_merge_walk(Walk* w, const char* root, const char* prefix, int depth) {
    char dir_path[kPathMax * 2];
    int n = snprintf(dir_path, sizeof dir_path, "%s%s%s", root, *prefix ? "/" : "", prefix);
    if (n < 0 || (size_t)n >= sizeof dir_path) return;
    DIR* d = opendir(dir_path);
    if (!d) return;
    // Sorted names make the stamp independent of the folder's listing order.
    char** names = nullptr;
    size_t count = 0, cap = 0;
    for (struct dirent* e; (e = readdir(d));) {
        if (e->d_name[0] == '.') continue;
        if (count == cap) {
            size_t c = cap ? cap * 2 : 64;
            char** grown = (char**)realloc(names, c * sizeof *names);
            if (!grown) break;
            names = grown;
            cap = c;
        }
        if (!(names[count] = strdup(e->d_name))) break;
        count++;
    }
    closedir(d);
    qsort(names, count, sizeof *names,
          [](const void* a, const void* b) { return strcmp(*(char* const*)a, *(char* const*)b); });
    for (size_t i = 0; i < count; i++) {
        char rel[kPathMax];
        char path[kPathMax * 3];
        int r = snprintf(rel, sizeof rel, "%s%s%s", prefix, *prefix ? "/" : "", names[i]);
        int p = snprintf(path, sizeof path, "%s/%s", dir_path, names[i]);
        struct stat st;
        if (r < 0 || (size_t)r >= sizeof rel || p < 0 || (size_t)p >= sizeof path || lstat(path, &st) != 0) {
            free(names[i]);
            continue;
        }
        size_t len = strlen(names[i]);
        if (S_ISDIR(st.st_mode) && depth < kDepthMax)
            usermods_merge_walk(w, root, rel, depth + 1);
        else if (S_ISREG(st.st_mode) && len >= 6 && (ends_with(names[i], len, ".pack") || ends_with(names[i], len, ".sarc")))
            visit_archive(w, rel);
        free(names[i]);
    }
    free(names);
}

// Calls the walk for the romfs folder of each mod named by the lines; a line
// that names no plain mod folder, or whose romfs is a link, is left out.
void walk_mods(const char* mod_lines, const char* romfs, Text* stamp, int* archives, int* merged) {
    for (const char* line = mod_lines; *line;) {
        const char* end = strchr(line, '\n');
        size_t n = end ? (size_t)(end - line) : strlen(line);
        char folder[kFolderMax + 1];
        char root[kFolderMax + 16];
        struct stat st;
        if (line_folder(line, n, folder)) {
            snprintf(root, sizeof root, "mods/%s/romfs", folder);
            if (lstat(root, &st) == 0 && S_ISDIR(st.st_mode)) {
                Walk w = {folder, romfs, stamp, 0, 0};
                usermods_merge_walk(&w, root, "", 0);
                *archives += w.archives;
                *merged += w.merged;
            }
        }
        line += n + (end ? 1 : 0);
    }
}

bool read_archive(const char* path, uint8_t** data, size_t* length) {
    return plat_read_file(AT_FDCWD, path, O_NOFOLLOW, kArchiveMax, (char**)data, length);
}

bool regular_file(const char* path) {
    struct stat st;
    return lstat(path, &st) == 0 && S_ISREG(st.st_mode);
}

uint64_t member_bytes(const SarcEntry* e, uint32_t n) {
    uint64_t sum = 0;
    for (uint32_t i = 0; i < n; i++) sum += e[i].size;
    return sum;
}

uint32_t name_hash(const char* s) {
    uint32_t h = 2166136261u;  // FNV-1a
    for (; *s; s++) h = (h ^ (uint8_t)*s) * 16777619u;
    return h;
}

// An open-addressing table of the base's member names: slot -> index + 1
// (0 empty), at most half full. False when memory runs out.
bool name_table(const SarcEntry* e, uint32_t n, uint32_t** slots, uint32_t* mask) {
    uint32_t size = 16;
    while (size < 2 * (uint64_t)n) size *= 2;
    *slots = (uint32_t*)calloc(size, sizeof **slots);
    if (!*slots) return false;
    *mask = size - 1;
    for (uint32_t i = 0; i < n; i++) {
        uint32_t at = name_hash(e[i].name) & *mask;
        while ((*slots)[at]) {
            if (strcmp(e[(*slots)[at] - 1].name, e[i].name) == 0) break;  // the first of equal names wins
            at = (at + 1) & *mask;
        }
        if (!(*slots)[at]) (*slots)[at] = i + 1;
    }
    return true;
}

// The index of the base member named name, or UINT32_MAX.
uint32_t name_find(const SarcEntry* e, const uint32_t* slots, uint32_t mask, const char* name) {
    for (uint32_t at = name_hash(name) & mask; slots[at]; at = (at + 1) & mask)
        if (strcmp(e[slots[at] - 1].name, name) == 0) return slots[at] - 1;
    return UINT32_MAX;
}

// Merges the mod's archive at rel into the merged file: its base is the merged
// file when an earlier mod made one, else the game's file. Returns the change
// in the number of merged files (1 made, -1 dropped, 0).
int usermods_merge_archive(const char* folder, const char* romfs, const char* rel) {
    char mod_path[kPathMax * 2], out_path[kPathMax * 2], game_path[kPathMax * 2];
    snprintf(mod_path, sizeof mod_path, "mods/%s/romfs/%s", folder, rel);
    snprintf(out_path, sizeof out_path, "%s/%s", MERGE_DIR, rel);
    int g = snprintf(game_path, sizeof game_path, "%s/%s", romfs, rel);
    bool earlier = regular_file(out_path);
    uint8_t *base = nullptr, *mod = nullptr;
    size_t base_len = 0, mod_len = 0;
    bool base_ok = earlier ? read_archive(out_path, &base, &base_len)
                           : (g > 0 && (size_t)g < sizeof game_path && read_archive(game_path, &base, &base_len));
    bool mod_ok = read_archive(mod_path, &mod, &mod_len);
    SarcEntry *be = nullptr, *me = nullptr;
    uint32_t bn = 0, mn = 0;
    bool sarcs = base_ok && mod_ok && sarc_read(base, base_len, &be, &bn) && sarc_read(mod, mod_len, &me, &mn);
    uint8_t* merged = nullptr;
    size_t merged_len = 0;
    int replaced = 0, added = 0;
    uint32_t base_count = bn;
    // Members whose data overlap would make the merged archive far larger
    // than what was read (a small archive of many members sharing one range
    // can ask for gigabytes): the merged members may not hold more bytes
    // than the two inputs together.
    if (sarcs && member_bytes(be, bn) + member_bytes(me, mn) > (uint64_t)base_len + mod_len) {
        rt_log("[usermods] %s: %s has members that share their bytes; it is not merged\n", folder, rel);
        sarcs = false;
    }
    uint32_t* slots = nullptr;
    uint32_t mask = 0;
    if (sarcs && !name_table(be, bn, &slots, &mask)) sarcs = false;
    if (sarcs) {
        SarcEntry* all = (SarcEntry*)malloc(((size_t)bn + mn + 1) * sizeof *all);
        if (all) {
            if (bn) memcpy(all, be, bn * sizeof *all);
            uint32_t n = bn;
            for (uint32_t j = 0; j < mn; j++) {
                uint32_t i = name_find(all, slots, mask, me[j].name);
                if (i < bn) {
                    if (all[i].size != me[j].size || memcmp(all[i].data, me[j].data, me[j].size) != 0) replaced++;
                    all[i].data = me[j].data;
                    all[i].size = me[j].size;
                } else {
                    all[n++] = me[j];
                    me[j].name = nullptr;  // the merged list owns it now
                    added++;
                }
            }
            merged = sarc_write(all, n, &merged_len);
            if (merged && merged_len > kArchiveMax) {
                free(merged);
                merged = nullptr;
            }
            sarc_entries_free(all, n);  // the base's names and the moved ones
            free(be);                   // its names went with all
            be = nullptr;
            bn = 0;
        }
    }
    free(slots);
    int change = 0;
    if (merged && file_write_all(out_path, merged, merged_len)) {
        rt_log("[usermods] %s: %s joins the game's (%d members there: %d replaced, %d added)\n", folder, rel,
               (int)base_count, replaced, added);
        change = earlier ? 0 : 1;
    } else if (earlier) {
        // The later mod wins over what earlier mods merged: its file whole
        // when it could be read, else its own copy through its overlay line.
        if (!(mod_ok && file_write_all(out_path, mod, mod_len))) {
            unlink(out_path);
            change = -1;
            rt_log("[usermods] %s: %s is not merged (unreadable or over %zu MiB); the mod's own file is used\n",
                   folder, rel, kArchiveMax >> 20);
        }
    }
    sarc_entries_free(be, bn);
    sarc_entries_free(me, mn);
    free(base);
    free(mod);
    return change;
}

// What the stored stamp says of the text: it differs, or it equals it and
// the merge made archives, or it equals it followed by the line that says
// nothing was merged.
enum StampMatch { kStampDiffers, kStampMerged, kStampNothing };
constexpr const char kNothingMerged[] = "nothing merged\n";

StampMatch stamp_matches(const Text* stamp) {
    char* stored = nullptr;
    size_t len = 0;
    StampMatch m = kStampDiffers;
    if (plat_read_file(AT_FDCWD, MERGE_STAMP, O_NOFOLLOW, stamp->len + sizeof kNothingMerged, &stored, &len) &&
        len >= stamp->len && memcmp(stored, stamp->p, stamp->len) == 0) {
        if (len == stamp->len) m = kStampMerged;
        else if (strcmp(stored + stamp->len, kNothingMerged) == 0) m = kStampNothing;
    }
    free(stored);
    return m;
}

}  // namespace

bool file_write_all(const char* path, const void* data, size_t length) {
    char dir[kPathMax * 2];
    if (snprintf(dir, sizeof dir, "%s", path) >= (int)sizeof dir) return false;
    for (char* p = strchr(dir + 1, '/'); p; p = strchr(p + 1, '/')) {
        *p = 0;
        if (mkdir(dir, 0755) != 0 && errno != EEXIST) return false;
        *p = '/';
    }
    return file_replace(path, data, length, 0644);
}

bool usermods_merge_build(const char* mod_lines, const char* romfs) {
    if (!mod_lines || !*mod_lines || !romfs || !*romfs) return false;
    Text stamp = {};
    int archives = 0, merged = 0;
    text_add(&stamp, "merge 2|%s\n", romfs);
    walk_mods(mod_lines, romfs, &stamp, &archives, &merged);
    struct stat st;
    StampMatch match = !stamp.failed && archives > 0 ? stamp_matches(&stamp) : kStampDiffers;
    if (match == kStampMerged && lstat(MERGE_DIR, &st) == 0 && S_ISDIR(st.st_mode)) {
        free(stamp.p);
        return true;
    }
    if (match == kStampNothing && lstat(MERGE_DIR, &st) != 0) {
        free(stamp.p);
        return false;
    }
    // The stamp goes first: a rebuild cut short is never taken for a finished one.
    unlink(MERGE_STAMP);
    if (lstat(MERGE_DIR, &st) == 0) plat_remove_tree(MERGE_DIR);
    if (archives > 0 && !stamp.failed) {
        archives = 0;
        walk_mods(mod_lines, romfs, nullptr, &archives, &merged);
        // Nothing merged is an answer too: its stamp keeps the next boot from
        // reading every archive again.
        if (merged <= 0) {
            plat_remove_tree(MERGE_DIR);
            text_add(&stamp, "%s", kNothingMerged);
        }
        if (!stamp.failed && !file_write_all(MERGE_STAMP, stamp.p, stamp.len))
            rt_log("[usermods] cannot write %s; the merged archives are built again next time\n", MERGE_STAMP);
    }
    free(stamp.p);
    return merged > 0;
}
