// The per-draw CPU chain on the windowless lavapipe device: 3,000 draws with
// varied state (four programs, three blend and depth-stencil variants,
// viewports and scissors, 64 uniform buffers, 8 vertex buffers, strips,
// triangle lists and 16-bit indexed draws) recorded through the NVN entry
// points and executed (program and pipeline lookups, dynamic state, the
// descriptor sets, index and vertex copies through the ring), against a
// plain loop that copies the same sealed records, in the same run; and the
// recording through the renderer's no-device back-end. Goal: at most 0.25 us
// per draw. Pipelines are built and list buffers warmed before the timing.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "cpu/guest_context.h"
#include "cpu/registry.h"
#include "nvn/host_commands.h"
#include "nvn/host_program.h"
#include "nvn/nvn_command_list.h"
#include "nvn/nvn_guest.h"
#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/device/vk_submit.h"
#include "nvn/vulkan/draw/vk_dyn_state.h"
#include "nvn/vulkan/draw/vk_vertex_input.h"
#include "nvn/vulkan/vk_backend.h"
#include "nvn/vulkan/vk_calls.h"
#include "platform/plat.h"
#include "bench_device.h"
#include "runtime/nvn/vulkan/shaders/program_fixture.h"

namespace {

constexpr int kDraws = 3000;
constexpr int kPrograms = 4;
constexpr uint64_t kCodeBytes = 0x1000;
constexpr uint32_t kRgba32f = 46;

struct Scene {
    uint64_t cb;                    // the command buffer object
    uint64_t programs[kPrograms];   // program objects
    uint64_t blend[3], depth[3];    // state objects
    uint64_t ubo, verts, indices;   // 64 uniform buffers, 8 vertex buffers, 16-bit indices
    uint64_t attrib, stream;
    HostProgram records[kPrograms];
};

uint64_t g_next = GUEST_HEAP_BASE + 0x4000000;
uint64_t alloc(uint64_t size) {
    uint64_t at = g_next;
    g_next += (size + 255) & ~255ull;
    memset((void*)(uintptr_t)at, 0, size);
    return at;
}

// Entry points are looked up once, as the game binds them once.
HleFn entry(const char* name) {
    static std::unordered_map<std::string, HleFn> bound;
    HleFn& fn = bound[name];
    if (!fn) fn = hle_lookup(name);
    return fn;
}

void call(HleFn fn, uint64_t cb, std::initializer_list<uint64_t> x) {
    GuestContext ctx = {};
    ctx.x[0] = cb;
    int i = 1;
    for (uint64_t v : x) ctx.x[i++] = v;
    fn(&ctx);
}

std::string fragment_flat() {
    AsmHeader h;
    h.colour_mask = 0xF;
    return program_fixture::block(1, {asm_ldc(0, 3, 0), asm_ldc(1, 3, 4), asm_ldc(2, 3, 8), asm_ldc(3, 3, 12)}, h);
}

Scene& scene() {
    static Scene* s = [] {
        bench_device_up();
        Scene* n = new Scene();
        n->cb = alloc(0x1000);
        for (int p = 0; p < kPrograms; p++) {
            const std::string text[2] = {program_fixture::vertex((uint32_t)p), fragment_flat()};
            for (int st = 0; st < 2; st++) {
                uint64_t code = alloc(2 * kCodeBytes);
                memcpy((void*)(uintptr_t)code, text[st].data(), text[st].size());
                n->records[p].stages[st] = {code, 0, (uint32_t)kCodeBytes, 0};
            }
            n->records[p].stage_mask = 3;
            n->programs[p] = alloc(64);
            nvn_record_attach("bench", n->programs[p], &n->records[p]);
        }
        // Blend variants (replace, alpha, additive); depth variants (off,
        // test, test and write).
        const uint8_t blend[3][8] = {{1, 1, 0, 0, 1, 1, 0, 0}, {5, 6, 1, 0, 1, 6, 1, 0}, {1, 1, 1, 0, 1, 1, 1, 0}};
        const uint8_t depth[3][8] = {{0, 0, 2, 0, 0x88, 0x11, 0x11, 0x11},
                                     {1, 0, 4, 0, 0x88, 0x11, 0x11, 0x11},
                                     {1, 1, 2, 0, 0x88, 0x11, 0x11, 0x11}};
        for (int i = 0; i < 3; i++) {
            n->blend[i] = alloc(8);
            memcpy((void*)(uintptr_t)n->blend[i], blend[i], 8);
            n->depth[i] = alloc(8);
            memcpy((void*)(uintptr_t)n->depth[i], depth[i], 8);
        }
        n->ubo = alloc(64 * 256);
        for (int i = 0; i < 64 * 64; i++) ((float*)(uintptr_t)n->ubo)[i] = (float)(i % 7) / 7.0f;
        n->verts = alloc(8 * 4096);
        for (int i = 0; i < 8 * 1024; i++) ((float*)(uintptr_t)n->verts)[i] = (float)((i * 37) % 19) / 19.0f - 0.5f;
        n->indices = alloc(256);
        const uint16_t tri[6] = {0, 1, 2, 0, 2, 3};
        memcpy((void*)(uintptr_t)n->indices, tri, sizeof tri);
        n->attrib = alloc(16);
        *(uint32_t*)(uintptr_t)n->attrib = kRgba32f;
        n->stream = alloc(16);
        *(uint32_t*)(uintptr_t)n->stream = 16;
        call(entry("nvnCommandBufferInitialize"), n->cb, {});
        return n;
    }();
    return *s;
}

// Records the 3,000 draws and seals the list.
uint64_t record(Scene& s) {
    static const HleFn begin = entry("nvnCommandBufferBeginRecording"), end = entry("nvnCommandBufferEndRecording"),
                       targets = entry("nvnCommandBufferSetRenderTargets"),
                       attribs = entry("nvnCommandBufferBindVertexAttribState"),
                       streams = entry("nvnCommandBufferBindVertexStreamState"),
                       program = entry("nvnCommandBufferBindProgram"), blend = entry("nvnCommandBufferBindBlendState"),
                       depth = entry("nvnCommandBufferBindDepthStencilState"),
                       viewport = entry("nvnCommandBufferSetViewport"), scissor = entry("nvnCommandBufferSetScissor"),
                       ubo = entry("nvnCommandBufferBindUniformBuffer"),
                       vbo = entry("nvnCommandBufferBindVertexBuffer"), arrays = entry("nvnCommandBufferDrawArrays"),
                       elements = entry("nvnCommandBufferDrawElements");
    const uint64_t cb = s.cb;
    call(begin, cb, {});
    call(targets, cb, {0, 0, 0, 0, 0});
    call(attribs, cb, {1, s.attrib});
    call(streams, cb, {1, s.stream});
    for (int i = 0; i < kDraws; i++) {
        if (i % 50 == 0) call(program, cb, {s.programs[(i / 50) % kPrograms], 3});
        if (i % 10 == 0) {
            call(blend, cb, {s.blend[(i / 10) % 3]});
            call(depth, cb, {s.depth[(i / 30) % 3]});
        }
        if (i % 25 == 0) {
            const uint64_t w = 8 + (uint64_t)(i / 25) % 8;
            call(viewport, cb, {0, 0, w, 16});
            call(scissor, cb, {0, 0, w, 16});
        }
        call(ubo, cb, {1, 0, s.ubo + 256 * (uint64_t)(i % 64), 256});
        call(vbo, cb, {0, s.verts + 4096 * (uint64_t)(i % 8), 4096});
        switch (i % 3) {
        case 0: call(arrays, cb, {5, 0, 4}); break;
        case 1: call(arrays, cb, {4, 0, 6}); break;
        default: call(elements, cb, {4, 1, 6, s.indices, 0}); break;
        }
    }
    GuestContext ctx = {};
    ctx.x[0] = cb;
    end(&ctx);
    return ctx.x[0];
}

// Records until sealing reuses list buffers, as a running game does: the
// first recordings of a command buffer without command memory stay live (the
// last 64) or wait before their buffers come back.
void warm_lists(Scene& s) {
    static bool warm = false;
    const uint64_t reused = nvn_list_stats().reused;
    for (int i = 0; !warm && i < 1000 && nvn_list_stats().reused < reused + 2; i++) record(s);
    warm = true;
}

// CPU time of the calling thread.
uint64_t thread_cpu_ns() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (uint64_t)t.tv_sec * 1000000000ull + (uint64_t)t.tv_nsec;
}

// ns_per_draw counts the process's CPU time, which includes whatever
// lavapipe's worker threads run of the previous submission meanwhile;
// thread_ns_per_draw counts the recording thread alone: our chain and the
// driver's recording of the Vulkan commands.
void BM_DrawChain3000(benchmark::State& state) {
    Scene& s = scene();
    vk_execute(record(s));  // programs and pipelines are made here
    vk_flush_and_wait();
    warm_lists(s);
    uint64_t thread_ns = 0;
    const uint64_t commands = vk_dyn_commands(), binds = vk_input_stats().vertex_binds;
    for (auto _ : state) {
        const uint64_t t0 = thread_cpu_ns();
        vk_execute(record(s));
        thread_ns += thread_cpu_ns() - t0;
        state.PauseTiming();
        vk_flush_and_wait();
        state.ResumeTiming();
    }
    state.counters["ns_per_draw"] = benchmark::Counter((double)state.iterations() * kDraws,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    const double draws = (double)state.iterations() * kDraws;
    state.counters["thread_ns_per_draw"] = (double)thread_ns / draws;
    // Vulkan commands the driver records besides the draw itself: the state
    // commands the filter let through, and among them the vertex bindings.
    state.counters["state_cmds_per_draw"] = (double)(vk_dyn_commands() - commands) / draws;
    state.counters["vertex_binds_per_draw"] = (double)(vk_input_stats().vertex_binds - binds) / draws;
}
BENCHMARK(BM_DrawChain3000)->Unit(benchmark::kMillisecond);

// The same chain through the back-end the renderer runs without a device:
// recording, sealing and the list walk it makes (fences), with no Vulkan
// command and no GPU wait, so our own CPU per draw shows apart from the
// driver's.
void BM_DrawChain3000NoDevice(benchmark::State& state) {
    Scene& s = scene();
    warm_lists(s);
    vk_queue_backend_use(&vk_null_queue_backend);
    for (auto _ : state) vk_execute(record(s));
    vk_queue_backend_use(&vk_device_queue_backend);
    state.counters["ns_per_draw"] = benchmark::Counter((double)state.iterations() * kDraws,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DrawChain3000NoDevice)->Unit(benchmark::kMillisecond);

// The reference: the same sealed records walked and copied one by one.
void BM_CopyRecords3000(benchmark::State& state) {
    Scene& s = scene();
    uint64_t size = 0;
    const uint8_t* sealed = nvn_list_find(record(s), &size);
    if (!sealed) {
        state.SkipWithError("no sealed list");
        return;
    }
    const std::vector<uint8_t> records(sealed, sealed + size);
    const uint8_t* list = records.data();
    std::vector<uint8_t> copy(size);
    for (auto _ : state) {
        uint64_t at = 0;
        while (at + sizeof(HostCommandRecord) <= size) {
            const HostCommandRecord* r = (const HostCommandRecord*)(list + at);
            if (r->size == 0 || at + r->size > size) break;
            memcpy(copy.data() + at, r, r->size);
            if (r->opcode == NVN_OP_END) break;
            at += r->size;
        }
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.counters["ns_per_draw"] = benchmark::Counter((double)state.iterations() * kDraws,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CopyRecords3000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return bench_main(argc, argv); }
