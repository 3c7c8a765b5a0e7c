// The data folder: where the runtime keeps everything it writes (game files,
// the built game code, saves, settings, caches, mods). It is the process's
// current folder after start-up, so every other component uses relative paths.
#pragma once

#include <cstddef>

// Chooses the data folder ($QUINTREL_DATA_ROOT; else the start folder when it
// holds "extracted", the developer layout; else the program folder), creates
// it, proves it writable and makes it the current folder. A folder that cannot
// be used ends the process through fatal_message_box.
void data_root_init();

// The data folder's absolute path (empty before data_root_init).
const char* data_root_path();

// True when the data folder is the start folder because it holds "extracted".
bool data_root_is_dev_layout();

// Logs "FATAL: <text>" (which also reaches the standard error the program was
// started with), shows the text to the player and exits the process with code 1.
[[noreturn]] void fatal_message_box(const char* text);

// Finds a file that ships with the program: "<program>/<shipped>",
// "<program>/../Resources/<shipped>", "<start>/<dev>", "<program>/../<dev>",
// each only when its name is given. True when one exists and its path fits.
bool resource_find(const char* shipped, const char* dev, char* out, size_t size);
// Where a file that ships with the program belongs: "<program>/<shipped>"
// (what a player is told when one is missing). False when it does not fit or
// the program's folder is not known.
bool resource_shipped_path(const char* shipped, char* out, size_t size);

// Deletes one app-created item (a name on a fixed list) from the game folder,
// which must be the data folder's "extracted". Links are never followed or
// deleted. True when the item is gone afterwards.
bool game_file_delete(const char* game_dir, const char* item);
