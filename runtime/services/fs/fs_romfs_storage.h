// The game's RomFS as one storage: the image file "<romfs folder>.bin" when it
// exists, else a virtual image built over the romfs folder and the mods'
// overlay folders. Over an image file, mod files replace or join the image's
// files without rewriting it: their data, and a new file table when files are
// added, lie past the file's end, and the tables that change are served from
// patched copies in memory.
#pragma once

#include <cstdint>

// The data of one storage object handed to the game.
struct RomfsStorageRecord {
    int32_t descriptor;  // the image file's descriptor, -1 for the virtual image
    uint64_t size;       // the image file's size at open time, or the virtual image's size
};

// File entries an image file's index may have; an image with more is read as
// a plain file, without index, replacements or new files.
constexpr int ROMFS_INDEX_MAX = 1000000;

// Prepares the storage on the first call of a boot (later calls reuse it) and
// fills the record. romfs_folder is the game's romfs folder. Stops the runtime
// with a FATAL line when neither the image file nor the folder can serve.
void fs_romfs_prepare(const char* romfs_folder, RomfsStorageRecord* record);

// The storage's size as the game sees it.
uint64_t fs_romfs_size(const RomfsStorageRecord* record);

// Reads size bytes at the image offset into destination (exactly size bytes
// are written; what cannot be read is zeros), notes the game file being read
// and counts the read.
void fs_romfs_read(uint8_t* destination, uint64_t size, uint64_t offset);

// Registers the one listener told the RomFS path of each game file the game
// starts reading (the shader warm-up scanner serves those files first).
void fs_romfs_read_listener_register(void (*listener)(const char* romfs_path));

// Reset hooks: forget the image file, its index, mod extents and patches;
// then release the virtual image.
void fs_reset();
void fs_reset_image();
