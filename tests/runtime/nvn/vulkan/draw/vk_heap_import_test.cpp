// The guest heap import on the lavapipe device under validation, with the
// import forced (lavapipe's small shared heap would choose copies): sizes in
// 64 KiB steps, growth re-imports once and frees the old buffer only after
// the submission that may use it, the GPU reads guest bytes in place, a reset
// imports again; the fast storage buffer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "cpu/guest_context.h"
#include "kernel/kernel.h"
#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/device/vk_submit.h"
#include "nvn/vulkan/draw/vk_heap_import.h"
#include "support/gpu_device.h"
#include "support/guest_memory.h"

namespace {

class HeapImport : public testing::Test {
protected:
    // No import left, and the GPU past every submission that used one.
    static void settle() {
        vk_guest_heap_reset();
        vk_cmd_full_barrier(vk_cmd_main());
        vk_flush_and_wait();
        vk_guest_heap_reset();
        EXPECT_EQ(vk_heap_import_stats().pending_frees, 0u);
    }
    void SetUp() override {
        reserve_guest();
        ASSERT_NO_FATAL_FAILURE(gpu_device_up_in_mode(true));
        settle();
    }
    void TearDown() override {
        settle();
        guest_heap_set(0);
        EXPECT_EQ(g_vk.message_logs.load(), 0u);
    }
};

TEST(HeapImportSize, WantRoundsTo64KiBAndStopsAtTheWindow) {
    EXPECT_EQ(vk_heap_import_want(0), 0u);
    EXPECT_EQ(vk_heap_import_want(1), 0x10000u);
    EXPECT_EQ(vk_heap_import_want(0x10000), 0x10000u);
    EXPECT_EQ(vk_heap_import_want(0x10001), 0x20000u);
    EXPECT_EQ(vk_heap_import_want(0xD0000000), 0xD0000000u);
    EXPECT_EQ(vk_heap_import_want(0xE0000000), 0xD0000000u);
    EXPECT_EQ(vk_heap_import_want(UINT64_MAX), 0xD0000000u);
}

TEST_F(HeapImport, OneByteImports64KiBThatTheGpuReadsInPlace) {
    guest_heap_set(1);
    uint64_t before = vk_heap_import_stats().imports;
    VkDescriptorBufferInfo info;
    vk_guest_heap_import(&info);
    EXPECT_EQ(vk_heap_import_stats().imports, before + 1);
    EXPECT_EQ(vk_heap_imported_size(), 0x10000u);
    EXPECT_EQ(info.buffer, vk_heap_buffer());
    EXPECT_EQ(info.offset, 0u);
    EXPECT_EQ(info.range, 0x10000u);
    if (g_vk.heap_by_address) EXPECT_NE(vk_heap_device_address(), 0u);
    // Guest bytes written now are what the GPU copies out of the buffer.
    for (int i = 0; i < 256; i++) guest(GUEST_HEAP_BASE + 0x8000)[i] = (uint8_t)(i * 7 + 1);
    RingSpan rb = vk_readback_buffer(256);
    VkBufferCopy c = {0x8000, 0, 256};
    vkCmdCopyBuffer(vk_cmd_main(), info.buffer, rb.buffer, 1, &c);
    vk_flush_and_wait();
    EXPECT_EQ(memcmp(vk_readback_buffer(256).host, guest(GUEST_HEAP_BASE + 0x8000), 256), 0);
    // The same heap: no new import.
    vk_guest_heap_import(&info);
    EXPECT_EQ(vk_heap_import_stats().imports, before + 1);
}

TEST_F(HeapImport, GrowthReimportsOnceAndFreesTheOldBufferAfterItsSubmission) {
    guest_heap_set(256ull << 20);
    VkDescriptorBufferInfo info;
    vk_guest_heap_import(&info);
    VkBuffer old = info.buffer;
    ASSERT_NE(old, VK_NULL_HANDLE);
    VkHeapImportStats s0 = vk_heap_import_stats();
    // A command of the coming submission reads the 256 MiB buffer.
    RingSpan rb = vk_readback_buffer(64);
    VkBufferCopy c = {0, 0, 64};
    vkCmdCopyBuffer(vk_cmd_main(), old, rb.buffer, 1, &c);
    guest_heap_set(512ull << 20);
    vk_guest_heap_import(&info);
    vk_guest_heap_import(&info);
    VkHeapImportStats s1 = vk_heap_import_stats();
    EXPECT_EQ(s1.imports, s0.imports + 1);
    EXPECT_EQ(vk_heap_imported_size(), 512ull << 20);
    EXPECT_NE(info.buffer, old);
    EXPECT_EQ(s1.pending_frees, 1u);  // not freed under the recorded copy
    EXPECT_EQ(s1.deferred_frees, s0.deferred_frees);
    vk_flush_and_wait();
    // Shrinking keeps the larger buffer; the old one is freed now.
    guest_heap_set(256ull << 20);
    vk_guest_heap_import(&info);
    VkHeapImportStats s2 = vk_heap_import_stats();
    EXPECT_EQ(s2.imports, s1.imports);
    EXPECT_EQ(vk_heap_imported_size(), 512ull << 20);
    EXPECT_EQ(s2.pending_frees, 0u);
    EXPECT_EQ(s2.deferred_frees, s0.deferred_frees + 1);
}

TEST_F(HeapImport, AResetImportsAgain) {
    guest_heap_set(0x30000);
    VkDescriptorBufferInfo info;
    vk_guest_heap_import(&info);
    uint64_t n = vk_heap_import_stats().imports;
    vk_guest_heap_reset();
    EXPECT_EQ(vk_heap_buffer(), VK_NULL_HANDLE);
    EXPECT_EQ(vk_heap_imported_size(), 0u);
    vk_guest_heap_import(&info);
    EXPECT_EQ(vk_heap_import_stats().imports, n + 1);
    EXPECT_EQ(vk_heap_imported_size(), 0x30000u);
}

// In-place reads reach what the import covers; past it, a heap that grew
// since the last look is imported again first, also after a reset.
TEST_F(HeapImport, ReachImportsTheGrownHeap) {
    guest_heap_set(0x30000);
    VkDescriptorBufferInfo info;
    vk_guest_heap_import(&info);
    const uint64_t n = vk_heap_import_stats().imports;
    struct {
        uint64_t heap;
        bool reset;
        uint64_t end;
        bool reached;
        uint64_t imports;  // imports since the first
        uint64_t imported;
    } steps[] = {
        {0x30000, false, 0x30000, true, 0, 0x30000},   // covered
        {0x30000, false, 0x30001, false, 0, 0x30000},  // past the heap
        {0x50000, false, 0x40001, true, 1, 0x50000},   // the heap grew: imported again
        {0x50000, true, 0x10000, true, 2, 0x50000},    // after a reset: imported again
        {0x50000, false, 0x50001, false, 2, 0x50000},  // the same heap: no new look
    };
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; i++) {
        const auto& st = steps[i];
        guest_heap_set(st.heap);
        if (st.reset) vk_guest_heap_reset();
        EXPECT_EQ(vk_heap_import_reach(st.end), st.reached) << i;
        EXPECT_EQ(vk_heap_import_stats().imports - n, st.imports) << i;
        EXPECT_EQ(vk_heap_imported_size(), st.imported) << i;
        EXPECT_EQ(vk_heap_buffer() != VK_NULL_HANDLE, st.imported != 0) << i;
    }
}

TEST_F(HeapImport, TheFastBufferIs32MiB) {
    VkDescriptorBufferInfo a, b;
    vk_gfast_buffer(&a);
    vk_gfast_buffer(&b);
    EXPECT_NE(a.buffer, VK_NULL_HANDLE);
    EXPECT_EQ(a.buffer, b.buffer);
    EXPECT_EQ(a.range, 0x2000000u);
}

}  // namespace
