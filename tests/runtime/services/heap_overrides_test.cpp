// Heap overrides around the fixture SDK module's toy heap functions, reached
// through the fixture game library: the registered symbols, unit heaps
// enlarged into registered host blocks, failures logged once per site, the
// creation logs, and the reset. Each scenario runs in a forked copy, since the
// scale, the log switch and the failure sites are read or kept per process.
#include "services/heap_overrides.h"

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cpu/dispatch.h"
#include "cpu/registry.h"
#include "loader/game_library.h"
#include "loader/module_loader.h"
#include "platform/plat.h"
#include "support/guest_memory.h"
#include "support/test_child.h"
#include "support/test_output.h"

namespace {

const char* const kCreateUnit = "_ZN2nn4lmem14CreateUnitHeapEPvmmiiPNS0_6detail8HeapHeadE";
const char* const kDestroyUnit = "_ZN2nn4lmem15DestroyUnitHeapEPNS0_6detail8HeapHeadE";
const char* const kAllocUnit = "_ZN2nn4lmem20AllocateFromUnitHeapEPNS0_6detail8HeapHeadE";
const char* const kCreateFrame = "_ZN2nn4lmem15CreateFrameHeapEPvmi";
const char* const kAllocFrame = "_ZN2nn4lmem21AllocateFromFrameHeapEPNS0_6detail8HeapHeadEmi";
const char* const kStdInit = "_ZN2nn3mem17StandardAllocator10InitializeEPvm";
const char* const kStdInitB = "_ZN2nn3mem17StandardAllocator10InitializeEPvmb";
const char* const kStdAlloc = "_ZN2nn3mem17StandardAllocator8AllocateEm";
const char* const kStdAllocAligned = "_ZN2nn3mem17StandardAllocator8AllocateEmm";

// Heap memory for every scenario, and also the heap handle passed to the allocation overrides in
// the failure test.
constexpr uint64_t kHeapMemory = 0x7200000000ull;  // guest memory the game hands a heap

// Decommits the whole guest range so that no host block from an earlier load stays mapped, then
// loads the fixture exefs (two modules expected). The game-library variable is set before
// gamelib_load, which is given a null path.
void load_fixture() {
    reserve_guest();
    ASSERT_TRUE(plat_decommit(GUEST_RANGE_START, GUEST_RANGE_END));
    modules_reset();
    ASSERT_EQ(modules_load(CORVALE_FIXTURE_MODULES "/exefs"), 2);
    setenv("QUINTREL_GAME_LIB", CORVALE_FIXTURE_GAMELIB, 1);
    char err[256] = "";
    ASSERT_TRUE(gamelib_load(nullptr, err, sizeof err)) << err;
    game_tables_install();
}

// Calls the override of symbol with x0-x5 and the caller's return address.
GuestContext call(const char* symbol, std::vector<uint64_t> args, uint64_t lr = 0x7000000abc) {
    // The context is static and zeroed on each call, so registers from an earlier call never leak
    // in; the caller gets a copy.
    alignas(16) static GuestContext ctx;
    memset(&ctx, 0, sizeof ctx);
    // Arguments fill x0 upward in order; x30 is the link register whose value the logs print as
    // "from lr".
    for (size_t i = 0; i < args.size(); i++) ctx.x[i] = args[i];
    ctx.x[30] = lr;
    HleFn fn = hle_lookup(symbol);
    // A missing binding records a failure but still returns the zeroed context, so the scenario
    // keeps running.
    if (!fn) {
        ADD_FAILURE() << "no binding of " << symbol;
        return ctx;
    }
    fn(&ctx);
    // Overrides must hand control back to the caller's return address unchanged.
    EXPECT_EQ(ctx.x[30], lr) << symbol;
    return ctx;
}

class HeapOverrides : public testing::Test {
protected:
    void SetUp() override {
        // Both variables are cleared here so that the parent's environment never reaches a child;
        // each child sets only what its scenario needs.
        unsetenv("QUINTREL_UNIT_HEAP_SCALE");
        unsetenv("QUINTREL_LOG_HEAPS");
        load_fixture();
    }
    // Undoes the game_tables_install done by load_fixture.
    void TearDown() override { game_tables_set(nullptr); }
};

TEST(HeapOverridesSymbols, EveryBindingDemanglesToItsSignature) {
    const std::vector<std::pair<const char*, const char*>> want = {
        {kCreateUnit,
         "nn::lmem::CreateUnitHeap(void*, unsigned long, unsigned long, int, int, nn::lmem::detail::HeapHead*)"},
        {kDestroyUnit, "nn::lmem::DestroyUnitHeap(nn::lmem::detail::HeapHead*)"},
        {kAllocUnit, "nn::lmem::AllocateFromUnitHeap(nn::lmem::detail::HeapHead*)"},
        {kCreateFrame, "nn::lmem::CreateFrameHeap(void*, unsigned long, int)"},
        {kAllocFrame, "nn::lmem::AllocateFromFrameHeap(nn::lmem::detail::HeapHead*, unsigned long, int)"},
        {kStdInit, "nn::mem::StandardAllocator::Initialize(void*, unsigned long)"},
        {kStdInitB, "nn::mem::StandardAllocator::Initialize(void*, unsigned long, bool)"},
        {kStdAlloc, "nn::mem::StandardAllocator::Allocate(unsigned long)"},
        {kStdAllocAligned, "nn::mem::StandardAllocator::Allocate(unsigned long, unsigned long)"},
    };
    // c++filt prints one demangled line per argument in argument order, so the second loop pairs
    // each output line with its symbol by position.
    std::vector<std::string> argv = {"c++filt"};
    for (const auto& [symbol, signature] : want) {
        EXPECT_NE(hle_lookup(symbol), nullptr) << symbol;
        argv.push_back(symbol);
    }
    ProgramResult r = run_program(argv);
    ASSERT_EQ(r.status, 0);
    std::istringstream lines(r.out);
    std::string line;
    for (const auto& [symbol, signature] : want) {
        std::getline(lines, line);
        EXPECT_EQ(line, signature) << symbol;
    }
}

// An unset scale enlarges by 4; "0" and a non-number both fall back to 1, so no new block is made.
TEST_F(HeapOverrides, UnitHeapsAreEnlargedByTheScale) {
    struct Case {
        const char* scale;  // null: unset
        int factor;
    } cases[] = {{nullptr, 4}, {"1", 1}, {"0", 1}, {"many", 1}, {"3", 3}};
    for (const Case& c : cases) {
        ForkedChild child = run_forked([&] {
            if (c.scale) setenv("QUINTREL_UNIT_HEAP_SCALE", c.scale, 1);
            setenv("QUINTREL_LOG_HEAPS", "1", 1);
            // A 0x1000-byte heap of 0x40-byte units holds 0x1000 / 0x40 = 64 units, the count the
            // log line prints.
            GuestContext r = call(kCreateUnit, {kHeapMemory, 0x1000, 0x40, 0, 0, 0}, 0x7000000123);
            // The returned heap is read through the host pointer: word 0 is the size the game's
            // function received and word 1 the unit size.
            uint64_t* heap = (uint64_t*)(uintptr_t)r.x[0];
            // The game's function saw the enlarged size in the block it was given.
            if (heap[0] != 0x1000ull * c.factor || heap[1] != 0x40) return 10;
            // A different block is handed out only when the heap is enlarged; at factor 1 the
            // game's own memory is kept.
            bool outside = r.x[0] != kHeapMemory;
            if (outside != (c.factor > 1)) return 11;
            if (!plat_guest_range_contains(r.x[0], 0x1000ull * c.factor)) return 12;
            // The registered range ends exactly at the enlarged size: with factor 4, 0x4000 bytes
            // are inside and byte 0x4001 is not.
            if (outside && plat_guest_range_contains(r.x[0], 0x1000ull * c.factor + 1)) return 13;
            call(kDestroyUnit, {r.x[0]});
            // Destroying the heap must drop its host block from the guest range.
            if (outside && plat_guest_range_contains(r.x[0], 8)) return 14;
            // Unit size 0: passed through and logged with 0 units, x1.
            r = call(kCreateUnit, {kHeapMemory, 0x2000, 0, 0, 0, 0}, 0x7000000456);
            if (r.x[0] != kHeapMemory) return 15;
            return 0;
        });
        EXPECT_EQ(child.code, 0) << (c.scale ? c.scale : "unset") << "\n" << child.out;
        char line[200];
        // The address after "->" varies with the block, so only the prefix up to it is searched
        // for.
        snprintf(line, sizeof line, "[heaps] unit heap 0x1000 bytes, unit 0x40 (64 units, x%d) from lr 7000000123 -> ",
                 c.factor);
        EXPECT_NE(child.out.find(line), std::string::npos) << child.out;
        EXPECT_NE(child.out.find("[heaps] unit heap 0x2000 bytes, unit 0 (0 units, x1) from lr 7000000456 -> 7200000000\n"),
                  std::string::npos)
            << child.out;
    }
}

TEST_F(HeapOverrides, NothingSurvivesTheReset) {
    ForkedChild child = run_forked([&] {
        std::vector<uint64_t> blocks;
        // Handles from the game, and a heap head (the game answers 0 for those).
        for (uint64_t head : {(uint64_t)0, (uint64_t)0, kHeapMemory + 0x100000}) {
            GuestContext r = call(kCreateUnit, {kHeapMemory, 0x3000, 0x10, 0, 0, head});
            if (head && r.x[0] != 0) return 20;
            blocks.push_back(head ? 0 : r.x[0]);
        }
        // With the default factor of 4, each block covers 0x3000 * 4 = 0xC000 bytes.
        for (uint64_t b : blocks)
            if (b && !plat_guest_range_contains(b, 0x3000 * 4)) return 21;
        // The reset must run at least one hook, and afterwards none of the blocks may still be in
        // the guest range.
        if (reset_hooks_run() <= 0) return 22;
        for (uint64_t b : blocks)
            if (b && plat_guest_range_contains(b, 1)) return 23;
        return 0;
    });
    EXPECT_EQ(child.code, 0) << child.out;
}

TEST_F(HeapOverrides, FailuresAreLoggedOncePerSite) {
    ForkedChild child = run_forked([&] {
        setenv("QUINTREL_LOG_HEAPS", "1", 1);
        call(kAllocUnit, {0x7200000040}, 0x7000001000);
        call(kAllocUnit, {0x7200000040}, 0x7000001000);  // the same site: no second line
        call(kAllocFrame, {0x7200000000, 0x20000, 8}, 0x7000001004);
        // This allocation succeeds and size 0 is never treated as a failure, so neither site
        // 0x7000001008 nor 0x700000100c appears in the log.
        call(kAllocFrame, {0x7200000000, 0x100, 8}, 0x7000001008);  // succeeds
        call(kStdAlloc, {0x7200000000, 0}, 0x700000100c);            // size 0: never logged
        call(kStdAlloc, {0x7200000000, 0x10000}, 0x7000001010);
        call(kStdAllocAligned, {0x7200000000, 0x10000, 64}, 0x7000001014);
        // Sites up to 64 are remembered; a failure from a 65th is logged each time.
        for (uint64_t i = 0; i < 61; i++) call(kStdAlloc, {0x7200000000, 0x10000}, 0x7000002000 + 4 * i);
        call(kStdAlloc, {0x7200000000, 0x10000}, 0x7000003000);
        call(kStdAlloc, {0x7200000000, 0x10000}, 0x7000003000);
        // The frame heap logs its size from x1; the standard allocator calls log x2, since x0
        // holds the allocator itself.
        call(kCreateFrame, {0x7200000000, 0x8000, 0}, 0x7000004000);
        call(kStdInit, {0x7200000000, 0x7200001000, 0x9000}, 0x7000004004);
        call(kStdInitB, {0x7200000000, 0x7200001000, 0xA000, 1}, 0x7000004008);
        return 0;
    });
    ASSERT_EQ(child.code, 0) << child.out;
    const std::string& log = child.out;
    EXPECT_EQ(count_of(log, "[heaps] unit heap allocation FAILED (size 0x7200000040) from lr 7000001000\n"), 1);
    EXPECT_EQ(count_of(log, "[heaps] frame heap allocation FAILED (size 0x20000) from lr 7000001004\n"), 1);
    EXPECT_EQ(count_of(log, "from lr 7000001008"), 0);
    EXPECT_EQ(count_of(log, "from lr 700000100c"), 0);
    EXPECT_EQ(count_of(log, "[heaps] standard allocation FAILED (size 0x10000) from lr 7000001010\n"), 1);
    EXPECT_EQ(count_of(log, "[heaps] standard allocation (aligned) FAILED (size 0x10000) from lr 7000001014\n"), 1);
    EXPECT_EQ(count_of(log, "[heaps] standard allocation FAILED (size 0x10000) from lr 7000003000\n"), 2);
    // Four once-per-site lines, one for each of the 61 loop sites, and two for the site seen after
    // the table is full.
    EXPECT_EQ(count_of(log, "FAILED"), 4 + 61 + 2);
    EXPECT_EQ(count_of(log, "[heaps] frame heap 0x8000 bytes from lr 7000004000\n"), 1);
    EXPECT_EQ(count_of(log, "[heaps] standard allocator 0x9000 bytes from lr 7000004004\n"), 1);
    // Sizes are printed in lowercase hex, and "(b)" marks the overload that takes the extra bool.
    EXPECT_EQ(count_of(log, "[heaps] standard allocator 0xa000 bytes (b) from lr 7000004008\n"), 1);
}

// modules_reset leaves no SDK module loaded, so the binding still exists but finds no game
// function to call and must end the process with a FATAL line.
TEST(HeapOverridesFatal, AGameWithoutTheFunctionStops) {
    ForkedChild child = run_forked([&] {
        modules_reset();
        call(kCreateFrame, {0x7200000000, 0x8000, 0});
        return 0;
    });
    EXPECT_NE(child.code, 0);
    EXPECT_NE(child.out.find("FATAL: heaps: no SDK implementation of _ZN2nn4lmem15CreateFrameHeapEPvmi\n"),
              std::string::npos)
        << child.out;
}

}  // namespace
