// launcher.ini: the player's own paths (game sources, prod.keys, firmware,
// course-server configuration) and the release-check switch, kept by the
// setup screen in the data folder (the current folder).
//
// The record is guarded by one mutex: the setup screen's dialog queue, the
// runner's checks and the release-check switch reach it from different
// threads. Readers take a copy (launcher_ini_copy) and work on that. The
// record keeps the edits not saved yet; saves take turns, and a save makes
// only those edits to launcher.ini as another process may have left it.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t kLauncherPathSize = 4200;  // a path: at most 4199 characters
inline constexpr const char* kLauncherIniName = "launcher.ini";

struct LauncherIni {
    char** sources;  // heap strings, in file order
    uint32_t source_count;
    char keys[kLauncherPathSize];
    char firmware[kLauncherPathSize];
    char tarvo[kLauncherPathSize];
    uint8_t update_check;  // default 1
};

enum LauncherIniPath : int { kIniKeys = 0, kIniFirmware = 1, kIniTarvo = 2 };

// Reads launcher.ini when there is one (else the defaults: no paths,
// update_check 1) and makes to it the edits not saved yet, which stay until a
// save. A line of more than 4199 characters is skipped whole; so is a line
// holding a NUL byte and a value holding a control byte other than a tab.
void launcher_ini_load();
// Saves the edits made since the last save: launcher.ini is read again while
// the lock of its temporary is held, the edits are made to what it holds
// (what another process saved meanwhile stays) and it is replaced (a
// temporary, synced and renamed over it); the record then holds the result.
// Waits at most wait_ms for another writer. False, with errno set
// (EWOULDBLOCK: another writer held it), when it could not be written, or
// when launcher.ini is there but cannot be read whole (larger than 16 MiB,
// not a regular file): that file is left as it is. Either way the edits stay
// and a later save makes them.
bool launcher_ini_save_within(int wait_ms);
// launcher_ini_save_within waiting up to 10 s, with a log line when it failed.
bool launcher_ini_save();
// True while an edit has not been saved.
bool launcher_ini_unsaved();
// A deep copy of the record; free it with launcher_ini_free.
void launcher_ini_copy(LauncherIni* out);
void launcher_ini_free(LauncherIni* ini);

// Edits of the record (not saved). A value holding CR, LF or any other
// control byte but a tab, or that is too long, is refused (false). Removing
// a source removes the first source of its path when the edit is saved.
bool launcher_ini_add_source(const char* path);
bool launcher_ini_remove_source(uint32_t index);
void launcher_ini_clear_sources();
bool launcher_ini_set_path(LauncherIniPath which, const char* value);
void launcher_ini_set_update_check(bool on);

// True when value may be stored: no byte below 0x20 but the tab, no 0x7F, and
// at most max_chars characters.
bool launcher_value_ok(const char* value, size_t max_chars);
