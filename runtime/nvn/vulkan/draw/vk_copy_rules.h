// Texture-to-texture copies and downsamples: the plan (resolve, copy, blit or
// nothing) from both sides' backend images, views, render scales and regions,
// and its recording outside any pass on images in GENERAL layout.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>

#include "nvn/host_commands.h"

struct CopySide {
    uint32_t width, height, levels, layers, samples;  // the backend image
    VkFormat format;
    VkImageAspectFlags aspect;
    uint32_t nvn_format;
    float scale_x, scale_y;   // render scale (1, 1 unscaled)
    NvnCopyRegion region;     // x, y, width, height used
    uint32_t level, layer;    // from the view (0 without)
    uint8_t presented;        // in the presented chain
    uint8_t gpu_written;      // holds GPU-written content
    uint8_t can_blit;         // the format supports blits from (source) or to (destination) it
    uint8_t can_filter;       // the format supports linear filtering (source)
};

enum CopyKind : int32_t {
    COPY_NOTHING = 0,
    COPY_RESOLVE = 1,
    COPY_COPY = 2,
    COPY_BLIT = 3,
};
struct CopyPlan {
    CopyKind kind;
    uint8_t refused;  // left out for a reason worth counting (negative region, blit the format lacks)
    int32_t sx, sy, sw, sh;  // source box at its level
    int32_t dx, dy, dw, dh;  // destination box
    VkImageAspectFlags src_aspect, dst_aspect;
    VkFilter filter;
    uint8_t whole;  // both sides whole images at level 0, layer 0 (a copy alias may do)
};

// flags bit 0: linear filter (downsamples pass 1).
CopyPlan vk_copy_plan(const CopySide& src, const CopySide& dst, uint64_t flags);
// Whether a whole-texture copy may become a copy alias: depth or stencil,
// same format, size, aspect, one level, layer and sample each, neither
// presented, both holding GPU-written content.
bool vk_copy_alias_eligible(const CopySide& src, const CopySide& dst);
// Records the plan (with a full barrier first) into cb; nothing for COPY_NOTHING.
void vk_copy_record(VkCommandBuffer cb, VkImage src, VkImage dst, const CopySide& s, const CopySide& d,
                    const CopyPlan& p);
