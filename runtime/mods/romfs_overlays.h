// Where mods put files over the game's read-only files: the mod folder given
// by the environment, and the list of overlay folders of this boot.
#pragma once

#include <cstddef>

// $RAVOVE_MOD_DIR when it is set and not empty, else null. Read on every call.
const char* mod_dir_override();

// The overlay list of this boot (folders, one per line, each ended by "\n", in
// increasing precedence), or null when it is empty. This build has no mod
// table and no generated overlay folders, so the list is empty and the mod
// folder of $RAVOVE_MOD_DIR is the only source of mod files.
const char* romfs_build_overlays();

// True, with the host path in out, when a mod supplies the file at romfs_path
// (relative, no leading slash). With $RAVOVE_MOD_DIR it tries only
// "<mod dir>/romfs/<path>"; otherwise every line of the overlay list, from the
// last to the first. A candidate counts only when it fits in out and names an
// existing regular file. Paths with a "." or ".." component, or starting with
// "/", never match: a damaged table cannot reach outside the mod folders.
bool romfs_overlay_find(const char* romfs_path, char* out, size_t out_size);

// The same lookup over a given list (null: no list).
bool romfs_overlay_find_in(const char* list, const char* romfs_path, char* out, size_t out_size);
