// Draws end to end on the windowless lavapipe device under validation, in
// both memory modes (copies, and the heap imported): lists recorded through
// the NVN entries with programs from the translator's test assembler, vertex
// and index data and render targets over guest memory, read back exact to
// the texel where rasterisation is exact (full-target and half-target
// rectangles, flat colours, integer targets).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kernel/kernel.h"
#include "nvn/host_pools.h"
#include "nvn/host_program.h"
#include "nvn/host_texture.h"
#include "nvn/shader_jobs.h"
#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/device/vk_devlost_trace.h"
#include "nvn/vulkan/device/vk_submit.h"
#include "nvn/vulkan/draw/vk_bind_resources.h"
#include "nvn/vulkan/draw/vk_draw.h"
#include "nvn/vulkan/draw/vk_draw_input.h"
#include "nvn/vulkan/draw/vk_draw_rules.h"
#include "nvn/vulkan/draw/vk_dyn_state.h"
#include "nvn/vulkan/draw/vk_feedback.h"
#include "nvn/vulkan/draw/vk_heap_import.h"
#include "nvn/vulkan/draw/vk_pass.h"
#include "nvn/vulkan/draw/vk_upload_memo.h"
#include "nvn/vulkan/draw/vk_vertex_input.h"
#include "nvn/vulkan/exec/vk_copy_alias.h"
#include "nvn/vulkan/exec/vk_exec.h"
#include "nvn/vulkan/exec/vk_shadow_state.h"
#include "nvn/vulkan/shaders/vk_pipelines.h"
#include "nvn/vulkan/shaders/vk_programs.h"
#include "nvn/vulkan/textures/vk_texture_patch.h"
#include "nvn/vulkan/vk_calls.h"
#include "runtime/nvn/nvn_commands_fixture.h"
#include "runtime/nvn/vulkan/shaders/program_fixture.h"
#include "runtime/nvn/vulkan/textures/texture_fixture.h"
#include "support/gpu_device.h"
#include "support/guest_memory.h"
#include "support/test_files.h"
#include "support/test_output.h"

namespace {

// The device-loss trace is on for the whole program (it is read once).
const int g_devlost_trace_on = setenv("QUINTREL_VK_DEVLOST_TRACE", "1", 1);

constexpr uint32_t kRgba8 = 37, kRgba32ui = 47, kRgba32f = 46, kD32f = 52, kD32fS8 = 54;
constexpr uint64_t kCodeBytes = 0x1000;  // each shader's code size: CB1 follows

// A vertex program passing attribute 0 (a vec4) on as the position.
std::string vertex_position() {
    return program_fixture::block(0, {asm_ald(0, 0x80, 4), asm_ast(0, 0x70, 4)});
}
// A fragment program writing the first 16 bytes of uniform buffer 0 (bank 3)
// to colour target 0 (and to target 1 when two is set).
std::string fragment_flat(bool two = false) {
    AsmHeader h;
    h.colour_mask = two ? 0xFF : 0xF;
    std::vector<AsmIns> code = {asm_ldc(0, 3, 0), asm_ldc(1, 3, 4), asm_ldc(2, 3, 8), asm_ldc(3, 3, 12)};
    if (two)
        for (uint32_t i = 0; i < 4; i++) code.push_back(asm_ldc(4 + i, 3, 16 + 4 * i));
    return program_fixture::block(1, code, h);
}

// Four draws into the four column strips of a target, each with its own
// vertex buffer and fragment uniform buffer (red, green, blue, yellow).
struct Strips {
    uint64_t verts[4], ubos[4];
};
const uint32_t kStripColours[4] = {0xFF0000FFu, 0xFF00FF00u, 0xFFFF0000u, 0xFF00FFFFu};

struct Target {
    HostTexture tex;
    uint64_t object;  // the guest object holding the record
};

class VkDraw : public testing::TestWithParam<bool> {
protected:
    NvnHarness h;
    TempDir dir;
    char old_cwd[4096];
    HostProgram program = {};
    uint64_t program_object = 0;
    uint64_t ubo = 0, verts = 0;

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(gpu_device_up_in_mode(GetParam()));
        ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
        ASSERT_EQ(chdir(dir.path.c_str()), 0);  // the SPIR-V cache goes below the working folder
        guest_heap_set(64ull << 20);  // the heap covers the harness's guest memory
        program_object = make_program(vertex_position(), fragment_flat(), &program);
        ubo = h.alloc(256);
        verts = h.alloc(4096);
    }
    void TearDown() override {
        vk_flush_and_wait();
        for (auto& t : targets_made) vk_texture_release(&t->tex);
        vk_flush_and_wait();
        EXPECT_EQ(g_vk.message_logs.load(), 0u);
        shader_pending_drain();
        vk_programs_reset();
        vk_exec_reset();  // the next test starts from the bound state of a new boot
        EXPECT_EQ(chdir(old_cwd), 0);
    }

    uint64_t make_program(const std::string& vs, const std::string& fs, HostProgram* p) {
        uint64_t code[2];
        const std::string* text[2] = {&vs, &fs};
        for (int i = 0; i < 2; i++) {
            code[i] = h.alloc(2 * kCodeBytes);
            memcpy(h.at<uint8_t>(code[i]), text[i]->data(), text[i]->size());
            p->stages[i] = {code[i], 0, (uint32_t)kCodeBytes, 0};
        }
        p->stage_mask = 3;
        return h.object_of(p);
    }
    // A second program, red, beside the fixture's, green: its colour is the
    // uniform buffer's second vec4, the fixture's the first.
    uint64_t make_red_program(HostProgram* p) {
        const float colours[8] = {0, 1, 0, 1, 1, 0, 0, 1};
        memcpy(h.at<uint8_t>(ubo), colours, sizeof colours);
        AsmHeader fh;
        fh.colour_mask = 0xF;
        return make_program(vertex_position(),
                            program_fixture::block(
                                1, {asm_ldc(0, 3, 16), asm_ldc(1, 3, 20), asm_ldc(2, 3, 24), asm_ldc(3, 3, 28)}, fh),
                            p);
    }
    // A texture pool of two targets (entries 0 and 1) in guest memory, and
    // a program whose fragment stage samples its first bound texture at
    // (0, 0): TEX 2D of all four components into r0-r3, handle word 8 (byte
    // 32). Returns the sampler program's object; the pool's is *pool_object.
    HostTextureEntry pool_entries[2] = {};
    HostTexturePool texture_pool = {};
    HostProgram sampler = {};
    uint64_t make_sampler(Target* first, Target* second, uint64_t* pool_object) {
        pool_entries[0].texture = &first->tex;
        pool_entries[1].texture = &second->tex;
        texture_pool = {0, 2, 0, pool_entries};
        *pool_object = h.alloc(64);
        *h.at<HostTexturePool*>(*pool_object) = &texture_pool;
        nvn_record_enter(NVN_RECORD_TEXTURE_POOL, &texture_pool);
        AsmHeader fh;
        fh.colour_mask = 0xF;
        const AsmIns tex = asm_top(0xc038).rd(0).ra(255).rb(255).bits(29, 2, 1).bits(31, 4, 0xF).bits(36, 13, 8);
        return make_program(vertex_position(), program_fixture::block(1, {tex}, fh), &sampler);
    }
    // A target over zeroed guest storage (texel_bytes 0: without storage).
    Target* target(uint32_t format, uint32_t w, uint32_t hgt, uint32_t levels = 1, uint32_t texel_bytes = 4) {
        targets_made.push_back(std::make_unique<Target>());
        Target* t = targets_made.back().get();
        TextureDesc d;
        d.format = format, d.width = w, d.height = hgt, d.levels = levels;
        // Block-linear storage rounds up to whole blocks: generous room.
        uint64_t storage = texel_bytes ? h.alloc((uint64_t)w * hgt * texel_bytes * 2 + 0x20000) : 0;
        t->tex = make_texture(d, storage);
        t->object = h.alloc(64);
        *h.at<HostTexture*>(t->object) = &t->tex;
        nvn_record_enter(NVN_RECORD_TEXTURE, &t->tex);
        return t;
    }
    std::vector<std::unique_ptr<Target>> targets_made;

    // Records one list and submits it.
    void submit(const std::function<void(GuestCb&)>& calls) { submit_calls(h, calls); }
    // The state of a flat draw into the targets: the program, vertex input
    // from verts (vec4 positions), uniform buffer 0 of the fragment stage.
    void bind(GuestCb& cb, std::vector<Target*> colour, Target* depth, uint32_t w, uint32_t hgt) {
        uint64_t colours = h.alloc(64);
        for (size_t i = 0; i < colour.size(); i++) h.at<uint64_t>(colours)[i] = colour[i]->object;
        cb.call("nvnCommandBufferSetRenderTargets", {colour.size(), colours, 0, depth ? depth->object : 0, 0});
        cb.call("nvnCommandBufferSetViewport", {0, 0, w, hgt});
        cb.call("nvnCommandBufferBindProgram", {program_object, 3});
        uint64_t attrib = h.alloc(16), stream = h.alloc(16);
        *h.at<uint32_t>(attrib) = kRgba32f;  // stream 0, offset 0
        h.at<uint32_t>(stream)[0] = 16;
        cb.call("nvnCommandBufferBindVertexAttribState", {1, attrib});
        cb.call("nvnCommandBufferBindVertexStreamState", {1, stream});
        cb.call("nvnCommandBufferBindVertexBuffer", {0, verts, 4096});
        cb.call("nvnCommandBufferBindUniformBuffer", {NVN_STAGE_FRAGMENT, 0, ubo, 256});
    }
    // Zeros drawn over the whole target, with vertices and a uniform buffer
    // of its own.
    void blank(Target* t, uint32_t w, uint32_t hgt) {
        uint64_t at = h.alloc(256), zeros = h.alloc(256);
        put_verts(at, {-1, -1, 1, -1, -1, 1, 1, 1});
        submit([&](GuestCb& cb) {
            bind(cb, {t}, nullptr, w, hgt);
            cb.call("nvnCommandBufferBindVertexBuffer", {0, at, 256});
            cb.call("nvnCommandBufferBindUniformBuffer", {NVN_STAGE_FRAGMENT, 0, zeros, 256});
            cb.call("nvnCommandBufferDrawArrays", {5, 0, 4});
        });
    }
    void put_verts(uint64_t at, std::initializer_list<float> xy) {
        std::vector<float> v;
        for (auto it = xy.begin(); it != xy.end(); it += 2) v.insert(v.end(), {it[0], it[1], 0.0f, 1.0f});
        memcpy(h.at<uint8_t>(at), v.data(), v.size() * 4);
    }
    // A whole-target quad in verts drawn green, and a uniform buffer of its
    // own holding red.
    uint64_t green_quad_and_red() {
        put_verts(verts, {-1, -1, 1, -1, -1, 1, 1, 1});
        put_colour(0, 1, 0, 1);
        const uint64_t red = h.alloc(256);
        const float rgba[4] = {1, 0, 0, 1};
        memcpy(h.at<uint8_t>(red), rgba, sizeof rgba);
        return red;
    }
    void put_colour(float r, float g, float b, float a) {
        float c[4] = {r, g, b, a};
        memcpy(h.at<uint8_t>(ubo), c, 16);
    }
    Strips strips() {
        Strips st;
        const float rgba[4][4] = {{1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}, {1, 1, 0, 1}};
        for (int i = 0; i < 4; i++) {
            float x0 = -1.0f + 0.5f * (float)i, x1 = x0 + 0.5f;
            st.verts[i] = h.alloc(256);
            put_verts(st.verts[i], {x0, -1, x1, -1, x0, 1, x1, 1});
            st.ubos[i] = h.alloc(256);
            memcpy(h.at<uint8_t>(st.ubos[i]), rgba[i], 16);
        }
        return st;
    }
    // One submission drawing the first strips with the program (0: the
    // fixture's); answers the descriptor sets it wrote.
    uint64_t strips_drawn(Target* t, const Strips& st, int draws, uint64_t with = 0) {
        const uint64_t before = vk_bind_stats().sets_written;
        submit([&](GuestCb& cb) {
            bind(cb, {t}, nullptr, 16, 16);
            if (with) cb.call("nvnCommandBufferBindProgram", {with, 3});
            for (int i = 0; i < draws; i++) {
                cb.call("nvnCommandBufferBindVertexBuffer", {0, st.verts[i], 256});
                cb.call("nvnCommandBufferBindUniformBuffer", {NVN_STAGE_FRAGMENT, 0, st.ubos[i], 256});
                cb.call("nvnCommandBufferDrawArrays", {5, 0, 4});
            }
        });
        vk_flush_and_wait();
        return vk_bind_stats().sets_written - before;
    }
    void expect_strips(const Target* t) {
        std::vector<uint32_t> px = texels(t);
        for (uint32_t y = 0; y < 16; y++)
            for (uint32_t x = 0; x < 16; x++) ASSERT_EQ(px[y * 16 + x], kStripColours[x / 4]) << x << "," << y;
    }
    std::vector<uint32_t> texels(const Target* t, uint32_t level = 0, uint32_t bytes = 4) {
        std::vector<uint8_t> b = read_level(t->tex.backend, VK_IMAGE_ASPECT_COLOR_BIT, level, 0, bytes);
        std::vector<uint32_t> out(b.size() / 4);
        memcpy(out.data(), b.data(), b.size());
        return out;
    }
};

uint32_t rgba8(uint32_t r, uint32_t g, uint32_t b, uint32_t a) { return r | g << 8 | b << 16 | a << 24; }

// Every mode of the table drawn as the left half of the target: what is
// drawn paints the half in the case's colour, what is dropped leaves the
// colour before it; the right half is never touched.
TEST_P(VkDraw, ModesAsOneTable) {
    constexpr uint32_t W = 32, H = 16;
    Target* t = target(kRgba8, W, H);
    blank(t, W, H);
    // Left half, x from -1 to 0: a strip order and its corners.
    const uint64_t strip = verts, tris = verts + 256, loop = verts + 512;
    put_verts(strip, {-1, -1, 0, -1, -1, 1, 0, 1});
    put_verts(tris, {-1, -1, 0, -1, 0, 1, -1, -1, 0, 1, -1, 1});
    put_verts(loop, {-1, -1, 0, -1, 0, 1, -1, 1});  // a fan / quad / polygon order
    uint64_t idx = h.alloc(256);
    const uint16_t tri16[] = {0, 1, 2, 0, 2, 3};
    memcpy(h.at<uint8_t>(idx + 1), tri16, sizeof tri16);  // odd address: copied
    memcpy(h.at<uint8_t>(idx + 64), tri16, sizeof tri16);  // aligned: in place with the import
    const uint8_t strip8[] = {0, 1, 3, 0xFF, 1, 2, 3};
    memcpy(h.at<uint8_t>(idx + 128), strip8, sizeof strip8);
    const uint8_t tri8[] = {0, 1, 2, 0, 2, 3};
    memcpy(h.at<uint8_t>(idx + 160), tri8, sizeof tri8);
    struct Case {
        const char* what;
        uint64_t base;   // vertex data
        bool elements;
        uint64_t mode, count, type, index_at;
        uint32_t cull;   // polygon state's cull value
        bool restart;
        bool drawn;
    } cases[] = {
        {"triangles", tris, false, 4, 6, 0, 0, 0, false, true},
        {"strip", strip, false, 5, 4, 0, 0, 0, false, true},
        {"fan of 4 (converted)", loop, false, 6, 4, 0, 0, 0, false, true},
        {"quads (converted)", loop, false, 7, 4, 0, 0, 0, false, true},
        {"polygon (converted)", loop, false, 9, 4, 0, 0, 0, false, true},
        {"line loop: dropped", loop, false, 2, 4, 0, 0, 0, false, false},
        {"quad strip: dropped", loop, false, 8, 4, 0, 0, 0, false, false},
        {"mode 10: dropped", loop, false, 10, 4, 0, 0, 0, false, false},
        {"both faces culled: dropped", tris, false, 4, 6, 0, 0, 3, false, false},
        {"16-bit at an odd address", loop, true, 4, 6, 1, idx + 1, 0, false, true},
        {"16-bit aligned", loop, true, 4, 6, 1, idx + 64, 0, false, true},
        {"8-bit strip with restart", loop, true, 5, 7, 0, idx + 128, 0, true, true},
        {"8-bit triangles", loop, true, 4, 6, 0, idx + 160, 0, false, true},
    };
    uint32_t expect = 0;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        n++;
        put_colour((float)n / 255.0f, (float)(2 * n) / 255.0f, 0.0f, 1.0f);
        uint64_t polygon = h.alloc(16);
        h.at<uint8_t>(polygon)[0] = (uint8_t)c.cull;
        VkDrawStats before = vk_draw_stats();
        submit([&](GuestCb& cb) {
            bind(cb, {t}, nullptr, W, H);
            cb.call("nvnCommandBufferBindVertexBuffer", {0, c.base, 256});
            cb.call("nvnCommandBufferBindPolygonState", {polygon});
            cb.call("nvnCommandBufferSetPrimitiveRestart", {c.restart ? 1u : 0u, 0xFF});
            if (c.elements)
                cb.call("nvnCommandBufferDrawElements", {c.mode, c.type, c.count, c.index_at});
            else
                cb.call("nvnCommandBufferDrawArrays", {c.mode, 0, c.count});
        });
        VkDrawStats after = vk_draw_stats();
        EXPECT_EQ(after.draws - before.draws, c.drawn ? 1u : 0u);
        EXPECT_EQ(after.skipped - before.skipped, c.drawn ? 0u : 1u);
        if (c.drawn) expect = rgba8((uint32_t)n, (uint32_t)(2 * n), 0, 255);
        std::vector<uint32_t> px = texels(t);
        for (uint32_t y = 0; y < H; y++)
            for (uint32_t x = 0; x < W; x++)
                ASSERT_EQ(px[y * W + x], x < W / 2 ? expect : 0u) << x << "," << y;
    }
}

// Lines still draw while both faces are culled; 0 instances draw one; a fan
// of 5 draws 9 indices.
TEST_P(VkDraw, CulledTrianglesOnlyAndCounts) {
    Target* t = target(kRgba8, 16, 16);
    put_verts(verts, {-1, -1, 1, -1, 1, 1, 0, 1.5f, -1, 1});
    put_colour(1, 1, 1, 1);
    uint64_t polygon = h.alloc(16);
    h.at<uint8_t>(polygon)[0] = 3;
    VkDrawStats before = vk_draw_stats();
    submit([&](GuestCb& cb) {
        bind(cb, {t}, nullptr, 16, 16);
        cb.call("nvnCommandBufferDrawArrays", {6, 0, 5});                     // fan of 5
        cb.call("nvnCommandBufferDrawArraysInstanced", {6, 0, 5, 0, 0});      // 0 instances
        cb.call("nvnCommandBufferBindPolygonState", {polygon});
        cb.call("nvnCommandBufferDrawArrays", {4, 0, 3});  // culled
        cb.call("nvnCommandBufferDrawArrays", {1, 0, 2});  // lines
    });
    VkDrawStats after = vk_draw_stats();
    EXPECT_EQ(after.draws - before.draws, 3u);
    EXPECT_EQ(after.skipped - before.skipped, 1u);
    EXPECT_EQ(after.last_skip, (uint64_t)DRAW_SKIP_BOTH_CULLED);
    EXPECT_EQ(vk_index_convert_count(6, 5), 9u);
    // The fan covers the whole target.
    std::vector<uint32_t> px = texels(t);
    for (uint32_t i = 0; i < 16 * 16; i++) ASSERT_EQ(px[i], 0xFFFFFFFFu) << i;
}

// The same rectangle from vertices read in place (heap imported), from the
// upload memo (a second draw of the same range in the same submission) and
// copied into the ring (QUINTREL_VK_COPY_VERTICES is read once, so the copy
// path is the Copies mode) gives one image.
TEST_P(VkDraw, InPlaceCacheAndRingCopyGiveOneImage) {
    constexpr uint32_t W = 24, H = 24;
    Target* t = target(kRgba8, W, H);
    blank(t, W, H);
    put_verts(verts, {-1, -1, 0, -1, -1, 0, 0, 0});  // the lower-left quarter in NDC
    put_colour(0, 1, 0, 1);
    VkInputStats in0 = vk_input_stats();
    VkUploadStats up0 = vk_upload_stats();
    submit([&](GuestCb& cb) {
        bind(cb, {t}, nullptr, W, H);
        cb.call("nvnCommandBufferDrawArrays", {5, 0, 4});
        cb.call("nvnCommandBufferDrawArrays", {5, 0, 4});
    });
    VkInputStats in1 = vk_input_stats();
    VkUploadStats up1 = vk_upload_stats();
    if (vk_heap_buffer()) {
        EXPECT_EQ(in1.in_place - in0.in_place, 2u);
    } else {
        EXPECT_EQ(in1.copies - in0.copies, 2u);
        EXPECT_GE(up1.hits - up0.hits, 1u);  // the second draw re-uses the first copy
    }
    std::vector<uint32_t> px = texels(t);
    uint32_t inside = 0;
    for (uint32_t y = 0; y < H; y++)
        for (uint32_t x = 0; x < W; x++) {
            bool lit = px[y * W + x] == 0xFF00FF00u;
            EXPECT_TRUE(lit || px[y * W + x] == 0u) << x << "," << y << " " << std::hex << px[y * W + x];
            if (lit) {
                inside++;
                EXPECT_LT(x, W / 2);
            }
        }
    EXPECT_EQ(inside, W * H / 4);  // one quarter, whichever way the origin lies
}

// A depth target that is a copy alias of another (a whole copy not made
// yet) is settled before a draw renders into it: a draw writing depth keeps
// the source's contents where it does not draw, a draw only testing depth
// tests against the source's contents. The source keeps its own.
TEST_P(VkDraw, DrawSettlesTheDepthTargetsCopyAlias) {
    constexpr uint32_t W = 16, H = 16;
    constexpr uint8_t kLess = 2, kAlways = 8;
    struct Case {
        const char* name;
        uint8_t depth_write, func;
        float left, right;  // the target's depth after the draw
        bool colour_drawn;
    } cases[] = {
        {"depth write", 1, kAlways, 0.5f, 0.25f, true},
        {"depth test only", 0, kLess, 0.25f, 0.25f, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Target* colour = target(kRgba8, W, H);
        Target* src = target(kD32f, W, H, 1, 0);
        Target* dst = target(kD32f, W, H, 1, 0);
        blank(colour, W, H);
        submit([&](GuestCb& cb) {
            cb.call("nvnCommandBufferSetRenderTargets", {0, 0, 0, src->object, 0});
            cb.call("nvnCommandBufferClearDepthStencil", {1, 0, 0}, {0.25f});
            cb.call("nvnCommandBufferSetRenderTargets", {0, 0, 0, dst->object, 0});
            cb.call("nvnCommandBufferClearDepthStencil", {1, 0, 0}, {0.75f});
        });
        vk_flush_and_wait();
        ASSERT_TRUE(vk_copy_alias_add(&src->tex, &dst->tex));
        uint64_t ds = h.alloc(8);
        const uint8_t state[8] = {1, c.depth_write, c.func, 0, 0x88, 0x11, 0x11, 0x11};
        memcpy(h.at<uint8_t>(ds), state, 8);
        const uint64_t at = h.alloc(256);
        put_verts(at, {-1, -1, 0, -1, -1, 1, 0, 1});  // the left half, depth 0.5
        put_colour(1, 0, 0, 1);
        submit([&](GuestCb& cb) {
            bind(cb, {colour}, dst, W, H);
            cb.call("nvnCommandBufferBindDepthStencilState", {ds});
            cb.call("nvnCommandBufferBindVertexBuffer", {0, at, 256});
            cb.call("nvnCommandBufferDrawArrays", {5, 0, 4});
        });
        vk_flush_and_wait();
        EXPECT_EQ(vk_copy_alias_count(), 0);
        std::vector<uint8_t> d = read_level(dst->tex.backend, VK_IMAGE_ASPECT_DEPTH_BIT, 0, 0, 4);
        std::vector<uint8_t> s = read_level(src->tex.backend, VK_IMAGE_ASPECT_DEPTH_BIT, 0, 0, 4);
        std::vector<uint32_t> px = texels(colour);
        ASSERT_EQ(d.size(), W * H * 4);
        ASSERT_EQ(s.size(), W * H * 4);
        for (uint32_t y = 0; y < H; y++)
            for (uint32_t x = 0; x < W; x++) {
                const uint32_t i = y * W + x;
                float dv, sv;
                memcpy(&dv, &d[i * 4], 4);
                memcpy(&sv, &s[i * 4], 4);
                const bool left = x < W / 2;
                ASSERT_EQ(dv, left ? c.left : c.right) << x << "," << y;
                ASSERT_EQ(sv, 0.25f) << x << "," << y;
                ASSERT_EQ(px[i], left && c.colour_drawn ? 0xFF0000FFu : 0u) << x << "," << y;
            }
        submit([&](GuestCb& cb) {
            const uint8_t off[8] = {0, 1, 2, 0, 0x88, 0x11, 0x11, 0x11};
            memcpy(h.at<uint8_t>(ds), off, 8);
            cb.call("nvnCommandBufferBindDepthStencilState", {ds});
            cb.call("nvnCommandBufferSetRenderTargets", {0, 0, 0, 0, 0});
        });
    }
}

// A draw tests and writes the stencil of a pass with a stencil target: a
// left-half quad writes 1 (always passing, replacing), then a whole quad
// with the stencil equal to 1 paints red over the left half alone.
TEST_P(VkDraw, DrawsTestTheStencilOfAPassWithAStencilTarget) {
    constexpr uint32_t W = 16, H = 16;
    Target* colour = target(kRgba8, W, H);
    Target* depth = target(kD32fS8, W, H, 1, 0);
    blank(colour, W, H);
    const uint64_t red = green_quad_and_red();
    const uint64_t left = h.alloc(256), ds = h.alloc(8);
    put_verts(left, {-1, -1, 0, -1, -1, 1, 0, 1});
    // Depth off; stencil on. Functions: 8 always, 3 equal; ops per face
    // (fail, depth-fail, pass): 1 keep, 4 replace.
    const uint8_t write[8] = {0, 0, 8, 1, 0x88, 0x11, 0x14, 0x41};
    const uint8_t test[8] = {0, 0, 8, 1, 0x33, 0x11, 0x11, 0x11};
    submit([&](GuestCb& cb) {
        bind(cb, {colour}, depth, W, H);
        cb.call("nvnCommandBufferClearDepthStencil", {1, 0, 0xFF}, {1.0f});
        cb.call("nvnCommandBufferSetStencilRef", {3, 1});
        cb.call("nvnCommandBufferSetStencilMask", {3, 0xFF});
        cb.call("nvnCommandBufferSetStencilValueMask", {3, 0xFF});
        memcpy(h.at<uint8_t>(ds), write, 8);
        cb.call("nvnCommandBufferBindDepthStencilState", {ds});
        cb.call("nvnCommandBufferBindVertexBuffer", {0, left, 256});
        cb.call("nvnCommandBufferDrawArrays", {5, 0, 4});
    });
    vk_flush_and_wait();
    submit([&](GuestCb& cb) {
        memcpy(h.at<uint8_t>(ds), test, 8);
        cb.call("nvnCommandBufferBindDepthStencilState", {ds});
        cb.call("nvnCommandBufferBindVertexBuffer", {0, verts, 4096});
        cb.call("nvnCommandBufferBindUniformBuffer", {NVN_STAGE_FRAGMENT, 0, red, 256});
        cb.call("nvnCommandBufferDrawArrays", {5, 0, 4});
    });
    vk_flush_and_wait();
    const std::vector<uint32_t> px = texels(colour);
    ASSERT_EQ(px.size(), (size_t)W * H);
    for (uint32_t y = 0; y < H; y++)
        for (uint32_t x = 0; x < W; x++) ASSERT_EQ(px[y * W + x], x < W / 2 ? 0xFF0000FFu : 0u) << x << "," << y;
    submit([&](GuestCb& cb) {
        const uint8_t off[8] = {0, 1, 2, 0, 0x88, 0x11, 0x11, 0x11};
        memcpy(h.at<uint8_t>(ds), off, 8);
        cb.call("nvnCommandBufferBindDepthStencilState", {ds});
        cb.call("nvnCommandBufferSetRenderTargets", {0, 0, 0, 0, 0});
    });
}

// An integer target receives the shader's words exactly.
TEST_P(VkDraw, IntegerTargetGetsExactWords) {
    Target* t = target(kRgba32ui, 8, 8, 1, 16);
    put_verts(verts, {-1, -1, 1, -1, -1, 1, 1, 1});
    const uint32_t words[4] = {1, 0x12345678u, 0xFFFFFFFFu, 7};
    memcpy(h.at<uint8_t>(ubo), words, 16);
    submit([&](GuestCb& cb) {
        bind(cb, {t}, nullptr, 8, 8);
        cb.call("nvnCommandBufferDrawArrays", {5, 0, 4});
    });
    std::vector<uint32_t> px = texels(t, 0, 16);
    ASSERT_EQ(px.size(), 8u * 8u * 4u);
    for (uint32_t i = 0; i < 64; i++)
        for (int c = 0; c < 4; c++) ASSERT_EQ(px[i * 4 + c], words[c]) << i << " channel " << c;
}

// A draw's shader options follow every input they are made from, though
// the renderer keeps them from one draw to the next: a draw that changes one
// input (an attribute's format, the attribute count, a target's format, the
// depth mode, the origin) between two draws of the first state draws with
// a program of its own, and the draw after it with the first program again.
TEST_P(VkDraw, EachShaderOptionInputGetsItsOwnProgram) {
    Target* t = target(kRgba8, 8, 8);
    Target* words = target(kRgba32ui, 8, 8, 1, 16);
    put_verts(verts, {-1, -1, 1, -1, -1, 1, 1, 1});
    put_colour(0, 1, 0, 1);
    const uint64_t uint_attribs = h.alloc(16);
    h.at<uint32_t>(uint_attribs)[0] = kRgba32ui;  // an unsigned attribute: stream 0, offset 0
    const uint64_t float_and_uint = h.alloc(16);
    h.at<uint32_t>(float_and_uint)[0] = kRgba32f;
    h.at<uint32_t>(float_and_uint)[1] = kRgba32ui;
    const uint64_t word_targets = h.alloc(16);
    *h.at<uint64_t>(word_targets) = words->object;
    struct Case {
        const char* name;
        const char* device_call;  // a device mode set to 1 for the changed draw, or null
        std::function<void(GuestCb&)> change;
    };
    const Case cases[] = {
        {"attribute format", nullptr,
         [&](GuestCb& cb) { cb.call("nvnCommandBufferBindVertexAttribState", {1, uint_attribs}); }},
        {"attribute count", nullptr,
         [&](GuestCb& cb) { cb.call("nvnCommandBufferBindVertexAttribState", {2, float_and_uint}); }},
        {"target format", nullptr,
         [&](GuestCb& cb) { cb.call("nvnCommandBufferSetRenderTargets", {1, word_targets, 0, 0, 0}); }},
        {"depth mode", "nvnDeviceSetDepthMode", nullptr},
        {"origin", "nvnDeviceSetWindowOriginMode", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto draw = [&](bool changed) {
            if (c.device_call) h.call(c.device_call, {0, changed ? 1u : 0u});
            submit([&](GuestCb& cb) {
                bind(cb, {t}, nullptr, 8, 8);
                if (changed && c.change) c.change(cb);
                cb.call("nvnCommandBufferDrawArrays", {5, 0, 4});
            });
            vk_flush_and_wait();
            return g_vk_pass.last_program;  // the program of the submission's draw
        };
        const void* first = draw(false);
        ASSERT_NE(first, nullptr);
        const void* other = draw(true);
        EXPECT_NE(other, nullptr);
        EXPECT_NE(other, first);
        EXPECT_EQ(draw(false), first);
    }
    for (uint32_t p : texels(t)) ASSERT_EQ(p, 0xFF00FF00u);
}

// A draw's program follows each thing it is looked up by, though the
// renderer keeps the last draw's: between two draws of the first record, the
// bound record initialized again in place with its vertex or fragment code
// elsewhere, or another depth mode or origin, draws with a program of its
// own, the record without a fragment stage is skipped, and the draw after it
// has the first program again. A reset of the program table between two
// draws of one record makes the program again. Each case runs with the state
// bound before every draw, and with the draws after the first alone (the
// state's stamp unchanged: only the inputs read outside the state differ).
TEST_P(VkDraw, EachProgramInputIsFollowed) {
    Target* t = target(kRgba8, 8, 8);
    put_verts(verts, {-1, -1, 1, -1, -1, 1, 1, 1});
    put_colour(0, 1, 0, 1);
    const HostProgram first_record = program;
    HostProgram moved = {};
    make_program(vertex_position(), fragment_flat(), &moved);  // the same code at other addresses
    struct Case {
        const char* name;
        std::function<void(bool)> set;  // the changed input (true) or the first one back (false)
        bool drawn;
    };
    const int v = NVN_STAGE_VERTEX, f = NVN_STAGE_FRAGMENT;
    const Case cases[] = {
        {"vertex code", [&](bool on) { program.stages[v] = (on ? moved : first_record).stages[v]; }, true},
        {"fragment code", [&](bool on) { program.stages[f] = (on ? moved : first_record).stages[f]; }, true},
        {"stage mask", [&](bool on) { program.stage_mask = on ? 1u << v : first_record.stage_mask; }, false},
        {"depth mode", [&](bool on) { h.call("nvnDeviceSetDepthMode", {0, on ? 1u : 0u}); }, true},
        {"origin", [&](bool on) { h.call("nvnDeviceSetWindowOriginMode", {0, on ? 1u : 0u}); }, true},
    };
    // The program of one submitted draw, null when the draw was skipped.
    auto draw = [&](bool bound) -> const void* {
        const uint64_t before = vk_draw_stats().draws;
        submit([&](GuestCb& cb) {
            if (bound) bind(cb, {t}, nullptr, 8, 8);
            cb.call("nvnCommandBufferDrawArrays", {5, 0, 4});
        });
        vk_flush_and_wait();
        return vk_draw_stats().draws > before ? g_vk_pass.last_program : nullptr;
    };
    for (bool bound : {true, false}) {
        SCOPED_TRACE(bound ? "bound" : "draws alone");
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const void* first = draw(true);
            ASSERT_NE(first, nullptr);
            const uint64_t stamp = g_vk_state.stamp;
            c.set(true);
            const void* other = draw(bound);
            if (!bound) ASSERT_EQ(g_vk_state.stamp, stamp);
            if (c.drawn) {
                EXPECT_NE(other, nullptr);
                EXPECT_NE(other, first);
            } else {
                EXPECT_EQ(other, nullptr);
            }
            c.set(false);
            EXPECT_EQ(draw(bound), first);
        }
        ASSERT_NE(draw(true), nullptr);
        const uint64_t made = vk_program_counts().programs;
        ASSERT_NE(draw(bound), nullptr);
        EXPECT_EQ(vk_program_counts().programs, made);
        shader_pending_drain();
        vk_programs_reset();
        ASSERT_NE(draw(bound), nullptr);
        EXPECT_EQ(vk_program_counts().programs, made + 1);
    }
    for (uint32_t p : texels(t)) ASSERT_EQ(p, 0xFF00FF00u);
}

// A stage's constant bank 1 lies right after its code, as long as the bound
// record's code size says: a record whose vertex or fragment code size is
// written again in place (the same code, so the same program) between two
// draws with nothing else bound reads the bank from the new place, and from
// the first again when the size is put back; so does the second of two
// draws in one submission bound to another record. The colour comes from the
// stage's bank 1 (the vertex stage passes it on as input 0).
TEST_P(VkDraw, EachDrawReadsBankOneAfterTheRecordsCodeSize) {
    Target* t = target(kRgba8, 8, 8);
    put_verts(verts, {-1, -1, 1, -1, -1, 1, 1, 1});
    AsmHeader fh;
    fh.colour_mask = 0xF;
    const std::vector<AsmIns> bank_one = {asm_ldc(4, 1, 0), asm_ldc(5, 1, 4), asm_ldc(6, 1, 8), asm_ldc(7, 1, 12)};
    std::vector<AsmIns> vertex = {asm_ald(0, 0x80, 4), asm_ast(0, 0x70, 4)};
    vertex.insert(vertex.end(), bank_one.begin(), bank_one.end());
    vertex.push_back(asm_ast(4, 0x80, 4));
    const std::vector<AsmIns> passed_on = {asm_ipa(0, 0x80, 0), asm_ipa(1, 0x84, 0), asm_ipa(2, 0x88, 0),
                                           asm_ipa(3, 0x8c, 0)};
    struct Case {
        const char* name;
        int stage;
        std::string vs, fs;
    };
    const Case cases[] = {
        {"vertex", NVN_STAGE_VERTEX, program_fixture::block(0, vertex), program_fixture::block(1, passed_on, fh)},
        {"fragment", NVN_STAGE_FRAGMENT, vertex_position(),
         program_fixture::block(1, {asm_ldc(0, 1, 0), asm_ldc(1, 1, 4), asm_ldc(2, 1, 8), asm_ldc(3, 1, 12)}, fh)},
    };
    const uint32_t shorter = (uint32_t)kCodeBytes / 2;
    const float green[4] = {0, 1, 0, 1}, red[4] = {1, 0, 0, 1};
    auto draw = [&](bool bound) {
        submit([&](GuestCb& cb) {
            if (bound) bind(cb, {t}, nullptr, 8, 8);
            cb.call("nvnCommandBufferDrawArrays", {5, 0, 4});
        });
        vk_flush_and_wait();
        return texels(t)[0];
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        program_object = make_program(c.vs, c.fs, &program);
        HostProgramStage& st = program.stages[c.stage];
        memcpy(h.at<uint8_t>(st.code + kCodeBytes), green, sizeof green);
        memcpy(h.at<uint8_t>(st.code + shorter), red, sizeof red);
        EXPECT_EQ(draw(true), 0xFF00FF00u);
        const void* first = g_vk_pass.last_program;
        const uint64_t stamp = g_vk_state.stamp;
        st.code_size = shorter;
        EXPECT_EQ(draw(false), 0xFF0000FFu);
        EXPECT_EQ(g_vk_state.stamp, stamp);
        EXPECT_EQ(g_vk_pass.last_program, first);
        st.code_size = (uint32_t)kCodeBytes;
        EXPECT_EQ(draw(false), 0xFF00FF00u);

        // Within one submission: the second of two records, the same code
        // under another size or other code with red after it, draws from
        // its own bank 1.
        HostProgram resized = program, moved = {};
        resized.stages[c.stage].code_size = shorter;
        const uint64_t resized_object = h.object_of(&resized);
        const uint64_t moved_object = make_program(c.vs, c.fs, &moved);
        memcpy(h.at<uint8_t>(moved.stages[c.stage].code + kCodeBytes), red, sizeof red);
        const struct {
            const char* what;
            uint64_t first, second;
            uint32_t texel;
        } pairs[] = {
            {"then shorter", program_object, resized_object, 0xFF0000FFu},
            {"shorter first", resized_object, program_object, 0xFF00FF00u},
            {"then other code", program_object, moved_object, 0xFF0000FFu},
            {"other code first", moved_object, program_object, 0xFF00FF00u},
        };
        for (const auto& pair : pairs) {
            submit([&](GuestCb& cb) {
                bind(cb, {t}, nullptr, 8, 8);
                for (uint64_t object : {pair.first, pair.second}) {
                    cb.call("nvnCommandBufferBindProgram", {object, 3});
                    cb.call("nvnCommandBufferDrawArrays", {5, 0, 4});
                }
            });
            vk_flush_and_wait();
            EXPECT_EQ(texels(t)[0], pair.texel) << pair.what;
        }
    }
}

// Draws of one pass with no state written between them keep the last
// one's pipeline only for the same topology class: in a list of strip,
// strip, lines, strip (a fresh table), the lines make a pipeline of their
// own and the last strip finds its first one again.
TEST_P(VkDraw, KeptPipelineFollowsTheTopology) {
    Target* t = target(kRgba8, 8, 8);
    put_verts(verts, {-1, -1, 1, -1, -1, 1, 1, 1});
    put_colour(0, 1, 0, 1);
    shader_pending_drain();
    vk_programs_reset();
    const uint64_t created = vk_pipeline_counts().created, drawn = vk_draw_stats().draws;
    const uint64_t passes = g_vk_pass.passes;
    const uint64_t strip = 5, lines = 1;
    submit([&](GuestCb& cb) {
        bind(cb, {t}, nullptr, 8, 8);
        for (uint64_t mode : {strip, strip, lines, strip}) cb.call("nvnCommandBufferDrawArrays", {mode, 0, 4});
    });
    vk_flush_and_wait();
    EXPECT_EQ(vk_draw_stats().draws, drawn + 4);
    EXPECT_EQ(g_vk_pass.passes, passes + 1);
    EXPECT_EQ(vk_pipeline_counts().created, created + 2);
    for (uint32_t p : texels(t)) ASSERT_EQ(p, 0xFF00FF00u);
}

// A pass takes the render scale of its first target and marks it uneven
// when the two scales differ by more than 1%: the draws look at the
// render-scale rule in such a pass alone. The target is a scalable one
// (16:9, render-target flag), made at each case's render scale.
TEST_P(VkDraw, APassMarksAnUnevenRenderScale) {
    put_verts(verts, {-1, -1, 1, -1, -1, 1, 1, 1});
    put_colour(0, 1, 0, 1);
    struct Case {
        float x, y;
        bool uneven;
    };
    const Case cases[] = {{1.0f, 1.0f, false}, {1.5f, 1.0f, true},    {1.0f, 1.5f, true},
                          {1.5f, 1.5f, false}, {1.005f, 1.0f, false}, {1.0f, 0.5f, true}};
    for (const Case& c : cases) {
        vk_render_scale_set(c.x, c.y);
        Target* t = target(kRgba8, 64, 36);
        t->tex.flags |= 8;
        const uint64_t passes = g_vk_pass.passes;
        submit([&](GuestCb& cb) {
            bind(cb, {t}, nullptr, 64, 36);
            cb.call("nvnCommandBufferDrawArrays", {5, 0, 4});
        });
        vk_flush_and_wait();
        vk_render_scale_set(1.0f, 1.0f);
        EXPECT_EQ(g_vk_pass.passes, passes + 1) << c.x << " " << c.y;
        EXPECT_EQ(g_vk_pass.scale_x, c.x) << c.x << " " << c.y;
        EXPECT_EQ(g_vk_pass.scale_y, c.y) << c.x << " " << c.y;
        EXPECT_EQ(g_vk_pass.uneven != 0, c.uneven) << c.x << " " << c.y;
    }
}

// A program bound between two draws of one pass, with the same topology,
// draws with a pipeline of its own: green from the first program, then red
// from the second over it.
TEST_P(VkDraw, AProgramBoundWithinAPassDrawsWithItsOwnPipeline) {
    Target* t = target(kRgba8, 8, 8);
    put_verts(verts, {-1, -1, 1, -1, -1, 1, 1, 1});
    HostProgram second = {};
    const uint64_t second_object = make_red_program(&second);
    const uint64_t drawn = vk_draw_stats().draws, passes = g_vk_pass.passes;
    submit([&](GuestCb& cb) {
        bind(cb, {t}, nullptr, 8, 8);
        cb.call("nvnCommandBufferBindProgram", {program_object, 3});
        cb.call("nvnCommandBufferDrawArrays", {5, 0, 4});
        cb.call("nvnCommandBufferBindProgram", {second_object, 3});
        cb.call("nvnCommandBufferDrawArrays", {5, 0, 4});
    });
    vk_flush_and_wait();
    EXPECT_EQ(vk_draw_stats().draws, drawn + 2);
    EXPECT_EQ(g_vk_pass.passes, passes + 1);
    for (uint32_t p : texels(t)) ASSERT_EQ(p, 0xFF0000FFu);
}

// A program chosen after another takes its own texture slots: in one pass
// the flat program draws green, then a program whose fragment shader samples
// texture slot 0 (a blue texture through the texture pool) draws over it; and
// the flat program after it again draws green over a target of its own.
// Then the same two draws with slot 0 naming the target itself: the sampler
// reads a snapshot of the flat program's red.
TEST_P(VkDraw, AProgramChosenInAPassSamplesItsOwnTextures) {
    Target* blue = target(kRgba8, 4, 4);
    Target* t = target(kRgba8, 8, 8);
    Target* after = target(kRgba8, 8, 8);
    put_verts(verts, {-1, -1, 1, -1, -1, 1, 1, 1});
    put_colour(0, 0, 1, 1);
    submit([&](GuestCb& cb) {
        bind(cb, {blue}, nullptr, 4, 4);
        cb.call("nvnCommandBufferDrawArrays", {5, 0, 4});
    });
    vk_flush_and_wait();
    put_colour(0, 1, 0, 1);
    uint64_t pool_object;
    const uint64_t sampler_object = make_sampler(blue, t, &pool_object);
    // The flat program into t, then the sampler over it with slot 0 naming
    // the pool entry.
    auto flat_then_sampler = [&](GuestCb& cb, uint64_t entry) {
        bind(cb, {t}, nullptr, 8, 8);
        cb.call("nvnCommandBufferSetTexturePool", {pool_object});
        cb.call("nvnCommandBufferBindTexture", {NVN_STAGE_FRAGMENT, 0, entry});
        cb.call("nvnCommandBufferDrawArrays", {5, 0, 4});
        cb.call("nvnCommandBufferBindProgram", {sampler_object, 3});
        cb.call("nvnCommandBufferDrawArrays", {5, 0, 4});
    };
    const uint64_t drawn = vk_draw_stats().draws;
    submit([&](GuestCb& cb) {
        flat_then_sampler(cb, 0);
        bind(cb, {after}, nullptr, 8, 8);
        cb.call("nvnCommandBufferDrawArrays", {5, 0, 4});
    });
    vk_flush_and_wait();
    EXPECT_EQ(vk_draw_stats().draws, drawn + 3);
    for (uint32_t p : texels(t)) ASSERT_EQ(p, 0xFFFF0000u);
    for (uint32_t p : texels(after)) ASSERT_EQ(p, 0xFF00FF00u);

    put_colour(1, 0, 0, 1);
    const uint64_t copies = vk_feedback_copies();
    submit([&](GuestCb& cb) { flat_then_sampler(cb, 1); });
    vk_flush_and_wait();
    EXPECT_EQ(vk_feedback_copies(), copies + 1);
    for (uint32_t p : texels(t)) ASSERT_EQ(p, 0xFF0000FFu);
}

// The fragment-hash skip list names a program by its fragment code: with the
// second program's hash listed, its draw after the first one's is skipped
// and the first one's after it drawn again.
TEST_P(VkDraw, FragmentHashSkipFollowsTheProgram) {
    Target* t = target(kRgba8, 8, 8);
    put_verts(verts, {-1, -1, 1, -1, -1, 1, 1, 1});
    HostProgram second = {};
    const uint64_t second_object = make_red_program(&second);
    char listed[32];
    snprintf(listed, sizeof listed, "%llx", (unsigned long long)vk_fs_hash(second.stages[NVN_STAGE_FRAGMENT].code));
    ASSERT_NE(vk_fs_hash(second.stages[NVN_STAGE_FRAGMENT].code), vk_fs_hash(program.stages[NVN_STAGE_FRAGMENT].code));
    setenv("QUINTREL_SKIP_FSHASH", listed, 1);
    vk_draw_switches_reread();
    auto draw = [&](uint64_t with) {
        submit([&](GuestCb& cb) {
            bind(cb, {t}, nullptr, 8, 8);
            cb.call("nvnCommandBufferBindProgram", {with, 3});
            cb.call("nvnCommandBufferDrawArrays", {5, 0, 4});
        });
        vk_flush_and_wait();
        return texels(t)[0];
    };
    EXPECT_EQ(draw(program_object), 0xFF00FF00u);
    const uint64_t skipped = vk_draw_stats().skipped;
    EXPECT_EQ(draw(second_object), 0xFF00FF00u);
    EXPECT_EQ(vk_draw_stats().skipped, skipped + 1);
    EXPECT_EQ(vk_draw_stats().last_skip, (uint64_t)DRAW_SKIP_FS_HASH);
    const float blue[4] = {0, 0, 1, 1};
    memcpy(h.at<uint8_t>(ubo), blue, sizeof blue);
    EXPECT_EQ(draw(program_object), 0xFFFF0000u);
    unsetenv("QUINTREL_SKIP_FSHASH");
    vk_draw_switches_reread();
    EXPECT_EQ(draw(second_object), 0xFF0000FFu);
}

// Profiling is switched on and off while the game runs: the draws of either
// kind sample the texture bound for them, not one an earlier draw of the
// other kind filled in; only the draws with profiling on add phase times.
TEST_P(VkDraw, DrawsSampleTheirOwnTexturesWithProfilingOnOrOff) {
    Target* blue = target(kRgba8, 4, 4);
    Target* green = target(kRgba8, 4, 4);
    Target* out = target(kRgba8, 8, 8);
    put_verts(verts, {-1, -1, 1, -1, -1, 1, 1, 1});
    auto fill = [&](Target* t, float g, float b) {
        put_colour(0, g, b, 1);
        submit([&](GuestCb& cb) {
            bind(cb, {t}, nullptr, 4, 4);
            cb.call("nvnCommandBufferDrawArrays", {5, 0, 4});
        });
        vk_flush_and_wait();
    };
    fill(blue, 0, 1);
    fill(green, 1, 0);
    uint64_t pool_object;
    const uint64_t sampler_object = make_sampler(blue, green, &pool_object);
    auto sample = [&](uint64_t entry) {
        submit([&](GuestCb& cb) {
            bind(cb, {out}, nullptr, 8, 8);
            cb.call("nvnCommandBufferSetTexturePool", {pool_object});
            cb.call("nvnCommandBufferBindTexture", {NVN_STAGE_FRAGMENT, 0, entry});
            cb.call("nvnCommandBufferBindProgram", {sampler_object, 3});
            cb.call("nvnCommandBufferDrawArrays", {5, 0, 4});
        });
        vk_flush_and_wait();
        return texels(out)[0];
    };
    auto phase_ns = [] {
        uint64_t sum = 0;
        for (uint64_t ns : vk_draw_stats().phase_ns) sum += ns;
        return sum;
    };
    uint64_t timed = phase_ns();
    EXPECT_EQ(sample(0), 0xFFFF0000u);
    EXPECT_EQ(phase_ns(), timed);
    setenv("QUINTREL_VK_PROF", "1", 1);
    vk_draw_switches_reread();
    EXPECT_EQ(sample(1), 0xFF00FF00u);
    EXPECT_GT(phase_ns(), timed);
    timed = phase_ns();  // the draws after the first one read the switches
    EXPECT_EQ(sample(0), 0xFFFF0000u);
    EXPECT_GT(phase_ns(), timed);
    unsetenv("QUINTREL_VK_PROF");
    vk_draw_switches_reread();
    timed = phase_ns();
    EXPECT_EQ(sample(1), 0xFF00FF00u);
    EXPECT_EQ(phase_ns(), timed);
}

// Two draws into the same targets share one pass; other targets between
// them begin another. A view of level 2 of 1024 x 512 renders 256 x 128; a
// 1280 x 720 colour target with a 1920 x 1080 depth target renders 1280 x 720;
// no targets at all give a 16 x 16 pass.
TEST_P(VkDraw, PassesFollowTheTargets) {
    Target* a = target(kRgba8, 16, 16);
    Target* b = target(kRgba8, 16, 16);
    put_verts(verts, {-1, -1, 1, -1, -1, 1, 1, 1});
    put_colour(1, 0, 0, 1);
    uint64_t passes = g_vk_pass.passes;
    submit([&](GuestCb& cb) {
        bind(cb, {a}, nullptr, 16, 16);
        cb.call("nvnCommandBufferDrawArrays", {5, 0, 4});
        cb.call("nvnCommandBufferDrawArrays", {5, 0, 4});
    });
    EXPECT_EQ(g_vk_pass.passes - passes, 1u);
    passes = g_vk_pass.passes;
    submit([&](GuestCb& cb) {
        bind(cb, {a}, nullptr, 16, 16);
        cb.call("nvnCommandBufferDrawArrays", {5, 0, 4});
        bind(cb, {b}, nullptr, 16, 16);
        cb.call("nvnCommandBufferDrawArrays", {5, 0, 4});
        bind(cb, {a}, nullptr, 16, 16);
        cb.call("nvnCommandBufferDrawArrays", {5, 0, 4});
    });
    EXPECT_EQ(g_vk_pass.passes - passes, 3u);
    for (uint32_t p : texels(b)) ASSERT_EQ(p, 0xFF0000FFu);

    // Level 2 of 1024 x 512.
    Target* big = target(kRgba8, 1024, 512, 3);
    uint64_t view = h.alloc(64);
    NvnTextureView v = {};
    v.present = NVN_VIEW_LEVELS;
    v.base_level = 2;
    v.level_count = 1;
    memcpy(h.at<uint8_t>(view), &v, sizeof v);
    uint64_t colours = h.alloc(16), views = h.alloc(16);
    *h.at<uint64_t>(colours) = big->object;
    *h.at<uint64_t>(views) = view;
    put_colour(0, 0, 1, 1);
    submit([&](GuestCb& cb) {
        bind(cb, {a}, nullptr, 256, 128);
        cb.call("nvnCommandBufferSetRenderTargets", {1, colours, views, 0, 0});
        cb.call("nvnCommandBufferDrawArrays", {5, 0, 4});
    });
    EXPECT_EQ(g_vk_pass.width, 256u);
    EXPECT_EQ(g_vk_pass.height, 128u);
    std::vector<uint32_t> l2 = texels(big, 2);
    ASSERT_EQ(l2.size(), 256u * 128u);
    for (uint32_t p : l2) ASSERT_EQ(p, 0xFFFF0000u);

    // Colour 1280 x 720 over depth 1920 x 1080.
    Target* c = target(kRgba8, 1280, 720);
    Target* d = target(kD32fS8, 1920, 1080, 1, 0);
    submit([&](GuestCb& cb) {
        bind(cb, {c}, d, 1280, 720);
        cb.call("nvnCommandBufferDrawArrays", {5, 0, 4});
    });
    EXPECT_EQ(g_vk_pass.width, 1280u);
    EXPECT_EQ(g_vk_pass.height, 720u);
    EXPECT_NE(g_vk_pass.layout.depth, 0u);
    EXPECT_NE(g_vk_pass.layout.stencil, 0u);

    // No targets: the draw still runs into a 16 x 16 pass without attachments.
    uint64_t draws = vk_draw_stats().draws;
    submit([&](GuestCb& cb) {
        bind(cb, {}, nullptr, 16, 16);
        cb.call("nvnCommandBufferDrawArrays", {5, 0, 4});
    });
    EXPECT_EQ(vk_draw_stats().draws, draws + 1);
    EXPECT_EQ(g_vk_pass.width, 16u);
    EXPECT_EQ(g_vk_pass.layout.count, 0u);
}

// A draw's viewport and scissor follow the pass and the view state even
// when the other changes not: a 32 x 32 viewport with the default (unbounded)
// scissor covers a 16 x 16 target, then the 32 x 32 target bound after it
// whole; within one pass a narrower viewport set between two draws bounds
// the second one's (red over the left half of the first's green).
TEST_P(VkDraw, EachDrawsViewFollowsThePassAndTheViewState) {
    const uint64_t red = green_quad_and_red();
    struct Case {
        const char* name;
        uint32_t first, second;  // target sizes
        bool narrow;             // a narrower viewport for the second draw, in the first's pass
    };
    const Case cases[] = {{"the pass", 16, 32, false}, {"the view state", 32, 32, true}};
    for (const Case& c : cases) {
        Target* a = target(kRgba8, c.first, c.first);
        Target* b = c.narrow ? a : target(kRgba8, c.second, c.second);
        const uint64_t passes = g_vk_pass.passes;
        submit([&](GuestCb& cb) {
            bind(cb, {a}, nullptr, 32, 32);
            cb.call("nvnCommandBufferDrawArrays", {5, 0, 4});
            if (c.narrow) {
                cb.call("nvnCommandBufferSetViewport", {0, 0, 16, 32});
                cb.call("nvnCommandBufferBindUniformBuffer", {NVN_STAGE_FRAGMENT, 0, red, 256});
            } else {
                uint64_t colours = h.alloc(16);
                *h.at<uint64_t>(colours) = b->object;
                cb.call("nvnCommandBufferSetRenderTargets", {1, colours, 0, 0, 0});
            }
            cb.call("nvnCommandBufferDrawArrays", {5, 0, 4});
        });
        EXPECT_EQ(g_vk_pass.passes - passes, c.narrow ? 1u : 2u) << c.name;
        const std::vector<uint32_t> px = texels(b);
        ASSERT_EQ(px.size(), (size_t)c.second * c.second) << c.name;
        for (uint32_t y = 0; y < c.second; y++)
            for (uint32_t x = 0; x < c.second; x++)
                ASSERT_EQ(px[y * c.second + x], c.narrow && x < 16 ? 0xFF0000FFu : 0xFF00FF00u)
                    << c.name << " " << x << "," << y;
    }
}

// A draw's vertex input follows the streams it reads, though the renderer
// keeps the last draw's strides with its pipeline: a second draw of
// one submission with stream 0 bound again at another stride, and a draw
// alone (the stamp unchanged) after the bound program record's vertex code
// was rewritten in place to read attribute 1 (stream 1), each paint the left
// half red over the first draw's green.
TEST_P(VkDraw, EachDrawsVertexInputFollowsTheStreamsItReads) {
    const uint64_t red = green_quad_and_red();
    // The left half as a strip: at stride 16 in `left`, at stride 32 in
    // `wide` (every other vec4 far off the target).
    const uint64_t left = h.alloc(256), wide = h.alloc(256);
    put_verts(left, {-1, -1, 0, -1, -1, 1, 0, 1});
    put_verts(wide, {-1, -1, 9, 9, 0, -1, 9, 9, -1, 1, 9, 9, 0, 1, 9, 9});
    const uint64_t attribs = h.alloc(16), narrow = h.alloc(16), broad = h.alloc(16);
    h.at<uint32_t>(attribs)[0] = kRgba32f;           // stream 0, offset 0
    h.at<uint32_t>(attribs)[1] = kRgba32f | 1u << 8;  // stream 1, offset 0
    const uint32_t strides[2][4] = {{16, 0, 16, 0}, {32, 0, 16, 0}};
    memcpy(h.at<uint8_t>(narrow), strides[0], 16);
    memcpy(h.at<uint8_t>(broad), strides[1], 16);
    HostProgram reads_one = {};
    make_program(program_fixture::block(0, {asm_ald(0, 0x90, 4), asm_ast(0, 0x70, 4)}), fragment_flat(), &reads_one);
    const HostProgramStage first_vertex = program.stages[NVN_STAGE_VERTEX];
    struct Case {
        const char* name;
        bool alone;  // the second draw in a submission of its own, after the record was rewritten
    };
    const Case cases[] = {{"stride", false}, {"attribute stream", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Target* t = target(kRgba8, 8, 8);
        auto second = [&](GuestCb& cb) {
            cb.call("nvnCommandBufferBindUniformBuffer", {NVN_STAGE_FRAGMENT, 0, red, 256});
            cb.call("nvnCommandBufferDrawArrays", {5, 0, 4});
        };
        submit([&](GuestCb& cb) {
            bind(cb, {t}, nullptr, 8, 8);
            cb.call("nvnCommandBufferBindVertexAttribState", {2, attribs});
            cb.call("nvnCommandBufferBindVertexStreamState", {2, narrow});
            cb.call("nvnCommandBufferBindVertexBuffer", {1, left, 256});
            cb.call("nvnCommandBufferDrawArrays", {5, 0, 4});
            if (c.alone) return;
            cb.call("nvnCommandBufferBindVertexStreamState", {2, broad});
            cb.call("nvnCommandBufferBindVertexBuffer", {0, wide, 256});
            second(cb);
        });
        if (c.alone) {
            const uint64_t stamp = g_vk_state.stamp;
            program.stages[NVN_STAGE_VERTEX] = reads_one.stages[NVN_STAGE_VERTEX];
            submit(second);
            program.stages[NVN_STAGE_VERTEX] = first_vertex;
            EXPECT_EQ(g_vk_state.stamp, stamp);
        }
        vk_flush_and_wait();
        const std::vector<uint32_t> px = texels(t);
        for (uint32_t y = 0; y < 8; y++)
            for (uint32_t x = 0; x < 8; x++)
                ASSERT_EQ(px[y * 8 + x], x < 4 ? 0xFF0000FFu : 0xFF00FF00u) << x << "," << y;
    }
}

// A repeated draw records no state commands: ten identical draws record as
// many state commands as one.
TEST_P(VkDraw, RepeatedDrawRecordsNoStateCommands) {
    Target* t = target(kRgba8, 16, 16);
    put_verts(verts, {-1, -1, 1, -1, -1, 1, 1, 1});
    put_colour(1, 1, 0, 1);
    auto commands = [&](int draws) {
        uint64_t before = vk_dyn_commands();
        submit([&](GuestCb& cb) {
            bind(cb, {t}, nullptr, 16, 16);
            for (int i = 0; i < draws; i++) cb.call("nvnCommandBufferDrawArrays", {5, 0, 4});
        });
        return vk_dyn_commands() - before;
    };
    uint64_t one = commands(1);
    EXPECT_GT(one, 0u);
    EXPECT_EQ(commands(10), one);
    for (uint32_t p : texels(t)) ASSERT_EQ(p, 0xFF00FFFFu);
}

// A draw after a state change that leaves the fixed values as they were
// (the attributes bound again) records no state commands; one after the
// blend colour changed as well records the blend constants.
TEST_P(VkDraw, StateMovedElsewhereKeepsTheDynamicState) {
    Target* t = target(kRgba8, 16, 16);
    put_verts(verts, {-1, -1, 1, -1, -1, 1, 1, 1});
    put_colour(1, 1, 0, 1);
    const uint64_t attrib = h.alloc(16), colour = h.alloc(16);
    *h.at<uint32_t>(attrib) = kRgba32f;
    auto commands = [&](const float(&rgba)[4]) {
        memcpy(h.at<uint8_t>(colour), rgba, sizeof rgba);
        const uint64_t before = vk_dyn_commands();
        submit([&](GuestCb& cb) {
            bind(cb, {t}, nullptr, 16, 16);
            cb.call("nvnCommandBufferDrawArrays", {5, 0, 4});
            cb.call("nvnCommandBufferSetBlendColor", {colour});
            cb.call("nvnCommandBufferBindVertexAttribState", {1, attrib});
            cb.call("nvnCommandBufferDrawArrays", {5, 0, 4});
        });
        return vk_dyn_commands() - before;
    };
    const float zero[4] = {0, 0, 0, 0}, half[4] = {0.5f, 0, 0, 1};
    const uint64_t one = commands(zero);
    EXPECT_GT(one, 0u);
    EXPECT_EQ(commands(zero), one);
    EXPECT_EQ(commands(half), one + 1);
    EXPECT_EQ(commands(zero), one + 1);
    for (uint32_t p : texels(t)) ASSERT_EQ(p, 0xFF00FFFFu);
}

// Dynamic state and bound buffers stay in effect across the passes of one
// command buffer: the same draw into three passes records the state
// commands of one pass, and the next submission (a new command buffer)
// records them again. A viewport that changes between kept passes is still
// recorded: the narrow pass fills only its left half.
TEST_P(VkDraw, PassesOfOneCommandBufferKeepTheState) {
    Target* a = target(kRgba8, 16, 16);
    Target* b = target(kRgba8, 16, 16);
    put_verts(verts, {-1, -1, 1, -1, -1, 1, 1, 1});
    put_colour(0, 1, 0, 1);
    struct Pass {
        Target* t;
        uint32_t w;  // viewport width
    };
    auto commands = [&](std::vector<Pass> passes) {
        const uint64_t before = vk_dyn_commands(), begun = g_vk_pass.passes;
        submit([&](GuestCb& cb) {
            for (const Pass& p : passes) {
                bind(cb, {p.t}, nullptr, p.w, 16);
                cb.call("nvnCommandBufferDrawArrays", {5, 0, 4});
            }
        });
        EXPECT_EQ(g_vk_pass.passes - begun, passes.size());
        return vk_dyn_commands() - before;
    };
    const uint64_t one = commands({{a, 16}});
    EXPECT_GT(one, 0u);
    EXPECT_EQ(commands({{b, 16}, {a, 16}, {b, 16}}), one);
    EXPECT_EQ(commands({{a, 16}}), one);
    for (const Target* t : {a, b})
        for (uint32_t p : texels(t)) ASSERT_EQ(p, 0xFF00FF00u);

    Target* c = target(kRgba8, 16, 16);
    Target* d = target(kRgba8, 16, 16);
    EXPECT_EQ(commands({{c, 16}, {d, 8}, {c, 16}}), one + 2);  // the viewport twice more
    for (uint32_t p : texels(c)) ASSERT_EQ(p, 0xFF00FF00u);
    std::vector<uint32_t> px = texels(d);
    for (uint32_t y = 0; y < 16; y++)
        for (uint32_t x = 0; x < 16; x++) ASSERT_EQ(px[y * 16 + x], x < 8 ? 0xFF00FF00u : 0u) << x << "," << y;
}

// The fragment uniform blocks land at a new ring offset each draw and pass
// their offsets with the bind, so one written set serves every draw of a
// submission: a second submission writes its sets again (the first one's
// may be freed while the second runs), and four draws write no more sets
// than one. Each strip still shows its own draw's colour.
TEST_P(VkDraw, KeptSetsDrawEachDrawsOwnUniforms) {
    const Strips st = strips();
    Target* t = target(kRgba8, 16, 16);
    const uint64_t one = strips_drawn(t, st, 1);
    EXPECT_GT(one, 0u);
    EXPECT_EQ(strips_drawn(t, st, 4), one);
    expect_strips(t);
}

// A program needing more dynamic uniform buffers than the device allows
// keeps plain uniform buffers: each draw writes a set with its offsets, and
// binds it without dynamic offsets (validation stays silent).
TEST_P(VkDraw, ProgramPastTheDynamicLimitKeepsPlainUniformBuffers) {
    const uint32_t limit = g_vk.props.limits.maxDescriptorSetUniformBuffersDynamic;
    g_vk.props.limits.maxDescriptorSetUniformBuffersDynamic = 0;
    HostProgram plain = {};
    uint64_t object = make_program(vertex_position(), fragment_flat(), &plain);
    const Strips st = strips();
    Target* t = target(kRgba8, 16, 16);
    const uint64_t one = strips_drawn(t, st, 1, object);
    const uint64_t four = strips_drawn(t, st, 4, object);
    g_vk.props.limits.maxDescriptorSetUniformBuffersDynamic = limit;
    EXPECT_EQ(four, one + 3);  // the fragment set each draw; the vertex set kept
    expect_strips(t);
}

// Draws whose sets and offsets are those already bound bind nothing: ten
// draws of one state bind once.
TEST_P(VkDraw, RepeatedDrawBindsItsSetsOnce) {
    Target* t = target(kRgba8, 16, 16);
    put_verts(verts, {-1, -1, 1, -1, -1, 1, 1, 1});
    put_colour(0, 1, 1, 1);
    auto binds = [&](int draws) {
        uint64_t before = vk_bind_stats().binds;
        submit([&](GuestCb& cb) {
            bind(cb, {t}, nullptr, 16, 16);
            for (int i = 0; i < draws; i++) cb.call("nvnCommandBufferDrawArrays", {5, 0, 4});
        });
        return vk_bind_stats().binds - before;
    };
    EXPECT_EQ(binds(1), 1u);
    EXPECT_EQ(binds(10), 1u);
    for (uint32_t p : texels(t)) ASSERT_EQ(p, 0xFFFFFF00u);
}

// A program reading more constant buffers than the device allows a stage
// (lavapipe: 15) fails when it is built; its draws are skipped.
TEST_P(VkDraw, ProgramOverTheBindingLimitIsSkipped) {
    std::vector<AsmIns> code;
    for (uint32_t bank = 0; bank <= 16; bank++) code.push_back(asm_ldc(bank % 4, bank, 0));
    AsmHeader hd;
    hd.colour_mask = 0xF;
    HostProgram wide = {};
    uint64_t object = make_program(vertex_position(), program_fixture::block(1, code, hd), &wide);
    Target* t = target(kRgba8, 8, 8);
    put_verts(verts, {-1, -1, 1, -1, -1, 1, 1, 1});
    ASSERT_LT(g_vk.props.limits.maxPerStageDescriptorUniformBuffers, 17u);
    VkDrawStats before = vk_draw_stats();
    submit([&](GuestCb& cb) {
        bind(cb, {t}, nullptr, 8, 8);
        cb.call("nvnCommandBufferBindProgram", {object, 3});
        cb.call("nvnCommandBufferDrawArrays", {5, 0, 4});
    });
    VkDrawStats after = vk_draw_stats();
    EXPECT_EQ(after.draws, before.draws);
    EXPECT_EQ(after.skipped - before.skipped, 1u);
    EXPECT_EQ(after.last_skip, (uint64_t)DRAW_SKIP_PROGRAM);
    // Drawn again, alone and after a state change elsewhere: still skipped.
    const uint64_t attrib = h.alloc(16);
    *h.at<uint32_t>(attrib) = kRgba32f;
    submit([&](GuestCb& cb) {
        cb.call("nvnCommandBufferDrawArrays", {5, 0, 4});
        cb.call("nvnCommandBufferBindVertexAttribState", {1, attrib});
        cb.call("nvnCommandBufferDrawArrays", {5, 0, 4});
    });
    after = vk_draw_stats();
    EXPECT_EQ(after.draws, before.draws);
    EXPECT_EQ(after.skipped - before.skipped, 3u);
    EXPECT_EQ(after.last_skip, (uint64_t)DRAW_SKIP_PROGRAM);
}

// Two colour targets, blending on the first only, and a second program in
// the same pass: on llvmpipe the split ends the pass and submits before the
// second draw; with QUINTREL_VK_MRT_SPLIT=0 both draws share one pass. Both
// paths give the same texels.
TEST_P(VkDraw, MultiTargetSplitAndItsSwitch) {
    HostProgram second = {};
    uint64_t second_object = make_program(vertex_position(), fragment_flat(true), &second);
    HostProgram first = {};
    uint64_t first_object = make_program(vertex_position(), fragment_flat(true) + std::string(8, '\0'), &first);
    put_verts(verts, {-1, -1, 1, -1, -1, 1, 1, 1});
    const float colours[8] = {1, 0, 0, 1, 0, 1, 0, 1};
    memcpy(h.at<uint8_t>(ubo), colours, sizeof colours);
    uint64_t colour_state = h.alloc(16);
    h.at<uint8_t>(colour_state)[0] = 1;  // blending on target 0 only
    for (int split = 1; split >= 0; split--) {
        SCOPED_TRACE(split ? "split" : "no split");
        setenv("QUINTREL_VK_MRT_SPLIT", split ? "1" : "0", 1);
        vk_draw_switches_reread();
        Target* a = target(kRgba8, 16, 16);
        Target* b = target(kRgba8, 16, 16);
        uint64_t submitted = vk_submitted(), passes = g_vk_pass.passes;
        submit([&](GuestCb& cb) {
            bind(cb, {a, b}, nullptr, 16, 16);
            cb.call("nvnCommandBufferBindColorState", {colour_state});
            cb.call("nvnCommandBufferBindProgram", {first_object, 3});
            cb.call("nvnCommandBufferDrawArrays", {5, 0, 4});
            cb.call("nvnCommandBufferBindProgram", {second_object, 3});
            cb.call("nvnCommandBufferDrawArrays", {5, 0, 4});
        });
        EXPECT_EQ(vk_submitted() - submitted, split ? 2u : 1u);
        EXPECT_EQ(g_vk_pass.passes - passes, split ? 2u : 1u);
        for (uint32_t p : texels(a)) ASSERT_EQ(p, 0xFF0000FFu);
        for (uint32_t p : texels(b)) ASSERT_EQ(p, 0xFF00FF00u);
    }
    unsetenv("QUINTREL_VK_MRT_SPLIT");
    vk_draw_switches_reread();
}

// Points draw one texel each, validation-clean: the vertex stage writes the
// point size (1, as NVN starts with). Which rows they land on depends on the
// origin, so either the set or its mirror image.
TEST_P(VkDraw, PointsDrawOneTexelEach) {
    constexpr uint32_t W = 16, H = 16;
    Target* t = target(kRgba8, W, H);
    const uint32_t at[3][2] = {{1, 2}, {8, 5}, {14, 13}};
    std::vector<float> v;
    for (const auto& p : at)
        v.insert(v.end(), {(2.0f * (float)p[0] + 1.0f) / W - 1.0f, (2.0f * (float)p[1] + 1.0f) / H - 1.0f, 0.0f, 1.0f});
    memcpy(h.at<uint8_t>(verts), v.data(), v.size() * 4);
    put_colour(1, 1, 1, 1);
    VkDrawStats before = vk_draw_stats();
    submit([&](GuestCb& cb) {
        bind(cb, {t}, nullptr, W, H);
        cb.call("nvnCommandBufferDrawArrays", {0, 0, 3});
    });
    EXPECT_EQ(vk_draw_stats().draws - before.draws, 1u);
    std::vector<uint32_t> px = texels(t);
    bool as_is = true, mirrored = true;
    for (uint32_t y = 0; y < H; y++)
        for (uint32_t x = 0; x < W; x++) {
            bool lit = false, lit_mirrored = false;
            for (const auto& p : at) {
                lit = lit || (p[0] == x && p[1] == y);
                lit_mirrored = lit_mirrored || (p[0] == x && H - 1 - p[1] == y);
            }
            uint32_t texel = px[y * W + x];
            ASSERT_TRUE(texel == 0u || texel == 0xFFFFFFFFu) << x << "," << y << " " << std::hex << texel;
            as_is = as_is && (texel != 0) == lit;
            mirrored = mirrored && (texel != 0) == lit_mirrored;
        }
    EXPECT_TRUE(as_is || mirrored);
}

// Draws at new vertex offsets in one submission (ring copies, or the heap
// read in place) record no vertex-buffer binding after the first; a program
// whose vertex stage reads the vertex index still sees the draw's own: it
// places its point from vertex uniform buffer 0 at byte offset = vertex
// index, and only offset 0 holds a position inside the target (the rest
// reads as w = -4, which clips the point away).
TEST_P(VkDraw, VertexIndexReaderSeesItsOwnIndexAmongSharedBindings) {
    constexpr uint32_t W = 16, H = 16;
    Target* t = target(kRgba8, W, H);
    HostProgram reader = {};
    const uint64_t reader_object = make_program(
        program_fixture::block(0, {asm_ald(8, 0x80, 4), asm_ast(8, 0x80, 4), asm_ald(4, 0x2fc), asm_ldc(0, 3, 0, 4),
                                   asm_ldc(1, 3, 4, 4), asm_ldc(2, 3, 8, 4), asm_ldc(3, 3, 12, 4), asm_ast(0, 0x70, 4)}),
        fragment_flat(), &reader);
    const uint64_t where = h.alloc(4096);
    std::vector<float> place(1024, -4.0f);
    const float inside[4] = {(2.0f * 3 + 1) / W - 1, (2.0f * 3 + 1) / H - 1, 0, 1};  // texel (3, 3)
    memcpy(place.data(), inside, sizeof inside);
    memcpy(h.at<uint8_t>(where), place.data(), 4096);
    // Three vertex buffers for the flat program's off-target triangles, one
    // for the reader's point.
    const uint64_t vb[4] = {h.alloc(256), h.alloc(256), h.alloc(256), h.alloc(256)};
    for (int i = 0; i < 3; i++) put_verts(vb[i], {-3, -3, -2, -3, -3, -2});
    put_verts(vb[3], {0, 0});
    put_colour(1, 1, 1, 1);
    const uint64_t binds = vk_input_stats().vertex_binds;
    VkDrawStats before = vk_draw_stats();
    submit([&](GuestCb& cb) {
        bind(cb, {t}, nullptr, W, H);
        cb.call("nvnCommandBufferBindUniformBuffer", {NVN_STAGE_VERTEX, 0, where, 4096});
        for (int i = 0; i < 3; i++) {
            cb.call("nvnCommandBufferBindVertexBuffer", {0, vb[i], 256});
            cb.call("nvnCommandBufferDrawArrays", {4, 0, 3});
        }
        cb.call("nvnCommandBufferBindProgram", {reader_object, 3});
        cb.call("nvnCommandBufferBindVertexBuffer", {0, vb[3], 256});
        cb.call("nvnCommandBufferDrawArrays", {0, 0, 1});
    });
    EXPECT_EQ(vk_draw_stats().draws - before.draws, 4u);
    // The first draw binds, the two after it move the first vertex instead,
    // the reader is bound where its data is. Over the heap, a range the vertex
    // cache holds is read from the cache entry's buffer and binds anew.
    if (!vk_heap_buffer()) EXPECT_EQ(vk_input_stats().vertex_binds - binds, 2u);
    std::vector<uint32_t> px = texels(t);
    uint32_t lit = 0;
    for (uint32_t y = 0; y < H; y++)
        for (uint32_t x = 0; x < W; x++)
            if (px[y * W + x]) {
                lit++;
                EXPECT_EQ(x, 3u);
                EXPECT_TRUE(y == 3 || y == H - 1 - 3) << y;
                EXPECT_EQ(px[y * W + x], 0xFFFFFFFFu);
            }
    EXPECT_EQ(lit, 1u);
}

// A new colour target over zeroed storage reads as zeros where the first
// draw leaves it alone, also when its memory held another target's texels
// just before.
TEST_P(VkDraw, NewTargetStartsAsZeros) {
    constexpr uint32_t W = 32, H = 16;
    put_verts(verts, {-1, -1, 1, -1, -1, 1, 1, 1});
    put_verts(verts + 256, {-1, -1, 0, -1, -1, 1, 0, 1});  // the left half
    put_colour(1, 1, 1, 1);
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        Target* t = target(kRgba8, W, H);
        submit([&](GuestCb& cb) {
            bind(cb, {t}, nullptr, W, H);
            cb.call("nvnCommandBufferBindVertexBuffer", {0, verts + 256, 256});
            cb.call("nvnCommandBufferDrawArrays", {5, 0, 4});
        });
        std::vector<uint32_t> px = texels(t);
        for (uint32_t y = 0; y < H; y++)
            for (uint32_t x = 0; x < W; x++)
                ASSERT_EQ(px[y * W + x], x < W / 2 ? 0xFFFFFFFFu : 0u) << x << "," << y;
        // Filled all over, then freed: the next round's image may take its memory.
        submit([&](GuestCb& cb) {
            bind(cb, {t}, nullptr, W, H);
            cb.call("nvnCommandBufferDrawArrays", {5, 0, 4});
        });
        vk_flush_and_wait();
        vk_texture_release(&t->tex);
        vk_flush_and_wait();
    }
}

// With the device-loss trace on, a pass and a draw leave their entries
// (target size and format, the stages' code addresses) before the
// submission that carries them.
TEST_P(VkDraw, PassAndDrawLeaveDeviceLossTraceEntries) {
    Target* t = target(kRgba8, 8, 4);
    put_verts(verts, {-1, -1, 1, -1, -1, 1, 1, 1});
    submit([&](GuestCb& cb) {
        bind(cb, {t}, nullptr, 8, 4);
        cb.call("nvnCommandBufferDrawArrays", {5, 0, 4});
    });
    vk_flush_and_wait();
    const std::string log = stderr_of([] { vk_devlost_dump(); });
    char draw[128];
    snprintf(draw, sizeof draw, "[vk]     draw vs %llx fs %llx gs 0\n", (unsigned long long)program.stages[0].code,
             (unsigned long long)program.stages[1].code);
    const std::string pass = "[vk]   pass 1 color 8x4 fmt 0x25 depth (nil)\n";
    const size_t at = log.rfind(pass);
    ASSERT_NE(at, std::string::npos) << log;
    const size_t drawn = log.find(draw, at);
    ASSERT_NE(drawn, std::string::npos) << log;
    EXPECT_NE(log.find("[vk]   submit ", drawn), std::string::npos) << log;
}

// The device's memory mode is made once per process: this program runs the
// per-draw copies, vk_draw_heap_import_test (this source again) the imported heap.
#ifdef CORVALE_TEST_HEAP_IMPORT
constexpr bool kHeapImport = true;
#else
constexpr bool kHeapImport = false;
#endif
INSTANTIATE_TEST_SUITE_P(Modes, VkDraw, testing::Values(kHeapImport),
                         [](const testing::TestParamInfo<bool>& p) { return p.param ? "Gmem" : "Copies"; });

}  // namespace
