// Vulkan samplers for NVN sampler records, cached by sampler state (pool
// entries that are rewritten with the same state share one sampler), and the
// renderer's two fixed samplers.
#pragma once

#include <vulkan/vulkan.h>

#include "nvn/host_sampler.h"

// The create record of an NVN sampler state, with its custom border colour
// chained in when used.
struct VkSamplerDesc {
    VkSamplerCreateInfo info;
    VkSamplerCustomBorderColorCreateInfoEXT border;
};

// Settings read once per process that change samplers.
struct VkSamplerEnv {
    float lod_min = 0;          // QUINTREL_LOD_MIN (0 when unset)
    bool sampler_test = false;  // QUINTREL_SAMPLER_TEST
    bool no_shadow = false;     // QUINTREL_NO_SHADOW
};

// The create record of a sampler state: filters, wrap modes, LOD range (NaN
// LODs become 0, 1000 and a bias of 0; the bias is clamped to max_bias),
// anisotropy, comparison and border colour. desc->info.pNext points into
// desc when a custom border colour is used.
void vk_sampler_describe(const HostSampler& s, const VkSamplerEnv& env, bool custom_border, float max_bias,
                         VkSamplerDesc* desc);

// The sampler of a record, cached in its renderer handle and, across records,
// by its state.
VkSampler vk_sampler(HostSampler* s);
// 0 nearest, 1 linear: clamp to edge, LOD 0 to 0.25, no comparison.
VkSampler vk_sampler_basic(uint32_t linear);
