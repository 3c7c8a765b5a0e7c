// The fixed NVN-to-Vulkan format table and the depth24 choice.
#include "nvn/vulkan/textures/vk_format_map.h"

#include <cstdlib>
#include <mutex>

#include "diag/log.h"
#include "nvn/vulkan/device/vk_device.h"
#include "platform/env_settings.h"

namespace {

// NVN format numbers 0 to 155 have rows; vk_nvn_format and vk_nvn_format_alpha_one treat any
// number at or above kCount as unknown.
constexpr uint32_t kCount = 156;

// Wrapping the array in a struct lets make_table return it by value from a constexpr function, so
// kTable is built at compile time.
struct FormatTable {
    uint64_t v[kCount];
};

// Every row starts as R8G8B8A8_UNORM without flags, so numbers no run or single write reaches (0,
// 26 to 37, 53, and others) keep that default. Later writes win: row 55 is written by the run at
// 54 and then gains ALPHA_ONE further down.
constexpr FormatTable make_table() {
    FormatTable t{};
    for (uint32_t i = 0; i < kCount; ++i) t.v[i] = VK_FORMAT_R8G8B8A8_UNORM;
    // Writes the listed formats into consecutive rows from first; the run below puts its 24
    // formats in rows 1 to 24.
    auto run = [&](uint32_t first, std::initializer_list<VkFormat> formats) {
        for (VkFormat f : formats) t.v[first++] = uint64_t(f);
    };
    run(1, {VK_FORMAT_R8_UNORM, VK_FORMAT_R8_SNORM, VK_FORMAT_R8_UINT, VK_FORMAT_R8_SINT, VK_FORMAT_R16_SFLOAT,
            VK_FORMAT_R16_UNORM, VK_FORMAT_R16_SNORM, VK_FORMAT_R16_UINT, VK_FORMAT_R16_SINT, VK_FORMAT_R32_SFLOAT,
            VK_FORMAT_R32_UINT, VK_FORMAT_R32_SINT, VK_FORMAT_R8G8_UNORM, VK_FORMAT_R8G8_SNORM, VK_FORMAT_R8G8_UINT,
            VK_FORMAT_R8G8_SINT, VK_FORMAT_R16G16_SFLOAT, VK_FORMAT_R16G16_UNORM, VK_FORMAT_R16G16_SNORM,
            VK_FORMAT_R16G16_UINT, VK_FORMAT_R16G16_SINT, VK_FORMAT_R32G32_SFLOAT, VK_FORMAT_R32G32_UINT,
            VK_FORMAT_R32G32_SINT});
    // The flags sit at bit 32 and above, so vk_nvn_vk_format's truncation to 32 bits still yields
    // R8G8B8A8_UNORM for this row.
    t.v[25] = VK_FORMAT_R8G8B8A8_UNORM | VK_FMAP_WIDEN3 | VK_FMAP_ALPHA_ONE;
    // Rows 38 to 52; the run stops one short of 53 so that row keeps the default and is never
    // returned, because vk_nvn_format answers 53 itself.
    run(38, {VK_FORMAT_R8G8B8A8_SNORM, VK_FORMAT_R8G8B8A8_UINT, VK_FORMAT_R8G8B8A8_SINT,
             VK_FORMAT_R16G16B16A16_SFLOAT, VK_FORMAT_R16G16B16A16_UNORM, VK_FORMAT_R16G16B16A16_SNORM,
             VK_FORMAT_R16G16B16A16_UINT, VK_FORMAT_R16G16B16A16_SINT, VK_FORMAT_R32G32B32A32_SFLOAT,
             VK_FORMAT_R32G32B32A32_UINT, VK_FORMAT_R32G32B32A32_SINT, VK_FORMAT_S8_UINT, VK_FORMAT_D16_UNORM,
             VK_FORMAT_D32_SFLOAT, VK_FORMAT_D32_SFLOAT});
    // 53 is the depth24 choice, made at run time.
    run(54, {VK_FORMAT_D32_SFLOAT_S8_UINT, VK_FORMAT_R8G8B8A8_SRGB, VK_FORMAT_R8G8B8A8_SRGB,
             VK_FORMAT_R4G4B4A4_UNORM_PACK16, VK_FORMAT_R5G6B5_UNORM_PACK16, VK_FORMAT_R5G5B5A1_UNORM_PACK16,
             VK_FORMAT_R5G6B5_UNORM_PACK16, VK_FORMAT_A2B10G10R10_UNORM_PACK32, VK_FORMAT_A2B10G10R10_UINT_PACK32,
             VK_FORMAT_B10G11R11_UFLOAT_PACK32, VK_FORMAT_E5B9G9R9_UFLOAT_PACK32, VK_FORMAT_BC1_RGBA_UNORM_BLOCK,
             VK_FORMAT_BC1_RGBA_UNORM_BLOCK, VK_FORMAT_BC2_UNORM_BLOCK, VK_FORMAT_BC3_UNORM_BLOCK,
             VK_FORMAT_BC1_RGBA_SRGB_BLOCK, VK_FORMAT_BC1_RGBA_SRGB_BLOCK, VK_FORMAT_BC2_SRGB_BLOCK,
             VK_FORMAT_BC3_SRGB_BLOCK, VK_FORMAT_BC4_UNORM_BLOCK, VK_FORMAT_BC4_SNORM_BLOCK,
             VK_FORMAT_BC5_UNORM_BLOCK, VK_FORMAT_BC5_SNORM_BLOCK, VK_FORMAT_BC7_UNORM_BLOCK,
             VK_FORMAT_BC7_SRGB_BLOCK, VK_FORMAT_BC6H_SFLOAT_BLOCK, VK_FORMAT_BC6H_UFLOAT_BLOCK});
    // |= keeps the R8G8B8A8_SRGB the run at 54 put in row 55 and only adds the flag.
    t.v[55] |= VK_FMAP_ALPHA_ONE;
    t.v[109] = VK_FORMAT_R8G8B8A8_UNORM | VK_FMAP_ALPHA_ONE;
    t.v[113] = VK_FORMAT_R16G16B16A16_SFLOAT | VK_FMAP_ALPHA_ONE;
    t.v[118] = VK_FORMAT_R32G32B32A32_SFLOAT | VK_FMAP_ALPHA_ONE;
    // ASTC: the fourteen block sizes in the Vulkan enumeration's order, whose
    // UNORM and SRGB values alternate.
    for (uint32_t i = 0; i < 14; ++i) {
        // Stepping by 2 skips the other variant between each pair. With i = 13, row 134 gets
        // ASTC_4x4_UNORM + 26, which the static_assert below requires to be 12x12 UNORM.
        t.v[121 + i] = uint64_t(VK_FORMAT_ASTC_4x4_UNORM_BLOCK + 2 * i);
        t.v[135 + i] = uint64_t(VK_FORMAT_ASTC_4x4_SRGB_BLOCK + 2 * i);
    }
    run(149, {VK_FORMAT_R5G5B5A1_UNORM_PACK16, VK_FORMAT_R5G5B5A1_UNORM_PACK16, VK_FORMAT_R5G5B5A1_UNORM_PACK16});
    t.v[152] = VK_FORMAT_B8G8R8A8_UNORM | VK_FMAP_ALPHA_ONE;
    t.v[153] = VK_FORMAT_B8G8R8A8_UNORM;
    t.v[154] = VK_FORMAT_B8G8R8A8_SRGB | VK_FMAP_ALPHA_ONE;
    t.v[155] = VK_FORMAT_B8G8R8A8_SRGB;
    return t;
}

// The static_asserts check landmark rows, so a run with one format too many or too few fails the
// build instead of shifting every later row.
constexpr FormatTable kTable = make_table();
static_assert(kTable.v[134] == VK_FORMAT_ASTC_12x12_UNORM_BLOCK && kTable.v[148] == VK_FORMAT_ASTC_12x12_SRGB_BLOCK,
              "ASTC rows end at 12x12");
static_assert(kTable.v[80] == VK_FORMAT_BC6H_UFLOAT_BLOCK && kTable.v[64] == VK_FORMAT_E5B9G9R9_UFLOAT_PACK32,
              "BCn rows");

// The optimal-tiling features D24_UNORM_S8_UINT must offer to be chosen.
constexpr VkFormatFeatureFlags kDepth24Needs =
    VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT | VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT |
    VK_FORMAT_FEATURE_BLIT_SRC_BIT | VK_FORMAT_FEATURE_BLIT_DST_BIT | VK_FORMAT_FEATURE_TRANSFER_SRC_BIT |
    VK_FORMAT_FEATURE_TRANSFER_DST_BIT;
// Pins the combined mask, so any change to the flag list above shows up at compile time.
static_assert(kDepth24Needs == 0xCE01, "depth24 feature mask");

// Written only inside call_once; until the first vk_depth24_format call g_depth24 stays UNDEFINED.
std::once_flag g_depth24_once;
VkFormat g_depth24 = VK_FORMAT_UNDEFINED;

}  // namespace

// The range check comes first, so 53 and 76 are only special inside the table. Row 76 holds
// BC5_SNORM_BLOCK unless QUINTREL_BC5_UNORM is set, which is looked up again on each call.
uint64_t vk_nvn_format(uint32_t nvn_format) {
    if (nvn_format >= kCount) return VK_FORMAT_R8G8B8A8_UNORM;
    if (nvn_format == 53) return uint64_t(vk_depth24_format());
    if (nvn_format == 76 && env_get("QUINTREL_BC5_UNORM")) return VK_FORMAT_BC5_UNORM_BLOCK;
    return kTable.v[nvn_format];
}

// Reads the table directly, so the run-time answers for 53 and 76 do not affect it; numbers out of
// range give false.
bool vk_nvn_format_alpha_one(uint32_t nvn_format) {
    return nvn_format < kCount && (kTable.v[nvn_format] & VK_FMAP_ALPHA_ONE) != 0;
}

// The feature test runs first, so no env value can pick D24 on a device lacking any needed
// feature. strtol reads "1" as 1 (D24) and "abc" or "0" as 0 (D32); null keeps D24.
VkFormat vk_depth24_choose(VkFormatFeatureFlags optimal_features, const char* env) {
    if ((optimal_features & kDepth24Needs) != kDepth24Needs) return VK_FORMAT_D32_SFLOAT_S8_UINT;
    if (!env) return VK_FORMAT_D24_UNORM_S8_UINT;
    return std::strtol(env, nullptr, 10) != 0 ? VK_FORMAT_D24_UNORM_S8_UINT : VK_FORMAT_D32_SFLOAT_S8_UINT;
}

// call_once makes concurrent first callers wait for one query, so g_vk.phys must be set before the
// first call and later calls only read g_depth24.
VkFormat vk_depth24_format() {
    std::call_once(g_depth24_once, [] {
        const char* env = env_get("QUINTREL_VK_D24");
        VkFormatProperties props = {};
        vkGetPhysicalDeviceFormatProperties(g_vk.phys, VK_FORMAT_D24_UNORM_S8_UINT, &props);
        g_depth24 = vk_depth24_choose(props.optimalTilingFeatures, env);
        rt_log("[vk] depth24 stencil8: %s\n",
               g_depth24 == VK_FORMAT_D24_UNORM_S8_UINT ? "D24_UNORM_S8_UINT" : "D32_SFLOAT_S8_UINT");
    });
    return g_depth24;
}

namespace {

// The compatibility class of a format the table or the software decoders
// give: uncompressed colour by texel bytes (1..16), compressed blocks as
// 100 + their pair, depth and stencil formats and unknown ones 0 (own only).
uint32_t view_class(VkFormat f) {
    // BC1 RGB, BC1 RGBA, BC2 to BC7 each occupy two consecutive values in the Vulkan enumeration,
    // so halving the offset gives one class per pair: BC1_RGBA_UNORM (offset 2) and BC1_RGBA_SRGB
    // (offset 3) both give 101.
    if (f >= VK_FORMAT_BC1_RGB_UNORM_BLOCK && f <= VK_FORMAT_BC7_SRGB_BLOCK)
        return 100 + (f - VK_FORMAT_BC1_RGB_UNORM_BLOCK) / 2;
    // ASTC pairs likewise: the 12x12 UNORM and SRGB pair gives 213.
    if (f >= VK_FORMAT_ASTC_4x4_UNORM_BLOCK && f <= VK_FORMAT_ASTC_12x12_SRGB_BLOCK)
        return 200 + (f - VK_FORMAT_ASTC_4x4_UNORM_BLOCK) / 2;
    // Each range spans the numeric variants of one layout in enumeration order; the class is the
    // texel size, so R32_UINT and R8G8B8A8_UNORM both give 4 and are compatible.
    if (f >= VK_FORMAT_R8_UNORM && f <= VK_FORMAT_R8_SRGB) return 1;
    if (f >= VK_FORMAT_R4G4B4A4_UNORM_PACK16 && f <= VK_FORMAT_A1R5G5B5_UNORM_PACK16) return 2;
    if (f >= VK_FORMAT_R8G8_UNORM && f <= VK_FORMAT_R8G8_SRGB) return 2;
    if (f >= VK_FORMAT_R16_UNORM && f <= VK_FORMAT_R16_SFLOAT) return 2;
    if (f >= VK_FORMAT_R8G8B8A8_UNORM && f <= VK_FORMAT_A2B10G10R10_SINT_PACK32) return 4;
    if (f >= VK_FORMAT_R16G16_UNORM && f <= VK_FORMAT_R16G16_SFLOAT) return 4;
    if (f >= VK_FORMAT_R32_UINT && f <= VK_FORMAT_R32_SFLOAT) return 4;
    if (f == VK_FORMAT_B10G11R11_UFLOAT_PACK32 || f == VK_FORMAT_E5B9G9R9_UFLOAT_PACK32) return 4;
    if (f >= VK_FORMAT_R16G16B16A16_UNORM && f <= VK_FORMAT_R16G16B16A16_SFLOAT) return 8;
    if (f >= VK_FORMAT_R32G32_UINT && f <= VK_FORMAT_R32G32_SFLOAT) return 8;
    if (f >= VK_FORMAT_R32G32B32A32_UINT && f <= VK_FORMAT_R32G32B32A32_SFLOAT) return 16;
    return 0;
}

}  // namespace

// Identical formats pass even in class 0, so a depth format still matches itself; otherwise class
// 0 never matches, e.g. D32_SFLOAT against R32_SFLOAT is false.
bool vk_format_view_compatible(VkFormat image, VkFormat view) {
    if (image == view) return true;
    const uint32_t c = view_class(image);
    return c != 0 && c == view_class(view);
}
