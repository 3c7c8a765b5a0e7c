// Texture views on lavapipe under validation: the cache, the shader's wanted
// type reconciled with the image's (zero images on a mismatch), swizzles
// with alpha one as sampled, view formats the image cannot take, null
// images, and depth copies of colour textures.
#include "nvn/vulkan/textures/vk_image_view.h"

#include <gtest/gtest.h>

#include <cstring>

#include "nvn/texture_layout.h"
#include "nvn/texture_view.h"
#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/device/vk_submit.h"
#include "nvn/vulkan/textures/vk_texture.h"
#include "nvn/vulkan/textures/vk_texture_upload.h"
#include "nvn/vulkan/vk_calls.h"
#include "runtime/nvn/vulkan/textures/gpu_fetch.h"
#include "runtime/nvn/vulkan/textures/texture_fixture.h"
#include "support/gpu_device.h"
#include "support/guest_memory.h"
#include "support/test_output.h"

namespace {

constexpr uint64_t kStorage = 0x7110000000ull;

class VkImageViews : public testing::Test {
protected:
    void SetUp() override {
        reserve_guest();
        ASSERT_NO_FATAL_FAILURE(gpu_device_up());
    }
    void TearDown() override {
        vk_flush_and_wait();
        EXPECT_EQ(g_vk.message_logs.load(), 0u);
    }
};

TEST_F(VkImageViews, WantedTypesAgainstImageTypes) {
    struct Case {
        TextureDesc d;
        uint32_t wanted;
        bool null;  // the zero image of the wanted type
        bool logged;
    };
    const Case cases[] = {
        {{1, 37, 8, 8}, 4, false, false},            // 2D as 2D array: one layer
        {{4, 37, 8, 8, 3}, 1, false, false},         // 2D array as 2D: its base layer
        {{4, 37, 8, 8, 12}, 5, false, false},        // square array of 12 as cube array
        {{4, 37, 8, 8, 5}, 3, true, true},           // 5 layers as a cube: mismatch
        {{1, 37, 8, 8}, 2, true, true},              // 2D as 3D: mismatch
        {{1, 37, 8, 8, 1, 1, 4}, 1, true, false},    // multisampled: never sampled
        {{8, 37, 8, 8}, 3, false, false},            // cube as cube
        {{0, 37, 8, 1}, 6, false, false},            // 1D as 1D array
    };
    uint64_t address = kStorage;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "target " << c.d.target << " wanted " << c.wanted);
        HostTexture t = make_texture(c.d, address);
        address += 0x100000;
        VkImageView v = VK_NULL_HANDLE;
        std::string log = stderr_of([&] { v = vk_texture_for_type(&t, nullptr, false, c.wanted); });
        ASSERT_NE(VK_NULL_HANDLE, v);
        EXPECT_EQ(c.null, v == vk_null_view(c.wanted));
        EXPECT_EQ(c.logged, log.find("[tex] type mismatch: want") != std::string::npos) << log;
        vk_texture_release(&t);
    }
}

TEST_F(VkImageViews, OneViewPerShapeAndTheZeroImageReadsZero) {
    HostTexture t = make_texture(TextureDesc{1, 37, 8, 8}, kStorage + 0x1000000);
    const uint64_t before = vk_views_created();
    VkImageView v = vk_texture_for_type(&t, nullptr, false, 1);
    EXPECT_EQ(v, vk_texture_for_type(&t, nullptr, false, 1));
    EXPECT_EQ(before + 1, vk_views_created());
    // Dropping the image's views raises the generation.
    const uint32_t generation = vk_view_generation();
    vk_texture_release(&t);
    EXPECT_GT(vk_view_generation(), generation);
    std::vector<float> zeros = gpu_fetch_texels(vk_null_view(1), 1, 1);
    EXPECT_EQ(std::vector<float>(4, 0.0f), zeros);
}

TEST_F(VkImageViews, SwizzlesLevelsAndFormats) {
    // RGB8 reads alpha as one, also through a swizzle of (A, A, A, A).
    HostTexture rgb = make_texture(TextureDesc{1, 25, 8, 8, 1, 2}, kStorage + 0x2000000);
    for (uint64_t i = 0; i < blocklinear_size(&rgb.layout); ++i) guest(rgb.address)[i] = uint8_t(i * 7);
    std::vector<float> plain = gpu_fetch_texels(vk_texture_for_type(&rgb, nullptr, false, 1), 8, 8);
    for (size_t i = 3; i < plain.size(); i += 4) ASSERT_EQ(1.0f, plain[i]);
    memset(rgb.swizzle, 5, 4);
    std::vector<float> alpha = gpu_fetch_texels(vk_texture_for_type(&rgb, nullptr, false, 1), 8, 8);
    EXPECT_EQ(std::vector<float>(8 * 8 * 4, 1.0f), alpha);
    memset(rgb.swizzle, 0, 4);

    // A view of level 1 (count 0: to the last), and a base level past the
    // last clamped to it: both the same 4 x 4 level.
    NvnTextureView view = {};
    view.present = NVN_VIEW_LEVELS;
    view.base_level = 1;
    VkImageView level1 = vk_texture_for_type(&rgb, &view, false, 1);
    view.base_level = 7;
    EXPECT_EQ(level1, vk_texture_for_type(&rgb, &view, false, 1));
    EXPECT_EQ(plain[0], gpu_fetch_texels(vk_texture_for_type(&rgb, nullptr, false, 1), 1, 1)[0]);

    // A view format the image can take is used; one it cannot take (a
    // compressed format over RGBA8) keeps the image's own.
    NvnTextureView as = {};
    as.present = NVN_VIEW_FORMAT;
    as.format = 56;  // RGBA8 sRGB over an RGBA8 image: fine
    HostTexture rgba = make_texture(TextureDesc{1, 37, 8, 8}, kStorage + 0x2100000);
    EXPECT_NE(VK_NULL_HANDLE, vk_texture_for_type(&rgba, &as, false, 1));
    VkImageView own = vk_texture_for_type(&rgba, nullptr, false, 1);
    as.format = 68;  // BC3: not for this image
    const uint64_t before = vk_views_created();
    EXPECT_EQ(own, vk_texture_for_type(&rgba, &as, false, 1));
    EXPECT_EQ(before, vk_views_created());
    vk_texture_release(&rgb);
    vk_texture_release(&rgba);
}

TEST_F(VkImageViews, DepthComparisonReadsADepthCopyOfTheColour) {
    HostTexture t = make_texture(TextureDesc{1, 10, 8, 4}, kStorage + 0x3000000);  // R32F
    for (uint32_t i = 0; i < 32; ++i) {
        const float v = float(i) / 32.0f;
        memcpy(guest(t.address) + 4 * i, &v, 4);
    }
    EXPECT_EQ(VK_NULL_HANDLE, vk_depth_compare_view(&t));  // no record yet
    vk_texture_get(&t, false);
    VkImageView depth = VK_NULL_HANDLE;
    std::string log = stderr_of([&] { depth = vk_depth_compare_view(&t); });
    ASSERT_NE(VK_NULL_HANDLE, depth);
    EXPECT_NE(log.find("[vk] 8x4 colour texture sampled with depth comparison: through a depth copy"),
              std::string::npos)
        << log;
    EXPECT_EQ(depth, vk_depth_compare_view(&t));
    std::vector<float> got = gpu_fetch_texels(depth, 8, 4);
    const std::vector<uint8_t> colour = naive_deswizzle(guest(t.address), 32, 4, 1, 0, 0);
    for (uint32_t i = 0; i < 32; ++i) {
        float want;
        memcpy(&want, colour.data() + 4 * i, 4);
        EXPECT_EQ(want, got[4 * i]) << i;
    }
    HostTexture rgba = make_texture(TextureDesc{1, 37, 8, 4}, kStorage + 0x3100000);
    vk_texture_get(&rgba, false);
    EXPECT_EQ(VK_NULL_HANDLE, vk_depth_compare_view(&rgba));
    vk_texture_release(&t);
    vk_texture_release(&rgba);
}

}  // namespace
