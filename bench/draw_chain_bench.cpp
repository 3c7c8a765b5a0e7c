// The per-draw CPU chain on the windowless lavapipe device: 3,000 draws with
// varied state (four programs, three blend and depth-stencil variants,
// viewports and scissors, 64 uniform buffers, 8 vertex buffers, strips,
// triangle lists and 16-bit indexed draws) recorded through the NVN entry
// points and executed (program and pipeline lookups, dynamic state, the
// descriptor sets, index and vertex copies through the ring), against a
// plain loop that copies the same sealed records, in the same run; and the
// recording through the renderer's no-device back-end. Two mixes (the
// argument "textured"): 0 draws flat colours with no target; 1 draws into a
// colour target with programs sampling one to four textures, whose textures
// (RGBA8, RGBA16F, RG8 and BC1 of several sizes) and samplers change between
// draws, all made and bound through the entry points. Each recording stands
// for one frame. Goal: at most 0.25 us of our own work per draw in both
// mixes. Pipelines are built, textures uploaded and list buffers warmed
// before the timing.
//
// The driver floor: the Vulkan commands and descriptor set allocations,
// writes and pool resets one run of the chain makes are caught on their way
// to the driver (the core entry points through the linker's --wrap, the
// device-level ones by swapping the device entry-point table) and replayed
// into a command buffer and descriptor pool of the bench's own, with the
// renderer's pipelines, layouts, images, samplers and buffers, and submitted
// the same way; what the chain costs above that is our own work
// (own_ns_per_draw). A caught command of a kind the floor does not replay
// counts in `untraced`, which must stay 0.
//
// draw_chain_gmem_bench is this program with the guest heap imported into
// the GPU (the game's usual memory mode): vertex and index data are read in
// place instead of copied through the ring.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "cpu/guest_context.h"
#include "cpu/registry.h"
#include "kernel/kernel.h"
#include "nvn/host_commands.h"
#include "nvn/host_pools.h"
#include "nvn/host_program.h"
#include "nvn/host_sampler.h"
#include "nvn/nvn_command_list.h"
#include "nvn/nvn_guest.h"
#include "nvn/nvn_memory.h"
#include "nvn/texture_builder.h"
#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/device/vk_frame.h"
#include "nvn/vulkan/device/vk_submit.h"
#include "nvn/vulkan/draw/vk_dyn_state.h"
#include "nvn/vulkan/draw/vk_vertex_input.h"
#include "nvn/vulkan/shaders/vk_spirv_reflect.h"
#include "nvn/vulkan/vk_backend.h"
#include "nvn/vulkan/vk_calls.h"
#include "platform/plat.h"
#include "bench_device.h"
#include "runtime/nvn/vulkan/shaders/program_fixture.h"

namespace {

constexpr int kDraws = 3000;
constexpr int kPrograms = 4;
constexpr int kTextures = 8, kSamplers = 4;
constexpr uint64_t kCodeBytes = 0x1000;
constexpr uint32_t kRgba32f = 46;

// The two mixes: flat colours without textures or targets, and textured
// draws into a colour target.
enum Mix { MIX_FLAT = 0, MIX_TEXTURED = 1 };

struct Scene {
    uint64_t cb;                    // the command buffer object
    uint64_t programs[2][kPrograms];  // program objects by mix
    uint64_t blend[3], depth[3];    // state objects
    uint64_t ubo, verts, indices;   // 64 uniform buffers, 8 vertex buffers, 16-bit indices
    uint64_t attrib, stream;
    HostProgram records[2][kPrograms];
    // The textured mix: texture and sampler pools, the handles of every
    // texture with every sampler, and the colour target (a list of one).
    uint64_t texture_pool, sampler_pool;
    uint64_t handles[kTextures][kSamplers];
    uint64_t targets;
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

// One guest context for the bench's thread, kept across calls as a game
// thread keeps its own: each call sets only its argument registers.
GuestContext g_ctx = {};

void call(HleFn fn, uint64_t cb, std::initializer_list<uint64_t> x) {
    g_ctx.x[0] = cb;
    int i = 1;
    for (uint64_t v : x) g_ctx.x[i++] = v;
    fn(&g_ctx);
}

// An entry point called with its arguments; answers x0.
uint64_t api(const char* name, std::initializer_list<uint64_t> x) {
    int i = 0;
    for (uint64_t v : x) g_ctx.x[i++] = v;
    entry(name)(&g_ctx);
    return g_ctx.x[0];
}

std::string fragment_flat() {
    AsmHeader h;
    h.colour_mask = 0xF;
    return program_fixture::block(1, {asm_ldc(0, 3, 0), asm_ldc(1, 3, 4), asm_ldc(2, 3, 8), asm_ldc(3, 3, 12)}, h);
}

// A fragment program sampling its first `count` texture slots (2D, at the
// interpolated generic input) and writing their sum.
std::string fragment_textured(uint32_t count) {
    AsmHeader h;
    h.colour_mask = 0xF;
    std::vector<AsmIns> code = {asm_ipa(8, 0x80, 0), asm_ipa(9, 0x80, 0)};
    for (uint32_t k = 0; k < count; k++) {
        const uint32_t rd = k ? 4 : 0;
        code.push_back(asm_top(0xc038).rd(rd).ra(8).rb(255).bits(29, 2, 1).bits(31, 4, 0xF).bits(36, 13, 8 + 2 * k));
        for (uint32_t c = 0; k && c < 4; c++) code.push_back(asm_top(0x5c58).rd(c).ra(c).rb(4 + c));  // FADD
    }
    return program_fixture::block(1, code, h);
}

// The textured mix's objects, made through the entry points as the game
// makes them: a memory pool over guest memory holding textures of a few
// formats and sizes (RGBA8, RGBA16F, RG8, BC1) and a colour target, texture
// and sampler pools, and samplers of a few filters and wrap modes.
void textures_make(Scene* n) {
    constexpr uint64_t kPoolBytes = 4 << 20;
    const uint64_t storage = (alloc(kPoolBytes + 0x10000) + 0xFFFF) & ~0xFFFFull;
    for (uint64_t i = 0; i < kPoolBytes; i += 4) *(uint32_t*)(uintptr_t)(storage + i) = (uint32_t)(i * 2654435761u);
    const uint64_t pool_builder = alloc(sizeof(GuestMemoryPoolBuilder)), memory = alloc(64);
    api("nvnMemoryPoolBuilderSetDefaults", {pool_builder});
    api("nvnMemoryPoolBuilderSetStorage", {pool_builder, storage, kPoolBytes});
    if (api("nvnMemoryPoolInitialize", {memory, pool_builder}) != 1) abort();
    // Pools first, then the textures from 64 KiB on.
    n->texture_pool = alloc(sizeof(GuestPoolObject));
    n->sampler_pool = alloc(sizeof(GuestPoolObject));
    if (api("nvnTexturePoolInitialize", {n->texture_pool, memory, 0, 64}) != 1 ||
        api("nvnSamplerPoolInitialize", {n->sampler_pool, memory, 0x8000, 16}) != 1)
        abort();
    struct Shape {
        uint32_t format, width, height;
    };
    const Shape shapes[kTextures + 1] = {{37, 64, 64},  {37, 128, 128}, {42, 64, 64},   {42, 32, 128},
                                         {13, 64, 64},  {65, 128, 128}, {65, 256, 256}, {37, 16, 16},
                                         {37, 64, 64}};  // the last: the colour target
    const uint64_t builder = alloc(sizeof(GuestTextureBuilder));
    uint64_t offset = 0x10000, objects[kTextures + 1];
    for (int t = 0; t <= kTextures; t++) {
        api("nvnTextureBuilderSetDefaults", {builder});
        api("nvnTextureBuilderSetTarget", {builder, 1});
        api("nvnTextureBuilderSetFormat", {builder, shapes[t].format});
        api("nvnTextureBuilderSetSize2D", {builder, shapes[t].width, shapes[t].height});
        const uint64_t align = api("nvnTextureBuilderGetStorageAlignment", {builder});
        offset = (offset + align - 1) / align * align;
        api("nvnTextureBuilderSetStorage", {builder, memory, offset});
        offset += api("nvnTextureBuilderGetStorageSize", {builder});
        if (offset > kPoolBytes) abort();
        objects[t] = alloc(64);
        if (api("nvnTextureInitialize", {objects[t], builder}) != 1) abort();
        if (t < kTextures) api("nvnTexturePoolRegisterTexture", {n->texture_pool, (uint64_t)t, objects[t], 0});
    }
    // Nearest and linear filters; repeat, clamp and mirrored repeat.
    const uint32_t sampler_modes[kSamplers][3] = {{0, 0, 1}, {1, 1, 1}, {1, 1, 0}, {0, 1, 6}};
    const uint64_t sampler_builder = alloc(sizeof(GuestSamplerBuilder));
    for (int i = 0; i < kSamplers; i++) {
        const uint32_t* m = sampler_modes[i];
        api("nvnSamplerBuilderSetDefaults", {sampler_builder});
        api("nvnSamplerBuilderSetMinMagFilter", {sampler_builder, m[0], m[1]});
        api("nvnSamplerBuilderSetWrapMode", {sampler_builder, m[2], m[2], m[2]});
        const uint64_t sampler = alloc(64);
        if (api("nvnSamplerInitialize", {sampler, sampler_builder}) != 1) abort();
        api("nvnSamplerPoolRegisterSampler", {n->sampler_pool, (uint64_t)i, sampler});
    }
    for (int t = 0; t < kTextures; t++)
        for (int i = 0; i < kSamplers; i++) n->handles[t][i] = api("nvnDeviceGetTextureHandle", {0, (uint64_t)t, (uint64_t)i});
    n->targets = alloc(8);
    *(uint64_t*)(uintptr_t)n->targets = objects[kTextures];
}

Scene& scene() {
    static Scene* s = [] {
#ifdef CORVALE_BENCH_HEAP_IMPORT
        // The heap imported into the GPU: the scene's buffers are read in place.
        setenv("QUINTREL_VK_FORCE_GMEM", "1", 1);
        bench_device_up();
        unsetenv("QUINTREL_VK_FORCE_GMEM");
        if (g_vk.gmem_copies) abort();
        // A guest heap (set as the game sets it) that holds the scene, which
        // is allocated from 64 MiB into the heap on.
        constexpr uint64_t kSceneHeap = 0x6000000;
        GuestContext heap = {};
        heap.x[1] = kSceneHeap;
        svc_dispatch(&heap, 0x01, 0);
        if (heap.x[0] != 0 || kernel_heap_size() != kSceneHeap) abort();
#else
        bench_device_up();
#endif
        Scene* n = new Scene();
        n->cb = alloc(0x1000);
        // The textured programs sample one to four textures.
        for (int mix = 0; mix < 2; mix++)
            for (int p = 0; p < kPrograms; p++) {
                const std::string text[2] = {program_fixture::vertex((uint32_t)p),
                                             mix == MIX_FLAT ? fragment_flat() : fragment_textured((uint32_t)p + 1)};
                HostProgram& r = n->records[mix][p];
                for (int st = 0; st < 2; st++) {
                    uint64_t code = alloc(2 * kCodeBytes);
                    memcpy((void*)(uintptr_t)code, text[st].data(), text[st].size());
                    r.stages[st] = {code, 0, (uint32_t)kCodeBytes, 0};
                }
                r.stage_mask = 3;
                n->programs[mix][p] = alloc(64);
                nvn_record_attach("bench", n->programs[mix][p], &r);
            }
        textures_make(n);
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

// Records the 3,000 draws of a mix and seals the list. Each recording
// stands for one frame of the game: the frame stamp moves on as a present
// moves it (the renderer looks at a bound texture again once a frame).
uint64_t record(Scene& s, int mix) {
    static const HleFn begin = entry("nvnCommandBufferBeginRecording"), end = entry("nvnCommandBufferEndRecording"),
                       targets = entry("nvnCommandBufferSetRenderTargets"),
                       attribs = entry("nvnCommandBufferBindVertexAttribState"),
                       streams = entry("nvnCommandBufferBindVertexStreamState"),
                       program = entry("nvnCommandBufferBindProgram"), blend = entry("nvnCommandBufferBindBlendState"),
                       depth = entry("nvnCommandBufferBindDepthStencilState"),
                       viewport = entry("nvnCommandBufferSetViewport"), scissor = entry("nvnCommandBufferSetScissor"),
                       ubo = entry("nvnCommandBufferBindUniformBuffer"),
                       vbo = entry("nvnCommandBufferBindVertexBuffer"), arrays = entry("nvnCommandBufferDrawArrays"),
                       elements = entry("nvnCommandBufferDrawElements"),
                       texture_pool = entry("nvnCommandBufferSetTexturePool"),
                       sampler_pool = entry("nvnCommandBufferSetSamplerPool"),
                       texture = entry("nvnCommandBufferBindTexture");
    g_vk.frame_stamp.fetch_add(1);
    const uint64_t cb = s.cb;
    const bool textured = mix == MIX_TEXTURED;
    call(begin, cb, {});
    if (textured) {
        call(targets, cb, {1, s.targets, 0, 0, 0});
        call(texture_pool, cb, {s.texture_pool});
        call(sampler_pool, cb, {s.sampler_pool});
    } else {
        call(targets, cb, {0, 0, 0, 0, 0});
    }
    call(attribs, cb, {1, s.attrib});
    call(streams, cb, {1, s.stream});
    for (int i = 0; i < kDraws; i++) {
        if (i % 50 == 0) call(program, cb, {s.programs[mix][(i / 50) % kPrograms], 3});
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
        // Slot 0's texture and sampler change every draw, slots 1-3 every
        // fourth draw (a material's textures).
        if (textured) {
            call(texture, cb, {NVN_STAGE_FRAGMENT, 0, s.handles[(i * 5) % kTextures][i % kSamplers]});
            for (uint64_t k = 1; i % 4 == 0 && k < 4; k++)
                call(texture, cb, {NVN_STAGE_FRAGMENT, k, s.handles[(i / 4 + 3 * k) % kTextures][(i / 4 + k) % kSamplers]});
        }
        switch (i % 3) {
        case 0: call(arrays, cb, {5, 0, 4}); break;
        case 1: call(arrays, cb, {4, 0, 6}); break;
        default: call(elements, cb, {4, 1, 6, s.indices, 0}); break;
        }
    }
    g_ctx.x[0] = cb;
    end(&g_ctx);
    return g_ctx.x[0];
}

// Records until sealing reuses list buffers, as a running game does: the
// first recordings of a command buffer without command memory stay live (the
// last 64) or wait before their buffers come back.
void warm_lists(Scene& s, int mix) {
    static bool warm[2] = {};
    const uint64_t reused = nvn_list_stats().reused;
    for (int i = 0; !warm[mix] && i < 1000 && nvn_list_stats().reused < reused + 2; i++) record(s, mix);
    warm[mix] = true;
}

// The reference work: the sealed records walked and copied one by one into
// `copy` (as large as the list).
void copy_records(const uint8_t* list, uint64_t size, uint8_t* copy) {
    uint64_t at = 0;
    while (at + sizeof(HostCommandRecord) <= size) {
        const HostCommandRecord* r = (const HostCommandRecord*)(list + at);
        if (r->size == 0 || at + r->size > size) break;
        memcpy(copy + at, r, r->size);
        if (r->opcode == NVN_OP_END) break;
        at += r->size;
    }
    benchmark::DoNotOptimize(copy);
    benchmark::ClobberMemory();
}

// CPU time of the calling thread.
uint64_t thread_cpu_ns() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (uint64_t)t.tv_sec * 1000000000ull + (uint64_t)t.tv_nsec;
}

// One run of the chain, timed on this thread's CPU clock; the GPU work it
// submitted is waited for outside the timing.
uint64_t chain_run(Scene& s, int mix, benchmark::State& state) {
    const uint64_t t0 = thread_cpu_ns();
    vk_execute(record(s, mix));
    const uint64_t ns = thread_cpu_ns() - t0;
    state.PauseTiming();
    vk_flush_and_wait();
    state.ResumeTiming();
    return ns;
}

// ns_per_draw counts the process's CPU time, which includes whatever
// lavapipe's worker threads run of the previous submission meanwhile;
// thread_ns_per_draw counts the recording thread alone: our chain and the
// driver's recording of the Vulkan commands.
void BM_DrawChain3000(benchmark::State& state) {
    Scene& s = scene();
    const int mix = (int)state.range(0);
    vk_execute(record(s, mix));  // programs, pipelines and textures are made here
    vk_flush_and_wait();
    warm_lists(s, mix);
    uint64_t thread_ns = 0;
    const uint64_t commands = vk_dyn_commands(), binds = vk_input_stats().vertex_binds;
    for (auto _ : state) thread_ns += chain_run(s, mix, state);
    state.counters["ns_per_draw"] = benchmark::Counter((double)state.iterations() * kDraws,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    const double draws = (double)state.iterations() * kDraws;
    state.counters["thread_ns_per_draw"] = (double)thread_ns / draws;
    // Vulkan commands the driver records besides the draw itself: the state
    // commands the filter let through, and among them the vertex bindings.
    state.counters["state_cmds_per_draw"] = (double)(vk_dyn_commands() - commands) / draws;
    state.counters["vertex_binds_per_draw"] = (double)(vk_input_stats().vertex_binds - binds) / draws;
}
BENCHMARK(BM_DrawChain3000)->ArgNames({"textured"})->Arg(MIX_FLAT)->Arg(MIX_TEXTURED)->Unit(benchmark::kMillisecond);

// ---- The driver floor ----

constexpr uint32_t kTracedBuffers = 4;

enum TraceKind : uint8_t {
    T_BEGIN, T_END, T_SUBMIT, T_PIPELINE, T_SETS, T_INDEX, T_VERTEX, T_VIEWPORT, T_SCISSOR, T_BLEND, T_BIAS,
    T_STENCIL_COMPARE, T_STENCIL_WRITE, T_STENCIL_REF, T_DRAW, T_DRAW_INDEXED, T_BEGIN_RENDERING, T_END_RENDERING,
    T_BARRIER, T_CULL, T_BIAS_ENABLE, T_DEPTH_OP, T_DEPTH_TEST, T_DEPTH_WRITE, T_FRONT_FACE, T_RESTART, T_TOPOLOGY,
    T_STENCIL_OP, T_STENCIL_TEST, T_ALLOC_SETS, T_WRITE_SETS, T_RESET_POOL, T_RESET_QUERIES
};

// One caught call: the command buffer as an index into the floor's own,
// handles, and small values (floats kept by their bits); arrays go to the
// side tables, at v[4] (index) with v[5] (count).
struct TraceCall {
    uint8_t kind;
    uint8_t cb;
    uint64_t h[4];
    uint32_t v[6];
};

struct TracedPass {
    VkRenderingInfo info;
    VkRenderingAttachmentInfo colour[8], depth, stencil;
};

struct TracedBarrier {
    VkDependencyFlags flags;
    std::vector<VkMemoryBarrier2> memory;
    std::vector<VkBufferMemoryBarrier2> buffers;
    std::vector<VkImageMemoryBarrier2> images;
};

// A caught descriptor write: the write with its set and info pointers
// cleared, the set as an index among the sets allocated in the trace, and
// where its infos start in the trace's buffer or image infos.
struct TracedWrite {
    VkWriteDescriptorSet w;
    uint32_t set;
    uint32_t infos;
    bool image;
};

struct Trace {
    bool on;
    std::vector<TraceCall> calls;
    std::vector<uint64_t> handles;  // set layouts, vertex buffers
    std::vector<uint64_t> offsets;  // dynamic offsets, vertex buffer offsets
    std::vector<TracedPass> passes;
    std::vector<TracedBarrier> barriers;
    std::vector<TracedWrite> writes;
    std::vector<VkDescriptorBufferInfo> buffer_infos;
    std::vector<VkDescriptorImageInfo> image_infos;
    std::unordered_map<uint64_t, uint32_t> set_index;  // the chain's sets allocated in the trace
    uint32_t sets;            // how many
    VkCommandBuffer seen[kTracedBuffers];  // the chain's command buffers, by index
    uint32_t seen_count;
    uint64_t untraced;        // commands of kinds the floor does not replay
    uint64_t set_updates;     // descriptor set allocations and writes meanwhile
};
Trace g_trace;
VkDeviceEntryPoints g_real;  // the device-level entry points while the table is swapped

uint8_t cb_index(VkCommandBuffer cb) {
    for (uint32_t i = 0; i < g_trace.seen_count; i++)
        if (g_trace.seen[i] == cb) return (uint8_t)i;
    if (g_trace.seen_count == kTracedBuffers) abort();
    g_trace.seen[g_trace.seen_count] = cb;
    return (uint8_t)g_trace.seen_count++;
}

// A call of no command buffer (the device's) takes index 0.
TraceCall* add(TraceKind kind, VkCommandBuffer cb) {
    TraceCall c = {};
    c.kind = kind;
    c.cb = cb ? cb_index(cb) : 0;
    g_trace.calls.push_back(c);
    return &g_trace.calls.back();
}

uint32_t bits(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}
float real(uint32_t u) {
    float f;
    memcpy(&f, &u, 4);
    return f;
}

void add_value(TraceKind kind, VkCommandBuffer cb, uint32_t a, uint32_t b = 0) {
    if (!g_trace.on) return;
    TraceCall* c = add(kind, cb);
    c->v[0] = a;
    c->v[1] = b;
}

void t_cull(VkCommandBuffer cb, VkCullModeFlags m) { add_value(T_CULL, cb, m); g_real.vkCmdSetCullMode(cb, m); }
void t_bias_enable(VkCommandBuffer cb, VkBool32 e) { add_value(T_BIAS_ENABLE, cb, e); g_real.vkCmdSetDepthBiasEnable(cb, e); }
void t_depth_op(VkCommandBuffer cb, VkCompareOp o) { add_value(T_DEPTH_OP, cb, o); g_real.vkCmdSetDepthCompareOp(cb, o); }
void t_depth_test(VkCommandBuffer cb, VkBool32 e) { add_value(T_DEPTH_TEST, cb, e); g_real.vkCmdSetDepthTestEnable(cb, e); }
void t_depth_write(VkCommandBuffer cb, VkBool32 e) { add_value(T_DEPTH_WRITE, cb, e); g_real.vkCmdSetDepthWriteEnable(cb, e); }
void t_front_face(VkCommandBuffer cb, VkFrontFace f) { add_value(T_FRONT_FACE, cb, f); g_real.vkCmdSetFrontFace(cb, f); }
void t_restart(VkCommandBuffer cb, VkBool32 e) { add_value(T_RESTART, cb, e); g_real.vkCmdSetPrimitiveRestartEnable(cb, e); }
void t_topology(VkCommandBuffer cb, VkPrimitiveTopology t) { add_value(T_TOPOLOGY, cb, t); g_real.vkCmdSetPrimitiveTopology(cb, t); }
void t_stencil_test(VkCommandBuffer cb, VkBool32 e) { add_value(T_STENCIL_TEST, cb, e); g_real.vkCmdSetStencilTestEnable(cb, e); }
void t_stencil_op(VkCommandBuffer cb, VkStencilFaceFlags face, VkStencilOp fail, VkStencilOp pass, VkStencilOp depth_fail,
                  VkCompareOp op) {
    if (g_trace.on) {
        TraceCall* c = add(T_STENCIL_OP, cb);
        c->v[0] = face, c->v[1] = fail, c->v[2] = pass, c->v[3] = depth_fail, c->v[4] = op;
    }
    g_real.vkCmdSetStencilOp(cb, face, fail, pass, depth_fail, op);
}
void t_begin_rendering(VkCommandBuffer cb, const VkRenderingInfo* ri) {
    if (g_trace.on) {
        TracedPass p = {};
        p.info = *ri;
        if (ri->colorAttachmentCount > 8 || ri->pNext) abort();
        if (ri->colorAttachmentCount)
            memcpy(p.colour, ri->pColorAttachments, ri->colorAttachmentCount * sizeof p.colour[0]);
        if (ri->pDepthAttachment) p.depth = *ri->pDepthAttachment;
        if (ri->pStencilAttachment) p.stencil = *ri->pStencilAttachment;
        add(T_BEGIN_RENDERING, cb)->v[4] = (uint32_t)g_trace.passes.size();
        g_trace.passes.push_back(p);
    }
    g_real.vkCmdBeginRendering(cb, ri);
}
void t_end_rendering(VkCommandBuffer cb) {
    if (g_trace.on) add(T_END_RENDERING, cb);
    g_real.vkCmdEndRendering(cb);
}
void t_barrier(VkCommandBuffer cb, const VkDependencyInfo* di) {
    if (g_trace.on) {
        TracedBarrier b;
        b.flags = di->dependencyFlags;
        b.memory.assign(di->pMemoryBarriers, di->pMemoryBarriers + di->memoryBarrierCount);
        b.buffers.assign(di->pBufferMemoryBarriers, di->pBufferMemoryBarriers + di->bufferMemoryBarrierCount);
        b.images.assign(di->pImageMemoryBarriers, di->pImageMemoryBarriers + di->imageMemoryBarrierCount);
        add(T_BARRIER, cb)->v[4] = (uint32_t)g_trace.barriers.size();
        g_trace.barriers.push_back(std::move(b));
    }
    g_real.vkCmdPipelineBarrier2(cb, di);
}
void t_timestamp(VkCommandBuffer cb, VkPipelineStageFlags2 stage, VkQueryPool pool, uint32_t query) {
    if (g_trace.on) g_trace.untraced++;
    g_real.vkCmdWriteTimestamp2(cb, stage, pool, query);
}
VkResult t_submit(VkQueue queue, uint32_t count, const VkSubmitInfo2* si, VkFence fence) {
    if (g_trace.on) {
        if (count != 1 || si->commandBufferInfoCount > 2) abort();
        TraceCall c = {};
        c.kind = T_SUBMIT;
        c.v[5] = si->commandBufferInfoCount;
        for (uint32_t i = 0; i < c.v[5]; i++) c.v[i] = cb_index(si->pCommandBufferInfos[i].commandBuffer);
        g_trace.calls.push_back(c);
    }
    return g_real.vkQueueSubmit2(queue, count, si, fence);
}

// Catches the Vulkan commands of one executed list.
void trace_list(uint64_t handle) {
    Trace& t = g_trace;
    t.calls.clear();
    t.handles.clear();
    t.offsets.clear();
    t.passes.clear();
    t.barriers.clear();
    t.writes.clear();
    t.buffer_infos.clear();
    t.image_infos.clear();
    t.set_index.clear();
    t.sets = 0;
    t.seen_count = 0;
    t.untraced = t.set_updates = 0;
    g_real = g_vkd;
    g_vkd.vkCmdSetCullMode = t_cull;
    g_vkd.vkCmdSetDepthBiasEnable = t_bias_enable;
    g_vkd.vkCmdSetDepthCompareOp = t_depth_op;
    g_vkd.vkCmdSetDepthTestEnable = t_depth_test;
    g_vkd.vkCmdSetDepthWriteEnable = t_depth_write;
    g_vkd.vkCmdSetFrontFace = t_front_face;
    g_vkd.vkCmdSetPrimitiveRestartEnable = t_restart;
    g_vkd.vkCmdSetPrimitiveTopology = t_topology;
    g_vkd.vkCmdSetStencilTestEnable = t_stencil_test;
    g_vkd.vkCmdSetStencilOp = t_stencil_op;
    g_vkd.vkCmdBeginRendering = t_begin_rendering;
    g_vkd.vkCmdEndRendering = t_end_rendering;
    g_vkd.vkCmdPipelineBarrier2 = t_barrier;
    g_vkd.vkQueueSubmit2 = t_submit;
    g_vkd.vkCmdWriteTimestamp2 = t_timestamp;
    t.on = true;
    vk_execute(handle);
    t.on = false;
    g_vkd = g_real;
}

// True when the trace holds every draw of the list and every state command
// the chain's filter let through (`state` of them).
bool trace_complete(const Trace& t, uint64_t state) {
    uint64_t draws = 0, caught = 0;
    for (const TraceCall& c : t.calls) {
        draws += c.kind == T_DRAW || c.kind == T_DRAW_INDEXED;
        caught += c.kind == T_PIPELINE || c.kind == T_INDEX || c.kind == T_VERTEX || c.kind == T_VIEWPORT ||
                  c.kind == T_SCISSOR || c.kind == T_BLEND || c.kind == T_BIAS ||
                  (c.kind >= T_CULL && c.kind <= T_STENCIL_TEST) ||
                  c.kind == T_STENCIL_COMPARE || c.kind == T_STENCIL_WRITE || c.kind == T_STENCIL_REF;
    }
    return draws == kDraws && caught == state && t.untraced == 0;
}

}  // namespace

// The core entry points the chain calls, caught by the linker's --wrap (see
// bench/CMakeLists.txt); __real_* is the renderer's own entry point.
extern "C" {
#define TRACE_WRAP(ret, name, params, args, ...) \
    ret __real_##name params;                    \
    ret __wrap_##name params {                   \
        if (g_trace.on) __VA_ARGS__;             \
        return __real_##name args;               \
    }
TRACE_WRAP(VkResult, vkBeginCommandBuffer, (VkCommandBuffer cb, const VkCommandBufferBeginInfo* bi), (cb, bi), {
    if (bi->pNext || bi->pInheritanceInfo) abort();
    add(T_BEGIN, cb)->v[0] = bi->flags;
})
TRACE_WRAP(VkResult, vkEndCommandBuffer, (VkCommandBuffer cb), (cb), { add(T_END, cb); })
TRACE_WRAP(void, vkCmdBindPipeline, (VkCommandBuffer cb, VkPipelineBindPoint point, VkPipeline p), (cb, point, p), {
    TraceCall* c = add(T_PIPELINE, cb);
    c->v[0] = point;
    c->h[0] = (uint64_t)p;
})
TRACE_WRAP(void, vkCmdBindDescriptorSets,
           (VkCommandBuffer cb, VkPipelineBindPoint point, VkPipelineLayout layout, uint32_t first, uint32_t count,
            const VkDescriptorSet* sets, uint32_t noff, const uint32_t* offsets),
           (cb, point, layout, first, count, sets, noff, offsets), {
               if (count > 3) abort();
               TraceCall* c = add(T_SETS, cb);
               c->h[0] = (uint64_t)layout;
               // Sets as indices among those allocated in the trace: the
               // floor binds its own.
               for (uint32_t i = 0; i < count; i++) {
                   auto at = g_trace.set_index.find((uint64_t)sets[i]);
                   if (at == g_trace.set_index.end()) g_trace.untraced++;
                   else c->h[1 + i] = at->second;
               }
               c->v[0] = point, c->v[1] = first, c->v[2] = count;
               c->v[4] = (uint32_t)g_trace.offsets.size(), c->v[5] = noff;
               g_trace.offsets.insert(g_trace.offsets.end(), offsets, offsets + noff);
           })
TRACE_WRAP(void, vkCmdBindIndexBuffer, (VkCommandBuffer cb, VkBuffer b, VkDeviceSize at, VkIndexType type),
           (cb, b, at, type), {
               TraceCall* c = add(T_INDEX, cb);
               c->h[0] = (uint64_t)b, c->h[1] = at;
               c->v[0] = type;
           })
TRACE_WRAP(void, vkCmdBindVertexBuffers,
           (VkCommandBuffer cb, uint32_t first, uint32_t count, const VkBuffer* b, const VkDeviceSize* at),
           (cb, first, count, b, at), {
               TraceCall* c = add(T_VERTEX, cb);
               c->v[0] = first;
               c->v[4] = (uint32_t)g_trace.handles.size(), c->v[5] = count;
               for (uint32_t i = 0; i < count; i++) {
                   g_trace.handles.push_back((uint64_t)b[i]);
                   g_trace.offsets.push_back(at[i]);
               }
               c->h[0] = g_trace.offsets.size() - count;  // where the offsets start
           })
TRACE_WRAP(void, vkCmdSetViewport, (VkCommandBuffer cb, uint32_t first, uint32_t count, const VkViewport* v),
           (cb, first, count, v), {
               if (first != 0 || count != 1) abort();
               TraceCall* c = add(T_VIEWPORT, cb);
               const float f[6] = {v->x, v->y, v->width, v->height, v->minDepth, v->maxDepth};
               for (int i = 0; i < 6; i++) c->v[i] = bits(f[i]);
           })
TRACE_WRAP(void, vkCmdSetScissor, (VkCommandBuffer cb, uint32_t first, uint32_t count, const VkRect2D* r),
           (cb, first, count, r), {
               if (first != 0 || count != 1) abort();
               TraceCall* c = add(T_SCISSOR, cb);
               c->v[0] = (uint32_t)r->offset.x, c->v[1] = (uint32_t)r->offset.y;
               c->v[2] = r->extent.width, c->v[3] = r->extent.height;
           })
TRACE_WRAP(void, vkCmdSetBlendConstants, (VkCommandBuffer cb, const float k[4]), (cb, k), {
    TraceCall* c = add(T_BLEND, cb);
    for (int i = 0; i < 4; i++) c->v[i] = bits(k[i]);
})
TRACE_WRAP(void, vkCmdSetDepthBias, (VkCommandBuffer cb, float constant, float clamp, float slope),
           (cb, constant, clamp, slope), {
               TraceCall* c = add(T_BIAS, cb);
               c->v[0] = bits(constant), c->v[1] = bits(clamp), c->v[2] = bits(slope);
           })
TRACE_WRAP(void, vkCmdSetStencilCompareMask, (VkCommandBuffer cb, VkStencilFaceFlags face, uint32_t m), (cb, face, m),
           { add_value(T_STENCIL_COMPARE, cb, face, m); })
TRACE_WRAP(void, vkCmdSetStencilWriteMask, (VkCommandBuffer cb, VkStencilFaceFlags face, uint32_t m), (cb, face, m),
           { add_value(T_STENCIL_WRITE, cb, face, m); })
TRACE_WRAP(void, vkCmdSetStencilReference, (VkCommandBuffer cb, VkStencilFaceFlags face, uint32_t m), (cb, face, m),
           { add_value(T_STENCIL_REF, cb, face, m); })
TRACE_WRAP(void, vkCmdDraw, (VkCommandBuffer cb, uint32_t count, uint32_t instances, uint32_t first, uint32_t base),
           (cb, count, instances, first, base), {
               TraceCall* c = add(T_DRAW, cb);
               c->v[0] = count, c->v[1] = instances, c->v[2] = first, c->v[3] = base;
           })
TRACE_WRAP(void, vkCmdDrawIndexed,
           (VkCommandBuffer cb, uint32_t count, uint32_t instances, uint32_t first, int32_t vertex_offset,
            uint32_t base),
           (cb, count, instances, first, vertex_offset, base), {
               TraceCall* c = add(T_DRAW_INDEXED, cb);
               c->v[0] = count, c->v[1] = instances, c->v[2] = first, c->v[3] = (uint32_t)vertex_offset;
               c->v[4] = base;
           })
// Kinds the chain is not expected to record here: counted, so that a floor
// that misses commands shows it.
TRACE_WRAP(void, vkCmdCopyBuffer,
           (VkCommandBuffer cb, VkBuffer src, VkBuffer dst, uint32_t n, const VkBufferCopy* regions),
           (cb, src, dst, n, regions), { g_trace.untraced++; })
TRACE_WRAP(void, vkCmdPipelineBarrier,
           (VkCommandBuffer cb, VkPipelineStageFlags src, VkPipelineStageFlags dst, VkDependencyFlags flags,
            uint32_t nm, const VkMemoryBarrier* m, uint32_t nb, const VkBufferMemoryBarrier* b, uint32_t ni,
            const VkImageMemoryBarrier* im),
           (cb, src, dst, flags, nm, m, nb, b, ni, im), { g_trace.untraced++; })
TRACE_WRAP(void, vkCmdPushConstants,
           (VkCommandBuffer cb, VkPipelineLayout layout, VkShaderStageFlags stages, uint32_t at, uint32_t size,
            const void* values),
           (cb, layout, stages, at, size, values), { g_trace.untraced++; })
TRACE_WRAP(void, vkCmdClearAttachments,
           (VkCommandBuffer cb, uint32_t na, const VkClearAttachment* a, uint32_t nr, const VkClearRect* r),
           (cb, na, a, nr, r), { g_trace.untraced++; })
TRACE_WRAP(void, vkCmdCopyBufferToImage,
           (VkCommandBuffer cb, VkBuffer src, VkImage dst, VkImageLayout layout, uint32_t n,
            const VkBufferImageCopy* regions),
           (cb, src, dst, layout, n, regions), { g_trace.untraced++; })
TRACE_WRAP(void, vkCmdCopyImageToBuffer,
           (VkCommandBuffer cb, VkImage src, VkImageLayout layout, VkBuffer dst, uint32_t n,
            const VkBufferImageCopy* regions),
           (cb, src, layout, dst, n, regions), { g_trace.untraced++; })
TRACE_WRAP(void, vkCmdCopyImage,
           (VkCommandBuffer cb, VkImage src, VkImageLayout sl, VkImage dst, VkImageLayout dl, uint32_t n,
            const VkImageCopy* regions),
           (cb, src, sl, dst, dl, n, regions), { g_trace.untraced++; })
TRACE_WRAP(void, vkCmdBlitImage,
           (VkCommandBuffer cb, VkImage src, VkImageLayout sl, VkImage dst, VkImageLayout dl, uint32_t n,
            const VkImageBlit* regions, VkFilter filter),
           (cb, src, sl, dst, dl, n, regions, filter), { g_trace.untraced++; })
TRACE_WRAP(void, vkCmdResolveImage,
           (VkCommandBuffer cb, VkImage src, VkImageLayout sl, VkImage dst, VkImageLayout dl, uint32_t n,
            const VkImageResolve* regions),
           (cb, src, sl, dst, dl, n, regions), { g_trace.untraced++; })
TRACE_WRAP(void, vkCmdClearColorImage,
           (VkCommandBuffer cb, VkImage image, VkImageLayout layout, const VkClearColorValue* colour, uint32_t n,
            const VkImageSubresourceRange* ranges),
           (cb, image, layout, colour, n, ranges), { g_trace.untraced++; })
TRACE_WRAP(void, vkCmdClearDepthStencilImage,
           (VkCommandBuffer cb, VkImage image, VkImageLayout layout, const VkClearDepthStencilValue* value,
            uint32_t n, const VkImageSubresourceRange* ranges),
           (cb, image, layout, value, n, ranges), { g_trace.untraced++; })
TRACE_WRAP(void, vkCmdResetQueryPool, (VkCommandBuffer cb, VkQueryPool pool, uint32_t first, uint32_t n),
           (cb, pool, first, n), {
               TraceCall* c = add(T_RESET_QUERIES, cb);
               c->v[0] = first, c->v[1] = n;
           })
TRACE_WRAP(void, vkCmdDispatch, (VkCommandBuffer cb, uint32_t x, uint32_t y, uint32_t z), (cb, x, y, z),
           { g_trace.untraced++; })
TRACE_WRAP(VkResult, vkResetDescriptorPool, (VkDevice dev, VkDescriptorPool pool, VkDescriptorPoolResetFlags flags),
           (dev, pool, flags), { add(T_RESET_POOL, VK_NULL_HANDLE); })
// Each write's infos are copied beside it; the floor writes its own sets.
TRACE_WRAP(void, vkUpdateDescriptorSets,
           (VkDevice dev, uint32_t nw, const VkWriteDescriptorSet* w, uint32_t nc, const VkCopyDescriptorSet* c),
           (dev, nw, w, nc, c), {
               g_trace.set_updates++;
               if (nc) g_trace.untraced++;
               TraceCall* call = add(T_WRITE_SETS, VK_NULL_HANDLE);
               call->v[4] = (uint32_t)g_trace.writes.size(), call->v[5] = nw;
               for (uint32_t i = 0; i < nw; i++) {
                   TracedWrite tw = {w[i], 0, 0, false};
                   auto at = g_trace.set_index.find((uint64_t)w[i].dstSet);
                   if (at == g_trace.set_index.end() || w[i].pNext || w[i].pTexelBufferView) g_trace.untraced++;
                   else tw.set = at->second;
                   tw.image = w[i].pImageInfo != nullptr;
                   if (tw.image) {
                       tw.infos = (uint32_t)g_trace.image_infos.size();
                       g_trace.image_infos.insert(g_trace.image_infos.end(), w[i].pImageInfo,
                                                  w[i].pImageInfo + w[i].descriptorCount);
                   } else if (w[i].pBufferInfo) {
                       tw.infos = (uint32_t)g_trace.buffer_infos.size();
                       g_trace.buffer_infos.insert(g_trace.buffer_infos.end(), w[i].pBufferInfo,
                                                   w[i].pBufferInfo + w[i].descriptorCount);
                   } else {
                       g_trace.untraced++;
                   }
                   tw.w.dstSet = VK_NULL_HANDLE;
                   tw.w.pImageInfo = nullptr;
                   tw.w.pBufferInfo = nullptr;
                   g_trace.writes.push_back(tw);
               }
           })
#undef TRACE_WRAP

// The allocated sets are known after the call: each takes the next index.
VkResult __real_vkAllocateDescriptorSets(VkDevice dev, const VkDescriptorSetAllocateInfo* ai, VkDescriptorSet* sets);
VkResult __wrap_vkAllocateDescriptorSets(VkDevice dev, const VkDescriptorSetAllocateInfo* ai, VkDescriptorSet* sets) {
    const VkResult r = __real_vkAllocateDescriptorSets(dev, ai, sets);
    if (g_trace.on && r == VK_SUCCESS) {
        g_trace.set_updates++;
        if (ai->pNext) g_trace.untraced++;
        TraceCall* c = add(T_ALLOC_SETS, VK_NULL_HANDLE);
        c->v[0] = g_trace.sets;
        c->v[4] = (uint32_t)g_trace.handles.size(), c->v[5] = ai->descriptorSetCount;
        for (uint32_t i = 0; i < ai->descriptorSetCount; i++) {
            g_trace.handles.push_back((uint64_t)ai->pSetLayouts[i]);
            g_trace.set_index[(uint64_t)sets[i]] = g_trace.sets++;
        }
    }
    return r;
}
}

namespace {

// The floor's own command buffers: a ring as long as the renderer's
// submission ring, in each one for every command buffer a run of the chain
// records.
struct Floor {
    VkCommandPool pool;
    VkCommandBuffer cbs[VK_SUBMIT_SLOTS][kTracedBuffers];
    VkDescriptorPool sets[VK_SUBMIT_SLOTS];  // as large as all of the renderer's pools of a slot
    VkQueryPool queries[VK_SUBMIT_SLOTS];    // timestamps, as the renderer's counters reset them
};

constexpr uint32_t kFloorQueries = 256;

Floor& floor_buffers() {
    static Floor f = [] {
        Floor n = {};
        VkCommandPoolCreateInfo pi = {};
        pi.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        pi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
        pi.queueFamilyIndex = g_vk.queue_family;
        if (vkCreateCommandPool(g_vk.dev, &pi, nullptr, &n.pool) != VK_SUCCESS) abort();
        VkCommandBufferAllocateInfo ai = {};
        ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        ai.commandPool = n.pool;
        ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        ai.commandBufferCount = VK_SUBMIT_SLOTS * kTracedBuffers;
        if (vkAllocateCommandBuffers(g_vk.dev, &ai, &n.cbs[0][0]) != VK_SUCCESS) abort();
        const VkDescriptorPoolSize sizes[] = {
            {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 65536},         {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 65536},
            {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 8192},          {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 65536},
            {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 2048},           {VK_DESCRIPTOR_TYPE_SAMPLER, 2048},
        };
        VkDescriptorPoolCreateInfo di = {};
        di.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
        di.maxSets = 16384;
        di.poolSizeCount = sizeof sizes / sizeof sizes[0];
        di.pPoolSizes = sizes;
        for (VkDescriptorPool& p : n.sets)
            if (vkCreateDescriptorPool(g_vk.dev, &di, nullptr, &p) != VK_SUCCESS) abort();
        VkQueryPoolCreateInfo qi = {};
        qi.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
        qi.queryType = VK_QUERY_TYPE_TIMESTAMP;
        qi.queryCount = kFloorQueries;
        for (VkQueryPool& q : n.queries)
            if (vkCreateQueryPool(g_vk.dev, &qi, nullptr, &q) != VK_SUCCESS) abort();
        return n;
    }();
    return f;
}

// Records the caught commands again into the floor's command buffers and
// submits them, allocating and writing sets of its own from its pool for
// the slot where the chain did (sets holds them by their trace index); the
// only work of ours is the walk over the calls and pointing the writes at
// the floor's sets. The core commands go through the same wrapped entry
// points as the chain's (the catch is off meanwhile), so that the wrapping
// costs both sides alike.
void replay(const Trace& t, const VkCommandBuffer* cbs, VkDescriptorPool pool, VkQueryPool queries,
            VkDescriptorSet* sets) {
    for (const TraceCall& c : t.calls) {
        const VkCommandBuffer cb = cbs[c.cb];
        const uint32_t* v = c.v;
        switch (c.kind) {
        case T_BEGIN: {
            VkCommandBufferBeginInfo bi = {};
            bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
            bi.flags = v[0];
            __wrap_vkBeginCommandBuffer(cb, &bi);
            break;
        }
        case T_END: __wrap_vkEndCommandBuffer(cb); break;
        case T_SUBMIT: {
            VkCommandBufferSubmitInfo infos[2] = {};
            for (uint32_t i = 0; i < v[5]; i++) {
                infos[i].sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO;
                infos[i].commandBuffer = cbs[v[i]];
            }
            VkSubmitInfo2 si = {};
            si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO_2;
            si.commandBufferInfoCount = v[5];
            si.pCommandBufferInfos = infos;
            vk_queue_lock();
            g_vkd.vkQueueSubmit2(g_vk.queue, 1, &si, VK_NULL_HANDLE);
            vk_queue_unlock();
            break;
        }
        case T_PIPELINE: __wrap_vkCmdBindPipeline(cb, (VkPipelineBindPoint)v[0], (VkPipeline)c.h[0]); break;
        case T_SETS: {
            uint32_t offsets[3 * VK_SET_DYNAMIC_MAX];
            for (uint32_t i = 0; i < v[5]; i++) offsets[i] = (uint32_t)t.offsets[v[4] + i];
            const VkDescriptorSet bound[3] = {sets[c.h[1]], sets[c.h[2]], sets[c.h[3]]};
            __wrap_vkCmdBindDescriptorSets(cb, (VkPipelineBindPoint)v[0], (VkPipelineLayout)c.h[0], v[1], v[2], bound,
                                           v[5], v[5] ? offsets : nullptr);
            break;
        }
        case T_ALLOC_SETS: {
            VkDescriptorSetAllocateInfo ai = {};
            ai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
            ai.descriptorPool = pool;
            ai.descriptorSetCount = v[5];
            ai.pSetLayouts = (const VkDescriptorSetLayout*)&t.handles[v[4]];
            if (__wrap_vkAllocateDescriptorSets(g_vk.dev, &ai, &sets[v[0]]) != VK_SUCCESS) abort();
            break;
        }
        case T_WRITE_SETS: {
            VkWriteDescriptorSet w[64];
            if (v[5] > 64) abort();
            for (uint32_t i = 0; i < v[5]; i++) {
                const TracedWrite& tw = t.writes[v[4] + i];
                w[i] = tw.w;
                w[i].dstSet = sets[tw.set];
                if (tw.image) w[i].pImageInfo = &t.image_infos[tw.infos];
                else w[i].pBufferInfo = &t.buffer_infos[tw.infos];
            }
            __wrap_vkUpdateDescriptorSets(g_vk.dev, v[5], w, 0, nullptr);
            break;
        }
        case T_RESET_POOL: __wrap_vkResetDescriptorPool(g_vk.dev, pool, 0); break;
        case T_RESET_QUERIES:
            if (v[0] + v[1] > kFloorQueries) abort();
            __wrap_vkCmdResetQueryPool(cb, queries, v[0], v[1]);
            break;
        case T_INDEX: __wrap_vkCmdBindIndexBuffer(cb, (VkBuffer)c.h[0], c.h[1], (VkIndexType)v[0]); break;
        case T_VERTEX:
            __wrap_vkCmdBindVertexBuffers(cb, v[0], v[5], (const VkBuffer*)&t.handles[v[4]], &t.offsets[c.h[0]]);
            break;
        case T_VIEWPORT: {
            const VkViewport vp = {real(v[0]), real(v[1]), real(v[2]), real(v[3]), real(v[4]), real(v[5])};
            __wrap_vkCmdSetViewport(cb, 0, 1, &vp);
            break;
        }
        case T_SCISSOR: {
            const VkRect2D r = {{(int32_t)v[0], (int32_t)v[1]}, {v[2], v[3]}};
            __wrap_vkCmdSetScissor(cb, 0, 1, &r);
            break;
        }
        case T_BLEND: {
            const float k[4] = {real(v[0]), real(v[1]), real(v[2]), real(v[3])};
            __wrap_vkCmdSetBlendConstants(cb, k);
            break;
        }
        case T_BIAS: __wrap_vkCmdSetDepthBias(cb, real(v[0]), real(v[1]), real(v[2])); break;
        case T_STENCIL_COMPARE: __wrap_vkCmdSetStencilCompareMask(cb, v[0], v[1]); break;
        case T_STENCIL_WRITE: __wrap_vkCmdSetStencilWriteMask(cb, v[0], v[1]); break;
        case T_STENCIL_REF: __wrap_vkCmdSetStencilReference(cb, v[0], v[1]); break;
        case T_DRAW: __wrap_vkCmdDraw(cb, v[0], v[1], v[2], v[3]); break;
        case T_DRAW_INDEXED: __wrap_vkCmdDrawIndexed(cb, v[0], v[1], v[2], (int32_t)v[3], v[4]); break;
        case T_BEGIN_RENDERING: {
            TracedPass p = t.passes[v[4]];
            p.info.pColorAttachments = p.info.colorAttachmentCount ? p.colour : nullptr;
            if (p.info.pDepthAttachment) p.info.pDepthAttachment = &p.depth;
            if (p.info.pStencilAttachment) p.info.pStencilAttachment = &p.stencil;
            g_vkd.vkCmdBeginRendering(cb, &p.info);
            break;
        }
        case T_END_RENDERING: g_vkd.vkCmdEndRendering(cb); break;
        case T_BARRIER: {
            const TracedBarrier& b = t.barriers[v[4]];
            VkDependencyInfo di = {};
            di.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
            di.dependencyFlags = b.flags;
            di.memoryBarrierCount = (uint32_t)b.memory.size();
            di.pMemoryBarriers = b.memory.data();
            di.bufferMemoryBarrierCount = (uint32_t)b.buffers.size();
            di.pBufferMemoryBarriers = b.buffers.data();
            di.imageMemoryBarrierCount = (uint32_t)b.images.size();
            di.pImageMemoryBarriers = b.images.data();
            g_vkd.vkCmdPipelineBarrier2(cb, &di);
            break;
        }
        case T_CULL: g_vkd.vkCmdSetCullMode(cb, v[0]); break;
        case T_BIAS_ENABLE: g_vkd.vkCmdSetDepthBiasEnable(cb, v[0]); break;
        case T_DEPTH_OP: g_vkd.vkCmdSetDepthCompareOp(cb, (VkCompareOp)v[0]); break;
        case T_DEPTH_TEST: g_vkd.vkCmdSetDepthTestEnable(cb, v[0]); break;
        case T_DEPTH_WRITE: g_vkd.vkCmdSetDepthWriteEnable(cb, v[0]); break;
        case T_FRONT_FACE: g_vkd.vkCmdSetFrontFace(cb, (VkFrontFace)v[0]); break;
        case T_RESTART: g_vkd.vkCmdSetPrimitiveRestartEnable(cb, v[0]); break;
        case T_TOPOLOGY: g_vkd.vkCmdSetPrimitiveTopology(cb, (VkPrimitiveTopology)v[0]); break;
        case T_STENCIL_OP:
            g_vkd.vkCmdSetStencilOp(cb, v[0], (VkStencilOp)v[1], (VkStencilOp)v[2], (VkStencilOp)v[3],
                                    (VkCompareOp)v[4]);
            break;
        case T_STENCIL_TEST: g_vkd.vkCmdSetStencilTestEnable(cb, v[0]); break;
        }
    }
}

// Waits for the floor's submission (the renderer is idle meanwhile).
void floor_wait() {
    vk_queue_lock();
    vkQueueWaitIdle(g_vk.queue);
    vk_queue_unlock();
}

// Each round runs the chain once for each slot of the renderer's submission
// ring, catches one more run outside the timing, and replays the caught
// commands as often into the floor's ring of command buffers, so that both
// sides begin (and so reset) a command buffer whose recording is as old and
// hold as many recordings; every run starts with the GPU idle and is timed
// on this thread's CPU clock. The copy of the caught sealed list is the
// reference. own_ns_per_draw = chain - floor over all rounds;
// own_median_ns_per_draw is the median of the rounds' (less moved by another
// process taking the core for a while).
void BM_DrawChain3000Floor(benchmark::State& state) {
    Scene& s = scene();
    const int mix = (int)state.range(0);
    vk_execute(record(s, mix));
    vk_flush_and_wait();
    warm_lists(s, mix);
    Floor& f = floor_buffers();
    uint64_t floor_ns = 0, chain_ns = 0, copy_ns = 0, commands = 0, untraced = 0, set_updates = 0;
    std::vector<uint8_t> copy;
    std::vector<VkDescriptorSet> floor_sets;
    std::vector<double> own_rounds;
    for (auto _ : state) {
        int64_t own = 0;
        for (uint32_t k = 0; k < VK_SUBMIT_SLOTS; k++) {
            const uint64_t chain = chain_run(s, mix, state);
            chain_ns += chain;
            own += (int64_t)chain;
        }

        state.PauseTiming();
        const uint64_t caught = record(s, mix);
        uint64_t size = 0;
        const uint8_t* sealed = nvn_list_find(caught, &size);
        if (!sealed) {
            state.SkipWithError("no sealed list");
            break;
        }
        if (copy.size() < size) copy.resize(size);
        const uint64_t t0 = thread_cpu_ns();
        copy_records(sealed, size, copy.data());
        copy_ns += thread_cpu_ns() - t0;
        const uint64_t state_before = vk_dyn_commands();
        trace_list(caught);
        vk_flush_and_wait();
        if (!trace_complete(g_trace, vk_dyn_commands() - state_before)) {
            state.SkipWithError("the floor missed commands of the chain");
            break;
        }
        floor_sets.resize(g_trace.sets + 1);
        commands += g_trace.calls.size();
        untraced += g_trace.untraced;
        set_updates += g_trace.set_updates;
        state.ResumeTiming();

        for (uint32_t k = 0; k < VK_SUBMIT_SLOTS; k++) {
            const uint64_t t1 = thread_cpu_ns();
            replay(g_trace, f.cbs[k], f.sets[k], f.queries[k], floor_sets.data());
            const uint64_t floor = thread_cpu_ns() - t1;
            floor_ns += floor;
            own -= (int64_t)floor;
            state.PauseTiming();
            floor_wait();
            state.ResumeTiming();
        }
        own_rounds.push_back((double)own / (kDraws * VK_SUBMIT_SLOTS));
    }
    std::sort(own_rounds.begin(), own_rounds.end());
    const double rounds = (double)state.iterations() * kDraws, runs = rounds * VK_SUBMIT_SLOTS;
    state.counters["floor_ns_per_draw"] = (double)floor_ns / runs;
    state.counters["chain_ns_per_draw"] = (double)chain_ns / runs;
    state.counters["own_ns_per_draw"] = ((double)chain_ns - (double)floor_ns) / runs;
    if (!own_rounds.empty()) state.counters["own_median_ns_per_draw"] = own_rounds[own_rounds.size() / 2];
    state.counters["copy_ns_per_draw"] = (double)copy_ns / rounds;
    state.counters["vk_cmds_per_draw"] = (double)commands / rounds;
    state.counters["untraced"] = (double)untraced;
    state.counters["set_updates_per_draw"] = (double)set_updates / rounds;
}
BENCHMARK(BM_DrawChain3000Floor)
    ->ArgNames({"textured"})
    ->Arg(MIX_FLAT)
    ->Arg(MIX_TEXTURED)
    ->Unit(benchmark::kMillisecond);

// The same chain through the back-end the renderer runs without a device:
// recording, sealing and the list walk it makes (fences), with no Vulkan
// command and no GPU wait, so our own CPU per draw shows apart from the
// driver's.
void BM_DrawChain3000NoDevice(benchmark::State& state) {
    Scene& s = scene();
    const int mix = (int)state.range(0);
    warm_lists(s, mix);
    vk_queue_backend_use(&vk_null_queue_backend);
    for (auto _ : state) vk_execute(record(s, mix));
    vk_queue_backend_use(&vk_device_queue_backend);
    state.counters["ns_per_draw"] = benchmark::Counter((double)state.iterations() * kDraws,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DrawChain3000NoDevice)
    ->ArgNames({"textured"})
    ->Arg(MIX_FLAT)
    ->Arg(MIX_TEXTURED)
    ->Unit(benchmark::kMillisecond);

// The reference: the same sealed records walked and copied one by one.
void BM_CopyRecords3000(benchmark::State& state) {
    Scene& s = scene();
    uint64_t size = 0;
    const uint8_t* sealed = nvn_list_find(record(s, MIX_FLAT), &size);
    if (!sealed) {
        state.SkipWithError("no sealed list");
        return;
    }
    const std::vector<uint8_t> records(sealed, sealed + size);
    const uint8_t* list = records.data();
    std::vector<uint8_t> copy(size);
    for (auto _ : state) copy_records(list, size, copy.data());
    state.counters["ns_per_draw"] = benchmark::Counter((double)state.iterations() * kDraws,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CopyRecords3000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return bench_main(argc, argv); }
