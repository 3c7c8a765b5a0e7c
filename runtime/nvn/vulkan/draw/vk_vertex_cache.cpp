// The vertex cache's table: open addressing over 8192 slots, 16 probes,
// least recently used eviction by submission number.
#include "nvn/vulkan/draw/vk_vertex_cache.h"

#include <cstdlib>
#include <cstring>

#include "diag/log.h"
#include "nvn/vulkan/device/vk_alloc.h"
#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/device/vk_submit.h"
#include "nvn/vulkan/draw/vk_heap_import.h"
#include "nvn/vulkan/exec/vk_page_tracking.h"
#include "platform/env_settings.h"

namespace {

// The imported heap size is rounded down to whole 4096-byte pages before ranges are checked
// against it.
constexpr uint64_t kPage = 4096;

// A slot is free while e.buffer is null; writing {} into it frees it.
struct CacheEntry {
    VcacheEntry e;           // first: the page sync's view (range, refresh epoch, buffer)
    uint64_t last;           // the last submission that used it
    uint32_t gpu_epoch;      // the GPU-written epoch its flag was tested at
    uint8_t gpu_written;     // a page of it may have been written by the GPU
    VmaAllocation mem;
};

// An evicted buffer waits here until the GPU completes the last submission that used it.
struct Retired {
    VkBuffer buffer;
    VmaAllocation mem;
    uint64_t submission;
};

// total is the summed end - start of live entries, kept within VK_VCACHE_BYTES by create.
struct VertexCache {
    CacheEntry slots[VK_VCACHE_ENTRIES];
    Retired retired[VK_VCACHE_RETIRED];
    int nretired;
    uint64_t total;
    VkVcacheStats stats;
};
VertexCache g_vc;

// Destroys the retired buffers whose submission completed and compacts the rest in place, keeping
// their order.
void destroy_finished() {
    if (!g_vc.nretired) return;
    const uint64_t done = vk_completed_submission();
    int kept = 0;
    for (int i = 0; i < g_vc.nretired; i++) {
        const Retired& r = g_vc.retired[i];
        if (r.submission <= done)
            vmaDestroyBuffer(g_vk.vma, r.buffer, r.mem);
        else
            g_vc.retired[kept++] = r;
    }
    g_vc.nretired = kept;
}

// The least recently used slot not used by the submission being recorded.
int oldest_slot(uint64_t next) {
    // This scans all 8192 slots, not just one probe window; it returns -1 when every live slot was
    // used by the submission being recorded.
    int best = -1;
    for (int i = 0; i < VK_VCACHE_ENTRIES; i++) {
        const CacheEntry& c = g_vc.slots[i];
        if (c.e.buffer && c.last < next && (best < 0 || c.last < g_vc.slots[best].last)) best = i;
    }
    return best;
}

bool create(int slot, uint64_t start, uint64_t end, uint64_t next) {
    const uint64_t size = end - start;
    // Least recently used entries anywhere in the table are evicted until the new size fits;
    // creation fails if none can be evicted or the retired list stays full.
    while (g_vc.total + size > VK_VCACHE_BYTES) {
        const int lru = oldest_slot(next);
        if (lru < 0 || !vk_vcache_evict(lru)) return false;
    }
    VkBufferCreateInfo bi = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bi.size = size;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT | VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
    VmaAllocationCreateInfo ai = {};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    CacheEntry& c = g_vc.slots[slot];
    // The slot is zeroed first, so last is 0 and the first lookup calls vk_vcache_used. A failed
    // creation leaves the slot free.
    c = {};
    if (vmaCreateBuffer(g_vk.vma, &bi, &ai, &c.e.buffer, &c.mem, nullptr) != VK_SUCCESS) {
        c = {};
        return false;
    }
    c.e.start = start;
    c.e.end = end;
    // The requested size is counted, not the allocation's.
    g_vc.total += size;
    g_vc.stats.created++;
    g_vc.stats.entries++;
    return true;
}

}  // namespace

uint32_t vk_vcache_slot(uint64_t start, uint64_t end) {
    const uint64_t h = start * 0x9E3779B97F4A7C15ull ^ end * 0xC2B2AE3D27D4EB4Full;
    // The high half is folded into the low half, and the mask keeps a slot in 0..8191 because the
    // entry count is a power of two.
    return (uint32_t)(((h >> 32) ^ h) & (VK_VCACHE_ENTRIES - 1));
}

// An unset variable or any nonzero number turns the cache on; "0" turns it off.
int8_t g_vk_vcache_on = -1;

// The lookup of a cache that is on or not yet read.
bool vk_vcache_lookup(uint64_t offset, uint64_t size, VkBuffer* buffer, VkDeviceSize* buffer_offset) {
    if (g_vk_vcache_on < 0) {
        const char* v = env_get("QUINTREL_VK_VCACHE");
        g_vk_vcache_on = !v || strtol(v, nullptr, 10) != 0;
    }
    if (!g_vk_vcache_on) return false;
    // If page tracking cannot start, the cache goes off for good, and vk_vcache_get then refuses
    // inline.
    if (!vk_page_tracking_init()) {
        rt_log("[vk] vertex cache off: no page write tracking\n");
        g_vk_vcache_on = 0;
        return false;
    }
    if (size == 0 || size > VK_VCACHE_RANGE_MAX) return false;
    const uint64_t imported = vk_heap_imported_size() & ~(kPage - 1);
    if (offset + size > imported) return false;
    // The range widens to whole 64 KiB blocks, then is cut at the import: offset 0x1F000 with size
    // 0x3000 gives start 0x10000 and end 0x30000. The check above keeps offset + size within the
    // import, so the cut end still covers it.
    const uint64_t start = offset & ~(VK_VCACHE_BLOCK - 1);
    uint64_t end = (offset + size + VK_VCACHE_BLOCK - 1) & ~(VK_VCACHE_BLOCK - 1);
    if (end > imported) end = imported;

    const uint64_t next = vk_next_submission();
    const uint32_t first = vk_vcache_slot(start, end);
    int hit = -1, free_slot = -1, oldest = -1;
    // Up to 16 consecutive slots are probed, wrapping at the end. The loop stops at a hit and
    // remembers the first free slot and the least recent entry not used by this submission.
    for (int k = 0; k < VK_VCACHE_PROBES && hit < 0; k++) {
        const int i = (int)((first + k) & (VK_VCACHE_ENTRIES - 1));
        const CacheEntry& c = g_vc.slots[i];
        if (!c.e.buffer) {
            if (free_slot < 0) free_slot = i;
        } else if (c.e.start == start && c.e.end == end) {
            hit = i;
        } else if (c.last < next && (oldest < 0 || c.last < g_vc.slots[oldest].last)) {
            oldest = i;
        }
    }
    if (hit < 0) {
        // On a miss, finished retired buffers are destroyed first, so the eviction below finds
        // room in the list.
        destroy_finished();
        if (free_slot < 0) {
            if (oldest < 0 || !vk_vcache_evict(oldest)) return false;
            free_slot = oldest;
        }
        if (!create(free_slot, start, end, next)) return false;
        hit = free_slot;
    }
    CacheEntry& c = g_vc.slots[hit];
    const uint32_t gpu_epoch = vk_pages_gpu_epoch();
    // The flag is retested only when the GPU-written epoch moved since the entry's last test.
    if (c.gpu_epoch != gpu_epoch) {
        c.gpu_written = vk_pages_gpu_flagged(start, end);
        c.gpu_epoch = gpu_epoch;
    }
    if (c.gpu_written) {
        g_vc.stats.refusals++;
        return false;
    }
    // vk_vcache_used is told once per entry per submission.
    if (c.last != next) {
        c.last = next;
        vk_vcache_used(&c.e);
    }
    g_vc.stats.hits++;
    *buffer = c.e.buffer;
    *buffer_offset = offset - start;
    return true;
}

bool vk_vcache_evict(int slot) {
    CacheEntry& c = g_vc.slots[slot];
    if (!c.e.buffer) return true;
    // When the list is full, all submitted work is waited for and finished buffers are destroyed.
    // False only if that frees nothing.
    if (g_vc.nretired == VK_VCACHE_RETIRED) {
        vk_wait_reason("vertex cache");
        vk_wait_submission(vk_submitted());
        destroy_finished();
        if (g_vc.nretired == VK_VCACHE_RETIRED) return false;
    }
    g_vc.retired[g_vc.nretired++] = {c.e.buffer, c.mem, c.last};
    g_vc.total -= c.e.end - c.e.start;
    g_vc.stats.evicted++;
    g_vc.stats.entries--;
    c = {};
    return true;
}

void vk_vcache_reset() {
    // With no live or retired buffer, nothing is waited for.
    if (!g_vc.stats.entries && !g_vc.nretired) return;
    vk_wait_reason("vertex cache reset");
    if (!vk_wait_submission(vk_submitted())) {
        // A GPU that does not finish may still read them: they are given up,
        // not destroyed under it.
        memset(g_vc.slots, 0, sizeof g_vc.slots);
        g_vc.nretired = 0;
        g_vc.total = 0;
        g_vc.stats.entries = 0;
        return;
    }
    for (CacheEntry& c : g_vc.slots)
        if (c.e.buffer) vmaDestroyBuffer(g_vk.vma, c.e.buffer, c.mem), c = {};
    for (int i = 0; i < g_vc.nretired; i++) vmaDestroyBuffer(g_vk.vma, g_vc.retired[i].buffer, g_vc.retired[i].mem);
    g_vc.nretired = 0;
    g_vc.total = 0;
    g_vc.stats.entries = 0;
}

VkVcacheStats vk_vcache_stats() {
    // bytes is not kept in stats; it is filled from total on each call.
    VkVcacheStats s = g_vc.stats;
    s.bytes = g_vc.total;
    return s;
}
