// Merged archives of the user mods: when mods that are on change members of
// one of the game's SARC archives (".pack" or ".sarc" files), each archive is
// merged member by member into "mods-generated/romfs-usermods/<path>", so two
// mods changing different members of it both take effect. Also the whole-file
// replacements of the generated folders.
#pragma once

#include <cstddef>
#include <cstdint>

// The generated merged folder and its stamp file (relative to the data folder).
constexpr const char* MERGE_DIR = "mods-generated/romfs-usermods";
constexpr const char* MERGE_STAMP = "mods-generated/romfs-usermods.id";

// Replaces the file whole (temporary, sync, rename), making each parent folder
// of the "/"-separated path first. True when all of it is in place.
bool file_write_all(const char* path, const void* data, size_t length);

// Brings the merged folder up to date for the overlay lines of the mods that
// are on ("mods/<folder>/romfs" per line, in table order) over the game's
// RomFS folder. The folder is rebuilt when its stamp (the mods' archive files
// with sizes and change times, the game's matching files and the RomFS path,
// compared whole) differs from the stored one; otherwise it is reused. True
// when the merged folder holds at least one archive afterwards.
bool usermods_merge_build(const char* mod_lines, const char* romfs);
