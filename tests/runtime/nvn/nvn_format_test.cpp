// The format table against the Vulkan headers' own format traits
// (vulkan_format_traits.hpp of libvulkan-dev): bytes per block and block
// extent of every NVN format that has a Vulkan twin.
#include <gtest/gtest.h>

#define VULKAN_HPP_NO_EXCEPTIONS
#include <vulkan/vulkan_format_traits.hpp>

#include "nvn/nvn_format.h"

namespace {

using F = vk::Format;

// One checked pair: an NVN format number, the Vulkan format whose block size and extent its row
// must equal, and the kind the row must carry; in the table kind 1 goes with the depth-only
// formats, 2 with S8, 3 with D24S8, 4 with the BC and ASTC blocks and 0 with the rest.
struct Twin {
    uint32_t nvn;
    F vk;
    uint8_t kind;
};

// Formats whose storage a Vulkan format describes exactly. Left out: 26-36
// and 81-120 (their content is the renderer's choice), 54 (Vulkan packs
// D32 S8 in 5 bytes, the console in 8), 149-151.
constexpr Twin kTwins[] = {
    {1, F::eR8Unorm, 0}, {2, F::eR8Snorm, 0}, {3, F::eR8Uint, 0}, {4, F::eR8Sint, 0},
    {5, F::eR16Sfloat, 0}, {6, F::eR16Unorm, 0}, {7, F::eR16Snorm, 0}, {8, F::eR16Uint, 0}, {9, F::eR16Sint, 0},
    {10, F::eR32Sfloat, 0}, {11, F::eR32Uint, 0}, {12, F::eR32Sint, 0},
    {13, F::eR8G8Unorm, 0}, {14, F::eR8G8Snorm, 0}, {15, F::eR8G8Uint, 0}, {16, F::eR8G8Sint, 0},
    {17, F::eR16G16Sfloat, 0}, {18, F::eR16G16Unorm, 0}, {19, F::eR16G16Snorm, 0}, {20, F::eR16G16Uint, 0},
    {21, F::eR16G16Sint, 0}, {22, F::eR32G32Sfloat, 0}, {23, F::eR32G32Uint, 0}, {24, F::eR32G32Sint, 0},
    {25, F::eR8G8B8Unorm, 0},
    {37, F::eR8G8B8A8Unorm, 0}, {38, F::eR8G8B8A8Snorm, 0}, {39, F::eR8G8B8A8Uint, 0}, {40, F::eR8G8B8A8Sint, 0},
    {41, F::eR16G16B16A16Sfloat, 0}, {42, F::eR16G16B16A16Unorm, 0}, {43, F::eR16G16B16A16Snorm, 0},
    {44, F::eR16G16B16A16Uint, 0}, {45, F::eR16G16B16A16Sint, 0},
    {46, F::eR32G32B32A32Sfloat, 0}, {47, F::eR32G32B32A32Uint, 0}, {48, F::eR32G32B32A32Sint, 0},
    {49, F::eS8Uint, 2}, {50, F::eD16Unorm, 1}, {51, F::eX8D24UnormPack32, 1}, {52, F::eD32Sfloat, 1},
    {53, F::eD24UnormS8Uint, 3}, {55, F::eR8G8B8A8Srgb, 0}, {56, F::eR8G8B8A8Srgb, 0},
    {57, F::eR4G4B4A4UnormPack16, 0}, {58, F::eR5G6B5UnormPack16, 0}, {59, F::eR5G5B5A1UnormPack16, 0},
    {60, F::eB5G6R5UnormPack16, 0},
    {61, F::eA2B10G10R10UnormPack32, 0}, {62, F::eA2B10G10R10UintPack32, 0},
    {63, F::eB10G11R11UfloatPack32, 0}, {64, F::eE5B9G9R9UfloatPack32, 0},
    {65, F::eBc1RgbUnormBlock, 4}, {66, F::eBc1RgbaUnormBlock, 4}, {67, F::eBc2UnormBlock, 4},
    {68, F::eBc3UnormBlock, 4}, {69, F::eBc1RgbSrgbBlock, 4}, {70, F::eBc1RgbaSrgbBlock, 4},
    {71, F::eBc2SrgbBlock, 4}, {72, F::eBc3SrgbBlock, 4}, {73, F::eBc4UnormBlock, 4}, {74, F::eBc4SnormBlock, 4},
    {75, F::eBc5UnormBlock, 4}, {76, F::eBc5SnormBlock, 4}, {77, F::eBc7UnormBlock, 4}, {78, F::eBc7SrgbBlock, 4},
    {79, F::eBc6HSfloatBlock, 4}, {80, F::eBc6HUfloatBlock, 4},
    {121, F::eAstc4x4UnormBlock, 4}, {122, F::eAstc5x4UnormBlock, 4}, {123, F::eAstc5x5UnormBlock, 4},
    {124, F::eAstc6x5UnormBlock, 4}, {125, F::eAstc6x6UnormBlock, 4}, {126, F::eAstc8x5UnormBlock, 4},
    {127, F::eAstc8x6UnormBlock, 4}, {128, F::eAstc8x8UnormBlock, 4}, {129, F::eAstc10x5UnormBlock, 4},
    {130, F::eAstc10x6UnormBlock, 4}, {131, F::eAstc10x8UnormBlock, 4}, {132, F::eAstc10x10UnormBlock, 4},
    {133, F::eAstc12x10UnormBlock, 4}, {134, F::eAstc12x12UnormBlock, 4},
    {135, F::eAstc4x4SrgbBlock, 4}, {136, F::eAstc5x4SrgbBlock, 4}, {137, F::eAstc5x5SrgbBlock, 4},
    {138, F::eAstc6x5SrgbBlock, 4}, {139, F::eAstc6x6SrgbBlock, 4}, {140, F::eAstc8x5SrgbBlock, 4},
    {141, F::eAstc8x6SrgbBlock, 4}, {142, F::eAstc8x8SrgbBlock, 4}, {143, F::eAstc10x5SrgbBlock, 4},
    {144, F::eAstc10x6SrgbBlock, 4}, {145, F::eAstc10x8SrgbBlock, 4}, {146, F::eAstc10x10SrgbBlock, 4},
    {147, F::eAstc12x10SrgbBlock, 4}, {148, F::eAstc12x12SrgbBlock, 4},
    {152, F::eB8G8R8A8Unorm, 0}, {153, F::eB8G8R8A8Unorm, 0}, {154, F::eB8G8R8A8Srgb, 0},
    {155, F::eB8G8R8A8Srgb, 0},
};

// Each twin's row must give vk::blockSize bytes over a vk::blockExtent block, for example 121
// (ASTC 4x4) 16 bytes over 4x4 and 58 (R5G6B5) 2 bytes over 1x1; several NVN numbers share a twin,
// such as 55 and 56 or 152 and 153.
TEST(NvnFormat, RowsMatchTheirVulkanTwins) {
    for (const Twin& t : kTwins) {
        // The row is dereferenced unchecked; the default-row cases below show that lookups outside
        // the table still answer a row.
        const NvnFormatInfo* f = nvn_format_info(t.nvn);
        // blockExtent answers width, height and depth; only the first two are compared.
        std::array<uint8_t, 3> extent = vk::blockExtent(t.vk);
        EXPECT_EQ(f->bytes, vk::blockSize(t.vk)) << t.nvn << " " << vk::to_string(t.vk);
        EXPECT_EQ(f->block_width, extent[0]) << t.nvn;
        EXPECT_EQ(f->block_height, extent[1]) << t.nvn;
        EXPECT_EQ(f->kind, t.kind) << t.nvn;
    }
}

// Rows the twin table leaves out are checked against fixed values, with the default row of 4
// bytes, a 1x1 block and kind 0 answered for 0, 156 and 0xFFFFFFFF; 54 is 8 bytes with kind 3,
// matching the console's D32 S8 size given above.
TEST(NvnFormat, RowsWithoutATwinAndTheDefault) {
    struct Row {
        uint32_t format;
        NvnFormatInfo info;
    } rows[] = {
        {0, {4, 1, 1, 0}},   {156, {4, 1, 1, 0}},  {0xFFFFFFFF, {4, 1, 1, 0}}, {26, {3, 1, 1, 0}},
        {33, {6, 1, 1, 0}},  {36, {12, 1, 1, 0}},  {54, {8, 1, 1, 3}},         {81, {1, 1, 1, 0}},
        {93, {3, 1, 1, 0}},  {98, {12, 1, 1, 0}},  {104, {16, 1, 1, 0}},       {112, {4, 1, 1, 0}},
        {117, {8, 1, 1, 0}}, {120, {16, 1, 1, 0}}, {149, {2, 1, 1, 0}},        {151, {2, 1, 1, 0}},
    };
    for (const Row& r : rows) {
        const NvnFormatInfo* f = nvn_format_info(r.format);
        // memcmp compares the whole NvnFormatInfo, so the braces list bytes, block width, block
        // height and kind in the order the failure message prints them.
        EXPECT_EQ(memcmp(f, &r.info, sizeof r.info), 0)
            << r.format << ": " << int(f->bytes) << " " << int(f->block_width) << "x" << int(f->block_height)
            << " kind " << int(f->kind);
    }
    // Outside 1..155 it is the default row itself, not a neighbour's.
    EXPECT_EQ(nvn_format_info(0), nvn_format_info(156));
    // Row 37 is a different object, so the equality above means the out-of-range numbers share one
    // default row, not that every lookup answers the same pointer.
    EXPECT_NE(nvn_format_info(0), nvn_format_info(37));
}

}  // namespace
