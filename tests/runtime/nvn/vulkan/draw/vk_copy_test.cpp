// Texture copies through vk_copy_texture on lavapipe under validation, in
// both memory modes, on real backend textures: copies between levels and
// regions, the rest of a level for a width of 0, integer blits nearest and
// linear downsamples, 4x resolves, render-scaled regions, depth copies,
// regions and formats that are left out and counted, and what the copy does
// to the presented chain and the feedback snapshots. Exact texels.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "nvn/host_commands.h"
#include "nvn/host_texture.h"
#include "nvn/texture_view.h"
#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/device/vk_submit.h"
#include "nvn/vulkan/draw/vk_copy.h"
#include "nvn/vulkan/draw/vk_feedback.h"
#include "nvn/vulkan/exec/vk_copy_alias.h"
#include "nvn/vulkan/exec/vk_exec.h"
#include "nvn/vulkan/textures/vk_texture.h"
#include "nvn/vulkan/textures/vk_texture_patch.h"
#include "nvn/vulkan/textures/vk_texture_upload.h"
#include "nvn/vulkan/vk_calls.h"
#include "runtime/nvn/vulkan/textures/texture_fixture.h"
#include "support/gpu_device.h"
#include "support/guest_memory.h"

namespace {

constexpr uint32_t kRgba8 = 37, kR8ui = 3, kD16 = 50, kD32f = 52;

class VkCopy : public testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        reserve_guest();
        ASSERT_NO_FATAL_FAILURE(gpu_device_up_in_mode(GetParam()));
    }
    void TearDown() override {
        vk_flush_and_wait();
        for (HostTexture* t : made) {
            vk_texture_release(t);
            delete t;
        }
        made.clear();
        vk_textures_released_run();
        vk_render_scale_set(1.0f, 1.0f);
        EXPECT_EQ(g_vk.message_logs.load(), 0u);
    }
    // A texture without guest storage whose image exists (written by the GPU).
    HostTexture* texture(const TextureDesc& d) {
        HostTexture* t = new HostTexture(make_texture(d, 0));
        made.push_back(t);
        vk_texture_get_for_write(t);
        return t;
    }
    std::vector<HostTexture*> made;
};

uint32_t aspect_of(const BackendTexture* b) {
    return (b->aspect & VK_IMAGE_ASPECT_DEPTH_BIT) ? (uint32_t)VK_IMAGE_ASPECT_DEPTH_BIT : b->aspect;
}

// Writes bytes into one level of the texture's image.
void fill(HostTexture* t, uint32_t level, const std::vector<uint8_t>& bytes) {
    const BackendTexture* b = t->backend;
    uint32_t w = b->width >> level, h = b->height >> level;
    RingSpan s = vk_ring_upload(bytes.data(), bytes.size(), 16);
    VkCommandBuffer cb = vk_cmd_main();
    vk_cmd_full_barrier(cb);
    VkBufferImageCopy r = {s.offset, 0, 0, {aspect_of(b), level, 0, 1}, {0, 0, 0}, {w ? w : 1, h ? h : 1, 1}};
    vkCmdCopyBufferToImage(cb, s.buffer, b->image, VK_IMAGE_LAYOUT_GENERAL, 1, &r);
}

std::vector<uint8_t> pattern(uint32_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    for (uint32_t i = 0; i < n; i++) v[i] = (uint8_t)(i * 13 + seed * 71 + (i >> 8));
    return v;
}

HostTextureRef ref(HostTexture* t, NvnCopyRegion region, int level = -1) {
    HostTextureRef r = {};
    r.texture = t;
    r.region = region;
    if (level >= 0) {
        r.has_view = 1;
        r.view.present = NVN_VIEW_LEVELS;
        r.view.base_level = (uint16_t)level;
    }
    return r;
}

// Every texel of the destination level: inside the box it holds the source
// texel at (x - dx + sx, y - dy + sy), outside it the old value.
void expect_box(const std::vector<uint8_t>& got, const std::vector<uint8_t>& old, uint32_t w, uint32_t h,
                const std::vector<uint8_t>& src, uint32_t sw, int sx, int sy, int dx, int dy, int bw, int bh,
                uint32_t texel) {
    ASSERT_EQ(got.size(), (size_t)w * h * texel);
    for (int y = 0; y < (int)h; y++)
        for (int x = 0; x < (int)w; x++) {
            bool in = x >= dx && x < dx + bw && y >= dy && y < dy + bh;
            const uint8_t* want = in ? &src[((size_t)(y - dy + sy) * sw + (x - dx + sx)) * texel]
                                     : &old[((size_t)y * w + x) * texel];
            ASSERT_EQ(memcmp(&got[((size_t)y * w + x) * texel], want, texel), 0) << x << "," << y;
        }
}

TEST_P(VkCopy, CopiesAsATable) {
    struct Case {
        const char* what;
        TextureDesc s, d;
        int s_level, d_level;
        NvnCopyRegion sr, dr;
        uint32_t stexel, texel;  // bytes per texel of the source and the destination
        int sx, sy, dx, dy, bw, bh;  // the box expected in the destination (bw 0: nothing)
        const char* counter;          // "copies", "nothing" or "refused"
    };
    const Case cases[] = {
        {"region between levels", {1, kRgba8, 32, 32, 1, 2}, {1, kRgba8, 16, 16}, 1, -1, {2, 3, 0, 8, 6, 1},
         {4, 5, 0, 8, 6, 1}, 4, 4, 2, 3, 4, 5, 8, 6, "copies"},
        {"width 0: the rest of the level from x", {1, kRgba8, 16, 16}, {1, kRgba8, 16, 16}, -1, -1,
         {10, 0, 0, 0, 4, 1}, {10, 8, 0, 0, 4, 1}, 4, 4, 10, 0, 10, 8, 6, 4, "copies"},
        {"depth region", {1, kD32f, 16, 16}, {1, kD32f, 16, 16}, -1, -1, {0, 0, 0, 8, 8, 1}, {8, 8, 0, 8, 8, 1},
         4, 4, 0, 0, 8, 8, 8, 8, "copies"},
        {"depth into another depth format", {1, kD32f, 16, 16}, {1, kD16, 16, 16}, -1, -1, {0, 0, 0, 8, 8, 1},
         {0, 0, 0, 8, 8, 1}, 4, 2, 0, 0, 0, 0, 0, 0, "nothing"},
        {"level past the last", {1, kRgba8, 16, 16}, {1, kRgba8, 16, 16}, 1, -1, {0, 0, 0, 4, 4, 1},
         {0, 0, 0, 4, 4, 1}, 4, 4, 0, 0, 0, 0, 0, 0, "nothing"},
        {"negative region", {1, kRgba8, 16, 16}, {1, kRgba8, 16, 16}, -1, -1, {-4, 0, 0, 8, 8, 1},
         {0, 0, 0, 8, 8, 1}, 4, 4, 0, 0, 0, 0, 0, 0, "refused"},
        {"unsigned integer into float", {1, kR8ui, 16, 16}, {1, 1, 8, 8}, -1, -1, {0, 0, 0, 0, 0, 1},
         {0, 0, 0, 0, 0, 1}, 1, 1, 0, 0, 0, 0, 0, 0, "refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HostTexture* s = texture(c.s);
        HostTexture* d = texture(c.d);
        uint32_t sl = c.s_level < 0 ? 0 : c.s_level, dl = c.d_level < 0 ? 0 : c.d_level;
        uint32_t sw = s->backend->width >> sl, sh = s->backend->height >> sl;
        uint32_t dw = d->backend->width >> dl, dh = d->backend->height >> dl;
        std::vector<uint8_t> src = pattern(sw * sh * c.stexel, 1), old = pattern(dw * dh * c.texel, 2);
        if (c.s.format == kD32f)  // depth values inside 0..1
            for (uint32_t i = 0; i < sw * sh; i++) {
                float v = (float)i / 1024.0f;
                memcpy(&src[i * 4], &v, 4);
            }
        if (c.d.format == kD32f || c.d.format == kD16)
            for (uint32_t i = 0; i < dw * dh * c.texel; i++) old[i] = c.d.format == kD16 ? (uint8_t)i : 0;
        if (sl < s->backend->levels) fill(s, sl, src);
        fill(d, dl, old);
        VkCopyStats before = vk_copy_stats();
        HostTextureRef a = ref(s, c.sr, c.s_level), b = ref(d, c.dr, c.d_level);
        vk_copy_texture(&a, &b, 0);
        VkCopyStats after = vk_copy_stats();
        uint64_t copies = after.copies - before.copies, nothing = after.nothing - before.nothing,
                 refused = after.refused - before.refused;
        EXPECT_EQ(copies, strcmp(c.counter, "copies") == 0 ? 1u : 0u);
        EXPECT_EQ(nothing, strcmp(c.counter, "nothing") == 0 ? 1u : 0u);
        EXPECT_EQ(refused, strcmp(c.counter, "refused") == 0 ? 1u : 0u);
        std::vector<uint8_t> got = read_level(d->backend, aspect_of(d->backend), dl, 0, c.texel);
        expect_box(got, old, dw, dh, src, sw, c.sx, c.sy, c.dx, c.dy, c.bw, c.bh, c.texel);
    }
}

TEST_P(VkCopy, BlitsIntegerNearestAndDownsamplesLinear) {
    // 8-bit unsigned integers: nearest even when the copy asks for a filter.
    HostTexture* s = texture({1, kR8ui, 16, 4});
    HostTexture* d = texture({1, kR8ui, 8, 2});
    std::vector<uint8_t> src(16 * 4);
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 16; x++) src[y * 16 + x] = (uint8_t)(x * 5 + y * 100);
    fill(s, 0, src);
    HostTextureRef a = ref(s, {}), b = ref(d, {});
    VkCopyStats before = vk_copy_stats();
    vk_copy_texture(&a, &b, 1);
    EXPECT_EQ(vk_copy_stats().blits, before.blits + 1);
    std::vector<uint8_t> got = read_level(d->backend, VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1);
    for (int y = 0; y < 2; y++)
        for (int x = 0; x < 8; x++) EXPECT_EQ(got[y * 8 + x], src[(2 * y + 1) * 16 + 2 * x + 1]) << x << "," << y;

    // RGBA8 halved with the linear filter: each texel the mean of its 2x2
    // (0 and 255 columns: 127 or 128); without the flag the nearest texel.
    HostTexture* c = texture({1, kRgba8, 8, 8});
    HostTexture* h = texture({1, kRgba8, 4, 4});
    std::vector<uint8_t> cols(8 * 8 * 4);
    for (int i = 0; i < 64; i++) memset(&cols[i * 4], (i % 2) ? 255 : 0, 4);
    fill(c, 0, cols);
    a = ref(c, {});
    b = ref(h, {});
    vk_copy_texture(&a, &b, 1);
    got = read_level(h->backend, VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 4);
    for (int i = 0; i < 16 * 4; i++) EXPECT_NEAR(got[i], 127.5, 0.6) << i;
    vk_copy_texture(&a, &b, 0);
    got = read_level(h->backend, VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 4);
    for (int i = 0; i < 16 * 4; i++) EXPECT_EQ(got[i], 255) << i;
}

TEST_P(VkCopy, FourSamplesResolveIntoTheSameSizeOnly) {
    HostTexture* ms = texture({5, kRgba8, 16, 16, 1, 1, 4});
    HostTexture* one = texture({1, kRgba8, 16, 16});
    HostTexture* small = texture({1, kRgba8, 8, 8});
    ASSERT_EQ(ms->backend->samples, 4u);
    VkClearColorValue c = {{0.2f, 0.4f, 0.6f, 1.0f}};
    VkImageSubresourceRange range = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdClearColorImage(vk_cmd_main(), ms->backend->image, VK_IMAGE_LAYOUT_GENERAL, &c, 1, &range);
    std::vector<uint8_t> zero(8 * 8 * 4, 0);
    fill(small, 0, zero);
    VkCopyStats before = vk_copy_stats();
    HostTextureRef a = ref(ms, {}), b = ref(one, {}), s = ref(small, {});
    vk_copy_texture(&a, &b, 0);
    vk_copy_texture(&a, &s, 0);
    VkCopyStats after = vk_copy_stats();
    EXPECT_EQ(after.resolves, before.resolves + 1);
    EXPECT_EQ(after.nothing, before.nothing + 1);
    std::vector<uint8_t> got = read_level(one->backend, VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 4);
    const uint8_t want[4] = {51, 102, 153, 255};
    for (int i = 0; i < 16 * 16; i++) ASSERT_EQ(memcmp(&got[i * 4], want, 4), 0) << i;
    EXPECT_EQ(read_level(small->backend, VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 4), zero);
}

// Targets of the game's 16:9 kind follow the render scale: the guest region
// is scaled on both sides.
TEST_P(VkCopy, RenderScaledRegionsAreScaled) {
    vk_render_scale_set(1.5f, 1.5f);
    HostTexture* s = texture({1, kRgba8, 64, 36, 1, 1, 0, 8});
    HostTexture* d = texture({1, kRgba8, 64, 36, 1, 1, 0, 8});
    ASSERT_EQ(s->backend->width, 96u);
    ASSERT_EQ(s->backend->height, 54u);
    std::vector<uint8_t> src = pattern(96 * 54 * 4, 3), old(96 * 54 * 4, 0);
    fill(s, 0, src);
    fill(d, 0, old);
    HostTextureRef a = ref(s, {4, 2, 0, 16, 8, 1}), b = ref(d, {20, 10, 0, 16, 8, 1});
    vk_copy_texture(&a, &b, 0);
    std::vector<uint8_t> got = read_level(d->backend, VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 4);
    expect_box(got, old, 96, 54, src, 96, 6, 3, 30, 15, 24, 12, 4);
}

TEST_P(VkCopy, MarksSnapshotsStaleAndCarriesThePresentedChain) {
    HostTexture* s = texture({1, kRgba8, 16, 16});
    HostTexture* d = texture({1, kRgba8, 16, 16});
    vk_texture_mark_presented(d);
    // A current snapshot of the destination.
    vk_feedback_begin();
    FeedbackStep st = vk_feedback_step(d, false, false);
    ASSERT_EQ(st.action, FEEDBACK_COPY);
    int watched = vk_feedback_copied(d, st.entry);
    ASSERT_EQ(vk_feedback_stale_label(watched), nullptr);
    HostTextureRef a = ref(s, {}), b = ref(d, {});
    vk_copy_texture(&a, &b, 0);
    EXPECT_STREQ(vk_feedback_stale_label(watched), "tex2tex");
    EXPECT_TRUE(vk_texture_is_presented(s));
    // No source: only the label and the marks.
    HostTextureRef none = {};
    VkCopyStats before = vk_copy_stats();
    vk_copy_texture(&none, &b, 0);
    VkCopyStats after = vk_copy_stats();
    EXPECT_EQ(memcmp(&before, &after, sizeof before), 0);
}

// Whole copies between identical depth textures become copy aliases, eight at
// most: the ninth is copied at once. A copy from an alias destination reads
// its source; settling an alias makes the copy.
TEST_P(VkCopy, WholeDepthCopiesBecomeAliasesUntilTheNinth) {
    ASSERT_EQ(vk_copy_alias_count(), 0);
    HostTexture *src[9], *dst[9];
    for (int i = 0; i < 9; i++) {
        src[i] = texture({1, kD32f, 16, 16});
        dst[i] = texture({1, kD32f, 16, 16});
        std::vector<uint8_t> bytes(16 * 16 * 4);
        for (int t = 0; t < 256; t++) {
            float v = (float)(i + 1) / 16.0f + (float)t / 4096.0f;
            memcpy(&bytes[t * 4], &v, 4);
        }
        fill(src[i], 0, bytes);
        fill(dst[i], 0, std::vector<uint8_t>(16 * 16 * 4, 0));
    }
    VkCopyStats before = vk_copy_stats();
    for (int i = 0; i < 9; i++) {
        HostTextureRef a = ref(src[i], {}), b = ref(dst[i], {});
        vk_copy_texture(&a, &b, 0);
    }
    VkCopyStats after = vk_copy_stats();
    EXPECT_EQ(after.aliased - before.aliased, 8u);
    EXPECT_EQ(after.copies - before.copies, 1u);
    EXPECT_EQ(vk_copy_alias_count(), 8);
    auto depth_of = [](HostTexture* t) { return read_level(t->backend, VK_IMAGE_ASPECT_DEPTH_BIT, 0, 0, 4); };
    EXPECT_EQ(depth_of(dst[8]), depth_of(src[8]));
    // Nothing was copied into an alias destination yet.
    EXPECT_EQ(depth_of(dst[0]), std::vector<uint8_t>(16 * 16 * 4, 0));
    // A partial copy out of alias destination 1 reads its source.
    HostTexture* e = texture({1, kD32f, 16, 16});
    std::vector<uint8_t> zero(16 * 16 * 4, 0);
    fill(e, 0, zero);
    HostTextureRef a = ref(dst[1], {0, 0, 0, 8, 8, 1}), b = ref(e, {0, 0, 0, 8, 8, 1});
    vk_copy_texture(&a, &b, 0);
    expect_box(depth_of(e), zero, 16, 16, depth_of(src[1]), 16, 0, 0, 0, 0, 8, 8, 4);
    // Settling alias 0 copies its source into it.
    vk_copy_alias_resolve(dst[0], 0, "test");
    EXPECT_EQ(depth_of(dst[0]), depth_of(src[0]));
    EXPECT_EQ(vk_copy_alias_count(), 7);
}

// The device's memory mode is made once per process: this program runs the
// per-draw copies, vk_copy_heap_import_test (this source again) the imported heap.
#ifdef CORVALE_TEST_HEAP_IMPORT
constexpr bool kHeapImport = true;
#else
constexpr bool kHeapImport = false;
#endif
INSTANTIATE_TEST_SUITE_P(MemoryModes, VkCopy, testing::Values(kHeapImport));

}  // namespace
