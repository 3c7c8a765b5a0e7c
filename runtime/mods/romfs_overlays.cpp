#include "mods/romfs_overlays.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

const char* mod_dir_override() {
    const char* dir = getenv("RAVOVE_MOD_DIR");
    return dir && *dir ? dir : nullptr;
}

const char* romfs_build_overlays() { return nullptr; }

namespace {

// A relative path made only of plain names.
bool plain_relative(const char* path) {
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

bool is_regular(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool try_candidate(int n, char* out, size_t out_size) {
    return n >= 0 && (size_t)n < out_size && is_regular(out);
}

}  // namespace

bool romfs_overlay_find_in(const char* list, const char* romfs_path, char* out, size_t out_size) {
    if (!list || !out || out_size == 0 || !plain_relative(romfs_path)) return false;
    // Lines from the last to the first: later lines win.
    const char* end = list + strlen(list);
    while (end > list) {
        const char* line_end = end;
        if (line_end[-1] == '\n') line_end--;
        const char* line = line_end;
        while (line > list && line[-1] != '\n') line--;
        end = line;
        if (line_end == line) continue;
        int n = snprintf(out, out_size, "%.*s/%s", (int)(line_end - line), line, romfs_path);
        if (try_candidate(n, out, out_size)) return true;
    }
    return false;
}

bool romfs_overlay_find(const char* romfs_path, char* out, size_t out_size) {
    if (!out || out_size == 0 || !plain_relative(romfs_path)) return false;
    if (const char* mods = mod_dir_override()) {
        int n = snprintf(out, out_size, "%s/romfs/%s", mods, romfs_path);
        return try_candidate(n, out, out_size);
    }
    return romfs_overlay_find_in(romfs_build_overlays(), romfs_path, out, size_t(out_size));
}
