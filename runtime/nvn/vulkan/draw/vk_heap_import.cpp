// Guest heap import and the fast storage buffer.
#include "nvn/vulkan/draw/vk_heap_import.h"

#include <cstdlib>
#include <cstring>

#include "cpu/guest_context.h"
#include "diag/log.h"
#include "kernel/kernel.h"
#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/device/vk_submit.h"
#include "platform/env_settings.h"

namespace {

// Capacity of the retired list; when it is full, retire_current first blocks in free_retired(true)
// to make room.
constexpr int kRetiredMax = 8;
// 0x2000000 bytes is 32 MiB; vk_gfast_buffer still limits the bound range to the device's
// maxStorageBufferRange.
constexpr uint64_t kGfastBytes = 0x2000000;

// A replaced import. It is destroyed once vk_completed_submission() reaches submission.
struct Retired {
    VkBuffer buffer;
    VkDeviceMemory memory;
    uint64_t submission;  // the last submission that may use it
};

// The single import state behind g_vk_heap_reach. Handles and counters start at zero or null.
struct GuestHeapImport {
    int32_t mode;  // -1 undecided, 0 import allowed, 1 import off
    VkDeviceMemory memory;  // behind g_vk_heap_reach.buffer
    VkDeviceAddress address;
    Retired retired[kRetiredMax];
    int retired_count;
    VkHeapImportStats stats;
    uint64_t heap_seen;  // the heap size vk_heap_import_reach last looked at
    VkBuffer gfast_buf;
    VmaAllocation gfast_mem;
};
// Only mode is given here (-1, undecided); every other field is zero-initialised.
GuestHeapImport g_import = {-1};

// The reach answer without a call closes once the mode is off and nothing
// waits to be freed; it opens again when a replaced buffer waits.
void update_closed() { g_vk_heap_reach.closed = g_import.mode == 1 && g_import.retired_count == 0; }

constexpr VkExternalMemoryHandleTypeFlagBits kHostAlloc = VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT;

// Frees replaced imports the GPU is done with; with wait, waits for them.
void free_retired(bool wait) {
    // The entries still in use are moved to the front in their original order, and the list count
    // becomes the number kept.
    int kept = 0;
    for (int i = 0; i < g_import.retired_count; i++) {
        Retired& r = g_import.retired[i];
        // With wait, each entry's submission is waited on before the completion check below.
        if (wait) {
            vk_wait_reason("heap import");
            vk_wait_submission(r.submission);
        }
        if (vk_completed_submission() >= r.submission) {
            vkDestroyBuffer(g_vk.dev, r.buffer, nullptr);
            vkFreeMemory(g_vk.dev, r.memory, nullptr);
            g_import.stats.deferred_frees++;
        } else {
            g_import.retired[kept++] = r;
        }
    }
    g_import.retired_count = kept;
    g_import.stats.pending_frees = (uint64_t)kept;
    // The count may have dropped to zero, and that can close the reach answer.
    update_closed();
}

// The current import goes to the retired list: commands recorded into the
// coming submission may still read it, so it is freed only after that
// submission finished.
void retire_current() {
    // Without a current import there is nothing to retire.
    if (!g_vk_heap_reach.buffer) return;
    if (g_import.retired_count == kRetiredMax) free_retired(true);
    // vk_next_submission(): the submission now being recorded may still read this buffer, so the
    // free waits for it.
    g_import.retired[g_import.retired_count++] = {g_vk_heap_reach.buffer, g_import.memory, vk_next_submission()};
    g_import.stats.pending_frees = (uint64_t)g_import.retired_count;
    update_closed();
    // Cleared so reach answers "not covered" until a new import sets buffer and imported.
    g_vk_heap_reach.buffer = VK_NULL_HANDLE;
    g_import.memory = VK_NULL_HANDLE;
    g_vk_heap_reach.imported = 0;
    g_import.address = 0;
}

bool import(uint64_t want) {
    // The extension entry point is looked up on every call. Without it the import fails and the
    // current buffer stays.
    auto props_fn = (PFN_vkGetMemoryHostPointerPropertiesEXT)vkGetDeviceProcAddr(
        g_vk.dev, "vkGetMemoryHostPointerPropertiesEXT");
    if (!props_fn) return false;
    void* host = (void*)(uintptr_t)GUEST_HEAP_BASE;
    VkMemoryHostPointerPropertiesEXT props = {VK_STRUCTURE_TYPE_MEMORY_HOST_POINTER_PROPERTIES_EXT};
    // Fails when the heap base pointer has no importable memory type.
    if (props_fn(g_vk.dev, kHostAlloc, host, &props) != VK_SUCCESS || props.memoryTypeBits == 0) return false;

    VkImportMemoryHostPointerInfoEXT hi = {VK_STRUCTURE_TYPE_IMPORT_MEMORY_HOST_POINTER_INFO_EXT};
    hi.handleType = kHostAlloc;
    hi.pHostPointer = host;
    VkMemoryAllocateFlagsInfo fi = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO};
    fi.flags = VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT;
    fi.pNext = &hi;
    VkMemoryAllocateInfo ai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    // The chain is ai -> fi -> hi with device addresses, or ai -> hi without.
    ai.pNext = g_vk.heap_by_address ? (const void*)&fi : (const void*)&hi;
    ai.allocationSize = want;
    // Takes the lowest allowed memory type; for example, bits 0b0110 give index 1.
    ai.memoryTypeIndex = (uint32_t)__builtin_ctz(props.memoryTypeBits);
    VkDeviceMemory memory = VK_NULL_HANDLE;
    if (vkAllocateMemory(g_vk.dev, &ai, nullptr, &memory) != VK_SUCCESS) return false;

    VkExternalMemoryBufferCreateInfo ei = {VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_BUFFER_CREATE_INFO};
    ei.handleTypes = kHostAlloc;
    VkBufferCreateInfo bi = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bi.pNext = &ei;
    bi.size = want;
    bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
               VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT |
               VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
    if (g_vk.heap_by_address) bi.usage |= VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT;
    VkBuffer buffer = VK_NULL_HANDLE;
    // Each failure frees what this call made, so a failed import leaves the current import
    // untouched.
    if (vkCreateBuffer(g_vk.dev, &bi, nullptr, &buffer) != VK_SUCCESS) {
        vkFreeMemory(g_vk.dev, memory, nullptr);
        return false;
    }
    if (vkBindBufferMemory(g_vk.dev, buffer, memory, 0) != VK_SUCCESS) {
        vkDestroyBuffer(g_vk.dev, buffer, nullptr);
        vkFreeMemory(g_vk.dev, memory, nullptr);
        return false;
    }
    // The old import is retired only after the new one is fully built and bound.
    retire_current();
    g_vk_heap_reach.buffer = buffer;
    g_import.memory = memory;
    g_vk_heap_reach.imported = want;
    if (g_vk.heap_by_address) {
        VkBufferDeviceAddressInfo di = {VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO};
        di.buffer = buffer;
        g_import.address = g_vkd.vkGetBufferDeviceAddress(g_vk.dev, &di);
    }
    g_import.stats.imports++;
    rt_log("[vk] guest heap imported for shader global memory: %llu MB\n", (unsigned long long)(want >> 20));
    return true;
}

}  // namespace

uint64_t vk_heap_import_want(uint64_t heap_size) {
    // A heap above GUEST_HEAP_MAX gives the window size; otherwise the size is rounded up to 64
    // KiB, e.g. 0x12345 gives 0x20000. The second clamp catches rounding that passes
    // GUEST_HEAP_MAX.
    uint64_t want = heap_size > GUEST_HEAP_MAX ? GUEST_HEAP_MAX : (heap_size + 0xFFFF) & ~0xFFFFull;
    return want > GUEST_HEAP_MAX ? GUEST_HEAP_MAX : want;
}

namespace {

// The mode is decided at the first look and kept (also across a reset).
void decide_mode() {
    // Off when the environment variable is set, the device lacks host import, or gmem_copies is
    // on. Once mode is 0 or 1 this never runs again, and vk_guest_heap_reset leaves mode alone.
    if (g_import.mode < 0)
        g_import.mode = env_get("QUINTREL_VK_NO_GMEM") || !g_vk.has_host_import || g_vk.gmem_copies ? 1 : 0;
    update_closed();
}

// Imports again when the heap outgrew the import (and the mode allows it).
void cover_heap() {
    decide_mode();
    // Frees only what has already finished; it never blocks here.
    if (g_import.retired_count) free_retired(false);
    uint64_t want = vk_heap_import_want(kernel_heap_size());
    // The import only grows. Once the mode is 1, including after a failure here, no further import
    // is tried, and any earlier buffer stays bound.
    if (g_import.mode == 0 && want > g_vk_heap_reach.imported && !import(want)) {
        rt_log("[vk] guest heap import failed (%llu MB): shader global memory reads return zero\n",
               (unsigned long long)(want >> 20));
        g_import.stats.failures++;
        g_import.mode = 1;
    }
    update_closed();
}

}  // namespace

VkHeapReach g_vk_heap_reach;

bool vk_heap_import_reach_grow(uint64_t end) {
    uint64_t heap = kernel_heap_size();
    // An unchanged heap size means no import is tried, so a miss costs only the mode check until
    // the heap grows.
    if (heap == g_import.heap_seen) {
        decide_mode();
        return false;
    }
    g_import.heap_seen = heap;
    cover_heap();
    // True only when the new import now reaches end.
    return g_vk_heap_reach.buffer && end <= g_vk_heap_reach.imported;
}

void vk_guest_heap_import(VkDescriptorBufferInfo* out) {
    cover_heap();
    if (g_vk_heap_reach.buffer) {
        out->buffer = g_vk_heap_reach.buffer;
        out->offset = 0;
        out->range = g_vk_heap_reach.imported;
        // Bound as a storage buffer, the range may not pass the device's limit
        // (128 MiB on lavapipe); shaders reaching the heap by address are not bound.
        uint64_t limit = g_vk.props.limits.maxStorageBufferRange;
        // A limit of 0 is taken as no limit.
        if (!g_vk.heap_by_address && limit && out->range > limit) out->range = limit;
        return;
    }
    // With no import, binds 4096 bytes from the ring at alignment 256, zeroed when the span has a
    // host pointer.
    RingSpan z = vk_ring_alloc(4096, 256);
    if (z.host) memset(z.host, 0, 4096);
    out->buffer = z.buffer;
    out->offset = z.offset;
    out->range = 4096;
}

void vk_gfast_buffer(VkDescriptorBufferInfo* out) {
    // The buffer is created once through VMA on the first call; a creation failure goes to
    // VK_CHECK.
    if (!g_import.gfast_buf) {
        VkBufferCreateInfo bi = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
        bi.size = kGfastBytes;
        bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
                   VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
        VmaAllocationCreateInfo ai = {};
        ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
        VkBuffer& gfast_buf = g_import.gfast_buf;
        VmaAllocation& gfast_mem = g_import.gfast_mem;
        VK_CHECK(vmaCreateBuffer(g_vk.vma, &bi, &ai, &gfast_buf, &gfast_mem, NULL));
    }
    out->buffer = g_import.gfast_buf;
    out->offset = 0;
    uint64_t limit = g_vk.props.limits.maxStorageBufferRange;
    // For example, a 128 MiB limit gives the full 32 MiB, and a 16 MiB limit gives 16 MiB.
    out->range = limit && limit < kGfastBytes ? limit : kGfastBytes;
}

uint64_t vk_heap_imported_size() { return g_vk_heap_reach.imported; }
VkDeviceAddress vk_heap_device_address() { return g_import.address; }

void vk_guest_heap_reset() {
    retire_current();
    // With heap_seen at 0, the next reach miss does not take the unchanged-heap shortcut and
    // imports again.
    g_import.heap_seen = 0;
    // Buffers still in flight stay on the list for later calls.
    free_retired(false);
}

VkHeapImportStats vk_heap_import_stats() { return g_import.stats; }
