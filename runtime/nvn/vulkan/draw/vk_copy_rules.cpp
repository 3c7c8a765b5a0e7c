// Copy, blit and resolve plans of texture copies.
#include "nvn/vulkan/draw/vk_copy_rules.h"

#include <cmath>

#include "nvn/vulkan/device/vk_devlost_trace.h"
#include "nvn/vulkan/device/vk_submit.h"
#include "nvn/vulkan/draw/vk_draw_rules.h"
#include "nvn/vulkan/shaders/vk_pipelines.h"

namespace {

constexpr VkImageAspectFlags kDepthStencil = VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;

// Rounds to the nearest integer, with halves away from zero: a region x of 3 at scale 1.5 gives
// 4.5, which becomes 5.
int32_t scaled(int32_t v, float s) { return (int32_t)lroundf((float)v * s); }

}  // namespace

CopyPlan vk_copy_plan(const CopySide& s, const CopySide& d, uint64_t flags) {
    CopyPlan p = {};
    p.kind = COPY_NOTHING;
    p.filter = VK_FILTER_NEAREST;
    // A level or layer past the image returns COPY_NOTHING without refused, so the caller counts
    // it as nothing.
    if (s.level >= s.levels || s.layer >= s.layers || d.level >= d.levels || d.layer >= d.layers) return p;
    const CopySide* side[2] = {&s, &d};
    int32_t box[2][4];
    for (int i = 0; i < 2; i++) {
        const CopySide& c = *side[i];
        const NvnCopyRegion& r = c.region;
        // Negative fields are refused before scaling; a width or height of zero means the whole
        // extent from x or y.
        if (r.x < 0 || r.y < 0 || r.width < 0 || r.height < 0) {
            p.refused = 1;  // a negative region would address texels outside the image
            return p;
        }
        int32_t x = scaled(r.x, c.scale_x), y = scaled(r.y, c.scale_y);
        // A zero width takes the full backend width, which the clamp below cuts down to the
        // level's width minus x.
        int32_t w = r.width ? scaled(r.width, c.scale_x) : (int32_t)c.width;
        int32_t h = r.height ? scaled(r.height, c.scale_y) : (int32_t)c.height;
        // The level's size is the backend size shifted right by the level, at least 1.
        int64_t lw = c.width >> c.level, lh = c.height >> c.level;
        if (lw < 1) lw = 1;
        if (lh < 1) lh = 1;
        // Example: x 10 and w 100 on a level 64 wide gives 110 > 64, so ew = 54; a region width of
        // 0 also gives 64 - 10 = 54.
        int64_t ew = r.width && (int64_t)x + w <= lw ? w : lw - x;
        int64_t eh = r.height && (int64_t)y + h <= lh ? h : lh - y;
        // An origin at or past the level's edge leaves no texels, so the plan is nothing.
        if (ew <= 0 || eh <= 0) return p;
        box[i][0] = x;
        box[i][1] = y;
        box[i][2] = (int32_t)ew;
        box[i][3] = (int32_t)eh;
    }
    p.sx = box[0][0], p.sy = box[0][1], p.sw = box[0][2], p.sh = box[0][3];
    p.dx = box[1][0], p.dy = box[1][1], p.dw = box[1][2], p.dh = box[1][3];
    // whole compares the boxes with the level-0 backend sizes, so a scaled whole-texture region
    // counts only when rounding gives exactly that size.
    p.whole = p.sx == 0 && p.sy == 0 && p.dx == 0 && p.dy == 0 && (uint32_t)p.sw == s.width &&
              (uint32_t)p.sh == s.height && (uint32_t)p.dw == d.width && (uint32_t)p.dh == d.height &&
              s.level == 0 && d.level == 0 && s.layer == 0 && d.layer == 0;
    p.src_aspect = s.aspect;
    p.dst_aspect = d.aspect;
    // The two boxes are clamped separately and may end up with different sizes; only equal sizes
    // allow a resolve or a plain copy, and other sizes need a blit.
    bool equal = p.sw == p.dw && p.sh == p.dh;
    // A resolve goes from multisampled to single-sampled at equal size and the same format; a
    // source with a depth aspect is left out instead.
    if (s.samples > 1 && d.samples == 1 && equal) {
        if (s.format != d.format || (s.aspect & VK_IMAGE_ASPECT_DEPTH_BIT)) return p;
        p.kind = COPY_RESOLVE;
        return p;
    }
    // No other sample-count mismatch has a path, since a blit needs both sides single-sampled.
    if (s.samples != d.samples) return p;
    if (equal && s.format == d.format) {
        p.kind = COPY_COPY;
        return p;
    }
    bool ds = (s.aspect & kDepthStencil) || (d.aspect & kDepthStencil);
    if (ds) {
        if (s.format != d.format) return p;
        // When a side has a depth aspect, only depth is blitted; a stencil-only side keeps its own
        // aspect.
        p.src_aspect = (s.aspect & VK_IMAGE_ASPECT_DEPTH_BIT) ? (VkImageAspectFlags)VK_IMAGE_ASPECT_DEPTH_BIT : s.aspect;
        p.dst_aspect = (d.aspect & VK_IMAGE_ASPECT_DEPTH_BIT) ? (VkImageAspectFlags)VK_IMAGE_ASPECT_DEPTH_BIT : d.aspect;
    }
    // Blits need single-sampled images whose formats support them, and
    // integer formats only blit into integer formats of the same signedness.
    if (s.samples != 1 || !s.can_blit || !d.can_blit ||
        vk_color_format_class(s.nvn_format) != vk_color_format_class(d.nvn_format)) {
        p.refused = 1;
        return p;
    }
    // Linear filtering needs flags bit 0, a colour source of non-integer format, and linear-filter
    // support; otherwise the filter stays nearest.
    if ((flags & 1) && !ds && !vk_nvn_format_integer(s.nvn_format) && s.can_filter) p.filter = VK_FILTER_LINEAR;
    p.kind = COPY_BLIT;
    return p;
}

bool vk_copy_alias_eligible(const CopySide& s, const CopySide& d) {
    return (s.aspect & kDepthStencil) && s.format == d.format && s.width == d.width && s.height == d.height &&
           s.aspect == d.aspect && s.levels == 1 && d.levels == 1 && s.layers == 1 && d.layers == 1 &&
           s.samples == 1 && d.samples == 1 && !s.presented && !d.presented && s.gpu_written && d.gpu_written;
}

void vk_copy_record(VkCommandBuffer cb, VkImage src, VkImage dst, const CopySide& s, const CopySide& d,
                    const CopyPlan& p) {
    if (p.kind == COPY_NOTHING) return;
    vk_cmd_full_barrier(cb);
    // Each side addresses one layer at the plan's aspect, its own level and first layer; both
    // images are used in GENERAL layout.
    VkImageSubresourceLayers ss = {p.src_aspect, s.level, s.layer, 1};
    VkImageSubresourceLayers ds = {p.dst_aspect, d.level, d.layer, 1};
    VkOffset3D so = {p.sx, p.sy, 0}, dof = {p.dx, p.dy, 0};
    // The extent is the source box, which is valid for both sides because resolve and copy are
    // chosen only when both boxes are the same size.
    VkExtent3D ext = {(uint32_t)p.sw, (uint32_t)p.sh, 1};
    if (p.kind == COPY_RESOLVE) {
        VkImageResolve r = {ss, so, ds, dof, ext};
        vkCmdResolveImage(cb, src, VK_IMAGE_LAYOUT_GENERAL, dst, VK_IMAGE_LAYOUT_GENERAL, 1, &r);
    } else if (p.kind == COPY_COPY) {
        VkImageCopy r = {ss, so, ds, dof, ext};
        vkCmdCopyImage(cb, src, VK_IMAGE_LAYOUT_GENERAL, dst, VK_IMAGE_LAYOUT_GENERAL, 1, &r);
    } else {
        VkImageBlit b;
        b.srcSubresource = ss;
        b.srcOffsets[0] = so;
        // Blit regions are given as corners: the end corner is the origin plus the size, with z
        // running from 0 to 1, so different box sizes scale the source onto the destination.
        b.srcOffsets[1] = {p.sx + p.sw, p.sy + p.sh, 1};
        b.dstSubresource = ds;
        b.dstOffsets[0] = dof;
        b.dstOffsets[1] = {p.dx + p.dw, p.dy + p.dh, 1};
        vk_devlost_trace("  blit %p lv%u/%u %ux%u (%d,%d %dx%d) -> %p lv%u/%u %ux%u (%d,%d %dx%d) %s", (void*)src,
                         s.level, s.layer, s.width, s.height, p.sx, p.sy, p.sw, p.sh, (void*)dst, d.level, d.layer,
                         d.width, d.height, p.dx, p.dy, p.dw, p.dh,
                         p.filter == VK_FILTER_LINEAR ? "linear" : "nearest");
        vkCmdBlitImage(cb, src, VK_IMAGE_LAYOUT_GENERAL, dst, VK_IMAGE_LAYOUT_GENERAL, 1, &b, p.filter);
    }
}
