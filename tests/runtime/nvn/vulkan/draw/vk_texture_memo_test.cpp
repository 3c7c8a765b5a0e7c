// Texture bindings on lavapipe under validation, through a texture pool and
// translated-shader slots: the per-frame view memo gives the same view again
// within a frame and makes it anew for another wanted type, another texture
// view, a new frame or a raised view generation; a texture that is the
// destination of a copy alias samples the alias's source. The view hash
// takes every byte of the texture view.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "nvn/host_pools.h"
#include "nvn/host_texture.h"
#include "nvn/translator/shader_translate.h"
#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/device/vk_submit.h"
#include "nvn/vulkan/draw/vk_bind_resources.h"
#include "nvn/vulkan/exec/vk_copy_alias.h"
#include "nvn/vulkan/exec/vk_shadow_state.h"
#include "nvn/vulkan/textures/vk_image_view.h"
#include "nvn/vulkan/textures/vk_texture.h"
#include "nvn/vulkan/textures/vk_texture_upload.h"
#include "nvn/vulkan/vk_calls.h"
#include "runtime/nvn/vulkan/textures/gpu_fetch.h"
#include "runtime/nvn/vulkan/textures/texture_fixture.h"
#include "support/gpu_device.h"
#include "support/guest_memory.h"

namespace {

constexpr uint32_t kRgba8 = 37, kD32f = 52, W = 8, H = 8;
constexpr int kTextures = 3;  // 0 and 1 depth (the alias's source and destination), 2 colour

TEST(TextureMemo, ViewHashTakesEveryByte) {
    EXPECT_EQ(vk_view_hash(nullptr), 0u);
    uint8_t view[28] = {};
    const uint64_t base = vk_view_hash(view);
    std::set<uint64_t> seen = {base};
    for (int i = 0; i < 28; i++) {
        view[i] = 1;
        EXPECT_TRUE(seen.insert(vk_view_hash(view)).second) << "byte " << i;
        view[i] = 0;
    }
    EXPECT_EQ(vk_view_hash(view), base);
}

class TextureMemoDevice : public testing::Test {
protected:
    void SetUp() override {
        reserve_guest();
        ASSERT_NO_FATAL_FAILURE(gpu_device_up());
        vk_state_defaults(&g_vk_state);
        vk_copy_alias_clear();
        for (int i = 0; i < kTextures; i++) {
            tex[i] = std::make_unique<HostTexture>(make_texture({1, i < 2 ? kD32f : kRgba8, W, H}, 0));
            vk_texture_get_for_write(tex[i].get());
            entries[i] = {};
            entries[i].texture = tex[i].get();
            g_vk_state.textures[1][i] = (uint64_t)i;
        }
        entries[3] = entries[2];  // the colour texture again, through a view reading red everywhere
        entries[3].has_view = 1;
        entries[3].view.present = NVN_VIEW_SWIZZLE;
        memset(entries[3].view.swizzle, 2, 4);
        g_vk_state.textures[1][3] = 3;
        pool = {0, kTextures + 1, 0, entries};
        g_vk_state.texture_pool = &pool;
        memset(&fs, 0, sizeof fs);
        fill_depth(0, 0.25f);
        fill_depth(1, 0.75f);
    }
    void TearDown() override {
        vk_copy_alias_clear();
        vk_flush_and_wait();
        for (auto& t : tex) vk_texture_release(t.get());
        vk_textures_released_run();
        g_vk_state.texture_pool = nullptr;
        EXPECT_EQ(g_vk.message_logs.load(), 0u);
    }
    void fill_depth(int i, float v) {
        VkClearDepthStencilValue c = {v, 0};
        VkImageSubresourceRange r = {VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, 0, 1};
        vk_cmd_full_barrier(vk_cmd_main());
        vkCmdClearDepthStencilImage(vk_cmd_main(), tex[i]->backend->image, VK_IMAGE_LAYOUT_GENERAL, &c, 1, &r);
        vk_cmd_full_barrier(vk_cmd_main());
    }
    // The view the fragment stage's slot 0 binds for handle slot `handle`
    // with the wanted type.
    VkImageView bind(int handle, uint8_t type) {
        fs.texture_count = 1;
        fs.textures[0].handle_offset = 32 + 8 * (uint32_t)handle;
        fs.textures[0].type = type;
        VkDescriptorImageInfo info;
        float scale[2];
        uint32_t size[2];
        vk_texture_binding(g_vk_state, 1, &fs, 0, &info, scale, size);
        EXPECT_EQ(size[0], W);
        return info.imageView;
    }

    std::unique_ptr<HostTexture> tex[kTextures];
    HostTextureEntry entries[kTextures + 1];
    HostTexturePool pool;
    ShaderTranslation fs;
};

TEST_F(TextureMemoDevice, HitsWithinAFrameOnly) {
    enum Step { NONE, NEW_FRAME, NEW_GENERATION };
    struct Case {
        const char* what;
        Step before;
        int handle;
        uint8_t type;
        bool hit;
    } cases[] = {
        {"first binding", NONE, 2, 1, false},
        {"the same again", NONE, 2, 1, true},
        {"as a 2D array", NONE, 2, 4, false},
        {"through a texture view", NONE, 3, 1, false},
        {"the 2D binding is still memoised", NONE, 2, 1, true},
        {"a new frame", NEW_FRAME, 2, 1, false},
        {"memoised in the new frame", NONE, 2, 1, true},
        {"a raised view generation", NEW_GENERATION, 2, 1, false},
    };
    VkImageView first = VK_NULL_HANDLE;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.before == NEW_FRAME) g_vk.frame_stamp.fetch_add(1);
        if (c.before == NEW_GENERATION) vk_view_generation_raise();
        const VkBindStats before = vk_bind_stats();
        VkImageView v = bind(c.handle, c.type);
        const VkBindStats after = vk_bind_stats();
        EXPECT_EQ(after.texture_memo_hits - before.texture_memo_hits, c.hit ? 1u : 0u);
        EXPECT_EQ(after.texture_memo_misses - before.texture_memo_misses, c.hit ? 0u : 1u);
        ASSERT_NE(v, VK_NULL_HANDLE);
        if (c.handle == 2 && c.type == 1) {
            if (!first) first = v;
            EXPECT_EQ(v, first);  // the cached view of the same shape
        } else {
            EXPECT_NE(v, first);
        }
    }
}

// A depth texture copied whole is an alias of its source until settled: a
// binding of the destination samples the source's texels; once the alias
// is settled (by a copy) it samples its own, which now hold the same.
TEST_F(TextureMemoDevice, AnAliasDestinationSamplesTheSource) {
    auto depth_of = [&](VkImageView v) {
        std::vector<float> got = gpu_fetch_texels(v, W, H);
        EXPECT_EQ(got.size(), (size_t)W * H * 4);
        std::set<float> values;
        for (size_t i = 0; i < got.size(); i += 4) values.insert(got[i]);
        EXPECT_EQ(values.size(), 1u);
        return values.empty() ? -1.0f : *values.begin();
    };
    EXPECT_EQ(depth_of(bind(1, 1)), 0.75f);
    ASSERT_TRUE(vk_copy_alias_add(tex[0].get(), tex[1].get()));
    EXPECT_EQ(depth_of(bind(1, 1)), 0.25f);
    EXPECT_EQ(bind(1, 1), bind(0, 1));  // the source's own view
    vk_copy_alias_resolve(tex[1].get(), 0, "test");
    EXPECT_EQ(vk_copy_alias_count(), 0);
    VkImageView own = bind(1, 1);
    EXPECT_NE(own, bind(0, 1));
    EXPECT_EQ(depth_of(own), 0.25f);
}

}  // namespace
