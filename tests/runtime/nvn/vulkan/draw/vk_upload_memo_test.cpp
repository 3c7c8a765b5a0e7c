// The upload memo on the lavapipe device: an unchanged uniform buffer is
// copied once per submission and again after a guest write; ranges outside
// guest memory upload zeros.
#include <gtest/gtest.h>

#include <cstring>

#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/device/vk_submit.h"
#include "nvn/vulkan/draw/vk_upload_memo.h"
#include "nvn/vulkan/exec/vk_exec.h"
#include "support/gpu_device.h"
#include "support/guest_memory.h"

namespace {

TEST(UploadMemo, CopiedOncePerSubmissionAndAgainAfterAWrite) {
    reserve_guest();
    ASSERT_NO_FATAL_FAILURE(gpu_device_up());
    const uint64_t ubo = GUEST_HEAP_BASE + 0x20000;
    for (int i = 0; i < 64; i++) guest(ubo)[i] = (uint8_t)(i + 1);
    // Something recorded, so that the flush below makes a submission.
    auto record = [] { vk_cmd_full_barrier(vk_cmd_main()); };
    VkUploadStats s0 = vk_upload_stats();
    RingSpan a = vk_upload_guest(ubo, 64);
    RingSpan b = vk_upload_guest(ubo, 64);
    ASSERT_NE(a.buffer, VK_NULL_HANDLE);
    EXPECT_EQ(a.offset, b.offset);
    EXPECT_EQ(a.offset % 256, 0u);
    EXPECT_EQ(memcmp(a.host, guest(ubo), 64), 0);
    VkUploadStats s1 = vk_upload_stats();
    EXPECT_EQ(s1.copies, s0.copies + 1);
    EXPECT_EQ(s1.hits, s0.hits + 1);
    // The executor wrote guest memory (an update record): copied again.
    guest(ubo)[0] = 0x55;
    g_vk_exec.write_generation++;
    RingSpan c = vk_upload_guest(ubo, 64);
    EXPECT_NE(c.offset, a.offset);
    EXPECT_EQ(c.host[0], 0x55);
    // Another size is another entry.
    vk_upload_guest(ubo, 32);
    EXPECT_EQ(vk_upload_stats().copies, s0.copies + 3);
    // The next submission copies again.
    record();
    vk_flush_and_wait();
    vk_upload_guest(ubo, 64);
    EXPECT_EQ(vk_upload_stats().copies, s0.copies + 4);
    // Outside guest memory: zeros, never the host bytes there.
    const uint64_t outside[] = {0x1000, GUEST_RANGE_END - 16, UINT64_MAX - 8};
    for (uint64_t addr : outside) {
        RingSpan z = vk_upload_guest(addr, 64);
        ASSERT_NE(z.host, nullptr);
        for (int i = 0; i < 64; i++) ASSERT_EQ(z.host[i], 0) << std::hex << addr;
    }
    EXPECT_EQ(vk_upload_stats().zeros, s0.zeros + 3);
    record();
    vk_flush_and_wait();
    EXPECT_EQ(g_vk.message_logs.load(), 0u);
}

// Ranges laid out at a stride (uniform buffers side by side, vertex
// buffers, one address at many sizes) each keep an entry of their own: a
// second pass over a layout in the same submission copies nothing.
TEST(UploadMemo, StridedRangesKeepEntriesOfTheirOwn) {
    reserve_guest();
    ASSERT_NO_FATAL_FAILURE(gpu_device_up());
    struct Layout {
        const char* what;
        uint64_t stride, size, size_step;
        uint32_t count;
    };
    const Layout layouts[] = {
        {"256 uniform buffers of 256 bytes side by side", 0x100, 256, 0, 256},
        {"256 blocks of 16 bytes 512 apart", 0x200, 16, 0, 256},
        {"64 vertex buffers of 4 KiB", 0x1000, 4096, 0, 64},
        {"one address at 256 sizes", 0, 16, 16, 256},
    };
    const uint64_t base = GUEST_HEAP_BASE + 0x100000;
    auto pass = [&](const Layout& l) {
        for (uint32_t i = 0; i < l.count; i++)
            ASSERT_NE(vk_upload_guest(base + l.stride * i, l.size + l.size_step * i).buffer, VK_NULL_HANDLE);
    };
    for (const Layout& l : layouts) {
        ASSERT_NO_FATAL_FAILURE(pass(l));
        const VkUploadStats first = vk_upload_stats();
        ASSERT_NO_FATAL_FAILURE(pass(l));
        const VkUploadStats second = vk_upload_stats();
        EXPECT_EQ(second.copies, first.copies) << l.what;
        EXPECT_EQ(second.hits, first.hits + l.count) << l.what;
    }
    vk_cmd_full_barrier(vk_cmd_main());
    vk_flush_and_wait();
    EXPECT_EQ(g_vk.message_logs.load(), 0u);
}

}  // namespace
