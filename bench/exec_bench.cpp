// The executor's costs on the windowless lavapipe device: records executed
// per second over a list of 100,000 state records; a 256-byte upload through
// the transient ring against a plain memcpy (goal: at least half its speed);
// the page-tracking answer for an unwritten 16 MiB guest range against
// hashing those bytes (goal: at least 20x faster).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "cpu/registry.h"
#include "nvn/nvn_command_list.h"
#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/device/vk_submit.h"
#include "nvn/vulkan/exec/vk_page_tracking.h"
#include "nvn/vulkan/textures/tex_change.h"
#include "nvn/vulkan/vk_calls.h"
#include "platform/plat.h"
#include "bench_device.h"

namespace {

constexpr int kRecords = 100000;
constexpr uint64_t kTracked = 16ull << 20;

// A sealed list of 100,000 state records (scissors, blend states, uniform
// buffers, textures) recorded through the entry points.
uint64_t state_list() {
    static uint64_t handle = [] {
        uint64_t base = GUEST_HEAP_BASE + 0x2000000;
        memset((void*)(uintptr_t)base, 0, 0x10000);
        uint64_t cb = base, ranges = base + 0x100, blend = base + 0x200, handles = base + 0x300;
        NvnBufferRange r[2] = {{0x7240001000, 0x100}, {0x7240002000, 0x200}};
        memcpy((void*)(uintptr_t)ranges, r, sizeof r);
        memset((void*)(uintptr_t)blend, 3, 8);
        memset((void*)(uintptr_t)handles, 7, 32);
        GuestContext ctx = {};
        auto call = [&](const char* name, std::initializer_list<uint64_t> x) {
            ctx.x[0] = cb;
            int i = 1;
            for (uint64_t v : x) ctx.x[i++] = v;
            hle_lookup(name)(&ctx);
        };
        call("nvnCommandBufferInitialize", {});
        call("nvnCommandBufferBeginRecording", {});
        for (int i = 0; i < kRecords / 4; i++) {
            call("nvnCommandBufferSetScissor", {0, 0, 64, 64});
            call("nvnCommandBufferBindBlendState", {blend});
            call("nvnCommandBufferBindUniformBuffers", {1, 0, 2, ranges});
            call("nvnCommandBufferBindTextures", {1, 0, 4, handles});
        }
        call("nvnCommandBufferEndRecording", {});
        return ctx.x[0];
    }();
    return handle;
}

void BM_ExecuteStateRecords(benchmark::State& state) {
    bench_device_up();
    uint64_t handle = state_list();
    for (auto _ : state) vk_execute(handle);
    state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_ExecuteStateRecords)->Unit(benchmark::kMicrosecond);

// Uploads between two flushes: 16 MiB of 256-byte spans.
constexpr uint64_t kUploadsPerFlush = 65536;

// Ring uploads; every 65,536 of them the recorded work is flushed (outside
// the timing) so that the ring's chunks are reused. Every chunk the loop
// will use is written once before the timing starts, so neither side pays
// first-touch page faults inside it.
void BM_RingUpload256(benchmark::State& state) {
    bench_device_up();
    static bool warmed = [] {
        for (uint64_t at = 0; at < 3 * VK_RING_CHUNK; at += 16ull << 20) {
            RingSpan s = vk_ring_alloc(16ull << 20, 256);
            if (s.host) memset(s.host, 0, 16ull << 20);
            if (at % VK_RING_CHUNK == 0) vk_flush_and_wait();
        }
        vk_flush_and_wait();
        return true;
    }();
    benchmark::DoNotOptimize(warmed);
    uint8_t bytes[256];
    memset(bytes, 0x3C, sizeof bytes);
    uint64_t n = 0;
    for (auto _ : state) {
        RingSpan s = vk_ring_upload(bytes, sizeof bytes, 16);
        benchmark::DoNotOptimize(s.host);
        if (++n % kUploadsPerFlush == 0) {
            state.PauseTiming();
            vk_cmd_full_barrier(vk_cmd_main());
            vk_flush_and_wait();
            state.ResumeTiming();
        }
    }
    state.SetBytesProcessed(state.iterations() * 256);
}
BENCHMARK(BM_RingUpload256);

// The same bytes into a written 16 MiB buffer, wrapping where the ring
// flushes.
void BM_Memcpy256(benchmark::State& state) {
    uint8_t bytes[256];
    memset(bytes, 0x3C, sizeof bytes);
    std::vector<uint8_t> dst(kUploadsPerFlush * 256, 1);
    uint64_t at = 0;
    for (auto _ : state) {
        memcpy(dst.data() + at, bytes, sizeof bytes);
        benchmark::DoNotOptimize(dst.data() + at);
        at = (at + 256) % dst.size();
    }
    state.SetBytesProcessed(state.iterations() * 256);
}
BENCHMARK(BM_Memcpy256);

uint64_t tracked_range() {
    static uint64_t base = [] {
        bench_device_up();
        uint64_t b = VK_HEAP_WINDOW_BASE + 0x10000000;
        memset((void*)(uintptr_t)b, 0x11, kTracked);
        return b;
    }();
    return base;
}

void BM_PagesChangedUnwritten16MiB(benchmark::State& state) {
    uint64_t base = tracked_range();
    if (!vk_page_tracking_init()) {
        state.SkipWithError("no write tracking here");
        return;
    }
    uint32_t epoch = 0;
    vk_pages_changed(base, kTracked, 0, &epoch);
    for (auto _ : state) {
        uint32_t now = 0;
        benchmark::DoNotOptimize(vk_pages_changed(base, kTracked, epoch, &now));
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)kTracked);
}
BENCHMARK(BM_PagesChangedUnwritten16MiB)->Unit(benchmark::kMicrosecond);

void BM_Hash16MiB(benchmark::State& state) {
    uint64_t base = tracked_range();
    for (auto _ : state) benchmark::DoNotOptimize(tex_content_hash((const uint8_t*)(uintptr_t)base, kTracked));
    state.SetBytesProcessed(state.iterations() * (int64_t)kTracked);
}
BENCHMARK(BM_Hash16MiB)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return bench_main(argc, argv); }
