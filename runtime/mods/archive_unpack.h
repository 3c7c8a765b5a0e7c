// The archive unpacker: turns a downloaded mod archive (zip, 7z, rar, tar, ...)
// into a folder of plain files. It binds libarchive at run time when the
// system has it and otherwise runs the system's bsdtar, then sweeps what the
// tool made. Either way the folder ends up holding only folders and regular
// files with one link each, all below it. Not reentrant: one unpack at a time.
#pragma once

#include <cstddef>
#include <cstdint>

// (regular files written so far, user value), after each complete file.
typedef void (*ArchiveProgressFn)(uint32_t files, uint64_t user);

// What one unpack may make; beyond entries (those the archive holds, in
// either mode) or bytes it fails, entries deeper than depth path components
// are skipped.
struct ArchiveLimits {
    uint32_t entries;
    uint64_t bytes;
    uint32_t depth;
};

// The entries an archive may hold by default: so many names at most in any
// folder an unpack makes.
constexpr uint32_t ARCHIVE_ENTRIES_MAX = 100000;

// Binds the library on the first call; the cached answer afterwards.
bool archive_lib_load();
bool archive_available();

// The library file the next archive_lib_load tries ("libarchive.so.13" until
// changed; null: none, so the system tool is used). Forgets the binding.
void archive_lib_select(const char* file);

// Replaces the limits of later unpacks; null restores the defaults.
void archive_limits_set(const ArchiveLimits* limits);

// Unpacks archive into dest (created; an existing folder is fine). True when
// at least one regular file was written and nothing failed; otherwise the
// reason, for the player, is in error (cut to size). Files written before a
// failure stay.
bool archive_unpack(const char* archive, const char* dest, ArchiveProgressFn progress, uint64_t user, char* error,
                    size_t size);
