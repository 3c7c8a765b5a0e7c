// Guest bytes copied into the transient ring for one submission: uniform
// buffers, embedded constants and vertex streams. A copy is memoised by
// (address, size) until the next submission or a guest write by the
// executor. Guest ranges are checked first: bytes outside guest memory are
// uploaded as zeros. Recording thread only.
#pragma once

#include <cstdint>

#include "nvn/vulkan/device/vk_submit.h"
#include "nvn/vulkan/draw/vk_binding_rules.h"
#include "nvn/vulkan/exec/vk_exec.h"

// One memoised copy: the range, the stamp it was made under, its span.
struct UploadMemoEntry {
    uint64_t address, size, stamp;
    RingSpan span;
};
static_assert(sizeof(UploadMemoEntry) == 48, "UploadMemoEntry layout");
constexpr uint32_t VK_UPLOAD_MEMO_ENTRIES = 4096;
// The memo, by vk_upload_memo_slot. Read in place by each upload's hit.
struct UploadMemo {
    UploadMemoEntry e[VK_UPLOAD_MEMO_ENTRIES];
    uint64_t hits;
};
extern UploadMemo g_upload_memo;

// A range the memo does not hold under the current stamp: copied and
// remembered.
RingSpan vk_upload_guest_miss(uint64_t address, uint64_t size, uint64_t stamp);
// The span the memo holds for the range under the current stamp (counted as
// a hit), or null. An entry is written only with a ring buffer, and no stamp
// is 0 (an entry never written), so a matching entry has its span.
inline const RingSpan* vk_upload_memo_find(uint64_t address, uint64_t size, uint64_t stamp) {
    const UploadMemoEntry& m = g_upload_memo.e[vk_upload_memo_slot(address, size)];
    if (m.stamp == stamp && m.address == address && m.size == size) [[likely]] {
        g_upload_memo.hits++;
        return &m.span;
    }
    return nullptr;
}
// The current stamp: the submission being recorded and the executor's guest
// writes.
inline uint64_t vk_upload_stamp_now() { return vk_upload_stamp(vk_submitted(), g_vk_exec.write_generation); }
// The ring span holding size bytes from the guest address (at alignment 256)
// under the given current stamp, for a caller that uploads several ranges
// in a row. The span is empty when the ring refused the size.
inline RingSpan vk_upload_guest_at(uint64_t address, uint64_t size, uint64_t stamp) {
    if (const RingSpan* s = vk_upload_memo_find(address, size, stamp)) [[likely]]
        return *s;
    return vk_upload_guest_miss(address, size, stamp);
}
// The same under the current stamp.
inline RingSpan vk_upload_guest(uint64_t address, uint64_t size) {
    return vk_upload_guest_at(address, size, vk_upload_stamp_now());
}
// Copies made (misses) and memo hits since start.
struct VkUploadStats {
    uint64_t copies, hits, zeros;
};
VkUploadStats vk_upload_stats();
