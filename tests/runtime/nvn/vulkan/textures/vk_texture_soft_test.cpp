// Software-decoded textures on lavapipe: with RAVOVE_BC_SOFT set (before the
// first BCn texture of the process) BCn textures become uncompressed images
// filled by the software decoders, decoded in bands when large; ASTC, which
// lavapipe cannot sample, always is.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>

#include "nvn/texture_layout.h"
#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/device/vk_submit.h"
#include "nvn/vulkan/textures/astc_decoder.h"
#include "nvn/vulkan/textures/bc_decoder.h"
#include "nvn/vulkan/textures/vk_texture.h"
#include "nvn/vulkan/textures/vk_texture_upload.h"
#include "nvn/vulkan/vk_calls.h"
#include "runtime/nvn/vulkan/textures/texture_fixture.h"
#include "support/gpu_device.h"
#include "support/guest_memory.h"

namespace {

// Base guest address for this file's textures: the BC cases start here and step forward, and the
// ASTC case sits 0x4000000 above it, so the textures do not overlap.
constexpr uint64_t kStorage = 0x7120000000ull;

// SetUp sets the software-decode switch before any texture in the test body is created. TearDown
// waits for the GPU before checking the message counter, so messages from work still in flight are
// counted.
class VkTextureSoft : public testing::Test {
protected:
    void SetUp() override {
        // The third argument 1 replaces any value already in the environment with "1".
        setenv("RAVOVE_BC_SOFT", "1", 1);
        reserve_guest();
        // A fatal failure in SetUp makes gtest skip the test body, so no case runs without a
        // device.
        ASSERT_NO_FATAL_FAILURE(gpu_device_up());
    }
    void TearDown() override {
        vk_flush_and_wait();
        EXPECT_EQ(g_vk.message_logs.load(), 0u);
    }
};

// Level 0 of a texture in guest memory as packed blocks.
std::vector<uint8_t> level0_blocks(const HostTexture& t) {
    // Reads level 0 with depth 1 as row-major packed blocks, the input the software decoders take.
    // For example, the 2048x2304 BC1 case has 512 blocks of 8 bytes per row, so rows are 4096
    // bytes, over 576 block rows.
    const BlockLinearLevel g = blocklinear_level_offset(&t.layout, 0);
    return naive_deswizzle(guest(t.address), g.width_blocks * t.layout.format->bytes, g.rows, 1,
                           g.block_height_log2, g.block_depth_log2);
}

// For each case, random guest bytes become a texture. The backend's image format and bc_kind must
// match the table, and the readback must equal a CPU decode of the same guest blocks.
TEST_F(VkTextureSoft, BcTexturesAreDecodedInSoftware) {
    struct Case {
        uint32_t nvn;
        VkFormat image;
        uint32_t w, h;
    };
    const Case cases[] = {
        {68, VK_FORMAT_R8G8B8A8_UNORM, 36, 20},        // BC3
        {72, VK_FORMAT_R8G8B8A8_SRGB, 16, 8},          // BC3 sRGB
        {74, VK_FORMAT_R8G8B8A8_SNORM, 12, 12},        // signed BC4
        {77, VK_FORMAT_R8G8B8A8_UNORM, 20, 12},        // BC7
        {80, VK_FORMAT_R16G16B16A16_SFLOAT, 12, 8},    // BC6H unsigned
        // 18 MiB of texels: decoded and copied in two bands.
        {65, VK_FORMAT_R8G8B8A8_UNORM, 2048, 2304},
    };
    uint64_t address = kStorage;
    // A fixed seed makes every block's contents the same on each run, so a mismatch can be
    // reproduced.
    std::mt19937 rng(3);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "nvn format " << c.nvn);
        HostTexture t = make_texture(TextureDesc{1, c.nvn, c.w, c.h}, address);
        const uint64_t size = blocklinear_size(&t.layout);
        for (uint64_t i = 0; i < size; ++i) guest(address)[i] = uint8_t(rng());
        BackendTexture* r = vk_texture_get(&t, false);
        EXPECT_EQ(uint32_t(c.image), r->format);
        EXPECT_EQ(bc_soft_kind(c.nvn), r->bc_kind);
        const std::vector<uint8_t> blocks = level0_blocks(t);
        const uint32_t texel = bc_soft_texel_bytes(r->bc_kind);
        // The reference holds w*h texels of the kind's size. For example, the 36x20 BC3 case with
        // 4-byte RGBA8 texels needs 2880 bytes.
        std::vector<uint8_t> want(size_t(c.w) * c.h * texel);
        bc_decode_image(r->bc_kind, blocks.data(), blocks.size(), c.w, c.h, 1, want.data());
        // EXPECT_TRUE on == reports only pass or fail, so a mismatch in the multi-megabyte case
        // does not print both vectors.
        EXPECT_TRUE(want == read_level(r, VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, texel));
        vk_texture_release(&t);
        // The next address is rounded up to a 64 KiB boundary; for example, a size of 0x12345
        // moves the address by 0x20000.
        address += (size + 0xFFFF) & ~0xFFFFull;
    }
}

TEST_F(VkTextureSoft, AstcIsDecodedInSoftware) {
    // ASTC 8x6 blocks divide 40x30 exactly, giving 5x5 blocks. The backend records the block size
    // and samples RGBA8.
    HostTexture t = make_texture(TextureDesc{1, 127, 40, 30}, kStorage + 0x4000000);  // ASTC 8x6
    const uint64_t size = blocklinear_size(&t.layout);
    std::mt19937 rng(8);
    for (uint64_t i = 0; i < size; ++i) guest(t.address)[i] = uint8_t(rng());
    BackendTexture* r = vk_texture_get(&t, false);
    EXPECT_EQ(uint32_t(VK_FORMAT_R8G8B8A8_UNORM), r->format);
    EXPECT_EQ(8, r->astc_block_width);
    EXPECT_EQ(6, r->astc_block_height);
    const std::vector<uint8_t> blocks = level0_blocks(t);
    // 40*30 texels at 4 bytes each gives 4800 bytes.
    std::vector<uint8_t> want(40 * 30 * 4);
    astc_decode_image(blocks.data(), blocks.size(), 40, 30, 8, 6, false, want.data());
    EXPECT_EQ(want, read_level(r, VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 4));
    vk_texture_release(&t);
}

}  // namespace
