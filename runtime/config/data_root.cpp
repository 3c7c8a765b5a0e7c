/*
 * Picks the data folder once at start, makes it the current folder, and serves paths based on it.
 * data_root_init creates the folder and proves it writable, or shows a message and exits.
 * resource_find and resource_shipped_path look up files next to the program or in the start
 * folder. game_file_delete removes only listed program-made items inside the data folder's own
 * "extracted" folder. Every other function reads g_data_root, which data_root_init fills, so it
 * must run first.
 */
#include "config/data_root.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "diag/log.h"
#include "loader/game_library.h"
#include "diag/log.h"
#include "platform/plat.h"
#include "platform/plat_dialog.h"

namespace {

constexpr size_t PATH_LEN = 1024;

// start_dir and program_dir may be empty. resource_find and resource_shipped_path check their
// first byte before using them. dev_layout is set when the start folder holding "extracted" was
// chosen.
struct DataRootState {
    char start_dir[PATH_LEN];   // current folder at start; empty when unreadable
    char program_dir[PATH_LEN]; // folder of the program file
    char data_dir[PATH_LEN];    // absolute path of the data folder
    bool dev_layout;
};
DataRootState g_data_root;

// Items the program itself creates in the game folder; nothing else is ever deleted.
const char* const kAppItems[] = {
    "exefs", "romfs", "romfs.bin", GAMELIB_NAME, GAMELIB_ID_NAME, ".gamebuild", ".objcache",
    ".extract", "extract.log", "xci_secure", "nso_raw", "update_pfs", ".DS_Store",
};

bool is_dir(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const char* path) {
    struct stat st;
    return stat(path, &st) == 0;
}

// Creates the folder and every missing parent; errors are left to the caller's checks.
void make_dirs(const char* path) {
    // Example: "/a/b/c" makes "/a", "/a/b", then "/a/b/c". i starts at 1, so a leading "/" is
    // never tried as an empty prefix. A path of 1024 bytes or more is skipped without a word.
    char prefix[PATH_LEN];
    size_t len = strlen(path);
    if (len >= sizeof prefix) return;
    for (size_t i = 1; i < len; i++) {
        if (path[i] != '/') continue;
        memcpy(prefix, path, i);
        prefix[i] = 0;
        mkdir(prefix, 0755);
    }
    mkdir(path, 0755);
}

// Writes an empty file in the folder and removes it again. What stands at
// the probe's name and cannot be removed (a folder with things in it) says
// nothing about the folder: a name of the probe's own is made then.
bool write_test(const char* dir) {
    char probe[PATH_LEN + 32];
    if (snprintf(probe, sizeof probe, "%s/.write_test", dir) >= (int)sizeof probe) return false;
    int fd = plat_open_own(AT_FDCWD, probe, 0, 0644);
    if (fd < 0) {
        struct stat st;
        // Nothing at the probe's name means the create itself failed, so the folder is taken as
        // not writable.
        if (lstat(probe, &st) != 0) return false;
        if (snprintf(probe, sizeof probe, "%s/.write_test.XXXXXX", dir) >= (int)sizeof probe) return false;
        // mkostemp replaces the six X's with a name that does not exist yet.
        fd = mkostemp(probe, O_CLOEXEC);
        if (fd < 0) return false;
    }
    bool ok = close(fd) == 0;
    // Both the close and the removal must succeed. The probe is removed even when closing failed.
    return unlink(probe) == 0 && ok;
}

// False when the joined text was cut to fit size.
bool fits(char* out, size_t size, const char* a, const char* mid, const char* b) {
    int n = snprintf(out, size, "%s%s%s", a, mid, b);
    return n >= 0 && (size_t)n < size;
}

void refuse(const char* dir, const char* item) {
    rt_log("[paths] refusing to delete %s/%s (not app-created game files in the data root)\n", dir,
           item);
}

}  // namespace

void data_root_init() {
    DataRootState& s = g_data_root;
    if (!getcwd(s.start_dir, sizeof s.start_dir)) s.start_dir[0] = 0;
    s.program_dir[0] = 0;
    char exe[PATH_LEN];
    if (plat_exe_path(exe, sizeof exe)) {
        // A path without "/" leaves program_dir empty.
        char* slash = strrchr(exe, '/');
        if (slash) {
            *slash = 0;
            snprintf(s.program_dir, sizeof s.program_dir, "%s", exe);
        }
    }

    char chosen[PATH_LEN];
    const char* env = plat_env_path("QUINTREL_DATA_ROOT", sizeof chosen);
    char probe[PATH_LEN + 16];
    s.dev_layout = false;
    // In order: $QUINTREL_DATA_ROOT, then the start folder when it holds an "extracted" folder,
    // then the program's folder.
    if (env) {
        snprintf(chosen, sizeof chosen, "%s", env);
    } else if (s.start_dir[0] && fits(probe, sizeof probe, s.start_dir, "/", "extracted") &&
               is_dir(probe)) {
        snprintf(chosen, sizeof chosen, "%s", s.start_dir);
        s.dev_layout = true;
    } else {
        snprintf(chosen, sizeof chosen, "%s", s.program_dir);
    }

    make_dirs(chosen);
    // After chdir, relative names such as "clean-rebuild.flag" resolve in the data folder. getcwd
    // stores the resolved form, falling back to chosen.
    if (chosen[0] && is_dir(chosen) && write_test(chosen) && chdir(chosen) == 0) {
        if (!getcwd(s.data_dir, sizeof s.data_dir))
            snprintf(s.data_dir, sizeof s.data_dir, "%s", chosen);
        rt_log("[paths] data: %s\n", s.data_dir);
        return;
    }
    char text[PATH_LEN + 512];
    snprintf(text, sizeof text,
             "corvale can't write to its folder:\n%s\n\nIt keeps game files, saves and settings next "
             "to the program. Move the \"corvale\" folder somewhere you can write to (e.g. Documents "
             "or Desktop, not Program Files) and start it again.",
             chosen);
    // Never returns: fatal_message_box exits with code 1.
    fatal_message_box(text);
}

const char* data_root_path() { return g_data_root.data_dir; }

bool data_root_is_dev_layout() { return g_data_root.dev_layout; }

void fatal_message_box(const char* text) {
    rt_log("FATAL: %s\n", text);
    plat_message_box("corvale", text);
    exit(1);
}

bool resource_find(const char* shipped, const char* dev, char* out, size_t size) {
    const DataRootState& s = g_data_root;
    struct Candidate {
        const char* dir;
        const char* mid;
        const char* name;
    };
    const Candidate cands[] = {
        {s.program_dir, "/", shipped},
        {s.program_dir, "/../Resources/", shipped},
        {s.start_dir, "/", dev},
        {s.program_dir, "/../", dev},
    };
    char path[PATH_LEN * 2];
    // The first candidate whose path exists wins. If out is too small for it, the result is false
    // without trying the later ones.
    for (const Candidate& c : cands) {
        // A null name (no dev name given) or an empty folder skips the candidate.
        if (!c.name || !c.dir[0]) continue;
        if (!fits(path, sizeof path, c.dir, c.mid, c.name) || !exists(path)) continue;
        return fits(out, size, path, "", "");
    }
    return false;
}

bool resource_shipped_path(const char* shipped, char* out, size_t size) {
    const char* dir = g_data_root.program_dir;
    return dir[0] && fits(out, size, dir, "/", shipped);
}

bool game_file_delete(const char* game_dir, const char* item) {
    bool listed = false;
    // Only exact names from kAppItems may be deleted.
    for (const char* name : kAppItems) listed = listed || strcmp(name, item) == 0;
    if (!listed) {
        refuse(game_dir, item);
        return false;
    }

    // The game folder must be the data folder's "extracted" itself: not a link,
    // and the same folder once every link on the way is resolved.
    char expected[PATH_LEN + 16];
    char real[PATH_MAX];
    struct stat st;
    // Example: with data folder "/d", game_dir must be no link and must resolve to exactly
    // "/d/extracted".
    if (!g_data_root.data_dir[0] ||
        !fits(expected, sizeof expected, g_data_root.data_dir, "/", "extracted") ||
        lstat(game_dir, &st) != 0 || S_ISLNK(st.st_mode) || !realpath(game_dir, real) ||
        strcmp(real, expected) != 0) {
        refuse(game_dir, item);
        return false;
    }
    int dir_fd = open(real, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir_fd < 0) {
        refuse(game_dir, item);
        return false;
    }

    char path[PATH_MAX + 32];
    snprintf(path, sizeof path, "%s/%s", game_dir, item);
    bool gone;
    // An item that is already gone counts as deleted.
    if (fstatat(dir_fd, item, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        gone = errno == ENOENT;
    } else if (S_ISLNK(st.st_mode)) {
        rt_log("[paths] refusing to delete %s (a link)\n", path);
        gone = false;
    } else if (S_ISDIR(st.st_mode)) {
        char full[PATH_MAX + 32];
        snprintf(full, sizeof full, "%s/%s", real, item);
        // Folders are removed through the resolved path. Files are unlinked relative to dir_fd, so
        // a link along the way is never followed.
        gone = plat_remove_tree(full);
    } else {
        gone = unlinkat(dir_fd, item, 0) == 0;
    }
    close(dir_fd);
    return gone;
}
