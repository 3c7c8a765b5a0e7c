/*
 * Parses a RomFS image through a read function supplied by the caller and answers path lookups on
 * it. romfs_reader_open checks the header, copies the four tables into memory and checks the root
 * entry, so later queries work on those copies without reading the image again. Lookups split a
 * path at '/' and follow hash chains from bucket_head: they find folders one name at a time from
 * the root at offset 0, then the file name under the folder found. Every offset taken from the
 * image is bounds-checked with inside before use, and chain and parent walks are capped in steps
 * or depth.
 */
#include "services/fs/romfs_reader.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/byte_order.h"

namespace {

// Rounds up to a multiple of 4: 37 becomes 40.
uint64_t align4(uint64_t v) { return (v + 3) & ~3ull; }

// [offset, offset + size) inside [0, limit), overflow-safe.
bool inside(uint64_t offset, uint64_t size, uint64_t limit) {
    // Because offset <= limit is checked first, limit - offset cannot wrap. Comparing size with
    // that remainder avoids forming offset + size: offset 10 with size UINT64_MAX fails instead of
    // wrapping to 9.
    return offset <= limit && size <= limit - offset;
}

bool load_table(RomfsReader* r, RomfsReadFn read, void* ctx, uint64_t offset, uint64_t size,
                uint8_t** out, const char* what, char* error, size_t error_size) {
    // The ROMFS_TABLE_MAX cap bounds the allocation and lets romfs_reader_open store the sizes in
    // 32-bit fields.
    if (size > ROMFS_TABLE_MAX || !inside(offset, size, r->image_size)) {
        snprintf(error, error_size, "%s (%llu bytes at %llu) lies outside the image of %llu bytes",
                 what, (unsigned long long)size, (unsigned long long)offset,
                 (unsigned long long)r->image_size);
        return false;
    }
    *out = (uint8_t*)malloc(size ? size : 1);
    if (!*out) {
        snprintf(error, error_size, "no memory for the %s", what);
        return false;
    }
    if (size && !read(ctx, *out, size, offset)) {
        snprintf(error, error_size, "cannot read the %s", what);
        return false;
    }
    return true;
}

// Bucket head of a name under a parent in a hash table of the given size.
uint32_t bucket_head(const uint8_t* hash_table, uint32_t buckets, uint32_t parent,
                     const char* name, size_t len) {
    // romfs_reader_open requires at least one bucket in each hash table, so buckets is never 0 in
    // this modulo.
    return le32(hash_table + 4 * (size_t)(romfs_name_hash(parent, name, len) % buckets));
}

// The entry at off in a table of the given size when its fixed part lies
// inside the table and its name is [name, name + len) under parent. A damaged
// name does not match, so a chain walk goes on past it.
bool entry_matches(const uint8_t* table, uint32_t table_size, uint32_t off, uint32_t fixed,
                   uint32_t parent, const char* name, size_t len) {
    // parent is read at the record's start and name_len at fixed - 4, the last field of both
    // record kinds (offset 20 of a folder entry, offset 28 of a file entry). The caller has
    // already checked that the fixed part lies inside the table.
    uint32_t e_parent = le32(table + off);
    uint32_t e_len = le32(table + off + fixed - 4);
    // The name range is checked before memcmp, and && stops at the first test that fails, so
    // memcmp never reads past the table.
    return e_parent == parent && e_len == len && inside((uint64_t)off + fixed, len, table_size) &&
           memcmp(table + off + fixed, name, len) == 0;
}

// The child folder of parent named [name, name + len) through the hash chain.
bool child_dir(const RomfsReader* r, uint32_t parent, const char* name, size_t len, uint32_t* out) {
    // The walk is capped at one step more than the number of fixed-size records the table could
    // hold; a 96-byte table allows 5 steps. A chain that loops therefore ends with false.
    uint32_t off = bucket_head(r->dir_hash, r->dir_buckets, parent, name, len);
    // A chain visits each entry at most once, unless it loops.
    for (uint64_t steps = r->dir_table_size / ROMFS_DIR_ENTRY_SIZE + 1; off != ROMFS_NONE && steps;
         steps--) {
        // A link that points outside the table ends the search with false; it is not skipped.
        if (!inside(off, ROMFS_DIR_ENTRY_SIZE, r->dir_table_size)) return false;
        // The root is nobody's child, even when a damaged one has a name and
        // sits in a chain: it would stand for a folder it is not.
        if (off != 0 && entry_matches(r->dir_table, r->dir_table_size, off, ROMFS_DIR_ENTRY_SIZE, parent, name, len)) {
            *out = off;
            return true;
        }
        off = le32(r->dir_table + off + offsetof(RomfsDirEntry, hash_next));
    }
    return false;
}

// Walks the folder part [path, path + len) from the root.
bool find_dir_n(const RomfsReader* r, const char* path, size_t len, uint32_t* out) {
    // The walk starts at the root, offset 0.
    uint32_t cur = 0;
    int depth = 0;
    size_t i = 0;
    while (i < len) {
        // Slashes are skipped wherever they appear, so "a//b/" looks up "a" and then "b", and both
        // "" and "/" give the root.
        if (path[i] == '/') {
            i++;
            continue;
        }
        size_t j = i;
        while (j < len && path[j] != '/') j++;
        // Each name counts toward ROMFS_MAX_DEPTH. cur becomes the child found, and a single
        // missing name fails the whole walk.
        if (++depth > ROMFS_MAX_DEPTH || !child_dir(r, cur, path + i, j - i, &cur)) return false;
        i = j;
    }
    *out = cur;
    return true;
}

}  // namespace

bool romfs_reader_open(RomfsReader* r, RomfsReadFn read, void* ctx, uint64_t image_size,
                       char* error, size_t error_size) {
    // The reader is zeroed first, so romfs_reader_close after a failure frees only the tables that
    // were loaded. The checks below run in order and stop at the first one that fails; the
    // image-size check comes before the header read.
    memset(r, 0, sizeof *r);
    r->image_size = image_size;
    RomfsHeader& h = r->header;
    bool ok = false;
    if (image_size < ROMFS_HEADER_SIZE) {
        snprintf(error, error_size, "image of %llu bytes has no room for a header",
                 (unsigned long long)image_size);
    } else if (!read(ctx, &h, sizeof h, 0)) {
        snprintf(error, error_size, "cannot read the header");
    } else if (h.header_size != ROMFS_HEADER_SIZE) {
        snprintf(error, error_size, "header size %llu is not %llu",
                 (unsigned long long)h.header_size, (unsigned long long)ROMFS_HEADER_SIZE);
    } else if (h.dir_hash_size < 4 || h.dir_hash_size % 4 || h.file_hash_size < 4 ||
               h.file_hash_size % 4) {
        // Each hash table must hold at least one whole bucket, which keeps the modulo in
        // bucket_head from dividing by zero.
        snprintf(error, error_size, "hash tables of %llu and %llu bytes are not whole buckets",
                 (unsigned long long)h.dir_hash_size, (unsigned long long)h.file_hash_size);
    } else if (h.dir_table_size < ROMFS_DIR_ENTRY_SIZE) {
        // The root's fixed record at offset 0 must fit in the directory table.
        snprintf(error, error_size, "directory table of %llu bytes has no root",
                 (unsigned long long)h.dir_table_size);
    } else if (h.data_offset > image_size) {
        // Keeping data_offset at or below image_size lets romfs_reader_file_at subtract it from
        // image_size without wrapping.
        snprintf(error, error_size, "file data offset %llu lies past the image's end",
                 (unsigned long long)h.data_offset);
    } else {
        // The tables load in header order, and && stops at the first failure, leaving that table's
        // message in error.
        ok = load_table(r, read, ctx, h.dir_hash_offset, h.dir_hash_size, &r->dir_hash,
                        "directory hash table", error, error_size) &&
             load_table(r, read, ctx, h.dir_table_offset, h.dir_table_size, &r->dir_table,
                        "directory table", error, error_size) &&
             load_table(r, read, ctx, h.file_hash_offset, h.file_hash_size, &r->file_hash,
                        "file hash table", error, error_size) &&
             load_table(r, read, ctx, h.file_table_offset, h.file_table_size, &r->file_table,
                        "file table", error, error_size);
    }
    if (ok) {
        // Sizes are at most ROMFS_TABLE_MAX here, so they fit in 32 bits.
        r->dir_buckets = (uint32_t)(h.dir_hash_size / 4);
        r->file_buckets = (uint32_t)(h.file_hash_size / 4);
        r->dir_table_size = (uint32_t)h.dir_table_size;
        r->file_table_size = (uint32_t)h.file_table_size;
        RomfsDirInfo root;
        // This check confirms that the root's record and its name both lie inside the table.
        if (!romfs_reader_dir_at(r, 0, &root)) {
            snprintf(error, error_size, "root directory entry is damaged");
            ok = false;
        }
    }
    if (!ok) romfs_reader_close(r);
    return ok;
}

void romfs_reader_close(RomfsReader* r) {
    free(r->dir_hash);
    free(r->dir_table);
    free(r->file_hash);
    free(r->file_table);
    memset(r, 0, sizeof *r);
}

bool romfs_reader_dir_at(const RomfsReader* r, uint32_t offset, RomfsDirInfo* out) {
    // The name is returned as a pointer into the table and need not be followed by a NUL, so
    // callers must bound it with entry.name_len.
    if (!inside(offset, ROMFS_DIR_ENTRY_SIZE, r->dir_table_size)) return false;
    memcpy(&out->entry, r->dir_table + offset, sizeof out->entry);
    uint64_t name_at = (uint64_t)offset + ROMFS_DIR_ENTRY_SIZE;
    if (!inside(name_at, out->entry.name_len, r->dir_table_size)) return false;
    out->name = (const char*)r->dir_table + name_at;
    return true;
}

bool romfs_reader_file_at(const RomfsReader* r, uint32_t offset, RomfsFileInfo* out) {
    if (!inside(offset, ROMFS_FILE_ENTRY_SIZE, r->file_table_size)) return false;
    memcpy(&out->entry, r->file_table + offset, sizeof out->entry);
    uint64_t name_at = (uint64_t)offset + ROMFS_FILE_ENTRY_SIZE;
    if (!inside(name_at, out->entry.name_len, r->file_table_size)) return false;
    out->name = (const char*)r->file_table + name_at;
    // romfs_reader_open ensured data_offset <= image_size, so the subtraction cannot wrap. This
    // test keeps the sum on the next line from overflowing, and the last line then requires the
    // data range to lie inside the image.
    if (out->entry.data_offset > r->image_size - r->header.data_offset) return false;
    out->image_offset = r->header.data_offset + out->entry.data_offset;
    return inside(out->image_offset, out->entry.size, r->image_size);
}

uint32_t romfs_reader_file_next(const RomfsReader* r, uint32_t offset) {
    if (!inside(offset, ROMFS_FILE_ENTRY_SIZE, r->file_table_size)) return ROMFS_NONE;
    uint32_t name_len = le32(r->file_table + offset + offsetof(RomfsFileEntry, name_len));
    // This walks the table by record layout, not by links: an entry at 0 with name_len 5 is
    // followed by one at align4(37) = 40. The result is ROMFS_NONE when no whole record fits
    // there.
    uint64_t next = align4((uint64_t)offset + ROMFS_FILE_ENTRY_SIZE + name_len);
    return inside(next, ROMFS_FILE_ENTRY_SIZE, r->file_table_size) ? (uint32_t)next : ROMFS_NONE;
}

bool romfs_reader_file_path(const RomfsReader* r, uint32_t file_offset, char* out, size_t out_size) {
    RomfsFileInfo f;
    if (!romfs_reader_file_at(r, file_offset, &f)) return false;
    RomfsDirInfo chain[ROMFS_MAX_DEPTH];
    int depth = 0;
    uint64_t len = f.entry.name_len;
    // Ancestors are collected up to, but not including, the root at offset 0, so the root's name
    // is left out. The depth cap also stops a loop of parent links.
    for (uint32_t p = f.entry.parent; p != 0;) {
        if (depth == ROMFS_MAX_DEPTH || !romfs_reader_dir_at(r, p, &chain[depth])) return false;
        len += chain[depth].entry.name_len + 1ull;
        p = chain[depth++].entry.parent;
    }
    // len counts each name plus one slash per folder, and >= keeps a byte for the terminator. For
    // "b.bin" in "data" under the root, len is 10, so out_size must be at least 11 to give
    // "data/b.bin".
    if (len >= out_size) return false;
    size_t at = 0;
    // chain holds the innermost folder first, so it is written in reverse.
    for (int i = depth - 1; i >= 0; i--) {
        memcpy(out + at, chain[i].name, chain[i].entry.name_len);
        at += chain[i].entry.name_len;
        out[at++] = '/';
    }
    memcpy(out + at, f.name, f.entry.name_len);
    out[at + f.entry.name_len] = 0;
    return true;
}

bool romfs_reader_find_dir(const RomfsReader* r, const char* path, uint32_t* dir_offset) {
    return find_dir_n(r, path, strlen(path), dir_offset);
}

bool romfs_reader_find_file(const RomfsReader* r, const char* path, uint32_t* file_offset) {
    const char* slash = strrchr(path, '/');
    const char* name = slash ? slash + 1 : path;
    size_t len = strlen(name);
    uint32_t parent;
    // The folder part keeps its trailing slash, which find_dir_n skips: "data/b.bin" splits into
    // "data/" and "b.bin", and "b.bin" alone has an empty folder part, meaning the root. A path
    // that is empty or ends in "/" has an empty name and fails.
    if (len == 0 || !find_dir_n(r, path, (size_t)(name - path), &parent)) return false;
    // The file chain is walked like child_dir walks folders, with the step cap taken from the file
    // table's size.
    uint32_t off = bucket_head(r->file_hash, r->file_buckets, parent, name, len);
    for (uint64_t steps = r->file_table_size / ROMFS_FILE_ENTRY_SIZE + 1;
         off != ROMFS_NONE && steps; steps--) {
        if (!inside(off, ROMFS_FILE_ENTRY_SIZE, r->file_table_size)) return false;
        if (entry_matches(r->file_table, r->file_table_size, off, ROMFS_FILE_ENTRY_SIZE, parent, name,
                          len)) {
            // The file itself must be whole, its data inside the image.
            RomfsFileInfo f;
            // A name that matches but whose record or data lies outside the image ends the search
            // with false; later entries in the chain are not tried.
            if (!romfs_reader_file_at(r, off, &f)) return false;
            *file_offset = off;
            return true;
        }
        off = le32(r->file_table + off + offsetof(RomfsFileEntry, hash_next));
    }
    return false;
}
