// Guest-heap page write tracking on the platform's write watch: pages the
// test writes, the shared stamps, GPU-written pages, full answers, and the
// vertex-cache sync's queries and copy regions.
#include <gtest/gtest.h>

#include "nvn/vulkan/exec/vk_page_tracking.h"
#include "support/guest_memory.h"

namespace {

constexpr uint64_t kPage = 4096;
constexpr uint64_t kBase = VK_HEAP_WINDOW_BASE;

void tracking_up() {
    reserve_guest();
    if (!vk_page_tracking_init()) GTEST_SKIP() << "the kernel offers no written-page tracking here";
}

// An epoch after which nothing in the range was written.
uint32_t settled(uint64_t address, uint64_t size) {
    uint32_t e = 0;
    EXPECT_GE(vk_pages_changed(address, size, 0, &e), 0);
    return e;
}

TEST(VkPageTracking, WrittenPagesAndTheWindow) {
    tracking_up();
    const uint64_t r = kBase + 0x10000000;
    uint32_t e0 = settled(r, 32 * kPage), e1 = 0, e2 = 0;
    guest(r)[3 * kPage + 17] = 1;
    EXPECT_EQ(vk_pages_changed(r, 32 * kPage, e0, &e1), 1);
    EXPECT_GT(e1, e0);
    EXPECT_EQ(vk_pages_changed(r, 32 * kPage, e1, &e2), 0);     // seen already
    EXPECT_EQ(vk_pages_changed(r + 3 * kPage, 1, e0, &e2), 1);  // the stamp is shared
    EXPECT_EQ(vk_pages_changed(r + 5 * kPage, 4 * kPage, e0, &e2), 0);
    // The GPU may have written a page: the CPU's watch cannot tell.
    vk_pages_gpu_written(r + 20 * kPage + 8, 8);
    EXPECT_EQ(vk_pages_changed(r + 18 * kPage, 2 * kPage, e1, &e2), 0);
    EXPECT_EQ(vk_pages_changed(r + 18 * kPage, 2 * kPage + 1, e1, &e2), -1);
    vk_page_tracking_reset();  // clears the flags; every page counts as written
    uint32_t after = 0;
    EXPECT_EQ(vk_pages_changed(r + 20 * kPage, kPage, e2, &after), 1);
    EXPECT_EQ(vk_pages_changed(r + 20 * kPage, kPage, after, &after), 0);
    const uint64_t end = kBase + VK_HEAP_WINDOW_SIZE;
    struct Case {
        uint64_t address, size;
        int want;
    } cases[] = {
        {end - kPage, kPage, 0}, {end - kPage, kPage + 1, -1}, {kBase - kPage, kPage, -1},
        {r, 0, -1},              {r, UINT64_MAX, -1},         {end, 1, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(vk_pages_changed(c.address, c.size, UINT32_MAX - 1, &e2), c.want) << std::hex << c.address;
}

// A full answer means the platform reset the rest of the span unreported.
TEST(VkPageTracking, AFullAnswerStampsTheWholeSpan) {
    tracking_up();
    const uint64_t r = kBase + 0x20000000, span = 4200 * kPage;
    uint32_t e0 = settled(r, span), e1 = 0;
    for (uint64_t p = 0; p < (uint64_t)VK_PAGE_QUERY_MAX; p++) guest(r + p * kPage)[0] = 1;
    EXPECT_EQ(vk_pages_changed(r, span, e0, &e1), 1);
    uint32_t e2 = 0;
    EXPECT_EQ(vk_pages_changed(r + 4150 * kPage, kPage, e0, &e2), 1);  // unwritten, but reset unreported
    EXPECT_EQ(vk_pages_changed(r + 4150 * kPage, kPage, e1, &e2), 0);
}

TEST(VkPageTracking, EntriesCloseTogetherShareOneQuery) {
    tracking_up();
    const uint64_t off = 0x30000000;
    struct Case {
        uint64_t gap;
        uint64_t queries;
    } cases[] = {{200 << 10, 1}, {300 << 10, 2}};
    for (const Case& c : cases) {
        VcacheEntry a = {off, off + 0x10000, 0, VK_NULL_HANDLE};
        VcacheEntry b = {a.end + c.gap, a.end + c.gap + 0x10000, 0, VK_NULL_HANDLE};
        uint64_t before = vk_page_stats().queries;
        vk_vcache_used(&b);
        vk_vcache_used(&a);
        vk_vcache_sync_pages(VK_NULL_HANDLE);
        EXPECT_EQ(vk_page_stats().queries - before, c.queries) << c.gap;
        EXPECT_NE(a.epoch, 0u);
        EXPECT_EQ(a.epoch, b.epoch);
    }
}

// Written pages become copy regions (neighbours merged); past 64 regions the
// entry is copied whole.
TEST(VkPageTracking, WrittenPagesBecomeCopyRegions) {
    tracking_up();
    const uint64_t off = 0x38000000;
    VcacheEntry e = {off, off + 200 * kPage, 0, VK_NULL_HANDLE};
    VkBufferCopy regions[VK_VCACHE_REGIONS_MAX];
    ASSERT_EQ(vk_vcache_regions(e, regions), 1);  // never refreshed: whole
    EXPECT_EQ(regions[0].size, e.end - e.start);
    struct Case {
        int separate;  // pages written two apart
        int want;
    } cases[] = {{0, 0}, {1, 1}, {64, 64}, {65, 1}};
    for (const Case& c : cases) {
        vk_vcache_used(&e);
        vk_vcache_sync_pages(VK_NULL_HANDLE);
        for (int i = 0; i < c.separate; i++) guest(kBase + off + 2 * i * kPage)[5] = 1;
        uint32_t ignored = 0;
        vk_pages_changed(kBase + off, 140 * kPage, e.epoch, &ignored);
        int n = vk_vcache_regions(e, regions);
        EXPECT_EQ(n, c.want) << c.separate;
        if (c.separate == 65) {
            EXPECT_EQ(regions[0].size, e.end - e.start);
        }
        if (c.separate == 1) {
            EXPECT_EQ(regions[0].srcOffset, off);
            EXPECT_EQ(regions[0].dstOffset, 0u);
            EXPECT_EQ(regions[0].size, kPage);
        }
    }
}

}  // namespace
