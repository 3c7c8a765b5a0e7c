// Cost of an indirect guest call through rt_dispatch: a dispatch-cache hit and
// a call of a bound SDK stub, against a plain call through a function pointer.
#include <benchmark/benchmark.h>

#include "cpu/dispatch.h"
#include "loader/game_library.h"

namespace {

__attribute__((noinline)) void guest_fn(GuestContext* ctx) { ctx->x[0] += ctx->x[1]; }

constexpr uint64_t FN_ADDR = 0x7000123450;
const uint64_t addrs[] = {0x7000000100, FN_ADDR, 0x7000200000};
const GameFn fns[] = {guest_fn, guest_fn, guest_fn};
const uint64_t count = 3;
const GameTables tables = {GAMELIB_TABLES_VERSION, 0, GAMELIB_BUILD_ID, addrs, addrs, fns, fns, &count, &count};

void (*volatile g_direct)(GuestContext*) = guest_fn;

void BM_DirectCall(benchmark::State& state) {
    GuestContext ctx{};
    ctx.x[1] = 1;
    void (*fn)(GuestContext*) = g_direct;
    for (auto _ : state) {
        ctx.pc = FN_ADDR;
        benchmark::DoNotOptimize(fn);
        fn(&ctx);
    }
    benchmark::DoNotOptimize(ctx.x[0]);
}
BENCHMARK(BM_DirectCall);

void BM_DispatchCacheHit(benchmark::State& state) {
    game_tables_set(&tables);
    GuestContext ctx{};
    ctx.x[1] = 1;
    ctx.pc = FN_ADDR;
    rt_dispatch(&ctx);  // fills the cache
    for (auto _ : state) {
        ctx.pc = FN_ADDR;
        rt_dispatch(&ctx);
    }
    benchmark::DoNotOptimize(ctx.x[0]);
}
BENCHMARK(BM_DispatchCacheHit);

void BM_DispatchStub(benchmark::State& state) {
    uint64_t stub = hle_stub_register("corvaleBenchStub", guest_fn);
    GuestContext ctx{};
    ctx.x[1] = 1;
    for (auto _ : state) {
        ctx.pc = stub;
        rt_dispatch(&ctx);
    }
    benchmark::DoNotOptimize(ctx.x[0]);
}
BENCHMARK(BM_DispatchStub);

}  // namespace
