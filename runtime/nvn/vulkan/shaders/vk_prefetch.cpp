// Shader prefetch at submit: before the executor runs a submit's command
// lists, a walk over them on a private copy of the shadow state finds the
// programs and pipelines their draws and dispatches need and starts making
// the missing ones on the worker pools.
#include <cstdlib>
#include <cstring>

#include "diag/log.h"
#include "nvn/host_program.h"
#include "nvn/host_texture.h"
#include "nvn/nvn_command_list.h"
#include "nvn/nvn_device.h"
#include "nvn/shader_jobs.h"
#include "nvn/vulkan/exec/vk_exec_walk.h"
#include "nvn/vulkan/exec/vk_shadow_state.h"
#include "nvn/vulkan/shaders/vk_pipelines.h"
#include "nvn/vulkan/shaders/vk_programs.h"
#include "nvn/vulkan/vk_calls.h"
#include "platform/env_settings.h"
#include "platform/plat.h"

namespace {

// Walks each submitted command list ahead of the executor on a copy of the live shadow state. The
// copy is taken once per submit, so each list starts from the state the lists before it left. A
// table of record handlers applies state records to the copy, skips clears and unlisted records,
// and turns draws and dispatches into program lookups and pipeline prefetches. Draws get the same
// translation options and pipeline key builders as a draw, so the tables gain entries under the
// keys later asked for. With QUINTREL_PREFETCH_VERIFY set, vk_prefetch_verify compares the copy
// with the live state field by field and logs what differs, at most twenty lines per process.
constexpr int kVerifyLinesMax = 20;

// One instance serves every submit: state is overwritten at each vk_prefetch, verify stays -1
// until the environment is read, and verify_lines counts logged differences toward
// kVerifyLinesMax.
struct VkPrefetchState {
    ShadowRenderState state;  // the walk's copy; only the submitting thread touches it
    int verify = -1;          // QUINTREL_PREFETCH_VERIFY, read once
    int verify_lines = 0;
};
VkPrefetchState g_prefetch;

// Sorts an attribute format byte into 2, 1 or 0 for vertex_input_kind. The kinds go into the
// program key through the vertex options, so a different kind keys a different program.
uint8_t vertex_kind(uint32_t format) {
    switch (format) {
        case 3: case 8: case 11: case 15: case 20: case 23: case 27: case 32: case 35: case 39: case 44: case 47:
        case 62:
            return 2;
        case 4: case 9: case 12: case 16: case 21: case 24: case 28: case 33: case 36: case 40: case 45: case 48:
            return 1;
        default:
            return 0;
    }
}

// The same sort for a colour target's format, feeding colour_output_kind. Formats 27, 28, 32, 33,
// 35 and 36 are in vertex_kind's lists but not here, so they give 0.
uint8_t colour_kind(uint32_t format) {
    switch (format) {
        case 3: case 8: case 11: case 15: case 20: case 23: case 39: case 44: case 47: case 62:
            return 2;
        case 4: case 9: case 12: case 16: case 21: case 24: case 40: case 45: case 48:
            return 1;
        default:
            return 0;
    }
}

// The topology class of an NVN primitive mode; -1 for modes not prefetched.
int topology_class(uint64_t mode) {
    // Modes 4, 5, 6, 7 and 9 give class 2, modes 1 and 3 give 1, and mode 0 gives 0; mode 8, for
    // example, gives -1 and its draws are not prefetched.
    switch (mode) {
        case 4: case 5: case 6: case 7: case 9: return 2;
        case 1: case 3: return 1;
        case 0: return 0;
        default: return -1;
    }
}

// Gets or starts the draw's program, waits for its translation when it is still pending, then
// queues the pipeline. The stats count what this step made ahead.
void prefetch_draw(const HostCommandRecord* r) {
    const ShadowRenderState& s = g_prefetch.state;
    if (!s.program) return;
    uint64_t mode = r->x[0];
    if (s.polygon.cull_face == 3 && mode > 3) return;  // both faces culled: only points and lines draw
    g_shader_prefetch_stats.draws_scanned++;
    ShaderTranslateOptions v = {}, f = {};
    // Kept to VK_VERTEX_ATTRIBS entries so a larger count cannot run past vertex_input_kind.
    uint32_t attribs = s.attrib_count < VK_VERTEX_ATTRIBS ? s.attrib_count : VK_VERTEX_ATTRIBS;
    for (uint32_t i = 0; i < attribs; i++) v.vertex_input_kind[i] = vertex_kind(s.attribs[i].bits & 0xFF);
    // Depth mode 0 selects half-range depth, and window origin mode 0 flips y in both stages.
    // These options are part of the program key, so any other value here would key a different
    // program.
    v.depth_half_range = nvn_depth_mode() == 0;
    v.flip_y = f.flip_y = nvn_window_origin_mode() == 0;
    v.glsl = f.glsl = 1;
    // Targets with no texture keep kind 0 from the zeroed options.
    int32_t colours = s.targets.color_count < NVN_COLOR_TARGETS ? s.targets.color_count : NVN_COLOR_TARGETS;
    for (int32_t i = 0; i < colours; i++)
        if (const HostTexture* c = s.targets.color[i]) f.colour_output_kind[i] = colour_kind(c->format);
    // A change in the program count across the call shows that vk_program_get made a program
    // rather than finding one.
    uint64_t made = vk_program_counts().programs;
    VkProgram* p = vk_program_get(s.program, &v, &f);
    if (vk_program_counts().programs != made) g_shader_prefetch_stats.programs_ahead++;
    if (!p) return;
    // The key needs the translation (the attributes the vertex shader reads).
    if (vk_program_state(p) == VK_SHADER_PENDING && p->translate_job.state.load() != kShaderJobDone && vk_pool(1))
        shader_jobs_wait(vk_pool(1), &p->translate_job);
    // A failed program has no pipeline to prefetch. A program that is still pending (no pool 1 to
    // wait on) goes on to vk_pipeline_prefetch, which keeps the key.
    if (vk_program_state(p) == VK_SHADER_FAILED) return;
    int cls = topology_class(mode);
    // Programs with a geometry stage are prefetched only for class 0 draws.
    if (cls < 0 || (p->has_gs && cls > 0)) return;
    PassLayout pass = vk_pass_layout(&s);
    PipelineKey key = vk_pipeline_key(&s, &pass, p, (uint32_t)cls);
    // vk_pipeline_prefetch is true only when it queued work; that is counted as a pipeline made
    // ahead.
    if (vk_pipeline_prefetch(&key)) g_shader_prefetch_stats.pipelines_ahead++;
}

// A dispatch with any zero group count is skipped. Otherwise the compute program is found or made
// by its code address and counted the same way.
void prefetch_dispatch(const HostCommandRecord* r) {
    const ShadowRenderState& s = g_prefetch.state;
    if (!s.program || !r->x[0] || !r->x[1] || !r->x[2]) return;
    uint64_t made = vk_program_counts().compute;
    vk_compute_program(s.program);
    if (vk_program_counts().compute != made) g_shader_prefetch_stats.programs_ahead++;
}

// State records update the copy, so later draws in the walk see the state built up by the records
// before them.
void apply(const HostCommandRecord* r) { vk_state_apply(&g_prefetch.state, r); }
void nothing(const HostCommandRecord*) {}

// Every record type defaults to apply. Clears and VK_WALK_OTHER do nothing, and the two draw kinds
// and dispatch go to the prefetch steps. Built once during static initialisation.
struct WalkTable {
    VkRecordFn fn[VK_WALK_TABLE];
    WalkTable() {
        for (uint32_t k = 0; k < VK_WALK_TABLE; k++) fn[k] = apply;
        fn[NVN_OP_CLEAR_TEXTURE] = nothing;
        fn[NVN_OP_DRAW_ARRAYS] = prefetch_draw;
        fn[NVN_OP_DRAW_ELEMENTS] = prefetch_draw;
        fn[NVN_OP_DISPATCH] = prefetch_dispatch;
        fn[VK_WALK_OTHER] = nothing;
    }
};
const WalkTable kWalkTable;

// Stops after kVerifyLinesMax lines so a lasting mismatch cannot flood the log.
void differs(const char* what) {
    if (g_prefetch.verify_lines >= kVerifyLinesMax) return;
    g_prefetch.verify_lines++;
    rt_log("[shader] prefetch verify: %s differs\n", what);
}

}  // namespace

// Returns at once unless the compile mode is 0. Zero handles are skipped.
void vk_prefetch(const uint64_t* handles, int32_t count) {
    if (shader_compile_mode() != 0) return;
    uint64_t start = plat_now_ns();
    g_prefetch.state = g_vk_state;
    for (int32_t i = 0; i < count; i++) {
        if (!handles[i]) continue;
        // Each list gets a fresh walk with its own VK_WALK_BUDGET, and nvn_list_find resolves the
        // handle.
        VkWalk w = {nvn_list_find, kWalkTable.fn, VK_WALK_BUDGET, nullptr};
        vk_walk(&w, handles[i], 0);
    }
    // Each call counts as one scanned submit, even when every handle was zero.
    g_shader_prefetch_stats.submits_scanned++;
    g_shader_prefetch_stats.lookahead_ns += plat_now_ns() - start;
}

void vk_prefetch_verify() {
    // The environment is read on the first call only.
    if (g_prefetch.verify < 0) g_prefetch.verify = env_get("QUINTREL_PREFETCH_VERIFY") ? 1 : 0;
    if (!g_prefetch.verify || shader_compile_mode() != 0) return;
    const ShadowRenderState& a = g_prefetch.state;
    const ShadowRenderState& b = g_vk_state;
    // Only the first attrib_count attributes, at most 16, are compared, so stale entries past the
    // count are not reported.
    uint32_t attribs = a.attrib_count < 16 ? a.attrib_count : 16;
    if (a.program != b.program) differs("program");
    if (a.attrib_count != b.attrib_count) differs("nattrib");
    if (memcmp(a.attribs, b.attribs, attribs * sizeof a.attribs[0]) != 0) differs("attrib");
    if (a.stream_count != b.stream_count) differs("nstream");
    if (memcmp(a.streams, b.streams, sizeof a.streams) != 0) differs("stream");
    if (memcmp(&a.targets, &b.targets, sizeof a.targets) != 0) differs("rt");
    if (memcmp(a.blend, b.blend, sizeof a.blend) != 0) differs("blend");
    if (memcmp(&a.color, &b.color, sizeof a.color) != 0) differs("color_state");
    if (memcmp(&a.channel_mask, &b.channel_mask, sizeof a.channel_mask) != 0) differs("channel_mask");
    if (memcmp(&a.multisample, &b.multisample, sizeof a.multisample) != 0) differs("ms");
    if (memcmp(&a.polygon, &b.polygon, sizeof a.polygon) != 0) differs("poly");
}
