// The shape of buffer <-> texture copies as one table: whole-texture regions,
// block formats, set strides, layers against slices, the levels of views,
// read-backs refused, sizes from the game that are negative or overflow; and
// the staging of 3-byte texels with alpha 0xFF.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "nvn/host_texture.h"
#include "nvn/vulkan/exec/vk_transfer_layout.h"

namespace {

// Format codes given to HostTexture; the cases below expect RGB8 to be 3 bytes a texel, RGBA8 4,
// and BC1 8 bytes a block of 4x4 texels.
constexpr uint32_t kRGB8 = 25, kRGBA8 = 37, kBC1 = 65;

// Builds a texture with only format and extent set, every other field zeroed.
HostTexture texture(uint32_t format, uint32_t w, uint32_t h, uint32_t d) {
    HostTexture t = {};
    t.format = format, t.width = w, t.height = h, t.depth = d;
    return t;
}

TEST(VkTransferLayout, Shapes) {
    struct Case {
        const char* what;
        HostTexture tex;
        NvnCopyRegion region;
        int level;  // -1 without a view
        uint64_t row_stride, image_stride;
        // With 6 layers the region's z and depth pick array layers and the layout is layered,
        // while on a depth-8 texture with 1 layer they pick 3D slices instead.
        uint32_t layers;
        bool ok;
        uint32_t width, height, depth_count, level_out;
        // Blocks and rows count format blocks, so a 10-wide BC1 texture gives 3 blocks and 3 rows,
        // and 3 blocks of 8 bytes give a 24-byte row; row_out and image_out are the strides used,
        // packed when the given stride is 0.
        uint64_t blocks, rows, row_out, image_out;
        bool layered, readable;
        // source is the guest span an upload reads, readback the span written back, staging the
        // packed host buffer; for set strides the source ends after one 4096 image, three 256-byte
        // rows and a last 16-byte row.
        uint64_t source, readback, staging;
    } cases[] = {
        {"whole level 0 for a zero region", texture(kRGBA8, 16, 8, 1), {0, 0, 0, 0, 0, 0}, -1, 0, 0, 1, true,
         16, 8, 1, 0, 16, 8, 64, 512, false, true, 512, 512, 512},
        {"a region with a level view", texture(kRGBA8, 64, 64, 1), {4, 4, 0, 8, 2, 1}, 3, 0, 0, 1, true,
         8, 2, 1, 3, 8, 2, 32, 64, false, true, 64, 64, 64},
        {"BC1 rounds up to whole blocks", texture(kBC1, 10, 10, 1), {0, 0, 0, 0, 0, 0}, -1, 0, 0, 1, true,
         10, 10, 1, 0, 3, 3, 24, 72, false, true, 72, 72, 72},
        {"set strides", texture(kRGBA8, 4, 4, 1), {0, 0, 0, 4, 4, 2}, -1, 256, 4096, 1, true,
         4, 4, 2, 0, 4, 4, 256, 4096, false, true, 4096 + 768 + 16, 8192, 128},
        {"layers of an array", texture(kRGBA8, 4, 4, 1), {0, 0, 2, 4, 4, 3}, -1, 0, 0, 6, true,
         4, 4, 3, 0, 4, 4, 16, 64, true, true, 192, 192, 192},
        {"slices of a 3D texture", texture(kRGBA8, 4, 4, 8), {0, 0, 2, 4, 4, 3}, -1, 0, 0, 1, true,
         4, 4, 3, 0, 4, 4, 16, 64, false, true, 192, 192, 192},
        {"RGB8 stages 4-byte texels, reads back nothing", texture(kRGB8, 5, 2, 1), {0, 0, 0, 0, 0, 0}, -1, 0, 0, 1,
         true, 5, 2, 1, 0, 5, 2, 15, 30, false, false, 30, 30, 40},
        {"a row stride of 6 bytes for 4-byte texels", texture(kRGBA8, 1, 4, 1), {0, 0, 0, 0, 0, 0}, -1, 6, 0, 1,
         true, 1, 4, 1, 0, 1, 4, 6, 24, false, false, 22, 24, 16},
        {"a negative width", texture(kRGBA8, 4, 4, 1), {0, 0, 0, -4, 4, 1}, -1, 0, 0, 1, false, 0, 0, 0, 0, 0, 0, 0, 0, false, false, 0, 0, 0},
        {"a negative depth", texture(kRGBA8, 4, 4, 1), {0, 0, 0, 4, 4, -1}, -1, 0, 0, 1, false, 0, 0, 0, 0, 0, 0, 0, 0, false, false, 0, 0, 0},
        {"strides that overflow", texture(kRGBA8, 4, 4, 1), {0, 0, 0, 4, 4, 0x7FFFFFFF}, -1, 0, 1ull << 62, 1,
         true, 4, 4, 0x7FFFFFFF, 0, 4, 4, 16, 1ull << 62, false, true, 0, 0, 0x7FFFFFFFull * 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HostTextureRef ref = {};
        ref.region = c.region;
        // A negative level leaves has_view zero, so the region alone decides and level_out stays
        // 0.
        if (c.level >= 0) {
            ref.has_view = 1;
            ref.view.present = NVN_VIEW_LEVELS;
            ref.view.base_level = (uint16_t)c.level;
        }
        TransferLayout l;
        // Refused cases expect false; their other fields are zero and are not checked.
        ASSERT_EQ(vk_transfer_layout(&c.tex, ref, c.row_stride, c.image_stride, c.layers, &l), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(l.width, c.width);
        EXPECT_EQ(l.height, c.height);
        EXPECT_EQ(l.depth_count, c.depth_count);
        EXPECT_EQ(l.level, c.level_out);
        EXPECT_EQ(l.blocks_per_row, c.blocks);
        EXPECT_EQ(l.rows, c.rows);
        EXPECT_EQ(l.row_stride, c.row_out);
        EXPECT_EQ(l.image_stride, c.image_out);
        EXPECT_EQ(l.layered, c.layered);
        // RGB8 and a 6-byte row stride for 4-byte texels both report sizes but are not readable,
        // so only the upload side applies to them.
        EXPECT_EQ(vk_transfer_readable(l), c.readable);
        // In the overflow case source and readback are expected to be 0 while staging stays the
        // packed size of 0x7FFFFFFF slices of 64 bytes.
        EXPECT_EQ(vk_transfer_source_bytes(l), c.source);
        EXPECT_EQ(vk_transfer_readback_bytes(l), c.readback);
        EXPECT_EQ(vk_transfer_staging_bytes(l), c.staging);
    }
}

// 3-byte texels are widened to 4 with alpha 0xFF, rows read at the stride.
TEST(VkTransferLayout, StagingWidensRgb8) {
    HostTexture t = texture(kRGB8, 3, 2, 1);
    HostTextureRef ref = {};
    TransferLayout l;
    ASSERT_TRUE(vk_transfer_layout(&t, ref, 16, 0, 1, &l));
    std::vector<uint8_t> src(vk_transfer_source_bytes(l));
    // Three RGB8 texels make a 9-byte row, and with a 16-byte stride the source spans one full
    // stride plus the last row's 9 bytes.
    ASSERT_EQ(src.size(), 16u + 9u);
    for (size_t i = 0; i < src.size(); i++) src[i] = (uint8_t)(i + 1);
    std::vector<uint8_t> dst(vk_transfer_staging_bytes(l));
    ASSERT_EQ(dst.size(), 24u);
    vk_transfer_stage(l, src.data(), dst.data());
    // Row 1 starts at source offset 16, so its bytes are 17 to 25; each 3-byte texel is followed
    // by 0xFF.
    const uint8_t want[24] = {1,  2,  3,  0xFF, 4,  5,  6,  0xFF, 7,  8,  9,  0xFF,
                              17, 18, 19, 0xFF, 20, 21, 22, 0xFF, 23, 24, 25, 0xFF};
    EXPECT_EQ(memcmp(dst.data(), want, 24), 0);
    // Same-size texels are copied row by row.
    HostTexture rgba = texture(kRGBA8, 2, 2, 1);
    // A 12-byte stride over 8-byte rows means the second staged row must come from offset 12,
    // skipping 4 padding bytes, as the two compares check.
    ASSERT_TRUE(vk_transfer_layout(&rgba, ref, 12, 0, 1, &l));
    std::vector<uint8_t> s2(vk_transfer_source_bytes(l)), d2(vk_transfer_staging_bytes(l));
    for (size_t i = 0; i < s2.size(); i++) s2[i] = (uint8_t)(100 + i);
    vk_transfer_stage(l, s2.data(), d2.data());
    EXPECT_EQ(memcmp(d2.data(), s2.data(), 8), 0);
    EXPECT_EQ(memcmp(d2.data() + 8, s2.data() + 12, 8), 0);
}

}  // namespace
