/*
 * Keeps track of which 4 KiB pages of the guest heap window the host has written, using the
 * platform's write-watch query, and which pages GPU work has written. Each query raises a global
 * epoch and stamps the pages it reports with that epoch. A reader keeps the epoch of its last
 * look, and a page counts as changed when its stamp is newer than that. vk_pages_changed answers
 * this question for one range. Vertex-cache entries gathered through vk_vcache_used are refreshed
 * by vk_vcache_sync_pages, which queries them in merged runs and records copies of only the newer
 * pages into the upload command buffer. vk_page_tracking_init decides once whether tracking
 * exists; without it the arrays stay null.
 */
#include "nvn/vulkan/exec/vk_page_tracking.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "diag/log.h"
#include "nvn/vulkan/device/vk_submit.h"
#include "nvn/vulkan/draw/vk_heap_import.h"
#include "platform/plat.h"

namespace {

constexpr uint64_t kPage = 4096;
// A used entry that starts within 256 KiB of a run's end joins that run, so one query covers the
// entries and the gap between them.
constexpr uint64_t kRunGap = 0x40000;  // entries this close share one query

struct PageTracking {
    int8_t available;  // 0 not decided, 1 yes, -1 no
    // epoch starts at 1 and only rises; stamps[p] is the epoch of the last query that reported or
    // assumed page p written, and 0 means never.
    uint32_t epoch;
    uint32_t gpu_epoch;
    uint32_t* stamps;
    uint8_t* gpu_written;
    VcacheEntry* used[VK_VCACHE_USED_MAX];
    int nused;
    uint64_t pages[VK_PAGE_QUERY_MAX];
    VkPageStats stats;
};
PageTracking g_pages = {.epoch = 1, .gpu_epoch = 1};

uint64_t page_of(uint64_t address) { return (address - VK_HEAP_WINDOW_BASE) / kPage; }

// One write-watch query over [first, end) pages, folded into the stamps;
// a full answer or a failure stamps every page. Returns the answer.
long query_and_stamp(uint64_t first, uint64_t end, uint32_t epoch) {
    PageTracking& t = g_pages;
    uint64_t start_ns = plat_now_ns();
    uint64_t page_size = 0;
    long n = plat_dirty_pages(VK_HEAP_WINDOW_BASE + first * kPage, (end - first) * kPage, t.pages,
                              VK_PAGE_QUERY_MAX, &page_size);
    // A negative result is a failure, and one at VK_PAGE_QUERY_MAX may be cut short; both stamp
    // the whole range, so no write goes unstamped.
    if (n >= 0 && n < VK_PAGE_QUERY_MAX) {
        for (long i = 0; i < n; i++) t.stamps[page_of(t.pages[i])] = epoch;
    } else {
        for (uint64_t p = first; p < end; p++) t.stamps[p] = epoch;
    }
    t.stats.queries++;
    t.stats.query_ns += plat_now_ns() - start_ns;
    if (n > 0) t.stats.pages_written += (uint64_t)n;
    return n;
}

}  // namespace

bool vk_page_tracking_init() {
    PageTracking& t = g_pages;
    if (t.available) return t.available > 0;
    uint64_t page = 0, page_size = 0;
    long r = plat_dirty_pages(VK_HEAP_WINDOW_BASE, kPage, &page, 1, &page_size);
    // Stamps are indexed in kPage units, so tracking needs 4 KiB platform pages.
    if (r < 0 || page_size != kPage) {
        rt_log("[vk] no page write tracking (%d, page %llu)\n", (int)r, (unsigned long long)page_size);
        t.available = -1;
        return false;
    }
    t.stamps = (uint32_t*)calloc(VK_HEAP_PAGES, sizeof(uint32_t));
    t.gpu_written = (uint8_t*)calloc(VK_HEAP_PAGES, 1);
    if (!t.stamps || !t.gpu_written) {
        rt_log("FATAL: page write tracking: out of memory\n");
        rt_fatal();
    }
    // The first page may have been written before this look.
    if (r > 0) t.stamps[0] = t.epoch;
    t.epoch++;
    t.available = 1;
    return true;
}

int vk_pages_changed(uint64_t address, uint64_t size, uint32_t since, uint32_t* epoch_out) {
    // Gives -1 for an empty range, a range not wholly in the window, no tracking, a failed query
    // or any GPU-written page. Otherwise it gives 1 when a stamp is newer than since (since 5, a
    // stamp of 7). epoch_out, the next since, is already set when a GPU-written page gives -1.
    if (size == 0 || address < VK_HEAP_WINDOW_BASE || address - VK_HEAP_WINDOW_BASE > VK_HEAP_WINDOW_SIZE ||
        size > VK_HEAP_WINDOW_SIZE - (address - VK_HEAP_WINDOW_BASE) || !vk_page_tracking_init())
        return -1;
    PageTracking& t = g_pages;
    uint64_t first = page_of(address), end = page_of(address + size - 1) + 1;
    uint32_t epoch = ++t.epoch;
    if (query_and_stamp(first, end, epoch) < 0) return -1;
    *epoch_out = epoch;
    int changed = 0;
    for (uint64_t p = first; p < end; p++) {
        if (t.gpu_written[p]) return -1;
        if (t.stamps[p] > since) changed = 1;
    }
    return changed;
}

void vk_pages_gpu_written(uint64_t address, uint64_t size) {
    PageTracking& t = g_pages;
    if (!t.gpu_written || size == 0 || address >= VK_HEAP_WINDOW_BASE + VK_HEAP_WINDOW_SIZE) return;
    // A range running past the top of the address space is clamped rather than wrapped, then cut
    // to the window's pages.
    uint64_t last = address + size - 1 < address ? UINT64_MAX : address + size - 1;
    if (last < VK_HEAP_WINDOW_BASE) return;
    uint64_t first = address < VK_HEAP_WINDOW_BASE ? 0 : page_of(address);
    uint64_t end = std::min<uint64_t>(last >= VK_HEAP_WINDOW_BASE + VK_HEAP_WINDOW_SIZE ? VK_HEAP_PAGES
                                                                                         : page_of(last) + 1,
                                      VK_HEAP_PAGES);
    memset(t.gpu_written + first, 1, end - first);
    t.gpu_epoch++;
}

bool vk_pages_gpu_flagged(uint64_t start, uint64_t end) {
    const PageTracking& t = g_pages;
    if (!t.gpu_written || start >= end) return false;
    // start and end are window offsets, not guest addresses.
    const uint64_t last = std::min<uint64_t>((end - 1) / kPage, VK_HEAP_PAGES - 1);
    for (uint64_t p = start / kPage; p <= last; p++)
        if (t.gpu_written[p]) return true;
    return false;
}

uint32_t vk_pages_gpu_epoch() { return g_pages.gpu_epoch; }

void vk_page_tracking_reset() {
    PageTracking& t = g_pages;
    t.nused = 0;
    t.gpu_epoch++;
    if (t.available <= 0) return;
    memset(t.gpu_written, 0, VK_HEAP_PAGES);
    // Pages the reboot decommitted read zeros now and were never reported.
    uint32_t epoch = ++t.epoch;
    // A fresh epoch on every page makes any range read as changed to a since older than it.
    for (uint64_t p = 0; p < VK_HEAP_PAGES; p++) t.stamps[p] = epoch;
}

void vk_vcache_used(VcacheEntry* entry) {
    PageTracking& t = g_pages;
    // A full list is synced at once: its copies still run before every draw
    // of the submission, and no entry is left unrefreshed.
    if (t.nused == VK_VCACHE_USED_MAX) vk_vcache_sync_pages(vk_heap_buffer());
    t.used[t.nused++] = entry;
}

int vk_vcache_regions(const VcacheEntry& e, VkBufferCopy* out) {
    const PageTracking& t = g_pages;
    int n = 0;
    for (uint64_t off = e.start; off < e.end; off += kPage) {
        // An entry with epoch 0 copies every page. Adjacent pages merge: entry [0x10000, 0x14000)
        // at epoch 4 with pages 0x11000 and 0x12000 stamped 5 gives one region from heap offset
        // 0x11000 to entry offset 0x1000, 0x2000 bytes long.
        if (e.epoch != 0 && t.stamps[off / kPage] <= e.epoch) continue;
        if (n && out[n - 1].srcOffset + out[n - 1].size == off) {
            out[n - 1].size += kPage;
            continue;
        }
        // When more regions are needed than fit, the whole entry becomes one region.
        if (n == VK_VCACHE_REGIONS_MAX) {
            out[0] = {e.start, 0, e.end - e.start};
            return 1;
        }
        out[n++] = {off, off - e.start, kPage};
    }
    return n;
}

void vk_vcache_sync_pages(VkBuffer heap) {
    PageTracking& t = g_pages;
    if (!t.nused || t.available <= 0) {
        t.nused = 0;
        return;
    }
    std::sort(t.used, t.used + t.nused, [](const VcacheEntry* a, const VcacheEntry* b) { return a->start < b->start; });
    uint32_t epoch = ++t.epoch;
    for (int i = 0; i < t.nused;) {
        uint64_t start = t.used[i]->start, end = t.used[i]->end;
        int j = i + 1;
        // The entries are sorted by start, so a run grows while the next entry begins within
        // kRunGap of its end.
        for (; j < t.nused && t.used[j]->start <= end + kRunGap; j++) end = std::max(end, t.used[j]->end);
        if (end > VK_HEAP_WINDOW_SIZE) end = VK_HEAP_WINDOW_SIZE;
        if (start < end) query_and_stamp(start / kPage, end / kPage, epoch);
        i = j;
    }
    VkCommandBuffer cb = heap ? vk_cmd_upload() : VK_NULL_HANDLE;
    VkBufferCopy regions[VK_VCACHE_REGIONS_MAX];
    for (int i = 0; i < t.nused; i++) {
        VcacheEntry* e = t.used[i];
        if (e->end > VK_HEAP_WINDOW_SIZE || e->start >= e->end) continue;
        int n = vk_vcache_regions(*e, regions);
        if (cb && n) {
            vkCmdCopyBuffer(cb, heap, e->buffer, (uint32_t)n, regions);
            for (int r = 0; r < n; r++) t.stats.bytes_copied += regions[r].size;
        }
        // Every entry inside the window takes the new epoch even when no heap buffer was given. A
        // duplicate entry then finds no page newer than its epoch and copies nothing.
        e->epoch = epoch;
    }
    t.nused = 0;
}

VkPageStats vk_page_stats() { return g_pages.stats; }
