// Block-linear layouts: sizes and level offsets of worked examples, and the
// swizzle and deswizzle against a naive address function written here from
// the GOB formula.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "nvn/host_texture.h"
#include "nvn/texture_builder.h"
#include "nvn/texture_layout.h"
#include "support/test_output.h"

namespace {

// The byte address of byte x of row y of slice z, as the GOB formula says.
uint64_t naive_address(uint64_t x, uint64_t y, uint64_t z, uint64_t width_blocks, uint64_t rows,
                       uint64_t bytes, uint32_t h, uint32_t d) {
    uint64_t gobs_across = (width_blocks * bytes + 63) / 64;
    uint64_t blocks_down = (rows + (8ull << h) - 1) / (8ull << h);
    uint64_t block = ((z >> d) * blocks_down + ((y / 8) >> h)) * gobs_across + x / 64;
    uint64_t gob = ((z % (1ull << d)) << h) | ((y / 8) % (1ull << h));
    uint64_t in_gob = ((x >> 5) & 1) * 256 + ((y >> 1) & 3) * 64 + ((x >> 4) & 1) * 32 + (y & 1) * 16 + (x % 16);
    return block * (512ull << (h + d)) + gob * 512 + in_gob;
}

GuestTextureBuilder builder(uint32_t target, uint32_t format, uint32_t w, uint32_t h, uint32_t d,
                            uint32_t levels) {
    GuestTextureBuilder b = {};
    b.target = target;
    b.format = format;
    b.width = w;
    b.height = h;
    b.depth = d;
    b.levels = levels;
    return b;
}

TextureLayout layout_of(const GuestTextureBuilder& b) {
    TextureLayout l = {};
    texture_layout_from_builder(&b, &l);
    return l;
}

TEST(BlockLinear, FixedPointsByHand) {
    // RGBA8, 32 blocks (128 bytes) across, 16 rows, block height 2^1.
    struct Case {
        uint64_t x, y, z, addr;
    } cases[] = {
        {0, 0, 0, 0},
        {16, 0, 0, 32},                      // x bit 4 -> offset bit 5
        {32, 0, 0, 256},                     // x bit 5 -> offset bit 8
        {0, 1, 0, 16},                       // y bit 0 -> offset bit 4
        {0, 2, 0, 64},                       // y bit 1 -> offset bit 6
        {15, 7, 0, 64 * 3 + 16 + 15},
        {0, 8, 0, 512},                      // the second GOB of the block, below the first
        {64, 0, 0, 1024},                    // the next block across (2 GOBs of 512)
        {127, 15, 0, 1024 + 512 + 256 + 32 + 3 * 64 + 16 + 15},
        {0, 0, 1, 2048},                     // one slice further with d = 0: the whole 2 x 1 block plane
    };
    for (const Case& c : cases) EXPECT_EQ(naive_address(c.x, c.y, c.z, 32, 16, 4, 1, 0), c.addr) << c.x << "," << c.y;
    // The copy agrees: one marked byte at each point.
    for (const Case& c : cases) {
        std::vector<uint8_t> linear(2 * 16 * 128, 0), bl(4096, 0);
        linear[c.z * 16 * 128 + c.y * 128 + c.x] = 0xAB;
        blocklinear_swizzle(linear.data(), bl.data(), 32, 16, 2, 4, 1, 0);
        EXPECT_EQ(bl[c.addr], 0xAB) << c.x << "," << c.y << "," << c.z;
    }
}

TEST(BlockLinear, RandomLevelsMatchTheNaiveAddresses) {
    std::mt19937 rng(12);
    const uint32_t bytes_choices[] = {1, 2, 3, 4, 6, 8, 12, 16};
    for (int iter = 0; iter < 300; iter++) {
        uint32_t bytes = bytes_choices[rng() % 8];
        uint32_t w = 1 + rng() % 70, rows = 1 + rng() % 70, slices = 1 + rng() % 5;
        uint32_t h = rng() % 6, d = rng() % 4;
        uint64_t span = blocklinear_span(w, rows, slices, bytes, h, d);
        uint64_t row_bytes = (uint64_t)w * bytes;
        std::vector<uint8_t> linear(row_bytes * rows * slices), bl(span, 0), back(linear.size(), 0);
        for (uint8_t& b : linear) b = (uint8_t)rng();
        blocklinear_swizzle(linear.data(), bl.data(), w, rows, slices, bytes, h, d);
        std::vector<uint8_t> expect(span, 0);
        for (uint32_t z = 0; z < slices; z++)
            for (uint32_t y = 0; y < rows; y++)
                for (uint64_t x = 0; x < row_bytes; x++) {
                    uint64_t a = naive_address(x, y, z, w, rows, bytes, h, d);
                    ASSERT_LT(a, span);
                    expect[a] = linear[(z * rows + y) * row_bytes + x];
                }
        ASSERT_EQ(bl, expect) << "w " << w << " rows " << rows << " slices " << slices << " bytes " << bytes
                              << " h " << h << " d " << d;
        blocklinear_deswizzle(bl.data(), back.data(), w, rows, slices, bytes, h, d);
        ASSERT_EQ(back, linear);
    }
}

// A buffer on a page, `offset` bytes in, freed with the test.
struct PageBuffer {
    uint8_t* base;
    uint8_t* data;
    PageBuffer(size_t size, size_t offset)
        : base((uint8_t*)aligned_alloc(4096, (size + offset + 4095) / 4096 * 4096)), data(base + offset) {}
    ~PageBuffer() { free(base); }
};

// Deswizzles of large levels (the size from which whole lines are streamed
// out is crossed) and of small ones, against the texel formula: widths and
// heights off the GOB grid, mip levels, block heights and depths, linear
// images on a line and off it.
TEST(BlockLinear, LargeAndOddDeswizzlesMatchTheTexelFormula) {
    struct Case {
        const char* what;
        uint32_t format, target, width, height, depth, levels;
        uint64_t packaged;  // block height word (low 32 bits), 0 for the default
        size_t offset;      // of the linear image from a page
    } cases[] = {
        {"RGBA8 2048 x 1031, rows off the GOB grid", 37, NVN_TARGET_2D, 2048, 1031, 1, 1, 0, 0},
        {"the same image off a line", 37, NVN_TARGET_2D, 2048, 1031, 1, 1, 0, 16},
        {"RGBA8 1001 wide, rows not whole GOBs", 37, NVN_TARGET_2D, 1001, 301, 1, 1, 0, 0},
        {"RGBA8 2048 x 1100, three levels", 37, NVN_TARGET_2D, 2048, 1100, 1, 3, 0, 0},
        {"RGBA8 2064 x 1100, block height 2^0", 37, NVN_TARGET_2D, 2064, 1100, 1, 2, 0x100000000ull, 0},
        {"RGBA8 2064 x 1100, block height 2^2", 37, NVN_TARGET_2D, 2064, 1100, 1, 2, 2, 0},
        {"RGBA32 528 x 300 x 9, a 3D texture", 48, NVN_TARGET_3D, 528, 300, 9, 2, 0, 0},
        {"R8 1030 x 1030, one byte a texel", 1, NVN_TARGET_2D, 1030, 1030, 1, 1, 0, 0},
        {"BC1 1000 x 1000", 65, NVN_TARGET_2D, 1000, 1000, 1, 2, 0, 0},
    };
    for (const Case& c : cases) {
        GuestTextureBuilder b = builder(c.target, c.format, c.width, c.height, c.depth, c.levels);
        b.packaged_layout = c.packaged;
        TextureLayout l = layout_of(b);
        const uint32_t bytes = l.format->bytes;
        const uint64_t size = blocklinear_size(&l);
        PageBuffer storage(size, 0);
        uint32_t seed = 0x9E3779B9u;
        for (uint64_t i = 0; i < size; i += 4) {
            seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
            memcpy(storage.data + i, &seed, size - i < 4 ? size - i : 4);
        }
        for (uint32_t level = 0; level < l.levels; level++) {
            BlockLinearLevel lv = blocklinear_level_offset(&l, level);
            const uint64_t row_bytes = (uint64_t)lv.width_blocks * bytes;
            const uint64_t linear_size = row_bytes * lv.rows * lv.depth;
            PageBuffer linear(linear_size, c.offset);
            memset(linear.data, 0, linear_size);
            blocklinear_deswizzle(storage.data + lv.offset, linear.data, lv.width_blocks, lv.rows, lv.depth, bytes,
                                  lv.block_height_log2, lv.block_depth_log2);
            uint64_t wrong = 0, first_wrong = UINT64_MAX;
            for (uint32_t z = 0; z < lv.depth; z++)
                for (uint32_t y = 0; y < lv.rows; y++)
                    for (uint64_t x = 0; x < row_bytes; x += bytes) {
                        uint64_t a = lv.offset + naive_address(x, y, z, lv.width_blocks, lv.rows, bytes,
                                                               lv.block_height_log2, lv.block_depth_log2);
                        uint64_t at = ((uint64_t)z * lv.rows + y) * row_bytes + x;
                        ASSERT_LE(a + bytes, size) << c.what;
                        if (memcmp(linear.data + at, storage.data + a, bytes) != 0 && wrong++ == 0) first_wrong = at;
                    }
            EXPECT_EQ(wrong, 0u) << c.what << ", level " << level << " (h " << lv.block_height_log2 << ", d "
                                 << lv.block_depth_log2 << "): first wrong texel at byte " << first_wrong;
        }
    }
}

TEST(BlockLinear, CompressedAndThreeByteLevelsRoundTrip) {
    struct Case {
        uint32_t format, width, height;
    } cases[] = {{65, 100, 60}, {77, 257, 33}, {127, 81, 47}, {25, 5, 3}, {29, 77, 9}};
    std::mt19937 rng(7);
    for (const Case& c : cases) {
        TextureLayout l = layout_of(builder(NVN_TARGET_2D, c.format, c.width, c.height, 1, 4));
        for (uint32_t level = 0; level < 4; level++) {
            BlockLinearLevel lv = blocklinear_level_offset(&l, level);
            uint64_t row_bytes = (uint64_t)lv.width_blocks * l.format->bytes;
            std::vector<uint8_t> linear(row_bytes * lv.rows), back(linear.size());
            for (uint8_t& b : linear) b = (uint8_t)rng();
            std::vector<uint8_t> storage(blocklinear_size(&l), 0);
            blocklinear_swizzle(linear.data(), storage.data() + lv.offset, lv.width_blocks, lv.rows, 1,
                                l.format->bytes, lv.block_height_log2, lv.block_depth_log2);
            blocklinear_deswizzle(storage.data() + lv.offset, back.data(), lv.width_blocks, lv.rows, 1,
                                  l.format->bytes, lv.block_height_log2, lv.block_depth_log2);
            EXPECT_EQ(back, linear) << c.format << " level " << level;
            EXPECT_LE(lv.offset + blocklinear_level_size(&l, &lv), storage.size());
        }
    }
}

TEST(BlockLinear, WorkedExamples) {
    // RGBA8 256 x 256, one level: block height 2^4, 2 x 16 blocks of 8 KiB.
    TextureLayout one = layout_of(builder(NVN_TARGET_2D, 37, 256, 256, 1, 1));
    EXPECT_EQ(one.block_height_log2, 4u);
    EXPECT_EQ(blocklinear_size(&one), 262144u);

    // Nine levels: level 1 keeps 2^4, level 2 drops to 2^3, level 3 to 2^2.
    TextureLayout nine = layout_of(builder(NVN_TARGET_2D, 37, 256, 256, 1, 9));
    BlockLinearLevel l1 = blocklinear_level_offset(&nine, 1), l2 = blocklinear_level_offset(&nine, 2),
                     l3 = blocklinear_level_offset(&nine, 3);
    EXPECT_EQ(l1.offset, 262144u);
    EXPECT_EQ(l1.block_height_log2, 4u);
    EXPECT_EQ(l2.block_height_log2, 3u);
    EXPECT_EQ(l3.block_height_log2, 2u);
    EXPECT_EQ(l2.offset, l1.offset + blocklinear_level_size(&nine, &l1));
    EXPECT_EQ(l1.width, 128u);
    EXPECT_EQ(l3.rows, 32u);

    // BC1 100 x 60: 25 x 15 blocks, 200 bytes a row: 4 GOBs across, 2^1 high.
    TextureLayout bc1 = layout_of(builder(NVN_TARGET_2D, 65, 100, 60, 1, 1));
    BlockLinearLevel b0 = blocklinear_level_offset(&bc1, 0);
    EXPECT_EQ(b0.width_blocks, 25u);
    EXPECT_EQ(b0.rows, 15u);
    EXPECT_EQ(bc1.block_height_log2, 1u);
    EXPECT_EQ(blocklinear_size(&bc1), 4u * 1024);

    // A 2D array of RGBA8 128 x 64, 3 levels: 32768 + 8192 + 2048 = 43008,
    // rounded to 45056 per layer with 3 layers; not rounded with one.
    TextureLayout arr = layout_of(builder(NVN_TARGET_2D_ARRAY, 37, 128, 64, 3, 3));
    EXPECT_EQ(arr.layers, 3u);
    EXPECT_EQ(blocklinear_level_offset(&arr, 1).block_height_log2, 2u);
    EXPECT_EQ(blocklinear_level_offset(&arr, 2).block_height_log2, 1u);
    EXPECT_EQ(blocklinear_level_offset(&arr, 2).offset, 32768u + 8192u);
    EXPECT_EQ(blocklinear_layer_size(&arr), 45056u);
    EXPECT_EQ(blocklinear_size(&arr), 135168u);
    TextureLayout arr1 = layout_of(builder(NVN_TARGET_2D_ARRAY, 37, 128, 64, 1, 3));
    EXPECT_EQ(blocklinear_size(&arr1), 43008u);

    // Targets: a cube map has 6 layers whatever the depth; a 1D array of
    // height 5 has 5 layers and height 1.
    TextureLayout cube = layout_of(builder(NVN_TARGET_CUBEMAP, 37, 16, 16, 9, 1));
    EXPECT_EQ(cube.layers, 6u);
    EXPECT_EQ(cube.depth, 1u);
    TextureLayout row_array = layout_of(builder(NVN_TARGET_1D_ARRAY, 37, 16, 5, 1, 1));
    EXPECT_EQ(row_array.layers, 5u);
    EXPECT_EQ(row_array.height, 1u);

    // A 3D texture of depth 3: block depth 2^2; level 1 has depth 1 and 2^0.
    TextureLayout vol = layout_of(builder(NVN_TARGET_3D, 37, 16, 16, 3, 2));
    EXPECT_EQ(vol.block_depth_log2, 2u);
    BlockLinearLevel v1 = blocklinear_level_offset(&vol, 1);
    EXPECT_EQ(v1.depth, 1u);
    EXPECT_EQ(v1.block_depth_log2, 0u);

    // Zero sizes still take one GOB per level; absurd level counts stay finite.
    TextureLayout empty = layout_of(builder(NVN_TARGET_2D, 37, 0, 0, 0, 3));
    EXPECT_EQ(blocklinear_size(&empty), 3u * 512);
    TextureLayout many = layout_of(builder(NVN_TARGET_2D, 37, 1, 1, 1, 0xFFFFFFFF));
    EXPECT_EQ(blocklinear_size(&many), 0xFFFFFFFFull * 512);
    TextureLayout huge = layout_of(builder(NVN_TARGET_3D, 48, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 1));
    EXPECT_EQ(blocklinear_size(&huge), UINT64_MAX);  // saturated, never wrapped
}

TEST(BlockLinear, PackagedLayoutWordsSetTheBlockHeight) {
    GuestTextureBuilder b = builder(NVN_TARGET_2D, 37, 64, 8, 1, 1);
    EXPECT_EQ(layout_of(b).block_height_log2, 0u);
    b.packaged_layout = 3;
    EXPECT_EQ(layout_of(b).block_height_log2, 3u);
    b.packaged_layout = 0x40;
    EXPECT_EQ(layout_of(b).block_height_log2, 0u);
    b.packaged_layout = 0x100000005ull;  // low 32 bits below 6
    setenv("QUINTREL_LOG_PACKAGED", "1", 1);
    std::string log = stderr_of([&] { EXPECT_EQ(layout_of(b).block_height_log2, 5u); });
    unsetenv("QUINTREL_LOG_PACKAGED");
    EXPECT_EQ(count_of(log, "[nvn] packaged layout 0000000100000005 fmt 0x25 64x8 lv 1 -> default bh 5\n"), 1)
        << log;
}

TEST(BlockLinear, LinearStorageUsesStrideRowsAndLayers) {
    HostTexture t = {};
    GuestTextureBuilder b = builder(NVN_TARGET_2D_ARRAY, 65, 64, 64, 2, 1);
    texture_layout_from_builder(&b, &t.layout);
    t.height = 64;
    t.flags = 0x10;
    t.stride = 512;
    EXPECT_EQ(texture_storage_size(&t), 512u * 16 * 2);
    t.stride = 0;  // no stride: block-linear
    EXPECT_EQ(texture_storage_size(&t), blocklinear_size(&t.layout));
}

}  // namespace
