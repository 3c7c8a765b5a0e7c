// The player's installed mods: one folder per mod under "mods/" in the data
// folder (the process's current folder), their order and on/off state in
// "mods/mods.ini", each mod's "mod.info", and the crash guard "mods/.crashed".
// Every call takes the mod-table lock and loads the table on first use.
#pragma once

#include <cstddef>
#include <cstdint>

// The descriptive part of a mod, as mod.info stores it.
struct ModInfo {
    char name[128];  // display name
    char author[128];
    char category[64];
    char license[64];
    char version[32];
    char url[256];
    char description[1024];  // may hold line breaks
    int32_t site_id;         // the mod's id on the mod-hosting service, 0 for none
};

// One installed mod as usermods_get hands it out.
struct UserMod {
    char folder[96];  // the folder under mods/: the mod's key everywhere
    ModInfo info;
    uint8_t on;
    uint8_t has_romfs;  // "mods/<folder>/romfs" is a folder
    uint8_t has_exefs;  // "mods/<folder>/exefs" is a folder (shown only)
    int32_t romfs_files;
    uint64_t romfs_bytes;
};

// True for a usable mod folder name: 1 to 95 bytes, no "/", "\", "..",
// control byte or leading ".".
bool usermods_folder_ok(const char* name);

int32_t usermods_count();
// Copies entry index; false when out of range.
bool usermods_get(int32_t index, UserMod* out);
// Grows with every change of the table (a load, a switch, a move, a
// removal): copies taken after reading the same version are still current.
uint64_t usermods_version();
// Switches a mod on or off and saves mods.ini. Turning one on turns off every
// other mod that is on and shares a romfs file with it; their display names
// go into text (", "-separated; cleared first when given).
void usermods_set_on(int32_t index, uint8_t on, char* text, size_t size);
// Swaps the entry with the one delta places away when both exist, then saves.
void usermods_move(int32_t index, int32_t delta);
// Removes the mod. A mod whose files this boot reads (on and applied) leaves
// the table now and its folder is deleted at the next boot; any other mod's
// folder is deleted now. False when the deletion failed.
bool usermods_remove(int32_t index);
// Number of other mods that are on and share a romfs file with this one;
// their display names go into text (", "-separated, cleared first).
int32_t usermods_conflicts(int32_t index, char* text, size_t size);
// Display names of the mods turned off because the last run ended in a fatal
// error with them applied; empty otherwise.
const char* usermods_crash_disabled();
// "folder:files:bytes:mtime\n" per mod that is on and has a romfs, in table
// order (cut to size).
void usermods_signature(char* out, size_t size);
// At each boot, before the game reads its files: carries out the removals and
// replacements that waited for it, then writes "mods/<folder>/romfs\n" per mod
// that is on and has a romfs (table order, a later one wins; the first line
// that does not fit ends the list) and records that set as applied. Returns
// the length written.
uint64_t usermods_romfs_list(char* out, size_t size);
// True when the set of mods on now differs from the one applied at this boot.
bool usermods_changed();
// True when this boot applied the mod folder (its files may still be read).
bool usermods_applied(const char* folder);
// The first regular file "mods/<folder>/romfs/<path>" among the mods that are
// on, from the last to the first; false when none or it does not fit.
bool usermods_find_file(const char* romfs_path, char* out, size_t size);
// Rebuilds the table from disk.
void usermods_reload();
// Fatal paths: writes "mods/.crashed" with the mods applied at this boot when
// there are any and the lock is free; never waits.
void usermods_write_crashed();

// Writes "<folder_path>/mod.info" for info, the display name followed by
// " (<label>)" when label is not empty (temporary file, flushed, renamed).
bool usermods_write_info(const char* folder_path, const ModInfo* info, const char* label);
// Puts the prepared folder "mods/.download/..." (src) in place as the mod
// folder "mods/<folder>": at once, keeping the old folder until the new one
// is in, or, when this boot applied the folder, at the next boot. False when
// nothing changed (the old folder, if any, stays).
bool usermods_place(const char* src, const char* folder);
