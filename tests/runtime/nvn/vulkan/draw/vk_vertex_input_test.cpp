// Index and vertex input drawn on the lavapipe device under validation with
// the heap import forced: the same half-target rectangle drawn as a fan, as
// quads, as 16-bit triangles in place and at an odd address (copied), as an
// 8-bit strip with restart and from vertices outside the heap (copied) gives
// one image, exact to the texel. The vertex cache follows the CPU's writes
// between submissions, refuses pages the GPU may have written, and survives
// an eviction and a reset. vk_vertex_input_copy_test runs the same tests
// with QUINTREL_VK_COPY_VERTICES set: every range is copied into the ring.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "kernel/kernel.h"
#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/device/vk_submit.h"
#include "nvn/vulkan/draw/vk_dyn_state.h"
#include "nvn/vulkan/draw/vk_heap_import.h"
#include "nvn/vulkan/draw/vk_vertex_cache.h"
#include "nvn/vulkan/draw/vk_vertex_input.h"
#include "nvn/vulkan/exec/vk_page_tracking.h"
#include "nvn/vulkan/shaders/vk_spirv.h"
#include "nvn/vulkan/shaders/vk_spirv_reflect.h"
#include "support/gpu_device.h"
#include "support/gpu_target.h"
#include "support/guest_memory.h"

namespace {

#ifdef CORVALE_TEST_COPY_VERTICES
constexpr bool kCopyMode = true;
#else
constexpr bool kCopyMode = false;
#endif
// The in-place bits a draw reports: none in copy mode.
uint32_t in_place_bits(uint32_t bits) { return kCopyMode ? 0u : bits; }

constexpr uint32_t W = 32, H = 32;
constexpr uint64_t kVerts = GUEST_HEAP_BASE + 0x10000;
constexpr uint64_t kIdx = GUEST_HEAP_BASE + 0x20000;
constexpr uint64_t kOutside = GUEST_RANGE_START + 0x300000;  // guest memory below the heap

const char* kVs = R"(#version 460
layout(location = 0) in vec2 pos;
void main() { gl_Position = vec4(pos, 0.0, 1.0); })";
// Binding 1 moves each instance.
const char* kVsInstanced = R"(#version 460
layout(location = 0) in vec2 pos;
layout(location = 1) in vec2 move;
void main() { gl_Position = vec4(pos + move, 0.0, 1.0); })";
// Scales by the w of the constant attribute (0, 0, 0, 1) fed from binding 16:
// zeros there collapse the rectangle.
const char* kVsConstant = R"(#version 460
layout(location = 0) in vec2 pos;
layout(location = 1) in vec4 k;
void main() { gl_Position = vec4(pos * k.w + k.xy, k.z, 1.0); })";
// Reads the vertex index: a vertex index above 15 moves the vertex out of the
// target.
const char* kVsIndex = R"(#version 460
layout(location = 0) in vec2 pos;
void main() { gl_Position = vec4(pos + vec2(gl_VertexIndex > 15 ? 8.0 : 0.0, 0.0), 0.0, 1.0); })";
const char* kFs = R"(#version 460
layout(location = 0) out vec4 o;
void main() { o = vec4(1.0, 0.5, 0.0, 1.0); })";

VkShaderModule module(const char* text, int32_t stage) {
    size_t n = 0;
    uint32_t* w = vk_glsl_to_spirv(text, stage, stage ? "fs" : "vs", &n);
    EXPECT_NE(w, nullptr);
    VkShaderModule m = vk_shader_module(w, n);
    free(w);
    return m;
}

struct Scene {
    GpuTarget target;
    VkPipelineLayout layout;
    VkPipeline pipeline;
};

// What a pipeline reads at location 1 besides binding 0 at location 0.
enum SecondInput { NO_SECOND, INSTANCE_MOVE, CONSTANT_ATTRIBUTE };

// A pipeline over the scene's layout drawing into its target: vertex text vs
// reads binding 0 (vec2, stride 8) at location 0 and at location 1 binding 1
// (vec2, stride 8, one per instance) or binding 16 (vec4, stride 0).
VkPipeline make_pipeline(VkPipelineLayout layout, const char* vs, SecondInput second);

Scene make_scene() {
    Scene s = {};
    s.target = gpu_target_make(W, H, VK_FORMAT_R8G8B8A8_UNORM,
                               VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT,
                               VK_IMAGE_ASPECT_COLOR_BIT);
    VkPipelineLayoutCreateInfo li = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    VK_CHECK(vkCreatePipelineLayout(g_vk.dev, &li, nullptr, &s.layout));
    s.pipeline = make_pipeline(s.layout, kVs, NO_SECOND);
    return s;
}

VkPipeline make_pipeline(VkPipelineLayout layout, const char* vs, SecondInput second) {
    VkVertexInputBindingDescription vb[2] = {{0, 8, VK_VERTEX_INPUT_RATE_VERTEX},
                                             {1, 8, VK_VERTEX_INPUT_RATE_INSTANCE}};
    VkVertexInputAttributeDescription va[2] = {{0, 0, VK_FORMAT_R32G32_SFLOAT, 0},
                                               {1, 1, VK_FORMAT_R32G32_SFLOAT, 0}};
    if (second == CONSTANT_ATTRIBUTE) {
        vb[1] = {16, 0, VK_VERTEX_INPUT_RATE_VERTEX};
        va[1] = {1, 16, VK_FORMAT_R32G32B32A32_SFLOAT, 0};
    }
    VkPipelineVertexInputStateCreateInfo vin = {VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    vin.vertexBindingDescriptionCount = second != NO_SECOND ? 2 : 1;
    vin.pVertexBindingDescriptions = vb;
    vin.vertexAttributeDescriptionCount = second != NO_SECOND ? 2 : 1;
    vin.pVertexAttributeDescriptions = va;
    const VkDynamicState dyn[] = {
        VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR, VK_DYNAMIC_STATE_DEPTH_BIAS,
        VK_DYNAMIC_STATE_BLEND_CONSTANTS, VK_DYNAMIC_STATE_STENCIL_COMPARE_MASK, VK_DYNAMIC_STATE_STENCIL_WRITE_MASK,
        VK_DYNAMIC_STATE_STENCIL_REFERENCE, VK_DYNAMIC_STATE_CULL_MODE, VK_DYNAMIC_STATE_FRONT_FACE,
        VK_DYNAMIC_STATE_PRIMITIVE_TOPOLOGY, VK_DYNAMIC_STATE_DEPTH_TEST_ENABLE, VK_DYNAMIC_STATE_DEPTH_WRITE_ENABLE,
        VK_DYNAMIC_STATE_DEPTH_COMPARE_OP, VK_DYNAMIC_STATE_STENCIL_TEST_ENABLE, VK_DYNAMIC_STATE_STENCIL_OP,
        VK_DYNAMIC_STATE_DEPTH_BIAS_ENABLE, VK_DYNAMIC_STATE_PRIMITIVE_RESTART_ENABLE};
    GpuPipelineIn in = {};
    in.vs = module(vs, 0);
    in.fs = module(kFs, 1);
    in.layout = layout;
    in.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    in.vertex_input = &vin;
    in.width = W;
    in.height = H;
    in.dynamic = dyn;
    in.dynamic_count = sizeof dyn / sizeof dyn[0];
    const VkPipeline pipeline = gpu_colour_pipeline(in);
    vkDestroyShaderModule(g_vk.dev, in.vs, nullptr);
    vkDestroyShaderModule(g_vk.dev, in.fs, nullptr);
    return pipeline;
}

// One draw of a pass: its pipeline and input; the result and the state
// commands its input recorded are written back.
struct Step {
    VkPipeline pipeline;
    DrawInput in;
    DrawInputResult res;
    uint64_t commands;
};

// Draws the steps in order into the cleared target in one pass and reads it
// back; before_step (if any) runs before each step with its number.
std::vector<uint32_t> draw_steps(const Scene& s, std::vector<Step>& steps, void (*before_step)(size_t) = nullptr) {
    gpu_target_begin(s.target, W, H);
    VkCommandBuffer cb = vk_cmd_main();
    vk_dyn_filter_reset();
    for (Step& st : steps) {
        if (before_step) before_step((size_t)(&st - steps.data()));
        const DrawInput& in = st.in;
        vk_dyn_pipeline(cb, st.pipeline);
        NvnFixedState n = {};
        n.restart = in.index.restart;
        vk_dyn_record(cb, vk_dyn_values(n, false, false, in.index.mode, vk_dyn_switches()));
        vk_dyn_viewport(cb, vk_viewport_of(0, 0, W, H, 0, 1, {1, 1, 0, 0}));
        vk_dyn_scissor(cb, vk_scissor_of(0, 0, W, H, {1, 1, 0, 0}, W, H, W, H));
        const uint64_t before = vk_dyn_commands();
        EXPECT_TRUE(vk_draw_bind_input(cb, in, &st.res));
        st.commands = vk_dyn_commands() - before;
        if (st.res.indexed)
            vkCmdDrawIndexed(cb, st.res.count, in.instances, st.res.first_index, st.res.vertex_offset,
                             in.base_instance);
        else
            vkCmdDraw(cb, st.res.count, in.instances, st.res.first_vertex, in.base_instance);
    }
    g_vkd.vkCmdEndRendering(cb);
    std::vector<uint32_t> px(W * H);
    gpu_target_read(s.target, W, H, VK_IMAGE_ASPECT_COLOR_BIT, 4, px.data());
    return px;
}

// Draws the input into the cleared target and reads it back (the copy-mode
// program has no test that draws one input alone).
[[maybe_unused]] std::vector<uint32_t> draw(const Scene& s, const DrawInput& in, DrawInputResult* res) {
    std::vector<Step> steps = {{s.pipeline, in, {}, 0}};
    std::vector<uint32_t> px = draw_steps(s, steps);
    *res = steps[0].res;
    return px;
}

void put_verts(uint64_t at, std::initializer_list<float> xy) {
    std::vector<float> v(xy);
    memcpy(guest(at), v.data(), v.size() * 4);
}

// The device with the heap import forced and a 4 MiB guest heap.
void heap_device_up() {
    if (kCopyMode) setenv("QUINTREL_VK_COPY_VERTICES", "1", 1);  // read at the first draw
    reserve_guest();
    ASSERT_NO_FATAL_FAILURE(gpu_device_up_in_mode(true));
    guest_heap_set(4 << 20);
}

// The scene's objects, the import and the heap go; nothing was reported.
void heap_device_down(Scene& s) {
    vkDestroyPipeline(g_vk.dev, s.pipeline, nullptr);
    vkDestroyPipelineLayout(g_vk.dev, s.layout, nullptr);
    gpu_target_destroy(s.target);
    vk_page_tracking_reset();
    vk_vcache_reset();
    vk_guest_heap_reset();
    vk_flush_and_wait();
    guest_heap_set(0);
    EXPECT_EQ(g_vk.message_logs.load(), 0u);
}

TEST(VertexInput, EveryPathGivesOneImage) {
    heap_device_up();
    if (HasFatalFailure()) return;
    Scene s = make_scene();
    const VkPipeline constant = make_pipeline(s.layout, kVsConstant, CONSTANT_ATTRIBUTE);
    // The left half of the target: x from -1 to 0.
    put_verts(kVerts, {-1, -1, 0, -1, 0, 1, -1, 1});
    put_verts(kOutside, {-1, -1, 0, -1, 0, 1, -1, 1});
    put_verts(kVerts + 0x80, {-1, -1, 0, -1, 0, 1, -1, 1});  // 16 strides into its cache block
    const uint16_t tri16[] = {0, 1, 2, 0, 2, 3};
    memcpy(guest(kIdx), tri16, sizeof tri16);
    memcpy(guest(kIdx + 0x101), tri16, sizeof tri16);
    const uint8_t strip8[] = {0, 1, 3, 0xFF, 1, 2, 3};
    memcpy(guest(kIdx + 0x200), strip8, sizeof strip8);
    const uint32_t tri32[] = {0, 1, 2, 0, 2, 3};
    memcpy(guest(kOutside + 0x400), tri32, sizeof tri32);
    // The rectangle's vertices after 40 vertices far outside the target, read
    // with base vertex 40: a copy of the first 256 bytes would miss them.
    const uint64_t kFar = kOutside + 0x800;
    std::vector<float> far(80, 7.0f);
    far.insert(far.end(), {-1, -1, 0, -1, 0, 1, -1, 1});
    memcpy(guest(kFar), far.data(), far.size() * 4);
    // The rectangle in the last 32 bytes of guest memory, unsized: the copy
    // the draw would make runs past the guest end and is cut at it.
    const uint64_t kEnd = GUEST_RANGE_END - 32;
    put_verts(kEnd, {-1, -1, 0, -1, 0, 1, -1, 1});

    DrawStream heap_stream[16] = {{kVerts, 32, 8, 0}};
    DrawStream outside_stream[16] = {{kOutside, 32, 8, 0}};
    DrawStream unsized_stream[16] = {{kOutside, 0, 8, 0}};
    DrawStream unsized_heap_stream[16] = {{kVerts, 0, 8, 0}};
    DrawStream far_stream[16] = {{kFar, 0, 8, 0}};
    DrawStream end_stream[16] = {{kEnd, 0, 8, 0}};
    DrawStream heap_stream_80[16] = {{kVerts + 0x80, 32, 8, 0}};
    struct Case {
        const char* what;
        DrawIndexIn ix;
        int64_t base_vertex;
        const DrawStream* streams;
        uint32_t in_place;
        bool constant = false;  // the program reads the constant attribute (binding 16) too
        bool shift = false;     // the vertex shader ignores the vertex index: the streams may move
    } cases[] = {
        {"fan of 4 (converted, vertices in place)", {6, 4, 0, 0, 0, 0, 0, 0}, 0, heap_stream, 1u},
        {"quads", {7, 4, 0, 0, 0, 0, 0, 0}, 0, heap_stream, 1u},
        {"16-bit triangles in place", {4, 6, 1, kIdx, 0, 1, 0, 0}, 0, heap_stream, 1u | 1u << 31},
        {"16-bit at an odd address, copied", {4, 6, 1, kIdx + 0x101, 0, 1, 0, 0}, 0, heap_stream, 1u},
        {"8-bit strip with restart", {5, 7, 0, kIdx + 0x200, 0, 1, 1, 0xFF}, 0, heap_stream, 1u},
        {"vertices outside the heap, copied", {4, 6, 1, kIdx, 0, 1, 0, 0}, 0, outside_stream, 1u << 31},
        {"unsized stream copied up to the largest index", {6, 4, 0, 0, 0, 0, 0, 0}, 0, unsized_stream, 0u},
        {"unsized stream at the guest end, copied up to it", {6, 4, 0, 0, 0, 0, 0, 0}, 0, end_stream, 0u},
        {"moved stream at the guest end", {6, 4, 0, 0, 0, 0, 0, 0}, 0, end_stream, 0u, false, true},
        {"unsized stream in the heap beside indices in place, copied", {4, 6, 1, kIdx, 0, 1, 0, 0}, 0,
         unsized_heap_stream, 1u << 31},
        {"32-bit indices outside the heap, copied", {4, 6, 2, kOutside + 0x400, 0, 1, 0, 0}, 0, heap_stream, 1u},
        {"copied 16-bit indices size the vertex copy with the base vertex",
         {4, 6, 1, kIdx + 0x101, 0, 1, 0, 0}, 40, far_stream, 0u},
        {"the constant attribute beside vertices in place", {4, 6, 1, kIdx, 0, 1, 0, 0}, 0, heap_stream,
         1u | 1u << 31, true},
        {"vertices in place moved into the draw", {4, 6, 1, kIdx, 0, 1, 0, 0}, 0, heap_stream_80,
         1u | 1u << 31, false, true},
        {"the constant attribute beside moved vertices", {6, 4, 0, 0, 0, 0, 0, 0}, 0, outside_stream, 0u, true,
         true},
    };
    std::vector<uint32_t> first;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DrawInput in = {};
        in.index = c.ix;
        in.base_vertex = c.base_vertex;
        in.instances = 1;
        in.used = c.constant ? 1u | 1u << 16 : 1u;
        in.vertex_shift = c.shift;
        in.streams = c.streams;
        std::vector<Step> steps = {{c.constant ? constant : s.pipeline, in, {}, 0}};
        std::vector<uint32_t> px = draw_steps(s, steps);
        const DrawInputResult& res = steps[0].res;
        EXPECT_EQ(res.in_place, in_place_bits(c.in_place));
        // Moved vertices (16 strides into their cache block, or copied after
        // the fan's indices) leave a shift in the draw command.
        if (c.shift) EXPECT_GT(res.shift, 0u);
        for (uint32_t y = 0; y < H; y++)
            for (uint32_t x = 0; x < W; x++)
                ASSERT_EQ(px[y * W + x], x < W / 2 ? 0xFF0080FFu : 0u) << x << "," << y;
    }
    vkDestroyPipeline(g_vk.dev, constant, nullptr);
    heap_device_down(s);
}

// Fills the ring's current chunk to its end: the next copy starts a chunk of
// its own at offset 0.
void fill_ring_chunk(size_t) {
    const RingSpan p = vk_ring_alloc(16, 16);
    ASSERT_NE(p.buffer, VK_NULL_HANDLE);
    if (p.offset + 16 < VK_RING_CHUNK) vk_ring_alloc(VK_RING_CHUNK - p.offset - 16, 16);
}

// A shared copy of 16- or 32-bit indices is scanned for its largest index
// once; a draw after it reads that copy's number only when it reads the same
// copy at the same width with restart off. Each row draws a first draw from
// vertices far outside the target (it leaves its copy's largest index
// behind) and then the left half from vertices the first draw's largest
// index would not reach: a copy at another offset, in another ring chunk,
// read at another width, first scanned with restart on, made in the
// previous submission from other bytes at the same place, or of fewer
// indices from the same address.
TEST(VertexInput, SharedIndexCopiesKeepTheirOwnLargestIndex) {
    heap_device_up();
    if (HasFatalFailure()) return;
    Scene s = make_scene();
    const uint64_t base = kOutside + 0x100000;
    const uint64_t kJunk = base + 0x10000;   // 200 vertices far outside the target
    const uint64_t kV100 = base + 0x20000;   // 100 vertices outside, then the rectangle
    const uint64_t kVGap = base + 0x21000;   // vertices 0..2 and 100: the rectangle
    const uint64_t kVBig = base + 0x30000;   // the rectangle at vertex 65636
    const uint64_t kV300 = base + 0x22000;   // 300 vertices outside, then the rectangle
    std::vector<float> junk(400, 7.0f);
    memcpy(guest(kJunk), junk.data(), junk.size() * 4);
    std::vector<float> v100(200, 7.0f);
    v100.insert(v100.end(), {-1, -1, 0, -1, 0, 1, -1, 1});
    memcpy(guest(kV100), v100.data(), v100.size() * 4);
    std::vector<float> v300(600, 7.0f);
    v300.insert(v300.end(), {-1, -1, 0, -1, 0, 1, -1, 1});
    memcpy(guest(kV300), v300.data(), v300.size() * 4);
    put_verts(kVGap, {-1, -1, 0, -1, 0, 1});
    put_verts(kVGap + 100 * 8, {-1, 1});
    put_verts(kVBig + 65636ull * 8, {-1, -1, 0, -1, 0, 1, -1, 1});
    const uint16_t low[] = {0, 1, 2, 0, 2, 3};
    const uint16_t high[] = {100, 101, 102, 100, 102, 103};
    // Beyond every largest index the rows before leave behind.
    const uint16_t higher[] = {300, 301, 302, 300, 302, 303};
    const uint16_t gap[] = {0, 1, 2, 0, 2, 100};
    // As 32-bit indices 65636, 65637, 65638, 65636, 65638, 65639.
    const uint16_t wide[] = {100, 1, 101, 1, 102, 1, 100, 1, 102, 1, 103, 1};
    DrawStream junk_stream[16] = {{kJunk, 0, 8, 0}};
    DrawStream v100_stream[16] = {{kV100, 0, 8, 0}};
    DrawStream gap_stream[16] = {{kVGap, 0, 8, 0}};
    DrawStream big_stream[16] = {{kVBig, 0, 8, 0}};
    DrawStream v300_stream[16] = {{kV300, 0, 8, 0}};
    const uint64_t kA = base, kB = base + 0x100;
    struct Row {
        const char* what;
        const uint16_t* first_bytes;   // 12 or 24 bytes written at first.address
        uint32_t first_bytes_size;
        DrawIndexIn first;
        const uint16_t* second_bytes;  // written at second.address before the second draw (null: none)
        uint32_t second_bytes_size;
        DrawIndexIn second;
        const DrawStream* second_stream;
        bool apart;                    // the second draw in the next submission
        bool chunks;                   // each draw's copy at the start of a ring chunk of its own
    } const rows[] = {
        {"another copy in the same chunk", low, 12, {4, 6, 1, kA, 0, 1, 0, 0}, high, 12,
         {4, 6, 1, kB, 0, 1, 0, 0}, v100_stream, false, false},
        {"another copy at the same offset of another chunk", low, 12, {4, 6, 1, kA, 0, 1, 0, 0}, high, 12,
         {4, 6, 1, kB, 0, 1, 0, 0}, v100_stream, false, true},
        {"the same copy at another width", wide, 24, {4, 12, 1, kA, 0, 1, 0, 0}, nullptr, 0,
         {4, 6, 2, kA, 0, 1, 0, 0}, big_stream, false, false},
        {"the same copy first scanned with restart on", gap, 12, {5, 6, 1, kA, 0, 1, 1, 100}, nullptr, 0,
         {4, 6, 1, kA, 0, 1, 0, 0}, gap_stream, false, false},
        {"other bytes at the same place in the next submission", low, 12, {4, 6, 1, kA, 0, 1, 0, 0}, higher, 12,
         {4, 6, 1, kA, 0, 1, 0, 0}, v300_stream, true, false},
        {"a longer run from the same address", gap, 12, {4, 3, 1, kA, 0, 1, 0, 0}, nullptr, 0,
         {4, 6, 1, kA, 0, 1, 0, 0}, gap_stream, false, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        memcpy(guest(r.first.address), r.first_bytes, r.first_bytes_size);
        if (!r.apart && r.second_bytes) memcpy(guest(r.second.address), r.second_bytes, r.second_bytes_size);
        DrawInput first = {};
        first.index = r.first;
        first.instances = 1;
        first.used = 1;
        first.streams = junk_stream;
        DrawInput second = first;
        second.index = r.second;
        second.streams = r.second_stream;
        std::vector<Step> steps = {{s.pipeline, first, {}, 0}};
        if (r.apart) {
            draw_steps(s, steps);
            memcpy(guest(r.second.address), r.second_bytes, r.second_bytes_size);
            steps = {{s.pipeline, second, {}, 0}};
        } else {
            steps.push_back({s.pipeline, second, {}, 0});
        }
        std::vector<uint32_t> px = draw_steps(s, steps, r.chunks ? fill_ring_chunk : nullptr);
        for (const Step& st : steps) EXPECT_EQ(st.res.in_place, 0u);
        for (uint32_t y = 0; y < H; y++)
            for (uint32_t x = 0; x < W; x++)
                ASSERT_EQ(px[y * W + x], x < W / 2 ? 0xFF0080FFu : 0u) << x << "," << y;
    }
    heap_device_down(s);
}

// The vertex cache serves reads in place only: not in the copy-mode program.
#ifndef CORVALE_TEST_COPY_VERTICES
// The same fan drawn in consecutive submissions from one cached range: the
// CPU moves the rectangle between them, and each image shows where it is
// now (the page sync copied the written page). A page flagged as written by
// the GPU is read in place; an evicted entry and a reset cache are made anew.
TEST(VertexInput, CacheFollowsWritesEvictionAndReset) {
    heap_device_up();
    if (HasFatalFailure()) return;
    if (!vk_page_tracking_init()) {
        GTEST_SKIP() << "the kernel offers no written-page tracking here";
    }
    Scene s = make_scene();
    const uint64_t at = kVerts + 0x5010;  // inside the block: the entry's offset is 0x5010
    DrawStream stream[16] = {{at, 32, 8, 0}};
    const uint64_t start = (at - GUEST_HEAP_BASE) & ~(VK_VCACHE_BLOCK - 1);
    enum Step { NONE, GPU_WRITTEN, EVICT, RESET };
    struct Case {
        const char* what;
        bool left;  // the rectangle's half
        Step before;
        uint64_t created, hits, refusals;  // growth of the statistics
        uint32_t in_place;
    } cases[] = {
        {"first draw makes the entry", true, NONE, 1, 1, 0, 1u},
        {"moved by the CPU: the page is copied again", false, NONE, 0, 1, 0, 1u},
        {"moved back", true, NONE, 0, 1, 0, 1u},
        {"evicted: a new entry", false, EVICT, 1, 1, 0, 1u},
        {"a GPU-written page is read in place", true, GPU_WRITTEN, 0, 0, 1, 1u},
        {"after the reset: a new entry", false, RESET, 1, 1, 0, 1u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.before == GPU_WRITTEN) vk_pages_gpu_written(at, 32);
        if (c.before == EVICT) {
            ASSERT_TRUE(vk_vcache_evict((int)vk_vcache_slot(start, start + VK_VCACHE_BLOCK)));
        }
        if (c.before == RESET) {
            vk_page_tracking_reset();
            vk_vcache_reset();
            EXPECT_EQ(vk_vcache_stats().entries, 0u);
        }
        if (c.left)
            put_verts(at, {-1, -1, 0, -1, 0, 1, -1, 1});
        else
            put_verts(at, {0, -1, 1, -1, 1, 1, 0, 1});
        const VkVcacheStats before = vk_vcache_stats();
        DrawInput in = {};
        in.index = {6, 4, 0, 0, 0, 0, 0, 0};
        in.instances = 1;
        in.used = 1;
        in.streams = stream;
        DrawInputResult res;
        std::vector<uint32_t> px = draw(s, in, &res);
        const VkVcacheStats after = vk_vcache_stats();
        EXPECT_EQ(res.in_place, in_place_bits(c.in_place));
        EXPECT_EQ(after.created - before.created, c.created);
        EXPECT_EQ(after.hits - before.hits, c.hits);
        EXPECT_EQ(after.refusals - before.refusals, c.refusals);
        for (uint32_t y = 0; y < H; y++)
            for (uint32_t x = 0; x < W; x++)
                ASSERT_EQ(px[y * W + x], (x < W / 2) == c.left ? 0xFF0080FFu : 0u) << x << "," << y;
    }
    EXPECT_EQ(vk_vcache_stats().bytes, VK_VCACHE_BLOCK * vk_vcache_stats().entries);
    heap_device_down(s);
}
#endif

// The upper half of strip k of eight (4 texels wide) as a triangle list
// (6 vertices) or a quad (4, in fan order).
std::vector<float> strip(int k, bool list) {
    const float x0 = -1.0f + 0.25f * (float)k, x1 = x0 + 0.25f;
    if (list) return {x0, -1, x1, -1, x1, 0, x0, -1, x1, 0, x0, 0};
    return {x0, -1, x1, -1, x1, 0, x0, 0};
}

// Draws in one pass whose vertices are copied into the ring at new offsets
// each draw: the first binds the ring, the next ones pass their place
// through the first vertex or the vertex offset and record no vertex-buffer
// binding (arrays with a first vertex, 16-bit indices in place with a base
// vertex, a converted fan). An instanced stream keeps a binding of its own,
// a program reading the vertex index gets the exact binding and no shift,
// and the draw after it binds the ring again. Each draw paints one half of
// its own strip; the other half stays clear.
TEST(VertexInput, DrawsAtNewRingOffsetsShareOneBinding) {
    heap_device_up();
    if (HasFatalFailure()) return;
    Scene s = make_scene();
    const VkPipeline instanced = make_pipeline(s.layout, kVsInstanced, INSTANCE_MOVE);
    const VkPipeline reads_index = make_pipeline(s.layout, kVsIndex, NO_SECOND);
    // Every draw's vertices at an address of their own below the heap.
    auto at = [](int k) { return kOutside + 0x1000 * (uint64_t)k; };
    auto put = [&](int k, std::vector<float> v, int junk_before) {
        std::vector<float> all(2 * junk_before, 7.0f);  // far outside the target
        all.insert(all.end(), v.begin(), v.end());
        memcpy(guest(at(k)), all.data(), all.size() * 4);
        return (uint64_t)all.size() * 4;
    };
    DrawStream streams[8][16] = {};
    auto stream = [&](int k, uint64_t bytes) -> const DrawStream* {
        streams[k][0] = {at(k), bytes, 8, 0};
        return streams[k];
    };
    const uint16_t quad16[] = {0, 1, 2, 0, 2, 3};
    memcpy(guest(kIdx + 0x40), quad16, sizeof quad16);

    auto arrays = [](uint64_t mode, uint32_t first, uint32_t count, const DrawStream* st, bool shift) {
        DrawInput in = {};
        in.index = {mode, count, 0, 0, first, 0, 0, 0};
        in.instances = 1;
        in.used = 1;
        in.vertex_shift = shift;
        in.streams = st;
        return in;
    };
    std::vector<Step> steps;
    steps.push_back({s.pipeline, arrays(4, 0, 6, stream(0, put(0, strip(0, true), 0)), true), {}, 0});
    steps.push_back({s.pipeline, arrays(4, 3, 6, stream(1, put(1, strip(2, true), 3)), true), {}, 0});
    DrawInput indexed = arrays(4, 0, 0, stream(2, put(2, strip(4, false), 1)), true);
    indexed.index = {4, 6, 1, kIdx + 0x40, 0, 1, 0, 0};
    indexed.base_vertex = 1;
    steps.push_back({s.pipeline, indexed, {}, 0});
    steps.push_back({s.pipeline, arrays(6, 0, 4, stream(3, put(3, strip(6, false), 0)), true), {}, 0});
    // Strip 1 moved to strips 1 and 3 by the two instances' records.
    DrawInput inst = arrays(4, 0, 6, stream(4, put(4, strip(1, true), 0)), true);
    const float moves[4] = {0, 0, 0.5f, 0};
    memcpy(guest(at(5)), moves, sizeof moves);
    streams[4][1] = {at(5), sizeof moves, 8, 1};
    inst.used = 3;
    inst.instances = 2;
    steps.push_back({instanced, inst, {}, 0});
    steps.push_back({reads_index, arrays(4, 0, 6, stream(6, put(6, strip(5, true), 0)), false), {}, 0});
    steps.push_back({s.pipeline, arrays(4, 0, 6, stream(7, put(7, strip(7, true), 0)), true), {}, 0});

    std::vector<uint32_t> px = draw_steps(s, steps);
    struct Want {
        const char* what;
        uint64_t commands;  // state commands the input recorded
        bool shifted;
    } const want[] = {
        {"arrays: the ring bound", 1, false},
        {"arrays from vertex 3: nothing bound", 0, true},
        {"16-bit indices in place, base vertex 1: the index buffer bound", 1, true},
        {"converted fan: its indices in the ring bound", 1, true},
        {"instanced: its own binding for the instance stream", 1, true},
        {"reads the vertex index: bound where its data is", 1, false},
        {"after it: the ring bound again", 1, true},
    };
    for (size_t i = 0; i < steps.size(); i++) {
        SCOPED_TRACE(want[i].what);
        const Step& st = steps[i];
        EXPECT_EQ(st.commands, want[i].commands);
        if (want[i].shifted) EXPECT_GT(st.res.shift, 0u);
        if (i == 5) EXPECT_EQ(st.res.shift, 0u);
        if (st.res.indexed)
            EXPECT_EQ(st.res.vertex_offset, (i == 2 ? 1 : 0) + (int32_t)st.res.shift);
        else
            EXPECT_EQ(st.res.first_vertex, st.in.index.first + st.res.shift);
    }
    EXPECT_EQ(steps[2].res.in_place, in_place_bits(1u << 31));
    // The viewport is flipped: the painted half is the lower or the upper one.
    const bool upper = px[0] != 0;
    for (uint32_t y = 0; y < H; y++)
        for (uint32_t x = 0; x < W; x++)
            ASSERT_EQ(px[y * W + x], (y < H / 2) == upper ? 0xFF0080FFu : 0u) << x << "," << y;
    vkDestroyPipeline(g_vk.dev, instanced, nullptr);
    vkDestroyPipeline(g_vk.dev, reads_index, nullptr);
    heap_device_down(s);
}

// The vertex cache serves reads in place only: not in the copy-mode program.
#ifndef CORVALE_TEST_COPY_VERTICES
// Draws reading cached ranges a few pages apart in one 64 KiB block read one
// entry: the first binds its buffer, the next ones only move their first
// vertex. A range in another block makes a second entry and binds it. Each
// draw paints the upper half of its own strip.
TEST(VertexInput, NearbyCachedRangesShareOneBinding) {
    heap_device_up();
    if (HasFatalFailure()) return;
    if (!vk_page_tracking_init()) {
        GTEST_SKIP() << "the kernel offers no written-page tracking here";
    }
    Scene s = make_scene();
    vk_page_tracking_reset();
    vk_vcache_reset();
    struct Case {
        uint64_t at;
        int strip;
        uint64_t commands;  // state commands the input recorded
    } const cases[] = {
        {kVerts, 0, 1},
        {kVerts + 0x1000, 2, 0},
        {kVerts + 0x3040, 4, 0},
        {GUEST_HEAP_BASE + 0x40000, 6, 1},
    };
    DrawStream streams[4][16] = {};
    std::vector<Step> steps;
    for (int i = 0; i < 4; i++) {
        const std::vector<float> v = strip(cases[i].strip, true);
        memcpy(guest(cases[i].at), v.data(), v.size() * 4);
        streams[i][0] = {cases[i].at, v.size() * 4, 8, 0};
        DrawInput in = {};
        in.index = {4, 6, 0, 0, 0, 0, 0, 0};
        in.instances = 1;
        in.used = 1;
        in.vertex_shift = 1;
        in.streams = streams[i];
        steps.push_back({s.pipeline, in, {}, 0});
    }
    const VkVcacheStats before = vk_vcache_stats();
    std::vector<uint32_t> px = draw_steps(s, steps);
    const VkVcacheStats after = vk_vcache_stats();
    EXPECT_EQ(after.created - before.created, 2u);
    EXPECT_EQ(after.hits - before.hits, 4u);
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(steps[i].commands, cases[i].commands);
        EXPECT_EQ(steps[i].res.in_place, 1u);
    }
    const bool upper = px[0] != 0;
    for (uint32_t y = 0; y < H; y++)
        for (uint32_t x = 0; x < W; x++) {
            const bool painted = (x * 8 / W) % 2 == 0 && (y < H / 2) == upper;
            ASSERT_EQ(px[y * W + x], painted ? 0xFF0080FFu : 0u) << x << "," << y;
        }
    heap_device_down(s);
}
#endif

}  // namespace
