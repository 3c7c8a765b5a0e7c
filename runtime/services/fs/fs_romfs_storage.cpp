/*
 * Serves the game's RomFS storage. Reads come from a packed image file, with mod replacements and
 * new files laid past its end, or from an image built in memory from a folder. The first
 * fs_romfs_prepare of a boot, under a lock, opens "<folder>.bin" and indexes it, recording extents
 * and patches; failing that, it builds the virtual image. Later opens reuse that state until the
 * reset hooks clear it. fs_romfs_read picks one read path, then note_read maps the offset through
 * the index, sorted by offset, to a game path for the hooks and a registered listener.
 */
#include "services/fs/fs_romfs_storage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "game/boot_state.h"
#include "game/hooks.h"
#include "ipc/ipc.h"
#include "diag/log.h"
#include "mods/romfs_overlays.h"
#include "platform/env_settings.h"
#include "platform/plat.h"
#include "cpu/registry.h"
#include "services/fs/fs_host.h"
#include "services/fs/fs_service.h"
#include "services/fs/romfs_format.h"
#include "services/fs/romfs_image.h"
#include "services/fs/romfs_reader.h"

namespace {

// One game file's place in the image; note_read searches these by offset.
struct RomfsIndexEntry {
    uint64_t image_offset;
    uint64_t size;
    char* romfs_path;
    uint32_t entry_offset;  // in the file entry table (0 for the virtual image)
    uint32_t zero;
};

// A stretch past the image file's end: bytes of a host file or of a block.
struct RomfsModExtent {
    uint64_t image_offset;
    uint64_t size;  // served up to size rounded up to 16; the rest reads as zeros
    char* host_path;
    // Opened by romfs_open_once on first use and closed in fs_reset.
    int32_t descriptor;  // -1 until first read
    // Owned memory served instead of host_path when set; freed in fs_reset.
    uint8_t* block;
};

// Bytes laid over the image file's own bytes. They are applied only to reads that land below the
// first extent.
struct RomfsPatch {
    uint64_t image_offset;
    uint64_t size;
    uint8_t* data;
};

struct FsRomfsState {
    std::mutex prepare_lock;  // the first open of a boot prepares, later ones wait for it
    int32_t image_fd = -1;
    uint64_t image_size;
    uint8_t virtual_image;
    RomfsImage game_image;
    RomfsIndexEntry* index;
    int32_t index_count;
    int32_t index_cap;
    RomfsModExtent* extents;
    int32_t extent_count;
    int32_t extent_cap;
    // patch_add does no bounds check. The code here adds at most four patches per boot: one for
    // the file table copy and three for new files.
    RomfsPatch patches[8];
    int32_t patch_count;
    // The first free 16-aligned offset past the image and everything laid after it.
    uint64_t end_of_data;
    // The header's data offset; file entries store their data offsets relative to it.
    uint64_t data_offset;
    // The image's file table with the replaced entries' offsets and sizes rewritten; add_new_files
    // starts from it when it exists.
    uint8_t* file_table_copy;
    uint64_t file_table_copy_offset;
    uint64_t file_table_copy_size;
    const RomfsIndexEntry* last_noted;  // atomic
    uint64_t read_count;                // atomic
    uint64_t read_bytes;                // atomic
};
FsRomfsState g_fs_romfs;

// Example: align16(17) = 32 and align16(32) = 32.
constexpr uint64_t align16(uint64_t v) { return (v + 15) & ~15ull; }

// memcpy avoids unaligned access; values use host byte order.
void put_u32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }
void put_u64(uint8_t* p, uint64_t v) { memcpy(p, &v, 8); }
uint32_t get_u32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// The array grows by doubling from 4096. The path is duplicated, owned by the index and freed in
// fs_reset.
void index_add(uint64_t offset, uint64_t size, const char* path, uint32_t entry_offset) {
    FsRomfsState& g = g_fs_romfs;
    if (g.index_count == g.index_cap) {
        int32_t cap = g.index_cap ? g.index_cap * 2 : 4096;
        g.index = (RomfsIndexEntry*)realloc(g.index, sizeof(RomfsIndexEntry) * (size_t)cap);
        g.index_cap = cap;
    }
    g.index[g.index_count++] = {offset, size, strdup(path), entry_offset, 0};
}

void extent_add(uint64_t offset, uint64_t size, const char* host_path, uint8_t* block) {
    FsRomfsState& g = g_fs_romfs;
    if (g.extent_count == g.extent_cap) {
        int32_t cap = g.extent_cap ? g.extent_cap * 2 : 256;
        g.extents = (RomfsModExtent*)realloc(g.extents, sizeof(RomfsModExtent) * (size_t)cap);
        g.extent_cap = cap;
    }
    // The extent takes ownership of block; the host path is duplicated.
    g.extents[g.extent_count++] = {offset, size, host_path ? strdup(host_path) : nullptr, -1, block};
}

void patch_add(uint64_t offset, uint64_t size, uint8_t* data) {
    FsRomfsState& g = g_fs_romfs;
    g.patches[g.patch_count++] = {offset, size, data};
}

// ---- New files from the mod folder ----

struct NewFile {
    char* romfs_path;
    char* host_path;
    uint64_t size;
    uint32_t folder;  // directory entry offset, once found
};

struct NewFileList {
    NewFile* items;
    int32_t count;
    int32_t cap;
};

// A binary search that uses the same strcmp order as the sort in add_new_files.
bool path_known(char** sorted, int32_t count, const char* path) {
    char** hit = std::lower_bound(sorted, sorted + count, path,
                                  [](const char* a, const char* b) { return strcmp(a, b) < 0; });
    return hit != sorted + count && strcmp(*hit, path) == 0;
}

// A folder on the way down, by device and inode: a link back to one of them
// would repeat the tree below it at every level.
struct ScanLevel {
    uint64_t device, inode;
    const ScanLevel* up;
};

void scan_new(const char* root, const char* relative, char** sorted, int32_t count, NewFileList* list,
              const ScanLevel* up, int depth) {
    // The depth cap bounds recursion even where no link loops.
    if (depth > 32) return;
    char folder[1200];
    int n = relative[0] ? snprintf(folder, sizeof folder, "%s/%s", root, relative)
                        : snprintf(folder, sizeof folder, "%s", root);
    if (n < 0 || (size_t)n >= sizeof folder) return;
    DIR* d = opendir(folder);
    if (!d) return;
    struct stat self;
    // A folder that cannot be stat'ed counts as already seen and is skipped.
    bool seen = fstat(dirfd(d), &self) != 0;
    // Walks up the chain of ancestors; a match means a link leads back into a folder being
    // scanned.
    for (const ScanLevel* p = up; p && !seen; p = p->up)
        seen = p->device == (uint64_t)self.st_dev && p->inode == (uint64_t)self.st_ino;
    if (seen) {
        closedir(d);
        return;
    }
    // here lives in this frame and is referenced only by deeper calls, which return before it
    // ends.
    const ScanLevel here = {(uint64_t)self.st_dev, (uint64_t)self.st_ino, up};
    while (dirent* e = readdir(d)) {
        // Every name starting with a dot is skipped, so hidden files and "." and ".." are never
        // added.
        if (e->d_name[0] == '.') continue;
        char rel[1024], host[1200];
        int a = relative[0] ? snprintf(rel, sizeof rel, "%s/%s", relative, e->d_name)
                            : snprintf(rel, sizeof rel, "%s", e->d_name);
        int b = snprintf(host, sizeof host, "%s/%s", folder, e->d_name);
        if (a < 0 || (size_t)a >= sizeof rel || b < 0 || (size_t)b >= sizeof host) continue;
        struct stat st;
        if (stat(host, &st) != 0) continue;
        // stat follows links, so linked files and folders are taken in; only regular files the
        // image lacks are added. rel uses the same form as the index paths.
        if (S_ISDIR(st.st_mode)) {
            scan_new(root, rel, sorted, count, list, &here, depth + 1);
        } else if (S_ISREG(st.st_mode) && !path_known(sorted, count, rel)) {
            if (list->count == list->cap) {
                list->cap = list->cap ? list->cap * 2 : 64;
                list->items = (NewFile*)realloc(list->items, sizeof(NewFile) * (size_t)list->cap);
            }
            list->items[list->count++] = {strdup(rel), strdup(host), (uint64_t)st.st_size, 0};
        }
    }
    closedir(d);
}

// Adds the mod folder's files that the image lacks: a new file table past the
// end, patched copies of the header, the directory table and the file hash
// table that link them in.
void add_new_files(const RomfsReader* r, const char* mod_dir) {
    FsRomfsState& g = g_fs_romfs;
    // At least one slot, so malloc never gets size 0.
    char** sorted = (char**)malloc(sizeof(char*) * (size_t)(g.index_count ? g.index_count : 1));
    for (int32_t i = 0; i < g.index_count; i++) sorted[i] = g.index[i].romfs_path;
    std::sort(sorted, sorted + g.index_count, [](const char* a, const char* b) { return strcmp(a, b) < 0; });
    char root[1200];
    NewFileList list{};
    int n = snprintf(root, sizeof root, "%s/romfs", mod_dir);
    if (n > 0 && (size_t)n < sizeof root) scan_new(root, "", sorted, g.index_count, &list, nullptr, 0);
    free(sorted);

    // Only files whose folder the image has get an entry.
    uint64_t added_size = 0;
    int32_t kept = 0;
    for (int32_t i = 0; i < list.count; i++) {
        NewFile& f = list.items[i];
        const char* slash = strrchr(f.romfs_path, '/');
        char folder[1024] = "";
        if (slash) snprintf(folder, sizeof folder, "%.*s", (int)(slash - f.romfs_path), f.romfs_path);
        const char* name = slash ? slash + 1 : f.romfs_path;
        // The fixed part plus the name padded to 4 bytes. Example: "ab.txt" (6 bytes) needs
        // ROMFS_FILE_ENTRY_SIZE + 8.
        uint64_t entry = ROMFS_FILE_ENTRY_SIZE + ((strlen(name) + 3) & ~3ull);
        bool found = romfs_reader_find_dir(r, folder, &f.folder);
        // File table offsets are u32, so the grown table must stay within that range.
        if (!found || r->file_table_size + added_size + entry > UINT32_MAX) {
            if (!found) rt_log("[fs] seed file %s: directory not in the game's RomFS, skipped\n", f.romfs_path);
            else rt_log("[fs] seed file %s: the file table is full, skipped\n", f.romfs_path);
            free(f.romfs_path);
            free(f.host_path);
            continue;
        }
        added_size += entry;
        list.items[kept++] = f;
    }
    list.count = kept;

    if (kept > 0) {
        const uint64_t old_size = r->file_table_size;
        const uint64_t table_size = old_size + added_size;
        uint8_t* table = (uint8_t*)calloc(1, table_size);
        // Starting from the copy keeps the replaced entries' rewritten offsets.
        memcpy(table, g.file_table_copy ? g.file_table_copy : r->file_table, old_size);
        uint8_t* dirs = (uint8_t*)malloc(r->dir_table_size ? r->dir_table_size : 1);
        memcpy(dirs, r->dir_table, r->dir_table_size);
        // One u32 bucket head per bucket.
        const uint64_t hash_size = (uint64_t)r->file_buckets * 4;
        uint8_t* hash = (uint8_t*)malloc(hash_size);
        memcpy(hash, r->file_hash, hash_size);
        RomfsHeader header = r->header;

        // The new table goes after everything already laid out, or after the image's padded end
        // when nothing is.
        const uint64_t t = g.extent_count ? g.end_of_data : align16(g.image_size);
        // File data starts right after the table, 16-aligned.
        uint64_t pos = align16(t + table_size);
        uint32_t at = (uint32_t)old_size;
        extent_add(t, table_size, nullptr, table);
        for (int32_t i = 0; i < kept; i++) {
            NewFile& f = list.items[i];
            const char* slash = strrchr(f.romfs_path, '/');
            const char* name = slash ? slash + 1 : f.romfs_path;
            uint32_t len = (uint32_t)strlen(name);
            uint8_t* dir = dirs + f.folder;
            // Each new entry is pushed to the front of its folder's file list and of its hash
            // bucket chain: it takes the old heads as its next links (bytes 4 and 24), then
            // becomes the head.
            uint32_t bucket = romfs_name_hash(f.folder, name, len) % r->file_buckets;
            uint8_t* e = table + at;
            put_u32(e + 0, f.folder);
            put_u32(e + 4, get_u32(dir + offsetof(RomfsDirEntry, file)));
            // Data offsets are stored relative to the header's data offset.
            put_u64(e + 8, pos - g.data_offset);
            put_u64(e + 16, f.size);
            put_u32(e + 24, get_u32(hash + 4 * bucket));
            put_u32(e + 28, len);
            memcpy(e + 32, name, len);
            put_u32(dir + offsetof(RomfsDirEntry, file), at);
            put_u32(hash + 4 * bucket, at);
            extent_add(pos, f.size, f.host_path, nullptr);
            index_add(pos, f.size, f.romfs_path, at);
            // at advances by the size the first pass counted, so the entries fill table_size
            // exactly.
            at += ROMFS_FILE_ENTRY_SIZE + ((len + 3) & ~3u);
            pos = align16(pos + f.size);
        }
        // The header is pointed at the new table past the end. The old table's bytes remain in the
        // image, but the header no longer refers to them.
        header.file_table_offset = t;
        header.file_table_size = table_size;
        uint8_t* header_copy = (uint8_t*)malloc(sizeof header);
        memcpy(header_copy, &header, sizeof header);
        // These patches sit below the first extent, so every read of the header, the directory
        // table or the hash table sees the patched bytes.
        patch_add(0, sizeof header, header_copy);
        patch_add(r->header.dir_table_offset, r->dir_table_size, dirs);
        patch_add(r->header.file_hash_offset, hash_size, hash);
        g.end_of_data = pos;
        rt_log("[fs] mod: %d new romfs files\n", kept);
    }
    for (int32_t i = 0; i < list.count; i++) {
        free(list.items[i].romfs_path);
        free(list.items[i].host_path);
    }
    free(list.items);
}

// Indexes the image file's files, then lays the mods' replacements and new
// files past its end. A damaged or short header or table leaves the index
// empty and the storage on the plain file.
void index_image_file() {
    FsRomfsState& g = g_fs_romfs;
    RomfsReader r;
    char error[256];
    int fd = g.image_fd;
    // The reader fetches through the descriptor with this callback.
    if (!romfs_reader_open(&r, romfs_fd_read_fn, &fd, g.image_size, error, sizeof error)) {
        rt_log("[fs] romfs image: %s (read as a plain file)\n", error);
        return;
    }
    // The table holds at most one entry per 32 bytes; an index past the cap
    // is refused before anything is allocated for it.
    int64_t entries = 0;
    // Counting stops once the cap is passed, so an oversized table costs at most ROMFS_INDEX_MAX +
    // 1 steps.
    for (uint32_t off = r.file_table_size ? 0 : ROMFS_NONE; off != ROMFS_NONE && entries <= ROMFS_INDEX_MAX;
         off = romfs_reader_file_next(&r, off))
        entries++;
    if (entries > ROMFS_INDEX_MAX) {
        rt_log("[fs] romfs image: more than %d file entries (read as a plain file)\n", ROMFS_INDEX_MAX);
        romfs_reader_close(&r);
        return;
    }
    g.data_offset = r.header.data_offset;
    char path[1024];
    int damaged = 0;
    for (uint32_t off = r.file_table_size ? 0 : ROMFS_NONE; off != ROMFS_NONE;
         off = romfs_reader_file_next(&r, off)) {
        // A damaged entry (data outside the image, no name, a broken parent
        // chain) is left out; the entries after it are still indexed.
        RomfsFileInfo f;
        if (!romfs_reader_file_at(&r, off, &f) || f.entry.name_len == 0 ||
            !romfs_reader_file_path(&r, off, path, sizeof path)) {
            damaged++;
            continue;
        }
        // The entry's table offset is kept so a replacement can rewrite it below.
        index_add(f.image_offset, f.entry.size, path, off);
    }
    if (damaged) rt_log("[fs] romfs image: %d damaged file entries skipped\n", damaged);

    int replaced = 0;
    char host[1200];
    for (int32_t i = 0; i < g.index_count; i++) {
        RomfsIndexEntry& x = g.index[i];
        struct stat st;
        // A replacement needs both a host file and its size.
        if (!romfs_overlay_find(x.romfs_path, host, sizeof host) || stat(host, &st) != 0) continue;
        // The copy is made at the first replacement. Laying starts at the image's end rounded up
        // to 16.
        if (!g.file_table_copy) {
            g.file_table_copy_offset = r.header.file_table_offset;
            g.file_table_copy_size = r.file_table_size;
            g.file_table_copy = (uint8_t*)malloc(r.file_table_size);
            memcpy(g.file_table_copy, r.file_table, r.file_table_size);
            g.end_of_data = align16(g.image_size);
        }
        uint8_t* e = g.file_table_copy + x.entry_offset;
        // The entry now points past the image's end; the file's original bytes stay in the image
        // but are no longer referenced.
        put_u64(e + offsetof(RomfsFileEntry, data_offset), g.end_of_data - g.data_offset);
        put_u64(e + offsetof(RomfsFileEntry, size), (uint64_t)st.st_size);
        extent_add(g.end_of_data, (uint64_t)st.st_size, host, nullptr);
        g.end_of_data = align16(g.end_of_data + (uint64_t)st.st_size);
        replaced++;
    }
    if (replaced) {
        rt_log("[fs] mod: %d romfs files replaced\n", replaced);
        // The copy belongs to the patch; file_table_copy keeps pointing at it.
        patch_add(g.file_table_copy_offset, g.file_table_copy_size, g.file_table_copy);
    }
    // New files come after the replacements, starting at end_of_data.
    if (const char* mods = mod_dir_override()) add_new_files(&r, mods);
    romfs_reader_close(&r);

    // Sorting by offset lets note_read binary-search the index.
    std::sort(g.index, g.index + g.index_count,
              [](const RomfsIndexEntry& a, const RomfsIndexEntry& b) { return a.image_offset < b.image_offset; });
    rt_log("[fs] romfs index: %d files\n", g.index_count);
}

void build_virtual(const char* folder) {
    FsRomfsState& g = g_fs_romfs;
    uint64_t t0 = plat_now_ns();
    char overlay[1200];
    const char* overlays = nullptr;
    // With a mod folder, only its romfs folder overlays the game. Otherwise the overlay list comes
    // from romfs_build_overlays, one folder per line.
    if (const char* mods = mod_dir_override()) {
        int n = snprintf(overlay, sizeof overlay, "%s/romfs", mods);
        if (n > 0 && (size_t)n < sizeof overlay) overlays = overlay;
    } else {
        overlays = romfs_build_overlays();
    }
    char error[256];
    if (!romfs_image_build_memory(folder, overlays, &g.game_image, error, sizeof error)) {
        rt_log("FATAL: RomFS %s: %s\n", folder, error);
        rt_fatal();
    }
    g.virtual_image = 1;
    // Entry offset 0: a virtual image has no file table copy to rewrite.
    for (int32_t i = 0; i < g.game_image.extent_count; i++) {
        const RomfsExtent& x = g.game_image.extents[i];
        index_add(x.image_offset, x.size, x.romfs_path, 0);
    }
    char shown[8192] = "";
    if (overlays) {
        snprintf(shown, sizeof shown, "%s", overlays);
        for (char* p = shown; *p; p++)  // one line: the folders apart by commas, no trailing one
            if (*p == '\n') *p = p[1] ? ',' : '\0';
    }
    rt_log("[fs] romfs index of %s%s%s: %d files, %.1f MB of tables, image %.2f GB (%llums)\n", folder,
           overlays ? " + " : "", shown, g.game_image.extent_count, (double)g.game_image.table_size / 1e6,
           (double)g.game_image.image_size / 1e9, (unsigned long long)((plat_now_ns() - t0) / 1000000));
}

// Fills out[0, len) from the image file at pos; the rest of what it did not
// deliver is zeros.
void read_image_file(uint8_t* out, uint64_t len, uint64_t pos) {
    // A failed or short read leaves zeros for the missing bytes.
    long long got = plat_pread(g_fs_romfs.image_fd, out, len, pos);
    if (got < 0) {
        rt_log("[fs] storage read failed at %llx: %s\n", (unsigned long long)pos, strerror(errno));
        got = 0;
    }
    if ((uint64_t)got < len) memset(out + got, 0, len - (uint64_t)got);
}

void read_with_extents(uint8_t* out, uint64_t n, uint64_t offset) {
    FsRomfsState& g = g_fs_romfs;
    // Called only with extents present. The extents are in increasing offset order, so the first
    // one marks where laid-out data begins.
    const uint64_t first = g.extents[0].image_offset;
    uint64_t done = 0;
    while (done < n) {
        const uint64_t pos = offset + done, rest = n - done;
        // Bytes before the first extent come from the image file, with patches laid over them.
        if (pos < first) {
            uint64_t piece = std::min(rest, first - pos);
            read_image_file(out + done, piece, pos);
            for (int32_t i = 0; i < g.patch_count; i++) {
                const RomfsPatch& p = g.patches[i];
                // The overlap of [pos, pos + piece) with the patch. Example: piece [0, 64) against
                // a patch [16, 32) copies 16 bytes to out + done + 16.
                uint64_t a = std::max(pos, p.image_offset), b = std::min(pos + piece, p.image_offset + p.size);
                if (a < b) memcpy(out + done + (a - pos), p.data + (a - p.image_offset), b - a);
            }
            done += piece;
            continue;
        }
        // The extent whose stretch [offset, offset + size rounded up to 16) holds pos.
        int32_t lo = 0, hi = g.extent_count;
        while (lo < hi) {
            int32_t mid = lo + (hi - lo) / 2;
            // Finds the first extent whose padded end lies past pos.
            if (g.extents[mid].image_offset + align16(g.extents[mid].size) > pos) hi = mid;
            else lo = mid + 1;
        }
        // No extent holds pos, which means pos is at or past end_of_data: the rest is zeros and
        // the read ends.
        if (lo == g.extent_count || g.extents[lo].image_offset > pos) {
            memset(out + done, 0, rest);
            return;
        }
        RomfsModExtent* x = &g.extents[lo];
        const uint64_t in = pos - x->image_offset;
        // Example: an extent of size 20 pads to 32. At in = 24, piece is at most 8 bytes and have
        // is 0, so all of it reads as zeros.
        const uint64_t piece = std::min(rest, align16(x->size) - in);
        uint64_t have = in < x->size ? std::min(piece, x->size - in) : 0;
        uint64_t got = 0;
        if (have && x->block) {
            memcpy(out + done, x->block + in, have);
            got = have;
        } else if (have) {
            // The host file is opened on first use; its descriptor stays in the extent.
            int fd = romfs_open_once(&x->descriptor, x->host_path);
            long long r = fd >= 0 ? plat_pread(fd, out + done, have, in) : -1;
            // A short or failed read leaves the remaining bytes zero.
            got = r > 0 ? (uint64_t)r : 0;
        }
        memset(out + done + got, 0, piece - got);
        done += piece;
    }
}

std::atomic<void (*)(const char*)> g_read_listener{nullptr};

// Tells the hooks which game file is being read and counts the read.
void note_read(uint64_t offset, uint64_t n) {
    FsRomfsState& g = g_fs_romfs;
    int32_t lo = 0, hi = g.index_count;
    while (lo < hi) {
        int32_t mid = lo + (hi - lo) / 2;
        // Finds the first index entry that ends past offset.
        if (g.index[mid].image_offset + g.index[mid].size > offset) hi = mid;
        else lo = mid + 1;
    }
    if (lo < g.index_count && g.index[lo].image_offset <= offset) {
        const RomfsIndexEntry* hit = &g.index[lo];
        // The exchange is atomic, so repeated reads of one file report it once. A different entry
        // with the same path is not reported again either.
        const RomfsIndexEntry* old = __atomic_exchange_n(&g.last_noted, hit, __ATOMIC_ACQ_REL);
        if (old != hit && (!old || strcmp(old->romfs_path, hit->romfs_path) != 0)) {
            if (env_get("QUINTREL_LOG_FILES")) rt_log("[fs] read %s\n", hit->romfs_path);
            hook_game_file_opened(hit->romfs_path);
            if (void (*listener)(const char*) = g_read_listener.load(std::memory_order_acquire))
                listener(hit->romfs_path);
        }
    }
    uint64_t count = __atomic_add_fetch(&g.read_count, 1, __ATOMIC_RELAXED);
    uint64_t bytes = __atomic_add_fetch(&g.read_bytes, n, __ATOMIC_RELAXED);
    // Logs at counts 1, 2, 4, 8 and so on, so the log grows only logarithmically with the number
    // of reads.
    if ((count & (count - 1)) == 0)
        rt_log("[fs] romfs reads: %llu (%llu KB)\n", (unsigned long long)count,
               (unsigned long long)(bytes / 1024));
}

}  // namespace

void fs_romfs_read_listener_register(void (*listener)(const char*)) {
    g_read_listener.store(listener, std::memory_order_release);
}

void fs_romfs_prepare(const char* romfs_folder, RomfsStorageRecord* record) {
    FsRomfsState& g = g_fs_romfs;
    g.prepare_lock.lock();
    // Only the first open of a boot does the work; an open image descriptor or a set virtual_image
    // marks it done.
    if (g.image_fd < 0 && !g.virtual_image) {
        char image_path[1024];
        snprintf(image_path, sizeof image_path, "%s.bin", romfs_folder);
        g.image_fd = plat_open_regular(AT_FDCWD, image_path, O_RDONLY);
        struct stat st;
        if (g.image_fd >= 0) {
            g.image_size = fstat(g.image_fd, &st) == 0 ? (uint64_t)st.st_size : 0;
            index_image_file();
        } else if (stat(romfs_folder, &st) == 0 && S_ISDIR(st.st_mode)) {
            build_virtual(romfs_folder);
        } else {
            rt_log("FATAL: cannot open %s or %s (set up the game files first)\n", image_path, romfs_folder);
            rt_fatal();
        }
    }
    record->descriptor = g.image_fd;
    struct stat st;
    // The file's own size, or the virtual image's size when there is no file.
    record->size = g.image_fd >= 0 && fstat(g.image_fd, &st) == 0 ? (uint64_t)st.st_size
                                                                   : g.game_image.image_size;
    g.prepare_lock.unlock();
}

uint64_t fs_romfs_size(const RomfsStorageRecord* record) {
    const FsRomfsState& g = g_fs_romfs;
    if (g.virtual_image) return g.game_image.image_size;
    // With extents, the storage ends at end_of_data, past the file's end.
    if (g.extent_count) return g.end_of_data;
    return record->size;
}

void fs_romfs_read(uint8_t* destination, uint64_t size, uint64_t offset) {
    FsRomfsState& g = g_fs_romfs;
    // offset + size would wrap past UINT64_MAX.
    if (size > UINT64_MAX - offset) {
        memset(destination, 0, size);  // wholly past any image
    } else if (g.virtual_image) {
        fs_vimage_read(&g.game_image, destination, size, offset);
    } else if (g.image_fd >= 0 && !g.extent_count) {
        read_image_file(destination, size, offset);
    } else if (g.image_fd >= 0) {
        read_with_extents(destination, size, offset);
    } else {
        // No image at all: the read is zeros.
        memset(destination, 0, size);
    }
    // Every read is counted and mapped to a file, including zero-filled ones.
    note_read(offset, size);
}

// Frees this boot's index, extents and patches and closes the image. The virtual image is released
// separately by fs_reset_image.
void fs_reset() {
    FsRomfsState& g = g_fs_romfs;
    for (int32_t i = 0; i < g.extent_count; i++) {
        if (g.extents[i].descriptor >= 0) close(g.extents[i].descriptor);
        free(g.extents[i].host_path);
        free(g.extents[i].block);
    }
    for (int32_t i = 0; i < g.patch_count; i++) free(g.patches[i].data);
    for (int32_t i = 0; i < g.index_count; i++) free(g.index[i].romfs_path);
    free(g.index);
    free(g.extents);
    g.index = nullptr;
    g.extents = nullptr;
    g.index_count = g.index_cap = g.extent_count = g.extent_cap = g.patch_count = 0;
    g.end_of_data = g.data_offset = 0;
    g.file_table_copy = nullptr;  // owned by its patch
    g.file_table_copy_offset = g.file_table_copy_size = 0;
    __atomic_store_n(&g.last_noted, nullptr, __ATOMIC_RELEASE);
    if (g.image_fd >= 0) close(g.image_fd);
    g.image_fd = -1;
    g.image_size = 0;
}
RESET_HOOK(fs_reset, 8);

// Clearing virtual_image lets the next prepare open or build an image again.
void fs_reset_image() {
    FsRomfsState& g = g_fs_romfs;
    romfs_image_release(&g.game_image);
    g.virtual_image = 0;
}
RESET_HOOK(fs_reset_image, 9);

// ---- The storage object handed to the game ----

namespace {
// After the record is freed, the handler answers every later request with an invalid-handle
// result.
void close_storage(ServiceObject* obj) {
    free(obj->data);
    obj->data = nullptr;
}
}  // namespace

ServiceObject* fs_romfs_open() {
    RomfsStorageRecord* record = (RomfsStorageRecord*)calloc(1, sizeof(RomfsStorageRecord));
    // Every open calls prepare, but only the first builds the image; each record gets the
    // descriptor and size.
    fs_romfs_prepare(boot_romfs_path(), record);
    ServiceObject* obj = ipc_service_new("IStorage(romfs)", fs_romfs_storage, record);
    obj->close_fn = close_storage;
    return obj;
}

void fs_romfs_storage(ServiceObject* self, IpcRequest* req, IpcReply* reply) {
    const RomfsStorageRecord* record = (const RomfsStorageRecord*)self->data;
    if (!record) {  // closed: a plain session's handle may still be used
        reply->result = IPC_RESULT_INVALID_HANDLE;
        return;
    }
    switch (req->command) {
    case 0: {
        uint8_t* destination;
        uint64_t n, offset;
        // fs_storage_read_target supplies and checks the destination; a zero-length read is
        // neither done nor counted.
        if (fs_storage_read_target(req, reply, &destination, &n, &offset) && n > 0)
            fs_romfs_read(destination, n, offset);
        break;
    }
    case 4:
        // The size includes the data laid out past the image file's end.
        ipc_reply_u64(reply, 0, fs_romfs_size(record));
        break;
    default:
        // Any other command succeeds with an empty reply.
        rt_log("[fs] IStorage cmd %u (ok)\n", req->command);
        break;
    }
}
