// The RomFS image format: the console's read-only file system image. A
// header, four tables (directory hash buckets, directory entries, file hash
// buckets, file entries) and the file data. All integers little-endian.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

static_assert(std::endian::native == std::endian::little, "RomFS records are read in place");

constexpr uint32_t ROMFS_NONE = 0xFFFFFFFFu;       // "no entry" in links and buckets
constexpr uint64_t ROMFS_HEADER_SIZE = 80;
constexpr uint64_t ROMFS_DATA_START = 512;         // file data offset written by the builder
constexpr uint32_t ROMFS_DIR_ENTRY_SIZE = 24;      // plus the name, rounded up to 4
constexpr uint32_t ROMFS_FILE_ENTRY_SIZE = 32;     // plus the name, rounded up to 4

struct RomfsHeader {
    uint64_t header_size;
    uint64_t dir_hash_offset;
    uint64_t dir_hash_size;
    uint64_t dir_table_offset;
    uint64_t dir_table_size;
    uint64_t file_hash_offset;
    uint64_t file_hash_size;
    uint64_t file_table_offset;
    uint64_t file_table_size;
    uint64_t data_offset;
};
static_assert(sizeof(RomfsHeader) == 80);
static_assert(offsetof(RomfsHeader, dir_hash_offset) == 8);
static_assert(offsetof(RomfsHeader, dir_hash_size) == 16);
static_assert(offsetof(RomfsHeader, dir_table_offset) == 24);
static_assert(offsetof(RomfsHeader, dir_table_size) == 32);
static_assert(offsetof(RomfsHeader, file_hash_offset) == 40);
static_assert(offsetof(RomfsHeader, file_hash_size) == 48);
static_assert(offsetof(RomfsHeader, file_table_offset) == 56);
static_assert(offsetof(RomfsHeader, file_table_size) == 64);
static_assert(offsetof(RomfsHeader, data_offset) == 72);

// Links are byte offsets into the directory entry table (file: into the file
// entry table), ROMFS_NONE for none. The name follows the record.
struct RomfsDirEntry {
    uint32_t parent;      // the root's is 0, itself
    uint32_t sibling;     // next directory of the parent's sorted list
    uint32_t child;       // first child directory
    uint32_t file;        // first file (file entry table offset)
    uint32_t hash_next;   // next directory in the same hash bucket
    uint32_t name_len;    // 0 for the root
};
static_assert(sizeof(RomfsDirEntry) == ROMFS_DIR_ENTRY_SIZE);
static_assert(offsetof(RomfsDirEntry, sibling) == 4);
static_assert(offsetof(RomfsDirEntry, child) == 8);
static_assert(offsetof(RomfsDirEntry, file) == 12);
static_assert(offsetof(RomfsDirEntry, hash_next) == 16);
static_assert(offsetof(RomfsDirEntry, name_len) == 20);

struct RomfsFileEntry {
    uint32_t parent;       // directory entry table offset
    uint32_t sibling;      // next file of the parent's sorted list
    uint64_t data_offset;  // relative to the header's data offset
    uint64_t size;
    uint32_t hash_next;    // next file in the same hash bucket
    uint32_t name_len;
};
static_assert(sizeof(RomfsFileEntry) == ROMFS_FILE_ENTRY_SIZE);
static_assert(offsetof(RomfsFileEntry, sibling) == 4);
static_assert(offsetof(RomfsFileEntry, data_offset) == 8);
static_assert(offsetof(RomfsFileEntry, size) == 16);
static_assert(offsetof(RomfsFileEntry, hash_next) == 24);
static_assert(offsetof(RomfsFileEntry, name_len) == 28);

// Hash of an entry's name under its parent directory's entry offset; the
// entry's bucket is the hash modulo the table's bucket count.
uint32_t romfs_name_hash(uint32_t parent_offset, const char* name, size_t name_len);

// Number of buckets of a hash table for n entries (n up to 0xFFFFFFFD).
uint32_t romfs_bucket_count(uint32_t n);
