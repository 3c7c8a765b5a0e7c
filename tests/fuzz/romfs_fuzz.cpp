// Fuzzes the RomFS table reader with whole images: open, walk the file table,
// build every path, look every path and folder up again and compare what the
// lookup found with the entry walked.
#include <cstring>

#include "services/fs/romfs_reader.h"

namespace {

struct Input {
    const uint8_t* data;
    size_t size;
};

bool input_read(void* ctx, void* dst, uint64_t size, uint64_t offset) {
    Input* in = (Input*)ctx;
    if (offset > in->size || size > in->size - offset) return false;
    memcpy(dst, in->data + offset, size);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in{data, size};
    RomfsReader r;
    char error[256];
    if (!romfs_reader_open(&r, input_read, &in, size, error, sizeof error)) return 0;
    int walked = 0;
    for (uint32_t off = 0; off != ROMFS_NONE && walked < 4096; off = romfs_reader_file_next(&r, off)) {
        walked++;
        RomfsFileInfo f;
        if (romfs_reader_file_at(&r, off, &f)) {
            // The data the entry names lies inside the image.
            if (f.image_offset > size || f.entry.size > size - f.image_offset) __builtin_trap();
        }
        char path[1024];
        if (!romfs_reader_file_path(&r, off, path, sizeof path)) continue;
        // A lookup of the walked entry's path finds that entry or another one
        // with the same path (a damaged image may hold duplicates), never a
        // different file. Paths with an empty part are looked up differently
        // (the lookup skips empty parts) and are only looked up.
        uint32_t found;
        bool plain = path[0] && path[0] != '/' && !strstr(path, "//") && path[strlen(path) - 1] != '/';
        if (romfs_reader_find_file(&r, path, &found) && plain) {
            char again[1024];
            if (found != off && (!romfs_reader_file_path(&r, found, again, sizeof again) || strcmp(again, path) != 0))
                __builtin_trap();
        }
        char* slash = strrchr(path, '/');
        if (slash) {
            *slash = 0;
            uint32_t dir;
            if (romfs_reader_find_dir(&r, path, &dir)) {
                RomfsDirInfo d;
                if (!romfs_reader_dir_at(&r, dir, &d)) __builtin_trap();
            }
        }
    }
    uint32_t off;
    romfs_reader_find_file(&r, "a/b/c", &off);
    romfs_reader_find_dir(&r, "", &off);
    romfs_reader_close(&r);
    return 0;
}
