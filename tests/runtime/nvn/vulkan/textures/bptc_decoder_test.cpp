// The BC6H and BC7 decoders against lavapipe's own decode of the same blocks:
// random blocks of every mode (and the reserved codes) are uploaded to a
// BC6H or BC7 image, fetched texel by texel by a compute shader, and compared
// exactly with bc_decode_image of the same bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <random>

#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/textures/bc_decoder.h"
#include "runtime/nvn/vulkan/textures/gpu_fetch.h"
#include "support/gpu_device.h"

namespace {

// 64 x 64 blocks: every partition of every mode is drawn many times.
constexpr uint32_t kW = 256, kH = 256, kBlocks = (kW / 4) * (kH / 4);

class BptcDecoder : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(gpu_device_up());
    }
    void TearDown() override { EXPECT_EQ(g_vk.message_logs.load(), 0u); }
};

// Random blocks whose low bits are set to the mode's code: BC7 mode m has
// bit m as its lowest set bit (m = 8: a first byte of 0); BC6H codes are the
// low 2 bits (0, 1) or 5 bits.
std::vector<uint8_t> random_blocks(std::mt19937& rng, const std::vector<uint32_t>& codes, bool bc7) {
    std::vector<uint8_t> blocks(size_t(kBlocks) * 16);
    for (uint8_t& b : blocks) b = uint8_t(rng());
    for (uint32_t i = 0; i < kBlocks; ++i) {
        uint8_t& first = blocks[size_t(i) * 16];
        const uint32_t code = codes[i % codes.size()];
        if (bc7)
            first = code == 8 ? 0 : uint8_t((first & ~((2u << code) - 1)) | (1u << code));
        else
            first = code < 2 ? uint8_t((first & ~3u) | code) : uint8_t((first & ~31u) | code);
    }
    return blocks;
}

TEST_F(BptcDecoder, Bc7EveryModeEqualsLavapipe) {
    std::mt19937 rng(77);
    const std::vector<uint32_t> modes = {0, 1, 2, 3, 4, 5, 6, 7, 8};
    for (VkFormat format : {VK_FORMAT_BC7_UNORM_BLOCK}) {
        std::vector<uint8_t> blocks = random_blocks(rng, modes, true);
        std::vector<uint8_t> ours(size_t(kW) * kH * 4);
        ASSERT_TRUE(bc_decode_image(BC_SOFT_BC7, blocks.data(), blocks.size(), kW, kH, 1, ours.data()));
        GpuTestImage image(format, kW, kH, blocks.data(), blocks.size());
        std::vector<float> gpu = gpu_fetch_texels(image.view, kW, kH);
        ASSERT_EQ(gpu.size(), ours.size());
        int mismatched_blocks[9] = {};
        for (uint32_t b = 0; b < kBlocks; ++b) {
            const uint32_t bx = b % (kW / 4), by = b / (kW / 4);
            bool same = true;
            for (uint32_t t = 0; t < 16 && same; ++t)
                for (uint32_t c = 0; c < 4; ++c) {
                    const size_t at = (size_t(by * 4 + t / 4) * kW + bx * 4 + t % 4) * 4 + c;
                    if (int(std::lround(gpu[at] * 255.0f)) != ours[at]) same = false;
                }
            if (!same && mismatched_blocks[modes[b % modes.size()]]++ == 0)
                ADD_FAILURE() << "mode " << modes[b % modes.size()] << " block " << b << " differs";
        }
    }
}

TEST_F(BptcDecoder, Bc6hEveryModeEqualsLavapipe) {
    std::mt19937 rng(66);
    // The fourteen mode codes, then the reserved ones.
    const std::vector<uint32_t> codes = {0, 1, 2, 6, 10, 14, 18, 22, 26, 30, 3, 7, 11, 15, 19, 23, 27, 31};
    for (bool is_signed : {false, true}) {
        SCOPED_TRACE(is_signed ? "signed" : "unsigned");
        std::vector<uint8_t> blocks = random_blocks(rng, codes, false);
        std::vector<uint16_t> ours(size_t(kW) * kH * 4);
        ASSERT_TRUE(bc_decode_image(is_signed ? BC_SOFT_BC6HS : BC_SOFT_BC6HU, blocks.data(), blocks.size(), kW,
                                    kH, 1, reinterpret_cast<uint8_t*>(ours.data())));
        GpuTestImage image(is_signed ? VK_FORMAT_BC6H_SFLOAT_BLOCK : VK_FORMAT_BC6H_UFLOAT_BLOCK, kW, kH,
                           blocks.data(), blocks.size());
        std::vector<float> gpu = gpu_fetch_texels(image.view, kW, kH);
        ASSERT_EQ(gpu.size(), ours.size());
        std::map<uint32_t, int> mismatched;
        for (uint32_t b = 0; b < kBlocks; ++b) {
            const uint32_t bx = b % (kW / 4), by = b / (kW / 4);
            const uint32_t code = codes[b % codes.size()];
            bool same = true;
            for (uint32_t t = 0; t < 16 && same; ++t)
                for (uint32_t c = 0; c < 4; ++c) {
                    const size_t at = (size_t(by * 4 + t / 4) * kW + bx * 4 + t % 4) * 4 + c;
                    const float want = half_to_float(ours[at]);
                    if (std::memcmp(&gpu[at], &want, 4) != 0) same = false;
                }
            if (!same && mismatched[code]++ == 0) ADD_FAILURE() << "mode code " << code << " block " << b << " differs";
        }
    }
}

// The reserved encodings, whatever their other bits: a BC7 block without a
// mode bit is transparent black, a BC6H reserved code opaque black.
TEST(BptcReserved, DecodeToZeroBlocks) {
    uint8_t block[16];
    for (uint32_t i = 0; i < 16; ++i) block[i] = uint8_t(0xA5 + 17 * i);
    block[0] = 0;
    uint8_t rgba[6 * 6 * 4];
    std::memset(rgba, 0xEE, sizeof rgba);
    std::vector<uint8_t> four(4 * 16, 0);
    bc_decode_image(BC_SOFT_BC7, block, 16, 4, 4, 1, rgba);
    EXPECT_EQ(0, std::memcmp(rgba, four.data(), 64));
    for (uint8_t code : {19, 23, 27, 31}) {
        block[0] = uint8_t(0xE0 | code);
        uint16_t halves[16 * 4];
        bc_decode_image(BC_SOFT_BC6HU, block, 16, 4, 4, 1, reinterpret_cast<uint8_t*>(halves));
        for (uint32_t t = 0; t < 16; ++t) {
            EXPECT_EQ(0, halves[t * 4] | halves[t * 4 + 1] | halves[t * 4 + 2]) << int(code);
            EXPECT_EQ(0x3C00, halves[t * 4 + 3]) << int(code);
        }
    }
}

}  // namespace
