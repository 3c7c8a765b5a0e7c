// Guest memory: the fixed reservation, protection, decommit and the tracking
// of written pages (userfaultfd write-protection in asynchronous mode, read
// back and re-armed in one step with the PAGEMAP_SCAN ioctl).
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/userfaultfd.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "diag/log.h"
#include "platform/plat.h"

// Newer kernel interfaces than the system headers know.
#ifndef UFFD_USER_MODE_ONLY
#define UFFD_USER_MODE_ONLY 1
#endif
#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000
#endif
namespace {
constexpr uint64_t kUffdFeatureWpUnpopulated = 1ull << 13;
constexpr uint64_t kUffdFeatureWpAsync = 1ull << 15;

struct PageRegion {
    uint64_t start;
    uint64_t end;
    uint64_t categories;
};
struct PmScanArg {
    uint64_t size;
    uint64_t flags;
    uint64_t start;
    uint64_t end;
    uint64_t walk_end;
    uint64_t vec;
    uint64_t vec_len;
    uint64_t max_pages;
    uint64_t category_inverted;
    uint64_t category_mask;
    uint64_t category_anyof_mask;
    uint64_t return_mask;
};
static_assert(sizeof(PageRegion) == 24, "page_region layout");
static_assert(sizeof(PmScanArg) == 96, "pm_scan_arg layout");

constexpr uint64_t kPmScanWpMatching = 1ull << 0;
constexpr uint64_t kPmScanCheckWpAsync = 1ull << 1;
constexpr uint64_t kPageIsWritten = 1ull << 1;
constexpr uint64_t kPageIsPresent = 1ull << 3;
constexpr uint64_t kPageIsSwapped = 1ull << 4;
constexpr uint64_t kPageIsPfnZero = 1ull << 5;
constexpr unsigned long kPagemapScan = _IOWR('f', 16, PmScanArg);

constexpr uint64_t kPage = 4096;

struct PlatMemState {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    bool watching = false;  // written-page tracking is on
    int uffd = -1;
    int pagemap = -1;
    pid_t owner = 0;  // the process whose pagemap is open (a forked child has none)
};
PlatMemState g_plat_mem;

// Rounds [addr, addr + size) out to whole pages; false on overflow.
bool page_span(uint64_t addr, uint64_t size, uint64_t* lo, uint64_t* hi) {
    uint64_t last;
    if (__builtin_add_overflow(addr, size, &last)) return false;
    if (last > UINT64_MAX - (kPage - 1)) return false;
    *lo = addr & ~(kPage - 1);
    *hi = (last + kPage - 1) & ~(kPage - 1);
    return true;
}

long pagemap_scan(int fd, uint64_t start, uint64_t end, PageRegion* vec, uint64_t vec_len, uint64_t max_pages,
                  uint64_t* walk_end) {
    PmScanArg arg{};
    arg.size = sizeof arg;
    arg.flags = kPmScanWpMatching | kPmScanCheckWpAsync;
    arg.start = start;
    arg.end = end;
    arg.vec = (uint64_t)(uintptr_t)vec;
    arg.vec_len = vec_len;
    arg.max_pages = max_pages;
    // Pages with contents (in memory or swapped out) that are not write-protected,
    // without the shared zero page. The whole range is armed (untouched pages
    // too, through the unpopulated-page feature), so a read of an untouched
    // page maps a protected page and only a write makes an unprotected one.
    arg.category_inverted = kPageIsPfnZero;
    arg.category_mask = kPageIsWritten | kPageIsPfnZero;
    arg.category_anyof_mask = kPageIsPresent | kPageIsSwapped;
    arg.return_mask = kPageIsWritten;
    long n;
    do {
        n = ioctl(fd, kPagemapScan, &arg);
    } while (n < 0 && errno == EINTR);
    if (walk_end) *walk_end = arg.walk_end;
    return n;
}

// Write-protects [lo, hi) so that only later writes show as written pages.
bool tracking_arm(int fd, uint64_t lo, uint64_t hi) {
    uffdio_writeprotect wp{};
    wp.range.start = lo;
    wp.range.len = hi - lo;
    wp.mode = UFFDIO_WRITEPROTECT_MODE_WP;
    int r;
    do {
        r = ioctl(fd, UFFDIO_WRITEPROTECT, &wp);
    } while (r != 0 && errno == EINTR);
    return r == 0;
}

// Turns on written-page tracking for [start, end); false (with the reason
// logged) when the kernel offers no asynchronous write-protection of
// untouched pages.
bool tracking_start(uint64_t start, uint64_t end) {
    PlatMemState& g = g_plat_mem;
    int fd = (int)syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK);
    if (fd < 0 && (errno == EPERM || errno == EACCES))
        fd = (int)syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK | UFFD_USER_MODE_ONLY);
    if (fd < 0) {
        rt_log("[plat] write tracking off: userfaultfd: %s\n", strerror(errno));
        return false;
    }
    uffdio_api api{};
    api.api = UFFD_API;
    api.features = kUffdFeatureWpAsync | kUffdFeatureWpUnpopulated;
    if (ioctl(fd, UFFDIO_API, &api) != 0) {
        rt_log("[plat] write tracking off: asynchronous write-protection of untouched pages unsupported (%s)\n",
               strerror(errno));
        close(fd);
        return false;
    }
    uffdio_register reg{};
    reg.range.start = start;
    reg.range.len = end - start;
    reg.mode = UFFDIO_REGISTER_MODE_WP;
    if (ioctl(fd, UFFDIO_REGISTER, &reg) != 0 || !(reg.ioctls & (1ull << _UFFDIO_WRITEPROTECT))) {
        rt_log("[plat] write tracking off: register: %s\n", strerror(errno));
        close(fd);
        return false;
    }
    int pm = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    if (pm < 0 || pagemap_scan(pm, start, start + kPage, nullptr, 0, 0, nullptr) < 0) {
        rt_log("[plat] write tracking off: PAGEMAP_SCAN: %s\n", strerror(errno));
        if (pm >= 0) close(pm);
        close(fd);  // closing the descriptor also ends the registration
        return false;
    }
    // Page-sized tracking: a transparent huge page would report 512 pages for one write.
    madvise((void*)(uintptr_t)start, end - start, MADV_NOHUGEPAGE);
    if (!tracking_arm(fd, start, end)) {
        rt_log("[plat] write tracking off: write-protect: %s\n", strerror(errno));
        close(pm);
        close(fd);
        return false;
    }
    g.uffd = fd;
    g.pagemap = pm;
    g.owner = getpid();
    g.watching = true;
    return true;
}
}  // namespace

bool plat_reserve_fixed(uint64_t start, uint64_t end) {
    if (start >= end || (start | end) & (kPage - 1)) return false;
    void* want = (void*)(uintptr_t)start;
    void* p = mmap(want, end - start, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == MAP_FAILED) return false;
    if (p != want) {  // a kernel that ignored the no-replace flag placed it elsewhere
        munmap(p, end - start);
        errno = EEXIST;
        return false;
    }
    return true;
}

constinit PlatGuestRange g_plat_guest_range = {};

bool plat_reserve_guest(uint64_t start, uint64_t end) {
    PlatMemState& g = g_plat_mem;
    pthread_mutex_lock(&g.lock);
    bool ok;
    PlatGuestRange& r = g_plat_guest_range;
    if (r.end != 0) {
        ok = r.start == start && r.end == end;
        if (!ok)
            rt_log("[plat] guest range already reserved at %llx-%llx\n", (unsigned long long)r.start,
                   (unsigned long long)r.end);
    } else {
        ok = plat_reserve_fixed(start, end);
        if (ok) {
            tracking_start(start, end);
            r.start = start;
            __atomic_store_n(&r.end, end, __ATOMIC_RELEASE);
        }
    }
    pthread_mutex_unlock(&g.lock);
    return ok;
}

namespace {

// Host blocks that guest code uses as guest memory.
constexpr int kGuestBlockMax = 256;
struct GuestBlocks {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    uint64_t start[kGuestBlockMax];
    uint64_t end[kGuestBlockMax];  // 0: free
    int used;                      // entries below this may be taken
};
GuestBlocks g_guest_blocks;

}  // namespace

bool plat_guest_block_add(uint64_t addr, uint64_t size) {
    if (size == 0 || addr + size < addr) return false;
    GuestBlocks& b = g_guest_blocks;
    pthread_mutex_lock(&b.lock);
    int slot = 0;
    while (slot < kGuestBlockMax && b.end[slot] != 0) slot++;
    if (slot < kGuestBlockMax) {
        b.start[slot] = addr;
        b.end[slot] = addr + size;
        if (slot >= b.used) __atomic_store_n(&b.used, slot + 1, __ATOMIC_RELEASE);
    }
    pthread_mutex_unlock(&b.lock);
    return slot < kGuestBlockMax;
}

void plat_guest_block_remove(uint64_t addr) {
    GuestBlocks& b = g_guest_blocks;
    pthread_mutex_lock(&b.lock);
    for (int i = 0; i < b.used; i++)
        if (b.end[i] != 0 && b.start[i] == addr) {
            b.end[i] = 0;
            break;
        }
    pthread_mutex_unlock(&b.lock);
}

void plat_huge_pages_hint(void* p, size_t size) {
    constexpr uintptr_t kHugePage = 2u << 20;
    uintptr_t lo = ((uintptr_t)p + kHugePage - 1) & ~(kHugePage - 1);
    uintptr_t hi = ((uintptr_t)p + size) & ~(kHugePage - 1);
    if (hi > lo) madvise((void*)lo, hi - lo, MADV_HUGEPAGE);
}

bool plat_guest_blocks_contain(uint64_t addr, uint64_t size) {
    GuestBlocks& b = g_guest_blocks;
    if (__atomic_load_n(&b.used, __ATOMIC_ACQUIRE) == 0) return false;
    bool found = false;
    pthread_mutex_lock(&b.lock);
    for (int i = 0; i < b.used && !found; i++)
        found = b.end[i] != 0 && addr >= b.start[i] && addr <= b.end[i] && size <= b.end[i] - addr;
    pthread_mutex_unlock(&b.lock);
    return found;
}

void plat_commit(uint64_t addr, uint64_t size) {
    if (size == 0) return;
    uint64_t lo, hi;
    int err = EINVAL;
    // Pages of the reservation are zero-filled on first touch: committing only
    // makes sure they are readable and writable again. Faulting them in here
    // would claim memory for whole heaps the game may never touch.
    if (page_span(addr, size, &lo, &hi) && plat_reserved_contains(lo, hi - lo)) {
        if (mprotect((void*)(uintptr_t)lo, hi - lo, PROT_READ | PROT_WRITE) == 0) return;
        err = errno;
    }
    rt_log("[plat] commit %llx+%llx failed (%lu)\n", (unsigned long long)addr, (unsigned long long)size,
           (unsigned long)err);
}

int plat_protect(uint64_t addr, uint64_t size, int mode) {
    if (size == 0) return 0;
    uint64_t lo, hi;
    if (!page_span(addr, size, &lo, &hi)) return -1;
    int prot = mode == 0 ? PROT_NONE : mode == 1 ? PROT_READ : PROT_READ | PROT_WRITE;
    return mprotect((void*)(uintptr_t)lo, hi - lo, prot) == 0 ? 0 : -1;
}

bool plat_decommit(uint64_t start, uint64_t end) {
    if (end < start) return false;
    uint64_t lo, hi;
    if (!page_span(start, end - start, &lo, &hi) || !plat_reserved_contains(lo, hi - lo)) return false;
    if (lo == hi) return true;
    void* p = (void*)(uintptr_t)lo;
    // Back to one read/write mapping whose pages read zero on the next touch.
    if (mprotect(p, hi - lo, PROT_READ | PROT_WRITE) != 0 || madvise(p, hi - lo, MADV_DONTNEED) != 0) return false;
    // The dropped pages lost their protection: arm them again, so that a
    // decommit is no write and a later read is none either.
    const PlatMemState& g = g_plat_mem;
    if (g.watching && g.owner == getpid() && !tracking_arm(g.uffd, lo, hi)) return false;
    return true;
}

long plat_dirty_pages(uint64_t base, uint64_t size, uint64_t* out, long capacity, uint64_t* page_size) {
    PlatMemState& g = g_plat_mem;
    uint64_t lo, hi;
    if (!g.watching || g.owner != getpid() || capacity <= 0 || !out) return -1;
    if (!page_span(base, size, &lo, &hi) || !plat_reserved_contains(lo, hi - lo)) return -1;
    if (page_size) *page_size = kPage;
    if (size == 0) return 0;
    long count = 0;
    uint64_t at = lo;
    PageRegion vec[256];
    while (at < hi && count < capacity) {
        uint64_t walk_end = hi;
        long n = pagemap_scan(g.pagemap, at, hi, vec, 256, (uint64_t)(capacity - count), &walk_end);
        if (n < 0) return -1;
        for (long i = 0; i < n; i++)
            for (uint64_t p = vec[i].start; p < vec[i].end && count < capacity; p += kPage) out[count++] = p;
        if (walk_end <= at) break;
        at = walk_end;
    }
    // A full answer: forget the written pages that did not fit.
    if (count == capacity && pagemap_scan(g.pagemap, lo, hi, nullptr, 0, 0, nullptr) < 0) return -1;
    return count;
}
