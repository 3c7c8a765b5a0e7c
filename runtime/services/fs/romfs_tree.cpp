#include "services/fs/romfs_tree.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "diag/log.h"
#include "platform/plat.h"

namespace {

constexpr size_t COPY_PIECE = 1u << 20;

void* tree_alloc(size_t size) {
    void* p = calloc(1, size ? size : 1);
    if (!p) {
        rt_log("FATAL: [fs] out of memory (%zu bytes for a folder tree)\n", size);
        rt_fatal();
    }
    return p;
}

char* tree_strdup(const char* s) {
    size_t n = strlen(s);
    char* p = (char*)tree_alloc(n + 1);
    memcpy(p, s, n);
    return p;
}

char* tree_join(const char* folder, const char* name) {
    size_t a = strlen(folder), b = strlen(name);
    char* p = (char*)tree_alloc(a + b + 2);
    memcpy(p, folder, a);
    p[a] = '/';
    memcpy(p + a + 1, name, b);
    return p;
}

// Makes room for one more element in a doubling array of pointers.
template <typename T>
void tree_grow(T*** items, int32_t count, int32_t* cap, int32_t first_cap) {
    if (count < *cap) return;
    if (*cap > INT32_MAX / 2) {
        rt_log("FATAL: [fs] folder tree too large\n");
        rt_fatal();
    }
    int32_t next = *cap ? *cap * 2 : first_cap;
    T** grown = (T**)realloc(*items, (size_t)next * sizeof(T*));
    if (!grown) {
        rt_log("FATAL: [fs] out of memory (folder tree)\n");
        rt_fatal();
    }
    *items = grown;
    *cap = next;
}

void folder_add(TreeFolder* f, TreeFolder* sub) {
    tree_grow(&f->subfolders, f->subfolder_count, &f->subfolder_cap, 8);
    f->subfolders[f->subfolder_count++] = sub;
}

void folder_add_file(TreeFolder* f, TreeFile* file) {
    tree_grow(&f->files, f->file_count, &f->file_cap, 16);
    f->files[f->file_count++] = file;
}

void file_free(TreeFile* f) {
    free(f->name);
    free(f->host_path);
    free(f);
}

void folder_sort(TreeFolder* f) {
    std::sort(f->subfolders, f->subfolders + f->subfolder_count,
              [](const TreeFolder* a, const TreeFolder* b) { return strcmp(a->name, b->name) < 0; });
    std::sort(f->files, f->files + f->file_count,
              [](const TreeFile* a, const TreeFile* b) { return strcmp(a->name, b->name) < 0; });
}

// Index of the name among the first n entries (sorted by name), or -1.
template <typename T>
int32_t sorted_find(T** items, int32_t n, const char* name) {
    int32_t lo = 0, hi = n;
    while (lo < hi) {
        int32_t mid = lo + (hi - lo) / 2;
        int c = strcmp(items[mid]->name, name);
        if (c == 0) return mid;
        if (c < 0) lo = mid + 1;
        else hi = mid;
    }
    return -1;
}

struct CopyJob {
    char* buffer;  // COPY_PIECE bytes, owned by one tree_copy call
    uint64_t done;
    uint64_t total;
    void (*progress)(uint64_t done, uint64_t total);
};

void copy_note(CopyJob* job, uint64_t bytes) {
    job->done += bytes;
    if (job->progress) job->progress(job->done, job->total);
}

bool copy_file(CopyJob* job, const TreeFile* file, const char* target) {
    // A target that already is the source file (a copy onto itself, or a hard
    // link made earlier) stays as it is: deleting it could delete the source.
    struct stat src, dst;
    if (stat(file->host_path, &src) == 0 && stat(target, &dst) == 0 && src.st_dev == dst.st_dev &&
        src.st_ino == dst.st_ino) {
        copy_note(job, file->size);
        return true;
    }
    unlink(target);
    if (linkat(AT_FDCWD, file->host_path, AT_FDCWD, target, AT_SYMLINK_FOLLOW) == 0) {
        copy_note(job, file->size);
        return true;
    }
    int in = plat_open_regular(AT_FDCWD, file->host_path, O_RDONLY);
    if (in < 0) return false;
    int out = plat_open_own(AT_FDCWD, target, O_TRUNC, 0644);
    if (out < 0) {
        close(in);
        return false;
    }
    bool ok = true;
    for (;;) {
        ssize_t n = read(in, job->buffer, COPY_PIECE);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        if (!plat_write_all(out, job->buffer, (size_t)n)) {
            ok = false;
            break;
        }
        copy_note(job, (uint64_t)n);
    }
    close(in);
    if (close(out) != 0) ok = false;
    return ok;
}

bool copy_into(CopyJob* job, const TreeFolder* folder, const char* target) {
    mkdir(target, 0755);  // an existing folder is fine; other failures show up below
    for (int32_t i = 0; i < folder->file_count; i++) {
        char* path = tree_join(target, folder->files[i]->name);
        bool ok = copy_file(job, folder->files[i], path);
        free(path);
        if (!ok) return false;
    }
    for (int32_t i = 0; i < folder->subfolder_count; i++) {
        char* path = tree_join(target, folder->subfolders[i]->name);
        bool ok = copy_into(job, folder->subfolders[i], path);
        free(path);
        if (!ok) return false;
    }
    return true;
}

uint64_t tree_bytes(const TreeFolder* f) {
    uint64_t total = 0;
    for (int32_t i = 0; i < f->file_count; i++) total += f->files[i]->size;
    for (int32_t i = 0; i < f->subfolder_count; i++) total += tree_bytes(f->subfolders[i]);
    return total;
}

}  // namespace

namespace {

// One scan from its root: the root's resolved path (no link may lead out of
// it), the folders scanned so far (a folder reached through a link is
// scanned only when no way has reached it yet), and the counts bounded by
// TREE_MAX_ENTRIES and TREE_MAX_BYTES.
struct SeenFolder {
    uint64_t dev, ino;
    bool used;
};

struct ScanBudget {
    char* root_real;
    size_t root_len;
    SeenFolder* seen;  // open addressing, at most half full
    size_t seen_cap, seen_count;
    uint64_t entries, bytes;
    uint32_t links_out;
    bool over;
};

size_t folder_slot(uint64_t dev, uint64_t ino, size_t cap) {
    uint64_t h = (dev * 0x9E3779B97F4A7C15ull) ^ (ino * 0xC2B2AE3D27D4EB4Full);
    return (size_t)(h ^ (h >> 29)) & (cap - 1);
}

// Notes the folder as scanned; false when it was already.
bool seen_add(ScanBudget* b, uint64_t dev, uint64_t ino) {
    if (2 * (b->seen_count + 1) > b->seen_cap) {
        size_t cap = b->seen_cap ? b->seen_cap * 2 : 256;
        SeenFolder* grown = (SeenFolder*)tree_alloc(cap * sizeof *grown);
        for (size_t i = 0; i < b->seen_cap; i++) {
            if (!b->seen[i].used) continue;
            size_t at = folder_slot(b->seen[i].dev, b->seen[i].ino, cap);
            while (grown[at].used) at = (at + 1) & (cap - 1);
            grown[at] = b->seen[i];
        }
        free(b->seen);
        b->seen = grown;
        b->seen_cap = cap;
    }
    size_t at = folder_slot(dev, ino, b->seen_cap);
    for (; b->seen[at].used; at = (at + 1) & (b->seen_cap - 1))
        if (b->seen[at].dev == dev && b->seen[at].ino == ino) return false;
    b->seen[at] = {dev, ino, true};
    b->seen_count++;
    return true;
}

// Counts one more entry of the given bytes; false once a bound is passed.
bool budget_take(ScanBudget* b, uint64_t bytes) {
    b->entries++;
    b->bytes += bytes;
    if (b->entries > TREE_MAX_ENTRIES || b->bytes > TREE_MAX_BYTES) b->over = true;
    return !b->over;
}

// Whether the link at path leads to a place inside the scan's root.
bool link_stays_inside(ScanBudget* b, const char* path) {
    char* real = realpath(path, nullptr);
    bool inside = real && strncmp(real, b->root_real, b->root_len) == 0 &&
                  (real[b->root_len] == '/' || real[b->root_len] == 0 || b->root_len == 1);
    free(real);
    if (!inside) b->links_out++;
    return inside;
}

TreeFolder* scan_folder(ScanBudget* b, const char* host_folder, const char* name, TreeFolder* parent, int depth) {
    if (depth > TREE_MAX_DEPTH || b->over) return nullptr;
    DIR* dir = opendir(host_folder);
    if (!dir) return nullptr;
    struct stat self;
    if (fstat(dirfd(dir), &self) != 0) {
        closedir(dir);
        return nullptr;
    }
    seen_add(b, (uint64_t)self.st_dev, (uint64_t)self.st_ino);
    TreeFolder* f = (TreeFolder*)tree_alloc(sizeof(TreeFolder));
    f->name = tree_strdup(name);
    f->host_path = tree_strdup(host_folder);
    f->parent = parent;
    f->host_device = (uint64_t)self.st_dev;
    f->host_inode = (uint64_t)self.st_ino;
    // In name order, so that of several links to one folder the same one
    // always gets it.
    char** names = nullptr;
    int32_t count = 0, cap = 0;
    while (struct dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        tree_grow(&names, count, &cap, 64);
        names[count++] = tree_strdup(e->d_name);
    }
    std::sort(names, names + count, [](const char* x, const char* y) { return strcmp(x, y) < 0; });
    for (int32_t i = 0; i < count && !b->over; i++) {
        const char* entry = names[i];
        char* path = tree_join(host_folder, entry);
        struct stat st;
        bool linked = fstatat(dirfd(dir), entry, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
        if ((linked && !link_stays_inside(b, path)) || stat(path, &st) != 0) {
            free(path);
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            // A folder reached through a link is scanned once, whatever the
            // number of links to it (a fan of links would double the tree at
            // every level); real folders are scanned where they are.
            TreeFolder* sub = nullptr;
            if ((!linked || seen_add(b, (uint64_t)st.st_dev, (uint64_t)st.st_ino)) && budget_take(b, 0))
                sub = scan_folder(b, path, entry, f, depth + 1);
            if (sub) folder_add(f, sub);
            free(path);
        } else if (S_ISREG(st.st_mode) && budget_take(b, (uint64_t)st.st_size)) {
            TreeFile* file = (TreeFile*)tree_alloc(sizeof(TreeFile));
            file->name = tree_strdup(entry);
            file->host_path = path;
            file->size = (uint64_t)st.st_size;
            file->parent = f;
            folder_add_file(f, file);
        } else {
            free(path);
        }
    }
    for (int32_t i = 0; i < count; i++) free(names[i]);
    free(names);
    closedir(dir);
    folder_sort(f);
    return f;
}

}  // namespace

TreeFolder* tree_scan(const char* host_folder, const char* name, TreeFolder* parent, int depth) {
    if (depth > TREE_MAX_DEPTH) return nullptr;
    ScanBudget b = {};
    b.root_real = realpath(host_folder, nullptr);
    if (!b.root_real) return nullptr;
    b.root_len = strlen(b.root_real);
    // A folder that is one of the parents' (reached through a link) would
    // repeat the tree below it.
    struct stat self;
    bool loop = false;
    if (stat(host_folder, &self) == 0)
        for (const TreeFolder* p = parent; p; p = p->parent)
            if (p->host_device == (uint64_t)self.st_dev && p->host_inode == (uint64_t)self.st_ino) loop = true;
    TreeFolder* f = loop ? nullptr : scan_folder(&b, host_folder, name, parent, depth);
    if (b.links_out)
        rt_log("[fs] %s: %u link%s leading out of the folder left out\n", host_folder, b.links_out,
               b.links_out == 1 ? "" : "s");
    if (b.over) {
        rt_log("[fs] %s: more than %u files and folders or %llu GiB below it: left out whole\n", host_folder,
               (unsigned)TREE_MAX_ENTRIES, (unsigned long long)(TREE_MAX_BYTES >> 30));
        tree_free(f);
        f = nullptr;
    }
    free(b.root_real);
    free(b.seen);
    return f;
}

void tree_flatten(TreeFolder* folder, TreeLists* lists) {
    for (int32_t i = 0; i < folder->file_count; i++) {
        tree_grow(&lists->files, lists->file_count, &lists->file_cap, 256);
        lists->files[lists->file_count++] = folder->files[i];
    }
    for (int32_t i = 0; i < folder->subfolder_count; i++) {
        tree_grow(&lists->folders, lists->folder_count, &lists->folder_cap, 64);
        lists->folders[lists->folder_count++] = folder->subfolders[i];
    }
    for (int32_t i = 0; i < folder->subfolder_count; i++) tree_flatten(folder->subfolders[i], lists);
}

void tree_lists_free(TreeLists* lists) {
    free(lists->folders);
    free(lists->files);
    *lists = TreeLists{};
}

void tree_merge(TreeFolder* base, TreeFolder* overlay) {
    // Overlay names are unique among themselves, so only the base's own
    // (sorted) entries need searching; appended ones never match again.
    int32_t base_files = base->file_count;
    for (int32_t i = 0; i < overlay->file_count; i++) {
        TreeFile* file = overlay->files[i];
        file->parent = base;
        int32_t at = sorted_find(base->files, base_files, file->name);
        if (at >= 0) {
            file_free(base->files[at]);
            base->files[at] = file;
        } else {
            folder_add_file(base, file);
        }
    }
    int32_t base_subs = base->subfolder_count;
    for (int32_t i = 0; i < overlay->subfolder_count; i++) {
        TreeFolder* sub = overlay->subfolders[i];
        int32_t at = sorted_find(base->subfolders, base_subs, sub->name);
        if (at >= 0) {
            tree_merge(base->subfolders[at], sub);
        } else {
            sub->parent = base;
            folder_add(base, sub);
        }
    }
    folder_sort(base);
    free(overlay->files);
    free(overlay->subfolders);
    free(overlay->name);
    free(overlay->host_path);
    free(overlay);
}

void tree_free(TreeFolder* folder) {
    if (!folder) return;
    for (int32_t i = 0; i < folder->file_count; i++) file_free(folder->files[i]);
    for (int32_t i = 0; i < folder->subfolder_count; i++) tree_free(folder->subfolders[i]);
    free(folder->files);
    free(folder->subfolders);
    free(folder->name);
    free(folder->host_path);
    free(folder);
}

bool tree_copy(const char* source_folder, const char* target_folder,
               void (*progress)(uint64_t done, uint64_t total)) {
    TreeFolder* root = tree_scan(source_folder, "", nullptr, 0);
    if (!root) return false;
    CopyJob job{};
    job.buffer = (char*)tree_alloc(COPY_PIECE);
    job.total = tree_bytes(root);
    job.progress = progress;
    bool ok = copy_into(&job, root, target_folder);
    free(job.buffer);
    tree_free(root);
    return ok;
}
