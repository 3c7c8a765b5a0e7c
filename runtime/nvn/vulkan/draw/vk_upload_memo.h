// Guest bytes copied into the transient ring for one submission: uniform
// buffers, embedded constants and vertex streams. A copy is memoised by
// (address, size) until the next submission or a guest write by the
// executor. Guest ranges are checked first: bytes outside guest memory are
// uploaded as zeros. Recording thread only.
#pragma once

#include <cstdint>

#include "nvn/vulkan/device/vk_submit.h"

// The ring span holding size bytes from the guest address (at alignment 256).
// The span is empty when the ring refused the size.
RingSpan vk_upload_guest(uint64_t address, uint64_t size);
// Copies made (misses) and memo hits since start.
struct VkUploadStats {
    uint64_t copies, hits, zeros;
};
VkUploadStats vk_upload_stats();
