// The counting path of the function profiler: one call per guest function
// entry while profiling, on every guest thread at once.
#include <benchmark/benchmark.h>

#include "cpu/guest_context.h"

namespace {

void BM_FnprofHitCounting(benchmark::State& state) {
    // 4096 distinct functions per thread, entered round-robin.
    uint64_t base = 0x7000000000ULL + (uint64_t)state.thread_index() * 0x10000;
    uint64_t i = 0;
    for (auto _ : state) {
        fnprof_hit(base + ((i & 4095) << 4), 0x7000000004ULL, i);
        i++;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FnprofHitCounting)->Threads(1)->Threads(4);

}  // namespace
