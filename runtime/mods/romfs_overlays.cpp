/*
 * Keeps a newline-separated list of RomFS overlay folders, built once per boot, and looks game
 * paths up in it. build_list fills the list under the mutex. The font-fix folder goes first,
 * unless RAVOVE_NO_FONT_FALLBACK is non-zero or the fix is not in place. The lines from
 * usermods_romfs_list follow, then the merge folder when a merge is built. Lookups run from the
 * last line to the first, so later folders win over earlier ones, and the reset hook clears the
 * built flag so the next request builds again. A non-empty RAVOVE_MOD_DIR replaces the list with
 * its own romfs folder.
 */
#include "mods/romfs_overlays.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "cpu/registry.h"
#include "game/boot_state.h"
#include "mods/archive_merge.h"
#include "mods/romfs_fixes.h"
#include "mods/usermods.h"
#include "platform/env_settings.h"

namespace {

struct RomfsOverlayState {
    std::mutex lock;   // the build; the list is only read once built
    bool built;        // the list of this boot is in place
    char list[8192];   // the RomfsOverlayList
};
RomfsOverlayState g_overlays;

// A relative path made only of plain names.
bool plain_relative(const char* path) {
    // Rejects null, empty and absolute paths and any empty, "." or ".." component, so paths such
    // as "a//b" or "../x" never reach the file system.
    if (!path || !*path || *path == '/') return false;
    for (const char* p = path; *p;) {
        const char* end = strchr(p, '/');
        size_t len = end ? (size_t)(end - p) : strlen(p);
        if (len == 0 || (len == 1 && p[0] == '.') || (len == 2 && p[0] == '.' && p[1] == '.'))
            return false;
        if (!end) break;
        p = end + 1;
    }
    return true;
}

// out = "<folder>/<path>": a regular file, and the folder and every folder
// below it on the way are real folders, not links.
bool try_candidate(int n, size_t folder_len, char* out, size_t out_size) {
    struct stat st;
    // n is snprintf's count: a negative count, or one of at least out_size, means the path was
    // cut, so it is refused.
    if (n < 0 || (size_t)n >= out_size || lstat(out, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // Cuts the path at each "/" from the end of the folder onward and checks that prefix. For
    // folder "m" and "m/Font/a.szs" it checks "m", then "m/Font"; the file itself was checked
    // above.
    for (char* p = out + folder_len; p; p = strchr(p + 1, '/')) {
        *p = 0;
        bool dir = lstat(out, &st) == 0 && S_ISDIR(st.st_mode);
        *p = '/';
        if (!dir) return false;
    }
    return true;
}

void build_list(const char* romfs) {
    RomfsOverlayState& g = g_overlays;
    size_t len = 0;
    g.list[0] = 0;
    bool known = romfs && *romfs;
    const char* off = env_get("RAVOVE_NO_FONT_FALLBACK");
    // Without a RomFS path neither the fix nor the merge is built, and only the user mod lines go
    // in.
    if (known && (!off || atoi(off) == 0) && romfs_fixes_apply(romfs))
        len = (size_t)snprintf(g.list, sizeof g.list, "%s\n", FIXES_DIR);
    const char* mods = g.list + len;
    uint64_t added = usermods_romfs_list(g.list + len, sizeof g.list - len);
    if (added >= sizeof g.list - len) added = strlen(mods);  // a table that overstates stays inside the buffer
    len += (size_t)added;
    // 32 bytes are kept free for the merge folder's line; when there is no room, that line is left
    // out.
    if (added > 0 && known && usermods_merge_build(mods, romfs) && len + 32 <= sizeof g.list - 1)
        snprintf(g.list + len, sizeof g.list - len, "%s\n", MERGE_DIR);
}

}  // namespace

const char* mod_dir_override() {
    const char* dir = env_get("RAVOVE_MOD_DIR");
    return dir && *dir ? dir : nullptr;
}

const char* romfs_build_overlays_at(const char* romfs) {
    RomfsOverlayState& g = g_overlays;
    std::lock_guard<std::mutex> hold(g.lock);
    // The list is built once until the reset hook runs; any other romfs passed in before then is
    // ignored.
    if (!g.built) {
        build_list(romfs);
        g.built = true;
    }
    // An empty list is returned as null.
    return g.list[0] ? g.list : nullptr;
}

const char* romfs_build_overlays() { return romfs_build_overlays_at(boot_romfs_path()); }

void romfs_fixes_reset() {
    std::lock_guard<std::mutex> hold(g_overlays.lock);
    g_overlays.built = false;
}
RESET_HOOK(romfs_fixes_reset, 16);

bool romfs_overlay_find_in(const char* list, const char* romfs_path, char* out, size_t out_size) {
    if (!list || !out || out_size == 0 || !plain_relative(romfs_path)) return false;
    // Lines from the last to the first: later lines win.
    const char* end = list + strlen(list);
    while (end > list) {
        const char* line_end = end;
        // Steps back past the line's newline; empty lines are skipped below.
        if (line_end[-1] == '\n') line_end--;
        const char* line = line_end;
        while (line > list && line[-1] != '\n') line--;
        end = line;
        if (line_end == line) continue;
        int n = snprintf(out, out_size, "%.*s/%s", (int)(line_end - line), line, romfs_path);
        if (try_candidate(n, (size_t)(line_end - line), out, out_size)) return true;
    }
    return false;
}

bool romfs_overlay_find(const char* romfs_path, char* out, size_t out_size) {
    if (!out || out_size == 0 || !plain_relative(romfs_path)) return false;
    if (const char* mods = mod_dir_override()) {
        int n = snprintf(out, out_size, "%s/romfs/%s", mods, romfs_path);
        // 6 is the length of "/romfs", so the check starts at the slash after it: a mods folder of
        // "/x" gives a folder length of 8.
        return try_candidate(n, strlen(mods) + 6, out, out_size);
    }
    return romfs_overlay_find_in(romfs_build_overlays(), romfs_path, out, out_size);
}
