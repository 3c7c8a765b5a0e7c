/*
 * Scans a shader cache directory once, listing its regular .spv files by modification time and
 * size and deleting other regular files untouched for more than kAbandonedAfter seconds. When the
 * listed sizes total more than kTrimAbove, the oldest files go first until the total is at or
 * below kTrimTo. Returns the count removed, or 0 when the directory cannot be opened.
 */
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "diag/log.h"
#include "nvn/vulkan/shaders/vk_spirv.h"

namespace {

constexpr uint64_t kTrimAbove = 0x28000000;  // 640 MiB
constexpr uint64_t kTrimTo = 0x1E000000;     // 480 MiB
constexpr time_t kAbandonedAfter = 86400;

struct CacheFile {
    struct timespec used;
    uint64_t size;
    char name[40];
};

// qsort order: older modification time first, with nanoseconds and then the name breaking ties.
int older_first(const void* a, const void* b) {
    const CacheFile* x = (const CacheFile*)a;
    const CacheFile* y = (const CacheFile*)b;
    if (x->used.tv_sec != y->used.tv_sec) return x->used.tv_sec < y->used.tv_sec ? -1 : 1;
    if (x->used.tv_nsec != y->used.tv_nsec) return x->used.tv_nsec < y->used.tv_nsec ? -1 : 1;
    return strcmp(x->name, y->name);
}

bool ends_with_spv(const char* name, size_t len) { return len >= 4 && memcmp(name + len - 4, ".spv", 4) == 0; }

}  // namespace

size_t vk_spirv_trim(const char* dir) {
    int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return 0;
    DIR* d = fdopendir(dfd);
    if (!d) {
        close(dfd);
        return 0;
    }
    size_t cap = 4096, count = 0;
    CacheFile* files = (CacheFile*)malloc(cap * sizeof(CacheFile));
    uint64_t total = 0;
    time_t now = time(nullptr);
    while (files) {
        struct dirent* e = readdir(d);
        if (!e) break;
        size_t len = strlen(e->d_name);
        // Longer names would not fit CacheFile::name, and dot-names, including . and .., are never
        // touched.
        if (len >= 40 || e->d_name[0] == '.') continue;
        struct stat st;
        if (fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        if (!ends_with_spv(e->d_name, len)) {
            if (st.st_mtime + kAbandonedAfter < now) unlinkat(dfd, e->d_name, 0);
            continue;
        }
        if (count == cap) {
            CacheFile* more = (CacheFile*)realloc(files, cap * 2 * sizeof(CacheFile));
            // If the list cannot grow, scanning stops and the files listed so far are still
            // trimmed.
            if (!more) break;
            files = more;
            cap *= 2;
        }
        CacheFile& f = files[count++];
        f.used = st.st_mtim;
        f.size = (uint64_t)st.st_size;
        memcpy(f.name, e->d_name, len + 1);
        total += f.size;
    }
    size_t removed = 0;
    if (files && total > kTrimAbove) {
        qsort(files, count, sizeof(CacheFile), older_first);
        uint64_t before = total;
        // removed == 0 forces at least one successful unlink, even when that alone reaches
        // kTrimTo; a failed unlink leaves total unchanged.
        for (size_t i = 0; i < count && (removed == 0 || total > kTrimTo); ++i) {
            if (unlinkat(dfd, files[i].name, 0) != 0) continue;
            total -= files[i].size;
            ++removed;
        }
        rt_log("[vk] SPIR-V cache: %zu least recently used shaders removed (%llu -> %llu MB)\n", removed,
               (unsigned long long)(before >> 20), (unsigned long long)(total >> 20));
    }
    free(files);
    closedir(d);
    return removed;
}
