// Reading the tables of a RomFS image that comes from outside (a romfs.bin
// file, or any image read through a callback): the header and the tables are
// checked against the image size when opened, every entry and name against its
// table when used, and every walk (hash chains, sibling lists, parents) is
// bounded, so a damaged image gives "not found" or a failed open, never a read
// outside the tables or an endless loop.
#pragma once

#include <cstddef>
#include <cstdint>

#include "services/fs/romfs_format.h"

// Reads size bytes at the image offset into dst; false when it cannot.
typedef bool (*RomfsReadFn)(void* ctx, void* dst, uint64_t size, uint64_t offset);

// Tables larger than this are refused, whatever the image size.
constexpr uint64_t ROMFS_TABLE_MAX = 1ull << 30;
// Directory levels a path may have below the root.
constexpr int ROMFS_MAX_DEPTH = 64;

struct RomfsReader {
    RomfsHeader header;
    uint64_t image_size;
    uint8_t* dir_hash;  // owned copies of the four tables
    uint8_t* dir_table;
    uint8_t* file_hash;
    uint8_t* file_table;
    uint32_t dir_buckets;   // at least 1
    uint32_t file_buckets;  // at least 1
    uint32_t dir_table_size;
    uint32_t file_table_size;
};

// One checked directory or file entry; name points into the reader's table.
struct RomfsDirInfo {
    RomfsDirEntry entry;
    const char* name;
};
struct RomfsFileInfo {
    RomfsFileEntry entry;
    const char* name;
    uint64_t image_offset;  // header data offset + entry data offset
};

// Reads and checks the header and the four tables of an image of image_size
// bytes. On failure returns false with the reason in error; the reader is
// then zeroed.
bool romfs_reader_open(RomfsReader* reader, RomfsReadFn read, void* ctx, uint64_t image_size,
                       char* error, size_t error_size);
void romfs_reader_close(RomfsReader* reader);

// The entry at a table offset; false when the entry or its name does not lie
// wholly inside its table.
bool romfs_reader_dir_at(const RomfsReader* reader, uint32_t offset, RomfsDirInfo* out);
// Files also need their data inside the image.
bool romfs_reader_file_at(const RomfsReader* reader, uint32_t offset, RomfsFileInfo* out);
// Table offset of the file entry stored after the one at offset (walking the
// table in storage order), or ROMFS_NONE past the last one.
uint32_t romfs_reader_file_next(const RomfsReader* reader, uint32_t offset);

// The file's path inside the image (folder names joined with "/", no leading
// slash) into out; false when a parent is damaged, the parents loop or go
// deeper than ROMFS_MAX_DEPTH, or the path does not fit in out_size bytes.
bool romfs_reader_file_path(const RomfsReader* reader, uint32_t file_offset, char* out,
                            size_t out_size);

// Finds a folder or a file by path ("a/b/c", with or without a leading "/";
// "" is the root folder) through the hash buckets. False when not found.
bool romfs_reader_find_dir(const RomfsReader* reader, const char* path, uint32_t* dir_offset);
bool romfs_reader_find_file(const RomfsReader* reader, const char* path, uint32_t* file_offset);
