// The guest heap made visible to the GPU in place: the host memory behind the
// heap window imported as one Vulkan buffer (VK_EXT_external_memory_host),
// grown in 64 KiB steps as the heap grows and never shrunk; and the one fast
// storage buffer (32 MiB) that storage copies fall back to. Without an import
// the bindings get a 4096-byte span of zeros. Recording thread only.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>

// The import size for a guest heap of heap_size bytes: rounded up to 64 KiB,
// at most the heap window.
uint64_t vk_heap_import_want(uint64_t heap_size);

// Makes sure the import covers the current guest heap and fills the span to
// bind for global memory: the imported buffer (offset 0, range the imported
// size, limited to the device's storage range when the heap is bound as a
// storage buffer), or 4096 zero bytes in the transient ring. Never fails.
void vk_guest_heap_import(VkDescriptorBufferInfo* out);
// The 32 MiB fast storage buffer, made on first use.
void vk_gfast_buffer(VkDescriptorBufferInfo* out);

// What vk_heap_import_reach answers without a call: the imported size from
// the heap base, and whether the import is off for good with no replaced
// buffer waiting to be freed (then nothing past the import can be reached);
// and the imported buffer (null without), which reads in place bind.
struct VkHeapReach {
    uint64_t imported;
    bool closed;
    VkBuffer buffer;
};
extern VkHeapReach g_vk_heap_reach;
bool vk_heap_import_reach_grow(uint64_t end);

// Whether the import covers the heap up to end (an offset from the heap
// base); when it does not and the guest heap changed since the last look,
// imports again first (vertex and index reads in place).
inline bool vk_heap_import_reach(uint64_t end) {
    if (end <= g_vk_heap_reach.imported) return true;
    if (g_vk_heap_reach.closed) return false;
    return vk_heap_import_reach_grow(end);
}
// Readers of the import: the buffer (null without), its size from the heap
// base, and its device address (0 unless shaders use the heap by address).
inline VkBuffer vk_heap_buffer() { return g_vk_heap_reach.buffer; }
uint64_t vk_heap_imported_size();
VkDeviceAddress vk_heap_device_address();

// The executor's reset after a reboot: the import is dropped (freed once the
// GPU passed the submissions that may use it); the next call imports again
// under the mode decided before.
void vk_guest_heap_reset();

struct VkHeapImportStats {
    uint64_t imports;         // buffers imported
    uint64_t failures;        // failed imports (the mode then turns off)
    uint64_t deferred_frees;  // replaced buffers freed after their last submission
    uint64_t pending_frees;   // replaced buffers still waiting for the GPU
};
VkHeapImportStats vk_heap_import_stats();
