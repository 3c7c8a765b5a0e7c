// The open dynamic-rendering pass over the bound render targets.
#include "nvn/vulkan/draw/vk_pass.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "diag/log.h"
#include "nvn/host_texture.h"
#include "nvn/nvn_format.h"
#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/device/vk_devlost_trace.h"
#include "nvn/vulkan/device/vk_submit.h"
#include "nvn/vulkan/draw/vk_bind_resources.h"
#include "nvn/vulkan/draw/vk_dyn_state.h"
#include "nvn/vulkan/exec/vk_exec.h"
#include "nvn/vulkan/exec/vk_gpuprof.h"
#include "nvn/vulkan/exec/vk_shadow_state.h"
#include "nvn/vulkan/textures/vk_format_map.h"
#include "nvn/vulkan/textures/vk_image_view.h"
#include "nvn/vulkan/textures/vk_texture.h"
#include "nvn/vulkan/textures/vk_texture_patch.h"
#include "nvn/vulkan/textures/vk_texture_upload.h"
#include "nvn/vulkan/textures/vk_view_rules.h"

namespace {

// Passed to vk_pass_end as the site that ended the pass.
constexpr int kSitePassBegin = 1003;
// The render area edge when no colour or depth target is attached.
constexpr uint32_t kEmptyArea = 16;
// Only the first eight left-out targets are logged; g_vk_pass.left_out keeps counting after that.
constexpr int kLeftOutLogs = 8;

// Formats the device can render to, asked once each (a few formats per boot).
struct FormatMemo {
    // Holds up to 32 formats. Formats past that are queried on every call and never stored.
    uint32_t format[32];
    uint8_t colour[32], depth[32];
    int count;
};
FormatMemo g_formats;

// A linear search of the memo; on a miss, reads the optimal-tiling features of the format.
void format_support(uint32_t format, bool* colour, bool* depth) {
    for (int i = 0; i < g_formats.count; i++)
        if (g_formats.format[i] == format) {
            *colour = g_formats.colour[i];
            *depth = g_formats.depth[i];
            return;
        }
    VkFormatProperties p = {};
    vkGetPhysicalDeviceFormatProperties(g_vk.phys, (VkFormat)format, &p);
    *colour = (p.optimalTilingFeatures & VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT) != 0;
    *depth = (p.optimalTilingFeatures & VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT) != 0;
    if (g_formats.count < 32) {
        int i = g_formats.count++;
        g_formats.format[i] = format;
        g_formats.colour[i] = *colour;
        g_formats.depth[i] = *depth;
    }
}

void left_out(const char* what, const HostTexture* t, uint32_t a, uint32_t b) {
    if (g_vk_pass.left_out++ < kLeftOutLogs)
        rt_log("[pass] target %p left out: %s (%u, %u)\n", (const void*)t, what, a, b);
}

// The base level an attachment view of the target renders into.
uint32_t view_level(const BackendTexture* r, const NvnTextureView* view) {
    // Level 0 without a view or without a level range. Otherwise the base that vk_view_range
    // derives from the view's levels and the texture's level count.
    if (!view || !(view->present & NVN_VIEW_LEVELS)) return 0;
    return vk_view_range(view->base_level, view->level_count, r->levels).base;
}

uint32_t shifted(uint32_t size, uint32_t level) {
    // The size at a mip level, at least 1. Levels of 32 and above avoid an undefined shift. For
    // example, 1280 at level 3 gives 160, and 1 at level 5 gives 1.
    uint32_t s = level < 32 ? size >> level : 0;
    return s ? s : 1;
}

// The format the attachment view of a colour target has (vk_texture_for_type).
uint32_t colour_format(const HostTexture* t, const BackendTexture* r, const NvnTextureView* view) {
    uint32_t format = r->format;
    // The view's format is used only when the view sets one, the texture is colour, the backend
    // format is the direct mapping of the guest format, and the two formats are view-compatible.
    if (view && (view->present & NVN_VIEW_FORMAT) && r->aspect == VK_IMAGE_ASPECT_COLOR_BIT &&
        r->format == (uint32_t)vk_nvn_vk_format(t->format)) {
        VkFormat f = vk_nvn_vk_format(view->format);
        if (vk_format_view_compatible((VkFormat)r->format, f)) format = f;
    }
    return format;
}

bool is_depth_format(uint32_t nvn) {
    uint8_t kind = nvn_format_info(nvn)->kind;
    return kind == NVN_FORMAT_DEPTH || kind == NVN_FORMAT_STENCIL || kind == NVN_FORMAT_DEPTH_STENCIL;
}

// A new pass on the bound targets, the open one ended first. Out of line:
// most draws find their pass open, and that check needs no saved registers.
[[gnu::noinline]] void pass_open() {
    OpenPass& p = g_vk_pass;
    ShadowRenderState& s = g_vk_state;
    // The open pass always ends before the new one begins.
    vk_pass_end(kSitePassBegin);
    // At devlost level 2, everything recorded so far is submitted and waited on before the new
    // pass.
    if (vk_devlost_level() == 2) {
        // Each pass its own submission, finished before the next begins.
        vk_wait_reason("flush");
        vk_flush_and_wait();
        vk_pages_read_clear();
    }
    // Clearing these lets vk_pass_begin keep this pass for later draws.
    p.restart = 0;
    s.targets_changed = 0;
    p.last_program = nullptr;
    VkCommandBuffer cb = vk_cmd_main();
    // All images stay in GENERAL layout, so one full barrier orders this pass after everything
    // before it.
    vk_cmd_full_barrier(cb);

    const ShadowTargets& t = s.targets;
    // The bound count is clamped to 0..8; for example, -1 gives 0 and 10 gives 8.
    int32_t count = t.color_count < 0 ? 0 : t.color_count > 8 ? 8 : t.color_count;
    const HostTexture* first = count > 0 ? t.color[0] : nullptr;
    vk_devlost_trace("pass %d color %ux%u fmt %#x depth %p", count, first ? first->width : 0u,
                     first ? first->height : 0u, first ? first->format : 0u, (void*)t.depth);
    vk_gpuprof_mark(cb, "pass: %d color %ux%u fmt %#x, depth %s", count, first ? first->width : 0u,
                    first ? first->height : 0u, first ? first->format : 0u, t.depth ? "yes" : "no");
    p.layout = {};
    p.layout.count = (uint32_t)count;
    p.layout.samples = 1;
    p.color_count = count;
    memset(p.color, 0, sizeof p.color);
    p.depth = t.depth;
    p.target_w = p.target_h = 0;
    p.scale_x = p.scale_y = 1.0f;
    bool scaled = false;
    uint32_t samples = 0;  // of the first attachment; later ones must match
    // The smallest attachment size; UINT32_MAX means no attachment was taken.
    uint32_t w = UINT32_MAX, h = UINT32_MAX;

    VkRenderingAttachmentInfo colour[8];
    // A target that is left out keeps its zeroed imageView but still counts in
    // colorAttachmentCount, so the slot indices match the shader outputs.
    for (int32_t i = 0; i < count; i++) {
        VkRenderingAttachmentInfo& a = colour[i];
        a = {VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
        a.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
        HostTexture* tex = t.color[i];
        p.color[i] = tex;
        if (!tex) continue;
        const NvnTextureView* view = t.color_has_view[i] ? &t.color_view[i] : nullptr;
        BackendTexture* r = vk_texture_get_for_write(tex);
        VkImageView v = vk_texture_for_type(tex, view, true, 1);
        if (!v) continue;
        uint32_t format = colour_format(tex, r, view);
        bool can_colour, can_depth;
        format_support(format, &can_colour, &can_depth);
        if (!can_colour) {
            left_out("format without colour attachment support", tex, format, 0);
            continue;
        }
        // The first attachment taken fixes the sample count, and later ones must match it.
        if (samples && r->samples != samples) {
            left_out("sample count differs", tex, r->samples, samples);
            continue;
        }
        samples = r->samples;
        a.imageView = v;
        a.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
        a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        // These loads clear to transparent black; vk_target_presented_clear clears to opaque
        // black. Otherwise the contents are loaded.
        if (vk_target_generation_check(tex) || vk_target_frame_clear(tex)) {
            a.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
            a.clearValue.color = {{0, 0, 0, 0}};
        } else if (vk_target_presented_clear(tex)) {
            a.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
            a.clearValue.color = {{0, 0, 0, 1}};
        }
        // Only attachments that are taken fill their format slot in the pass layout.
        p.layout.colour[i] = format;
        uint32_t level = view_level(r, view);
        uint32_t tw = shifted(r->width, level), th = shifted(r->height, level);
        if (tw < w) w = tw;
        if (th < h) h = th;
        // The pass scale comes from the first attachment taken. target_w and target_h come from
        // the guest texture's size, not the backend size.
        if (!scaled) {
            scaled = true;
            vk_texture_scale(tex, &p.scale_x, &p.scale_y);
            p.target_w = shifted(tex->width, level);
            p.target_h = shifted(tex->height, level);
        }
    }

    VkRenderingAttachmentInfo depth = {VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    bool has_depth = false, has_stencil = false;
    if (HostTexture* d = t.depth) {
        const NvnTextureView* view = t.depth_has_view ? &t.depth_view : nullptr;
        BackendTexture* r = vk_texture_get_for_write(d);
        VkImageView v = vk_texture_for_type(d, view, true, 1);
        bool can_colour = false, can_depth = false;
        if (v) format_support(r->format, &can_colour, &can_depth);
        // A view with a non-depth guest format is skipped without a log entry.
        if (v && is_depth_format(d->format) && !can_depth) {
            left_out("format without depth attachment support", d, r->format, 0);
        } else if (v && is_depth_format(d->format) && samples && r->samples != samples) {
            left_out("sample count differs", d, r->samples, samples);
        } else if (v && is_depth_format(d->format)) {
            depth.imageView = v;
            depth.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
            depth.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
            depth.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
            // The same attachment info serves as depth and as stencil, according to the image's
            // aspects.
            has_depth = (r->aspect & VK_IMAGE_ASPECT_DEPTH_BIT) != 0;
            has_stencil = (r->aspect & VK_IMAGE_ASPECT_STENCIL_BIT) != 0;
            if (has_depth) p.layout.depth = r->format;
            if (has_stencil) p.layout.stencil = r->format;
            uint32_t level = view_level(r, view);
            uint32_t tw = shifted(r->width, level), th = shifted(r->height, level);
            if (tw < w) w = tw;
            if (th < h) h = th;
            // With no colour attachment taken, the depth target sets the sample count.
            if (!samples) samples = r->samples;
            if (!scaled) {
                scaled = true;
                // The depth target sets the scale but not target_w, so scaled_w and scaled_h stay
                // 0.
                vk_texture_scale(d, &p.scale_x, &p.scale_y);
            }
        }
    }
    if (samples) p.layout.samples = samples;
    // With no attachment, the pass gets a 16 x 16 area at scale 1.
    if (w == UINT32_MAX) {
        w = h = kEmptyArea;
        p.scale_x = p.scale_y = 1.0f;
    }
    p.width = w;
    p.height = h;
    // For example, a 1280-wide target at scale 1.5 gives 1920.
    p.scaled_w = p.target_w ? (uint32_t)lroundf((float)p.target_w * p.scale_x) : 0;
    p.scaled_h = p.target_h ? (uint32_t)lroundf((float)p.target_h * p.scale_y) : 0;
    p.uneven = vk_scale_uneven(p.scale_x, p.scale_y);

    VkRenderingInfo ri = {VK_STRUCTURE_TYPE_RENDERING_INFO};
    ri.renderArea = {{0, 0}, {w, h}};
    ri.layerCount = 1;
    ri.colorAttachmentCount = (uint32_t)count;
    ri.pColorAttachments = count ? colour : nullptr;
    ri.pDepthAttachment = has_depth ? &depth : nullptr;
    ri.pStencilAttachment = has_stencil ? &depth : nullptr;
    g_vkd.vkCmdBeginRendering(cb, &ri);

    if (g_vk_exec.debug_frame) {
        char line[768];
        int n = snprintf(line, sizeof line, "[pass] begin %ux%u:", w, h);
        // Stops adding entries within 96 bytes of the end of the buffer, so every entry fits.
        for (int32_t i = 0; i < count && n < (int)sizeof line - 96; i++)
            n += snprintf(line + n, sizeof line - n, " c%d(view %p fmt %u load %d tex %p)", i,
                          (void*)colour[i].imageView, p.layout.colour[i], (int)colour[i].loadOp, (void*)p.color[i]);
        rt_log("%s depth %d\n", line, has_depth || has_stencil ? 1 : 0);
    }
    vk_dyn_filter_follow();
    // Descriptor bindings are reset, so the first draw of the pass binds its sets again.
    vk_bind_sets_reset();
    g_vk_exec.pass_open = 1;
    // The per-draw viewport transform starts at the pass scale with no offset.
    p.vp_scale_x = p.scale_x;
    p.vp_scale_y = p.scale_y;
    p.vp_offset_x = p.vp_offset_y = 0;
    p.passes++;
}

}  // namespace

void vk_pass_begin() {
    // The usual case: the pass is open, no restart was asked for, and the targets are the same.
    if (g_vk_exec.pass_open && !g_vk_pass.restart && !g_vk_state.targets_changed) return;
    pass_open();
}
