// CPU time per draw of the state a draw records (fixed-function values,
// dynamic state, viewport, scissor, index and vertex buffer bindings, a
// uniform-buffer upload) on lavapipe: 10,000 identical draws with the
// dynamic-state filter and the upload memo hitting, against the filter off
// (QUINTREL_VK_STATE_FILTER=0) in the same run.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "cpu/guest_context.h"
#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/device/vk_submit.h"
#include "nvn/vulkan/draw/vk_dyn_state.h"
#include "nvn/vulkan/draw/vk_upload_memo.h"
#include "platform/plat.h"
#include "bench_device.h"

namespace {

constexpr int kDraws = 10000;

void record_draws(benchmark::State& state, bool filter) {
    bench_device_up();
    vk_dyn_switches().filter = filter;
    NvnFixedState n = {};
    n.depth_test = n.depth_write = 1;
    n.depth_func = 2;
    n.cull = 2;
    n.front_face = 1;
    n.blend_color[3] = 1.0f;
    const uint64_t ubo = GUEST_HEAP_BASE + 0x1000;
    memset((void*)(uintptr_t)ubo, 0x3C, 256);
    RingSpan vb = vk_ring_alloc(4096, 256);
    for (auto _ : state) {
        state.PauseTiming();
        vk_flush_and_wait();
        vk_dyn_filter_reset();
        VkCommandBuffer cb = vk_cmd_main();
        state.ResumeTiming();
        for (int i = 0; i < kDraws; i++) {
            DynState d = vk_dyn_values(n, true, false, 4, vk_dyn_switches());
            vk_dyn_record(cb, d);
            vk_dyn_viewport(cb, vk_viewport_of(0, 0, 1280, 720, 0, 1, {1, 1, 0, 0}));
            vk_dyn_scissor(cb, vk_scissor_of(0, 0, 16384, 16384, {1, 1, 0, 0}, 1280, 720, 1280, 720));
            vk_dyn_index_buffer(cb, vb.buffer, vb.offset, VK_INDEX_TYPE_UINT16);
            vk_dyn_vertex_buffer(cb, 0, vb.buffer, vb.offset + 256);
            benchmark::DoNotOptimize(vk_upload_guest(ubo, 256));
        }
    }
    state.counters["ns_per_draw"] = benchmark::Counter(
        (double)state.iterations() * kDraws, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    vk_flush_and_wait();
}

void BM_DrawStateFiltered(benchmark::State& state) { record_draws(state, true); }
void BM_DrawStateUnfiltered(benchmark::State& state) { record_draws(state, false); }

BENCHMARK(BM_DrawStateFiltered)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DrawStateUnfiltered)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench_main(argc, argv); }
