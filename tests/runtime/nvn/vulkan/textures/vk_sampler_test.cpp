// Sampler rules as tables (filters, wraps, LOD range, comparison, border),
// and real samplers on lavapipe under validation: cached in the record and
// shared by records of the same state.
#include "nvn/vulkan/textures/vk_sampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "nvn/vulkan/device/vk_device.h"
#include "support/gpu_device.h"

namespace {

// Checks how vk_sampler_describe turns a HostSampler and a VkSamplerEnv into a
// VkSamplerCreateInfo, using tables of guest values and the filters, address modes, LOD range,
// bias, anisotropy, compare op and border colour they must yield. The final test brings up the GPU
// device and checks that vk_sampler caches the real sampler in the record and gives one sampler to
// records of equal state. This helper zero-fills a sampler and sets only the minifying filter and
// LOD range, so every other field starts at zero.
HostSampler sampler(uint32_t min_filter, float lod_min, float lod_max) {
    HostSampler s = {};
    s.min_filter = min_filter;
    s.lod_min = lod_min, s.lod_max = lod_max;
    return s;
}

// The four floats are copied as 16 bytes, in r, g, b, a order, over border_color.
void set_border(HostSampler& s, float r, float g, float b, float a) {
    float c[4] = {r, g, b, a};
    std::memcpy(s.border_color, c, 16);
}

TEST(VkSampler, FiltersAndWrapModes) {
    struct Case {
        uint32_t min;
        VkFilter filter;
        VkSamplerMipmapMode mip;
    };
    // Per these rows, bit 0 of the minifying value picks linear filtering, 4 and 5 give linear
    // mipmaps, and an unknown value such as 9 falls back to nearest for both.
    const Case filters[] = {{0, VK_FILTER_NEAREST, VK_SAMPLER_MIPMAP_MODE_NEAREST},
                            {1, VK_FILTER_LINEAR, VK_SAMPLER_MIPMAP_MODE_NEAREST},
                            {2, VK_FILTER_NEAREST, VK_SAMPLER_MIPMAP_MODE_NEAREST},
                            {3, VK_FILTER_LINEAR, VK_SAMPLER_MIPMAP_MODE_NEAREST},
                            {4, VK_FILTER_NEAREST, VK_SAMPLER_MIPMAP_MODE_LINEAR},
                            {5, VK_FILTER_LINEAR, VK_SAMPLER_MIPMAP_MODE_LINEAR},
                            {9, VK_FILTER_NEAREST, VK_SAMPLER_MIPMAP_MODE_NEAREST}};
    for (const Case& c : filters) {
        HostSampler s = sampler(c.min, 0, 10);
        // The magnifying filter follows bit 0 of the minifying value, so the loop checks both
        // magnifying mappings.
        s.mag_filter = c.min & 1;
        VkSamplerDesc d;
        vk_sampler_describe(s, {}, false, 16, &d);
        EXPECT_EQ(c.filter, d.info.minFilter) << c.min;
        EXPECT_EQ(c.mip, d.info.mipmapMode) << c.min;
        EXPECT_EQ(s.mag_filter ? VK_FILTER_LINEAR : VK_FILTER_NEAREST, d.info.magFilter);
    }
    // Indexed by the guest wrap value 0 to 8: 2 and 3 both mirror-clamp to the edge, 4 and 5 both
    // clamp to the border, and 7 clamps to the edge.
    const VkSamplerAddressMode wraps[] = {
        VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,   VK_SAMPLER_ADDRESS_MODE_REPEAT,
        VK_SAMPLER_ADDRESS_MODE_MIRROR_CLAMP_TO_EDGE, VK_SAMPLER_ADDRESS_MODE_MIRROR_CLAMP_TO_EDGE,
        VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER,
        VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,
        VK_SAMPLER_ADDRESS_MODE_REPEAT};
    for (uint32_t w = 0; w < 9; ++w) {
        HostSampler s = sampler(0, 0, 0);
        // Rotating the values gives each axis a different mode, e.g. w = 8 gives U 8, V 0, W 1, so
        // a swapped axis would fail.
        s.wrap[0] = w, s.wrap[1] = (w + 1) % 9, s.wrap[2] = (w + 2) % 9;
        VkSamplerDesc d;
        vk_sampler_describe(s, {}, false, 16, &d);
        EXPECT_EQ(wraps[w], d.info.addressModeU) << w;
        EXPECT_EQ(wraps[(w + 1) % 9], d.info.addressModeV) << w;
        EXPECT_EQ(wraps[(w + 2) % 9], d.info.addressModeW) << w;
    }
}

TEST(VkSampler, LodRangeBiasAnisotropyAndComparison) {
    const float nan = std::nanf("");
    struct Case {
        const char* name;
        HostSampler s;
        VkSamplerEnv env;
        float min_lod, max_lod, bias;
    };
    HostSampler biased = sampler(4, 0, 5);
    biased.lod_bias = 40;
    HostSampler nan_bias = sampler(4, 1, 5);
    nan_bias.lod_bias = nan;
    VkSamplerEnv floor_env;
    floor_env.lod_min = 3;
    VkSamplerEnv test_env;
    test_env.sampler_test = true;
    // Worked rows: min filter 0 has no mipmaps, so range 3 to 9 reads as 3 to 3.25; a floor of 3
    // over the range 1 to 2 lifts both ends to 3; bias 40 is cut to the 16 passed to
    // vk_sampler_describe.
    const Case cases[] = {
        {"range 2 to 1 gets max 2", sampler(4, 2, 1), {}, 2, 2, 0},
        {"no mipmaps: min + 0.25", sampler(0, 3, 9), {}, 3, 3.25f, 0},
        {"max capped at 1000", sampler(5, 0, 5000), {}, 0, 1000, 0},
        {"NaN minimum reads 0", sampler(4, nan, 4), {}, 0, 4, 0},
        {"NaN maximum reads 1000", sampler(4, 1, nan), {}, 1, 1000, 0},
        {"NaN bias reads 0", nan_bias, {}, 1, 5, 0},
        {"bias clamped to the device limit", biased, {}, 0, 5, 16},
        {"LOD floor with mipmaps", sampler(4, 1, 8), floor_env, 3, 8, 0},
        {"LOD floor above the maximum keeps the range whole", sampler(4, 1, 2), floor_env, 3, 3, 0},
        {"no LOD floor without mipmaps", sampler(1, 1, 8), floor_env, 1, 1.25f, 0},
        {"sampler test", sampler(2, 4, 5), test_env, 0, 1000, 0},
    };
    for (const Case& c : cases) {
        VkSamplerDesc d;
        vk_sampler_describe(c.s, c.env, false, 16, &d);
        EXPECT_EQ(c.min_lod, d.info.minLod) << c.name;
        EXPECT_EQ(c.max_lod, d.info.maxLod) << c.name;
        EXPECT_EQ(c.bias, d.info.mipLodBias) << c.name;
    }
    HostSampler aniso = sampler(5, 0, 4);
    aniso.max_anisotropy = 32;
    VkSamplerDesc d;
    vk_sampler_describe(aniso, {}, false, 16, &d);
    EXPECT_TRUE(d.info.anisotropyEnable);
    // The same 16 caps anisotropy, so 32 reads 16; a maximum of 1 turns anisotropy off.
    EXPECT_EQ(16.0f, d.info.maxAnisotropy);
    aniso.max_anisotropy = 1;
    vk_sampler_describe(aniso, {}, false, 16, &d);
    EXPECT_FALSE(d.info.anisotropyEnable);

    // Values outside the table's range, 0 and 12 here, fall back to ALWAYS.
    const std::pair<uint32_t, VkCompareOp> compares[] = {
        {1, VK_COMPARE_OP_NEVER}, {2, VK_COMPARE_OP_LESS}, {4, VK_COMPARE_OP_LESS_OR_EQUAL},
        {7, VK_COMPARE_OP_GREATER_OR_EQUAL}, {8, VK_COMPARE_OP_ALWAYS}, {0, VK_COMPARE_OP_ALWAYS}, {12, VK_COMPARE_OP_ALWAYS}};
    for (auto [func, op] : compares) {
        HostSampler s = sampler(0, 0, 0);
        s.compare_mode = 1, s.compare_func = func;
        vk_sampler_describe(s, {}, false, 16, &d);
        EXPECT_TRUE(d.info.compareEnable);
        EXPECT_EQ(op, d.info.compareOp) << func;
        VkSamplerEnv no_shadow;
        no_shadow.no_shadow = true;
        // With no_shadow set, every compare function reads ALWAYS.
        vk_sampler_describe(s, no_shadow, false, 16, &d);
        EXPECT_EQ(VK_COMPARE_OP_ALWAYS, d.info.compareOp);
    }
}

TEST(VkSampler, BorderColours) {
    const float nan = std::nanf("");
    struct Case {
        float c[4];
        bool custom;
        VkBorderColor expect;
    };
    // Only the three built-in colours map to their enums; any other colour needs the custom flag,
    // and without it reads transparent black.
    const Case cases[] = {
        {{0, 0, 0, 0}, true, VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK},
        {{0, 0, 0, 1}, true, VK_BORDER_COLOR_FLOAT_OPAQUE_BLACK},
        {{1, 1, 1, 1}, true, VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE},
        {{1, 0, 0, 1}, true, VK_BORDER_COLOR_FLOAT_CUSTOM_EXT},
        {{1, 0, 0, 1}, false, VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK},
        {{0, 0, 0, nan}, true, VK_BORDER_COLOR_FLOAT_CUSTOM_EXT},  // NaN compares unequal
    };
    for (const Case& c : cases) {
        HostSampler s = sampler(0, 0, 0);
        // Wrap value 4 clamps to the border, which is what makes the colour matter.
        s.wrap[1] = 4;  // one axis clamps to the border
        set_border(s, c.c[0], c.c[1], c.c[2], c.c[3]);
        VkSamplerDesc d;
        vk_sampler_describe(s, {}, c.custom, 16, &d);
        EXPECT_EQ(c.expect, d.info.borderColor) << c.c[0] << "," << c.c[3] << " custom " << c.custom;
        // A custom colour is chained through pNext to the description's own border struct;
        // built-in colours leave that chain unset.
        EXPECT_EQ(c.expect == VK_BORDER_COLOR_FLOAT_CUSTOM_EXT, d.info.pNext == &d.border);
    }
    // Without a border wrap the colour is not looked at.
    HostSampler s = sampler(0, 0, 0);
    set_border(s, 1, 0, 0, 1);
    VkSamplerDesc d;
    vk_sampler_describe(s, {}, true, 16, &d);
    EXPECT_EQ(nullptr, d.info.pNext);
}

TEST(VkSampler, RealSamplersAreSharedByStateUnderValidation) {
    ASSERT_NO_FATAL_FAILURE(gpu_device_up());
    // b is copied from a after a's changes, while c is copied from the plain sampler and then
    // differs by comparison and a NaN minimum.
    HostSampler a = sampler(5, 0, 12), b = a, c = a;
    a.wrap[0] = 4;
    set_border(a, 0.5f, 0.25f, 0, 1);  // custom border when the device has it
    a.max_anisotropy = 8;
    b = a;
    c.compare_mode = 1, c.compare_func = 4;
    c.lod_min = std::nanf("");
    VkSampler sa = vk_sampler(&a), sb = vk_sampler(&b), sc = vk_sampler(&c);
    ASSERT_NE(VK_NULL_HANDLE, sa);
    EXPECT_EQ(sa, sb);  // the same state: one sampler
    EXPECT_NE(sa, sc);
    // vk_sampler stores the handle in the record's renderer_handle, and a second call returns it.
    EXPECT_EQ(uint64_t(sa), a.renderer_handle);
    EXPECT_EQ(sa, vk_sampler(&a));
    // A pool entry rewritten with the state of another gets that one's sampler.
    HostSampler entry = c;
    // With renderer_handle cleared, the lookup goes by state alone and finds c's sampler.
    entry.renderer_handle = 0;
    EXPECT_EQ(sc, vk_sampler(&entry));
    // The two basic samplers differ, and asking again for the same value returns the same one.
    VkSampler n = vk_sampler_basic(0), l = vk_sampler_basic(1);
    EXPECT_NE(n, l);
    EXPECT_EQ(n, vk_sampler_basic(0));
    // No validation message may have been logged by any of these creations.
    EXPECT_EQ(0u, g_vk.message_logs.load());
}

}  // namespace
