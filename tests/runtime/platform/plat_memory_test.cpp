/*
 * These tests cover host memory management for the guest address range. They check reserving the
 * range and fixed ranges, containment checks against the reservation and registered host blocks,
 * zero-filling decommit, page protection, and written-page tracking. reserve_guest sets up one
 * reservation that every test in the process shares. Each test therefore works at its own offset
 * from kScratch, or decommits first to reset the memory. Accesses expected to fault run in a
 * forked child through in_child, so the SIGSEGV ends only that child.
 */
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cpu/guest_context.h"
#include "platform/plat.h"
#include "support/exit_status.h"
#include "support/guest_memory.h"

namespace {
constexpr uint64_t kPage = 4096;
// A scratch area well inside the guest range, away from where modules load.
constexpr uint64_t kScratch = GUEST_RANGE_START + 0x200000000ull;

// volatile keeps the compiler from dropping or merging the reads and writes whose faults and zero
// values are under test.
volatile uint8_t* at(uint64_t addr) { return (volatile uint8_t*)(uintptr_t)addr; }

// Runs fn in a child process; returns the child's wait status.
template <class F>
int in_child(F fn) {
    // The child runs fn and leaves by _exit(0), so surviving fn reports status 0. _exit also skips
    // the test framework's exit handlers in the copy.
    pid_t pid = fork();
    if (pid == 0) {
        fn();
        _exit(0);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return st;
}
}  // namespace

TEST(PlatMemory, ReservesTheGuestRangeOnceAndAgain) {
    reserve_guest();
    // A second reservation of the same range succeeds. A larger one fails, as does a fixed
    // reservation inside the range already held.
    EXPECT_TRUE(plat_reserve_guest(GUEST_RANGE_START, GUEST_RANGE_END));  // already ours
    EXPECT_FALSE(plat_reserve_guest(GUEST_RANGE_START, GUEST_RANGE_END + 0x10000));
    EXPECT_FALSE(plat_reserve_fixed(GUEST_RANGE_START + 0x10000, GUEST_RANGE_START + 0x20000));
}

TEST(PlatMemory, FixedReservationFailsOnATakenRange) {
    void* other = mmap(nullptr, 0x100000, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(other, MAP_FAILED);
    uint64_t a = (uint64_t)(uintptr_t)other;
    // The mapping sits wherever the kernel chose, and a is its start, so each case is placed
    // relative to it.
    EXPECT_FALSE(plat_reserve_fixed(a - 0x10000, a + 0x10000));  // overlaps the start
    EXPECT_FALSE(plat_reserve_fixed(a + 0x80000, a + 0x180000));  // overlaps the end
    EXPECT_FALSE(plat_reserve_fixed(a + 0x1000, a + 0x800));      // empty
    EXPECT_FALSE(plat_reserve_fixed(a + 0x100001, a + 0x200000));  // unaligned
    ASSERT_EQ(munmap(other, 0x100000), 0);
    // Once the address is free, a fixed reservation there succeeds, and the memory reads zero and
    // takes writes.
    ASSERT_TRUE(plat_reserve_fixed(a, a + 0x100000));  // free again
    EXPECT_EQ(*(volatile uint8_t*)other, 0);
    *(volatile uint8_t*)other = 7;
    EXPECT_EQ(*(volatile uint8_t*)other, 7);
    munmap(other, 0x100000);
}

// These cases check that addr+size is never compared after wrapping. UINT64_MAX+2 wraps to 1, and
// START+0x1000+UINT64_MAX wraps to START+0xFFF, which would otherwise look inside.
TEST(PlatMemory, RangeContainsIsOverflowSafe) {
    reserve_guest();
    struct Case {
        uint64_t addr, size;
        bool inside;
    } cases[] = {
        {GUEST_RANGE_START, GUEST_RANGE_END - GUEST_RANGE_START, true},
        {GUEST_RANGE_START, 1, true},
        {GUEST_RANGE_END - 1, 1, true},
        {GUEST_RANGE_END - 1, 2, false},
        {GUEST_RANGE_START - 1, 1, false},
        {GUEST_RANGE_END, 1, false},
        {GUEST_RANGE_START + 0x1000, UINT64_MAX, false},
        {UINT64_MAX, 2, false},
        {0, GUEST_RANGE_END, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(plat_guest_range_contains(c.addr, c.size), c.inside) << std::hex << c.addr << "+" << c.size;
}

// Outside the reservation, only registered host blocks count, each whole;
// a removed one no longer does, while the reservation still answers.
TEST(PlatMemory, RangeContainsAsksTheBlocksOutsideTheReservation) {
    reserve_guest();
    // A static array lies outside the reservation. The block is its middle 128 bytes, leaving 64
    // unregistered bytes on each side.
    alignas(16) static uint8_t host[256];
    const uint64_t block = (uint64_t)(uintptr_t)host + 64;
    // In the cases, block+64 with size 65 ends at offset 129, one byte past the block. block-1
    // with size 2 straddles its start. kScratch answers true in both phases because the
    // reservation covers it.
    struct Case {
        uint64_t addr, size;
        bool registered, removed;  // the answer while registered, and after removal
    } cases[] = {
        {block, 128, true, false},
        {block + 127, 1, true, false},
        {block + 64, 65, false, false},
        {block - 1, 2, false, false},
        {block + 128, 1, false, false},
        {kScratch, 1, true, true},
        {GUEST_RANGE_END - 1, 2, false, false},
    };
    ASSERT_TRUE(plat_guest_block_add(block, 128));
    for (const Case& c : cases)
        EXPECT_EQ(plat_guest_range_contains(c.addr, c.size), c.registered) << std::hex << c.addr << "+" << c.size;
    // Removal is by the block's start address.
    plat_guest_block_remove(block);
    for (const Case& c : cases)
        EXPECT_EQ(plat_guest_range_contains(c.addr, c.size), c.removed) << std::hex << c.addr << "+" << c.size;
}

TEST(PlatMemory, UntouchedReadsZeroAndDecommitZeroFills) {
    reserve_guest();
    // Untouched since this point, also when earlier tests wrote there.
    ASSERT_TRUE(plat_decommit(GUEST_RANGE_START, GUEST_RANGE_END));
    const uint64_t a = kScratch + 0x123000;
    EXPECT_EQ(*at(a), 0);
    EXPECT_EQ(*at(GUEST_RANGE_END - 1), 0);
    // Three pages are dirtied and so is the range's first byte. After the decommit, every 512th
    // byte of those pages is sampled for zero.
    memset((void*)(uintptr_t)a, 0xAB, 3 * kPage);
    *at(GUEST_RANGE_START) = 1;
    ASSERT_TRUE(plat_decommit(GUEST_RANGE_START, GUEST_RANGE_END));
    for (uint64_t off = 0; off < 3 * kPage; off += 512) ASSERT_EQ(*at(a + off), 0) << off;
    EXPECT_EQ(*at(GUEST_RANGE_START), 0);
    *at(a) = 5;  // touched again after the decommit
    EXPECT_EQ(*at(a), 5);
    // A range reaching outside the guest range in either direction fails, as does one whose end
    // lies before its start.
    EXPECT_FALSE(plat_decommit(GUEST_RANGE_START - kPage, GUEST_RANGE_START + kPage));
    EXPECT_FALSE(plat_decommit(GUEST_RANGE_END, GUEST_RANGE_END + kPage));
    EXPECT_FALSE(plat_decommit(a + kPage, a));
}

TEST(PlatMemory, ProtectModes) {
    reserve_guest();
    const uint64_t a = kScratch + 0x400000;
    plat_commit(a, 2 * kPage);
    *at(a) = 9;
    // The modes traced here: 1 allows reads but faults on writes, 0 faults on reads, and 2 allows
    // writing again.
    ASSERT_EQ(plat_protect(a, kPage, 1), 0);
    EXPECT_EQ(*at(a), 9);  // still readable
    int st = in_child([&] { *at(a) = 1; });
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGSEGV) << st;
    ASSERT_EQ(plat_protect(a, kPage, 0), 0);
    st = in_child([&] { (void)*at(a); });
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGSEGV) << st;
    st = in_child([&] { *at(a + kPage) = 1; });  // the next page stays writable
    EXPECT_TRUE(exited_with(st)) << st;
    // A size of 1 still changes the whole page containing a.
    ASSERT_EQ(plat_protect(a, 1, 2), 0);
    *at(a) = 10;
    EXPECT_EQ(*at(a), 10);
    ASSERT_EQ(plat_protect(a, kPage, 0), 0);
    plat_commit(a, 1);  // commit makes the page read/write again
    *at(a) = 11;
    EXPECT_EQ(*at(a), 11);
    // A range running past the top of the address space returns -1.
    EXPECT_EQ(plat_protect(UINT64_MAX - kPage, 2 * kPage, 2), -1);
    // A decommit also ends a protection: the page reads zero and is writable.
    ASSERT_EQ(plat_protect(a, kPage, 1), 0);
    ASSERT_TRUE(plat_decommit(a, a + kPage));
    *at(a) = 12;
    EXPECT_EQ(*at(a), 12);
}

TEST(PlatMemory, DirtyPagesAreExactlyThoseWritten) {
    reserve_guest();
    const uint64_t base = kScratch + 0x1000000;
    const uint64_t size = 64 * kPage;
    uint64_t pages[64];
    uint64_t page_size = 0;
    // A negative result means the kernel has no tracking, so the test skips rather than fails.
    long n = plat_dirty_pages(base, size, pages, 64, &page_size);
    if (n < 0) GTEST_SKIP() << "the kernel offers no written-page tracking here";
    EXPECT_EQ(n, 0);  // nothing written there since the reservation
    EXPECT_EQ(page_size, kPage);
    // Reading untouched pages is no write.
    for (uint64_t i = 0; i < 64; i += 8) (void)*at(base + i * kPage);
    EXPECT_EQ(plat_dirty_pages(base, size, pages, 64, &page_size), 0);

    // Pages come back in ascending address order, so the k-th result matches written[k].
    const uint64_t written[] = {0, 1, 5, 17, 63};
    for (int round = 0; round < 2; round++) {  // the second round writes pages already reported once
        for (uint64_t i : written) *at(base + i * kPage + 100) = (uint8_t)(i + round);
        n = plat_dirty_pages(base, size, pages, 64, &page_size);
        ASSERT_EQ(n, 5);
        for (int k = 0; k < 5; k++) EXPECT_EQ(pages[k], base + written[k] * kPage);
        // Reporting re-arms the pages, so an immediate second call finds none.
        EXPECT_EQ(plat_dirty_pages(base, size, pages, 64, &page_size), 0);
    }
    // After a decommit a write is seen again; a decommit alone is no write.
    ASSERT_TRUE(plat_decommit(base, base + size));
    EXPECT_EQ(plat_dirty_pages(base, size, pages, 64, &page_size), 0);
    (void)*at(base + 5 * kPage);  // nor is reading a decommitted page
    EXPECT_EQ(plat_dirty_pages(base, size, pages, 64, &page_size), 0);
    *at(base + 17 * kPage) = 1;
    ASSERT_EQ(plat_dirty_pages(base, size, pages, 64, &page_size), 1);
    EXPECT_EQ(pages[0], base + 17 * kPage);
    // A forked child has no tracking of its own.
    int st = in_child([&] { _exit(plat_dirty_pages(base, size, pages, 64, &page_size) == -1 ? 0 : 1); });
    EXPECT_TRUE(exited_with(st)) << st;
}

// Ten writes land on every other page, 0 through 18. With capacity 4, only pages 0, 2, 4 and 6 are
// returned, and the other six are not reported later.
TEST(PlatMemory, DirtyPagesOverflowForgetsTheRest) {
    reserve_guest();
    const uint64_t base = kScratch + 0x2000000;
    uint64_t pages[4];
    uint64_t ps;
    if (plat_dirty_pages(base, 32 * kPage, pages, 4, &ps) < 0) GTEST_SKIP() << "no written-page tracking";
    for (int i = 0; i < 10; i++) *at(base + i * 2 * kPage) = 1;
    ASSERT_EQ(plat_dirty_pages(base, 32 * kPage, pages, 4, &ps), 4);
    for (int i = 0; i < 4; i++) EXPECT_EQ(pages[i], base + i * 2 * kPage);
    EXPECT_EQ(plat_dirty_pages(base, 32 * kPage, pages, 4, &ps), 0);
}

TEST(PlatMemory, KernelWritesCountAsWrites) {
    reserve_guest();
    const uint64_t base = kScratch + 0x3000000;
    uint64_t pages[16];
    uint64_t ps;
    if (plat_dirty_pages(base, 16 * kPage, pages, 16, &ps) < 0) GTEST_SKIP() << "no written-page tracking";
    *at(base + 3 * kPage) = 1;  // make the page present, then report and re-arm it
    ASSERT_EQ(plat_dirty_pages(base, 16 * kPage, pages, 16, &ps), 1);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const char msg[] = "written by the kernel";
    ASSERT_EQ(write(fds[1], msg, sizeof msg), (ssize_t)sizeof msg);
    // The read lands in page 3 (armed) and page 9 (never touched) through the kernel.
    ASSERT_EQ(read(fds[0], (void*)(uintptr_t)(base + 3 * kPage + 8), sizeof msg), (ssize_t)sizeof msg);
    ASSERT_EQ(write(fds[1], msg, sizeof msg), (ssize_t)sizeof msg);
    ASSERT_EQ(read(fds[0], (void*)(uintptr_t)(base + 9 * kPage), sizeof msg), (ssize_t)sizeof msg);
    close(fds[0]);
    close(fds[1]);
    // Both kernel writes count: page 3 was armed again, and page 9 was untouched until then.
    ASSERT_EQ(plat_dirty_pages(base, 16 * kPage, pages, 16, &ps), 2);
    EXPECT_EQ(pages[0], base + 3 * kPage);
    EXPECT_EQ(pages[1], base + 9 * kPage);
    // The bytes really landed in page 9.
    EXPECT_EQ(memcmp((void*)(uintptr_t)(base + 9 * kPage), msg, sizeof msg), 0);
}

// In the cases: a capacity of 0 or below, a range starting below or ending past the guest range, a
// size where kScratch plus size wraps to 0, and the low address 0x1000 all return -1. A null
// output array does too.
TEST(PlatMemory, DirtyPagesRejectsBadArguments) {
    reserve_guest();
    uint64_t pages[4];
    uint64_t ps;
    struct Case {
        uint64_t base, size;
        long capacity;
    } cases[] = {
        {kScratch, kPage, 0},
        {kScratch, kPage, -1},
        {GUEST_RANGE_START - kPage, 2 * kPage, 4},
        {GUEST_RANGE_END - kPage, 2 * kPage, 4},
        {kScratch, UINT64_MAX - kScratch + 1, 4},
        {0x1000, kPage, 4},
    };
    for (const Case& c : cases) EXPECT_EQ(plat_dirty_pages(c.base, c.size, pages, c.capacity, &ps), -1) << std::hex << c.base;
    EXPECT_EQ(plat_dirty_pages(kScratch, kPage, nullptr, 4, &ps), -1);
}
