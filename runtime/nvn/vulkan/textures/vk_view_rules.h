// How a texture view is shaped before it is made: the level and layer range,
// the component swizzle, and the view type the shader wants reconciled with
// the type of the image behind the texture.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>

// The Vulkan view type of a texture type the shader declares (0 1D, 1 2D,
// 2 3D, 3 cube, 4 2D array, 5 cube array, 6 1D array; anything else 2D).
VkImageViewType vk_wanted_view_type(uint32_t wanted);

// A range of levels or layers: count 0 means the rest from base; base is
// clamped to the last one and count to what remains (total at least 1).
struct VkViewRange {
    uint32_t base, count;
};
VkViewRange vk_view_range(uint32_t base, uint32_t count, uint32_t total);

// The swizzle of a sampled single-sampled colour view from the four stored
// NVN swizzle values (0 ZERO, 1 ONE, 2 R, 3 G, 4 B, 5 A). All four 0 is the
// identity. alpha_one (a format without alpha) makes alpha, and every
// component that selects alpha, ONE.
VkComponentMapping vk_view_swizzle(const uint8_t nvn[4], bool alpha_one);

// The view to make when the shader wants type `want` of an image whose own
// view type is `have`: its type and layers (from the clamped layer range of
// an image of `image_layers` layers and width x height texels). ok false is a
// mismatch: the binding reads the zero image of the wanted type.
struct VkViewShape {
    bool ok;
    VkImageViewType type;
    uint32_t base_layer, layer_count;
};
VkViewShape vk_view_reconcile(VkImageViewType want, VkImageViewType have, uint32_t width, uint32_t height,
                              VkViewRange layers, uint32_t image_layers);
