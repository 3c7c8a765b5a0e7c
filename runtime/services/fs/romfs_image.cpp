/*
 * Builds a virtual RomFS image from a scanned host folder tree and serves reads of it.
 * romfs_image_build scans the base folder, merges each overlay folder over it and flattens the
 * tree with the root first; build_tables then assigns entry and data offsets, fills the four
 * tables in one buffer and records one extent per file. The image is laid out as the 512-byte
 * header area, then the file data from offset 512 in 16-byte steps, then the tables.
 * fs_vimage_read assembles any range of that layout from the header copy, the host files (opened
 * on first use through romfs_open_once) and the tables, and zero-fills the gaps.
 * romfs_image_release frees and closes what the build and the reads left behind.
 */
#include "services/fs/romfs_image.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "diag/log.h"
#include "platform/byte_order.h"
#include "platform/plat.h"
#include "services/fs/romfs_format.h"
#include "services/fs/romfs_tree.h"

namespace {

// Rounds v up to a multiple of a, which must be a power of two for the mask to work: align_up(37,
// 4) = 40 and align_up(16, 16) = 16.
uint64_t align_up(uint64_t v, uint64_t a) { return (v + a - 1) & ~(a - 1); }

void* image_alloc(size_t size) {
    // The memory is zeroed, so the name padding in the tables and the terminator in romfs_path_of
    // need no explicit writes. A zero size still asks for one byte, so a null return always means
    // failure, which is logged and handed to rt_fatal instead of being returned.
    void* p = calloc(1, size ? size : 1);
    if (!p) {
        rt_log("FATAL: [fs] out of memory (%zu bytes for a RomFS image)\n", size);
        rt_fatal();
    }
    return p;
}

// The file's path inside the image: folder names up to (not including) the
// root, each followed by "/", then the file's name.
char* romfs_path_of(const TreeFile* file) {
    size_t len = strlen(file->name);
    // The first pass only sizes the path. The loop stops at the folder with no parent, so the
    // root's name never appears: a file "a.bin" in "data" directly under the root gives len = 5 +
    // 4 + 1 = 10.
    for (const TreeFolder* f = file->parent; f && f->parent; f = f->parent) len += strlen(f->name) + 1;
    char* path = (char*)image_alloc(len + 1);
    // The path is filled from its end backwards: "a.bin" goes at [5, 10), then "/" at 4 and "data"
    // at [0, 4), giving "data/a.bin"; index 10 keeps the zero from image_alloc as the terminator.
    size_t at = len;
    size_t n = strlen(file->name);
    at -= n;
    memcpy(path + at, file->name, n);
    for (const TreeFolder* f = file->parent; f && f->parent; f = f->parent) {
        path[--at] = '/';
        n = strlen(f->name);
        at -= n;
        memcpy(path + at, f->name, n);
    }
    return path;
}

// Links the entry at entry_offset into its hash bucket (it becomes the head).
uint32_t bucket_push(uint8_t* hash_table, uint32_t buckets, uint32_t parent, const char* name,
                     uint32_t entry_offset) {
    uint32_t b = romfs_name_hash(parent, name, strlen(name)) % buckets;
    // The entry is pushed at the head of its chain and the old head is returned as its hash_next,
    // so a bucket lists its entries in reverse order of insertion. An empty bucket still holds
    // ROMFS_NONE from the 0xFF fill, and that value then ends the chain.
    uint32_t head = le32(hash_table + 4 * (size_t)b);
    put_le32(hash_table + 4 * (size_t)b, entry_offset);
    return head;
}

bool build_tables(const char* base_folder, TreeLists* lists, RomfsImage* image, char* error,
                  size_t error_size) {
    // Entry offsets. Links are 32-bit with 0xFFFFFFFF meaning none, so both
    // entry tables must stay below that size.
    uint64_t dir_size = 0;
    // Offsets are handed out in list order. romfs_image_build puts the root at lists->folders[0],
    // so the root gets offset 0, the value the format uses for the root's parent.
    for (int32_t i = 0; i < lists->folder_count; i++) {
        TreeFolder* f = lists->folders[i];
        f->entry_offset = (uint32_t)dir_size;
        dir_size += ROMFS_DIR_ENTRY_SIZE + align_up(strlen(f->name), 4);
        // The check runs after every addition, so each offset assigned on the next pass is below
        // ROMFS_NONE. That keeps the uint32_t cast exact, and no real link can read as "none".
        if (dir_size >= ROMFS_NONE) {
            snprintf(error, error_size, "too many folders in %s", base_folder);
            return false;
        }
    }
    uint64_t file_size = 0;
    for (int32_t i = 0; i < lists->file_count; i++) {
        TreeFile* f = lists->files[i];
        f->entry_offset = (uint32_t)file_size;
        file_size += ROMFS_FILE_ENTRY_SIZE + align_up(strlen(f->name), 4);
        if (file_size >= ROMFS_NONE) {
            snprintf(error, error_size, "too many files in %s", base_folder);
            return false;
        }
    }
    uint64_t pos = 0;
    for (int32_t i = 0; i < lists->file_count; i++) {
        TreeFile* f = lists->files[i];
        // Each file's data starts at the next multiple of 16 after the previous one ends: sizes 5
        // and 20 give offsets 0 and 16, and pos ends at 36.
        f->data_offset = align_up(pos, 16);
        // Keeping every end below 2^63 leaves room for the 16-byte rounding, the 512-byte start
        // and the table sizes that are added later, so none of those sums wraps 64 bits.
        if (f->size > UINT64_MAX / 2 - f->data_offset) {
            snprintf(error, error_size, "files in %s too large", base_folder);
            return false;
        }
        pos = f->data_offset + f->size;
    }
    // The tables follow the file data: with pos 36, table_offset = align_up(512 + 36, 4) = 548.
    uint64_t table_offset = align_up(ROMFS_DATA_START + pos, 4);

    // For example, 2 folders get 3 buckets and 10 files get 11 (10 | 1).
    uint32_t dir_buckets = romfs_bucket_count((uint32_t)lists->folder_count);
    uint32_t file_buckets = romfs_bucket_count((uint32_t)lists->file_count);
    uint64_t dir_hash_size = 4ull * dir_buckets;
    uint64_t file_hash_size = 4ull * file_buckets;
    uint64_t table_size = dir_hash_size + dir_size + file_hash_size + file_size;

    // A single allocation holds the four tables back to back in header order. The header offsets
    // below are therefore running sums from table_offset, and fs_vimage_read can serve any part of
    // the tables with one memcpy.
    uint8_t* tables = (uint8_t*)image_alloc(table_size);
    uint8_t* dir_hash = tables;
    uint8_t* dir_table = dir_hash + dir_hash_size;
    uint8_t* file_hash = dir_table + dir_size;
    uint8_t* file_table = file_hash + file_hash_size;
    memset(dir_hash, 0xFF, dir_hash_size);
    memset(file_hash, 0xFF, file_hash_size);

    for (int32_t i = 0; i < lists->folder_count; i++) {
        TreeFolder* f = lists->folders[i];
        RomfsDirEntry e;
        // The root's parent is 0, its own offset. Every other folder takes its parent's offset,
        // which the first loop already assigned, so the records can be written in any order.
        e.parent = f->parent ? f->parent->entry_offset : 0;
        e.sibling = ROMFS_NONE;  // linked below
        // child and file point only at the first entry of each sorted list; the rest of the list
        // is reached through the sibling links written further down.
        e.child = f->subfolder_count ? f->subfolders[0]->entry_offset : ROMFS_NONE;
        e.file = f->file_count ? f->files[0]->entry_offset : ROMFS_NONE;
        // The bucket key is the parent's offset together with the name, the same pair the reader
        // hashes when it looks an entry up.
        e.hash_next = bucket_push(dir_hash, dir_buckets, e.parent, f->name, f->entry_offset);
        e.name_len = (uint32_t)strlen(f->name);
        // The record is copied in host byte order, which romfs_format.h pins to little-endian. The
        // name is copied without a terminator, and its padding up to a multiple of 4 is the zeros
        // from image_alloc.
        memcpy(dir_table + f->entry_offset, &e, sizeof e);
        memcpy(dir_table + f->entry_offset + sizeof e, f->name, e.name_len);
    }
    for (int32_t i = 0; i < lists->file_count; i++) {
        TreeFile* f = lists->files[i];
        RomfsFileEntry e;
        e.parent = f->parent->entry_offset;
        e.sibling = ROMFS_NONE;
        e.data_offset = f->data_offset;
        e.size = f->size;
        e.hash_next = bucket_push(file_hash, file_buckets, e.parent, f->name, f->entry_offset);
        e.name_len = (uint32_t)strlen(f->name);
        memcpy(file_table + f->entry_offset, &e, sizeof e);
        memcpy(file_table + f->entry_offset + sizeof e, f->name, e.name_len);
    }
    // Siblings: each folder's sorted subfolders and sorted files chain in order.
    for (int32_t i = 0; i < lists->folder_count; i++) {
        TreeFolder* f = lists->folders[i];
        // Only k + 1 < count gets a link, so the last folder and the last file of each list keep
        // ROMFS_NONE.
        for (int32_t k = 0; k + 1 < f->subfolder_count; k++)
            put_le32(dir_table + f->subfolders[k]->entry_offset + offsetof(RomfsDirEntry, sibling),
                    f->subfolders[k + 1]->entry_offset);
        for (int32_t k = 0; k + 1 < f->file_count; k++)
            put_le32(file_table + f->files[k]->entry_offset + offsetof(RomfsFileEntry, sibling),
                    f->files[k + 1]->entry_offset);
    }

    RomfsHeader h;
    h.header_size = ROMFS_HEADER_SIZE;
    h.dir_hash_offset = table_offset;
    h.dir_hash_size = dir_hash_size;
    h.dir_table_offset = table_offset + dir_hash_size;
    h.dir_table_size = dir_size;
    h.file_hash_offset = h.dir_table_offset + dir_size;
    h.file_hash_size = file_hash_size;
    h.file_table_offset = h.file_hash_offset + file_hash_size;
    h.file_table_size = file_size;
    // The data offset is always ROMFS_DATA_START. Entry data offsets are relative to it, while the
    // extents below store the absolute image offset.
    h.data_offset = ROMFS_DATA_START;

    // The header array is 512 bytes long, so bytes 80 to 511 stay zero and serve as the part of
    // the image before the file data.
    memset(image->header, 0, sizeof image->header);
    memcpy(image->header, &h, sizeof h);
    image->table_offset = table_offset;
    image->table_size = table_size;
    image->tables = tables;
    image->image_size = table_offset + table_size;
    // The extents follow lists->files, the order in which data offsets were assigned in increasing
    // steps. They are therefore sorted by image offset, which the binary search in fs_vimage_read
    // requires.
    image->extents = (RomfsExtent*)image_alloc(sizeof(RomfsExtent) * (size_t)lists->file_count);
    for (int32_t i = 0; i < lists->file_count; i++) {
        TreeFile* f = lists->files[i];
        RomfsExtent* x = &image->extents[i];
        x->image_offset = ROMFS_DATA_START + f->data_offset;
        x->size = f->size;
        // The extent owns copies of both paths, so romfs_image_build can free the tree and the
        // lists once the build is done.
        x->host_path = strdup(f->host_path);
        x->romfs_path = romfs_path_of(f);
        if (!x->host_path) {
            rt_log("FATAL: [fs] out of memory (RomFS image)\n");
            rt_fatal();
        }
        x->descriptor = -1;
    }
    image->extent_count = lists->file_count;
    return true;
}

// The extent's descriptor, opened on first use.
int extent_fd(RomfsExtent* x) {
    int fd = romfs_open_once(&x->descriptor, x->host_path);
    if (fd < 0) rt_log("[fs] cannot open %s: %s\n", x->host_path, strerror(errno));
    return fd;
}

// Fills out with len bytes of the extent's file from file_offset on; what
// cannot be read is zeroed.
void extent_read(RomfsExtent* x, uint8_t* out, uint64_t len, uint64_t file_offset) {
    int fd = extent_fd(x);
    // A short pread continues from where it stopped. A return of 0 (end of file), an error or a
    // failed open leaves len over, and the memset below zeroes that part, so out is always fully
    // written.
    while (fd >= 0 && len > 0) {
        long long n = plat_pread(fd, out, len, file_offset);
        if (n < 0) rt_log("[fs] read %s failed: %s\n", x->host_path, strerror(errno));
        if (n <= 0) break;  // an error, or the file is shorter than it was
        out += n;
        len -= (uint64_t)n;
        file_offset += (uint64_t)n;
    }
    if (len) memset(out, 0, len);
}

}  // namespace

int romfs_open_once(int32_t* descriptor, const char* path) {
    // This acquire load pairs with the compare-exchange below, so a reader that sees a descriptor
    // stored by another thread can use it at once.
    int fd = __atomic_load_n(descriptor, __ATOMIC_ACQUIRE);
    if (fd >= 0) return fd;
    fd = plat_open_regular(AT_FDCWD, path, O_RDONLY);
    if (fd < 0) return -1;
    int expected = -1;
    // Only the thread that replaces -1 keeps its descriptor. A thread that loses finds the
    // winner's descriptor in expected, closes its own and returns that one, so each slot holds at
    // most one open descriptor.
    if (!__atomic_compare_exchange_n(descriptor, &expected, fd, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        close(fd);
        fd = expected;
    }
    return fd;
}

bool romfs_image_build(const char* base_folder, const char* overlay_text, RomfsImage* image,
                       char* error, size_t error_size) {
    TreeFolder* root = tree_scan(base_folder, "", nullptr, 0);
    if (!root) {
        snprintf(error, error_size, "can't read %s", base_folder);
        return false;
    }
    // Each line is copied out with strndup, because tree_scan needs a terminated path. A folder
    // that tree_scan cannot read comes back null and is skipped.
    for (const char* p = overlay_text; p && *p;) {
        const char* nl = strchr(p, '\n');
        size_t len = nl ? (size_t)(nl - p) : strlen(p);
        if (len) {
            char* folder = strndup(p, len);
            if (!folder) {
                rt_log("FATAL: [fs] out of memory (overlay list)\n");
                rt_fatal();
            }
            TreeFolder* overlay = tree_scan(folder, "", nullptr, 0);
            if (overlay) tree_merge(root, overlay);
            free(folder);
        }
        // This steps past the line and its newline. When there is no newline, the line ran to the
        // end of the text and p lands on the terminator, which ends the loop.
        p += len + (nl ? 1 : 0);
    }
    TreeLists lists{};
    lists.folder_cap = 64;
    lists.folders = (TreeFolder**)image_alloc(sizeof(TreeFolder*) * 64);
    // The root goes in first, so it gets entry offset 0; tree_flatten then appends the other
    // folders and all the files.
    lists.folders[lists.folder_count++] = root;
    tree_flatten(root, &lists);
    bool ok = false;
    // An image with no files is refused before build_tables runs, so nothing is written to the
    // image.
    if (lists.file_count == 0)
        snprintf(error, error_size, "no files in %s", base_folder);
    else
        ok = build_tables(base_folder, &lists, image, error, error_size);
    // The tree and the lists are freed on success and on failure alike, because the image keeps
    // only its own copies.
    tree_lists_free(&lists);
    tree_free(root);
    return ok;
}

bool romfs_image_build_memory(const char* base_folder, const char* overlay_text,
                              RomfsImage* image, char* error, size_t error_size) {
    memset(image, 0, sizeof *image);
    return romfs_image_build(base_folder, overlay_text, image, error, error_size);
}

uint64_t fs_vimage_read(RomfsImage* image, void* destination, uint64_t size, uint64_t image_offset) {
    uint8_t* out = (uint8_t*)destination;
    const uint64_t start = image_offset;
    // When start + size wraps past 2^64, end is clipped to UINT64_MAX.
    const uint64_t end = size > UINT64_MAX - start ? UINT64_MAX : start + size;
    uint64_t filled = start;  // out holds the image up to here
    // zero_to only moves forward, so the regions must be visited by increasing offset: the header
    // (below 512), then the file extents (from 512), then the tables (after the data).
    auto zero_to = [&](uint64_t pos) {
        if (pos <= filled) return;
        memset(out + (filled - start), 0, pos - filled);
        filled = pos;
    };

    // Take a read of 40 bytes at 500, with one 5-byte file at 512 and the tables at 548. Bytes 500
    // to 511 come from the header and 512 to 516 from the file, and 517 to 539 are zeroed by
    // zero_to(end).
    if (start < sizeof image->header) {
        uint64_t e = std::min<uint64_t>(end, sizeof image->header);
        memcpy(out, image->header + start, e - start);
        filled = e;
    }

    // First extent that ends above the request's start; extents are sorted
    // and do not overlap, so their ends increase too.
    int32_t lo = 0, hi = image->extent_count;
    while (lo < hi) {
        int32_t mid = lo + (hi - lo) / 2;
        const RomfsExtent* x = &image->extents[mid];
        // The search keeps hi on extents that end past start and moves lo past those that do not,
        // so lo ends at the first extent reaching into the request.
        if (x->image_offset + x->size > start) hi = mid;
        else lo = mid + 1;
    }
    // The loop stops at the first extent that begins at or past end.
    for (int32_t i = lo; i < image->extent_count && image->extents[i].image_offset < end; i++) {
        RomfsExtent* x = &image->extents[i];
        uint64_t a = std::max(start, x->image_offset);
        uint64_t b = std::min(end, x->image_offset + x->size);
        // A zero-size file gives a == b and writes nothing.
        if (a >= b) continue;
        zero_to(a);
        // a - x->image_offset is the position inside the host file where this slice begins.
        extent_read(x, out + (a - start), b - a, a - x->image_offset);
        filled = b;
    }

    // ta and tb are the request's overlap with the tables. When the request does not reach the
    // tables, ta >= tb and the step is skipped.
    uint64_t ta = std::max(start, image->table_offset);
    uint64_t tb = std::min(end, image->table_offset + image->table_size);
    if (ta < tb) {
        zero_to(ta);
        memcpy(out + (ta - start), image->tables + (ta - image->table_offset), tb - ta);
        filled = tb;
    }
    zero_to(end);
    if (end - start < size) memset(out + (end - start), 0, size - (end - start));  // past 2^64
    return size;
}

void romfs_image_release(RomfsImage* image) {
    for (int32_t i = 0; i < image->extent_count; i++) {
        RomfsExtent* x = &image->extents[i];
        // After the close, the memset below sets the record to zero. A second release then finds
        // extent_count 0 and passes only null pointers to free.
        if (x->descriptor >= 0) close(x->descriptor);
        free(x->host_path);
        free(x->romfs_path);
    }
    free(image->extents);
    free(image->tables);
    memset(image, 0, sizeof *image);
}

bool romfs_vimage_read_fn(void* ctx, void* dst, uint64_t size, uint64_t offset) {
    RomfsImage* image = (RomfsImage*)ctx;
    // offset is compared with image_size first, and only then is size compared with the remainder,
    // so offset + size is never formed and cannot wrap.
    if (offset > image->image_size || size > image->image_size - offset) return false;
    fs_vimage_read(image, dst, size, offset);
    return true;
}

bool romfs_fd_read_fn(void* ctx, void* dst, uint64_t size, uint64_t offset) {
    // A short or failed pread counts as a failure, so a range past the file's end is refused.
    return plat_pread(*(const int*)ctx, dst, size, offset) == (long long)size;
}
