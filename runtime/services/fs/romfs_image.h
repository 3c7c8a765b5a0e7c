// Virtual RomFS images over host folders: the header and the tables are built
// in memory from a scan of a folder (plus overlay folders merged over it), and
// the file data stays in the host files, read on demand at the image offsets
// the builder assigned.
#pragma once

#include <cstddef>
#include <cstdint>

// One file of a virtual image.
struct RomfsExtent {
    uint64_t image_offset;  // 512 + the file's data offset
    uint64_t size;
    char* host_path;
    char* romfs_path;       // path inside the image, no leading slash, "/" between names
    int32_t descriptor;     // -1 until first read, then kept open until released
};

struct RomfsImage {
    uint8_t header[512];    // the 80-byte RomFS header, then zeros
    uint64_t table_offset;  // image offset of the first table
    uint64_t table_size;    // the four tables together
    uint8_t* tables;        // the four tables back to back
    uint64_t image_size;    // table_offset + table_size
    RomfsExtent* extents;   // one per file, by increasing image offset
    int32_t extent_count;
};

// Builds a virtual image over base_folder. overlay_text is null or a list of
// folders, one per line ("\n"-ended; the last line may end at the end of the
// text), in increasing precedence; folders that cannot be read are skipped.
// On failure returns false with the reason in error (error_size bytes).
bool romfs_image_build(const char* base_folder, const char* overlay_text, RomfsImage* image,
                       char* error, size_t error_size);

// Zeroes the record, then builds into it. On failure the record stays zeroed.
bool romfs_image_build_memory(const char* base_folder, const char* overlay_text,
                              RomfsImage* image, char* error, size_t error_size);

// Reads [image_offset, image_offset + size) of the image into destination and
// returns size. Gaps between files, the padding before the tables, anything
// past the image's end and the parts of files that cannot be read are zeros.
// Safe to call from several threads at once.
uint64_t fs_vimage_read(RomfsImage* image, void* destination, uint64_t size, uint64_t image_offset);

// Closes the extents' open descriptors, frees what the image owns and zeroes
// the record. No read may run on the image meanwhile.
void romfs_image_release(RomfsImage* image);

// The descriptor kept in *descriptor (-1 until then) for the host file at
// path, opened read-only on first use. Two readers that open it at once keep
// the first descriptor stored; the other closes its own. -1 with errno set
// when the file cannot be opened.
int romfs_open_once(int32_t* descriptor, const char* path);

// Read functions for romfs_reader_open (services/romfs_reader.h), to look
// paths up in an image: over a virtual image (ctx: its RomfsImage) and over an
// image file (ctx: an int holding the file's descriptor). Both refuse ranges
// past the image's or the file's end.
bool romfs_vimage_read_fn(void* ctx, void* dst, uint64_t size, uint64_t offset);
bool romfs_fd_read_fn(void* ctx, void* dst, uint64_t size, uint64_t offset);
