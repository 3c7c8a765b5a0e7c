// The BC1-BC5 decoders against nvtt's nvdecompress (random blocks, and
// pictures packed by nvcompress), and exactly on a table of hand-made blocks.
#include "nvn/vulkan/textures/bc_decoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "runtime/nvn/vulkan/textures/texture_images.h"
#include "support/le_bytes.h"
#include "support/test_child.h"
#include "support/test_files.h"

namespace {

// Pairs each decoder kind with the fourcc written into the DDS header for nvdecompress, the flag
// nvcompress needs to pack that kind, and how many leading bytes of each texel the comparison
// checks.
struct KindCase {
    uint32_t kind;
    const char* fourcc;
    const char* nvcompress_flag;
    int channels;  // compared channels: RGBA, or R (BC4), or RG (BC5)
};
// Only the unsigned BC4 and BC5 kinds go through nvtt here; the signed kinds are checked only in
// the hand-made table.
constexpr KindCase kKinds[] = {{BC_SOFT_BC1, "DXT1", "-bc1", 4},
                               {BC_SOFT_BC2, "DXT3", "-bc2", 4},
                               {BC_SOFT_BC3, "DXT5", "-bc3", 4},
                               {BC_SOFT_BC4U, "ATI1", "-bc4", 1},
                               {BC_SOFT_BC5U, "ATI2", "-bc5", 2}};


// Builds the smallest DDS file nvdecompress reads: a 128-byte header in DDS field order, then the
// blocks as they are. With the magic and seven words the header is at 32 bytes; the 44 reserved
// bytes take it to 76, and the pixel format and caps bring it to 128. Height lands at byte 12 and
// width at byte 16, where dds_blocks reads them back.
std::string dds_file(const char* fourcc, uint32_t width, uint32_t height, const std::vector<uint8_t>& blocks) {
    std::string f = "DDS ";
    for (uint32_t v : {124u, 0x81007u, height, width, uint32_t(blocks.size()), 0u, 0u}) append32(f, v);
    f.append(44, '\0');
    append32(f, 32), append32(f, 4);
    f.append(fourcc, 4);
    f.append(20, '\0');
    append32(f, 0x1000);
    f.append(16, '\0');
    f.append(blocks.begin(), blocks.end());
    return f;
}

// The blocks of a DDS file made by nvcompress (its first level).
std::vector<uint8_t> dds_blocks(const std::string& file, uint32_t* width, uint32_t* height) {
    // Reads a little-endian 32-bit word at a byte offset; DDS header fields are stored this way.
    auto u32 = [&](size_t at) {
        return uint32_t(uint8_t(file[at])) | uint32_t(uint8_t(file[at + 1])) << 8 |
               uint32_t(uint8_t(file[at + 2])) << 16 | uint32_t(uint8_t(file[at + 3])) << 24;
    };
    // A file shorter than the header yields no blocks and leaves width and height unset, so the
    // caller's size asserts fail.
    if (file.size() < 128) return {};
    *height = u32(12), *width = u32(16);
    // Takes every byte after the header, including any further levels; the caller trims the result
    // to the first level.
    return std::vector<uint8_t>(file.begin() + 128, file.end());
}

// Decodes one slice. A false return is recorded as a test failure, but the image is still returned
// so the comparison runs.
Rgba8Image decode_ours(uint32_t kind, const std::vector<uint8_t>& blocks, uint32_t w, uint32_t h) {
    Rgba8Image image{w, h, std::vector<uint8_t>(size_t(w) * h * 4)};
    EXPECT_TRUE(bc_decode_image(kind, blocks.data(), blocks.size(), w, h, 1, image.texels.data()));
    return image;
}

// nvdecompress writes its TGA beside the input under the same name, so dropping ".dds" and adding
// ".tga" finds it.
Rgba8Image decode_nvtt(const TempDir& dir, const std::string& dds) {
    ProgramResult r = run_program({"nvdecompress", dds});
    EXPECT_EQ(0, r.status);
    return read_image(dds.substr(0, dds.size() - 4) + ".tga");
}

// Compares only the first channels bytes of each texel, so BC4 and BC5 ignore the fill values in
// the other bytes. A size mismatch returns 999 so that any tolerance check fails.
int worst_channel_difference(const Rgba8Image& a, const Rgba8Image& b, int channels) {
    if (a.width != b.width || a.height != b.height) return 999;
    int worst = 0;
    for (size_t i = 0; i < a.texels.size(); i += 4)
        for (int c = 0; c < channels; ++c) worst = std::max(worst, std::abs(int(a.texels[i + c]) - int(b.texels[i + c])));
    return worst;
}

TEST(BcDecoder, RandomBlocksWithinOneOfNvtt) {
    TempDir dir;
    std::mt19937 rng(65);
    // 30 x 22 needs 8 x 6 blocks (30 / 4 and 22 / 4 rounded up); the last column and row hold only
    // 2 texels of their 4.
    const uint32_t w = 30, h = 22;  // clipped edge blocks
    for (const KindCase& k : kKinds) {
        SCOPED_TRACE(k.fourcc);
        // 48 blocks of 8 bytes (BC1, BC4) or 16 bytes (BC2, BC3, BC5), filled with random bits.
        std::vector<uint8_t> blocks(size_t(8 * 6) * bc_soft_block_bytes(k.kind));
        for (auto& b : blocks) b = uint8_t(rng());
        if (k.kind == BC_SOFT_BC2 || k.kind == BC_SOFT_BC3) {
            // nvtt decodes their colour halves in BC1's three-colour mode when
            // c0 <= c1, where these formats always use four colours (checked
            // in the hand-made table): keep c0 > c1 here.
            for (size_t at = 8; at < blocks.size(); at += 16) {
                // Bytes at and at + 1 are c0 little-endian, at + 2 and at + 3 are c1. The high
                // bytes are compared first, then the low ones, and the colours are swapped when c0
                // <= c1. For c0 = 0x1234 and c1 = 0x1240 the high bytes tie and 0x34 <= 0x40, so
                // they swap.
                if (blocks[at + 1] < blocks[at + 3] || (blocks[at + 1] == blocks[at + 3] && blocks[at] <= blocks[at + 2]))
                    std::swap(blocks[at], blocks[at + 2]), std::swap(blocks[at + 1], blocks[at + 3]);
                // Equal colours cannot be ordered by a swap, so c0 gets its low bit set and c1
                // loses it. For 0x1234 twice, this gives c0 = 0x1235 and c1 = 0x1234.
                if (blocks[at] == blocks[at + 2] && blocks[at + 1] == blocks[at + 3]) blocks[at] |= 1, blocks[at + 2] &= 0xFE;
            }
        }
        std::string path = dir / (std::string(k.fourcc) + ".dds");
        write_file(path, dds_file(k.fourcc, w, h, blocks));
        Rgba8Image theirs = decode_nvtt(dir, path);
        Rgba8Image ours = decode_ours(k.kind, blocks, w, h);
        EXPECT_LE(worst_channel_difference(ours, theirs, k.channels), 1);
    }
}

TEST(BcDecoder, PicturesPackedByNvcompressWithinOneOfNvtt) {
    TempDir dir;
    Rgba8Image picture = draw_test_picture(64, 32);
    ASSERT_TRUE(write_tga(dir / "picture.tga", picture));
    for (const KindCase& k : kKinds) {
        SCOPED_TRACE(k.fourcc);
        std::string dds = dir / "picture.dds";
        // No mipmaps, so the first level is the only one, and -alpha keeps the picture's alpha in
        // the packed data.
        ProgramResult r = run_program({"nvcompress", "-nocuda", "-nomips", "-alpha", k.nvcompress_flag, dir / "picture.tga", dds});
        ASSERT_EQ(0, r.status);
        uint32_t w = 0, h = 0;
        std::vector<uint8_t> blocks = dds_blocks(read_file(dds), &w, &h);
        ASSERT_EQ(64u, w);
        ASSERT_EQ(32u, h);
        // Keeps only the 16 x 8 blocks of a 64 x 32 first level.
        blocks.resize(size_t(16 * 8) * bc_soft_block_bytes(k.kind));
        Rgba8Image theirs = decode_nvtt(dir, dds);
        Rgba8Image ours = decode_ours(k.kind, blocks, w, h);
        EXPECT_LE(worst_channel_difference(ours, theirs, k.channels), 1);
    }
}

TEST(BcDecoder, HandMadeBlocks) {
    struct Case {
        const char* name;
        uint32_t kind;
        std::vector<uint8_t> block;
        int texel;                 // the texel checked
        std::vector<int> expect;   // its bytes (signed kinds as int8)
    };
    // For the first case, 0xAA gives index 2 at every texel, that is 2/3 of c0 = white plus 1/3 of
    // c1 = black, so 170.
    const Case cases[] = {
        {"BC1 white-black, index 2", BC_SOFT_BC1, {0xFF, 0xFF, 0, 0, 0xAA, 0xAA, 0xAA, 0xAA}, 5, {170, 170, 170, 255}},
        {"BC1 three-colour, index 3", BC_SOFT_BC1, {0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 9, {0, 0, 0, 0}},
        {"BC1 red", BC_SOFT_BC1, {0x00, 0xF8, 0x1F, 0x00, 0, 0, 0, 0}, 0, {255, 0, 0, 255}},
        {"BC1 blue", BC_SOFT_BC1, {0x00, 0xF8, 0x1F, 0x00, 0x55, 0x55, 0x55, 0x55}, 15, {0, 0, 255, 255}},
        {"BC1 three-colour midpoint", BC_SOFT_BC1, {0x1F, 0x00, 0x00, 0xF8, 0xAA, 0, 0, 0}, 0, {128, 0, 128, 255}},
        {"BC2 alpha nibbles", BC_SOFT_BC2, {0x21, 0xF3, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0}, 1, {255, 255, 255, 34}},
        {"BC2 forced four colours", BC_SOFT_BC2, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 8, 0, 0, 0}, 1, {85, 85, 85, 0}},
        {"BC3 equal alphas, index 6", BC_SOFT_BC3, {100, 100, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, {0, 0, 0, 0}},
        {"BC3 equal alphas, index 7", BC_SOFT_BC3, {100, 100, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, {0, 0, 0, 255}},
        {"BC3 eight alphas, index 2", BC_SOFT_BC3, {200, 10, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, {0, 0, 0, 172}},
        {"BC4 unsigned, index 4", BC_SOFT_BC4U, {255, 0, 4, 0, 0, 0, 0, 0}, 0, {146, 0, 0, 255}},
        {"BC4 signed -128 as -127", BC_SOFT_BC4S, {0x80, 0x7F, 0, 0, 0, 0, 0, 0}, 0, {-127, 0, 0, 127}},
        {"BC4 signed six values, index 6", BC_SOFT_BC4S, {0x10, 0x20, 6, 0, 0, 0, 0, 0}, 0, {-127, 0, 0, 127}},
        {"BC5 signed, two channels", BC_SOFT_BC5S, {0x40, 0xC0, 1, 0, 0, 0, 0, 0, 0x7F, 0x00, 0, 0, 0, 0, 0, 0}, 0, {-64, 127, 0, 127}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t out[16 * 4];
        ASSERT_TRUE(bc_decode_image(c.kind, c.block.data(), c.block.size(), 4, 4, 1, out));
        for (int i = 0; i < 4; ++i) {
            // Signed kinds store two's-complement bytes, so they are read as int8 to match the
            // expected values.
            int v = (c.kind == BC_SOFT_BC4S || c.kind == BC_SOFT_BC5S) ? int(int8_t(out[c.texel * 4 + i])) : out[c.texel * 4 + i];
            EXPECT_EQ(c.expect[i], v) << "byte " << i;
        }
    }
}

TEST(BcDecoder, ClippingSlicesAndShortData) {
    // 6 x 6 BC1: 2 x 2 blocks, 36 texels written, nothing past them.
    std::vector<uint8_t> blocks;
    // Each block has c0 set to one colour, c1 = 0 and all indices 0, so every texel is c0. The
    // blocks are red, green, blue and white, and in a 2 x 2 grid texel (5,5) falls in white and
    // texel (4,0) in green.
    for (uint16_t c : {0xF800, 0x07E0, 0x001F, 0xFFFF}) blocks.insert(blocks.end(), {uint8_t(c), uint8_t(c >> 8), 0, 0, 0, 0, 0, 0});
    // 32 guard bytes past the 36 texels catch writes from the clipped edge blocks.
    std::vector<uint8_t> out(6 * 6 * 4 + 32, 0xA5);
    ASSERT_TRUE(bc_decode_image(BC_SOFT_BC1, blocks.data(), blocks.size(), 6, 6, 1, out.data()));
    EXPECT_EQ(0, std::memcmp(&out[(5 * 6 + 5) * 4], "\xFF\xFF\xFF\xFF", 4));
    EXPECT_EQ(0, std::memcmp(&out[(0 * 6 + 4) * 4], "\x00\xFF\x00\xFF", 4));
    for (size_t i = 6 * 6 * 4; i < out.size(); ++i) ASSERT_EQ(0xA5, out[i]);
    // Two slices of 4 x 4 from one block: the second slice's block is missing
    // and decodes as a zero block (c0 = c1 = 0, index 0: opaque black).
    std::vector<uint8_t> two(4 * 4 * 4 * 2 + 8, 0xA5);
    // Eight bytes hold one BC1 block, but two slices are asked for.
    ASSERT_TRUE(bc_decode_image(BC_SOFT_BC1, blocks.data(), 8, 4, 4, 2, two.data()));
    EXPECT_EQ(0, std::memcmp(&two[0], "\xFF\x00\x00\xFF", 4));
    // Byte 64 is the first texel of the second slice (16 texels x 4 bytes).
    EXPECT_EQ(0, std::memcmp(&two[64], "\x00\x00\x00\xFF", 4));
    // Byte 128 lies just past both slices.
    EXPECT_EQ(0xA5, two[128]);
    // No slices: nothing written.
    std::vector<uint8_t> none(16, 0xA5);
    // Zero slices return false and leave the buffer untouched.
    EXPECT_FALSE(bc_decode_image(BC_SOFT_BC1, blocks.data(), blocks.size(), 4, 4, 0, none.data()));
    for (uint8_t v : none) ASSERT_EQ(0xA5, v);
}

TEST(BcDecoder, KindsOfNvnFormats) {
    // Pairs NVN format numbers with expected kinds; numbers outside the handled range map to kind
    // 0.
    const std::pair<uint32_t, uint32_t> table[] = {{65, 1}, {66, 1}, {69, 1}, {70, 1}, {67, 2}, {71, 2}, {68, 3},
                                                   {72, 3}, {73, 4}, {74, 5}, {75, 6}, {76, 7}, {77, 10}, {78, 10},
                                                   {79, 9}, {80, 8}, {64, 0}, {81, 0}, {121, 0}};
    for (auto [format, kind] : table) EXPECT_EQ(kind, bc_soft_kind(format)) << format;
    // BC6H decodes to 8 bytes per texel and BC7 to 4, so output buffers must be sized per kind.
    EXPECT_EQ(8u, bc_soft_texel_bytes(BC_SOFT_BC6HU));
    EXPECT_EQ(4u, bc_soft_texel_bytes(BC_SOFT_BC7));
}

}  // namespace
