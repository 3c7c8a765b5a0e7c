// Where mods put files over the game's read-only files (RomFS): the mod folder
// given by the environment, and the list of overlay folders of this boot.
#pragma once

#include <cstddef>

// $RAVOVE_MOD_DIR when it is set and not empty, else null. Read on every call.
const char* mod_dir_override();

// The overlay list of this boot (folders, one per line, each ended by "\n", in
// increasing precedence), or null when it is empty: the font fix folder (unless
// $RAVOVE_NO_FONT_FALLBACK is a non-zero integer), the romfs folder of each
// mod that is on, and the merged archives of those mods. Built once per boot
// under a lock, on the first call (over the boot's RomFS folder); later calls
// answer from the built list.
const char* romfs_build_overlays();
// The same over a given RomFS folder (null or empty: unknown, so neither the
// font fix nor the merge is made).
const char* romfs_build_overlays_at(const char* romfs);

// Reset hook: forgets the built list, so the next boot builds it again.
void romfs_fixes_reset();

// True, with the host path in out, when a mod supplies the file at romfs_path
// (relative, no leading slash). With $RAVOVE_MOD_DIR it tries only
// "<mod dir>/romfs/<path>"; otherwise every line of the overlay list, from the
// last to the first. A candidate counts only when it fits in out and names a
// regular file reached without a link (the overlay folder itself included).
// Paths with a "." or ".." component, or starting with "/", never match: a
// damaged table cannot reach outside the mod folders.
bool romfs_overlay_find(const char* romfs_path, char* out, size_t out_size);

// The same lookup over a given list (null: no list).
bool romfs_overlay_find_in(const char* list, const char* romfs_path, char* out, size_t out_size);
