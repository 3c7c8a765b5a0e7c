// The title-screen texture patch with fixture data (a digest of the test's own
// storage, a scene name and replacement blocks) through the real upload, and
// the target-clear rules as tables.
#include "nvn/vulkan/textures/vk_texture_patch.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <random>

#include "nvn/texture_layout.h"
#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/device/vk_submit.h"
#include "nvn/vulkan/textures/vk_texture.h"
#include "nvn/vulkan/textures/vk_texture_upload.h"
#include "nvn/vulkan/vk_calls.h"
#include "runtime/nvn/vulkan/textures/texture_fixture.h"
#include "support/gpu_device.h"
#include "support/guest_memory.h"
#include "support/test_files.h"
#include "support/test_output.h"

namespace {

constexpr uint64_t kStorage = 0x7130000000ull;

uint64_t fnv1a(const uint8_t* p, uint64_t n) {
    uint64_t h = 0xCBF29CE484222325ull;
    for (uint64_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001B3ull;
    return h;
}

int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class TexturePatch : public testing::Test {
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

// The patched texture (BC7, 384 x 60, two levels) is recognised by its digest
// and uploads the replacement blocks into level 0 only; another 384 x 60
// texture uploads unchanged; the log lines come once per process.
TEST_F(TexturePatch, TheTitleTextureGetsItsReplacementBlocks) {
    static int runs = 0;
    const bool first = runs++ == 0;
    TextureDesc d;
    d.format = 77, d.width = 384, d.height = 60, d.levels = 2;
    HostTexture title = make_texture(d, kStorage), other = make_texture(d, kStorage + 0x100000);
    const uint64_t size = blocklinear_size(&title.layout);
    ASSERT_GE(size, TEXPATCH_DIGEST_BYTES);
    std::mt19937 rng(384);
    for (uint64_t i = 0; i < size; ++i) guest(title.address)[i] = uint8_t(rng());
    for (uint64_t i = 0; i < size; ++i) guest(other.address)[i] = uint8_t(rng());

    std::vector<uint8_t> file(TEXPATCH_FILE_BYTES);
    const uint64_t digest = fnv1a(guest(title.address), TEXPATCH_DIGEST_BYTES);
    memcpy(file.data(), &digest, 8);
    memcpy(file.data() + 8, "TitleScene01", TEXPATCH_SCENE_CHARS);
    for (size_t i = 8 + TEXPATCH_SCENE_CHARS; i < file.size(); ++i) file[i] = uint8_t(rng());
    TempDir dir;
    const std::string path = dir.path + "/texpatch.bin";
    write_file(path, std::string(file.begin(), file.end()));
    ASSERT_TRUE(texpatch_load(path.c_str()));
    write_file(dir.path + "/short.bin", "too short");
    EXPECT_FALSE(texpatch_load((dir.path + "/short.bin").c_str()));
    // A FIFO in the file's place is refused at once (an open of it would
    // wait for a writer).
    ASSERT_EQ(mkfifo((dir.path + "/fifo.bin").c_str(), 0600), 0);
    EXPECT_FALSE(texpatch_load((dir.path + "/fifo.bin").c_str()));
    std::string log = stderr_of([&] {
        EXPECT_EQ(-1, texpatch_identify(&title));  // no patch data loaded now
    });
    ASSERT_TRUE(texpatch_load(path.c_str()));

    BackendTexture* r = nullptr;
    log += stderr_of([&] {
        r = vk_texture_get(&title, false);
        EXPECT_EQ(0, texpatch_identify(&title));
        EXPECT_EQ(-1, texpatch_identify(&other));
        EXPECT_EQ(-1, texpatch_identify(&other));
    });
    EXPECT_EQ(first ? 1 : 0, count_of(log, "(the title screen's corner line: replaced)")) << log;
    EXPECT_EQ(first ? 1 : 0, count_of(log, "(not the title screen's corner line)")) << log;
    EXPECT_EQ(1, r->patch);
    const std::vector<uint8_t> replacement(file.begin() + 8 + TEXPATCH_SCENE_CHARS, file.end());
    EXPECT_TRUE(replacement == read_level(r, VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 16, true));
    // Level 1 is the guest's.
    const BlockLinearLevel g1 = blocklinear_level_offset(&title.layout, 1);
    EXPECT_EQ(naive_deswizzle(guest(title.address + g1.offset), g1.width_blocks * 16, g1.rows, 1,
                              g1.block_height_log2, 0),
              read_level(r, VK_IMAGE_ASPECT_COLOR_BIT, 1, 0, 16, true));
    // The other texture uploads as stored.
    BackendTexture* o = vk_texture_get(&other, false);
    EXPECT_EQ(0, o->patch);
    const BlockLinearLevel g0 = blocklinear_level_offset(&other.layout, 0);
    EXPECT_EQ(naive_deswizzle(guest(other.address), 1536, 15, 1, g0.block_height_log2, 0),
              read_level(o, VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 16, true));

    // Storage smaller than the digest's bytes is never hashed.
    TextureDesc small = d;
    small.format = 1, small.levels = 1, small.flags = 0x10, small.stride = 384;
    HostTexture linear = make_texture(small, kStorage + 0x200000);
    log = stderr_of([&] { EXPECT_EQ(-1, texpatch_identify(&linear)); });
    EXPECT_EQ("", log);
    // The replacement touches level 0 of the patched size only.
    std::vector<uint8_t> level(23040, 7);
    texpatch_apply(0, 1, level.data(), 384, 60, 1536);
    texpatch_apply(0, 0, level.data(), 192, 60, 1536);
    texpatch_apply(1, 0, level.data(), 384, 60, 1536);
    EXPECT_EQ(std::vector<uint8_t>(23040, 7), level);
    vk_texture_release(&title);
    vk_texture_release(&other);
}

TEST(TargetClears, FrameAndPresentedClearsOncePerFrame) {
    struct Case {
        float sx, sy;
        bool scalable, presented;
        bool frame_clear, presented_clear;
    };
    const Case cases[] = {
        {1.5f, 1.5f, true, false, false, false},    {1.333f, 1.481f, true, false, true, false},
        {1.333f, 1.481f, false, false, false, false}, {1.333f, 1.481f, true, true, true, true},
        {1.0f, 1.0f, false, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sx << " x " << c.sy << " scalable " << c.scalable);
        BackendTexture r = {};
        r.scale_x = c.sx, r.scale_y = c.sy, r.scalable = c.scalable, r.presented = c.presented;
        HostTexture t = {};
        t.backend = &r;
        for (int frame = 0; frame < 2; ++frame) {
            EXPECT_EQ(c.frame_clear, vk_target_frame_clear(&t));
            EXPECT_FALSE(vk_target_frame_clear(&t));  // a later pass of the same frame
            EXPECT_EQ(c.presented_clear, vk_target_presented_clear(&t));
            EXPECT_FALSE(vk_target_presented_clear(&t));
            g_vk.frame_number.fetch_add(1);
        }
        t.backend = nullptr;
    }
    HostTexture none = {};
    EXPECT_FALSE(vk_target_frame_clear(&none));
    EXPECT_FALSE(vk_target_presented_clear(&none));
    EXPECT_FALSE(vk_texture_is_presented(&none));
}

TEST(TargetClears, GenerationChangesClearScalableTargetsSeenBefore) {
    // The scene-name hook answers the empty text: the generation stays.
    const uint32_t generation = vk_target_generation();
    vk_scene_check();
    vk_scene_check();
    EXPECT_EQ(generation, vk_target_generation());
    BackendTexture scalable = {}, plain = {};
    scalable.scalable = 1;
    HostTexture a = {}, b = {};
    a.backend = &scalable, b.backend = &plain;
    // A first look never clears; a target seen in an earlier generation
    // clears once.
    EXPECT_FALSE(vk_target_generation_check(&a));
    EXPECT_FALSE(vk_target_generation_check(&a));
    scalable.target_generation = generation + 7;
    plain.target_generation = generation + 7;
    EXPECT_TRUE(vk_target_generation_check(&a));
    EXPECT_FALSE(vk_target_generation_check(&a));
    EXPECT_FALSE(vk_target_generation_check(&b));
    EXPECT_EQ(generation, plain.target_generation);
}

}  // namespace
