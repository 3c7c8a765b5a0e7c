// launcher.ini: the player's own paths (game sources, prod.keys, firmware,
// course-server configuration) and the release-check switch, kept by the
// setup screen in the data folder (the current folder).
//
// The record is guarded by one mutex: the setup screen's dialog queue, the
// runner's checks and the release-check switch reach it from different
// threads. Readers take a copy (launcher_ini_copy) and work on that.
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

// Empties the record (update_check 1) and reads launcher.ini when there is
// one. A line of more than 4199 characters is skipped whole; so is a line
// holding a NUL byte and a value holding a control byte other than a tab.
void launcher_ini_load();
// Rewrites launcher.ini from the record (a temporary, synced and renamed over
// it; a save racing another process's waits for it). False, with a log line,
// when it could not be written, or when the last load found a launcher.ini it
// could not read whole (larger than 16 MiB, not a regular file): that file is
// left as it is.
bool launcher_ini_save();
// A deep copy of the record; free it with launcher_ini_free.
void launcher_ini_copy(LauncherIni* out);
void launcher_ini_free(LauncherIni* ini);

// Edits of the record (not saved). A value holding CR, LF or any other
// control byte but a tab, or that is too long, is refused (false).
bool launcher_ini_add_source(const char* path);
bool launcher_ini_remove_source(uint32_t index);
void launcher_ini_clear_sources();
bool launcher_ini_set_path(LauncherIniPath which, const char* value);
void launcher_ini_set_update_check(bool on);

// True when value may be stored: no byte below 0x20 but the tab, no 0x7F, and
// at most max_chars characters.
bool launcher_value_ok(const char* value, size_t max_chars);
