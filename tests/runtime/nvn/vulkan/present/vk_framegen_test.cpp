// Frame generation's passes on lavapipe under the validation layer: the
// in-between frame of identical frames, of two flat colours, of a scene cut
// and of a moving pattern.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/device/vk_submit.h"
#include "nvn/vulkan/present/framegen.h"
#include "nvn/vulkan/present/vk_post.h"
#include "support/gpu_device.h"
#include "support/test_files.h"

namespace {

class Framegen : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path.empty());
        ASSERT_NE(getcwd(old, sizeof old), nullptr);
        ASSERT_EQ(chdir(dir.path.c_str()), 0);
        ASSERT_NO_FATAL_FAILURE(gpu_device_up());
    }
    void TearDown() override {
        EXPECT_EQ(g_vk.message_logs.load(), 0u);
        ASSERT_EQ(chdir(old), 0);
    }
    TempDir dir;
    char old[4096];
};

constexpr uint32_t W = 128, H = 64;
typedef std::vector<uint8_t> Pixels;

void fill(PostImage* img, const Pixels& px) {
    RingSpan span = vk_ring_upload(px.data(), px.size(), 16);
    VkCommandBuffer cmd = vk_cmd_main();
    vk_cmd_full_barrier(cmd);
    VkBufferImageCopy region = {};
    region.bufferOffset = span.offset;
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {img->width, img->height, 1};
    vkCmdCopyBufferToImage(cmd, span.buffer, img->image, VK_IMAGE_LAYOUT_GENERAL, 1, &region);
}

// The in-between frame of prev and cur (a fresh chain each time).
Pixels between(const Pixels& prev, const Pixels& cur) {
    PostImage* a = vk_history_image(0, W, H);
    PostImage* b = vk_history_image(1, W, H);
    fill(a, prev);
    fill(b, cur);
    PostImage* out = vk_post_image(VK_POST_SMAA_OUT, W, H, VK_FORMAT_R8G8B8A8_UNORM);
    vk_framegen_into(vk_cmd_main(), a, b, 0.5f, true, out);
    Pixels px(W * H * 4);
    vk_post_image_read(out, px.data());
    return px;
}

template <class F>
Pixels picture(F f) {
    Pixels px(W * H * 4);
    for (uint32_t y = 0; y < H; ++y)
        for (uint32_t x = 0; x < W; ++x) {
            uint8_t* p = &px[(y * W + x) * 4];
            f((int)x, (int)y, p);
            p[3] = 255;
        }
    return px;
}

// Blobs of 16 x 16 with their own grey each, shifted right by dx pixels.
Pixels blobs(int dx) {
    std::vector<uint8_t> level(64);
    std::mt19937 rng(8);
    for (uint8_t& v : level) v = uint8_t(40 + rng() % 180);
    return picture([&](int x, int y, uint8_t* p) {
        int sx = x - dx + 64;  // a pattern that goes on past the left side
        uint8_t v = level[(sx / 16 % 16) + (y / 16) * 16];
        p[0] = p[1] = p[2] = v;
    });
}

TEST_F(Framegen, IdenticalFramesGiveThatFrame) {
    Pixels f = blobs(0);
    Pixels got = between(f, f);
    EXPECT_EQ(got, f);
}

TEST_F(Framegen, TwoFlatColoursGiveTheirAverage) {
    Pixels a = picture([](int, int, uint8_t* p) { p[0] = 100, p[1] = 120, p[2] = 90; });
    Pixels b = picture([](int, int, uint8_t* p) { p[0] = 106, p[1] = 124, p[2] = 95; });
    Pixels got = between(a, b);
    int worst = 0;
    for (size_t i = 0; i < got.size(); i += 4)
        for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(2 * got[i + c] - (a[i + c] + b[i + c])));
    EXPECT_LE(worst, 2) << "twice the difference from the average";
}

TEST_F(Framegen, ASceneCutShowsThePreviousImage) {
    Pixels a = blobs(0);
    Pixels b = picture([](int x, int y, uint8_t* p) { p[0] = p[1] = p[2] = uint8_t(((x / 4 + y / 4) & 1) ? 250 : 5); });
    EXPECT_EQ(between(a, b), a);
}

TEST_F(Framegen, APatternMovedEightPixelsAppearsMovedFour) {
    Pixels prev = blobs(0), cur = blobs(8), half = blobs(4);
    Pixels got = between(prev, cur);
    // Inside (16 pixels from the sides) the in-between frame is the pattern
    // moved by 4; the plain average (no motion) would be far off.
    double err = 0, avg_err = 0;
    int n = 0;
    for (uint32_t y = 16; y < H - 16; ++y)
        for (uint32_t x = 16; x < W - 16; ++x) {
            size_t i = (y * W + x) * 4;
            err += std::abs(got[i] - half[i]);
            avg_err += std::abs((prev[i] + cur[i]) / 2.0 - half[i]);
            ++n;
        }
    err /= n;
    avg_err /= n;
    printf("moved pattern: mean error %.2f (plain average %.2f)\n", err, avg_err);
    EXPECT_LT(err, 2.0);
    EXPECT_GT(avg_err, 5.0);  // the fixture does tell the two apart
}

}  // namespace
