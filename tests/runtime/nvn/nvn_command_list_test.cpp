// How long sealed lists live: the ring of lists recorded without command
// memory, retirement by an overlapping recording, the drain after 20,001
// seals, the bound on the bytes waiting, the overflowing free ring and the
// pool that freed list buffers go back to. The bookkeeping is process-wide,
// so every check is relative to what the process did before.
#include <gtest/gtest.h>

#include "nvn_commands_fixture.h"

namespace {

constexpr uint64_t kFreeAfter = 20001;
constexpr uint64_t kWaitingBytes = 64ull << 20;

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

// A list of the draw and lines records: 80 bytes each, with the opening,
// the draw and the closing record.
uint64_t seal_long(HostCommandBuffer* cb, uint64_t lines) {
    nvn_cmd_begin(cb);
    nvn_cmd_append(cb, NVN_OP_DRAW_ARRAYS, 0);
    for (uint64_t i = 0; i < lines; i++) nvn_cmd_append(cb, NVN_OP_LINE_WIDTH, 0)->x[0] = i;
    return nvn_cmd_seal(cb);
}

TEST(NvnCommandList, ALargeListIsHandedOverAndASmallOneCopied) {
    struct Case {
        uint64_t lines;
        uint64_t capacity;  // of the recording buffer
        bool handed_over;
    };
    const Case cases[] = {
        {0, 65536, false},     // 240 bytes
        {816, 65536, false},   // 65,520 bytes: just under 64 KiB
        {818, 131072, true},   // 65,680 bytes: the buffer grew to 128 KiB before the seal
        {3000, 262144, true},  // 240,240 bytes
    };
    NvnHarness h;
    for (const Case& c : cases) {
        GuestCb cb(h);
        nvn_cmd_begin(cb.host());
        nvn_cmd_append(cb.host(), NVN_OP_DRAW_ARRAYS, 0);
        for (uint64_t i = 0; i < c.lines; i++) nvn_cmd_append(cb.host(), NVN_OP_LINE_WIDTH, 0)->x[0] = i;
        const uint8_t* recording = cb.host()->list;
        const uint64_t capacity = nvn_cmd_capacity(cb.host());
        uint64_t handle = nvn_cmd_seal(cb.host());
        uint64_t size = 0;
        ASSERT_NE(nvn_list_find(handle, &size), nullptr) << c.lines;
        EXPECT_EQ(size, 240 + 80 * c.lines);
        EXPECT_EQ(handle == (uint64_t)(uintptr_t)recording, c.handed_over) << c.lines;
        // The command buffer records on into a buffer as large as before.
        EXPECT_NE(cb.host()->list, (uint8_t*)(uintptr_t)handle);
        EXPECT_EQ(nvn_cmd_capacity(cb.host()), capacity < c.capacity ? c.capacity : capacity) << c.lines;
        // Every record survived the hand-over.
        std::vector<SealedRecord> records = records_of(handle);
        ASSERT_EQ(records.size(), c.lines + 3);
        for (uint64_t i = 0; i < c.lines; i++) ASSERT_EQ(records[i + 2].head.x[0], i);
        EXPECT_EQ(records.back().head.opcode, (uint32_t)NVN_OP_END);
    }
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
        b.host()->command_mark = nvn_cmd_consumed(b.host());
        seal_one(b.host());
    }
    EXPECT_TRUE(live(first)) << "freed after " << nvn_list_stats().serial - retired_at << " seals";
    b.host()->command_mark = nvn_cmd_consumed(b.host());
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

TEST(NvnCommandList, WaitingListsAreBoundByBytesAndTheirBuffersReused) {
    constexpr uint64_t kLines = 2500;  // 200,240 bytes: 256 KiB buffers
    constexpr uint64_t kBlock = 262144;
    NvnHarness h;
    GuestCb cb(h);  // no command memory: only the byte bound frees on this path
    const uint64_t first = seal_long(cb.host(), kLines);
    for (int i = 1; i < NVN_ENDED_RING; i++) seal_long(cb.host(), kLines);
    // Each seal now retires the oldest live list; the first is freed once the
    // waiting bytes pass the bound, not before.
    NvnListStats s = nvn_list_stats();
    uint64_t seals = 0;
    while (live(first) && seals < 2 * kWaitingBytes / kBlock) {
        seal_long(cb.host(), kLines);
        seals++;
        s = nvn_list_stats();
        ASSERT_LE(s.waiting_bytes, kWaitingBytes);
    }
    EXPECT_FALSE(live(first));
    EXPECT_GT(s.waiting_bytes + kBlock, kWaitingBytes);
    // Its buffer is the next recording's.
    seal_long(cb.host(), kLines);
    EXPECT_EQ(cb.host()->list, (uint8_t*)(uintptr_t)first);
    EXPECT_EQ(nvn_list_stats().reused, s.reused + 1);

    // While an execution holds the lists nothing retired is freed; the
    // release frees what became due.
    s = nvn_list_stats();
    nvn_list_hold();
    for (int i = 0; i < 3; i++) seal_long(cb.host(), kLines);
    NvnListStats held = nvn_list_stats();
    EXPECT_EQ(held.freed, s.freed);
    EXPECT_EQ(held.waiting_bytes, s.waiting_bytes + 3 * kBlock);
    nvn_list_release();
    NvnListStats released = nvn_list_stats();
    EXPECT_LE(released.waiting_bytes, kWaitingBytes);
    EXPECT_GE(released.freed, s.freed + 3);
}

}  // namespace
