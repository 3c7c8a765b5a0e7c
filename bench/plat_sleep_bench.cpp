// How far past its deadline plat_sleep_until_ns returns, for a 1 ms sleep and
// for one frame at 60 Hz: median and worst overshoot in microseconds.
#include <algorithm>
#include <benchmark/benchmark.h>
#include <vector>

#include "platform/plat.h"

static void BM_SleepOvershoot(benchmark::State& state) {
    const uint64_t period = (uint64_t)state.range(0);
    std::vector<double> over;
    for (auto _ : state) {
        uint64_t deadline = plat_now_ns() + period;
        plat_sleep_until_ns(deadline);
        over.push_back((double)(plat_now_ns() - deadline) / 1000.0);
    }
    std::sort(over.begin(), over.end());
    state.counters["median_overshoot_us"] = over[over.size() / 2];
    state.counters["worst_overshoot_us"] = over.back();
}
BENCHMARK(BM_SleepOvershoot)->Arg(1000000)->Iterations(300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SleepOvershoot)->Arg(16600000)->Iterations(60)->Unit(benchmark::kMillisecond);

// The same on a thread raised with plat_thread_time_critical (as the vsync
// thread is); registered last because the raise stays with the thread.
static void BM_SleepOvershootTimeCritical(benchmark::State& state) {
    plat_thread_time_critical();
    BM_SleepOvershoot(state);
}
BENCHMARK(BM_SleepOvershootTimeCritical)->Arg(1000000)->Iterations(300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SleepOvershootTimeCritical)->Arg(16600000)->Iterations(60)->Unit(benchmark::kMillisecond);
