// The NVN-to-Vulkan format table against the guest block sizes and Vulkan's
// own format traits, its flags and rows, and the depth24 choice from faked
// and from lavapipe's real format properties.
#define VULKAN_HPP_NO_EXCEPTIONS
#include "nvn/vulkan/textures/vk_format_map.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vulkan/vulkan.hpp>
#include <vulkan/vulkan_format_traits.hpp>

#include "nvn/nvn_format.h"
#include "nvn/vulkan/device/vk_device.h"
#include "support/gpu_device.h"
#include "support/test_output.h"

namespace {

// vk_nvn_format gives this value for codes with no row of their own. Its high 32 bits are zero,
// and the flag bits checked below lie above it.
constexpr uint64_t kDefault = VK_FORMAT_R8G8B8A8_UNORM;

TEST(VkFormatMap, GuestBlocksMatchVulkanBlockSizes) {
    // Every row with a format of its own: the Vulkan format's texel block has
    // the guest block's bytes and extent. The depth-stencil pairs differ by
    // design (the device's own packing), and 25 is widened.
    int checked = 0;
    for (uint32_t f = 1; f <= 155; ++f) {
        if (f == 53 || f == 54) continue;
        uint64_t v = vk_nvn_format(f);
        // Rows that fall back to the default or carry the widen flag have no Vulkan format whose
        // block matches the guest block, so they are not compared.
        if (v == kDefault || (v & VK_FMAP_WIDEN3)) continue;
        const NvnFormatInfo* info = nvn_format_info(f);
        // The low 32 bits of the value are the VkFormat, and the flags lie above them.
        auto vf = vk::Format(VkFormat(uint32_t(v)));
        SCOPED_TRACE(testing::Message() << "NVN " << f << " " << vk::to_string(vf));
        EXPECT_EQ(info->bytes, vk::blockSize(vf));
        auto extent = vk::blockExtent(vf);
        EXPECT_EQ(info->block_width, extent[0]);
        EXPECT_EQ(info->block_height, extent[1]);
        ++checked;
    }
    // Requiring more than 100 compared rows guards against the loop silently skipping most of the
    // table.
    EXPECT_GT(checked, 100);
}

TEST(VkFormatMap, RowsAndFlags) {
    // Unmapped codes, including 0, codes past the table and the largest uint32, all give the
    // default with no flags.
    for (uint32_t f : {0u, 26u, 30u, 37u, 81u, 100u, 108u, 110u, 112u, 114u, 117u, 119u, 120u, 156u, 1000u, 0xFFFFFFFFu})
        EXPECT_EQ(kDefault, vk_nvn_format(f)) << f;
    // Code 25 maps to the default format but with both the widen and alpha-one flags set.
    EXPECT_EQ(kDefault | VK_FMAP_WIDEN3 | VK_FMAP_ALPHA_ONE, vk_nvn_format(25));
    EXPECT_EQ(kDefault | VK_FMAP_ALPHA_ONE, vk_nvn_format(109));
    const std::pair<uint32_t, VkFormat> rows[] = {
        {51, VK_FORMAT_D32_SFLOAT}, {52, VK_FORMAT_D32_SFLOAT}, {58, VK_FORMAT_R5G6B5_UNORM_PACK16},
        {60, VK_FORMAT_R5G6B5_UNORM_PACK16}, {59, VK_FORMAT_R5G5B5A1_UNORM_PACK16},
        {149, VK_FORMAT_R5G5B5A1_UNORM_PACK16}, {151, VK_FORMAT_R5G5B5A1_UNORM_PACK16},
        {121, VK_FORMAT_ASTC_4x4_UNORM_BLOCK}, {128, VK_FORMAT_ASTC_8x8_UNORM_BLOCK},
        {134, VK_FORMAT_ASTC_12x12_UNORM_BLOCK}, {135, VK_FORMAT_ASTC_4x4_SRGB_BLOCK},
        {146, VK_FORMAT_ASTC_10x10_SRGB_BLOCK}, {79, VK_FORMAT_BC6H_SFLOAT_BLOCK}, {80, VK_FORMAT_BC6H_UFLOAT_BLOCK},
        {153, VK_FORMAT_B8G8R8A8_UNORM}, {155, VK_FORMAT_B8G8R8A8_SRGB}, {49, VK_FORMAT_S8_UINT}};
    for (auto [f, vf] : rows) EXPECT_EQ(uint64_t(vf), vk_nvn_format(f)) << f;
    // The alpha-one codes. vk_nvn_format_alpha_one must agree with this list for every code from 0
    // to 160.
    const uint32_t alpha_one[] = {25, 55, 109, 113, 118, 152, 154};
    for (uint32_t f = 0; f <= 160; ++f) {
        bool expect = std::find(std::begin(alpha_one), std::end(alpha_one), f) != std::end(alpha_one);
        EXPECT_EQ(expect, vk_nvn_format_alpha_one(f)) << f;
        // Beyond the VkFormat, only bits 32 and 40 may be set, which is the mask 0x101 on the high
        // word.
        if (f != 53) EXPECT_EQ(0u, (vk_nvn_format(f) >> 32) & ~0x101u) << f;  // no other bit
    }
}

// Setting the variable switches code 76 to UNORM, and unsetting it brings SNORM back, so the value
// is not kept between calls.
TEST(VkFormatMap, Bc5SignedFollowsTheVariableOnEveryCall) {
    unsetenv("QUINTREL_BC5_UNORM");
    EXPECT_EQ(uint64_t(VK_FORMAT_BC5_SNORM_BLOCK), vk_nvn_format(76));
    setenv("QUINTREL_BC5_UNORM", "", 1);
    EXPECT_EQ(uint64_t(VK_FORMAT_BC5_UNORM_BLOCK), vk_nvn_format(76));
    unsetenv("QUINTREL_BC5_UNORM");
    EXPECT_EQ(uint64_t(VK_FORMAT_BC5_SNORM_BLOCK), vk_nvn_format(76));
}

TEST(VkFormatMap, Depth24ChoiceFromFakedProperties) {
    // full is the feature set that selects D24, and with_more adds more bits yet still selects it.
    // Removing BLIT_DST or SAMPLED_IMAGE, or having no features at all, falls back to
    // D32_SFLOAT_S8_UINT.
    const VkFormatFeatureFlags full = 0xCE01, with_more = 0xFFFF;
    struct Case {
        VkFormatFeatureFlags features;
        const char* env;
        VkFormat expect;
    };
    // The variable can only push the choice toward D32. A non-zero number keeps D24 when the
    // features allow it; 0 or a non-number forces D32; and no value brings D24 back when a
    // required feature is missing.
    const Case cases[] = {
        {full, nullptr, VK_FORMAT_D24_UNORM_S8_UINT},
        {with_more, nullptr, VK_FORMAT_D24_UNORM_S8_UINT},
        {full, "1", VK_FORMAT_D24_UNORM_S8_UINT},
        {full, "7", VK_FORMAT_D24_UNORM_S8_UINT},
        {full, "0", VK_FORMAT_D32_SFLOAT_S8_UINT},
        {full, "yes", VK_FORMAT_D32_SFLOAT_S8_UINT},  // not a number reads as 0
        {full & ~VK_FORMAT_FEATURE_BLIT_DST_BIT, "1", VK_FORMAT_D32_SFLOAT_S8_UINT},
        {full & ~VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT, nullptr, VK_FORMAT_D32_SFLOAT_S8_UINT},
        {0, nullptr, VK_FORMAT_D32_SFLOAT_S8_UINT},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expect, vk_depth24_choose(c.features, c.env)) << std::hex << c.features << " " << (c.env ? c.env : "unset");
}

TEST(VkFormatMap, Depth24ChosenOnceFromTheDevice) {
    ASSERT_NO_FATAL_FAILURE(gpu_device_up());
    VkFormatProperties props = {};
    // The expected choice is recomputed from the device's real optimal-tiling features and the
    // same environment variable.
    vkGetPhysicalDeviceFormatProperties(g_vk.phys, VK_FORMAT_D24_UNORM_S8_UINT, &props);
    const VkFormat expect = vk_depth24_choose(props.optimalTilingFeatures, std::getenv("QUINTREL_VK_D24"));
    // Being static, the count survives repeated runs of this test in one process, so the total
    // must stay 1 however often the test runs.
    static int logged = 0;  // the line comes once per process, on the first call (repeats see none)
    std::string err = stderr_of([&] {
        EXPECT_EQ(uint64_t(expect), vk_nvn_format(53));
        EXPECT_EQ(expect, vk_depth24_format());
    });
    logged += count_of(err, "[vk] depth24 stencil8: ");
    EXPECT_EQ(1, logged) << err;
    // When this run captured the line, it must name the chosen format exactly once.
    if (logged == 1 && !err.empty())
        EXPECT_EQ(1, count_of(err, expect == VK_FORMAT_D24_UNORM_S8_UINT ? "[vk] depth24 stencil8: D24_UNORM_S8_UINT\n"
                                                                        : "[vk] depth24 stencil8: D32_SFLOAT_S8_UINT\n"));
    // No validation or driver message was logged during the test.
    EXPECT_EQ(0u, g_vk.message_logs.load());
}

}  // namespace
