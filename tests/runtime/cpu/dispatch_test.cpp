#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <thread>
#include <vector>
#include <string>

#include "cpu/dispatch.h"
#include "loader/game_library.h"
#include "platform/plat.h"
#include "cpu/registry.h"

namespace {

// Guest addresses of the recompiled functions of the test game.
constexpr uint64_t MAIN_A = 0x7000001000;
constexpr uint64_t MAIN_B = 0x7000001010;
constexpr uint64_t MAIN_SHARED = 0x7000002000;  // in both tables
constexpr uint64_t MAIN_GAP = 0x7000002800;     // inside main's range, only in sdk
constexpr uint64_t MAIN_OVERRIDDEN = 0x7000003000;
constexpr uint64_t MAIN_REC = 0x7000004000;
constexpr uint64_t MAIN_LAST = 0x7000005000;
constexpr uint64_t SDK_A = 0x7004000100;

int g_calls[8];
void f_main_a(GuestContext* ctx) { g_calls[0]++; ctx->x[0] = 0xA; }
void f_main_b(GuestContext* ctx) { g_calls[1]++; ctx->x[0] = 0xB; }
void f_main_shared(GuestContext* ctx) { g_calls[2]++; ctx->x[0] = 0x5A; }
void f_main_overridden(GuestContext* ctx) { g_calls[3]++; ctx->x[0] = 0x0D; }
void f_main_last(GuestContext* ctx) { ctx->x[0] = 0x1A57; }
void f_sdk_shared(GuestContext* ctx) { g_calls[4]++; ctx->x[0] = 0x5D; }
void f_sdk_gap(GuestContext* ctx) { ctx->x[0] = 0x6A9; }
void f_sdk_a(GuestContext* ctx) { ctx->x[0] = 0x5DA; }
void f_other(GuestContext* ctx) { ctx->x[0] = 0x07E2; }
void host_override(GuestContext* ctx) { g_calls[5]++; ctx->x[0] = 0x0E2; }

// Reports the x30 it saw and returns a value computed from the arguments.
uint64_t g_seen_lr;
void f_sdk_add(GuestContext* ctx) {
    g_seen_lr = ctx->x[30];
    ctx->x[0] = ctx->x[0] + ctx->x[1];
    ctx->x[30] = 0xDEAD;  // guest code may clobber its link register
}
constexpr uint64_t SDK_ADD = 0x7004000200;

// Recursion to a given depth, through rt_dispatch or through a plain call of
// a function pointer; the two bodies are the same code.
uintptr_t g_deepest;
void (*volatile g_next_dispatch)(GuestContext*) = rt_dispatch;
void f_main_rec(GuestContext* ctx);
void (*volatile g_next_direct)(GuestContext*);
#define RECURSE(next)                                      \
    volatile char local = 0;                               \
    if (ctx->x[0] == 0) {                                  \
        g_deepest = reinterpret_cast<uintptr_t>(&local);   \
        return;                                            \
    }                                                      \
    ctx->x[0]--;                                           \
    ctx->pc = MAIN_REC;                                    \
    next(ctx);                                             \
    ctx->x[1] += local + 1; /* work after the call: no tail call */
void f_main_rec(GuestContext* ctx) { RECURSE(g_next_dispatch) }
__attribute__((noinline)) void direct_rec(GuestContext* ctx) { RECURSE(g_next_direct) }

const uint64_t main_addrs[] = {MAIN_A, MAIN_B, MAIN_SHARED, MAIN_OVERRIDDEN, MAIN_REC, MAIN_LAST};
const GameFn main_fns[] = {f_main_a, f_main_b, f_main_shared, f_main_overridden, f_main_rec, f_main_last};
const uint64_t main_count = 6;
const uint64_t sdk_addrs[] = {MAIN_SHARED, MAIN_GAP, 0x7001000000, SDK_A, SDK_ADD};
const GameFn sdk_fns[] = {f_sdk_shared, f_sdk_gap, f_other, f_sdk_a, f_sdk_add};
const uint64_t sdk_count = 5;
const GameTables tables = {GAMELIB_TABLES_VERSION, 0, GAMELIB_BUILD_ID, main_addrs, sdk_addrs,
                           main_fns, sdk_fns, &main_count, &sdk_count};

void reserve_hle_range() {
    ASSERT_TRUE(plat_reserve_guest(GUEST_RANGE_START, GUEST_RANGE_END));
}

// The calling thread's dispatch cache, as runtime/cpu/dispatch.cpp lays it out.
struct CacheSlot {
    uint64_t pc;
    HleFn fn;
};
extern "C" __thread CacheSlot rt_dispatch_cache[4096];

class Dispatch : public testing::Test {
protected:
    void SetUp() override {
        // Each test starts with misses, also when it runs again in this process.
        memset(rt_dispatch_cache, 0, sizeof rt_dispatch_cache);
        game_tables_set(&tables);
        g_next_direct = direct_rec;
        memset(g_calls, 0, sizeof g_calls);
        memset(&ctx, 0, sizeof ctx);
    }
    void TearDown() override { game_tables_set(nullptr); }
    uint64_t call(uint64_t addr) {
        ctx.pc = addr;
        rt_dispatch(&ctx);
        return ctx.x[0];
    }
    GuestContext ctx;
};

TEST_F(Dispatch, GameTablesAnswerMainFirstThenSdk) {
    struct Case {
        uint64_t addr;
        uint64_t x0;
    } cases[] = {
        {MAIN_A, 0xA}, {MAIN_B, 0xB}, {MAIN_LAST, 0x1A57},
        {MAIN_SHARED, 0x5A},  // in both: main's
        {MAIN_GAP, 0x6A9},    // inside main's range but not a main function: sdk's
        {SDK_A, 0x5DA},
    };
    for (int round = 0; round < 2; round++) {  // a miss, then the cached answer
        for (const Case& c : cases) EXPECT_EQ(call(c.addr), c.x0) << std::hex << c.addr;
    }
    EXPECT_EQ(g_calls[2], 2);
    EXPECT_EQ(g_calls[4], 0);
    EXPECT_EQ(game_fn_lookup(MAIN_SHARED), f_main_shared);
    EXPECT_EQ(game_fn_lookup(MAIN_GAP), f_sdk_gap);
    EXPECT_EQ(game_fn_lookup(MAIN_A + 4), nullptr);
    EXPECT_EQ(game_fn_lookup(0), nullptr);
}

TEST_F(Dispatch, CacheHitRunsTheFunctionFoundFirst) {
    const uint64_t want[] = {0xA, 0xB, 0x5A, 0x1A57, 0x0D};
    // Five different cache slots, one of them decided by the high bits of the slot index.
    const uint64_t addrs[] = {MAIN_A, MAIN_B, MAIN_SHARED, 0x7000002FF0, 0x7000FFC000};
    const GameFn fns[] = {f_main_a, f_main_b, f_main_shared, f_main_last, f_main_overridden};
    const uint64_t five = 5;
    const GameTables first = {1, 0, GAMELIB_BUILD_ID, addrs, addrs, fns, fns, &five, &five};
    game_tables_set(&first);
    for (int i = 0; i < 5; i++) EXPECT_EQ(call(addrs[i]), want[i]) << i;
    // The tables cannot change while guest code runs, so the cache is never
    // invalidated: with other tables installed, the cached answers still win.
    const GameFn others[] = {f_other, f_other, f_other, f_other, f_other};
    const GameTables other = {1, 0, GAMELIB_BUILD_ID, addrs, addrs, others, others, &five, &five};
    game_tables_set(&other);
    for (int i = 0; i < 5; i++) EXPECT_EQ(call(addrs[i]), want[i]) << i;
    EXPECT_EQ(game_fn_lookup(MAIN_A), f_other);
    // MAIN_A + 0x4000 shares the cache slot of MAIN_A: a miss that takes the slot.
    const uint64_t alias_addrs[] = {MAIN_A + 0x4000};
    const uint64_t one = 1;
    const GameTables alias = {1, 0, GAMELIB_BUILD_ID, alias_addrs, alias_addrs, others, others, &one, &one};
    game_tables_set(&alias);
    EXPECT_EQ(call(MAIN_A + 0x4000), 0x7E2u);
    game_tables_set(&other);
    EXPECT_EQ(call(MAIN_A), 0x7E2u);  // the slot holds the alias: a miss, answered by the new tables
    EXPECT_EQ(call(MAIN_B), 0xBu);    // still cached
}

TEST_F(Dispatch, OverridesWinOnEveryCall) {
    override_register(MAIN_OVERRIDDEN, host_override, "test override");
    for (int i = 0; i < 3; i++) EXPECT_EQ(call(MAIN_OVERRIDDEN), 0x0E2u);
    EXPECT_EQ(g_calls[5], 3);
    EXPECT_EQ(g_calls[3], 0);
    // The original runs only through guest_call_orig, which keeps x30.
    ctx.x[30] = 0x7000000444;
    guest_call_orig(&ctx, MAIN_OVERRIDDEN);
    EXPECT_EQ(ctx.x[0], 0x0Du);
    EXPECT_EQ(ctx.x[30], 0x7000000444u);
    // A second override of the same address never runs.
    override_register(MAIN_OVERRIDDEN, f_other, "later override");
    EXPECT_EQ(call(MAIN_OVERRIDDEN), 0x0E2u);
}

TEST_F(Dispatch, GuestCallSetsTheLinkRegisterToZeroAndRestoresIt) {
    ctx.x[0] = 40;
    ctx.x[1] = 2;
    ctx.x[30] = 0x7000000888;
    g_seen_lr = 1;
    guest_call(&ctx, SDK_ADD);
    EXPECT_EQ(g_seen_lr, 0u);
    EXPECT_EQ(ctx.x[0], 42u);
    EXPECT_EQ(ctx.x[30], 0x7000000888u);
    EXPECT_EQ(ctx.pc, SDK_ADD);
}

TEST_F(Dispatch, BoundStubsRunTheirHostFunction) {
    uint64_t a = hle_stub_register("corvaleTestStubA", f_sdk_a);
    uint64_t b = hle_stub_register("corvaleTestStubB", f_sdk_gap);
    EXPECT_GE(a, GUEST_STUB_BASE);
    EXPECT_LT(b, GUEST_STUB_BASE + GUEST_STUB_SIZE * GUEST_STUB_COUNT);
    EXPECT_EQ(a % GUEST_STUB_SIZE, 0u);
    EXPECT_EQ(b, a + GUEST_STUB_SIZE);
    // The same symbol from another module, or at the next boot: same stub, first binding kept.
    EXPECT_EQ(hle_stub_register("corvaleTestStubA", f_other), a);
    EXPECT_EQ(hle_stub_register("corvaleTestStubB", nullptr), b);
    EXPECT_EQ(call(a), 0x5DAu);
    EXPECT_EQ(call(a + 8), 0x5DAu);   // any address in the slot selects the stub
    EXPECT_EQ(call(a + 15), 0x5DAu);
    EXPECT_EQ(call(b), 0x6A9u);
    // The name was copied.
    char name[] = "corvaleTestStubC";
    uint64_t c = hle_stub_register(name, f_main_b);
    name[0] = 'x';
    EXPECT_EQ(hle_stub_register("corvaleTestStubC", nullptr), c);
}

TEST_F(Dispatch, ConcurrentRegistrationsGiveOneStubPerName) {
    constexpr int kThreads = 4, kNames = 64;
    static uint64_t got[kThreads][kNames];
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([t] {
            char name[32];
            for (int i = 0; i < kNames; i++) {
                int k = (i + 17 * t) % kNames;  // each thread in its own order
                snprintf(name, sizeof name, "corvaleRace%d", k);
                got[t][k] = hle_stub_register(name, nullptr);
            }
        });
    }
    for (auto& th : threads) th.join();
    std::set<uint64_t> distinct;
    for (int i = 0; i < kNames; i++) {
        for (int t = 1; t < kThreads; t++) EXPECT_EQ(got[t][i], got[0][i]) << i;
        distinct.insert(got[0][i]);
    }
    EXPECT_EQ(distinct.size(), (size_t)kNames);
    uint64_t next = hle_stub_register("corvaleRaceNext", nullptr);
    EXPECT_EQ(next, *distinct.rbegin() + GUEST_STUB_SIZE);  // no entry was added twice
}

TEST_F(Dispatch, UnimplementedStubReturnsZeroAndLogsThreeTimes) {
    // A stub counts its calls for the whole process: each run of this test
    // registers names of its own (kept for the process, as the stub keeps them).
    static int run = 0;
    const std::string suffix = run++ ? std::to_string(run) : "";
    const char* name = strdup(("_ZN2nn4test13NotThereAtAllEv" + suffix).c_str());
    const char* name2 = strdup(("corvaleTestMissing2" + suffix).c_str());
    uint64_t s = hle_stub_register(name, nullptr);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 5; i++) {
        ctx.x[0] = 0x100 + i;
        ctx.x[1] = 7;
        ctx.x[30] = 0x7000000abc;
        EXPECT_EQ(call(s + 4 * (i % 4)), 0u);
    }
    std::string log = testing::internal::GetCapturedStderr();
    std::string want;
    for (int i = 0; i < 3; i++)
        want += "[hle] UNIMPLEMENTED " + std::string(name) + " (x0=10" + std::to_string(i) +
                " x1=7 lr=7000000abc) -> returning 0\n";
    EXPECT_EQ(log, want);
    // Each stub counts its own calls.
    uint64_t t = hle_stub_register(name2, nullptr);
    testing::internal::CaptureStderr();
    call(t);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[hle] UNIMPLEMENTED " + std::string(name2) + " (x0=0 x1=7 lr=7000000abc) -> returning 0\n");
}

// The address of the deepest local of a 200-level recursion started by first.
__attribute__((noinline)) uintptr_t deepest_local(GuestContext* ctx, void (*first)(GuestContext*)) {
    ctx->x[0] = 200;
    ctx->x[1] = 0;
    g_deepest = 0;
    first(ctx);
    EXPECT_EQ(ctx->x[1], 200u);
    return g_deepest;
}

TEST_F(Dispatch, RecursionThroughDispatchUsesNoMoreHostStackThanDirectCalls) {
    // Both recursions start with a plain call from the same frame; every
    // further level goes through rt_dispatch (first a miss, then cache hits)
    // or through a plain call of a function pointer.
    uintptr_t direct = deepest_local(&ctx, direct_rec);
    uintptr_t through = deepest_local(&ctx, f_main_rec);
    ASSERT_NE(direct, 0u);
    EXPECT_EQ(through, direct);
    EXPECT_EQ(deepest_local(&ctx, f_main_rec), direct);  // all cache hits now
}

TEST_F(Dispatch, HleHeapHandsOutZeroedAlignedBlocksAndResetsAtReboot) {
    reserve_hle_range();
    hle_heap_reset();
    uint64_t a = hle_heap_alloc(1);
    uint64_t b = hle_heap_alloc(65);
    uint64_t c = hle_heap_alloc(64);
    EXPECT_EQ(a, GUEST_HLE_HEAP_BASE);
    EXPECT_EQ(b, a + 64);
    EXPECT_EQ(c, b + 128);
    memset(reinterpret_cast<void*>(a), 0xFF, 256);
    reset_hooks_run();  // what a reboot does
    uint64_t again = hle_heap_alloc(256);
    EXPECT_EQ(again, GUEST_HLE_HEAP_BASE);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(again);
    for (int i = 0; i < 256; i++) ASSERT_EQ(p[i], 0) << i;
    hle_heap_reset();
}

using DispatchDeath = Dispatch;

TEST_F(DispatchDeath, FatalReports) {
    struct Case {
        const char* what;
        void (*run)(GuestContext*);
        const char* message;
    } cases[] = {
        {"unknown address", [](GuestContext* c) { c->x[30] = 0x7000001234; c->pc = 0x7000000104; rt_dispatch(c); },
         "FATAL: no function at 7000000104 \\(lr=7000001234 \\?\\+7000001234\\)"},
        {"address 0 is not an empty cache slot", [](GuestContext* c) { c->x[30] = 0; c->pc = 0; rt_dispatch(c); },
         "FATAL: no function at 0 \\(lr=0 \\?\\+0\\)"},
        {"inside main's range, in no table", [](GuestContext* c) { c->pc = MAIN_A + 4; rt_dispatch(c); },
         "FATAL: no function at 7000001004 "},
        {"stub area beyond the last stub", [](GuestContext* c) { c->pc = GUEST_STUB_BASE + GUEST_STUB_AREA_SIZE - 16; rt_dispatch(c); },
         "FATAL: no function at 70800ffff0 "},
        {"guest_call_orig of an address without a function", [](GuestContext* c) { guest_call_orig(c, MAIN_A + 8); },
         "FATAL: \\[mod\\] no recompiled function at 7000001008"},
        {"stub table full", [](GuestContext*) {
             char name[32];
             for (int i = 0; i <= HLE_STUB_MAX; i++) {
                 snprintf(name, sizeof name, "corvaleFill%d", i);
                 hle_stub_register(name, nullptr);
             }
         },
         "FATAL: too many HLE stubs"},
        {"override table full", [](GuestContext*) {
             for (int i = 0; i <= GUEST_OVERRIDE_MAX; i++) override_register(0x7000100000 + 16 * i, f_other, "fill");
         },
         "FATAL: too many overrides"},
        {"HLE heap exhausted", [](GuestContext*) { reserve_hle_range(); hle_heap_alloc(GUEST_HLE_HEAP_END - GUEST_HLE_HEAP_BASE + 1); },
         "FATAL: HLE heap exhausted"},
        {"HLE heap size that would wrap", [](GuestContext*) { reserve_hle_range(); hle_heap_alloc(~0ull - 10); },
         "FATAL: HLE heap exhausted"},
    };
    for (const Case& c : cases) {
        EXPECT_DEATH(c.run(&ctx), c.message) << c.what;
    }
}

}  // namespace
