// Copy aliases on the windowless lavapipe device under validation: a whole
// overwrite of the source renames instead of copying, the destination pass
// copies only the aspects the caller keeps, a released source hands its
// storage over, re-made images drop their alias, readers of a destination
// read the source; the executor's depth clear settles them; released
// textures leave the shadow targets.
#include "nvn/vulkan/exec/vk_copy_alias.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "nvn/host_texture.h"
#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/device/vk_submit.h"
#include "nvn/vulkan/exec/vk_exec.h"
#include "nvn/vulkan/exec/vk_shadow_state.h"
#include "nvn/vulkan/textures/vk_texture.h"
#include "nvn/vulkan/textures/vk_texture_patch.h"
#include "nvn/vulkan/textures/vk_texture_upload.h"
#include "nvn/vulkan/vk_calls.h"
#include "runtime/nvn/nvn_commands_fixture.h"
#include "runtime/nvn/vulkan/textures/texture_fixture.h"
#include "support/gpu_device.h"

namespace {

constexpr uint32_t kD32 = 52, kD32S8 = 54;
constexpr uint32_t kDepth = VK_IMAGE_ASPECT_DEPTH_BIT, kStencil = VK_IMAGE_ASPECT_STENCIL_BIT;

class VkCopyAlias : public testing::Test {
protected:
    NvnHarness h;
    std::vector<HostTexture*> live;
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(gpu_device_up());
        vk_render_scale_set(1.0f, 1.0f);
        vk_copy_alias_clear();
    }
    void TearDown() override {
        for (HostTexture* t : live) vk_texture_release(t), delete t;
        vk_copy_alias_clear();
        vk_flush_and_wait();
        EXPECT_EQ(g_vk.message_logs.load(), 0u);
    }
    // A 16x16 depth texture (with stencil for kD32S8) holding depth and stencil.
    HostTexture* depth(uint32_t format, float value, uint32_t stencil = 0) {
        HostTexture* t = new HostTexture(make_texture(TextureDesc{1, format, 16, 16}, 0));
        live.push_back(t);
        BackendTexture* b = vk_texture_get_for_write(t);
        const VkClearDepthStencilValue v = {value, stencil};
        const VkImageSubresourceRange all = {b->aspect, 0, 1, 0, 1};
        vkCmdClearDepthStencilImage(vk_cmd_main(), b->image, VK_IMAGE_LAYOUT_GENERAL, &v, 1, &all);
        vk_cmd_full_barrier(vk_cmd_main());
        return t;
    }
    void release(HostTexture* t) {
        vk_texture_release(t);
        live.erase(std::find(live.begin(), live.end(), t));
        delete t;
    }
    // Every texel's depth (or stencil) equals the value.
    void expect_depth(const HostTexture* t, float value) {
        std::vector<uint8_t> d = read_level(t->backend, kDepth, 0, 0, 4);
        for (size_t i = 0; i < d.size(); i += 4) {
            float f;
            memcpy(&f, &d[i], 4);
            ASSERT_EQ(f, value) << "texel " << i / 4;
        }
    }
    void expect_stencil(const HostTexture* t, uint8_t value) {
        std::vector<uint8_t> s = read_level(t->backend, kStencil, 0, 0, 1);
        for (size_t i = 0; i < s.size(); i++) ASSERT_EQ(s[i], value) << "texel " << i;
    }
    uint64_t object(HostTexture* t) { return h.object_of(t); }
    void submit(const std::function<void(GuestCb&)>& calls) { submit_calls(h, calls); }
};

// A source about to be overwritten whole renames into its destination; one
// overwritten in part (the depth of a depth-stencil texture) is copied, and
// keeps its own storage and the aspects it keeps (its stencil).
TEST_F(VkCopyAlias, OnlyAWholeOverwriteOfTheSourceRenames) {
    struct Case {
        uint32_t format, overwrite;
        bool renamed;
    } cases[] = {{kD32, kDepth, true}, {kD32S8, kDepth | kStencil, true}, {kD32S8, kDepth, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.format << " " << c.overwrite);
        HostTexture* s = depth(c.format, 0.25f, 7);
        HostTexture* d = depth(c.format, 0.75f, 3);
        VkImage s_image = s->backend->image, d_image = d->backend->image;
        ASSERT_TRUE(vk_copy_alias_add(s, d));
        EXPECT_EQ(vk_copy_alias_source(d), s->backend);
        EXPECT_EQ(vk_copy_alias_source(s), nullptr);
        const VkCopyAliasStats before = vk_copy_alias_stats();
        vk_copy_alias_resolve(s, c.overwrite, "clear");
        const VkCopyAliasStats after = vk_copy_alias_stats();
        EXPECT_EQ(after.renamed - before.renamed, c.renamed ? 1u : 0u);
        EXPECT_EQ(after.copied - before.copied, c.renamed ? 0u : 1u);
        EXPECT_EQ(d->backend->image, c.renamed ? s_image : d_image);
        EXPECT_EQ(s->backend->image, c.renamed ? d_image : s_image);
        EXPECT_EQ(vk_copy_alias_count(), 0);
        expect_depth(d, 0.25f);
        if (c.format == kD32S8) expect_stencil(d, 7);
        if (!c.renamed) {
            expect_depth(s, 0.25f);
            expect_stencil(s, 7);
        }
    }
}

// The destination pass copies what the caller does not overwrite: the
// stencil alone when depth is about to be cleared, everything otherwise.
TEST_F(VkCopyAlias, DestinationPassCopiesTheKeptAspects) {
    struct Case {
        uint32_t overwrite;
        float depth;  // after a whole copy
        uint8_t stencil;
        bool stencil_only;
    } cases[] = {{kDepth, 0.0f, 7, true}, {0, 0.25f, 7, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.overwrite);
        HostTexture* s = depth(kD32S8, 0.25f, 7);
        HostTexture* d = depth(kD32S8, 0.75f, 3);
        ASSERT_TRUE(vk_copy_alias_add(s, d));
        const VkCopyAliasStats before = vk_copy_alias_stats();
        vk_copy_alias_resolve(d, c.overwrite, "clear");
        const VkCopyAliasStats after = vk_copy_alias_stats();
        EXPECT_EQ(after.stencil_only - before.stencil_only, c.stencil_only ? 1u : 0u);
        EXPECT_EQ(after.copied - before.copied, c.stencil_only ? 0u : 1u);
        EXPECT_EQ(after.renamed, before.renamed);
        EXPECT_EQ(vk_copy_alias_count(), 0);
        // Lavapipe copies one aspect of D32_SFLOAT_S8_UINT as whole texels,
        // so the depth the caller overwrites is checked only for whole copies.
        if (!c.stencil_only) expect_depth(d, c.depth);
        expect_stencil(d, c.stencil);
        expect_depth(s, 0.25f);
    }
}

// A released source hands its storage to its first destination; a second
// destination then aliases the first and still gets the contents.
TEST_F(VkCopyAlias, ReleasedSourceHandsOverItsStorage) {
    HostTexture* s = depth(kD32, 0.25f);
    HostTexture* d1 = depth(kD32, 0.5f);
    HostTexture* d2 = depth(kD32, 0.75f);
    ASSERT_TRUE(vk_copy_alias_add(s, d1));
    ASSERT_TRUE(vk_copy_alias_add(s, d2));
    const VkCopyAliasStats before = vk_copy_alias_stats();
    release(s);
    EXPECT_EQ(vk_copy_alias_stats().renamed, before.renamed + 1);
    EXPECT_EQ(vk_copy_alias_count(), 1);
    EXPECT_EQ(vk_copy_alias_source(d2), d1->backend);
    expect_depth(d1, 0.25f);
    vk_copy_alias_resolve(d2, 0, "copy dst");
    expect_depth(d2, 0.25f);
    // A released destination just leaves the list.
    HostTexture* s2 = depth(kD32, 0.125f);
    HostTexture* d3 = depth(kD32, 0.5f);
    ASSERT_TRUE(vk_copy_alias_add(s2, d3));
    release(d3);
    EXPECT_EQ(vk_copy_alias_count(), 0);
    expect_depth(s2, 0.125f);
}

// Entries whose record holds another image since are dropped without a copy;
// the list holds 8 and makes no chains.
TEST_F(VkCopyAlias, RemadeImagesAndLimits) {
    HostTexture* s = depth(kD32, 0.25f);
    HostTexture* d = depth(kD32, 0.75f);
    ASSERT_TRUE(vk_copy_alias_add(s, d));
    vk_texture_image_drop(d->backend);
    vk_texture_image_create(d, d->backend);
    const VkCopyAliasStats before = vk_copy_alias_stats();
    EXPECT_EQ(vk_copy_alias_source(d), nullptr);
    vk_copy_alias_resolve(s, 0, "clear");
    const VkCopyAliasStats after = vk_copy_alias_stats();
    EXPECT_EQ(after.copied + after.renamed + after.stencil_only, before.copied + before.renamed + before.stencil_only);
    EXPECT_EQ(vk_copy_alias_count(), 0);

    std::vector<HostTexture*> dst;
    for (int i = 0; i < VK_COPY_ALIASES + 1; i++) dst.push_back(depth(kD32, 0.5f));
    for (int i = 0; i < VK_COPY_ALIASES; i++) ASSERT_TRUE(vk_copy_alias_add(s, dst[i])) << i;
    EXPECT_FALSE(vk_copy_alias_add(s, dst[VK_COPY_ALIASES]));
    vk_copy_alias_clear();
    ASSERT_TRUE(vk_copy_alias_add(s, d));
    EXPECT_FALSE(vk_copy_alias_add(dst[0], d));  // d already has a source
    EXPECT_FALSE(vk_copy_alias_add(d, dst[0]));  // d is read through its alias
    EXPECT_FALSE(vk_copy_alias_add(dst[0], s));  // s is a source
    EXPECT_FALSE(vk_copy_alias_add(s, s));
}

// The executor's depth clear: over the whole target it renames, under a
// smaller scissor the destination gets its copy first. A read-back of the
// destination reads the source.
TEST_F(VkCopyAlias, ExecutorClearsAndReadBacksSettleAliases) {
    struct Case {
        int32_t scissor;
        bool renamed;
    } cases[] = {{16, true}, {8, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scissor);
        HostTexture* s = depth(kD32, 0.25f);
        HostTexture* d = depth(kD32, 0.75f);
        ASSERT_TRUE(vk_copy_alias_add(s, d));
        uint64_t out = h.alloc(16 * 16 * 4);
        uint64_t dobj = object(d), sobj = object(s);
        submit([&](GuestCb& cb) { cb.call("nvnCommandBufferCopyTextureToBuffer", {dobj, 0, 0, out, 0}); });
        for (int i = 0; i < 256; i++) ASSERT_EQ(h.at<float>(out)[i], 0.25f) << i;
        const VkCopyAliasStats before = vk_copy_alias_stats();
        submit([&](GuestCb& cb) {
            cb.call("nvnCommandBufferSetRenderTargets", {0, 0, 0, sobj, 0});
            cb.call("nvnCommandBufferSetScissor", {0, 0, uint64_t(c.scissor), uint64_t(c.scissor)});
            cb.call("nvnCommandBufferClearDepthStencil", {1, 0, 0}, {1.0f});
            cb.call("nvnCommandBufferSetScissor", {0, 0, 16384, 16384});
        });
        const VkCopyAliasStats after = vk_copy_alias_stats();
        EXPECT_EQ(after.renamed - before.renamed, c.renamed ? 1u : 0u);
        EXPECT_EQ(after.copied - before.copied, c.renamed ? 0u : 1u);
        EXPECT_EQ(vk_copy_alias_count(), 0);
        expect_depth(d, 0.25f);
    }
}

// A released texture leaves the bound targets before the next list runs.
TEST_F(VkCopyAlias, ReleasedTexturesLeaveTheShadowTargets) {
    HostTexture* keep = depth(kD32, 0.5f);
    HostTexture* gone = depth(kD32, 0.5f);
    uint64_t colors = h.alloc(8);
    *h.at<uint64_t>(colors) = object(gone);
    uint64_t kobj = object(keep);
    submit([&](GuestCb& cb) { cb.call("nvnCommandBufferSetRenderTargets", {1, colors, 0, kobj, 0}); });
    ASSERT_EQ(g_vk_state.targets.color[0], gone);
    const uint64_t stamp = g_vk_state.stamp;
    release(gone);
    // A list with only a binding record, which keeps the stamp: the target
    // leaving moves it.
    submit([&](GuestCb& cb) { cb.call("nvnCommandBufferBindVertexBuffer", {0, 0, 0}); });
    EXPECT_EQ(g_vk_state.targets.color[0], nullptr);
    EXPECT_EQ(g_vk_state.targets.depth, keep);
    EXPECT_NE(g_vk_state.stamp, stamp);
    submit([&](GuestCb& cb) { cb.call("nvnCommandBufferSetRenderTargets", {0, 0, 0, 0, 0}); });
}

}  // namespace
