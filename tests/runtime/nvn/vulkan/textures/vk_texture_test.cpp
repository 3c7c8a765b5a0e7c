// Backend textures on lavapipe under validation, over real guest memory:
// sharing by storage, the scalable rule and image shapes, render-scale
// re-creation after the submission, release and reboot, and the upload
// (block-linear levels and layers against a naive GOB reader, RGB8 widened
// with alpha 255, R4G4B4A4 converted, depth with stencil never copied).
#include "nvn/vulkan/textures/vk_texture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <thread>

#include "nvn/texture_layout.h"
#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/device/vk_submit.h"
#include "nvn/vulkan/textures/vk_image_view.h"
#include "nvn/vulkan/textures/vk_texture_patch.h"
#include "nvn/vulkan/textures/vk_texture_upload.h"
#include "nvn/vulkan/vk_calls.h"
#include "runtime/nvn/vulkan/textures/texture_fixture.h"
#include "support/gpu_device.h"
#include "support/guest_memory.h"
#include "support/test_output.h"

namespace {

// Records are shared by storage address, so each test here uses its own offset from this base to
// avoid picking up another test's record.
constexpr uint64_t kStorage = 0x7100000000ull;

// SetUp restores a render scale of 1, so scalable targets keep the guest size unless a test
// changes it. TearDown waits for the GPU, then requires that no message was logged.
class VkTexture : public testing::Test {
protected:
    void SetUp() override {
        reserve_guest();
        ASSERT_NO_FATAL_FAILURE(gpu_device_up());
        vk_render_scale_set(1.0f, 1.0f);
    }
    void TearDown() override {
        vk_flush_and_wait();
        EXPECT_EQ(g_vk.message_logs.load(), 0u);
    }
    // Random guest bytes at the address.
    void fill(uint64_t address, uint64_t size, uint32_t seed) {
        std::mt19937 rng(seed);
        for (uint64_t i = 0; i < size; ++i) guest(address)[i] = uint8_t(rng());
    }
};

// Holds the records reported by the free callback. Entries past 16 are dropped instead of
// overrunning the array.
BackendTexture* g_freed[16];
int g_freed_count;
void note_free(BackendTexture* r) {
    if (g_freed_count < 16) g_freed[g_freed_count++] = r;
}

TEST_F(VkTexture, SharingByStorageAndRelease) {
    // The static flag survives repeated runs of the test in one process, so the callback is
    // registered only on the first run.
    static bool listening = false;
    if (!listening) vk_texture_on_free(note_free), listening = true;
    // The count is reset on every run, so the checks below see only frees made in this run.
    g_freed_count = 0;
    TextureDesc d;
    d.width = 64, d.height = 32;
    HostTexture a = make_texture(d, kStorage), b = make_texture(d, kStorage);
    // Same address and size but 4 samples: this yields a separate record, so the record key covers
    // more than the storage.
    d.samples = 4;
    HostTexture ms = make_texture(d, kStorage);
    const uint32_t live = vk_textures_live();
    BackendTexture* ra = vk_texture_record(&a);
    EXPECT_EQ(ra, vk_texture_record(&b));
    EXPECT_EQ(2, ra->refs);
    BackendTexture* rm = vk_texture_record(&ms);
    EXPECT_NE(ra, rm);
    EXPECT_EQ(4u, rm->samples);
    // A multisampled image keeps a single level, as the ImageShapes table also shows for a
    // 10-level request with 4 samples.
    EXPECT_EQ(1u, rm->levels);
    // Three textures give two records: a and b share one, ms has its own.
    EXPECT_EQ(live + 2, vk_textures_live());
    // The last presented texture forgets a released one.
    g_vk.last_texture = &a;
    vk_texture_release(&a);
    EXPECT_EQ(nullptr, g_vk.last_texture);
    EXPECT_EQ(nullptr, a.backend);
    EXPECT_NE(VK_NULL_HANDLE, ra->image);  // b still holds it
    EXPECT_EQ(0, g_freed_count);
    vk_texture_release(&b);
    ASSERT_EQ(1, g_freed_count);
    EXPECT_EQ(ra, g_freed[0]);
    // A new texture at the address gets a new record, not the freed one's state.
    HostTexture c = make_texture(TextureDesc{1, 37, 64, 32}, kStorage);
    BackendTexture* rc = vk_texture_record(&c);
    EXPECT_EQ(1, rc->refs);
    EXPECT_EQ(0, rc->change.hash_valid);
    vk_texture_release(&c);
    vk_texture_release(&ms);
    // Every record made here has been freed, so the live count returns to where it started.
    EXPECT_EQ(live, vk_textures_live());
}

// The game's threads finalise textures while the recording thread makes
// records and views: the tables stay whole.
TEST_F(VkTexture, FinalizeOnOtherThreadsWhileRecording) {
    constexpr int kPairs = 64;
    std::vector<HostTexture> a, b, c;
    for (int i = 0; i < kPairs; ++i) {
        a.push_back(make_texture(TextureDesc{1, 37, 16, 16}, kStorage + 0x5000000 + i * 0x10000));
        // b copies a's HostTexture, so both resolve to one record, which ends up with two
        // references.
        b.push_back(a.back());
        c.push_back(make_texture(TextureDesc{1, 37, 8, 8}, kStorage + 0x6000000 + i * 0x10000));
    }
    const uint32_t live = vk_textures_live();
    for (int i = 0; i < kPairs; ++i) vk_texture_record(&a[i]), vk_texture_record(&b[i]);
    // Drops each pair's second reference on another thread while the main thread adds records and
    // requests views. Without shared-table safety, the ref counts or the live count would come out
    // wrong.
    std::thread finalizer([&] {
        for (int i = 0; i < kPairs; ++i) vk_texture_release(&b[i]);
    });
    for (int i = 0; i < kPairs; ++i) {
        vk_texture_record(&c[i]);
        EXPECT_NE(VK_NULL_HANDLE, vk_texture_for_type(&a[i], nullptr, false, 1));
    }
    finalizer.join();
    // After the join, each shared record keeps exactly the reference a holds.
    for (int i = 0; i < kPairs; ++i) EXPECT_EQ(1, a[i].backend->refs) << i;
    // One shared record per pair plus one record for each c texture: 64 + 64.
    EXPECT_EQ(live + 2 * kPairs, vk_textures_live());
    for (int i = 0; i < kPairs; ++i) vk_texture_release(&a[i]), vk_texture_release(&c[i]);
    EXPECT_EQ(live, vk_textures_live());
}

TEST_F(VkTexture, ScaleChangeMakesANewImageFreedAfterTheSubmission) {
    TextureDesc d;
    // flags 8 at 1280x720 is a scalable target, per the ScalableTargets table.
    d.width = 1280, d.height = 720, d.flags = 8;
    HostTexture t = make_texture(d, kStorage + 0x100000);
    BackendTexture* r = vk_texture_record(&t);
    ASSERT_TRUE(r->scalable);
    EXPECT_EQ(1280u, r->width);
    // Flushing and draining first ensures that the pending baseline excludes images freed by
    // earlier work.
    vk_flush_and_wait();
    vk_deferred_free_run();
    const uint32_t pending = vk_deferred_count();
    vk_render_scale_set(1.5f, 1.5f);
    // Rescaling keeps the same record but gives it a new image of 1280*1.5 by 720*1.5 = 1920x1080.
    EXPECT_EQ(r, vk_texture_record(&t));
    EXPECT_EQ(1920u, r->width);
    EXPECT_EQ(1080u, r->height);
    float sx, sy;
    vk_texture_scale(&t, &sx, &sy);
    EXPECT_EQ(1.5f, sx);
    // The old image waits for the submission being recorded.
    EXPECT_GT(vk_deferred_count(), pending);
    // Running the deferred frees before the submission completes must not free the old image.
    vk_deferred_free_run();
    EXPECT_GT(vk_deferred_count(), pending);
    vk_flush_and_wait();
    vk_deferred_free_run();
    // Once the submission has completed, the old image is freed and the count returns to the
    // baseline.
    EXPECT_EQ(pending, vk_deferred_count());
    vk_render_scale_set(1.0f, 1.0f);
    vk_texture_release(&t);
}

TEST_F(VkTexture, ReleaseAllAtARebootFreesSharedRecordsToo) {
    TextureDesc d;
    // a and b share storage and therefore one record; c has its own.
    HostTexture a = make_texture(d, kStorage + 0x200000), b = make_texture(d, kStorage + 0x200000);
    HostTexture c = make_texture(d, kStorage + 0x300000);
    vk_texture_record(&a), vk_texture_record(&b), vk_texture_record(&c);
    vk_texture_release(&a);  // b keeps the shared record, no longer listed
    const uint32_t live = vk_textures_live();
    // The count in the log must equal the live count taken just before: b's record and c's, plus
    // any still held by other tests.
    std::string log = stderr_of([] { vk_textures_release_all(); });
    EXPECT_NE(log.find("[vk] reboot: " + std::to_string(live) + " textures released\n"), std::string::npos) << log;
    EXPECT_EQ(0u, vk_textures_live());
    EXPECT_EQ(nullptr, c.backend);
    // A texture at the shared address afterwards gets a fresh record.
    HostTexture e = make_texture(d, kStorage + 0x200000);
    EXPECT_EQ(1, vk_texture_record(&e)->refs);
    vk_texture_release(&e);
}

// Every level and layer of block-linear textures reads back as a naive GOB
// reader sees the guest bytes.
TEST_F(VkTexture, BlockLinearUploadsEqualANaiveGobReader) {
    struct Case {
        TextureDesc d;
        uint32_t texel;  // bytes per texel (per block when block4)
        bool block4;
    };
    // Desc fields in order: target, format, width, height, depth or layers, levels.
    const Case cases[] = {
        {{1, 37, 40, 20, 1, 3}, 4, false},           // RGBA8, three levels
        {{4, 1, 70, 33, 3, 2}, 1, false},            // R8 2D array of 3 layers, two levels
        {{1, 65, 64, 36, 1, 2}, 8, true},            // BC1, sampled natively
        {{2, 41, 16, 16, 4, 1}, 8, false},           // RGBA16F 3D of 4 slices
        {{8, 37, 8, 8, 1, 1}, 4, false},             // cube: six layers
    };
    uint64_t address = kStorage + 0x1000000;
    uint32_t seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "format " << c.d.format << " target " << c.d.target);
        HostTexture t = make_texture(c.d, address);
        const uint64_t size = blocklinear_size(&t.layout);
        fill(address, size, seed++);
        BackendTexture* r = vk_texture_get(&t, false);
        // Every layer and every level of that layer is checked against the guest bytes.
        for (uint32_t layer = 0; layer < t.layout.layers; ++layer)
            for (uint32_t level = 0; level < t.layout.levels; ++level) {
                const BlockLinearLevel g = blocklinear_level_offset(&t.layout, level);
                // Layers lie one layer size apart, and each level sits at its own offset within a
                // layer.
                const uint8_t* src = guest(address + layer * blocklinear_layer_size(&t.layout) + g.offset);
                // A row is width_blocks times the format's byte size, so RGBA8 at 40 wide gives
                // 160 bytes.
                const std::vector<uint8_t> want = naive_deswizzle(src, g.width_blocks * t.layout.format->bytes,
                                                                  g.rows, g.depth, g.block_height_log2,
                                                                  g.block_depth_log2);
                EXPECT_EQ(want, read_level(r, VK_IMAGE_ASPECT_COLOR_BIT, level, layer, c.texel, c.block4))
                    << "level " << level << " layer " << layer;
            }
        vk_texture_release(&t);
        address += (size + 0xFFFF) & ~0xFFFFull;
    }
}

TEST_F(VkTexture, Rgb8GetsAlpha255AndRgba4IsConverted) {
    HostTexture rgb = make_texture(TextureDesc{1, 25, 6, 5}, kStorage + 0x2000000);
    fill(rgb.address, blocklinear_size(&rgb.layout), 25);
    BackendTexture* r = vk_texture_get(&rgb, false);
    EXPECT_EQ(uint32_t(VK_FORMAT_R8G8B8A8_UNORM), r->format);
    // 18 bytes per row is 6 texels times 3 bytes, over 5 rows.
    const std::vector<uint8_t> packed = naive_deswizzle(guest(rgb.address), 18, 5, 1, 0, 0);
    std::vector<uint8_t> want(6 * 5 * 4);
    // Widens 30 texels into 120 RGBA8 bytes.
    vk_widen_rgb8(packed.data(), want.data(), 30);
    // First confirms that the reference helper itself writes alpha 255 into every fourth byte.
    for (size_t i = 3; i < want.size(); i += 4) ASSERT_EQ(255, want[i]);
    EXPECT_EQ(want, read_level(r, VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 4));
    vk_texture_release(&rgb);

    // Lavapipe cannot sample R4G4B4A4: the texels arrive as RGBA8.
    HostTexture four = make_texture(TextureDesc{1, 57, 8, 4}, kStorage + 0x2100000);
    fill(four.address, blocklinear_size(&four.layout), 57);
    r = vk_texture_get(&four, false);
    EXPECT_EQ(uint32_t(VK_FORMAT_R8G8B8A8_UNORM), r->format);
    // 16 bytes per row is 8 texels of 2 bytes each.
    const std::vector<uint8_t> texels = naive_deswizzle(guest(four.address), 16, 4, 1, 0, 0);
    // The first texel is read little-endian. Its top nibble is red and its low nibble is alpha.
    const uint16_t first = uint16_t(texels[0] | texels[1] << 8);
    std::vector<uint8_t> got = read_level(r, VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 4);
    // Multiplying a nibble by 17 spreads 0..15 over 0..255; for example, 0xA becomes 170.
    EXPECT_EQ(((first >> 12) & 15) * 17, got[0]);
    EXPECT_EQ((first & 15) * 17, got[3]);
    std::vector<uint8_t> wide(8 * 4 * 4);
    vk_widen_rgba4(texels.data(), wide.data(), 32);
    EXPECT_EQ(wide, got);
    vk_texture_release(&four);
}

TEST_F(VkTexture, DepthIsCopiedDepthWithStencilNever) {
    TextureDesc d;
    d.width = 8, d.height = 8;
    d.format = 51;  // D32
    HostTexture depth = make_texture(d, kStorage + 0x3000000);
    const float half = 0.5f;
    // Fills all 64 texels of the 8x8 level with 0.5.
    for (uint32_t i = 0; i < 64; ++i) memcpy(guest(depth.address) + 4 * i, &half, 4);
    BackendTexture* r = vk_texture_get(&depth, false);
    EXPECT_EQ(uint32_t(VK_IMAGE_ASPECT_DEPTH_BIT), r->aspect);
    std::vector<uint8_t> got = read_level(r, VK_IMAGE_ASPECT_DEPTH_BIT, 0, 0, 4);
    float v;
    // Texel 27 is an interior texel; every texel holds the same value.
    memcpy(&v, got.data() + 4 * 27, 4);
    EXPECT_EQ(0.5f, v);
    vk_texture_release(&depth);

    d.format = 54;  // D32 with S8: hashed, never copied; the creation cleared it to 0
    HostTexture ds = make_texture(d, kStorage + 0x3100000);
    // 128 words are written, twice the depth-only fill, so the stencil-bearing layout is covered
    // too.
    for (uint32_t i = 0; i < 128; ++i) memcpy(guest(ds.address) + 4 * i, &half, 4);
    r = vk_texture_get(&ds, false);
    EXPECT_EQ(uint32_t(VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT), r->aspect);
    EXPECT_EQ(1, r->change.hash_valid);
    got = read_level(r, VK_IMAGE_ASPECT_DEPTH_BIT, 0, 0, 4);
    // Even though the guest holds 0.5, the readback is all zeros: only the hash was taken, and
    // nothing was copied.
    EXPECT_EQ(std::vector<uint8_t>(64 * 4, 0), got);
    vk_texture_release(&ds);
}

// A target starts with the guest's content only when it has some.
TEST_F(VkTexture, FirstAttachmentUseUploadsOnlyNonZeroStorage) {
    TextureDesc d;
    d.width = 8, d.height = 8;
    HostTexture blank = make_texture(d, kStorage + 0x4000000);
    memset(guest(blank.address), 0, blocklinear_size(&blank.layout));
    BackendTexture* r = vk_texture_get_for_write(&blank);
    // Zeroed storage marks the target as GPU-written without taking a hash or uploading anything.
    EXPECT_EQ(1, r->gpu_written);
    EXPECT_EQ(0, r->change.hash_valid);
    HostTexture drawn = make_texture(d, kStorage + 0x4100000);
    fill(drawn.address, blocklinear_size(&drawn.layout), 8);
    r = vk_texture_get_for_write(&drawn);
    EXPECT_EQ(1, r->change.hash_valid);
    // 32 bytes per row is 8 RGBA8 texels.
    EXPECT_EQ(naive_deswizzle(guest(drawn.address), 32, 8, 1, 0, 0), read_level(r, VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 4));
    // GPU-written: sampling does not upload the guest bytes again.
    guest(drawn.address)[0] ^= 0xFF;
    // Moves the frame stamp on by 8 before sampling, so this get does not run at the stamp of the
    // upload.
    g_vk.frame_stamp.fetch_add(8);
    vk_texture_get(&drawn, false);
    EXPECT_NE(guest(drawn.address)[0], read_level(r, VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 4)[0]);
    vk_texture_release(&blank);
    vk_texture_release(&drawn);
}

// Storage that leaves guest memory is neither hashed nor copied.
TEST_F(VkTexture, StorageOutsideGuestMemoryIsNotRead) {
    TextureDesc d;
    d.width = 64, d.height = 64;
    // 64x64 RGBA8 is 16384 bytes, but only 0x1000 bytes remain before GUEST_RANGE_END, so the
    // storage runs past guest memory.
    HostTexture t = make_texture(d, GUEST_RANGE_END - 0x1000);
    std::string log = stderr_of([&] { vk_texture_get(&t, false); });
    EXPECT_NE(log.find("outside guest memory: not read"), std::string::npos) << log;
    EXPECT_EQ(0, t.backend->change.hash_valid);
    vk_texture_release(&t);
}

// In this table, only 1280x720 and 1920x1080 with flags 8 scale. A 16:10 size, a tiny size, 4
// samples, flags 0, target 4 or no_scale each rule scaling out, while 1 sample still scales.
TEST(VkTextureRules, ScalableTargets) {
    struct Case {
        uint32_t target, samples, flags, w, h;
        bool no_scale, want;
    };
    const Case cases[] = {{1, 0, 8, 1280, 720, false, true},  {1, 0, 8, 1920, 1080, false, true},
                          {1, 0, 8, 1280, 800, false, false}, {1, 0, 8, 31, 16, false, false},
                          {1, 4, 8, 1280, 720, false, false}, {1, 1, 8, 1280, 720, false, true},
                          {1, 0, 0, 1280, 720, false, false}, {4, 0, 8, 1280, 720, false, false},
                          {1, 0, 8, 1280, 720, true, false}};
    for (const Case& c : cases)
        EXPECT_EQ(c.want, vk_texture_scalable(c.target, c.samples, c.flags, c.w, c.h, c.no_scale))
            << c.w << "x" << c.h << " samples " << c.samples << " target " << c.target;
}

TEST(VkTextureRules, ImageShapes) {
    // In these rows, a 2D width clamps to 16384, 3D depth to 4096 and array layers to 2048.
    const VkTextureLimits lavapipe = {16384, 16384, 4096, 16384, 2048};
    struct Case {
        TextureDesc d;
        float scale;
        VkImageType type;
        uint32_t w, h, depth, layers, levels, samples;
        VkImageViewType view;
    };
    const Case cases[] = {
        {{1, 37, 256, 64, 1, 20}, 1, VK_IMAGE_TYPE_2D, 256, 64, 1, 1, 9, 1, VK_IMAGE_VIEW_TYPE_2D},
        {{1, 37, 256, 64, 1, 10, 4}, 1, VK_IMAGE_TYPE_2D, 256, 64, 1, 1, 1, 4, VK_IMAGE_VIEW_TYPE_2D},
        {{8, 37, 64, 32, 1, 1}, 1, VK_IMAGE_TYPE_2D, 64, 32, 1, 6, 1, 1, VK_IMAGE_VIEW_TYPE_2D_ARRAY},
        {{8, 37, 32, 32, 1, 1}, 1, VK_IMAGE_TYPE_2D, 32, 32, 1, 6, 1, 1, VK_IMAGE_VIEW_TYPE_CUBE},
        {{4, 37, 32, 32, 6, 1}, 1, VK_IMAGE_TYPE_2D, 32, 32, 1, 6, 1, 1, VK_IMAGE_VIEW_TYPE_2D_ARRAY},
        {{9, 37, 16, 16, 14, 1}, 1, VK_IMAGE_TYPE_2D, 16, 16, 1, 12, 1, 1, VK_IMAGE_VIEW_TYPE_CUBE_ARRAY},
        {{9, 37, 16, 16, 0, 1}, 1, VK_IMAGE_TYPE_2D, 16, 16, 1, 6, 1, 1, VK_IMAGE_VIEW_TYPE_CUBE_ARRAY},
        {{3, 37, 64, 5, 1, 3}, 1, VK_IMAGE_TYPE_1D, 64, 1, 1, 5, 3, 1, VK_IMAGE_VIEW_TYPE_1D_ARRAY},
        {{0, 37, 64, 1, 1, 1}, 1, VK_IMAGE_TYPE_1D, 64, 1, 1, 1, 1, 1, VK_IMAGE_VIEW_TYPE_1D},
        {{2, 37, 8, 8, 32, 9}, 1, VK_IMAGE_TYPE_3D, 8, 8, 32, 1, 6, 1, VK_IMAGE_VIEW_TYPE_3D},
        {{1, 37, 1280, 720, 1, 1}, 1.5f, VK_IMAGE_TYPE_2D, 1920, 1080, 1, 1, 1, 1, VK_IMAGE_VIEW_TYPE_2D},
        {{1, 37, 0, 0, 0, 0}, 1, VK_IMAGE_TYPE_2D, 1, 1, 1, 1, 1, 1, VK_IMAGE_VIEW_TYPE_2D},
        // Past the device's limits: clamped, also when scaled.
        {{1, 37, 20000, 100, 1, 1}, 1, VK_IMAGE_TYPE_2D, 16384, 100, 1, 1, 1, 1, VK_IMAGE_VIEW_TYPE_2D},
        {{1, 37, 12000, 100, 1, 1}, 1.5f, VK_IMAGE_TYPE_2D, 16384, 150, 1, 1, 1, 1, VK_IMAGE_VIEW_TYPE_2D},
        {{2, 37, 8, 8, 5000, 1}, 1, VK_IMAGE_TYPE_3D, 8, 8, 4096, 1, 1, 1, VK_IMAGE_VIEW_TYPE_3D},
        {{4, 37, 8, 8, 3000, 1}, 1, VK_IMAGE_TYPE_2D, 8, 8, 1, 2048, 1, 1, VK_IMAGE_VIEW_TYPE_2D_ARRAY},
        {{9, 37, 8, 8, 3000, 1}, 1, VK_IMAGE_TYPE_2D, 8, 8, 1, 2046, 1, 1, VK_IMAGE_VIEW_TYPE_CUBE_ARRAY},
    };
    for (const Case& c : cases) {
        HostTexture t = make_texture(c.d, 0);
        const VkTextureShape s = vk_texture_shape(&t, c.scale, c.scale, lavapipe);
        SCOPED_TRACE(testing::Message() << "target " << c.d.target << " " << c.d.width << "x" << c.d.height << "x"
                                        << c.d.depth);
        EXPECT_EQ(c.type, s.type);
        EXPECT_EQ(c.w, s.width);
        EXPECT_EQ(c.h, s.height);
        EXPECT_EQ(c.depth, s.depth);
        EXPECT_EQ(c.layers, s.layers);
        EXPECT_EQ(c.levels, s.levels);
        EXPECT_EQ(c.samples, s.samples);
        EXPECT_EQ(c.view, s.view_type);
    }
}

}  // namespace
