// Pass areas, clear actions and the clear pipeline cache as tables.
#include <gtest/gtest.h>

#include <vector>

#include "nvn/vulkan/draw/vk_clear_rules.h"

namespace {

// vk_pass_area takes the smallest target, reduced by its level: 1024x512 at level 2 gives 256x128.
// Colour 1280x720 with depth 1920x1080 gives 1280x720. Sizes floor at 1, even at level 40. With no
// usable target, including the slot whose last field is 0, the area is 16x16. mixed is set when
// sample counts differ.
TEST(ClearRules, PassAreas) {
    struct Case {
        const char* what;
        std::vector<PassTarget> t;
        uint32_t w, h;
        bool mixed;
    } cases[] = {
        {"level 2 of 1024x512", {{1024, 512, 2, 1, 1}}, 256, 128, false},
        {"colour 1280x720 with depth 1920x1080", {{1280, 720, 0, 1, 1}, {1920, 1080, 0, 1, 1}}, 1280, 720, false},
        {"no attachment: 16x16", {}, 16, 16, false},
        {"slot without a view", {{64, 64, 0, 1, 0}}, 16, 16, false},
        {"levels down to 1", {{8, 4, 5, 1, 1}}, 1, 1, false},
        {"level 40 of a guest view", {{8, 4, 40, 1, 1}}, 1, 1, false},
        {"mixed sample counts", {{64, 64, 0, 4, 1}, {64, 64, 0, 1, 1}}, 64, 64, true},
    };
    for (const Case& c : cases) {
        uint32_t w, h;
        bool mixed;
        vk_pass_area(c.t.data(), (int)c.t.size(), &w, &h, &mixed);
        EXPECT_EQ(w, c.w) << c.what;
        EXPECT_EQ(h, c.h) << c.what;
        EXPECT_EQ(mixed, c.mixed) << c.what;
    }
}

// Colour slots 0 and 2 have formats and slot 1 has none. A full mask over a non-empty scissor is
// an attachment clear. A partial colour mask or a 0x0F stencil mask needs a draw. An empty
// scissor, an empty slot, index 3 (equal to count), mask 0 or a missing depth or stencil format
// clears nothing.
TEST(ClearRules, ClearActions) {
    PassLayout pass = {};
    pass.colour[0] = VK_FORMAT_R8G8B8A8_UNORM;
    pass.colour[2] = VK_FORMAT_R32_UINT;
    pass.count = 3;
    pass.depth = VK_FORMAT_D24_UNORM_S8_UINT;
    pass.stencil = VK_FORMAT_D24_UNORM_S8_UINT;
    PassLayout no_depth = pass;
    // no_depth keeps the colour slots and drops both depth and stencil formats.
    no_depth.depth = no_depth.stencil = 0;
    VkRect2D full = {{0, 0}, {64, 64}}, empty = {{0, 0}, {0, 64}};
    struct Case {
        const char* what;
        ClearRequest r;
        const PassLayout* p;
        VkRect2D sc;
        ClearAction want;
        VkImageAspectFlags aspects;
    } cases[] = {
        {"full mask", {0, 0xF, 0, 0, 0}, &pass, full, CLEAR_ATTACHMENT, 0},
        {"mask 0x7 keeps alpha", {0, 0x7, 0, 0, 0}, &pass, full, CLEAR_DRAW, 0},
        {"empty scissor", {0, 0xF, 0, 0, 0}, &pass, empty, CLEAR_NOTHING, 0},
        {"empty slot", {1, 0xF, 0, 0, 0}, &pass, full, CLEAR_NOTHING, 0},
        {"beyond the count", {3, 0xF, 0, 0, 0}, &pass, full, CLEAR_NOTHING, 0},
        {"mask 0", {2, 0, 0, 0, 0}, &pass, full, CLEAR_NOTHING, 0},
        {"depth", {-1, 0, 1, 0, 0xFF}, &pass, full, CLEAR_ATTACHMENT, VK_IMAGE_ASPECT_DEPTH_BIT},
        {"depth and stencil", {-1, 0, 1, 1, 0xFF}, &pass, full, CLEAR_ATTACHMENT,
         VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT},
        {"stencil mask 0x0F", {-1, 0, 0, 1, 0x0F}, &pass, full, CLEAR_DRAW, 0},
        {"depth without a depth attachment", {-1, 0, 1, 0, 0xFF}, &no_depth, full, CLEAR_NOTHING, 0},
        {"stencil 0x0F without stencil", {-1, 0, 0, 1, 0x0F}, &no_depth, full, CLEAR_NOTHING, 0},
    };
    for (const Case& c : cases) {
        VkImageAspectFlags a;
        EXPECT_EQ(vk_clear_action(c.r, *c.p, c.sc, &a), c.want) << c.what;
        // Aspects are checked on every row, so vk_clear_action must write 0 when it does not clear
        // attachments.
        EXPECT_EQ(a, c.aspects) << c.what;
    }
}

// Counts destroy-callback calls, so a test can see which pipelines the cache drops.
int g_destroyed;
void count_destroy(VkPipeline) { g_destroyed++; }

TEST(ClearRules, TheCacheComparesKeysAndDestroysWhatItReplaces) {
    // The static cache persists between runs, so it is reset before use.
    static ClearPipelineCache cache;
    cache = {};
    g_destroyed = 0;
    PassLayout pass = {};
    pass.count = 1;
    pass.samples = 1;
    std::vector<ClearKey> keys;
    // 300 keys that differ only in colour format 1 to 300.
    for (uint32_t f = 1; f <= 300; f++) {
        pass.colour[0] = f;
        keys.push_back(vk_clear_key({0, 0x7, 0, 0, 0}, 0, pass));
    }
    // The first 256 keys all miss, and each slot gets a distinct fake handle.
    for (int i = 0; i < 256; i++) {
        bool hit = true;
        ClearPipelineCache::Slot* s = vk_clear_cache_slot(&cache, keys[i], &hit, count_destroy);
        EXPECT_FALSE(hit);
        s->pipeline = (VkPipeline)(uintptr_t)(0x1000 + i);
    }
    // All 256 hit again with their own handles and nothing is destroyed, so 256 keys fit without
    // eviction.
    for (int i = 0; i < 256; i++) {
        bool hit = false;
        ClearPipelineCache::Slot* s = vk_clear_cache_slot(&cache, keys[i], &hit, count_destroy);
        ASSERT_TRUE(hit);
        EXPECT_EQ(s->pipeline, (VkPipeline)(uintptr_t)(0x1000 + i));
    }
    EXPECT_EQ(g_destroyed, 0);
    // A full table: the 257th key takes over a slot and destroys its pipeline.
    bool hit = true;
    // Key 256 misses, takes over a slot, clears its pipeline to null and destroys the old one
    // once.
    ClearPipelineCache::Slot* s = vk_clear_cache_slot(&cache, keys[256], &hit, count_destroy);
    EXPECT_FALSE(hit);
    EXPECT_EQ(s->pipeline, VK_NULL_HANDLE);
    EXPECT_EQ(g_destroyed, 1);
    EXPECT_EQ(cache.replaced, 1u);
    // A slot whose hash matches but whose key differs is not a hit.
    cache = {};
    ClearKey other = keys[0];
    other.channel_mask = 0x3;
    uint64_t h = vk_clear_key_hash(other);
    // Plants keys[0] under other's hash at index h & 0xFF. The lookup must compare whole keys,
    // return another slot and leave the planted pipeline alone.
    ClearPipelineCache::Slot* planted = &cache.slot[h & 0xFF];
    planted->hash = h;
    planted->key = keys[0];
    planted->pipeline = (VkPipeline)(uintptr_t)0x99;
    hit = true;
    s = vk_clear_cache_slot(&cache, other, &hit, count_destroy);
    EXPECT_FALSE(hit);
    EXPECT_NE(s, planted);
    EXPECT_EQ(planted->pipeline, (VkPipeline)(uintptr_t)0x99);
}

}  // namespace
