// Draw execution: program and pipeline, the pass, dynamic state, descriptor
// sets, index and vertex buffers, then the draw command.
#include "nvn/vulkan/draw/vk_draw.h"

#include <sched.h>

#include <cstdlib>
#include <cstring>

#include "cpu/guest_read.h"
#include "diag/log.h"
#include "game/hooks.h"
#include "nvn/host_program.h"
#include "nvn/host_texture.h"
#include "nvn/nvn_device.h"
#include "nvn/shader_jobs.h"
#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/device/vk_devlost_trace.h"
#include "nvn/vulkan/device/vk_submit.h"
#include "nvn/vulkan/draw/vk_bind_resources.h"
#include "nvn/vulkan/draw/vk_draw_input.h"
#include "nvn/vulkan/draw/vk_draw_rules.h"
#include "nvn/vulkan/draw/vk_dyn_state.h"
#include "nvn/vulkan/draw/vk_feedback.h"
#include "nvn/vulkan/draw/vk_feedback_snapshot.h"
#include "nvn/vulkan/draw/vk_pass.h"
#include "nvn/vulkan/draw/vk_vertex_input.h"
#include "nvn/vulkan/exec/vk_copy_alias.h"
#include "nvn/vulkan/exec/vk_exec.h"
#include "nvn/vulkan/exec/vk_gpuprof.h"
#include "nvn/vulkan/exec/vk_shadow_state.h"
#include "nvn/vulkan/shaders/vk_pipelines.h"
#include "nvn/vulkan/shaders/vk_programs.h"
#include "nvn/vulkan/textures/vk_texture_patch.h"
#include "platform/env_settings.h"
#include "platform/plat.h"

namespace {

constexpr int kSiteSplit = 2925;
constexpr int kSiteProbe = 3480;
constexpr int kSkipLists = 16;
constexpr int kMaxTextures = 64;
constexpr int kLayoutLogs = 10;

enum { PH_PRE, PH_KEY, PH_DYN, PH_SETS, PH_TEX, PH_VTX };

// Switches and lists read once per process.
struct DrawSwitches {
    bool read;
    bool prof, log_fshash, mrt_split;
    bool copy_trace;  // QUINTREL_COPY_TRACE lists frames: each draw asks for its frame
    bool devlost;     // the device-loss trace is on
    int skip_hash_count, skip_fs_count;
    uint64_t skip_hash[kSkipLists], skip_fs[kSkipLists];
    bool probe_set;
    uint64_t probe;  // 0: every draw into 2 or more colour targets
    bool plain;      // no skip list, copy trace or draw hooks: a draw outside a debug frame skips their checks
    bool quick;      // read, and profiling off: a draw tests this alone
};

// The options of the last draw and what they were made from: the attribute
// formats (their count cut at 16; formats past it stay 0, which makes the
// same options as format 0), the colour targets' count and formats (read
// through the pointers: a texture record can be initialized again in place
// while bound), the depth mode and the origin; and the shadow state's stamp
// under which the attribute formats were last seen. Draws in a row mostly
// share them, so they are made again only when an input differs.
struct OptionsMemo {
    bool made;
    uint8_t half_range, lower_left;
    uint8_t attrib_format[VK_VERTEX_ATTRIBS];
    int32_t colours;
    uint32_t colour_format[8];
    uint64_t state;  // the shadow state's stamp
    uint64_t stamp;  // counts the times they were made
    ShaderTranslateOptions vo, fo;
};

// The last draw's program and what it was looked up by: the stages' code
// and the stage mask, the options (by their stamp) and the program table's
// generation; and the stages' code sizes, which the program is not looked up
// by but its draws read (a stage's bank 1 follows its code). A draw with all
// of them equal gets the same program and sizes without the lookup; the
// inputs are compared, not flagged where written, since a program record
// can be initialized again in place while bound.
struct LastProgram {
    VkProgram* program;
    uint64_t code[3];
    uint32_t code_size[3];
    uint32_t stage_mask;
    uint64_t options;
    uint64_t generation;
};

// The ready pipeline of the last draw, looked up after the choice above was
// last made (a new choice drops it): the same for a draw with that choice
// kept, in the same pass (a pass's layout is set when it begins), with the
// same topology class and pipeline table generation (the choice is kept
// only under the same state stamp, and with it the colour count). One
// looked up in a pass of more colour targets than the draw's is not kept.
// With it: whether that pass has depth and stencil attachments.
struct LastPipeline {
    VkPipelineRecord* record;
    uint64_t pass;  // the pass's number; 0: nothing kept (passes are numbered from 1)
    uint64_t generation;
    uint32_t topology;
    bool depth, stencil;
};

// What the draws of the chosen program take from it alone, worked out when
// a program is chosen that they were not made for: a ready program's record
// stays as it is until the table is reset, which moves the generation (the
// choice is kept under it too). The program's fields of the stages' set
// inputs (DrawState::bind) are written then as well; the stages' code is
// the code the program was looked up by.
struct ChosenFacts {
    const VkProgram* program;  // made for this program under this generation
    uint64_t generation;
    int32_t textures[3];     // each stage's texture slots (at most 64; 0 without a translation)
    uint8_t storage_writes;  // bit 0 (1): the vertex (fragment) shader writes the global-memory map
    uint8_t vertex_shift;    // the vertex shader ignores the vertex index
};

// The viewport and scissor of the last draw without the render-scale rule
// and without draw hooks (their width scale is 1 then), and what they were
// made of: the view stamp (viewport 0, scissor 0 and depth range 0) and the
// pass by its number (its scale, scaled size and extent are set when it
// begins, and the scale is the draw's without the rule). A draw with both
// equal skips the view key.
struct LastView {
    uint64_t pass;  // 0: nothing kept (passes are numbered from 1)
    uint64_t view_stamp;
    const ViewOut* out;  // the view memo's kept view
};

// The vertex input of the draws. The streams' strides and divisors (for the
// streams the pipeline's key reads) and the restart values are read from
// the state when the pipeline is looked up: a draw keeps the last pipeline
// only under the same stamp and the same key (a new choice drops it), so it
// writes only its own values and the streams' ranges (binding arrays, not
// named by the stamp).
struct KeptInput {
    DrawInput in;
    DrawStream streams[VK_VERTEX_STREAMS];
};

// Where a draw fills a stage's texture descriptors and their scales; the
// set inputs point at them.
struct StageTextures {
    VkDescriptorImageInfo info[kMaxTextures];
    float scale[kMaxTextures][2];
};

struct DrawState {
    DrawSwitches sw;
    int64_t scaled_frame;       // the render-scale rule's remembered frame
    uint32_t layout_logs;
    VkDrawStats stats;
    OptionsMemo options;
    LastProgram program;
    // Set by a draw that chose its fixed state, options and a ready program
    // (its fragment hash made) the long way, cleared when a draw starts to:
    // while it is set, the options are made and the program was looked up
    // under their stamp, the fixed state kept is the one of the options'
    // stamp and origin, and a draw whose options and program inputs are the
    // same chooses the same. A ready program stays ready until the table is
    // reset, which moves the generation.
    bool chosen;
    bool was_chosen;    // chosen when the draw that cleared it started
    ChosenFacts facts;  // of the chosen program
    const NvnFixedState* fixed;
    uint64_t fixed_values;  // the stamp of its values
    LastPipeline pipeline;
    LastView view;
    KeptInput input;
    BindStageIn bind[3];  // the stages' inputs to sets 0, 1 and 2
    StageTextures textures[3];
    ScaleTexture fsize[kMaxTextures];  // the fragment textures' scales and sizes, for the render-scale rule
    float header[4];                   // the fragment stage's render-scale block
};
DrawState g_draw = {{}, -1, 0, {}, {}, {}, false, false, {}, nullptr, 0, {}, {}, {}, {}, {}, {}, {}};

const DrawSwitches& switches() {
    DrawSwitches& s = g_draw.sw;
    if (s.read) return s;
    s.read = true;
    s.prof = env_get("QUINTREL_VK_PROF") != nullptr;
    s.log_fshash = env_get("QUINTREL_LOG_FSHASH") != nullptr;
    s.mrt_split = vk_mrt_split_on(g_vk.props.deviceName);
    s.copy_trace = vk_copy_trace_set();
    s.devlost = vk_devlost_level() > 0;
    s.skip_hash_count = vk_hex_list(env_get("QUINTREL_SKIP_FSHASH"), false, s.skip_hash, kSkipLists);
    s.skip_fs_count = vk_hex_list(env_get("QUINTREL_VK_SKIP_FS"), true, s.skip_fs, kSkipLists);
    if (s.skip_fs_count > 0) rt_log("[vk] QUINTREL_VK_SKIP_FS: %d fragment shader(s) left out\n", s.skip_fs_count);
    if (const char* v = env_get("QUINTREL_DEBUG_PROBE_DRAWS")) {
        s.probe_set = true;
        s.probe = strtoull(v, nullptr, 16);
        if (s.probe == 1) s.probe = 0;
    }
    s.plain = s.skip_hash_count == 0 && s.skip_fs_count == 0 && !s.copy_trace && !hook_draw_active;
    s.quick = !s.prof;
    return s;
}

bool listed(const uint64_t* list, int count, uint64_t value) {
    for (int i = 0; i < count; i++)
        if (list[i] == value) return true;
    return false;
}

void skip(int32_t tag) {
    g_draw.stats.skipped++;
    g_draw.stats.last_skip = (uint64_t)tag;
    if (g_vk_exec.debug_frame) rt_log("[draw] skipped (exec:%d)\n", tag);
}

// The phase times, taken only when profiling is on: a draw is made in two
// forms, so a draw without profiling tests for it once.
template <bool kOn>
struct Clock {
    uint64_t last;
    void lap(int phase) {
        if constexpr (kOn) {
            uint64_t now = plat_now_ns();
            g_draw.stats.phase_ns[phase] += now - last;
            last = now;
        }
    }
};

// In the default mode a pending program is translated and built here (or
// its jobs waited for); with asynchronous shaders it is not waited for.
void program_wait(VkProgram* p) {
    if (vk_program_state(p) != VK_SHADER_PENDING || shader_compile_mode() != 0) return;
    if (ShaderJobPool* a = vk_pool(1); a && p->translate_job.state.load()) shader_jobs_wait(a, &p->translate_job);
    if (vk_program_state(p) != VK_SHADER_PENDING) return;
    if (ShaderJobPool* b = vk_pool(0); b && p->build_job.state.load()) shader_jobs_wait(b, &p->build_job);
}

int32_t vk_pipeline_state(const VkPipelineRecord* r) { return r->state.load(std::memory_order_acquire); }

void pipeline_wait(VkPipelineRecord* r) {
    if (vk_pipeline_state(r) != VK_SHADER_PENDING || shader_compile_mode() != 0) return;
    ShaderJobPool* b = vk_pool(0);
    if (!b) return;
    // A record handed over by a finishing program is queued a moment later.
    while (!r->job.state.load() && vk_pipeline_state(r) == VK_SHADER_PENDING) sched_yield();
    if (vk_pipeline_state(r) == VK_SHADER_PENDING) shader_jobs_wait(b, &r->job);
}

void log_layout_mismatch(const PassLayout& want, const PassLayout& have) {
    if (g_draw.layout_logs >= kLayoutLogs || memcmp(&want, &have, sizeof want) == 0) return;
    g_draw.layout_logs++;
    const uint32_t* a = want.colour;
    const uint32_t* b = have.colour;
    rt_log("[shader] pass_layout predicted %u: %d %d %d %d %d %d %d %d d%d s%d x%u, the pass has %u: %d %d %d %d %d %d "
           "%d %d d%d s%d x%u\n",
           want.count, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], want.depth, want.stencil, want.samples,
           have.count, b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], have.depth, have.stencil, have.samples);
}

void trace(const HostCommandRecord* r, bool indexed, const VkProgram* p) {
    const ShadowRenderState& s = g_vk_state;
    const HostProgram* hp = s.program;
    char line[1024];
    int n = snprintf(line, sizeof line, "[draw] %s inst %llu mode %llu count %llu prog vs=%llx fs=%llx | vs cb %#x fs cb %#x | rt %d",
                     indexed ? "e" : "a", (unsigned long long)(indexed ? r->x[6] : r->x[4]),
                     (unsigned long long)r->x[0], (unsigned long long)r->x[2],
                     (unsigned long long)hp->stages[NVN_STAGE_VERTEX].code,
                     (unsigned long long)hp->stages[NVN_STAGE_FRAGMENT].code, p->tr[0] ? p->tr[0]->cbuf_mask : 0,
                     p->tr[1] ? p->tr[1]->cbuf_mask : 0, s.targets.color_count);
    for (int i = 0; i < s.targets.color_count && i < 8 && n < (int)sizeof line - 200; i++)
        if (const HostTexture* t = s.targets.color[i])
            n += snprintf(line + n, sizeof line - n, " %ux%u/f%#x[%p b%p lv%u %llx]", t->width, t->height, t->format,
                          (const void*)t, (const void*)t->backend, t->levels, (unsigned long long)t->address);
    if (const HostTexture* d = s.targets.depth) n += snprintf(line + n, sizeof line - n, " d%#x %p", d->format, (const void*)d);
    const ShadowViewport& v = s.viewports[0];
    const uint8_t* ds = (const uint8_t*)&s.depth_stencil;
    const uint8_t* poly = (const uint8_t*)&s.polygon;
    snprintf(line + n, sizeof line - n,
             " | vp %.0f %.0f %.0f %.0f | attrs %#x blend %#x ds %02x%02x%02x poly %02x%02x chmask %08x\n", v.x, v.y,
             v.width, v.height, s.attrib_count, s.color.blend_enable, ds[0], ds[1], ds[2], poly[0], poly[1],
             s.channel_mask.mask);
    rt_log("%s", line);
}

// The copy trace's line of a draw: its targets, channel mask, viewport and
// scissor, and the textures its vertex ("v:") and fragment shaders sample.
void copy_trace(const ShadowRenderState& s, const VkProgram* p, uint64_t fs_hash) {
    char line[2048];
    int n = snprintf(line, sizeof line, "[ct] %s fs %016llx rt", "draw", (unsigned long long)fs_hash);
    const int colours = s.targets.color_count < 0 ? 0 : s.targets.color_count > 8 ? 8 : s.targets.color_count;
    for (int i = 0; i < colours; i++)
        if (const HostTexture* t = s.targets.color[i])
            n += snprintf(line + n, sizeof line - n, " c%d=%p/%#x", i, (const void*)t, t->format);
    if (const HostTexture* d = s.targets.depth)
        n += snprintf(line + n, sizeof line - n, " d=%p/%#x%s", (const void*)d, d->format,
                      vk_draw_writes_depth(s) ? " w" : "");
    const ShadowViewport& v = s.viewports[0];
    const ShadowScissor& sc = s.scissors[0];
    n += snprintf(line + n, sizeof line - n, " cm %08x vp %.0f %.0f %.0f %.0f sc %d %d %d %d | tex", s.channel_mask.mask,
                  v.x, v.y, v.width, v.height, sc.x, sc.y, sc.width, sc.height);
    for (int stage = 0; stage < 2; stage++) {
        const ShaderTranslation* tr = p->tr[stage];
        const int count = !tr || tr->texture_count < 0 ? 0 : tr->texture_count > kMaxTextures ? kMaxTextures : tr->texture_count;
        for (int i = 0; i < count && n < (int)sizeof line - 48; i++)
            if (const HostTexture* t = vk_texture_of_slot(s, stage == 0 ? NVN_STAGE_VERTEX : NVN_STAGE_FRAGMENT,
                                                          tr->textures[i]))
                n += snprintf(line + n, sizeof line - n, " %s%p/%#x", stage == 0 ? "v:" : "", (const void*)t, t->format);
    }
    rt_log("%s\n", line);
}

// Deferred copies into or out of the targets are settled before the draw
// renders into them: a colour target always, the depth target when the draw
// may write it or when it is still an alias of another texture (the pass
// would read its own, stale, image). Inline: mostly there is neither a
// colour target to settle nor a depth target, which costs two tests.
[[gnu::always_inline]] inline void settle_aliases(const ShadowRenderState& s, int32_t colours) {
    for (int32_t i = 0; i < colours; i++)
        if (s.targets.color[i]) vk_copy_alias_resolve(s.targets.color[i], 0, "color target");
    HostTexture* d = s.targets.depth;
    if (!d) return;
    if (vk_draw_writes_depth(s))
        vk_copy_alias_resolve(d, 0, "depth write");
    else if (vk_copy_alias_source(d))
        vk_copy_alias_resolve(d, 0, "dst bound");
}

// With inspection on, the vertex stage's uniform buffer 2 and its 64-byte
// instance records (as many as the draw has instances and the buffer holds)
// go to the inspection hooks.
void inspect(const ShadowRenderState& s, uint64_t instances, uint64_t base_instance) {
    const NvnBufferRange& ub = s.uniform_buffers[NVN_STAGE_VERTEX][2];
    if (!ub.address || !ub.size || !plat_guest_range_contains(ub.address, ub.size)) return;
    const uint8_t* data = (const uint8_t*)(uintptr_t)ub.address;
    hook_draw_inspect_buffer(data, instances, base_instance);
    for (uint64_t i = 0; i < instances && (i + 1) * 64 <= ub.size; i++) hook_draw_inspect_instance(data + i * 64);
}

// Whether the kept options, when made, were made for this origin, depth
// mode and these colour targets (formats of unbound targets count as 0,
// like those of format 0).
bool options_match(const OptionsMemo& m, const ShadowRenderState& s, uint8_t half_range, bool lower_left,
                   int32_t colours) {
    if (m.half_range != half_range || m.lower_left != lower_left || m.colours != colours) return false;
    for (int32_t i = 0; i < colours; i++) {
        const HostTexture* c = s.targets.color[i];
        if ((c ? c->format : 0) != m.colour_format[i]) return false;
    }
    return true;
}

// The vertex and fragment options under the bound state, made again only
// when one of their inputs changed since the last draw (`same`: all but the
// attribute formats are those of the kept options). The attribute formats
// are read only when the state's stamp moved: mostly another part of the
// state moved it (blend, depth), and then the options and their count stay,
// and so does the program the last draw looked up.
const OptionsMemo& draw_options(const ShadowRenderState& s, uint8_t half_range, bool lower_left, int32_t colours,
                                bool same) {
    OptionsMemo& m = g_draw.options;
    if (same && m.state == s.stamp) return m;
    uint8_t attrib_format[VK_VERTEX_ATTRIBS] = {};
    const uint32_t attribs = s.attrib_count < VK_VERTEX_ATTRIBS ? s.attrib_count : VK_VERTEX_ATTRIBS;
    for (uint32_t i = 0; i < attribs; i++) attrib_format[i] = (uint8_t)(s.attribs[i].bits & 0xFF);
    m.state = s.stamp;
    if (same && memcmp(m.attrib_format, attrib_format, sizeof attrib_format) == 0) return m;
    m.made = true;
    m.stamp++;
    m.half_range = half_range;
    m.lower_left = lower_left;
    memcpy(m.attrib_format, attrib_format, sizeof attrib_format);
    m.colours = colours;
    for (int32_t i = 0; i < colours; i++) m.colour_format[i] = s.targets.color[i] ? s.targets.color[i]->format : 0;
    m.vo = {};
    m.fo = {};
    for (uint32_t i = 0; i < attribs; i++) m.vo.vertex_input_kind[i] = vk_vertex_format_class(attrib_format[i]);
    for (int32_t i = 0; i < colours; i++) m.fo.colour_output_kind[i] = vk_color_format_class(m.colour_format[i]);
    m.vo.depth_half_range = half_range;
    m.vo.flip_y = m.fo.flip_y = lower_left;
    m.vo.glsl = m.fo.glsl = 1;
    return m;
}

// Whether the kept program, when there is one, was looked up for this
// record's stage code, code sizes and mask and the program table's
// generation (the options are compared by the caller).
[[gnu::always_inline]] inline bool program_match(const LastProgram& m, const HostProgram* hp, uint64_t generation) {
    const HostProgramStage* st = hp->stages;
    return m.code[0] == st[NVN_STAGE_VERTEX].code && m.code[1] == st[NVN_STAGE_FRAGMENT].code &&
           m.code[2] == st[NVN_STAGE_GEOMETRY].code && m.code_size[0] == st[NVN_STAGE_VERTEX].code_size &&
           m.code_size[1] == st[NVN_STAGE_FRAGMENT].code_size && m.code_size[2] == st[NVN_STAGE_GEOMETRY].code_size &&
           m.stage_mask == hp->stage_mask && m.generation == generation;
}

// A stage's inputs to its descriptor set. The record of each set index is
// kept in the draw state: its stage, the buffer slots of the bound state and
// the places the draws fill the textures, scales and blocks at are set when
// the first program with that set is chosen, with which of them are given;
// the program's fields whenever a program is chosen. The fields no draw sets
// stay zero. Set n is stage n's.
[[gnu::noinline]] void stage_fix(BindStageIn& in, uint32_t set) {
    in.stage = (int32_t)set;
    in.set = set;
    in.uniform = g_vk_state.uniform_buffers[set];
    in.storage = g_vk_state.storage_buffers[set];
    in.textures = g_draw.textures[set].info;
    in.scales = g_draw.textures[set].scale;
    in.header = set == NVN_STAGE_FRAGMENT ? g_draw.header : nullptr;
    in.given = vk_bind_given(in);
}

// Whether the last program looked up stands for the options and the bound
// record: nothing it is looked up by changed.
[[gnu::always_inline]] inline bool program_stands(const OptionsMemo& o, const HostProgram* hp, uint64_t generation) {
    const LastProgram& m = g_draw.program;
    return m.program && m.options == o.stamp && program_match(m, hp, generation);
}

// The program of the bound record under the options: the last draw's when
// it stands.
VkProgram* draw_program(const HostProgram* hp, const OptionsMemo& o, uint64_t generation) {
    LastProgram& m = g_draw.program;
    if (program_stands(o, hp, generation)) return m.program;
    const HostProgramStage* st = hp->stages;
    const uint64_t made = vk_program_counts().programs;
    VkProgram* p = vk_program_get(hp, &o.vo, &o.fo);
    if (shader_compile_mode() == 0) g_shader_prefetch_stats.unforeseen += vk_program_counts().programs - made;
    m = {p,
         {st[NVN_STAGE_VERTEX].code, st[NVN_STAGE_FRAGMENT].code, st[NVN_STAGE_GEOMETRY].code},
         {st[NVN_STAGE_VERTEX].code_size, st[NVN_STAGE_FRAGMENT].code_size, st[NVN_STAGE_GEOMETRY].code_size},
         hp->stage_mask,
         o.stamp,
         generation};
    return p;
}

// A draw's program the long way (its fixed state is already kept): the
// options, the program, waiting for it and its fragment hash, made once per
// program (the code a program was translated from is the code it draws).
// Null when it is not ready; a ready one is the choice of the next draws.
// When the last choice stood until this draw (it was looked up under the
// options then) and its program stands (the state moved by another part),
// it is chosen again with the code sizes and facts made for it (ready and
// hashed: it stays so while the generation holds).
[[gnu::noinline]] VkProgram* choose_program(const ShadowRenderState& s, uint8_t half_range, bool lower_left,
                                            int32_t colours, uint64_t generation) {
    const bool same = g_draw.options.made && options_match(g_draw.options, s, half_range, lower_left, colours);
    const OptionsMemo& o = draw_options(s, half_range, lower_left, colours, same);
    if (g_draw.was_chosen && program_stands(o, s.program, generation)) {
        g_draw.chosen = true;
        return g_draw.program.program;
    }
    VkProgram* p = draw_program(s.program, o, generation);
    if (!p) return nullptr;
    program_wait(p);
    if (vk_program_state(p) != VK_SHADER_READY) return nullptr;
    if (!p->fs_hashed) {
        p->fs_hash = vk_fs_hash(p->key.code[1]);
        p->fs_hashed = 1;
    }
    g_draw.chosen = true;
    // The code sizes are the bound record's (the program is the same for
    // another size).
    for (uint32_t set = 0; set < 3; set++) {
        const uint32_t given = s.program->stages[set].code_size;  // set n: stage n
        const uint32_t size = given ? given : NVN_DEFAULT_CODE_SIZE;
        BindStageIn& in = g_draw.bind[set];
        if (in.code_size != size) {
            in.code_size = size;
            in.program_version = vk_bind_program_version();
        }
    }
    ChosenFacts& f = g_draw.facts;
    if (f.program == p && f.generation == generation) return p;
    f = {p, generation, {}, 0, 0};
    for (uint32_t set = 0; set < (p->has_gs ? 3u : 2u); set++) {
        const ShaderTranslation* tr = p->tr[set];
        f.textures[set] = !tr || tr->texture_count < 0       ? 0
                          : tr->texture_count < kMaxTextures ? tr->texture_count
                                                             : kMaxTextures;
        if (set < 2 && tr && tr->writes_gmem_map) f.storage_writes |= (uint8_t)(1u << set);
        BindStageIn& in = g_draw.bind[set];
        if (!in.given) [[unlikely]]
            stage_fix(in, set);
        in.bindings = p->bindings;
        in.binding_count = p->binding_count;
        in.layout = p->set_layout[set];
        in.tr = tr;
        in.code = p->key.code[set];
        in.program_version = vk_bind_program_version();
    }
    f.vertex_shift = !p->uses_vertex_index;
    return p;
}

// Texture descriptors of a stage's first n slots, their scales and sizes.
[[gnu::noinline]] void fill_textures(const ShaderTranslation* tr, int n, int stage, VkDescriptorImageInfo* out,
                                     float (*scales)[2], ScaleTexture* sizes) {
    for (int i = 0; i < n; i++) {
        uint32_t size[2];
        vk_texture_binding(g_vk_state, stage, tr, i, &out[i], scales[i], size);
        if (sizes) sizes[i] = {scales[i][0], scales[i][1], size[0], size[1]};
    }
}
// A stage's textures (the chosen program's count of slots) into the set
// input's places: a stage without any costs no call.
[[gnu::always_inline]] inline int stage_textures(uint32_t set, ScaleTexture* sizes) {
    const int n = g_draw.facts.textures[set];
    StageTextures& t = g_draw.textures[set];
    if (n > 0) fill_textures(g_draw.bind[set].tr, n, (int)set, t.info, t.scale, sizes);
    return n;
}

// The vertex input's values from the state, for the streams of the used
// mask (the key of the pipeline just looked up: vk_pipeline_for_draw keeps
// it, and vk_draw alone asks for it).
void input_restate(const ShadowRenderState& s, uint32_t used) {
    KeptInput& ki = g_draw.input;
    for (uint32_t m = used & ((1u << VK_VERTEX_STREAMS) - 1); m; m &= m - 1) {
        const uint32_t i = (uint32_t)__builtin_ctz(m);
        const bool bound = i < s.stream_count;
        ki.streams[i].stride = bound ? s.streams[i].stride : 0;
        ki.streams[i].divisor = bound ? s.streams[i].divisor : 0;
    }
    ki.in.index.restart = (uint8_t)(s.restart_enable != 0);
    ki.in.index.restart_index = s.restart_index;
    ki.in.used = used;
    ki.in.streams = ki.streams;
}

template <bool kProf>
[[gnu::always_inline]] inline void draw(const HostCommandRecord* r, bool indexed, const DrawSwitches& sw) {
    Clock<kProf> clock = {kProf ? plat_now_ns() : 0};
    ShadowRenderState& s = g_vk_state;
    OpenPass& pass = g_vk_pass;
    const uint64_t mode = r->x[0];
    if (!s.program) return skip(DRAW_SKIP_NO_PROGRAM);

    // The fixed state and the program under the options the bound state
    // asks for: the last draw's while their inputs are the same.
    const bool lower_left = vk_origin_lower_left();
    const uint8_t half_range = nvn_depth_mode() == 0;
    const int32_t targets = s.targets.color_count;  // mostly 0..8 already: one test
    int32_t colours = (uint32_t)targets <= 8 ? targets : targets < 0 ? 0 : 8;
    const uint64_t generation = vk_programs_generation();
    const bool kept = g_draw.chosen && g_draw.options.state == s.stamp &&
                      options_match(g_draw.options, s, half_range, lower_left, colours) &&
                      program_match(g_draw.program, s.program, generation);
    if (!kept) [[unlikely]] {
        g_draw.was_chosen = g_draw.chosen;
        g_draw.chosen = false;
        g_draw.pipeline.pass = 0;
        g_draw.fixed = &vk_fixed_state_kept(s, lower_left, &g_draw.fixed_values);
    }
    const NvnFixedState& fixed = *g_draw.fixed;
    if (int32_t tag = vk_draw_cull_check(mode, fixed.cull)) return skip(tag);
    VkProgram* p = kept ? g_draw.program.program : choose_program(s, half_range, lower_left, colours, generation);
    if (!p) return skip(DRAW_SKIP_PROGRAM);
    const uint64_t fs_code = p->key.code[1];
    const uint64_t fs_hash = p->fs_hash;
    const uint64_t count = r->x[2];
    // The skip lists, the hooks and the traces: mostly all off, one test.
    if (!sw.plain || g_vk_exec.debug_frame) {
        if (listed(sw.skip_hash, sw.skip_hash_count, fs_hash)) return skip(DRAW_SKIP_FS_HASH);
        if (listed(sw.skip_fs, sw.skip_fs_count, fs_code)) return skip(DRAW_SKIP_FS_ADDRESS);
        if (hook_draw_active) {
            const uint64_t instances = vk_instance_count(indexed ? r->x[6] : r->x[4]);
            if (hook_draw_skip_program()) return skip(DRAW_SKIP_FS_HASH);
            if (fs_hash) hook_draw_program(fs_hash, (uint32_t)count, (uint32_t)instances);
            if (const NvnBufferRange& ub5 = s.uniform_buffers[NVN_STAGE_VERTEX][5]; ub5.address)
                hook_draw_buffer5(ub5.address, ub5.size);
            if (hook_draw_inspect_on()) inspect(s, instances, indexed ? r->x[5] : r->x[3]);
        }
        if (g_vk_exec.debug_frame) {
            if (sw.log_fshash)
                rt_log("[fshash] fs=%llx hash %016llx\n", (unsigned long long)fs_code, (unsigned long long)fs_hash);
            trace(r, indexed, p);
        }
        if (sw.copy_trace && vk_copy_trace_on()) copy_trace(s, p, fs_hash);
    }

    settle_aliases(s, colours);

    // Snapshots of sampled targets (a draw whose vertex and fragment stages
    // have no texture slots only empties the list), and the marks of what
    // this draw writes.
    if (g_draw.facts.textures[NVN_STAGE_VERTEX] | g_draw.facts.textures[NVN_STAGE_FRAGMENT]) [[unlikely]]
        vk_feedback_draw_step(p->tr[0], p->tr[1]);
    else
        vk_feedback_begin();
    vk_feedback_draw_marks();

    // The multi-target split for software rasterisers (it never splits a
    // draw into fewer than 2 targets).
    if (sw.mrt_split && colours >= 2) {
        const MrtSplitIn split = {true,
                                  g_vk_exec.pass_open != 0,
                                  pass.restart != 0 || s.targets_changed != 0,
                                  colours,
                                  (const void* const*)s.targets.color,
                                  s.channel_mask.mask,
                                  s.color.blend_enable,
                                  p,
                                  pass.last_program};
        if (vk_mrt_split_needed(split)) {
            vk_pass_end(kSiteSplit);
            vk_submit_plain();
            pass.restart = 1;
        }
    }
    vk_pass_begin();
    pass.last_program = p;

    VkCommandBuffer cb = vk_cmd_main();
    const DrawMode dm = vk_draw_mode(mode);
    if (int32_t tag = vk_draw_mode_check(mode, p->has_gs != 0)) return skip(tag);
    clock.lap(PH_PRE);

    // The pipeline for this state, pass and topology. The pass's targets
    // are those whose formats the choice compared.
    LastPipeline& lp = g_draw.pipeline;
    const uint32_t topology = (uint32_t)dm.topology_class;
    const uint64_t pipelines = vk_pipelines_generation();
    if (lp.pass != pass.passes || lp.topology != topology || lp.generation != pipelines) [[unlikely]] {
        lp.pass = 0;
        const PipelineKey* key = nullptr;
        bool missed = false;
        VkPipelineRecord* pr = vk_pipeline_for_draw(&s, &pass.layout, p, topology, &key, &missed);
        if (missed) log_layout_mismatch(vk_pass_layout(&s), pass.layout);
        if (pr) pipeline_wait(pr);
        if (!pr || vk_pipeline_state(pr) != VK_SHADER_READY) return skip(DRAW_SKIP_PIPELINE);
        const uint64_t kept_pass = pass.layout.count > (uint32_t)colours ? 0 : pass.passes;
        lp = {pr, kept_pass, pipelines, topology, pass.layout.depth != 0, pass.layout.stencil != 0};
        input_restate(s, key->stream_mask);
    }
    VkPipelineRecord* pr = lp.record;
    vk_dyn_pipeline(cb, pr->pipeline);
    clock.lap(PH_KEY);
    // The dynamic values by the stamp of the fixed values: a state moved by a
    // part they are not made of (blending, the program) keeps them.
    vk_dyn_record_kept(cb, fixed, g_draw.fixed_values, lp.depth, lp.stencil, mode);
    clock.lap(PH_DYN);

    // Set 0: the vertex stage.
    stage_textures(NVN_STAGE_VERTEX, nullptr);
    const BoundSet* sets[3];
    sets[0] = vk_bind_resources(g_draw.bind[NVN_STAGE_VERTEX]);
    clock.lap(PH_SETS);

    // Fragment textures. The render-scale rule looks at their scales and
    // sizes only for uneven pass scales on a presented target; otherwise
    // the pass's own scale holds.
    HostTexture* c0 = colours ? s.targets.color[0] : nullptr;
    const bool scale_rule = pass.uneven && c0 && vk_texture_is_presented(c0);
    int ftex_count = stage_textures(NVN_STAGE_FRAGMENT, scale_rule ? g_draw.fsize : nullptr);
    clock.lap(PH_TEX);

    const ShadowViewport& gv = s.viewports[0];
    ScaleRuleOut so = {pass.scale_x, pass.scale_y, 0.0f, 0.0f};
    if (scale_rule) {
        float fill[3];
        const NvnBufferRange& ub0 = s.uniform_buffers[NVN_STAGE_FRAGMENT][0];
        bool have_fill = ub0.address && ub0.size >= 12 && guest_read(ub0.address, fill, sizeof fill);
        ScaleRuleIn sr = {};
        sr.pass_x = pass.scale_x;
        sr.pass_y = pass.scale_y;
        sr.color_bound = true;
        sr.presented = true;
        sr.target_w = pass.target_w;
        sr.target_h = pass.target_h;
        sr.scaled_w = pass.scaled_w;
        sr.scaled_h = pass.scaled_h;
        sr.textures = g_draw.fsize;
        sr.texture_count = ftex_count;
        sr.count = count;
        sr.vp_x = gv.x;
        sr.vp_y = gv.y;
        sr.vp_w = gv.width;
        sr.vp_h = gv.height;
        sr.fill = have_fill ? fill : nullptr;
        sr.frame = (int64_t)g_vk.frame_number.load();
        so = vk_scale_rule(sr, &g_draw.scaled_frame);
    }
    pass.vp_scale_x = so.scale_x;
    pass.vp_scale_y = so.scale_y;
    pass.vp_offset_x = so.offset_x;
    pass.vp_offset_y = so.offset_y;
    LastView& lv = g_draw.view;
    const ViewOut* view = lv.out;
    if (scale_rule || hook_draw_active || lv.pass != pass.passes || lv.view_stamp != s.view_stamp) {
        const float width_scale = hook_draw_active ? hook_draw_scale() : 1.0f;
        const ShadowDepthRange& dr = s.depth_ranges[0];
        const ShadowScissor& sc = s.scissors[0];
        const ViewKey view_key = {s.view_stamp, so, pass.scaled_w, pass.scaled_h, pass.width, pass.height, width_scale};
        view = vk_view_kept(view_key);
        if (!view)
            view = &vk_view_make(view_key, {gv.x, gv.y, gv.width, gv.height, dr.near_z, dr.far_z, sc.x, sc.y,
                                            sc.width, sc.height});
        // Every make passes here, so the kept view is never made over
        // behind the draw's back.
        lv = scale_rule || hook_draw_active ? LastView{} : LastView{pass.passes, s.view_stamp, view};
    }
    vk_dyn_view(cb, *view);
    clock.lap(PH_DYN);

    // Set 1: the fragment stage; set 2: the geometry stage.
    float* header = g_draw.header;
    header[0] = so.scale_x;
    header[1] = so.scale_y;
    header[2] = so.offset_x;
    header[3] = so.offset_y;
    sets[1] = vk_bind_resources(g_draw.bind[NVN_STAGE_FRAGMENT]);
    uint32_t set_count = 2;
    if (p->has_gs) {
        stage_textures(NVN_STAGE_GEOMETRY, nullptr);
        sets[2] = vk_bind_resources(g_draw.bind[NVN_STAGE_GEOMETRY]);
        set_count = 3;
    }
    vk_bind_sets(cb, p->layout, sets, set_count);
    if (const uint8_t w = g_draw.facts.storage_writes) [[unlikely]] {
        if (w & 1) vk_storage_gpu_marks(s.storage_buffers[NVN_STAGE_VERTEX]);
        if (w & 2) vk_storage_gpu_marks(s.storage_buffers[NVN_STAGE_FRAGMENT]);
    }
    clock.lap(PH_SETS);

    // Index and vertex buffers: only the ranges of the streams the pipeline
    // reads are filled in (the others are never looked at).
    KeptInput& ki = g_draw.input;
    const uint32_t read = ki.in.used & ((1u << VK_VERTEX_STREAMS) - 1);
    for (uint32_t m = read; m; m &= m - 1) {
        const uint32_t i = (uint32_t)__builtin_ctz(m);
        ki.streams[i].address = s.vertex_buffers[i].address;
        ki.streams[i].size = s.vertex_buffers[i].size;
    }
    DrawInput& in = ki.in;
    in.index.mode = mode;
    in.index.indexed = indexed;
    if (indexed) {
        in.index.type = r->x[1];
        in.index.count = r->x[2];
        in.index.address = r->x[3];
        in.index.first = 0;
        in.base_vertex = (int64_t)r->x[4];
        in.base_instance = (uint32_t)r->x[5];
        in.instances = vk_instance_count(r->x[6]);
    } else {
        in.index.type = 0;
        in.index.count = r->x[2];
        in.index.address = 0;
        in.index.first = (uint32_t)r->x[1];
        in.base_vertex = 0;
        in.base_instance = (uint32_t)r->x[3];
        in.instances = vk_instance_count(r->x[4]);
    }
    in.vertex_shift = g_draw.facts.vertex_shift;
    DrawInputResult res;
    if (!vk_draw_bind_input(cb, in, &res)) return skip(DRAW_SKIP_INPUT);
    clock.lap(PH_VTX);

    if (sw.devlost)
        vk_devlost_trace("  draw vs %llx fs %llx gs %llx", (unsigned long long)s.program->stages[NVN_STAGE_VERTEX].code,
                         (unsigned long long)s.program->stages[NVN_STAGE_FRAGMENT].code,
                         (unsigned long long)s.program->stages[NVN_STAGE_GEOMETRY].code);
    if (res.indexed)
        vkCmdDrawIndexed(cb, res.count, in.instances, res.first_index, res.vertex_offset, in.base_instance);
    else
        vkCmdDraw(cb, res.count, in.instances, res.first_vertex, in.base_instance);
    g_draw.stats.draws++;
    vk_gpuprof_draw(fs_hash);

    // The debug probe: the pass ends after a matching draw, so that the
    // pass read-backs show it.
    if (sw.probe_set && g_vk_exec.debug_frame && (sw.probe ? fs_code == sw.probe : colours >= 2)) {
        vk_pass_end(kSiteProbe);
        pass.restart = 1;
    }
}

// The first draw after the switches are (re)read, and every draw with
// profiling on: true when it drew the draw (profiled), false when it is
// left to the unprofiled form.
[[gnu::noinline]] bool draw_slow(const HostCommandRecord* r, bool indexed) {
    const DrawSwitches& sw = switches();
    if (!sw.prof) return false;
    draw<true>(r, indexed, sw);
    return true;
}

}  // namespace

void vk_draw(const HostCommandRecord* r, bool indexed) {
    if (!g_draw.sw.quick && draw_slow(r, indexed)) [[unlikely]]
        return;
    draw<false>(r, indexed, g_draw.sw);
}

VkDrawStats vk_draw_stats() { return g_draw.stats; }

void vk_draw_switches_reread() {
    g_draw.sw.read = false;
    g_draw.sw.quick = false;
}
