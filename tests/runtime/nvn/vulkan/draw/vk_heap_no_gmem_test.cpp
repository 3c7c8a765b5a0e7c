// With QUINTREL_VK_NO_GMEM set (even to "0") nothing is imported, also when
// the import is forced: every call returns the 4096-byte zero span of the
// transient ring, and in-place reads reach nothing. A process of its own: the mode is decided once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "kernel/kernel.h"
#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/device/vk_submit.h"
#include "nvn/vulkan/draw/vk_heap_import.h"
#include "support/guest_memory.h"
#include "support/xvfb.h"

namespace {

TEST(HeapNoGmem, EveryCallGetsTheZeroSpan) {
    reserve_guest();
    gpu_test_env_apply("");
    setenv("QUINTREL_VK_FORCE_GMEM", "1", 1);
    setenv("QUINTREL_VK_NO_GMEM", "0", 1);
    vk_init_windowless();
    guest_heap_set(1 << 20);
    for (int i = 0; i < 2; i++) {
        VkDescriptorBufferInfo info;
        vk_guest_heap_import(&info);
        EXPECT_NE(info.buffer, VK_NULL_HANDLE);
        EXPECT_EQ(info.range, 4096u);
        EXPECT_EQ(info.offset % 256, 0u);
        // What the GPU reads there is zeros.
        RingSpan rb = vk_readback_buffer(4096);
        memset(rb.host, 0xAB, 4096);
        VkBufferCopy c = {info.offset, 0, 4096};
        vkCmdCopyBuffer(vk_cmd_main(), info.buffer, rb.buffer, 1, &c);
        vk_flush_and_wait();
        const uint8_t* got = vk_readback_buffer(4096).host;
        int nonzero = 0;
        for (int b = 0; b < 4096; b++) nonzero += got[b] != 0;
        EXPECT_EQ(nonzero, 0);
    }
    EXPECT_EQ(vk_heap_buffer(), VK_NULL_HANDLE);
    EXPECT_EQ(vk_heap_import_stats().imports, 0u);
    // Vertex and index reads in place reach nothing, also after the heap grew
    // and after a reset; an empty range is always covered.
    struct {
        uint64_t heap;
        bool reset;
    } steps[] = {{1 << 20, false}, {4 << 20, false}, {4 << 20, true}, {8 << 20, true}};
    for (const auto& st : steps) {
        guest_heap_set(st.heap);
        if (st.reset) vk_guest_heap_reset();
        EXPECT_TRUE(vk_heap_import_reach(0));
        EXPECT_FALSE(vk_heap_import_reach(1));
        EXPECT_FALSE(vk_heap_import_reach(st.heap));
    }
    EXPECT_EQ(vk_heap_import_stats().imports, 0u);
    unsetenv("QUINTREL_VK_FORCE_GMEM");
    unsetenv("QUINTREL_VK_NO_GMEM");
    guest_heap_set(0);
    vk_flush_and_wait();
    EXPECT_EQ(g_vk.message_logs.load(), 0u);
}

}  // namespace
