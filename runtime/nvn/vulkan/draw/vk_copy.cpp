// Texture copies: both backends fetched (the destination for writing), the
// plan of vk_copy_rules from their images, views, render scales and regions,
// recorded into the main command buffer after the open pass ended.
#include "nvn/vulkan/draw/vk_copy.h"

#include <cstdlib>

#include "diag/log.h"
#include "nvn/host_texture.h"
#include "nvn/texture_view.h"
#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/device/vk_devlost_trace.h"
#include "nvn/vulkan/device/vk_submit.h"
#include "nvn/vulkan/draw/vk_copy_rules.h"
#include "nvn/vulkan/exec/vk_copy_alias.h"
#include "nvn/vulkan/exec/vk_exec.h"
#include "nvn/vulkan/exec/vk_gpuprof.h"
#include "nvn/vulkan/textures/vk_texture.h"
#include "nvn/vulkan/textures/vk_texture_patch.h"
#include "nvn/vulkan/textures/vk_texture_upload.h"

namespace {

constexpr int kSiteCopy = 3660;

struct CopyState {
    VkCopyStats stats;
};
CopyState g_copy = {};

// Builds one side of a copy for vk_copy_plan from the backend record and the guest reference; a
// zero level, layer or sample count reads as 1, so the plan's level and layer range checks do not
// reject everything.
CopySide side_of(const HostTextureRef& ref, const BackendTexture* b, bool source) {
    CopySide s = {};
    s.width = b->width;
    s.height = b->height;
    s.levels = b->levels ? b->levels : 1;
    s.layers = b->layers ? b->layers : 1;
    s.samples = b->samples ? b->samples : 1;
    s.format = (VkFormat)b->format;
    s.aspect = b->aspect;
    s.nvn_format = ref.texture->format;
    // The render scale maps the guest region onto the backend image, whose size may differ from
    // the guest texture's.
    vk_texture_scale(ref.texture, &s.scale_x, &s.scale_y);
    s.region = ref.region;
    // The level and layer come from the view only when it marks them present; otherwise they stay
    // 0 from the zeroed start.
    if (ref.has_view && (ref.view.present & NVN_VIEW_LEVELS)) s.level = ref.view.base_level;
    if (ref.has_view && (ref.view.present & NVN_VIEW_LAYERS)) s.layer = ref.view.first_layer;
    s.presented = b->presented;
    s.gpu_written = b->gpu_written;
    VkFormatProperties fp = {};
    // Blit and filter support come from the backend format's optimal-tiling features; the source
    // side asks for blit-source support, the destination for blit-destination support.
    vkGetPhysicalDeviceFormatProperties(g_vk.phys, s.format, &fp);
    VkFormatFeatureFlags f = fp.optimalTilingFeatures;
    s.can_blit = (f & (source ? VK_FORMAT_FEATURE_BLIT_SRC_BIT : VK_FORMAT_FEATURE_BLIT_DST_BIT)) != 0;
    s.can_filter = (f & VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT) != 0;
    return s;
}

void log_copy(const HostTextureRef& src, const HostTextureRef& dst, const CopySide& s, const CopySide& d,
              const CopyPlan& p, uint64_t flags) {
    const HostTexture* a = src.texture;
    const HostTexture* b = dst.texture;
    const NvnCopyRegion& r = src.region;
    const NvnCopyRegion& q = dst.region;
    // Each side's guest size, format and region are logged beside its backend size and the planned
    // box, so a scale or clamp shows as a difference between the two.
    rt_log("[copytex] %p %ux%u f%#x lv%u (%d,%d %dx%d) [%ux%u] -> %p %ux%u f%#x lv%u (%d,%d %dx%d) [%ux%u] phys "
           "(%d,%d %dx%d) -> (%d,%d %dx%d) flags %llx\n",
           (const void*)a, a->width, a->height, a->format, s.level, r.x, r.y, r.width, r.height, s.width, s.height,
           (const void*)b, b->width, b->height, b->format, d.level, q.x, q.y, q.width, q.height, d.width, d.height,
           p.sx, p.sy, p.sw, p.sh, p.dx, p.dy, p.dw, p.dh, (unsigned long long)flags);
}

// A whole copy of a depth or stencil texture into an identical one becomes a
// copy alias: the deferred-copy list makes the copy when something needs it.
bool alias_try(HostTexture* src, HostTexture* dst, const CopySide& s, const CopySide& d) {
    // A texture copied onto itself never becomes an alias. Any pending alias on the destination
    // for the source's aspect is settled first; when the add fails, the caller falls back to
    // recording the copy.
    if (src == dst || !vk_copy_alias_eligible(s, d)) return false;
    vk_copy_alias_resolve(dst, s.aspect, "copy dst");
    return vk_copy_alias_add(src, dst);
}

}  // namespace

void vk_copy_texture(const HostTextureRef* src, const HostTextureRef* dst, uint64_t flags) {
    g_vk_exec.op_label = "tex2tex";
    feedback_mark_stale(nullptr);
    // The label and the stale mark are set even for a copy that is left out because a texture is
    // null.
    if (!src || !dst || !src->texture || !dst->texture) return;
    // Copies are recorded outside any pass, so the open pass ends first.
    vk_pass_end(kSiteCopy);
    // At device-loss trace level 2, the recorded work is flushed and waited for before each copy,
    // and the pages-read record is cleared.
    if (vk_devlost_level() == 2) {
        vk_wait_reason("flush");
        vk_flush_and_wait();
        vk_pages_read_clear();
    }
    BackendTexture* sb = vk_texture_get(src->texture, false);
    // The destination is fetched for writing, the source only for reading.
    BackendTexture* db = vk_texture_get_for_write(dst->texture);
    // A copy into a presented texture of the same size marks its source presented too; for
    // example, 1280x720 into a presented 1280x720 target.
    if (vk_texture_is_presented(dst->texture) && src->texture->width == dst->texture->width &&
        src->texture->height == dst->texture->height)
        vk_texture_mark_presented(src->texture);
    // The destination's once-per-frame and once-per-generation clears are
    // used up here: a later pass must not clear what this copy writes.
    vk_target_presented_clear(dst->texture);
    vk_target_generation_check(dst->texture);

    const CopySide s = side_of(*src, sb, true), d = side_of(*dst, db, false);
    const CopyPlan p = vk_copy_plan(s, d, flags);
    if (g_vk_exec.debug_frame || vk_copy_trace_on()) log_copy(*src, *dst, s, d, p, flags);
    // Refused counts negative regions and blits the formats lack; nothing counts out-of-range
    // levels or layers, empty boxes and mismatched samples or formats.
    if (p.kind == COPY_NOTHING) {
        if (p.refused) g_copy.stats.refused++;
        else g_copy.stats.nothing++;
        return;
    }
    // Only a whole-image plan with alias mode on may become an alias, and a successful alias
    // records no command now.
    if (p.whole && vk_copy_alias_mode() != 0 && alias_try(src->texture, dst->texture, s, d)) {
        if (vk_copy_trace_on()) rt_log("[ct] alias made %p -> %p\n", (void*)src->texture, (void*)dst->texture);
        g_copy.stats.aliased++;
        return;
    }
    // Any pending alias of the destination is settled before the destination is overwritten. A
    // source that is still an alias of another texture is read from that texture's image instead
    // of its own.
    vk_copy_alias_resolve(dst->texture, 0, "copy dst");
    const BackendTexture* from = vk_copy_alias_source(src->texture);
    vk_devlost_trace("copy texture %ux%u f%#x -> %ux%u f%#x (%p -> %p)", src->texture->width, src->texture->height,
                     src->texture->format, dst->texture->width, dst->texture->height, dst->texture->format,
                     (void*)src->texture, (void*)dst->texture);
    vk_gpuprof_mark(vk_cmd_main(), "copy texture %ux%u -> %ux%u", src->texture->width, src->texture->height,
                    dst->texture->width, dst->texture->height);
    vk_copy_record(vk_cmd_main(), from ? from->image : sb->image, db->image, s, d, p);
    // COPY_NOTHING has already returned, so the last branch counts only COPY_BLIT.
    if (p.kind == COPY_RESOLVE) g_copy.stats.resolves++;
    else if (p.kind == COPY_COPY) g_copy.stats.copies++;
    else g_copy.stats.blits++;
}

VkCopyStats vk_copy_stats() { return g_copy.stats; }
