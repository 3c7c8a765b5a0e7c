// Clears inside the open pass, and the executor's clears by drawing.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diag/log.h"
#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/device/vk_submit.h"
#include "nvn/vulkan/draw/vk_clear.h"
#include "nvn/vulkan/draw/vk_clear_rules.h"
#include "nvn/vulkan/draw/vk_dyn_state.h"
#include "nvn/vulkan/draw/vk_pass.h"
#include "nvn/vulkan/exec/vk_exec.h"
#include "nvn/vulkan/exec/vk_shadow_state.h"
#include "nvn/vulkan/shaders/vk_builtin_shaders.h"
#include "nvn/vulkan/shaders/vk_own_pipeline.h"
#include "platform/env_settings.h"

namespace {

// The site number handed to vk_pass_end when an attachment clear ends the pass.
constexpr int kSiteClearEnds = 1262;
constexpr int kRetiredMax = 64;

// Holds the clear pipelines keyed per clear, the shared push-constant layout, replaced pipelines
// waiting for their submission to complete, and the pass-ending setting, which is read once.
struct ClearState {
    ClearPipelineCache cache;
    VkPipelineLayout layout;
    struct {
        VkPipeline pipeline;
        uint64_t submission;
    } retired[kRetiredMax];
    int retired_count;
    int ends_pass;  // -1 unread
    VkClearStats stats;
};
ClearState g_clear = {{}, VK_NULL_HANDLE, {}, 0, -1, {}};

// A replaced clear pipeline may still be used by recorded commands: it is
// destroyed once the GPU finished the submission being recorded.
void retire(VkPipeline p) {
    // First, every retired pipeline whose submission has completed is destroyed, and the rest are
    // compacted in order.
    int kept = 0;
    for (int i = 0; i < g_clear.retired_count; i++) {
        if (vk_completed_submission() >= g_clear.retired[i].submission)
            vkDestroyPipeline(g_vk.dev, g_clear.retired[i].pipeline, nullptr);
        else
            g_clear.retired[kept++] = g_clear.retired[i];
    }
    g_clear.retired_count = kept;
    // When the list is still full, entries are appended in submission order, so the oldest is at
    // 0: the code waits for it, destroys it and shifts the rest down.
    if (kept == kRetiredMax) {
        vk_wait_reason("clear pipeline");
        vk_wait_submission_or_lost(g_clear.retired[0].submission);
        vkDestroyPipeline(g_vk.dev, g_clear.retired[0].pipeline, nullptr);
        memmove(&g_clear.retired[0], &g_clear.retired[1], sizeof g_clear.retired[0] * (kRetiredMax - 1));
        g_clear.retired_count--;
    }
    // The pipeline is stamped with the submission being recorded, which may still use it.
    g_clear.retired[g_clear.retired_count++] = {p, vk_next_submission()};
}

VkPipeline make_pipeline(int32_t index, uint32_t kind, uint32_t mask) {
    const PassLayout& pass = g_vk_pass.layout;
    char frag[32];
    // Depth and stencil clears use "clear.frag.none". Colour clears pick by kind, so kind 2 at
    // index 3 gives "clear.frag.u3", and any kind but 1 or 2 gives 'f'.
    if (index < 0) snprintf(frag, sizeof frag, "clear.frag.none");
    else snprintf(frag, sizeof frag, "clear.frag.%c%d", kind == 1 ? 'i' : kind == 2 ? 'u' : 'f', index);
    VkPipelineColorBlendAttachmentState ba[8] = {};
    // Only the target attachment writes, with the low four mask bits; every other attachment is
    // left untouched by the draw.
    for (int i = 0; i < 8; i++) ba[i].colorWriteMask = i == index ? (mask & 0xF) : 0;
    static const VkDynamicState kDyn[] = {
        VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR, VK_DYNAMIC_STATE_DEPTH_BIAS,
        VK_DYNAMIC_STATE_BLEND_CONSTANTS, VK_DYNAMIC_STATE_STENCIL_COMPARE_MASK, VK_DYNAMIC_STATE_STENCIL_WRITE_MASK,
        VK_DYNAMIC_STATE_STENCIL_REFERENCE, VK_DYNAMIC_STATE_CULL_MODE, VK_DYNAMIC_STATE_FRONT_FACE,
        VK_DYNAMIC_STATE_PRIMITIVE_TOPOLOGY, VK_DYNAMIC_STATE_DEPTH_TEST_ENABLE, VK_DYNAMIC_STATE_DEPTH_WRITE_ENABLE,
        VK_DYNAMIC_STATE_DEPTH_COMPARE_OP, VK_DYNAMIC_STATE_STENCIL_TEST_ENABLE, VK_DYNAMIC_STATE_STENCIL_OP,
        VK_DYNAMIC_STATE_DEPTH_BIAS_ENABLE, VK_DYNAMIC_STATE_PRIMITIVE_RESTART_ENABLE};
    VkOwnPipeline d = {};
    d.vert = vk_builtin_shader("clear.vert");
    d.frag = vk_builtin_shader(frag);
    // The pipeline is built against the open pass's formats and sample count, so the cache key is
    // taken from the pass layout as well.
    d.colour_count = pass.count;
    d.colour_formats = (const VkFormat*)pass.colour;
    d.blend = ba;
    d.depth = (VkFormat)pass.depth;
    d.stencil = (VkFormat)pass.stencil;
    d.samples = pass.samples;
    d.dynamic = kDyn;
    d.dynamic_count = sizeof kDyn / sizeof kDyn[0];
    d.layout = vk_clear_pipeline_layout();
    VkPipeline p = VK_NULL_HANDLE;
    // On failure the caller gets null and skips the clear.
    if (vk_own_pipeline(d, &p) != VK_SUCCESS) {
        rt_log("[vk] clear pipeline failed\n");
        return VK_NULL_HANDLE;
    }
    return p;
}

}  // namespace

VkPipelineLayout vk_clear_pipeline_layout() {
    if (!g_clear.layout) {
        // The 32 bytes are four colour floats, the depth and three zeros, as pushed in
        // vk_clear_in_pass.
        VkPushConstantRange r = {VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, 32};
        VkPipelineLayoutCreateInfo ci = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
        ci.pushConstantRangeCount = 1;
        ci.pPushConstantRanges = &r;
        VkPipelineLayout l;
        VK_CHECK(vkCreatePipelineLayout(g_vk.dev, &ci, NULL, &l));
        g_clear.layout = l;
    }
    return g_clear.layout;
}

void vk_clear_in_pass(int32_t index, uint32_t kind, const void* color, uint32_t mask, bool clear_depth, float depth,
                      bool clear_stencil, uint32_t stencil, uint32_t stencil_mask) {
    VkCommandBuffer cb = vk_cmd_main();
    OpenPass& p = g_vk_pass;
    // The clear uses the pass's own scale with no viewport offset, and the shadowed scissor 0 is
    // mapped into the scaled target.
    p.vp_scale_x = p.scale_x;
    p.vp_scale_y = p.scale_y;
    p.vp_offset_x = p.vp_offset_y = 0;
    const ShadowScissor& g = g_vk_state.scissors[0];
    ScaleRuleOut s = {p.scale_x, p.scale_y, 0, 0};
    VkRect2D rect = vk_scissor_of(g.x, g.y, g.width, g.height, s, p.scaled_w, p.scaled_h, p.width, p.height);
    ClearRequest r = {index, mask, (uint8_t)clear_depth, (uint8_t)clear_stencil, stencil_mask};
    VkImageAspectFlags aspects = 0;
    ClearAction action = vk_clear_action(r, p.layout, rect, &aspects);
    if (action == CLEAR_NOTHING) {
        g_clear.stats.nothing++;
        return;
    }
    float c[4] = {0, 0, 0, 0};
    // The colour is copied only for a colour index; depth and stencil clears push zeros.
    if (color && index >= 0) memcpy(c, color, 16);
    if (action == CLEAR_DRAW) {
        bool hit = false;
        // Depth and stencil clears key with kind 0, so kind does not split their pipelines.
        ClearKey key = vk_clear_key(r, index < 0 ? 0 : kind, p.layout);
        ClearPipelineCache::Slot* slot = vk_clear_cache_slot(&g_clear.cache, key, &hit, retire);
        if (!hit) slot->pipeline = make_pipeline(index, kind, mask);
        // A failed build records nothing and counts nothing.
        if (!slot->pipeline) return;
        // The dynamic-state filter is reset both before and after the draw, so the clear's state
        // never lets a later draw skip setting its own.
        vk_dyn_filter_reset();
        vk_dyn_pipeline(cb, slot->pipeline);
        DynState d = {};
        d.depth_op = VK_COMPARE_OP_ALWAYS;
        d.cull = VK_CULL_MODE_NONE;
        d.front_face = VK_FRONT_FACE_COUNTER_CLOCKWISE;
        d.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
        if (index < 0 && clear_depth && p.layout.depth) d.depth_test = d.depth_write = 1;
        // The stencil items are recorded only with the test on; the clear
        // sets them whatever the pass had.
        d.stencil_test = 1;
        // With ops 0 (keep) and compare always, the default faces leave stencil unchanged.
        for (int f = 0; f < 2; f++) d.face[f] = {0, 0, 0, VK_COMPARE_OP_ALWAYS, 0xFF, 0xFF, 0};
        bool stencil_on = index < 0 && clear_stencil && p.layout.stencil;
        if (stencil_on)
            for (int f = 0; f < 2; f++)
                d.face[f] = {VK_STENCIL_OP_KEEP, VK_STENCIL_OP_REPLACE, VK_STENCIL_OP_REPLACE, VK_COMPARE_OP_ALWAYS,
                             0xFF, stencil_mask & 0xFF, stencil & 0xFF};
        vk_dyn_record(cb, d);
        // The faces were recorded while the test was on; this second record turns the test off
        // when stencil is not cleared.
        if (!stencil_on) {
            d.stencil_test = 0;
            vk_dyn_record(cb, d);
        }
        // Both dimensions follow scaled_w: the scaled size when it is set, otherwise the unscaled
        // size.
        uint32_t w = p.scaled_w ? p.scaled_w : p.width, h = p.scaled_w ? p.scaled_h : p.height;
        VkViewport vp = {0, 0, (float)w, (float)h, 0, 1};
        vk_dyn_viewport(cb, vp);
        vk_dyn_scissor(cb, rect);
        float pc[8] = {c[0], c[1], c[2], c[3], depth, 0, 0, 0};
        vkCmdPushConstants(cb, vk_clear_pipeline_layout(), VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT,
                           0, 32, pc);
        // One three-vertex draw; the scissor rect limits what it covers.
        vkCmdDraw(cb, 3, 1, 0, 0);
        vk_dyn_filter_reset();
        g_clear.stats.drawn++;
        return;
    }
    VkClearAttachment a = {};
    // Non-zero aspects mean a depth/stencil attachment clear; otherwise the colour attachment at
    // index is cleared.
    if (aspects) {
        a.aspectMask = aspects;
        a.clearValue.depthStencil = {depth, stencil};
    } else {
        a.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
        a.colorAttachment = (uint32_t)index;
        memcpy(&a.clearValue.color, c, 16);
    }
    VkClearRect cr = {rect, 0, 1};
    vkCmdClearAttachments(cb, 1, &a, 1, &cr);
    g_clear.stats.attachment++;
    // The environment is read on the first attachment clear only. When it is set, each such clear
    // ends the pass and marks it for restart.
    if (g_clear.ends_pass < 0) g_clear.ends_pass = env_get("QUINTREL_VK_CLEAR_ENDS_PASS") ? 1 : 0;
    if (g_clear.ends_pass) {
        vk_pass_end(kSiteClearEnds);
        p.restart = 1;
    }
}

void vk_clear_by_draw(int32_t index, uint32_t kind, const void* color, uint32_t mask, bool clear_depth, float depth,
                      bool clear_stencil, uint32_t stencil, uint32_t stencil_mask) {
    // The pass is opened first, because vk_clear_in_pass records into the open pass.
    vk_pass_begin();
    vk_clear_in_pass(index, kind, color, mask, clear_depth, depth, clear_stencil, stencil, stencil_mask);
}

VkClearStats vk_clear_stats() {
    VkClearStats s = g_clear.stats;
    // The replaced count lives in the cache, not in the clear's own stats.
    s.replaced = g_clear.cache.replaced;
    return s;
}
