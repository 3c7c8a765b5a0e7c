#include "mods/mod_install.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "diag/log.h"
#include "mods/archive_unpack.h"
#include "platform/plat.h"

namespace {

constexpr int kMaxRoots = 16;
constexpr int kMaxExefs = 8;
constexpr int kMaxDepth = 7;
constexpr int kMaxSubfolders = 64;
constexpr size_t kPathMax = 1100;
constexpr const char* kBuilding = "mods/.building";

const char* const kGameFolders[] = {"Model", "Pack",   "Sound", "Layout", "Effect", "Env", "Message",
                                    "Font",  "Course", "Stage", "Movie",  "Mii",    "Shader", "UI"};

// The roots of one install (the installer's worker runs one at a time).
struct InstallRoots {
    char romfs[kMaxRoots][kPathMax];
    int romfs_count;
    char exefs[kMaxExefs][kPathMax];
    int exefs_count;
};

InstallRoots g_roots;

bool is_dir_nofollow(const char* path) {
    struct stat st;
    return lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool usermods_has_game_folder(const char* folder) {
    for (const char* name : kGameFolders) {
        char path[kPathMax + 16];
        snprintf(path, sizeof path, "%s/%s", folder, name);
        if (is_dir_nofollow(path)) return true;
    }
    return false;
}

int compare_names(const void* a, const void* b) { return strcmp(*(char* const*)a, *(char* const*)b); }

// Every name in folder (at most ARCHIVE_ENTRIES_MAX, as many as an unpack
// may make), sorted, so that what is found does not depend on the order the
// file system lists them in. Null (and *count 0) when it cannot be read; free
// with free_names.
char** read_names(const char* folder, int* count) {
    *count = 0;
    DIR* d = opendir(folder);
    if (!d) return nullptr;
    char** names = nullptr;
    int n = 0, cap = 0;
    while (dirent* e = readdir(d)) {
        if (n == (int)ARCHIVE_ENTRIES_MAX) break;
        if (n == cap) {
            int next = cap ? cap * 2 : 64;
            char** grown = (char**)realloc(names, (size_t)next * sizeof *names);
            if (!grown) break;
            names = grown;
            cap = next;
        }
        if (!(names[n] = strdup(e->d_name))) break;
        n++;
    }
    closedir(d);
    if (names) qsort(names, (size_t)n, sizeof *names, compare_names);
    *count = n;
    return names;
}

void free_names(char** names, int count) {
    for (int i = 0; i < count; i++) free(names[i]);
    free(names);
}

// Collects romfs roots and exefs folders below folder (links never followed;
// names sorted so that the order does not depend on the file system).
void usermods_find_roots(const char* folder, int depth) {
    if (depth > kMaxDepth || g_roots.romfs_count >= kMaxRoots) return;
    int listed_count = 0;
    char** listed = read_names(folder, &listed_count);
    if (!listed) return;
    bool game = usermods_has_game_folder(folder);
    static char names[kMaxDepth + 1][kMaxSubfolders][256];
    char(*subs)[256] = names[depth];
    int sub_count = 0;
    for (int i = 0; i < listed_count; i++) {
        const char* name = listed[i];
        if (name[0] == '.' || !strcmp(name, "__MACOSX")) continue;
        char path[kPathMax];
        if (snprintf(path, sizeof path, "%s/%s", folder, name) >= (int)sizeof path || !is_dir_nofollow(path)) continue;
        if (!strcasecmp(name, "romfs")) {
            if (g_roots.romfs_count < kMaxRoots) strcpy(g_roots.romfs[g_roots.romfs_count++], path);
        } else if (!strcasecmp(name, "exefs") || !strcasecmp(name, "exefs_patches")) {
            if (g_roots.exefs_count < kMaxExefs) strcpy(g_roots.exefs[g_roots.exefs_count++], path);
        } else if (sub_count < kMaxSubfolders) {
            strcpy(subs[sub_count++], name);
        }
    }
    free_names(listed, listed_count);
    if (game) {
        if (g_roots.romfs_count < kMaxRoots && strlen(folder) < kPathMax) strcpy(g_roots.romfs[g_roots.romfs_count++], folder);
        return;
    }
    for (int i = 0; i < sub_count; i++) {
        char path[kPathMax];
        if (snprintf(path, sizeof path, "%s/%s", folder, subs[i]) < (int)sizeof path)
            usermods_find_roots(path, depth + 1);
    }
}

// Lower-case letters and digits, one "-" for each run of anything else, no
// "-" at either end, at most 95 characters.
void slug(const char* text, char* out, size_t size) {
    size_t n = 0;
    bool dash = true;  // no "-" at the start
    for (const unsigned char* p = (const unsigned char*)text; *p && n + 1 < size && n < 95; p++) {
        if (isalnum(*p) && *p < 0x80) {
            out[n++] = (char)tolower(*p);
            dash = false;
        } else if (!dash) {
            out[n++] = '-';
            dash = true;
        }
    }
    while (n > 0 && out[n - 1] == '-') n--;
    out[n] = 0;
}

// The variant label of a root: the last component of the root with a final
// "romfs" cut off, empty when that is the unpacked folder itself.
void variant_label(const char* root, const char* unpacked, char* out, size_t size) {
    char rest[kPathMax];
    snprintf(rest, sizeof rest, "%s", root);
    char* last = strrchr(rest, '/');
    if (last && !strcasecmp(last + 1, "romfs")) *last = 0;
    out[0] = 0;
    if (!strcmp(rest, unpacked)) return;
    last = strrchr(rest, '/');
    snprintf(out, size, "%.255s", last ? last + 1 : rest);
}

// The site id in the mod.info of an installed folder (0 when none).
int32_t installed_site_id(const char* folder) {
    for (int32_t i = 0; i < usermods_count(); i++) {
        UserMod m;
        if (usermods_get(i, &m) && !strcmp(m.folder, folder)) return m.info.site_id;
    }
    return 0;
}

// Chooses the folder name: a reinstall of the same site mod takes its old
// folder; anything else that is taken (a folder of another mod, or one the
// player made, or one this install already used) gets "-2", "-3", ...
bool choose_folder(const char* base, int32_t site_id, char used[][96], int used_count, char* out) {
    for (int k = 1; k < 100; k++) {
        char name[96];
        if (k == 1)
            snprintf(name, sizeof name, "%s", base);
        else if (snprintf(name, sizeof name, "%.90s-%d", base, k) >= (int)sizeof name)
            return false;
        bool taken = false;
        for (int i = 0; i < used_count; i++) taken = taken || !strcmp(used[i], name);
        char path[128];
        snprintf(path, sizeof path, "mods/%s", name);
        struct stat st;
        if (!taken && lstat(path, &st) == 0)
            taken = !(S_ISDIR(st.st_mode) && site_id != 0 && installed_site_id(name) == site_id);
        if (!taken) {
            strcpy(out, name);
            return true;
        }
    }
    return false;
}

}  // namespace

int32_t usermods_install(const char* unpacked, const ModInfo* info, bool turn_on, char* error, size_t size) {
    if (error && size) error[0] = 0;
    memset(&g_roots, 0, sizeof g_roots);
    usermods_find_roots(unpacked, 0);
    if (g_roots.romfs_count == 0) {
        snprintf(error, size, "%s",
                 g_roots.exefs_count ? "it only patches the game's code (exefs), which isn't supported yet"
                                     : "no game files found in it (not a romfs mod: a save file or level pack?)");
        return 0;
    }
    mkdir("mods", 0755);
    plat_remove_tree(kBuilding);
    mkdir(kBuilding, 0755);
    usermods_reload();
    char used[kMaxRoots][96];
    int32_t installed = 0;
    for (int r = 0; r < g_roots.romfs_count; r++) {
        const char* root = g_roots.romfs[r];
        char label[256], name_slug[128], variant_slug[128], base[96], folder[96];
        variant_label(root, unpacked, label, sizeof label);
        if (g_roots.romfs_count == 1) label[0] = 0;
        slug(info->name, name_slug, sizeof name_slug);
        slug(label, variant_slug, sizeof variant_slug);
        const char* sep = variant_slug[0] ? "-" : "";
        if (info->site_id != 0)
            snprintf(base, sizeof base, "gb%d-%.40s%s%.30s", info->site_id, name_slug, sep, variant_slug);
        else
            snprintf(base, sizeof base, "%.50s%s%.30s", name_slug[0] ? name_slug : "mod", sep, variant_slug);
        if (!choose_folder(base, info->site_id, used, r, folder)) {
            snprintf(error, size, "couldn't move its files into mods/ (disk full?)");
            continue;
        }
        strcpy(used[r], folder);
        char aside[160], target[200];
        snprintf(aside, sizeof aside, "%s/%s", kBuilding, folder);
        snprintf(target, sizeof target, "%s/romfs", aside);
        if (mkdir(aside, 0755) != 0 || rename(root, target) != 0) {
            snprintf(error, size, "couldn't move its files into mods/ (disk full?)");
            plat_remove_tree(aside);
            continue;
        }
        if (installed == 0 && r == 0)
            for (int e = 0; e < g_roots.exefs_count; e++) {
                snprintf(target, sizeof target, "%s/exefs", aside);
                rename(g_roots.exefs[e], target);
            }
        usermods_write_info(aside, info, label);
        if (!usermods_place(aside, folder)) {
            snprintf(error, size, "couldn't move its files into mods/ (disk full?)");
            plat_remove_tree(aside);
            continue;
        }
        rt_log("[usermods] installed %s from %s\n", folder, root);
        usermods_reload();
        if (installed == 0 && turn_on) {
            for (int32_t i = 0; i < usermods_count(); i++) {
                UserMod m;
                if (usermods_get(i, &m) && !strcmp(m.folder, folder)) usermods_set_on(i, 1, nullptr, 0);
            }
        }
        installed++;
    }
    plat_remove_tree(kBuilding);
    return installed;
}
