// What the least answers of vk_calls.h were asked, for the NVN layer's tests.
#pragma once

#include <cstdint>

#include "nvn/vulkan/vk_calls.h"

struct VkLeastCounts {
    uint64_t write_hints;
    uint64_t last_hint_address;  // of the latest write hint
    uint64_t last_hint_size;
    uint64_t textures_released;
};
VkLeastCounts vk_least_counts();
