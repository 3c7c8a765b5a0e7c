// Recording 100,000 mixed commands (binds, draws, copies) through the bound
// nvnCommandBuffer entry points, against a plain append of the same record
// bytes to a vector. The goal is at most 3x the plain append.
#include <benchmark/benchmark.h>
#include <string.h>

#include <vector>

#include "cpu/registry.h"
#include "nvn/nvn_command_list.h"
#include "platform/plat.h"

namespace {

// Commands recorded per timed round. With the six calls of the mix, 100000 % 6 = 4, so a round is
// 16666 full passes plus the vertex, blend and texture binds and DrawElements.
constexpr int kCommands = 100000;

// One prepared entry-point call: the function from the registry and the eight argument registers
// it is handed. x[0] holds the command buffer's guest address, the list's values follow in order,
// and any remaining registers are zero.
struct Call {
    HleFn fn;
    uint64_t x[8];
};

// Built once and shared by both benchmarks. ctx is the single register set every call runs on, and
// cb is the guest address of the command buffer object.
struct Setup {
    GuestContext ctx = {};
    uint64_t cb = 0;
    std::vector<Call> calls;  // one round of the mix
    HleFn begin = nullptr;
};

// The static is built by the lambda on first use. It aborts if the guest range cannot be reserved,
// zeroes 64 KiB in the guest heap, puts the command buffer at its start and the argument blocks at
// +0x100, +0x200 and +0x300.
Setup& setup() {
    static Setup s = [] {
        Setup s;
        if (!plat_reserve_guest(GUEST_RANGE_START, GUEST_RANGE_END)) abort();
        uint64_t base = GUEST_HEAP_BASE + 0x2000000;
        memset((void*)(uintptr_t)base, 0, 0x10000);
        s.cb = base;
        uint64_t ranges = base + 0x100, blend = base + 0x200, handles = base + 0x300;
        NvnBufferRange r[2] = {{0x7100000000, 0x100}, {0x7100001000, 0x200}};
        memcpy((void*)(uintptr_t)ranges, r, sizeof r);
        memset((void*)(uintptr_t)blend, 3, 8);
        memset((void*)(uintptr_t)handles, 7, 32);
        s.ctx.x[0] = s.cb;
        // Initialize runs only here; every timed round only begins a new recording on the same
        // buffer.
        hle_lookup("nvnCommandBufferInitialize")(&s.ctx);
        s.begin = hle_lookup("nvnCommandBufferBeginRecording");
        // At most seven values fit after the buffer address in x[0].
        auto add = [&](const char* name, std::initializer_list<uint64_t> x) {
            Call c = {hle_lookup(name), {}};
            c.x[0] = s.cb;
            int i = 1;
            for (uint64_t v : x) c.x[i++] = v;
            s.calls.push_back(c);
        };
        add("nvnCommandBufferBindVertexBuffers", {0, 2, ranges});
        add("nvnCommandBufferBindBlendState", {blend});
        add("nvnCommandBufferBindTextures", {1, 0, 4, handles});
        add("nvnCommandBufferDrawElements", {4, 2, 36, 0x7100002000});
        add("nvnCommandBufferCopyBufferToBuffer", {0x7100000000, 0x7100010000, 0x100});
        add("nvnCommandBufferDrawArrays", {4, 0, 6});
        return s;
    }();
    return s;
}

// BeginRecording restarts the recording, then the mix repeats kCommands times. Each call's whole
// register block is copied in, so nothing a previous call left in ctx.x reaches the next.
void record_all(Setup& s) {
    // x[0] may still hold another call's value from the previous round, and begin needs the
    // buffer.
    s.ctx.x[0] = s.cb;
    s.begin(&s.ctx);
    size_t n = s.calls.size();
    for (int i = 0; i < kCommands; i++) {
        const Call& c = s.calls[(size_t)i % n];
        memcpy(s.ctx.x, c.x, sizeof c.x);
        c.fn(&s.ctx);
    }
}

void BM_RecordThroughEntryPoints(benchmark::State& state) {
    Setup& s = setup();
    for (auto _ : state) record_all(s);
    // The host buffer pointer sits in the first eight bytes of the guest object. The byte counter
    // is the stream left by the last round.
    HostCommandBuffer* cb = *(HostCommandBuffer**)(uintptr_t)s.cb;
    state.counters["bytes"] = (double)nvn_cmd_used(cb);
    state.SetItemsProcessed(state.iterations() * kCommands);
}
BENCHMARK(BM_RecordThroughEntryPoints)->Unit(benchmark::kMicrosecond);

void BM_PlainAppendOfTheSameBytes(benchmark::State& state) {
    Setup& s = setup();
    record_all(s);
    HostCommandBuffer* cb = *(HostCommandBuffer**)(uintptr_t)s.cb;
    // The whole recorded stream, header included, as the last round left it.
    std::vector<uint8_t> recorded(cb->list, cb->end);
    std::vector<uint32_t> sizes;
    // Each record's size field is the step to the next one. The sizes are gathered here so the
    // timed loop does no parsing.
    for (uint64_t at = NVN_RECORD_HEADER; at < recorded.size();) {
        uint32_t size = ((const HostCommandRecord*)(recorded.data() + at))->size;
        sizes.push_back(size);
        at += size;
    }
    std::vector<uint8_t> out;
    out.reserve(recorded.size());
    // One insert per record, as the recorder pays once per command. The earlier reserve keeps the
    // loop from reallocating.
    for (auto _ : state) {
        out.clear();
        const uint8_t* src = recorded.data() + NVN_RECORD_HEADER;
        for (uint32_t size : sizes) {
            out.insert(out.end(), src, src + size);
            src += size;
        }
        benchmark::DoNotOptimize(out.data());
    }
    // Excludes the header, unlike the other benchmark's counter.
    state.counters["bytes"] = (double)out.size();
    state.SetItemsProcessed(state.iterations() * (int64_t)sizes.size());
}
BENCHMARK(BM_PlainAppendOfTheSameBytes)->Unit(benchmark::kMicrosecond);

}  // namespace
