// Texture-to-texture copies and downsamples on the GPU (vk_copy_texture,
// declared with the executor): resolves, copies and blits recorded outside
// any pass on the backend images. Recording thread only.
#pragma once

#include <cstdint>

struct VkCopyStats {
    uint64_t copies, blits, resolves;
    uint64_t nothing;  // out-of-range levels or layers, empty extents, mismatched formats or sample counts
    uint64_t refused;  // negative regions, blits or filters the formats lack: left out
};
VkCopyStats vk_copy_stats();
