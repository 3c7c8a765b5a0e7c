// The upload memo of guest bytes.
#include "nvn/vulkan/draw/vk_upload_memo.h"

#include <cstring>

#include "platform/plat.h"

UploadMemo g_upload_memo;

namespace {

struct UploadCounts {
    uint64_t copies, zeros;
};
UploadCounts g_counts;

}  // namespace

// A miss: the bytes copied into a new ring span (zeros where the range is
// not guest memory) and remembered.
RingSpan vk_upload_guest_miss(uint64_t address, uint64_t size, uint64_t stamp) {
    RingSpan s = vk_ring_alloc(size ? size : 16, 256);
    if (!s.buffer) return s;
    if (plat_guest_range_contains(address, size)) {
        memcpy(s.host, (const void*)(uintptr_t)address, size);
    } else {
        memset(s.host, 0, size);
        g_counts.zeros++;
    }
    g_counts.copies++;
    g_upload_memo.e[vk_upload_memo_slot(address, size)] = {address, size, stamp, s};
    return s;
}

VkUploadStats vk_upload_stats() { return {g_counts.copies, g_upload_memo.hits, g_counts.zeros}; }
