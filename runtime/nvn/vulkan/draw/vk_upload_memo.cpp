// The upload memo of guest bytes.
#include "nvn/vulkan/draw/vk_upload_memo.h"

#include <cstring>

#include "nvn/vulkan/draw/vk_binding_rules.h"
#include "nvn/vulkan/exec/vk_exec.h"
#include "platform/plat.h"

namespace {

struct MemoEntry {
    uint64_t address, size, stamp;
    RingSpan span;
};
static_assert(sizeof(MemoEntry) == 48, "MemoEntry layout");

struct UploadMemo {
    MemoEntry e[4096];
    VkUploadStats stats;
};
UploadMemo g_memo;

// A miss: the bytes copied into a new ring span (zeros where the range is
// not guest memory) and remembered. Out of line, so that a hit needs no
// saved registers.
[[gnu::noinline]] RingSpan upload_miss(MemoEntry& m, uint64_t address, uint64_t size, uint64_t stamp) {
    RingSpan s = vk_ring_alloc(size ? size : 16, 256);
    if (!s.buffer) return s;
    if (plat_guest_range_contains(address, size)) {
        memcpy(s.host, (const void*)(uintptr_t)address, size);
    } else {
        memset(s.host, 0, size);
        g_memo.stats.zeros++;
    }
    g_memo.stats.copies++;
    m = {address, size, stamp, s};
    return s;
}

}  // namespace

RingSpan vk_upload_guest(uint64_t address, uint64_t size) {
    uint64_t stamp = vk_upload_stamp(vk_submitted(), g_vk_exec.write_generation);
    MemoEntry& m = g_memo.e[vk_upload_memo_slot(address, size)];
    if (m.stamp == stamp && m.address == address && m.size == size && m.span.buffer) [[likely]] {
        g_memo.stats.hits++;
        return m.span;
    }
    return upload_miss(m, address, size, stamp);
}

VkUploadStats vk_upload_stats() { return g_memo.stats; }
