// The renderer's reports on lavapipe under validation, with lists made by the
// recording entries and real draws: the command counts of an interval and
// their zeroing, the hitch report, the GPU profile's marks and rows, the
// debug read-backs after a pass (probes of colour and depth, lazy probes in
// the twin program, the non-finite texel scan, the pass pictures), the debug
// depth dump of a feedback snapshot, and the copy trace's lines of draws and
// snapshots. The switches are read once per process: this program sets them
// before anything runs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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
#include "nvn/translator/shader_translate.h"
#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/device/vk_submit.h"
#include "nvn/vulkan/draw/vk_draw.h"
#include "nvn/vulkan/draw/vk_feedback.h"
#include "nvn/vulkan/draw/vk_heap_import.h"
#include "nvn/vulkan/draw/vk_vertex_input.h"
#include "nvn/vulkan/draw/vk_feedback_snapshot.h"
#include "nvn/vulkan/draw/vk_pass.h"
#include "nvn/vulkan/exec/vk_exec.h"
#include "nvn/vulkan/exec/vk_gpuprof.h"
#include "nvn/vulkan/exec/vk_pass_readback.h"
#include "nvn/vulkan/exec/vk_render_stats.h"
#include "nvn/vulkan/exec/vk_shadow_state.h"
#include "nvn/vulkan/shaders/vk_programs.h"
#include "nvn/vulkan/textures/vk_texture.h"
#include "nvn/vulkan/textures/vk_texture_upload.h"
#include "nvn/vulkan/vk_calls.h"
#include "runtime/nvn/nvn_commands_fixture.h"
#include "runtime/nvn/vulkan/shaders/program_fixture.h"
#include "runtime/nvn/vulkan/textures/texture_fixture.h"
#include "support/guest_memory.h"
#include "support/test_files.h"
#include "support/test_output.h"
#include "support/xvfb.h"

namespace {

int set_switches() {
    setenv("QUINTREL_VK_PROF", "1", 1);
    setenv("QUINTREL_DEBUG_PROBE", "3,2", 1);
    setenv("QUINTREL_DEBUG_NAN_SCAN", "1", 1);
    setenv("QUINTREL_COPY_TRACE", "0", 1);  // no frame is presented here: the frame number stays 0
#ifdef CORVALE_TEST_LAZY_PROBE
    setenv("QUINTREL_DEBUG_PROBE_LAZY", "1", 1);
#endif
    return 0;
}
const int g_switches = set_switches();

constexpr uint32_t kRgba8 = 37, kRgba32f = 46, kD32f = 52, kR11G11B10f = 63;
constexpr uint64_t kCodeBytes = 0x1000;

std::string vertex_position() { return program_fixture::block(0, {asm_ald(0, 0x80, 4), asm_ast(0, 0x70, 4)}); }
// Colour target 0 gets the first 16 bytes of uniform buffer 0 (bank 3).
std::string fragment_flat() {
    AsmHeader h;
    h.colour_mask = 0xF;
    return program_fixture::block(1, {asm_ldc(0, 3, 0), asm_ldc(1, 3, 4), asm_ldc(2, 3, 8), asm_ldc(3, 3, 12)}, h);
}

struct Target {
    HostTexture tex;
    uint64_t object;
};

// How often the process asked for the command counts: the record counts
// line is written on the first three asks only.
int g_count_calls = 0;
std::string counts() {
    char text[2048];
    g_count_calls++;
    return vk_command_counts(text, sizeof text);
}

class VkRenderReport : public testing::Test {
protected:
    NvnHarness h;
    TempDir dir;
    char old_cwd[4096];
    HostProgram program = {};
    uint64_t program_object = 0, ubo = 0, verts = 0;
    std::vector<std::unique_ptr<Target>> made;

    void SetUp() override {
        gpu_test_env_apply("");
#ifdef CORVALE_TEST_HEAP_IMPORT
        setenv("QUINTREL_VK_FORCE_GMEM", "1", 1);
#endif
        vk_init_windowless();
        unsetenv("QUINTREL_VK_FORCE_GMEM");
        ASSERT_NE(g_vk.dev, nullptr);
        ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
        ASSERT_EQ(chdir(dir.path.c_str()), 0);  // pictures and the SPIR-V cache go below it
        ASSERT_EQ(mkdir("build", 0755), 0);
        guest_heap_set(64ull << 20);  // the heap covers the harness's guest memory
        uint64_t code[2];
        const std::string text[2] = {vertex_position(), fragment_flat()};
        for (int i = 0; i < 2; i++) {
            code[i] = h.alloc(2 * kCodeBytes);
            memcpy(h.at<uint8_t>(code[i]), text[i].data(), text[i].size());
            program.stages[i] = {code[i], 0, (uint32_t)kCodeBytes, 0};
        }
        program.stage_mask = 3;
        program_object = h.object_of(&program);
        ubo = h.alloc(256);
        verts = h.alloc(4096);
        const float quad[16] = {-1, -1, 0, 1, 1, -1, 0, 1, -1, 1, 0, 1, 1, 1, 0, 1};
        memcpy(h.at<uint8_t>(verts), quad, sizeof quad);
        const float red[4] = {1, 0, 0, 1};
        memcpy(h.at<uint8_t>(ubo), red, 16);
    }
    void TearDown() override {
        g_vk_exec.debug_frame = 0;
        vk_gpuprof_marks_set(false);
        vk_flush_and_wait();
        for (auto& t : made) vk_texture_release(&t->tex);
        vk_flush_and_wait();
        EXPECT_EQ(g_vk.message_logs.load(), 0u);
        shader_pending_drain();
        vk_programs_reset();
        vk_exec_reset();
        EXPECT_EQ(chdir(old_cwd), 0);
    }
    Target* target(uint32_t format, uint32_t w, uint32_t hgt) {
        made.push_back(std::make_unique<Target>());
        Target* t = made.back().get();
        TextureDesc d;
        d.format = format, d.width = w, d.height = hgt;
        t->tex = make_texture(d, h.alloc((uint64_t)w * hgt * 16 + 0x20000));
        t->object = h.alloc(64);
        *h.at<HostTexture*>(t->object) = &t->tex;
        nvn_record_enter(NVN_RECORD_TEXTURE, &t->tex);
        vk_texture_get_for_write(&t->tex);
        return t;
    }
    void submit(const std::function<void(GuestCb&)>& calls) {
        GuestCb cb(h);
        cb.begin();
        calls(cb);
        uint64_t handle = cb.end();
        uint64_t array = h.alloc(8);
        *h.at<uint64_t>(array) = handle;
        h.call("nvnQueueSubmitCommands", {0, 1, array});
    }
    void targets(GuestCb& cb, std::vector<Target*> colour, Target* depth) {
        uint64_t colours = h.alloc(64);
        for (size_t i = 0; i < colour.size(); i++) h.at<uint64_t>(colours)[i] = colour[i]->object;
        cb.call("nvnCommandBufferSetRenderTargets", {colour.size(), colours, 0, depth ? depth->object : 0, 0});
    }
    // The program, vertex input and uniform buffer of a flat red quad.
    void bind_draw(GuestCb& cb, uint32_t w, uint32_t hgt) {
        cb.call("nvnCommandBufferSetViewport", {0, 0, w, hgt});
        cb.call("nvnCommandBufferBindProgram", {program_object, 3});
        uint64_t attrib = h.alloc(16), stream = h.alloc(16);
        *h.at<uint32_t>(attrib) = kRgba32f;
        h.at<uint32_t>(stream)[0] = 16;
        cb.call("nvnCommandBufferBindVertexAttribState", {1, attrib});
        cb.call("nvnCommandBufferBindVertexStreamState", {1, stream});
        cb.call("nvnCommandBufferBindVertexBuffer", {0, verts, 4096});
        cb.call("nvnCommandBufferBindUniformBuffer", {NVN_STAGE_FRAGMENT, 0, ubo, 256});
    }
    uint64_t bytes(const void* p, size_t n) {
        uint64_t at = h.alloc(n);
        memcpy(h.at<uint8_t>(at), p, n);
        return at;
    }
};

std::string hex(const void* p) {
    char s[32];
    snprintf(s, sizeof s, "%p", p);
    return s;
}

TEST_F(VkRenderReport, CommandCountsCoverOneInterval) {
    Target* c = target(kRgba8, 16, 16);
    counts();  // the interval starts here
    const uint64_t submissions = vk_submit_stats().submissions;
    const float blue[4] = {0, 0, 1, 1};
    const int calls_before = g_count_calls;
    // The draws' phase times, summed over all phases.
    auto phase_total = [] {
        const VkDrawStats d = vk_draw_stats();
        uint64_t total = 0;
        for (uint64_t ns : d.phase_ns) total += ns;
        return total;
    };
    const uint64_t phases_before = phase_total();
    std::string log = stderr_of([&] {
        submit([&](GuestCb& cb) {
            targets(cb, {c}, nullptr);
            bind_draw(cb, 16, 16);
            cb.call("nvnCommandBufferClearColor", {0, bytes(blue, 16), 0xF});
            cb.call("nvnCommandBufferDrawArrays", {5, 0, 4});
            cb.call("nvnCommandBufferDrawArrays", {5, 0, 4});
            cb.call("nvnCommandBufferDrawArrays", {2, 0, 4});  // a line loop is dropped
        });
        vk_flush_and_wait();
        // Profiling is on: the drawn draws' phases were timed.
        EXPECT_GT(phase_total(), phases_before);
        char expect[160];
        snprintf(expect, sizeof expect, "2 draws, 1 skipped, 1 passes, 0 dispatches, %llu flushes, wait ",
                 (unsigned long long)(vk_submit_stats().submissions - submissions));
        std::string text = counts();
        EXPECT_EQ(text.rfind(expect, 0), 0u) << text;
        // Profiling is on: the time totals, the pass ends, the pacer and the waits by reason.
        expect_in_order(text, {" | gpu ", " cpu exec ", " draw ", " submit ", " ms | tex checks ", " | pass ends:",
                               " | views created ", " | counters gpu ", " | pace 60, 0 frames over", " | vcache ",
                               " | tex unwritten ", " | waits:", "flush "},
                        "profile");
        // The next interval starts from zero.
        text = counts();
        EXPECT_EQ(text.rfind("0 draws, 0 skipped, 0 passes, 0 dispatches, 0 flushes, wait 0ms, compile 0, fbcopy 0, "
                             "upload 0.0MB",
                             0),
                  0u)
            << text;
        EXPECT_EQ(text.find(" | waits:"), std::string::npos) << text;
    });
    // The cumulative record counts (kind 33 a colour clear, 37 draw arrays)
    // on the process's first three asks only.
    const int logged = std::max(0, std::min(3, g_count_calls) - std::min(3, calls_before));
    EXPECT_EQ(count_of(log, "[vk] command counts:"), logged) << log;
    if (logged) {
        EXPECT_NE(log.find(" 33:"), std::string::npos) << log;
        EXPECT_NE(log.find(" 37:"), std::string::npos) << log;
    }
}

TEST_F(VkRenderReport, HitchReportNamesFramesOver50Ms) {
    // Each run's times lie after the last one's; its first frame follows one
    // seen just before.
    static uint64_t runs = 0;
    const uint64_t t = 1000000000000ull + runs++ * 1000000000000ull;
    vk_hitch_report_at(9, 0, t - 16000000);
    std::string log = stderr_of([&] {
        vk_hitch_report_at(10, 0, t);
        vk_hitch_report_at(11, 1000000, t + 50000000);  // exactly 50 ms: no hitch
        Target* c = target(kRgba8, 16, 16);
        submit([&](GuestCb& cb) {
            targets(cb, {c}, nullptr);
            bind_draw(cb, 16, 16);
            cb.call("nvnCommandBufferDrawArrays", {5, 0, 4});
        });
        vk_flush_and_wait();
        vk_hitch_report_at(12, 7000000, t + 50000000 + 80000000);
        vk_hitch_report_at(13, 0, t + 50000000 + 80000000 + 16000000);
    });
    EXPECT_EQ(count_of(log, "[hitch]"), 1) << log;
    expect_in_order(log, {"[hitch] frame 12: 80 ms = backend exec ", " (of which GPU waits ", ") + present 7.0 + other ",
                          "; 1 draws, ", " submits, compiles "},
                    "hitch");
    EXPECT_EQ(log.find("; 1 draws, 0 submits"), std::string::npos) << log;
}

// The hitch report's GPU waits are the executor's own, a part of its time: a
// game's wait outside the executor (here one that gives up after 50 ms) is
// not among them, with a list executed beside it or not.
TEST_F(VkRenderReport, HitchReportsTheExecutorsOwnWaits) {
    Target* c = target(kRgba8, 16, 16);
    static uint64_t runs = 0;  // each run's times lie after the last one's
    uint64_t t = 1000000000000000ull + runs++ * 1000000000000ull;
    const bool lists[] = {false, true};
    for (bool list : lists) {
        vk_hitch_report_at(1, 0, t);
        std::string log = stderr_of([&] {
            EXPECT_FALSE(vk_wait_submission(vk_submitted() + 1, 50000000));  // never submitted
            if (list)
                submit([&](GuestCb& cb) {
                    targets(cb, {c}, nullptr);
                    bind_draw(cb, 16, 16);
                    cb.call("nvnCommandBufferDrawArrays", {5, 0, 4});
                });
            vk_hitch_report_at(2, 0, t + 100000000);
        });
        t += 1000000000;
        const size_t at = log.find("[hitch] frame 2: ");
        ASSERT_NE(at, std::string::npos) << log;
        double took = 0, exec = 0, waits = 0;
        ASSERT_EQ(sscanf(log.c_str() + at, "[hitch] frame 2: %lf ms = backend exec %lf (of which GPU waits %lf)",
                         &took, &exec, &waits),
                  3)
            << log;
        EXPECT_LE(waits, exec) << "list " << list << "\n" << log;
        if (!list) EXPECT_EQ(exec, 0.0) << log;
    }
    vk_flush_and_wait();
}

TEST_F(VkRenderReport, GpuProfileRowsFollowTheMarks) {
    Target* c = target(kRgba8, 16, 16);
    vk_flush_and_wait();
    vk_gpuprof_mark(vk_cmd_main(), "off");  // marks off: nothing
    EXPECT_EQ(vk_gpuprof_mark_count(), 0);
    vk_flush_and_wait();
    vk_gpuprof_marks_set(true);
    const float white[4] = {1, 1, 1, 1};
    submit([&](GuestCb& cb) {
        targets(cb, {c}, nullptr);
        bind_draw(cb, 16, 16);
        cb.call("nvnCommandBufferDrawArrays", {5, 0, 4});
        cb.call("nvnCommandBufferDrawArrays", {5, 0, 4});
    });
    submit([&](GuestCb& cb) { cb.call("nvnCommandBufferClearColor", {0, bytes(white, 16), 0xF}); });
    EXPECT_EQ(vk_gpuprof_mark_count(), 4);
    std::string log = stderr_of([] { vk_gpuprof_report(); });
    expect_in_order(log,
                    {"[gpuprof] 4 marks, ", " ms first to last (rows: the work after each mark, until the next)\n",
                     "%  (submission start; includes GPU idle before it)\n",
                     "%  pass: 1 color 16x16 fmt 0x25, depth no, first fs ", ", 2 draws\n",
                     "%  (submission start; includes GPU idle before it)\n"},
                    "rows");
    EXPECT_EQ(count_of(log, "[gpuprof]"), 4) << log;
    EXPECT_EQ(vk_gpuprof_mark_count(), 0);
    // At most 511 marks a frame.
    for (int i = 0; i < 600; i++) vk_gpuprof_mark(vk_cmd_main(), "mark %d", i);
    EXPECT_EQ(vk_gpuprof_mark_count(), VK_GPUPROF_MARKS);
    log = stderr_of([] { vk_gpuprof_report(); });
    EXPECT_NE(log.find("[gpuprof] 511 marks, "), std::string::npos) << log;
    // The first mark is the submission's start; the last has no row.
    EXPECT_NE(log.find("%  mark 508\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("mark 509"), std::string::npos) << log;
}

TEST_F(VkRenderReport, FrameListsAsOneTable) {
    struct Case {
        const char* list;
        uint64_t frame;
        bool listed;
    } cases[] = {{"3,10,200", 10, true}, {"3,10,200", 200, true}, {"3,10,200", 2, false}, {"", 0, false},
                 {nullptr, 0, false},    {"7", 7, true},          {"x,7", 7, false},    {"5,,7", 7, false}};
    for (const Case& c : cases) EXPECT_EQ(vk_frame_listed(c.list, c.frame), c.listed) << (c.list ? c.list : "null") << " " << c.frame;
}

// After each pass of a debug frame: the probe texel of every colour target
// covering 3,2 and of a 32-bit float depth target, and the pass's picture.
TEST_F(VkRenderReport, DebugFrameReadsBackEachPass) {
    Target* c = target(kRgba8, 16, 16);
    Target* small = target(kRgba8, 2, 2);  // does not reach 3,2
    Target* d = target(kD32f, 16, 16);
    const float colour[4] = {1, 0, 0.5f, 1};
    stderr_of([] { vk_probe_lazy_report(); });  // earlier passes' probes: the frame ends here
    g_vk_exec.debug_frame = 1;
    std::string log = stderr_of([&] {
        submit([&](GuestCb& cb) {
            targets(cb, {c}, d);
            cb.call("nvnCommandBufferClearColor", {0, bytes(colour, 16), 0xF});
            cb.call("nvnCommandBufferClearDepthStencil", {1, 0, 0}, {0.25f});
            targets(cb, {small}, nullptr);
            cb.call("nvnCommandBufferClearColor", {0, bytes(colour, 16), 0xF});
        });
        vk_flush_and_wait();
    });
    g_vk_exec.debug_frame = 0;
#ifndef CORVALE_TEST_LAZY_PROBE
    EXPECT_NE(log.find("target 0 (" + hex(&c->tex) + " fmt 37) at 3,2: ff0080ff 00000000\n"), std::string::npos) << log;
    EXPECT_NE(log.find("depth (" + hex(&d->tex) + ") at 3,2: 0.250000000\n"), std::string::npos) << log;
#else
    // Lazy: noted at the pass end, the texels come with the frame's report.
    EXPECT_NE(log.find("[probe] (lazy #0) target 0 (" + hex(&c->tex) + ")\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("ff0080ff"), std::string::npos) << log;
    EXPECT_EQ(log.find("fmt 37) at 3,2: "), std::string::npos) << log;
    EXPECT_NE(log.find("depth (" + hex(&d->tex) + ") at 3,2: 0.250000000\n"), std::string::npos) << log;
    std::string report = stderr_of([] { vk_probe_lazy_report(); });
    EXPECT_NE(report.find("[probe] (lazy #0) pass "), std::string::npos) << report;
    EXPECT_NE(report.find(" target 0 (" + hex(&c->tex) + " fmt 37): ff0080ff\n"), std::string::npos) << report;
    EXPECT_EQ(stderr_of([] { vk_probe_lazy_report(); }), "");  // reported once
#endif
    EXPECT_EQ(log.find(hex(&small->tex) + " fmt"), std::string::npos) << log;
    // Each pass's first colour target as a picture.
    // (The numbers run on through the process.)
    // The lines name them by their full paths.
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    const std::string saved = std::string("[vk] saved ") + here + "/build/pass_";
    expect_in_order(log, {saved, ".png (16x16)\n", saved, ".png (2x2)\n"}, "pictures");
    const size_t at = log.find("[vk] saved ") + strlen("[vk] saved ");
    const std::string name = log.substr(at, log.find(' ', at) - at);
    EXPECT_EQ(access(name.c_str(), F_OK), 0) << name;
}

// Packed 11-11-10 float targets are scanned for texels with an all-ones
// exponent in any channel, on every pass end of a debug frame.
TEST_F(VkRenderReport, NonFiniteTexelsAreNamed) {
    Target* c = target(kR11G11B10f, 4, 4);
    std::vector<uint32_t> words(16, 0);
    words[1] = 0x000007C0;   // red: infinity
    words[11] = 0xF8000000;  // blue: all-ones exponent
    words[14] = 0x003E0000;  // green: all-ones exponent
    words[15] = 0x0001F000;  // green's mantissa only: finite
    RingSpan s = vk_ring_upload(words.data(), 64, 16);
    VkBufferImageCopy r = {};
    r.bufferOffset = s.offset;
    r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    r.imageExtent = {4, 4, 1};
    vk_cmd_full_barrier(vk_cmd_main());
    vkCmdCopyBufferToImage(vk_cmd_main(), s.buffer, c->tex.backend->image, VK_IMAGE_LAYOUT_GENERAL, 1, &r);
    vk_flush_and_wait();
    const float zero[4] = {0, 0, 0, 0};
    g_vk_exec.debug_frame = 1;
    std::string log = stderr_of([&] {
        submit([&](GuestCb& cb) {
            targets(cb, {c}, nullptr);
            cb.call("nvnCommandBufferSetScissor", {0, 0, 1, 1});  // texel 0,0 only
            cb.call("nvnCommandBufferClearColor", {0, bytes(zero, 16), 0xF});
        });
        vk_flush_and_wait();
    });
    g_vk_exec.debug_frame = 0;
    EXPECT_NE(log.find("[nan] target 0 (" + hex(&c->tex) +
                       " 4x4 level 0 layer 0): 3 non-finite texels: (1,0)=000007c0 (3,2)=f8000000 (2,3)=003e0000\n"),
              std::string::npos)
        << log;
}

// Feedback snapshots: the copy trace names each new snapshot, and on a debug
// frame a 32-bit float depth snapshot is saved as a picture stretched from
// its smallest to its largest depth.
TEST_F(VkRenderReport, SnapshotTraceAndDepthDump) {
    Target* d = target(kD32f, 8, 4);
    HostTextureEntry entry = {};
    entry.texture = &d->tex;
    HostTexturePool pool = {0, 1, 0, &entry};
    vk_state_defaults(&g_vk_state);
    g_vk_state.texture_pool = &pool;
    g_vk_state.textures[1][0] = 5ull << 20;  // texture 0 in fragment handle slot 0
    g_vk_state.targets.depth = &d->tex;
    g_vk_state.depth_stencil.depth_test = 1;
    vk_state_touch(&g_vk_state);
    // Left half 0.25, right half 0.75.
    std::vector<float> depth(32);
    for (int i = 0; i < 32; i++) depth[i] = i % 8 < 4 ? 0.25f : 0.75f;
    RingSpan s = vk_ring_upload(depth.data(), depth.size() * 4, 16);
    VkBufferImageCopy r = {};
    r.bufferOffset = s.offset;
    r.imageSubresource = {VK_IMAGE_ASPECT_DEPTH_BIT, 0, 0, 1};
    r.imageExtent = {8, 4, 1};
    vk_cmd_full_barrier(vk_cmd_main());
    vkCmdCopyBufferToImage(vk_cmd_main(), s.buffer, d->tex.backend->image, VK_IMAGE_LAYOUT_GENERAL, 1, &r);
    ShaderTranslation fs;
    memset(&fs, 0, sizeof fs);
    fs.texture_count = 1;
    fs.textures[0].handle_offset = 32;
    g_vk_exec.debug_frame = 1;
    std::string log = stderr_of([&] { vk_feedback_draw_step(nullptr, &fs); });
    g_vk_exec.debug_frame = 0;
    memset(&g_vk_state.targets, 0, sizeof g_vk_state.targets);
    g_vk_state.texture_pool = nullptr;
    vk_state_touch(&g_vk_state);
    EXPECT_NE(log.find("[ct] snapshot " + hex(&d->tex) + " 8x4 (was new, si -1)\n"), std::string::npos) << log;
    // (The numbers run on through the process.)
    expect_in_order(log, {"[vk] saved build/fbdepth_", "_src.pgm (8x4 depth 0.250000..0.750000)\n"}, "dump");
    const size_t at = log.find("[vk] saved ") + strlen("[vk] saved ");
    std::string pgm = read_file(dir.path + "/" + log.substr(at, log.find(' ', at) - at));
    std::string expect = "P5 8 4 255\n";
    for (int i = 0; i < 32; i++) expect += (char)(i % 8 < 4 ? 0 : 255);
    EXPECT_EQ(pgm, expect);
}

// The copy trace's line of a draw on a traced frame: its targets, channel
// mask, viewport, scissor and sampled textures.
TEST_F(VkRenderReport, CopyTraceNamesEachDraw) {
    Target* c = target(kRgba8, 16, 16);
    Target* d = target(kD32f, 16, 16);
    std::string log = stderr_of([&] {
        submit([&](GuestCb& cb) {
            targets(cb, {c}, d);
            bind_draw(cb, 16, 16);
            cb.call("nvnCommandBufferSetScissor", {1, 2, 8, 9});
            cb.call("nvnCommandBufferDrawArrays", {5, 0, 4});
        });
        vk_flush_and_wait();
    });
    expect_in_order(log, {"[ct] draw fs ", " rt c0=" + hex(&c->tex) + "/0x25 d=" + hex(&d->tex) + "/0x34",
                          " cm ", " vp 0 0 16 16 sc 1 2 8 9 | tex\n"},
                    "draw line");
    EXPECT_EQ(log.find("/0x34 w"), std::string::npos) << log;  // depth writes are off
}

#ifdef CORVALE_TEST_HEAP_IMPORT
uint64_t wait_count(const char* reason) {
    VkWaitRow rows[VK_WAIT_ROWS];
    vk_wait_rows(rows, false);
    for (const VkWaitRow& r : rows)
        if (r.reason && strcmp(r.reason, reason) == 0) return r.count;
    return 0;
}

// Vertices a recorded draw reads in place from the imported heap: a fill
// of them later in the same list waits for that draw first, and the draw
// shows the vertices it was recorded with.
TEST_F(VkRenderReport, FillOfInPlaceVerticesWaitsForTheDraw) {
    Target* c = target(kRgba8, 16, 16);
    stderr_of([] { counts(); });  // the wait rows start empty
    const uint64_t waits = wait_count("clear buffer");
    const uint64_t in_place = vk_input_stats().in_place;
    // The vertices on 64 KiB pages of their own (the uniform buffer's pages
    // are read by the draw too).
    const uint64_t own = ((h.alloc(0x30000) + 0xFFFF) & ~0xFFFFull) + 0x10000;
    memcpy(h.at<uint8_t>(own), h.at<uint8_t>(verts), 64);
    submit([&](GuestCb& cb) {
        targets(cb, {c}, nullptr);
        bind_draw(cb, 16, 16);
        cb.call("nvnCommandBufferBindVertexBuffer", {0, own, 64});
        cb.call("nvnCommandBufferDrawArrays", {5, 0, 4});
        cb.call("nvnCommandBufferClearBuffer", {own, 64, 0});
    });
    vk_flush_and_wait();
    ASSERT_NE(vk_heap_buffer(), nullptr);
    EXPECT_EQ(vk_input_stats().in_place - in_place, 1u);
    EXPECT_EQ(wait_count("clear buffer"), waits + 1);
    std::vector<uint8_t> px = read_level(c->tex.backend, VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 4);
    for (size_t i = 0; i < px.size(); i += 4) ASSERT_EQ(px[i], 0xFF) << i / 4;  // the whole quad is red
}
#endif

}  // namespace
