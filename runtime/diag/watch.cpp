/*
 * Reports which host code writes into a watched guest range. watch_page_arm takes all access away
 * from the 16 KiB page holding watch_range.start and starts a thread that keeps the page
 * protected. Each access then faults into watch_page_fault, which names each new writer inside the
 * range once and reopens the page so the access completes. watch_read and watch_write reach the
 * page without faulting.
 */
#include "diag/watch.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "diag/fatal.h"
#include "diag/log.h"
#include "platform/plat.h"

WatchRange watch_range;

namespace {

// Only the page holding the range's start is watched, so writes to any part of the range past that
// page go unreported.
constexpr uint64_t kWatchPage = 16 * 1024;
constexpr int kMaxWriters = 64;
constexpr size_t kWriterText = 48;  // 47 characters and the terminator

// writers holds up to 64 distinct "name+offset" texts, so each writer is logged once; writer_count
// can pass 64 and readers clamp it.
struct WatchState {
    std::atomic<uint64_t> page{0};  // watched page, 0 while not armed
    std::atomic<int> writer_count{0};
    char writers[kMaxWriters][kWriterText];
};
WatchState g_watch;

// Runs for the process's life. It re-protects every 100 microseconds because watch_page_fault
// reopens the page so the faulting access can finish; without this loop only the first access
// would be seen.
void* watch_thread(void*) {
    uint64_t page = g_watch.page.load();
    int r = plat_protect(page, kWatchPage, 0);
    rt_log("[watch] page %llx protect -> %d\n", (unsigned long long)page, r);
    for (;;) {
        plat_protect(page, kWatchPage, 0);
        usleep(100);
    }
    return nullptr;
}

}  // namespace

void watch_page_arm() {
    if (!watch_range.start || !watch_range.end || g_watch.page.load()) return;
    uint64_t expected = 0;
    // Only the caller that wins the compare-exchange starts the thread. A failed pthread_create
    // clears the page, so a later frame tries again.
    if (!g_watch.page.compare_exchange_strong(expected, watch_range.start & ~(kWatchPage - 1))) return;
    pthread_t th;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (pthread_create(&th, &attr, watch_thread, nullptr) != 0) g_watch.page.store(0);
    pthread_attr_destroy(&attr);
}

WatchRange watch_page_armed() {
    uint64_t page = g_watch.page.load();
    return page ? WatchRange{page, page + kWatchPage} : WatchRange{0, 0};
}

namespace {

// Copies [addr, addr + size) in or out: directly, except for the part inside
// the armed page, which goes through /proc/self/mem (that access ignores the
// page's protection).
bool watch_copy(uint64_t addr, uint8_t* host, uint64_t size, bool write) {
    WatchRange page = watch_page_armed();
    uint64_t end = addr + size;
    // [lo, hi) is the overlap with the armed page. For example, page 0x10000-0x14000 with addr
    // 0x13FF0 and size 0x20 gives lo 0x13FF0 and hi 0x14000: 16 bytes go through /proc/self/mem
    // and 16 are copied directly.
    uint64_t lo = addr > page.start ? addr : page.start, hi = end < page.end ? end : page.end;
    // With no overlap, lo and hi both become end, so direct(addr, lo) copies everything and
    // direct(hi, end) copies nothing.
    if (!page.start || lo >= hi) lo = hi = end;  // nothing inside the page
    auto direct = [&](uint64_t from, uint64_t to) {
        void* guest = (void*)(uintptr_t)from;
        if (write)
            memcpy(guest, host + (from - addr), to - from);
        else
            memcpy(host + (from - addr), guest, to - from);
    };
    direct(addr, lo);
    bool ok = true;
    if (lo < hi) {
        int fd = open("/proc/self/mem", (write ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
        ssize_t n = -1;
        if (fd >= 0) {
            n = write ? pwrite(fd, host + (lo - addr), hi - lo, (off_t)lo)
                      : pread(fd, host + (lo - addr), hi - lo, (off_t)lo);
            close(fd);
        }
        ok = n == (ssize_t)(hi - lo);
    }
    direct(hi, end);
    return ok;
}

}  // namespace

bool watch_read(uint64_t addr, void* out, uint64_t size) { return watch_copy(addr, (uint8_t*)out, size, false); }

bool watch_write(uint64_t addr, const void* in, uint64_t size) {
    return watch_copy(addr, (uint8_t*)const_cast<void*>(in), size, true);
}

bool watch_page_fault(uint64_t addr, uint64_t host_pc) {
    uint64_t page = g_watch.page.load();
    if (!page || addr < page || addr - page >= kWatchPage) return false;
    // A fault in the page but outside the range is not recorded, yet it still reopens the page
    // below.
    if (addr >= watch_range.start && addr < watch_range.end) {
        uint64_t off = 0;
        const char* name = host_addr_name(host_pc, &off);
        char text[kWriterText];
        snprintf(text, sizeof text, "%.36s+%llx", name ? name : "?", (unsigned long long)(addr - watch_range.start));
        // Faulting threads may race here; a text stored twice is harmless.
        int n = g_watch.writer_count.load();
        if (n > kMaxWriters) n = kMaxWriters;
        bool known = false;
        for (int i = 0; i < n && !known; i++) known = strcmp(g_watch.writers[i], text) == 0;
        if (!known && n < kMaxWriters) {
            int slot = g_watch.writer_count.fetch_add(1);
            if (slot < kMaxWriters) {
                memcpy(g_watch.writers[slot], text, sizeof text);
                rt_log("[watch] +%#llx by %s\n", (unsigned long long)(addr - watch_range.start), name ? name : "?");
            }
        }
    }
    plat_protect(page, kWatchPage, 2);
    return true;
}
