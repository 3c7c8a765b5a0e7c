// Installs mods from an unpacked archive folder: finds the game-file roots in
// it and turns each into a mod folder under "mods/" with its mod.info.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mods/usermods.h"

// Installs every root found below unpacked (a folder on the same file system
// as "mods/"): each is built aside and then put in place (a failed one keeps
// the folder it would replace). With turn_on the first installed one is
// switched on. Returns the number installed; error holds the last failure.
int32_t usermods_install(const char* unpacked, const ModInfo* info, bool turn_on, char* error, size_t size);
