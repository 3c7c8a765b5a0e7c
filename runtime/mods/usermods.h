// The user mods as the runtime core needs them.
#pragma once

#include <cstddef>
#include <cstdint>

// On every fatal path: when the user-mod list is loaded and not empty (and its
// lock is free), writes "mods/.crashed" with the active mods; otherwise does
// nothing, so a crash inside the mod code never blocks the report.
void usermods_write_crashed();

// At each boot, before the game reads its files: "mods/<folder>/romfs\n" per
// mod that is on and has a romfs, in table order. Returns the length written.
uint64_t usermods_romfs_list(char* out, size_t size);
