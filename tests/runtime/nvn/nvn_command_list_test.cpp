// How long sealed lists live: the ring of lists recorded without command
// memory, retirement by an overlapping recording, the drain after 20,001
// seals and the overflowing free ring. The bookkeeping is process-wide, so
// every check is relative to what the process did before.
#include <gtest/gtest.h>

#include "nvn_commands_fixture.h"

namespace {

constexpr uint64_t kFreeAfter = 20001;

// One recording of a single draw on the command buffer's host record (the
// entry points' own steps, without the dispatch per call).
uint64_t seal_one(HostCommandBuffer* cb) {
    nvn_cmd_begin(cb);
    nvn_cmd_append(cb, NVN_OP_DRAW_ARRAYS, 0);
    return nvn_cmd_seal(cb);
}

bool live(uint64_t handle) {
    uint64_t size = 0;
    return nvn_list_find(handle, &size) != nullptr;
}

TEST(NvnCommandList, WithoutCommandMemoryThe65thSealRetiresTheFirst) {
    NvnHarness h;
    GuestCb cb(h);
    uint64_t first = seal_one(cb.host());
    NvnListStats before = nvn_list_stats();
    for (int i = 0; i < 63; i++) seal_one(cb.host());
    EXPECT_EQ(nvn_list_stats().retired, before.retired);
    seal_one(cb.host());
    NvnListStats after = nvn_list_stats();
    EXPECT_EQ(after.retired, before.retired + 1);
    EXPECT_EQ(after.serial, before.serial + 64);
    EXPECT_TRUE(live(first));  // retired lists wait in the free ring
}

TEST(NvnCommandList, AnOverlappingRecordingRetiresAndADrainFreesAfter20001Seals) {
    NvnHarness h;
    uint64_t storage = h.alloc(0x20000);
    FakePool pool(h, storage, 0x20000);
    GuestCb a(h), b(h);
    a.call("nvnCommandBufferAddCommandMemory", {pool.object, 0, 0x1000});
    uint64_t first = seal_one(a.host());
    EXPECT_EQ(a.host()->guest_start, storage);
    // The game resets its command memory and records over it again.
    a.call("nvnCommandBufferAddCommandMemory", {pool.object, 0, 0x1000});
    NvnListStats before = nvn_list_stats();
    uint64_t second = seal_one(a.host());
    NvnListStats retired = nvn_list_stats();
    EXPECT_EQ(retired.retired, before.retired + 1);
    EXPECT_TRUE(live(first));
    EXPECT_TRUE(live(second));
    uint64_t retired_at = retired.serial;

    // Other recordings over a range of their own: each retires the one before
    // and drains what is old enough.
    b.call("nvnCommandBufferAddCommandMemory", {pool.object, 0x10000, 0x1000});
    while (nvn_list_stats().serial < retired_at + kFreeAfter - 1) {
        b.host()->command_mark = b.host()->consumed;
        seal_one(b.host());
    }
    EXPECT_TRUE(live(first)) << "freed after " << nvn_list_stats().serial - retired_at << " seals";
    b.host()->command_mark = b.host()->consumed;
    seal_one(b.host());
    EXPECT_FALSE(live(first));
    EXPECT_TRUE(live(second));
}

TEST(NvnCommandList, ALiveListFiledUpTo16PagesBelowIsFoundAndOneFurtherIsNot) {
    NvnHarness h(GUEST_HEAP_BASE + 0x1000000, 0x2000000);
    uint64_t storage = h.alloc(0x1800000);
    FakePool pool(h, storage, 0x1800000);
    GuestCb a(h), b(h), c(h);
    // A long recording from page p (its range reaches 17 pages on) ...
    a.call("nvnCommandBufferAddCommandMemory", {pool.object, 0, 0x200000});
    nvn_cmd_begin(a.host());
    for (int i = 0; i < 17 * 4096 + 10; i++) nvn_cmd_append(a.host(), NVN_OP_LINE_WIDTH, 0);
    uint64_t long_list = nvn_cmd_seal(a.host());
    // ... overlapped by a recording that starts 17 pages higher: not found.
    b.call("nvnCommandBufferAddCommandMemory", {pool.object, 17 * 0x10000, 0x1000});
    NvnListStats before = nvn_list_stats();
    seal_one(b.host());
    EXPECT_EQ(nvn_list_stats().retired, before.retired);
    // One that starts 16 pages higher finds and retires it.
    c.call("nvnCommandBufferAddCommandMemory", {pool.object, 16 * 0x10000, 0x1000});
    seal_one(c.host());
    EXPECT_EQ(nvn_list_stats().retired, before.retired + 1);
    EXPECT_TRUE(live(long_list));
}

TEST(NvnCommandList, AFullFreeRingFreesItsOldestAtOnce) {
    NvnHarness h;
    GuestCb cb(h);  // no command memory: no drains on this path
    uint64_t first = seal_one(cb.host());
    for (int i = 0; i < NVN_ENDED_RING; i++) seal_one(cb.host());
    NvnListStats s = nvn_list_stats();
    ASSERT_TRUE(live(first));
    uint64_t first_slot = s.retired - 1;  // where the first list waits
    uint64_t seals = 0;
    while (live(first) && seals < 65536 + 1000) {
        seal_one(cb.host());
        seals++;
    }
    EXPECT_FALSE(live(first));
    s = nvn_list_stats();
    EXPECT_EQ(s.retired - s.freed, 65536u);
    EXPECT_EQ(s.freed, first_slot + 1);
}

}  // namespace
