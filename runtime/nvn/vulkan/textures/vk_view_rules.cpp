// Level and layer ranges, swizzles and view type reconciliation.
#include "nvn/vulkan/textures/vk_view_rules.h"

VkImageViewType vk_wanted_view_type(uint32_t wanted) {
    static constexpr VkImageViewType kTypes[7] = {VK_IMAGE_VIEW_TYPE_1D,       VK_IMAGE_VIEW_TYPE_2D,
                                                  VK_IMAGE_VIEW_TYPE_3D,       VK_IMAGE_VIEW_TYPE_CUBE,
                                                  VK_IMAGE_VIEW_TYPE_2D_ARRAY, VK_IMAGE_VIEW_TYPE_CUBE_ARRAY,
                                                  VK_IMAGE_VIEW_TYPE_1D_ARRAY};
    // Wanted types 0 to 6 index the table; any larger value falls back to a 2D view.
    return wanted < 7 ? kTypes[wanted] : VK_IMAGE_VIEW_TYPE_2D;
}

VkViewRange vk_view_range(uint32_t base, uint32_t count, uint32_t total) {
    // The range is clamped into the image: a total of 0 counts as 1, the base is pulled back to
    // the last entry, and a count of 0 or one past the end means all the rest. For example, total
    // 4, base 5 and count 0 give base 3, count 1.
    if (total == 0) total = 1;
    if (base > total - 1) base = total - 1;
    const uint32_t rest = total - base;
    if (count == 0 || count > rest) count = rest;
    return {base, count};
}

VkComponentMapping vk_view_swizzle(const uint8_t nvn[4], bool alpha_one) {
    constexpr VkComponentSwizzle kOne = VK_COMPONENT_SWIZZLE_ONE;
    // All four zero means identity, and alpha_one still forces alpha to one.
    if (nvn[0] == 0 && nvn[1] == 0 && nvn[2] == 0 && nvn[3] == 0)
        return {VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY,
                alpha_one ? kOne : VK_COMPONENT_SWIZZLE_IDENTITY};
    VkComponentSwizzle c[4];
    for (int i = 0; i < 4; ++i) {
        // Out of range: each component reads its own channel.
        uint32_t v = nvn[i] < (i < 3 ? 6 : 5) ? nvn[i] : uint32_t(2 + i);
        c[i] = VkComponentSwizzle(v + 1);  // NVN ZERO 0 .. A 5 are Vulkan ZERO 1 .. A 6
        // Any component that would read alpha reads one instead, including red, green or blue
        // swizzled to alpha.
        if (alpha_one && c[i] == VK_COMPONENT_SWIZZLE_A) c[i] = kOne;
    }
    return {c[0], c[1], c[2], c[3]};
}

VkViewShape vk_view_reconcile(VkImageViewType want, VkImageViewType have, uint32_t width, uint32_t height,
                              VkViewRange layers, uint32_t image_layers) {
    // A 2D array stands in for a cube only when it has at least six square layers.
    const bool cube_able = image_layers >= 6 && width == height;
    if (want == have) {
        if (want == VK_IMAGE_VIEW_TYPE_CUBE) {
            // A base that leaves fewer than six layers falls back to 0: with 12 layers, base 8
            // becomes 0. An image with fewer than 6 layers gives an invalid view.
            uint32_t base = layers.base + 6 <= image_layers ? layers.base : 0;
            return {image_layers >= 6, want, base, 6};
        }
        if (want == VK_IMAGE_VIEW_TYPE_CUBE_ARRAY) {
            // Whole cubes only.
            uint32_t count = layers.count / 6 * 6;
            // A count of 14 becomes 12, two cubes; below 6 the view is invalid.
            return {count >= 6, want, layers.base, count};
        }
        return {true, want, layers.base, layers.count};
    }
    switch (want) {
    case VK_IMAGE_VIEW_TYPE_2D_ARRAY:
        if (have == VK_IMAGE_VIEW_TYPE_2D) return {true, want, layers.base, 1};
        if (have == VK_IMAGE_VIEW_TYPE_CUBE) return {true, want, layers.base, layers.count};
        break;
    case VK_IMAGE_VIEW_TYPE_2D:
        if (have == VK_IMAGE_VIEW_TYPE_2D_ARRAY || have == VK_IMAGE_VIEW_TYPE_CUBE)
            return {true, want, layers.base, 1};
        break;
    case VK_IMAGE_VIEW_TYPE_CUBE:
        if (have == VK_IMAGE_VIEW_TYPE_2D_ARRAY && cube_able)
            return {true, want, image_layers - layers.base >= 6 ? layers.base : 0, 6};
        break;
    case VK_IMAGE_VIEW_TYPE_CUBE_ARRAY:
        if (have == VK_IMAGE_VIEW_TYPE_2D_ARRAY && cube_able && layers.count >= 6)
            return {true, want, 0, layers.count / 6 * 6};
        if (have == VK_IMAGE_VIEW_TYPE_CUBE) return {true, want, 0, 6};
        break;
    case VK_IMAGE_VIEW_TYPE_1D_ARRAY:
        if (have == VK_IMAGE_VIEW_TYPE_1D) return {true, want, 0, 1};
        break;
    default:
        break;
    }
    // Any other pairing is reported invalid with an empty range.
    return {false, want, 0, 0};
}
