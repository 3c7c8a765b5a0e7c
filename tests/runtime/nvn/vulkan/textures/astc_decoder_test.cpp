// The ASTC decoder against astcenc: random blocks of every kind and pictures
// packed by astcenc itself, at all 14 block sizes; clipping and the decoder's
// own rules on hand-made blocks.
#include "nvn/vulkan/textures/astc_decoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "runtime/nvn/vulkan/textures/texture_images.h"
#include "support/test_child.h"
#include "support/test_files.h"

namespace {

struct BlockSize {
    uint32_t w, h;
};
constexpr BlockSize kSizes[14] = {{4, 4}, {5, 4}, {5, 5}, {6, 5}, {6, 6}, {8, 5}, {8, 6},
                                  {8, 8}, {10, 5}, {10, 6}, {10, 8}, {10, 10}, {12, 10}, {12, 12}};

std::string astc_file(uint32_t bw, uint32_t bh, uint32_t width, uint32_t height, const std::vector<uint8_t>& blocks) {
    std::string f = {'\x13', '\xAB', '\xA1', '\x5C', char(bw), char(bh), 1};
    for (uint32_t v : {width, height, 1u}) f += {char(v), char(v >> 8), char(v >> 16)};
    f.append(blocks.begin(), blocks.end());
    return f;
}

bool read_astc_file(const std::string& bytes, uint32_t* bw, uint32_t* bh, uint32_t* width, uint32_t* height,
                    std::vector<uint8_t>* blocks) {
    if (bytes.size() < 16) return false;
    auto u = [&](size_t i) { return uint32_t(uint8_t(bytes[i])); };
    *bw = u(4), *bh = u(5);
    *width = u(7) | u(8) << 8 | u(9) << 16;
    *height = u(10) | u(11) << 8 | u(12) << 16;
    blocks->assign(bytes.begin() + 16, bytes.end());
    return true;
}

// A void-extent block of one 16-bit colour per component.
void void_extent(uint8_t* b, uint16_t r, uint16_t g, uint16_t bl, uint16_t a) {
    uint64_t lo = 0x1FC | (3u << 10) | (uint64_t(0x1FFF) << 12) | (uint64_t(0x1FFF) << 25) |
                  (uint64_t(0x1FFF) << 38) | (uint64_t(0x1FFF) << 51);
    uint64_t hi = uint64_t(r) | uint64_t(g) << 16 | uint64_t(bl) << 32 | uint64_t(a) << 48;
    std::memcpy(b, &lo, 8);
    std::memcpy(b + 8, &hi, 8);
}

// Random blocks: mostly raw random bits (every block mode, partition count,
// endpoint mode, HDR modes, illegal encodings), some void-extent blocks with
// random or all-ones coordinates. Block 0 is a marker (a void extent of a
// colour no other block uses as a whole) that fixes the tool's row order.
std::vector<uint8_t> random_blocks(std::mt19937& rng, uint32_t count) {
    std::vector<uint8_t> b(size_t(count) * 16);
    for (auto& x : b) x = uint8_t(rng());
    for (uint32_t i = 1; i < count; ++i) {
        uint8_t* blk = &b[size_t(i) * 16];
        uint32_t kind = rng() % 10;
        if (kind == 0) {
            void_extent(blk, uint16_t(rng()), uint16_t(rng()), uint16_t(rng()), uint16_t(rng()));
        } else if (kind == 1) {
            blk[0] = 0xFC, blk[1] = uint8_t((blk[1] & ~1u) | 1);  // void extent, random flags and coordinates
        } else if (kind < 5) {
            blk[1] &= ~0x18;  // one partition, more legal blocks
        }
    }
    void_extent(b.data(), 0x1200, 0x3400, 0x5600, 0x7800);
    return b;
}

// The tool's picture with the marker block's texels at the top left.
void expect_top_row_first(const Rgba8Image& image) {
    ASSERT_GE(image.width, 4u);
    const uint8_t marker[4] = {0x12, 0x34, 0x56, 0x78};
    ASSERT_EQ(0, std::memcmp(&image.texels[0], marker, 4)) << "the marker block is not at the top left";
}

Rgba8Image decode_ours(const std::vector<uint8_t>& blocks, uint32_t bw, uint32_t bh, uint32_t w, uint32_t h,
                       bool srgb) {
    Rgba8Image image{w, h, std::vector<uint8_t>(size_t(w) * h * 4)};
    astc_decode_image(blocks.data(), blocks.size(), w, h, bw, bh, srgb, image.texels.data());
    return image;
}

Rgba8Image decode_astcenc(const TempDir& dir, const std::string& astc_path, bool srgb) {
    std::string out = dir / "decoded.tga";
    ProgramResult r = run_program({"astcenc", srgb ? "-ds" : "-dl", astc_path, out, "-silent"});
    EXPECT_EQ(0, r.status) << r.out;
    return read_image(out);
}

// Counts the blocks whose texels differ by more than tolerance.
int differing_blocks(const Rgba8Image& a, const Rgba8Image& b, uint32_t bw, uint32_t bh, int tolerance) {
    int bad = 0;
    for (uint32_t by = 0; by < a.height; by += bh)
        for (uint32_t bx = 0; bx < a.width; bx += bw) {
            bool differs = false;
            for (uint32_t y = by; y < std::min(a.height, by + bh); ++y)
                for (uint32_t x = bx; x < std::min(a.width, bx + bw); ++x)
                    for (int c = 0; c < 4; ++c) {
                        size_t i = (size_t(y) * a.width + x) * 4 + c;
                        if (std::abs(int(a.texels[i]) - int(b.texels[i])) > tolerance) differs = true;
                    }
            bad += differs;
        }
    return bad;
}

TEST(AstcDecoder, RandomBlocksMatchAstcencAtEveryBlockSize) {
    TempDir dir;
    std::mt19937 rng(25);
    for (const BlockSize& s : kSizes) {
        SCOPED_TRACE(testing::Message() << s.w << "x" << s.h);
        const uint32_t bx = 24, by = 24, w = bx * s.w - 1, h = by * s.h - 2;  // clipped edge blocks too
        std::vector<uint8_t> blocks = random_blocks(rng, bx * by);
        std::string path = dir / "random.astc";
        write_file(path, astc_file(s.w, s.h, w, h, blocks));
        for (bool srgb : {true, false}) {
            Rgba8Image theirs = decode_astcenc(dir, path, srgb);
            ASSERT_EQ(w, theirs.width);
            ASSERT_EQ(h, theirs.height);
            expect_top_row_first(theirs);
            Rgba8Image ours = decode_ours(blocks, s.w, s.h, w, h, srgb);
            if (srgb) {
                // Enough of the random blocks are legal to test the decoding itself.
                uint32_t legal = 0;
                uint8_t scratch[12 * 12 * 4];
                for (uint32_t i = 0; i < bx * by; ++i) legal += astc_decode_block(&blocks[i * 16], s.w, s.h, true, scratch);
                EXPECT_GT(legal, bx * by / 10);
            }
            // sRGB decoding is exact; the linear path expands endpoints by
            // v x 257 where astcenc rounds differently, within 1.
            EXPECT_EQ(0, differing_blocks(ours, theirs, s.w, s.h, srgb ? 0 : 1)) << (srgb ? "-ds" : "-dl");
        }
    }
}

TEST(AstcDecoder, PicturesPackedByAstcencDecodeExactly) {
    TempDir dir;
    Rgba8Image picture = draw_test_picture(61, 37);
    ASSERT_TRUE(write_tga(dir / "picture.tga", picture));
    for (const BlockSize& s : kSizes) {
        SCOPED_TRACE(testing::Message() << s.w << "x" << s.h);
        std::string block = std::to_string(s.w) + "x" + std::to_string(s.h);
        std::string packed = dir / "picture.astc";
        ProgramResult r = run_program({"astcenc", "-cs", dir / "picture.tga", packed, block, "-fastest", "-silent"});
        ASSERT_EQ(0, r.status);
        uint32_t bw = 0, bh = 0, w = 0, h = 0;
        std::vector<uint8_t> blocks;
        ASSERT_TRUE(read_astc_file(read_file(packed), &bw, &bh, &w, &h, &blocks));
        ASSERT_EQ(61u, w);
        Rgba8Image theirs = decode_astcenc(dir, packed, true);
        Rgba8Image ours = decode_ours(blocks, bw, bh, w, h, true);
        EXPECT_EQ(0, max_difference(ours.texels, theirs.texels));
        // The picture survives the trip roughly (a wrong decoder gives noise).
        double sum = 0;
        for (size_t i = 0; i < picture.texels.size(); ++i) sum += std::abs(int(ours.texels[i]) - int(picture.texels[i]));
        EXPECT_LT(sum / double(picture.texels.size()), 24.0);
    }
}

TEST(AstcDecoder, VoidExtentAndIllegalBlocks) {
    uint8_t block[16], out[12 * 12 * 4];
    void_extent(block, 0x1234, 0x5678, 0x9ABC, 0xFFFF);
    for (bool srgb : {false, true}) {
        ASSERT_TRUE(astc_decode_block(block, 4, 4, srgb, out));
        for (int i = 0; i < 16; ++i) ASSERT_EQ(0, std::memcmp(out + i * 4, "\x12\x56\x9A\xFF", 4));
    }
    const uint8_t magenta[4] = {255, 0, 255, 255};
    uint8_t hdr[16];
    std::memcpy(hdr, block, 16);
    hdr[1] |= 2;  // bit 9: HDR void extent
    uint8_t reserved[16] = {};
    reserved[15] = 0x5A;
    for (const uint8_t* b : {static_cast<const uint8_t*>(hdr), static_cast<const uint8_t*>(reserved)}) {
        EXPECT_FALSE(astc_decode_block(b, 6, 6, true, out));
        for (int i = 0; i < 36; ++i) ASSERT_EQ(0, std::memcmp(out + i * 4, magenta, 4));
    }
    // Block sizes outside 4..12 write nothing.
    std::memset(out, 0xEE, sizeof(out));
    EXPECT_FALSE(astc_decode_block(block, 3, 4, false, out));
    EXPECT_FALSE(astc_decode_block(block, 13, 12, false, out));
    astc_decode_image(block, 16, 4, 4, 3, 4, false, out);
    for (uint8_t v : out) ASSERT_EQ(0xEE, v);
}

TEST(AstcDecoder, ClippedImagesWriteOnlyTheirTexelsAndMissingBlocksAreMagenta) {
    // 20 x 20 texels at 8 x 8: 3 x 3 blocks, the edge ones clipped.
    std::vector<uint8_t> blocks(9 * 16);
    for (int i = 0; i < 9; ++i) void_extent(&blocks[i * 16], uint16_t(i << 8), 0xFF00, 0, 0xFF00);
    std::vector<uint8_t> out(20 * 20 * 4 + 64, 0xA5);
    astc_decode_image(blocks.data(), blocks.size(), 20, 20, 8, 8, false, out.data());
    for (uint32_t y = 0; y < 20; ++y)
        for (uint32_t x = 0; x < 20; ++x) ASSERT_EQ((y / 8) * 3 + x / 8, out[(y * 20 + x) * 4]) << x << "," << y;
    for (size_t i = 20 * 20 * 4; i < out.size(); ++i) ASSERT_EQ(0xA5, out[i]) << "guard byte " << i;
    // Data that ends early: the blocks it lacks are magenta, nothing is read past it.
    std::vector<uint8_t> short_data(blocks.begin(), blocks.begin() + 4 * 16 + 7);
    astc_decode_image(short_data.data(), short_data.size(), 20, 20, 8, 8, false, out.data());
    EXPECT_EQ(3, out[(8 * 20 + 0) * 4]);          // block 3 is there
    EXPECT_EQ(0, std::memcmp(&out[(8 * 20 + 19) * 4], "\xFF\x00\xFF\xFF", 4));  // block 5 is not
    // One block wide: decoded straight into the output, 6 x 30 at 6 x 6.
    std::vector<uint8_t> column(5 * 16);
    for (int i = 0; i < 5; ++i) void_extent(&column[i * 16], uint16_t(i << 8), 0, 0, 0xFF00);
    std::vector<uint8_t> col_out(6 * 30 * 4 + 16, 0xA5);
    astc_decode_image(column.data(), column.size(), 6, 30, 6, 6, true, col_out.data());
    for (uint32_t y = 0; y < 30; ++y) ASSERT_EQ(y / 6, col_out[y * 6 * 4]);
    EXPECT_EQ(0xA5, col_out[6 * 30 * 4]);
}

}  // namespace
