// The vertex cache: device-local copies of 64 KiB-aligned blocks of the
// imported guest heap that draws read vertex and index data from instead of
// reading host memory across the bus. Before every submission the page sync
// (exec/vk_page_tracking.h) copies into each entry a draw of that submission
// used the pages the CPU wrote since the entry's last refresh. Ranges a
// storage write of the GPU may have changed are not cached. Buffers of
// evicted entries are destroyed once the GPU passed their last submission.
// Recording thread only.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>

constexpr int VK_VCACHE_ENTRIES = 8192;
constexpr int VK_VCACHE_PROBES = 16;
constexpr int VK_VCACHE_RETIRED = 1024;
constexpr uint64_t VK_VCACHE_BYTES = 0x30000000;       // all entries' buffers together
constexpr uint64_t VK_VCACHE_RANGE_MAX = 64ull << 20;  // one range at most
// An entry covers the 64 KiB blocks its range touches (cut at the import's
// end), so that draws reading nearby ranges share one buffer and bind it once.
constexpr uint64_t VK_VCACHE_BLOCK = 0x10000;

// The cached copy of heap offsets [offset, offset + size), which the import
// covers: the buffer and offset are set. False: read the heap in place (the
// cache is off, write tracking is missing, the range is too large or lies
// past the import, no slot or memory could be had, or the GPU may have
// written a page of it).
// A cache that is off answers inline: every range read in place asks.
extern int8_t g_vk_vcache_on;  // -1 unread, 0 off
bool vk_vcache_lookup(uint64_t offset, uint64_t size, VkBuffer* buffer, VkDeviceSize* buffer_offset);
inline bool vk_vcache_get(uint64_t offset, uint64_t size, VkBuffer* buffer, VkDeviceSize* buffer_offset) {
    return g_vk_vcache_on && vk_vcache_lookup(offset, size, buffer, buffer_offset);
}
// Retires the slot's buffer and frees the slot; false when the retired list
// stays full even after waiting for the last submission.
bool vk_vcache_evict(int slot);
// The executor's reset: waits for the GPU and destroys every cache and
// retired buffer.
void vk_vcache_reset();
// The slot a range hashes to (the first of its 16 probes).
uint32_t vk_vcache_slot(uint64_t start, uint64_t end);

struct VkVcacheStats {
    uint64_t hits;       // draws served by an entry
    uint64_t refusals;   // ranges refused for GPU-written pages
    uint64_t created;    // entries made
    uint64_t evicted;    // entries retired
    uint64_t entries;    // live entries
    uint64_t bytes;      // their buffers' size
};
VkVcacheStats vk_vcache_stats();
