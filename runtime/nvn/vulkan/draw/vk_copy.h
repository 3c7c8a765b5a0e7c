// Texture-to-texture copies and downsamples on the GPU (vk_copy_texture,
// declared with the executor): resolves, copies and blits recorded outside
// any pass on the backend images; whole copies between identical depth or
// stencil textures become copy aliases (exec/vk_copy_alias.h) when the
// deferred-copy list takes them. Recording thread only.
#pragma once

#include <cstdint>

struct VkCopyStats {
    uint64_t copies, blits, resolves;
    uint64_t nothing;  // out-of-range levels or layers, empty extents, mismatched formats or sample counts
    uint64_t refused;  // negative regions, blits or filters the formats lack: left out
    uint64_t aliased;  // whole depth or stencil copies left to the deferred-copy list
};
VkCopyStats vk_copy_stats();
