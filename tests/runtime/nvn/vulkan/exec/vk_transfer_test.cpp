// Copies between guest memory and textures on the windowless lavapipe device
// under validation, in both memory modes, recorded by the NVN entries and
// run by the executor: uploads and read-backs with strides, regions and
// layers, RGB8 widened with alpha 0xFF, a render-scaled target read back at
// its own size, and the copies refused (outside guest memory or the image,
// strides that do not divide into texels).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "nvn/host_texture.h"
#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/device/vk_submit.h"
#include "nvn/vulkan/exec/vk_exec.h"
#include "nvn/vulkan/textures/vk_texture.h"
#include "nvn/vulkan/textures/vk_texture_patch.h"
#include "nvn/vulkan/textures/vk_texture_upload.h"
#include "nvn/vulkan/vk_calls.h"
#include "runtime/nvn/nvn_commands_fixture.h"
#include "runtime/nvn/vulkan/textures/texture_fixture.h"
#include "support/gpu_device.h"

namespace {

class VkTransfer : public testing::TestWithParam<bool> {
protected:
    NvnHarness h;
    std::vector<HostTexture*> textures;
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(gpu_device_up_in_mode(GetParam()));
        vk_render_scale_set(1.0f, 1.0f);
        vk_cmd_full_barrier(vk_cmd_main());
        vk_flush_and_wait();
    }
    void TearDown() override {
        for (HostTexture* t : textures) vk_texture_release(t), delete t;
        vk_flush_and_wait();
        EXPECT_EQ(g_vk.message_logs.load(), 0u);
    }
    // A texture without guest storage, and the guest object naming it.
    uint64_t texture(const TextureDesc& d, HostTexture** out = nullptr) {
        HostTexture* t = new HostTexture(make_texture(d, 0));
        textures.push_back(t);
        uint64_t object = h.object_of(t);
        if (out) *out = t;
        return object;
    }
    uint64_t region(int32_t x, int32_t y, int32_t z, int32_t w, int32_t ht, int32_t d) {
        uint64_t at = h.alloc(sizeof(NvnCopyRegion));
        *h.at<NvnCopyRegion>(at) = {x, y, z, w, ht, d};
        return at;
    }
    void submit(const std::function<void(GuestCb&)>& calls) { submit_calls(h, calls); }
    void strides(GuestCb& cb, uint64_t row, uint64_t image) {
        cb.call("nvnCommandBufferSetCopyRowStride", {row});
        cb.call("nvnCommandBufferSetCopyImageStride", {image});
    }
};

uint8_t pattern(uint64_t i) { return uint8_t(i * 13 + 5); }

// Uploads a region with the game's strides, then reads the same region back
// into another buffer: the texel bytes arrive, the padding between rows and
// around the region keeps the game's bytes.
TEST_P(VkTransfer, UploadAndReadBackWithStridesRegionsAndLayers) {
    struct Case {
        const char* what;
        TextureDesc desc;
        int32_t x, y, z, w, ht, d;
        uint64_t row, image;  // 0: packed
        uint32_t texel;
    } cases[] = {
        {"whole RGBA8, packed", {1, 37, 16, 8}, 0, 0, 0, 0, 0, 0, 0, 0, 4},
        {"RGBA8 region, padded rows", {1, 37, 16, 8}, 4, 2, 0, 8, 5, 1, 40, 0, 4},
        {"R16 region", {1, 5, 32, 16}, 6, 3, 0, 10, 7, 1, 0, 0, 2},
        {"RGBA32 two levels, level 1", {1, 46, 8, 8, 1, 2}, 0, 0, 0, 4, 4, 1, 0, 0, 16},
        {"2D array layers 1..2, padded images", {4, 37, 8, 4, 3}, 0, 0, 1, 8, 4, 2, 32, 160, 4},
        {"3D slices 1..3", {2, 37, 4, 4, 4}, 0, 0, 1, 4, 4, 3, 0, 0, 4},
        {"BC1 blocks", {1, 65, 16, 16}, 4, 8, 0, 8, 8, 1, 0, 0, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HostTexture* t;
        uint64_t tex = texture(c.desc, &t);
        const uint32_t bw = c.desc.format == 65 ? 4 : 1;
        const uint32_t w = c.w ? c.w : c.desc.width, ht = c.ht ? c.ht : c.desc.height, d = c.d ? c.d : 1;
        const uint64_t row_bytes = (w / bw) * c.texel, rows = ht / bw;
        const uint64_t row = c.row ? c.row : row_bytes, image = c.image ? c.image : row * rows;
        const uint64_t size = image * d + 64;
        uint64_t src = h.alloc(size), dst = h.alloc(size);
        for (uint64_t i = 0; i < size; i++) h.at<uint8_t>(src)[i] = pattern(i);
        memset(h.at<uint8_t>(dst), 0xEE, size);
        uint64_t view = 0;
        if (c.desc.levels > 1) {
            view = h.alloc(sizeof(NvnTextureView));
            h.at<NvnTextureView>(view)->present = NVN_VIEW_LEVELS;
            h.at<NvnTextureView>(view)->base_level = 1;
        }
        uint64_t rg = region(c.x, c.y, c.z, c.w, c.ht, c.d);
        uint64_t transfers = g_vk_exec.transfers;
        submit([&](GuestCb& cb) {
            strides(cb, c.row, c.image);
            cb.call("nvnCommandBufferCopyBufferToTexture", {src, tex, view, rg, 0});
            cb.call("nvnCommandBufferCopyTextureToBuffer", {tex, view, rg, dst, 0});
            strides(cb, 0, 0);
        });
        EXPECT_EQ(g_vk_exec.transfers, transfers + 2);
        for (uint64_t i = 0; i < size; i++) {
            const uint64_t slice = i / image, in_slice = i % image;
            const bool texel = slice < d && in_slice / row < rows && in_slice % row < row_bytes;
            ASSERT_EQ(h.at<uint8_t>(dst)[i], texel ? pattern(i) : 0xEE) << "byte " << i;
        }
        EXPECT_TRUE(t->backend->gpu_written);
    }
}

// 3-byte texels are staged as 4 with alpha 0xFF; reading them back is refused.
TEST_P(VkTransfer, Rgb8GetsAlphaAndIsNotReadBack) {
    HostTexture* t;
    uint64_t tex = texture({1, 25, 4, 2}, &t);
    uint64_t src = h.alloc(24), dst = h.alloc(32);
    for (int i = 0; i < 24; i++) h.at<uint8_t>(src)[i] = uint8_t(i + 1);
    memset(h.at<uint8_t>(dst), 0xEE, 32);
    uint64_t transfers = g_vk_exec.transfers;
    submit([&](GuestCb& cb) {
        cb.call("nvnCommandBufferCopyBufferToTexture", {src, tex, 0, 0, 0});
        cb.call("nvnCommandBufferCopyTextureToBuffer", {tex, 0, 0, dst, 0});
    });
    EXPECT_EQ(g_vk_exec.transfers, transfers + 1);
    for (int i = 0; i < 32; i++) EXPECT_EQ(h.at<uint8_t>(dst)[i], 0xEE) << i;
    std::vector<uint8_t> texels = read_level(t->backend, VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 4);
    ASSERT_EQ(texels.size(), 32u);
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(texels[i * 4 + 0], i * 3 + 1) << i;
        EXPECT_EQ(texels[i * 4 + 2], i * 3 + 3) << i;
        EXPECT_EQ(texels[i * 4 + 3], 0xFF) << i;
    }
}

// A target drawn at twice the render scale is read back at its own size.
TEST_P(VkTransfer, ScaledTargetReadsBackUnscaled) {
    vk_render_scale_set(2.0f, 2.0f);
    HostTexture* t;
    uint64_t tex = texture({1, 37, 64, 36, 1, 1, 0, 8}, &t);
    BackendTexture* b = vk_texture_get_for_write(t);
    ASSERT_EQ(b->width, 128u);
    ASSERT_EQ(b->height, 72u);
    const VkClearColorValue colour = {{1.0f, 0.0f, 0.0f, 1.0f}};
    const VkImageSubresourceRange all = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdClearColorImage(vk_cmd_main(), b->image, VK_IMAGE_LAYOUT_GENERAL, &colour, 1, &all);
    const uint64_t size = 64 * 36 * 4;
    uint64_t dst = h.alloc(size + 64);
    memset(h.at<uint8_t>(dst), 0xEE, size + 64);
    submit([&](GuestCb& cb) { cb.call("nvnCommandBufferCopyTextureToBuffer", {tex, 0, 0, dst, 0}); });
    for (uint64_t i = 0; i < size; i += 4) ASSERT_EQ(*h.at<uint32_t>(dst + i), 0xFF0000FFu) << "texel " << i / 4;
    for (uint64_t i = size; i < size + 64; i++) EXPECT_EQ(h.at<uint8_t>(dst)[i], 0xEE);
    vk_render_scale_set(1.0f, 1.0f);
}

// Copies whose guest range or region is wrong touch nothing.
TEST_P(VkTransfer, RefusedCopiesTouchNothing) {
    uint64_t tex = texture({1, 37, 8, 8});
    uint64_t ok = h.alloc(1024);
    memset(h.at<uint8_t>(ok), 0xEE, 1024);
    struct Case {
        const char* what;
        bool upload;
        uint64_t address;
        int32_t x, y, w, ht;
        uint64_t row;
    } cases[] = {
        {"read-back below the heap window", false, 0x7100000000ull, 0, 0, 0, 0, 0},
        {"read-back past guest memory", false, 0x731FFFFFC0ull, 0, 0, 0, 0, 0},
        {"upload past guest memory", true, 0x731FFFFFC0ull, 0, 0, 0, 0, 0},
        {"upload from nowhere", true, 0x1000, 0, 0, 0, 0, 0},
        {"region past the image", true, ok, 4, 0, 8, 8, 0},
        {"negative region", false, ok, -1, 0, 4, 4, 0},
        {"row stride of 6 for 4-byte texels", false, ok, 0, 0, 1, 8, 6},
        {"row stride below a row", false, ok, 0, 0, 8, 8, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint64_t transfers = g_vk_exec.transfers;
        uint64_t rg = region(c.x, c.y, 0, c.w, c.ht, 1);
        submit([&](GuestCb& cb) {
            strides(cb, c.row, 0);
            if (c.upload)
                cb.call("nvnCommandBufferCopyBufferToTexture", {c.address, tex, 0, rg, 0});
            else
                cb.call("nvnCommandBufferCopyTextureToBuffer", {tex, 0, rg, c.address, 0});
            strides(cb, 0, 0);
        });
        EXPECT_EQ(g_vk_exec.transfers, transfers);
        for (int i = 0; i < 1024; i++) ASSERT_EQ(h.at<uint8_t>(ok)[i], 0xEE) << i;
    }
}

// The device's memory mode is made once per process: this program runs the
// per-draw copies, vk_transfer_heap_import_test (this source again) the imported heap.
#ifdef CORVALE_TEST_HEAP_IMPORT
constexpr bool kHeapImport = true;
#else
constexpr bool kHeapImport = false;
#endif
INSTANTIATE_TEST_SUITE_P(Modes, VkTransfer, testing::Values(kHeapImport),
                         [](const testing::TestParamInfo<bool>& p) { return p.param ? "Gmem" : "Copies"; });

}  // namespace
