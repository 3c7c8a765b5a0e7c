// Texture copy plans as a table, and on the lavapipe device under validation
// the recorded copy, blit (integer: nearest) and 4x resolve with exact texels.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/device/vk_submit.h"
#include "nvn/vulkan/draw/vk_copy_rules.h"
#include "support/gpu_device.h"

namespace {

// Builds a single-level, single-layer, single-sample colour side at scale 1. Blits and filtering
// are allowed and it is marked gpu_written, so each test changes only the field it probes.
CopySide side(uint32_t w, uint32_t h, VkFormat f = VK_FORMAT_R8G8B8A8_UNORM, uint32_t nvn = 37) {
    CopySide s = {};
    s.width = w;
    s.height = h;
    s.levels = 1;
    s.layers = 1;
    s.samples = 1;
    s.format = f;
    s.aspect = VK_IMAGE_ASPECT_COLOR_BIT;
    s.nvn_format = nvn;
    s.scale_x = s.scale_y = 1.0f;
    s.can_blit = s.can_filter = 1;
    s.gpu_written = 1;
    return s;
}

TEST(CopyRules, PlansAsATable) {
    CopySide a = side(1280, 720), b = side(1280, 720);
    // Copying a 1280x720 texture rendered at scale 1.5 into another scaled one: 1920x1080 texels.
    CopySide sa = side(1920, 1080), sb = side(1920, 1080);
    // The region is in unscaled texels, 1280x720; the plan's extent is scaled by 1.5 to 1920x1080
    // and covers the whole texture.
    sa.scale_x = sa.scale_y = sb.scale_x = sb.scale_y = 1.5f;
    sa.region = sb.region = {0, 0, 0, 1280, 720, 1};
    CopyPlan p = vk_copy_plan(sa, sb, 0);
    EXPECT_EQ(p.kind, COPY_COPY);
    EXPECT_EQ(p.sw, 1920);
    EXPECT_EQ(p.sh, 1080);
    EXPECT_TRUE(p.whole);
    // A region width of 0 copies the rest of the level from x.
    a.region = {100, 0, 0, 0, 720, 1};
    b.region = {100, 0, 0, 0, 720, 1};
    p = vk_copy_plan(a, b, 0);
    EXPECT_EQ(p.kind, COPY_COPY);
    EXPECT_EQ(p.sw, 1180);
    EXPECT_FALSE(p.whole);
    // Downsample 1920x1080 -> 960x540: linear blit; into an 8-bit unsigned-integer texture: nearest.
    CopySide big = side(1920, 1080), half = side(960, 540);
    // Sides of different sizes with the last argument 1 give a blit, linear for UNORM.
    p = vk_copy_plan(big, half, 1);
    EXPECT_EQ(p.kind, COPY_BLIT);
    EXPECT_EQ(p.filter, VK_FILTER_LINEAR);
    // The R8_UINT pair gets a nearest blit.
    CopySide ibig = side(1920, 1080, VK_FORMAT_R8_UINT, 3), ihalf = side(960, 540, VK_FORMAT_R8_UINT, 3);
    p = vk_copy_plan(ibig, ihalf, 1);
    EXPECT_EQ(p.kind, COPY_BLIT);
    EXPECT_EQ(p.filter, VK_FILTER_NEAREST);
    // A format without linear filtering on the device: nearest; without blits: refused.
    CopySide nofilter = big;
    nofilter.can_filter = 0;
    EXPECT_EQ(vk_copy_plan(nofilter, half, 1).filter, VK_FILTER_NEAREST);
    CopySide noblit = half;
    noblit.can_blit = 0;
    p = vk_copy_plan(big, noblit, 1);
    EXPECT_EQ(p.kind, COPY_NOTHING);
    EXPECT_TRUE(p.refused);
    // An unsigned-integer format blits neither into a float nor into a signed one.
    p = vk_copy_plan(ibig, half, 0);
    EXPECT_EQ(p.kind, COPY_NOTHING);
    EXPECT_TRUE(p.refused);
    EXPECT_EQ(vk_copy_plan(ibig, side(960, 540, VK_FORMAT_R8_SINT, 4), 0).kind, COPY_NOTHING);
    // 4 samples into 1 of the same size resolves; into a smaller one nothing.
    CopySide ms = side(256, 256);
    // Four samples into a same-size, same-format side resolve. A smaller side or a BGRA one plans
    // nothing.
    ms.samples = 4;
    EXPECT_EQ(vk_copy_plan(ms, side(256, 256), 0).kind, COPY_RESOLVE);
    EXPECT_EQ(vk_copy_plan(ms, side(128, 128), 0).kind, COPY_NOTHING);
    EXPECT_EQ(vk_copy_plan(ms, side(256, 256, VK_FORMAT_B8G8R8A8_UNORM), 0).kind, COPY_NOTHING);
    // Depth: another depth format does nothing; a depth blit uses the depth aspect.
    CopySide d32 = side(64, 64, VK_FORMAT_D32_SFLOAT, 54), d16 = side(64, 64, VK_FORMAT_D16_UNORM, 51);
    d32.aspect = d16.aspect = VK_IMAGE_ASPECT_DEPTH_BIT;
    // Different depth formats plan nothing. A depth-stencil downsample blits only the depth aspect
    // and uses nearest even with the last argument 1.
    EXPECT_EQ(vk_copy_plan(d32, d16, 0).kind, COPY_NOTHING);
    CopySide ds = side(64, 64, VK_FORMAT_D24_UNORM_S8_UINT, 53), ds2 = side(32, 32, VK_FORMAT_D24_UNORM_S8_UINT, 53);
    ds.aspect = ds2.aspect = VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
    p = vk_copy_plan(ds, ds2, 1);
    EXPECT_EQ(p.kind, COPY_BLIT);
    EXPECT_EQ(p.src_aspect, (VkImageAspectFlags)VK_IMAGE_ASPECT_DEPTH_BIT);
    EXPECT_EQ(p.filter, VK_FILTER_NEAREST);
    // Negative regions, levels out of range and empty extents are left out.
    CopySide neg = side(64, 64);
    // x = -8 is refused, level 1 of a one-level side plans nothing, and x = 64 with width 0 leaves
    // an empty extent.
    neg.region = {-8, 0, 0, 16, 16, 1};
    p = vk_copy_plan(neg, side(64, 64), 0);
    EXPECT_EQ(p.kind, COPY_NOTHING);
    EXPECT_TRUE(p.refused);
    CopySide lv = side(64, 64);
    lv.level = 1;
    EXPECT_EQ(vk_copy_plan(lv, side(64, 64), 0).kind, COPY_NOTHING);
    CopySide past = side(64, 64);
    past.region = {64, 0, 0, 0, 0, 1};
    EXPECT_EQ(vk_copy_plan(past, side(64, 64), 0).kind, COPY_NOTHING);
    // Copy aliases: identical single-level depth textures only.
    d16.gpu_written = 1;
    CopySide d16b = d16;
    EXPECT_TRUE(vk_copy_alias_eligible(d16, d16b));
    d16b.presented = 1;
    EXPECT_FALSE(vk_copy_alias_eligible(d16, d16b));
    EXPECT_FALSE(vk_copy_alias_eligible(side(64, 64), side(64, 64)));
    EXPECT_FALSE(vk_copy_alias_eligible(d32, d16));
}

// An image and its VMA allocation, kept so TearDown can free both.
struct TestImage {
    VkImage image;
    VmaAllocation mem;
};

// Creates a 2D, one-level image usable for transfers, adding colour-attachment use when
// multisampled. It records a move from UNDEFINED to GENERAL on the main command buffer, so later
// recorded copies, clears and reads use the GENERAL layout.
TestImage make_image(uint32_t w, uint32_t h, VkFormat f, VkSampleCountFlagBits samples) {
    VkImageCreateInfo ci = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ci.imageType = VK_IMAGE_TYPE_2D;
    ci.format = f;
    ci.extent = {w, h, 1};
    ci.mipLevels = 1;
    ci.arrayLayers = 1;
    ci.samples = samples;
    ci.tiling = VK_IMAGE_TILING_OPTIMAL;
    ci.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
               (samples > 1 ? VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT : 0);
    VmaAllocationCreateInfo ai = {};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    TestImage t;
    VK_CHECK(vmaCreateImage(g_vk.vma, &ci, &ai, &t.image, &t.mem, nullptr));
    VkImageMemoryBarrier b = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    b.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = t.image;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdPipelineBarrier(vk_cmd_main(), VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0,
                         nullptr, 0, nullptr, 1, &b);
    return t;
}

// Stages the bytes in the upload ring at 16-byte alignment and records a whole-level copy; it runs
// at the next flush.
void fill(const TestImage& t, uint32_t w, uint32_t h, const std::vector<uint8_t>& bytes) {
    RingSpan s = vk_ring_upload(bytes.data(), bytes.size(), 16);
    VkBufferImageCopy r = {s.offset, 0, 0, {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1}, {0, 0, 0}, {w, h, 1}};
    vkCmdCopyBufferToImage(vk_cmd_main(), s.buffer, t.image, VK_IMAGE_LAYOUT_GENERAL, 1, &r);
}

// Records a full barrier so earlier recorded work completes before the copy out. It then flushes,
// waits and copies the host bytes.
std::vector<uint8_t> read(const TestImage& t, uint32_t w, uint32_t h, uint32_t texel) {
    VkCommandBuffer cb = vk_cmd_main();
    vk_cmd_full_barrier(cb);
    RingSpan rb = vk_readback_buffer((uint64_t)w * h * texel);
    VkBufferImageCopy r = {0, 0, 0, {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1}, {0, 0, 0}, {w, h, 1}};
    vkCmdCopyImageToBuffer(cb, t.image, VK_IMAGE_LAYOUT_GENERAL, rb.buffer, 1, &r);
    vk_flush_and_wait();
    const uint8_t* p = vk_readback_buffer((uint64_t)w * h * texel).host;
    return std::vector<uint8_t>(p, p + (size_t)w * h * texel);
}

class CopyDevice : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(gpu_device_up());
    }
    // Waits before destroying images so no recorded command still uses them, then requires that
    // validation logged no messages.
    void TearDown() override {
        vk_flush_and_wait();
        for (TestImage& t : images) vmaDestroyImage(g_vk.vma, t.image, t.mem);
        images.clear();
        EXPECT_EQ(g_vk.message_logs.load(), 0u);
    }
    // Returns a copy of the handles; the vector keeps them for TearDown.
    TestImage image(uint32_t w, uint32_t h, VkFormat f, VkSampleCountFlagBits s = VK_SAMPLE_COUNT_1_BIT) {
        images.push_back(make_image(w, h, f, s));
        return images.back();
    }
    std::vector<TestImage> images;
};

TEST_F(CopyDevice, RegionCopyMovesExactTexels) {
    TestImage a = image(64, 64, VK_FORMAT_R8G8B8A8_UNORM), b = image(64, 64, VK_FORMAT_R8G8B8A8_UNORM);
    std::vector<uint8_t> src(64 * 64 * 4), zero(64 * 64 * 4, 0);
    // i*31 + 7 gives neighbouring bytes distinct values, so a shifted copy would show.
    for (size_t i = 0; i < src.size(); i++) src[i] = (uint8_t)(i * 31 + 7);
    fill(a, 64, 64, src);
    fill(b, 64, 64, zero);
    CopySide s = side(64, 64), d = side(64, 64);
    // A 32x16 block from (16, 8) goes to (0, 40); destination (0, 40) must hold source (16, 8).
    s.region = {16, 8, 0, 32, 16, 1};
    d.region = {0, 40, 0, 32, 16, 1};
    CopyPlan p = vk_copy_plan(s, d, 0);
    ASSERT_EQ(p.kind, COPY_COPY);
    vk_copy_record(vk_cmd_main(), a.image, b.image, s, d, p);
    std::vector<uint8_t> got = read(b, 64, 64, 4);
    for (int y = 0; y < 64; y++)
        for (int x = 0; x < 64; x++) {
            bool inside = x < 32 && y >= 40 && y < 56;
            // Destination row y maps to source row y - 40 + 8 and column x to x + 16.
            const uint8_t* want = inside ? &src[((y - 40 + 8) * 64 + x + 16) * 4] : &zero[0];
            ASSERT_EQ(memcmp(&got[(y * 64 + x) * 4], want, 4), 0) << x << "," << y;
        }
}

// Each source texel holds 3x. Halving 64 to 32 with nearest, destination 0 takes source 1 (value
// 3) and destination 31 takes source 63 (value 189).
TEST_F(CopyDevice, IntegerBlitIsNearest) {
    TestImage a = image(64, 4, VK_FORMAT_R8_UINT), b = image(32, 2, VK_FORMAT_R8_UINT);
    std::vector<uint8_t> src(64 * 4);
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 64; x++) src[y * 64 + x] = (uint8_t)(x * 3);
    fill(a, 64, 4, src);
    CopySide s = side(64, 4, VK_FORMAT_R8_UINT, 3), d = side(32, 2, VK_FORMAT_R8_UINT, 3);
    CopyPlan p = vk_copy_plan(s, d, 1);
    ASSERT_EQ(p.kind, COPY_BLIT);
    ASSERT_EQ(p.filter, VK_FILTER_NEAREST);
    vk_copy_record(vk_cmd_main(), a.image, b.image, s, d, p);
    std::vector<uint8_t> got = read(b, 32, 2, 1);
    // Destination texel i takes the source texel under its centre: 2i + 1.
    for (int x = 0; x < 32; x++) EXPECT_EQ(got[x], (uint8_t)((2 * x + 1) * 3)) << x;
}

// The 4-sample image is cleared to one colour, so the resolve must give it at every texel.
TEST_F(CopyDevice, FourSamplesResolve) {
    TestImage ms = image(32, 32, VK_FORMAT_R8G8B8A8_UNORM, VK_SAMPLE_COUNT_4_BIT);
    TestImage one = image(32, 32, VK_FORMAT_R8G8B8A8_UNORM);
    VkClearColorValue c = {{0.2f, 0.4f, 0.6f, 1.0f}};
    VkImageSubresourceRange range = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdClearColorImage(vk_cmd_main(), ms.image, VK_IMAGE_LAYOUT_GENERAL, &c, 1, &range);
    CopySide s = side(32, 32), d = side(32, 32);
    s.samples = 4;
    CopyPlan p = vk_copy_plan(s, d, 0);
    ASSERT_EQ(p.kind, COPY_RESOLVE);
    vk_copy_record(vk_cmd_main(), ms.image, one.image, s, d, p);
    std::vector<uint8_t> got = read(one, 32, 32, 4);
    // 0.2, 0.4 and 0.6 times 255 give 51, 102 and 153.
    const uint8_t want[4] = {51, 102, 153, 255};
    for (int i = 0; i < 32 * 32; i++) ASSERT_EQ(memcmp(&got[i * 4], want, 4), 0) << i;
}

}  // namespace
