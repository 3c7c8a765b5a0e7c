// The shader warm-up scan over the game's files: the file list, the ring of
// files the game opens meanwhile, and each file read whole into memory.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "game/game_facts.h"
#include "nvn/shader_warmup.h"
#include "nvn/shader_warmup_blob.h"
#include "platform/plat.h"
#include "services/fs/fs_romfs_storage.h"

namespace {

// The ring keeps the 32 newest paths the game opened; a 33rd path overwrites the oldest.
constexpr int RING_SIZE = 32;
// Listing descends at most 8 folder levels below the root.
constexpr int LIST_DEPTH_MAX = 8;
// Files under 256 bytes are neither listed nor scanned.
constexpr int64_t FILE_MIN = 256;
// A file opened by exact name that is larger than 0x400000 bytes is not scanned early; it waits
// for its own place in the sorted list.
constexpr int64_t SERVE_EARLY_MAX = 0x400000;

// Entry i, counted from 0 as the oldest, lies in paths[(head + i) % 32]. The lock guards the ring
// because the game's read listener adds paths while the scan takes them.
struct WarmupRing {
    std::mutex lock;
    char* paths[RING_SIZE];
    int head;
    int count;
};

WarmupRing g_ring;
// Nonzero only from after sorting until the main loop ends; shader_warmup_note_open records
// nothing outside that window.
std::atomic<int> g_scanning{0};

// Each item owns a strdup'd path until scan_entry takes it and leaves null behind.
struct FileList {
    ShaderWarmupCandidate* items;
    size_t count;
    size_t capacity;
};

// One running scan.
struct WarmupScan {
    WarmupBlobScan blob;
    const char* root;
    FileList list;
    // Only the first serve_recent call sets this flag; a nested call through serve_before_member
    // returns at once.
    bool serving;  // the ring is being served (it does not nest)
};

// Capacity doubles, starting at 256. If allocation fails the list is left unchanged and false
// stops the walk.
bool list_add(FileList* l, const char* rel, int32_t cls, int64_t size) {
    if (l->count == l->capacity) {
        size_t capacity = l->capacity ? l->capacity * 2 : 256;
        void* items = realloc(l->items, capacity * sizeof(ShaderWarmupCandidate));
        if (!items) return false;
        l->items = (ShaderWarmupCandidate*)items;
        l->capacity = capacity;
    }
    char* path = strdup(rel);
    if (!path) return false;
    l->items[l->count++] = {path, cls, size};
    return true;
}

// Walks the folder root/rel (levels below the root so far: depth). Names that
// start with "." are skipped; links to folders are not followed. False once
// memory ran out (the list stops growing).
bool list_files(FileList* l, const char* root, const char* rel, int depth) {
    size_t root_len = strlen(root);
    size_t rel_len = strlen(rel);
    char* folder = (char*)malloc(root_len + rel_len + 2);
    if (!folder) return false;
    memcpy(folder, root, root_len);
    folder[root_len] = 0;
    if (rel_len) {
        folder[root_len] = '/';
        memcpy(folder + root_len + 1, rel, rel_len + 1);
    }
    // A folder that cannot be opened is skipped and still returns true, so only running out of
    // memory stops the listing.
    int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    free(folder);
    DIR* dir = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!dir) {
        if (fd >= 0) close(fd);
        return true;
    }
    bool ok = true;
    while (ok) {
        dirent* d = readdir(dir);
        if (!d) break;
        // Skips ".", ".." and every hidden name.
        if (d->d_name[0] == '.') continue;
        struct stat st;
        // The first stat does not follow links. A link is re-stat'ed through to its target and
        // kept only if that target is a regular file, so a link to a folder is never descended
        // into.
        if (fstatat(dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISLNK(st.st_mode) && (fstatat(dirfd(dir), d->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)))
            continue;
        size_t name_len = strlen(d->d_name);
        char* child = (char*)malloc(rel_len + name_len + 2);
        if (!child) {
            ok = false;
            break;
        }
        if (rel_len) {
            memcpy(child, rel, rel_len);
            child[rel_len] = '/';
            memcpy(child + rel_len + 1, d->d_name, name_len + 1);
        } else {
            memcpy(child, d->d_name, name_len + 1);
        }
        if (S_ISDIR(st.st_mode)) {
            if (depth < LIST_DEPTH_MAX) ok = list_files(l, root, child, depth + 1);
        } else if (S_ISREG(st.st_mode) && st.st_size >= FILE_MIN) {
            // Files whose class comes out negative are left out of the list.
            int32_t cls = qarn_romfs_class(child);
            if (cls >= 0) ok = list_add(l, child, cls, st.st_size);
        }
        free(child);
    }
    closedir(dir);
    return ok;
}

// Lower priority_class sorts first; ties are broken by byte order of the path, so the scan order
// is deterministic.
int candidate_compare(const void* a, const void* b) {
    const ShaderWarmupCandidate* x = (const ShaderWarmupCandidate*)a;
    const ShaderWarmupCandidate* y = (const ShaderWarmupCandidate*)b;
    if (x->priority_class != y->priority_class) return x->priority_class < y->priority_class ? -1 : 1;
    return strcmp(x->path, y->path);
}

bool magic_kept(const uint8_t* head) {
    static const char* const kMagics[] = {"SARC", "Yaz0", "FSHA", "VFXB", "BNSH", "BAHS"};
    for (const char* m : kMagics)
        if (memcmp(head, m, 4) == 0) return true;
    static const uint8_t kZstd[4] = {0x28, 0xB5, 0x2F, 0xFD};
    return memcmp(head, kZstd, 4) == 0;
}

// Reads root/path whole when it starts with a kept magic, and scans it.
void scan_file(WarmupScan* w, const char* path, int32_t cls) {
    size_t len = strlen(w->root) + strlen(path) + 2;
    char* full = (char*)malloc(len);
    if (!full) return;
    snprintf(full, len, "%s/%s", w->root, path);
    int fd = open(full, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    free(full);
    if (fd < 0) return;
    struct stat st;
    uint8_t head[8];
    uint8_t* data = nullptr;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= FILE_MIN &&
        plat_pread(fd, head, 8, 0) == 8 && magic_kept(head))
        data = (uint8_t*)malloc((size_t)st.st_size);
    if (data && plat_pread(fd, data, (uint64_t)st.st_size, 0) == st.st_size) {
        w->blob.stats->files_read++;
        shader_warmup_scan_blob(&w->blob, data, (size_t)st.st_size, path, 0, cls);
    }
    free(data);
    close(fd);
}

// The list entry's path is nulled before scanning, so each file is scanned at most once, whether
// it is reached by the list walk or served early.
void scan_entry(WarmupScan* w, ShaderWarmupCandidate* c, int32_t cls) {
    char* path = c->path;
    c->path = nullptr;
    scan_file(w, path, cls);
    free(path);
}

// The newest ring entry, taken out of the ring, or null.
char* ring_take_newest() {
    WarmupRing& r = g_ring;
    r.lock.lock();
    char* path = nullptr;
    if (r.count > 0) {
        r.count--;
        int slot = (r.head + r.count) % RING_SIZE;
        path = r.paths[slot];
        r.paths[slot] = nullptr;
    }
    r.lock.unlock();
    return path;
}

// Scans the files the game opened meanwhile, newest first.
void serve_recent(WarmupScan* w) {
    if (w->serving) return;
    w->serving = true;
    while (!shader_warmup_stopped(&w->blob)) {
        char* want = ring_take_newest();
        if (!want) break;
        bool pattern = strchr(want, '*') != nullptr;
        for (size_t i = 0; i < w->list.count && !shader_warmup_stopped(&w->blob); i++) {
            ShaderWarmupCandidate* c = &w->list.items[i];
            if (!c->path) continue;
            if (pattern ? !shader_warmup_match(want, c->path) : strcmp(want, c->path) != 0) continue;
            if (!pattern && c->size > SERVE_EARLY_MAX) break;  // left for its turn
            w->blob.stats->files_served_first++;
            scan_entry(w, c, -1);
            if (!pattern) break;
        }
        free(want);
    }
    w->serving = false;
}

// Recovers the running scan through blob->owner, which shader_warmup_scan sets to its WarmupScan.
void serve_before_member(WarmupBlobScan* blob) { serve_recent((WarmupScan*)blob->owner); }

// The RomFS storage tells of every game file the game reads.
const bool g_listening = (fs_romfs_read_listener_register(shader_warmup_note_open), true);

}  // namespace

// '*' matches any run, including an empty one and one containing '/'; every other character must
// match exactly. For example, "a*c" against "abbc": the star first resumes at "bbc", then at "bc",
// then at "c", where 'c' matches and the match ends true.
bool shader_warmup_match(const char* pattern, const char* path) {
    // Greedy match with one backtrack point: the last "*" seen.
    const char* star = nullptr;
    const char* resume = nullptr;
    while (*path) {
        if (*pattern == '*') {
            star = pattern++;
            resume = path;
        } else if (*pattern == *path) {
            pattern++;
            path++;
        } else if (star) {
            pattern = star + 1;
            path = ++resume;
        } else {
            return false;
        }
    }
    while (*pattern == '*') pattern++;
    return *pattern == 0;
}

// Leading slashes are stripped so the path compares against the root-relative list paths.
void shader_warmup_note_open(const char* path) {
    if (!path || g_scanning.load(std::memory_order_relaxed) == 0) return;
    while (*path == '/') path++;
    char* copy = strdup(path);
    if (!copy) return;
    WarmupRing& r = g_ring;
    r.lock.lock();
    int slot = (r.head + r.count) % RING_SIZE;
    // When the ring is full, slot equals head (the oldest entry): it is freed, overwritten, and
    // head moves on.
    if (r.count == RING_SIZE) {
        free(r.paths[slot]);  // the oldest goes
        r.head = (r.head + 1) % RING_SIZE;
    } else {
        r.count++;
    }
    r.paths[slot] = copy;
    r.lock.unlock();
}

// stats is zeroed even when the caller supplies it. The return of list_files is ignored, so a list
// cut short by memory failure is still scanned. Before each listed file, recently opened files are
// served first. Returns false if the scan was stopped.
bool shader_warmup_scan(const char* root, WarmupCallback callback, void* data, const int32_t* stop,
                        ShaderWarmupStats* stats) {
    ShaderWarmupStats local;
    if (!stats) stats = &local;
    memset(stats, 0, sizeof *stats);
    uint64_t start = plat_now_ns();
    ShaderHashSet seen = {};
    WarmupScan w = {};
    w.blob.callback = callback;
    w.blob.data = data;
    w.blob.stop = stop;
    w.blob.stats = stats;
    w.blob.seen = &seen;
    w.blob.before_member = serve_before_member;
    w.blob.owner = &w;
    w.root = root;
    // The list is built and sorted before g_scanning is set, so files opened during listing are
    // not recorded.
    list_files(&w.list, root, "", 0);
    if (w.list.count) qsort(w.list.items, w.list.count, sizeof(ShaderWarmupCandidate), candidate_compare);
    g_scanning.store(1, std::memory_order_relaxed);
    for (size_t i = 0; i < w.list.count; i++) {
        if (shader_warmup_stopped(&w.blob)) break;
        serve_recent(&w);
        if (shader_warmup_stopped(&w.blob)) break;
        ShaderWarmupCandidate* c = &w.list.items[i];
        if (c->path) scan_entry(&w, c, c->priority_class);
    }
    g_scanning.store(0, std::memory_order_relaxed);
    for (size_t i = 0; i < w.list.count; i++) free(w.list.items[i].path);
    free(w.list.items);
    while (char* left = ring_take_newest()) free(left);
    stats->elapsed_ms = (double)(plat_now_ns() - start) / 1e6;
    shader_hash_set_free(&seen);
    return !w.blob.stopped;
}
