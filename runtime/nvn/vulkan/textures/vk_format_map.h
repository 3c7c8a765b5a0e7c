// NVN format numbers to the Vulkan formats of the images behind them, with
// two facts about the guest data: 3-byte texels the upload widens to 4, and
// formats without alpha (every view reads alpha as one).
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>

// Map value: bits 0-31 the VkFormat, plus these flags.
constexpr uint64_t VK_FMAP_WIDEN3 = uint64_t(1) << 32;     // guest texels are 3 bytes: insert alpha 255
constexpr uint64_t VK_FMAP_ALPHA_ONE = uint64_t(1) << 40;  // no guest alpha: views read alpha as one

// The map value of an NVN format; numbers without a row (0 and above 155
// included) give R8G8B8A8_UNORM without flags. 76 reads QUINTREL_BC5_UNORM on
// every call (set: BC5_UNORM_BLOCK); 53 gives vk_depth24_format().
uint64_t vk_nvn_format(uint32_t nvn_format);
inline VkFormat vk_nvn_vk_format(uint32_t nvn_format) { return VkFormat(uint32_t(vk_nvn_format(nvn_format))); }
bool vk_nvn_format_alpha_one(uint32_t nvn_format);

// The one 24-bit depth with stencil format of the process, decided on the
// first call from the device (g_vk) and QUINTREL_VK_D24, logged once, never
// revisited (a reboot keeps it).
VkFormat vk_depth24_format();
// The choice itself: D24_UNORM_S8_UINT when its optimal-tiling features hold
// sampling, depth-stencil attachment, blits and transfers both ways, unless
// env (QUINTREL_VK_D24, null when unset) reads as 0 or not as a number;
// D32_SFLOAT_S8_UINT otherwise.
VkFormat vk_depth24_choose(VkFormatFeatureFlags optimal_features, const char* env);

// Whether a view of format `view` may be made of an image of format `image`
// created with the mutable-format flag: the same format, or formats of one
// compatibility class (uncompressed colour of the same texel size, or the
// two variants of one compressed block). Depth and stencil formats take only
// their own.
bool vk_format_view_compatible(VkFormat image, VkFormat view);
