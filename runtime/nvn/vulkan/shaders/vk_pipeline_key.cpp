// Pipeline keys and pass layouts from the shadow render state.
#include <cstdlib>
#include <cstring>

#include "nvn/host_texture.h"
#include "nvn/nvn_format.h"
#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/exec/vk_shadow_state.h"
#include "nvn/vulkan/shaders/vk_pipelines.h"
#include "nvn/vulkan/shaders/vk_programs.h"
#include "nvn/vulkan/textures/vk_format_map.h"
#include "nvn/vulkan/textures/vk_texture.h"
#include "platform/env_settings.h"

namespace {

// The backend's sample count, else the texture's own (at least 1).
uint32_t samples_of(const HostTexture* t) {
    uint32_t n = t->backend ? t->backend->samples : t->samples;
    return n ? n : 1;
}

}  // namespace

// Derives the formats and sample count a pipeline must be made for from the bound targets. Unbound
// colour slots keep format 0. The sample count is that of the last bound colour target, or of the
// depth target when no colour target is counted, else 1.
PassLayout vk_pass_layout(const ShadowRenderState* s) {
    PassLayout l = {};
    const ShadowTargets& t = s->targets;
    // color_count is clamped into 0..NVN_COLOR_TARGETS: a negative count gives no colour targets,
    // a larger one is cut to the limit.
    uint32_t count = t.color_count < 0 ? 0 : t.color_count > NVN_COLOR_TARGETS ? NVN_COLOR_TARGETS : (uint32_t)t.color_count;
    l.count = count;
    l.samples = 1;
    for (uint32_t i = 0; i < count; i++) {
        const HostTexture* c = t.color[i];
        if (!c) continue;
        uint32_t own = (uint32_t)vk_nvn_vk_format(c->format);
        // A backend image's format is what is really rendered to; own is only what the NVN format
        // maps to.
        uint32_t format = c->backend ? c->backend->format : own;
        // A view that names a format over an image of the texture's own format
        // renders in the view's format.
        if (t.color_has_view[i] && (t.color_view[i].present & NVN_VIEW_FORMAT) && format == own)
            format = (uint32_t)vk_nvn_vk_format(t.color_view[i].format);
        l.colour[i] = format;
        l.samples = samples_of(c);
    }
    // A depth target whose NVN format is not a depth, stencil or depth-stencil kind adds nothing
    // to the layout.
    if (const HostTexture* d = t.depth) {
        uint8_t kind = nvn_format_info(d->format)->kind;
        if (kind == NVN_FORMAT_DEPTH || kind == NVN_FORMAT_STENCIL || kind == NVN_FORMAT_DEPTH_STENCIL) {
            uint32_t f = d->backend ? d->backend->format : (uint32_t)vk_nvn_vk_format(d->format);
            // With a backend image its aspect bits decide which of depth and stencil the pass has;
            // without one the format kind does, e.g. a depth-stencil kind fills both and a depth
            // kind fills only depth.
            bool depth = d->backend ? (d->backend->aspect & VK_IMAGE_ASPECT_DEPTH_BIT) != 0 : kind != NVN_FORMAT_STENCIL;
            bool stencil = d->backend ? (d->backend->aspect & VK_IMAGE_ASPECT_STENCIL_BIT) != 0 : kind != NVN_FORMAT_DEPTH;
            if (depth) l.depth = f;
            if (stencil) l.stencil = f;
            // Colour targets, when counted, decide the samples; only a depth-only pass takes them
            // from the depth target.
            if (count == 0) l.samples = samples_of(d);
        }
    }
    return l;
}

// Rewrites the state-dependent parts of a key in place, keeping program, pass, topology and
// attrib_mask, and returns true when any byte it writes changed. Each new value is XORed against
// the old into diff before it overwrites it, so a false result lets a caller keep the record it
// found for the old key.
bool vk_pipeline_key_restate(PipelineKey* out, const ShadowRenderState* s, const PassLayout* pass,
                             const VkProgram* program) {
    PipelineKey& k = *out;
    uint32_t diff = 0;
    // The attributes the program reads: format, offset and stream of each.
    uint32_t streams = 0;
    for (uint32_t m = k.attrib_mask; m; m &= m - 1) {
        const uint32_t i = (uint32_t)__builtin_ctz(m);
        // Attribute bits: format in bits 0-7, stream in bits 8-12, offset from bit 13 up. An
        // attribute beyond the state's count reads as 0 and takes the fallback below.
        uint32_t a = i < s->attrib_count && i < VK_VERTEX_ATTRIBS ? s->attribs[i].bits : 0;
        uint32_t stream = (a >> 8) & 0x1F, format = a & 0xFF;
        PipelineAttrib v;
        if (i < s->attrib_count && stream < 16 && format) {
            v = {(uint32_t)vk_vertex_format(format), a >> 13, stream};
        } else {
            // A missing attribute, format 0 or a stream of 16 or more reads four floats at offset
            // 0 from VK_STREAM_NONE, which still sets its bit in streams.
            v = {(uint32_t)VK_FORMAT_R32G32B32A32_SFLOAT, 0, VK_STREAM_NONE};
            stream = VK_STREAM_NONE;
        }
        PipelineAttrib& was = k.attrib[i];
        diff |= (v.format ^ was.format) | (v.offset ^ was.offset) | (v.stream ^ was.stream);
        was = v;
        streams |= 1u << stream;
    }
    // The streams they read (a change shows in the attributes' streams):
    // stride and divisor; those no longer read are 0.
    for (uint32_t m = k.stream_mask & ~streams & 0xFFFFu; m; m &= m - 1) {
        const uint32_t st = (uint32_t)__builtin_ctz(m);
        k.stride[st] = 0;
        k.divisor[st] = 0;
    }
    k.stream_mask = streams;
    for (uint32_t m = streams & 0xFFFFu; m; m &= m - 1) {
        const uint32_t st = (uint32_t)__builtin_ctz(m);
        bool bound = st < s->stream_count;
        const uint32_t stride = bound ? s->streams[st].stride : 0;
        // An unbound stream or a stride of 0 gets divisor 0 (per-vertex); without the divisor
        // extension any divisor above 1 becomes 1, plain per-instance stepping.
        uint32_t divisor = bound && stride ? s->streams[st].divisor : 0;
        if (!g_vk.has_vertex_divisor && divisor > 1) divisor = 1;
        diff |= (stride ^ k.stride[st]) | (divisor ^ k.divisor[st]);
        k.stride[st] = stride;
        k.divisor[st] = divisor;
    }
    // Each target of the pass: channel mask where the fragment shader writes
    // it, blending unless the target's format is an integer one.
    uint32_t targets = pass->count < 8 ? pass->count : 8;
    uint32_t fs_outputs = program->tr[1] ? program->tr[1]->output_mask : 0;
    uint8_t enable = 0;
    for (uint32_t i = 0; i < targets; i++) {
        const HostTexture* c = s->targets.color[i];
        uint32_t mask = 0;
        uint64_t blend = 0;
        if (c && pass->colour[i]) {
            // A target keeps its 4-bit channel mask only if the fragment shader writes output i;
            // e.g. output_mask 0x0F0 keeps bits 4-7 of the channel mask for i = 1 and gives 0 for
            // i = 0.
            mask = (fs_outputs >> (4 * i) & 0xF) ? (s->channel_mask.mask >> (4 * i)) & 0xF : 0;
            // Blend bytes are copied only for enabled, non-integer targets; all others keep 8 zero
            // bytes so unused blend state never splits keys.
            if ((s->color.blend_enable >> i & 1) && !vk_nvn_format_integer(c->format)) {
                enable |= (uint8_t)(1u << i);
                memcpy(&blend, &s->blend[i], 8);
            }
        }
        uint64_t was;
        memcpy(&was, k.blend[i], 8);
        diff |= (mask ^ k.write_mask[i]) | (uint32_t)((blend ^ was) != 0);
        k.write_mask[i] = mask;
        memcpy(k.blend[i], &blend, 8);
    }
    // The environment is read once, on the first call; it clears only the enable bits, the copied
    // blend bytes stay in the key.
    static const bool no_blend = env_get("QUINTREL_VK_NO_BLEND") != nullptr;
    if (no_blend) enable = 0;
    const uint8_t a2c = s->multisample.alpha_to_coverage;
    // Polygon mode 1 is the one made with line rasterization; every other value fills.
    const uint8_t not_lines = s->polygon.polygon_mode != 1;
    diff |= (uint32_t)(enable ^ k.blend_enable) | (uint32_t)(a2c ^ k.alpha_to_coverage) | (uint32_t)(not_lines ^ k.not_lines);
    k.blend_enable = enable;
    k.alpha_to_coverage = a2c;
    k.not_lines = not_lines;
    return diff != 0;
}

// Builds a whole key from nothing. The memset also clears padding, which matters because keys are
// hashed and compared bytewise. attrib_mask is the vertex stage's input mask (0 without a vertex
// stage) and must be set before restate, which walks it.
void vk_pipeline_key_into(PipelineKey* out, const ShadowRenderState* s, const PassLayout* pass, VkProgram* program,
                          uint32_t topology) {
    PipelineKey& k = *out;
    memset(&k, 0, sizeof k);
    k.program = program;
    k.pass = *pass;
    k.attrib_mask = program->tr[0] ? program->tr[0]->input_mask : 0;
    k.topology = (uint8_t)topology;
    vk_pipeline_key_restate(&k, s, pass, program);
}

// By-value form of vk_pipeline_key_into.
PipelineKey vk_pipeline_key(const ShadowRenderState* s, const PassLayout* pass, VkProgram* program, uint32_t topology) {
    PipelineKey k;
    vk_pipeline_key_into(&k, s, pass, program, topology);
    return k;
}
