// Which 4 KiB pages of the guest heap were written since a given moment. The
// platform's write watch resets what it reports, so every answer is folded at
// once into one stamp per page (the epoch at which a write was noticed), and
// any number of users compare the stamps with the epoch of their last look.
// Pages a compute or storage write may have changed are flagged: the CPU's
// write watch says nothing about them. Only the recording thread uses it.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>

constexpr uint64_t VK_HEAP_WINDOW_BASE = 0x7240000000ull;
constexpr uint64_t VK_HEAP_WINDOW_SIZE = 0xD0000000ull;
constexpr uint64_t VK_HEAP_PAGES = VK_HEAP_WINDOW_SIZE >> 12;
// Page addresses one write-watch query takes at most; a full answer means the
// platform reset the whole span, so every page of it counts as written.
constexpr long VK_PAGE_QUERY_MAX = 4096;

// True when write tracking works; decided on the first call.
bool vk_page_tracking_init();
// 1: some page of [address, address + size) was written after epoch `since`;
// 0: none; -1: cannot tell (no tracking, outside the window, or a page the GPU
// may have written). *epoch_out gets the epoch of this look (when not -1 for
// want of tracking or a bad range).
int vk_pages_changed(uint64_t address, uint64_t size, uint32_t since, uint32_t* epoch_out);
// A storage write range of the GPU: its pages inside the window are flagged.
void vk_pages_gpu_written(uint64_t address, uint64_t size);
// Whether a page of heap offsets [start, end) is flagged as GPU-written.
bool vk_pages_gpu_flagged(uint64_t start, uint64_t end);
// Raised whenever pages are flagged and at reset.
uint32_t vk_pages_gpu_epoch();
// The reboot reset: flags cleared, used vertex-cache entries forgotten. Pages
// the reboot dropped are stamped as written (the write watch does not report
// them).
void vk_page_tracking_reset();

// A vertex-cache entry as the page sync sees it: page-aligned offsets in the
// heap window, the epoch of its last refresh (0 never) and its device copy.
struct VcacheEntry {
    uint64_t start;
    uint64_t end;
    uint32_t epoch;
    VkBuffer buffer;
};
constexpr int VK_VCACHE_USED_MAX = 8192;
constexpr int VK_VCACHE_REGIONS_MAX = 64;
// A draw of the submission being recorded used the entry (once per submission).
void vk_vcache_used(VcacheEntry* entry);
// Before a submission: queries the write watch once per run of used entries
// (entries up to 256 KiB apart share a run), then records into the upload
// command buffer the copies of written pages from heap (the imported guest
// heap; VK_NULL_HANDLE: stamps only) into each entry's buffer.
void vk_vcache_sync_pages(VkBuffer heap);
// The copy regions that refresh an entry: written pages, adjacent ones merged;
// more than 64 regions become one whole copy. Returns the region count.
int vk_vcache_regions(const VcacheEntry& e, VkBufferCopy* out);

struct VkPageStats {
    uint64_t queries;
    uint64_t query_ns;
    uint64_t pages_written;
    uint64_t bytes_copied;
};
VkPageStats vk_page_stats();
