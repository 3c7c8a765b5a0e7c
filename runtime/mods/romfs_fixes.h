// RomFS fixes: generated patched copies of game files, laid first over the
// game's read-only files. The one fix today lets the game's message font fall
// back to its Chinese and Korean fonts (the font list of Font/Fcpx.szs grows
// from four entries to seven).
#pragma once

#include <cstddef>
#include <cstdint>

// The generated fix folder and its stamp file (relative to the data folder).
constexpr const char* FIXES_DIR = "mods-generated/romfs-fixes";
constexpr const char* FIXES_STAMP = "mods-generated/romfs-fixes.id";

// The font fix for the game's RomFS folder: reused while its stamp (the RomFS
// path with the source archive's size and change time, compared whole)
// matches and the patched archive is a regular file, else built again. True
// when the patched archive is in place. Logs which way it went.
bool romfs_fixes_apply(const char* romfs);

// The patched "MessageFont.bfcpx" member (FCPX_PATCHED_SIZE bytes) made from
// the game's (FCPX_GAME_SIZE bytes); false, with out untouched, when the
// game's member is not the one this fix was made for.
constexpr uint32_t FCPX_GAME_SIZE = 336;
constexpr uint32_t FCPX_PATCHED_SIZE = 508;
bool fcpx_patch(const uint8_t* game, size_t size, uint8_t* out);
