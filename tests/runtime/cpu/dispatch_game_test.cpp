// Guest dispatch with the real pieces around it: the fixture modules loaded
// and bound in the guest range, the fixture game library loaded as the
// runtime loads one, and guest threads of the kernel stopped at a reboot.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <string>

#include "cpu/dispatch.h"
#include "loader/game_library.h"
#include "kernel/kernel.h"
#include "loader/module_loader.h"
#include "platform/plat.h"
#include "cpu/registry.h"

namespace {

constexpr uint64_t BLOCK_OFFSET = 0x10000;  // each fixture module's note block

int g_hosted_calls;
void host_hosted_fn(GuestContext* ctx) {
    g_hosted_calls++;
    ctx->x[0] = 0x1234;
}
HLE_BINDING("hosted_fn", host_hosted_fn);

class DispatchGame : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(plat_reserve_guest(GUEST_RANGE_START, GUEST_RANGE_END));
        ASSERT_TRUE(plat_decommit(GUEST_RANGE_START, GUEST_RANGE_END));
        modules_reset();
        ASSERT_EQ(modules_load(CORVALE_FIXTURE_MODULES "/exefs"), 2);
        setenv("QUINTREL_GAME_LIB", CORVALE_FIXTURE_GAMELIB, 1);
        char err[256] = "";
        ASSERT_TRUE(gamelib_load(nullptr, err, sizeof err)) << err;
        game_tables_install();
        memset(&ctx, 0, sizeof ctx);
    }
    void TearDown() override { game_tables_set(nullptr); }
    alignas(16) static inline GuestContext ctx;
};

TEST_F(DispatchGame, AGameFunctionReachesStubsAndTheOtherModule) {
    const uint64_t* sdk_block = reinterpret_cast<const uint64_t*>(GUEST_SDK_BASE + BLOCK_OFFSET);
    uint64_t main_calls = module_symbol_addr("main_calls");
    ASSERT_NE(main_calls, 0u);
    ctx.x[30] = 0x7000000777;
    int before = g_hosted_calls;
    testing::internal::CaptureStderr();
    guest_call(&ctx, main_calls);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_hosted_calls, before + 1);                    // bound SDK import: the host
    EXPECT_NE(log.find("[hle] UNIMPLEMENTED missing_fn (x0=1234 x1=0 lr=7000000610) -> returning 0\n"),
              std::string::npos) << log;                     // unbound import: the fallback
    EXPECT_EQ(sdk_block[0], 1u);                              // sdk's function ran
    EXPECT_EQ(sdk_block[1], 0x53u);
    EXPECT_EQ(ctx.x[30], 0x7000000777u);
}

TEST_F(DispatchGame, SymbolAnswersAreCachedByTheNamePointer) {
    static const char kName[] = "sdk_calls";
    uint64_t want = module_symbol_addr("sdk_calls");
    ASSERT_NE(want, 0u);
    EXPECT_EQ(guest_symbol_resolve(kName), want);
    // The modules forget the symbol: the same pointer still finds its slot...
    modules_reset();
    EXPECT_EQ(module_symbol_addr("sdk_calls"), 0u);
    EXPECT_EQ(guest_symbol_resolve(kName), want);
    // ...another pointer to the same text asks the modules again.
    std::string copy = kName;
    EXPECT_DEATH(guest_symbol_resolve(copy.c_str()), "FATAL: guest symbol sdk_calls not found");
}

TEST_F(DispatchGame, TheNoFunctionReportNamesTheCallersSymbol) {
    uint64_t sdk_calls = module_symbol_addr("sdk_calls");
    ASSERT_NE(sdk_calls, 0u);
    ctx.x[30] = sdk_calls + 0x14;
    char want[128];
    snprintf(want, sizeof want, "FATAL: no function at 7000000104 \\(lr=%llx sdk_calls\\+14\\)",
             (unsigned long long)(sdk_calls + 0x14));
    ctx.pc = 0x7000000104;
    EXPECT_DEATH(rt_dispatch(&ctx), want);
    ctx.x[30] = GUEST_MAIN_BASE + 8;  // below every function symbol
    EXPECT_DEATH(rt_dispatch(&ctx), "\\(lr=7000000008 \\?\\+7000000008\\)");
}

// A guest thread that calls an SDK stub again and again.
std::atomic<int> g_stub_calls{0};
std::atomic<int> g_after_stop{0};
uint64_t g_tick_stub;
void host_tick(GuestContext*) { g_stub_calls++; }
void body_loop(GuestContext* ctx) {
    for (;;) {
        ctx->pc = g_tick_stub;
        rt_dispatch(ctx);
        if (kernel_rebooting()) g_after_stop++;  // came back from a stub call during the reboot
    }
}

TEST_F(DispatchGame, AStubCallLeavesTheGuestThreadDuringAReboot) {
    g_tick_stub = hle_stub_register("corvaleTestTick", host_tick);
    uint64_t entry = hle_stub_register("corvaleTestLoop", body_loop);
    GuestThread* t = kernel_thread_create(entry, 0, GUEST_STACK_BASE + 0x80000, 44, 0);
    ASSERT_TRUE(kernel_thread_start(t));
    for (int i = 0; i < 200000 && g_stub_calls.load() < 100; i++) sched_yield();
    ASSERT_GE(g_stub_calls.load(), 100);
    EXPECT_EQ(kernel_stop_guest_threads(nullptr), 0);
    // The reboot may begin while one call is already past its check; the
    // next call leaves.
    EXPECT_LE(g_after_stop.load(), 1);
    kernel_lock();
    EXPECT_TRUE(t->exited);
    kernel_unlock();
    // On a host thread a stub call during the reboot runs as usual.
    int before = g_stub_calls.load();
    ctx.pc = g_tick_stub;
    rt_dispatch(&ctx);
    EXPECT_EQ(g_stub_calls.load(), before + 1);
    kernel_reset();
}

}  // namespace
