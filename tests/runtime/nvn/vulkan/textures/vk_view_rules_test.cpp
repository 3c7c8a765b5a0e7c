// View shaping as tables: level and layer ranges, swizzles with and without
// alphaOne, and view type reconciliation.
#include "nvn/vulkan/textures/vk_view_rules.h"

#include <gtest/gtest.h>

namespace {

// One-letter names for the swizzle values keep each table row on one line.
constexpr VkComponentSwizzle I = VK_COMPONENT_SWIZZLE_IDENTITY, Z = VK_COMPONENT_SWIZZLE_ZERO,
                             O = VK_COMPONENT_SWIZZLE_ONE, R = VK_COMPONENT_SWIZZLE_R, G = VK_COMPONENT_SWIZZLE_G,
                             B = VK_COMPONENT_SWIZZLE_B, A = VK_COMPONENT_SWIZZLE_A;

TEST(VkViewRules, Ranges) {
    struct Case {
        uint32_t base, count, total, want_base, want_count;
    };
    // A count of 0 means the rest from base: 2 of 7 gives 2+5. A base past the end moves to the
    // last entry: 9 of 7 gives 6+1. A count that runs past the end is cut: 5+9 of 7 gives 5+2. A
    // total of 0 still yields one entry.
    const Case cases[] = {{0, 0, 7, 0, 7}, {2, 0, 7, 2, 5}, {9, 0, 7, 6, 1}, {9, 3, 7, 6, 1},
                          {1, 3, 7, 1, 3}, {5, 9, 7, 5, 2}, {0, 0, 0, 0, 1}};
    for (const Case& c : cases) {
        VkViewRange r = vk_view_range(c.base, c.count, c.total);
        EXPECT_EQ(c.want_base, r.base) << c.base << "+" << c.count << " of " << c.total;
        EXPECT_EQ(c.want_count, r.count) << c.base << "+" << c.count << " of " << c.total;
    }
}

TEST(VkViewRules, Swizzles) {
    struct Case {
        uint8_t nvn[4];
        bool alpha_one;
        VkComponentSwizzle want[4];
    };
    // These rows read the codes as 0 zero, 1 one, 2 R, 3 G, 4 B, 5 A; an all-zero set is read as
    // identity. With alpha_one, any source that reads A becomes one, and so does an out-of-range
    // alpha.
    const Case cases[] = {
        {{0, 0, 0, 0}, false, {I, I, I, I}},
        {{0, 0, 0, 0}, true, {I, I, I, O}},    // RGB8 without a swizzle reads alpha 1
        {{5, 5, 5, 5}, true, {O, O, O, O}},    // (A, A, A, A) on RGB8 reads (1, 1, 1, 1)
        {{5, 5, 5, 5}, false, {A, A, A, A}},
        {{4, 3, 2, 5}, false, {B, G, R, A}},
        {{2, 3, 4, 1}, true, {R, G, B, O}},
        {{0, 1, 2, 0}, true, {Z, O, R, Z}},
        {{6, 9, 200, 5}, false, {R, G, B, A}},  // out of range: the component's own channel
        {{2, 3, 4, 6}, true, {R, G, B, O}},     // alpha out of range on RGB8
        {{2, 3, 4, 7}, false, {R, G, B, A}},
    };
    for (const Case& c : cases) {
        VkComponentMapping m = vk_view_swizzle(c.nvn, c.alpha_one);
        SCOPED_TRACE(testing::Message() << int(c.nvn[0]) << int(c.nvn[1]) << int(c.nvn[2]) << int(c.nvn[3])
                                        << " alpha one " << c.alpha_one);
        EXPECT_EQ(c.want[0], m.r);
        EXPECT_EQ(c.want[1], m.g);
        EXPECT_EQ(c.want[2], m.b);
        EXPECT_EQ(c.want[3], m.a);
    }
}

TEST(VkViewRules, TypeReconciliation) {
    constexpr VkImageViewType T1 = VK_IMAGE_VIEW_TYPE_1D, T2 = VK_IMAGE_VIEW_TYPE_2D, T3 = VK_IMAGE_VIEW_TYPE_3D,
                              C = VK_IMAGE_VIEW_TYPE_CUBE, A2 = VK_IMAGE_VIEW_TYPE_2D_ARRAY,
                              CA = VK_IMAGE_VIEW_TYPE_CUBE_ARRAY, A1 = VK_IMAGE_VIEW_TYPE_1D_ARRAY;
    struct Case {
        const char* name;
        VkImageViewType want, have;
        uint32_t w, h, base, count, layers;
        bool ok;
        uint32_t out_base, out_count;
    };
    // Each row gives: wanted type, image's view type, width, height, requested base and count,
    // image layers, and whether a view is possible with its layer range.
    const Case cases[] = {
        {"2D as 2D array: one layer", A2, T2, 64, 32, 0, 1, 1, true, 0, 1},
        {"2D array as 2D: its base layer", T2, A2, 64, 32, 3, 4, 8, true, 3, 1},
        {"cube as 2D array: every layer", A2, C, 32, 32, 0, 6, 6, true, 0, 6},
        {"cube as 2D: the base face", T2, C, 32, 32, 2, 4, 6, true, 2, 1},
        {"12-layer square 2D array as cube array", CA, A2, 16, 16, 0, 12, 12, true, 0, 12},
        {"14-layer square 2D array as cube array: whole cubes", CA, A2, 16, 16, 0, 14, 14, true, 0, 12},
        {"5-layer 2D array as cube: zeros", C, A2, 16, 16, 0, 5, 5, false, 0, 0},
        {"non-square 2D array as cube: zeros", C, A2, 16, 8, 0, 6, 6, false, 0, 0},
        {"2D array as cube from its base", C, A2, 16, 16, 2, 10, 12, true, 2, 6},
        {"2D array as cube, too few left: from 0", C, A2, 16, 16, 8, 4, 12, true, 0, 6},
        {"cube as cube array", CA, C, 16, 16, 0, 6, 6, true, 0, 6},
        {"1D as 1D array", A1, T1, 16, 1, 0, 1, 1, true, 0, 1},
        {"2D as 3D: zeros", T3, T2, 16, 16, 0, 1, 1, false, 0, 0},
        {"3D as 2D: zeros", T2, T3, 16, 16, 0, 1, 1, false, 0, 0},
        {"same type keeps the range", A2, A2, 16, 16, 2, 3, 8, true, 2, 3},
        {"cube array of 9 layers: one cube", CA, CA, 16, 16, 0, 9, 9, true, 0, 6},
        {"cube array of 5 layers: zeros", CA, CA, 16, 16, 0, 5, 5, false, 0, 0},
    };
    for (const Case& c : cases) {
        VkViewShape s = vk_view_reconcile(c.want, c.have, c.w, c.h, {c.base, c.count}, c.layers);
        EXPECT_EQ(c.ok, s.ok) << c.name;
        // A row that fails, or a result that is not ok, only checks ok; its layer fields are not
        // compared.
        if (!c.ok || !s.ok) continue;
        EXPECT_EQ(c.want, s.type) << c.name;
        EXPECT_EQ(c.out_base, s.base_layer) << c.name;
        EXPECT_EQ(c.out_count, s.layer_count) << c.name;
    }
    const VkImageViewType wanted[] = {T1, T2, T3, C, A2, CA, A1, T2, T2};
    // Codes 0 to 6 map to the listed types, while 7 and an out-of-range code both fall back to 2D.
    for (uint32_t i = 0; i < 9; ++i) EXPECT_EQ(wanted[i], vk_wanted_view_type(i == 8 ? 0xFFFFFFFFu : i)) << i;
}

}  // namespace
