// The open dynamic-rendering pass: begun before a draw or a clear by drawing
// when none is open or the bound targets changed, kept open across draws of
// the same targets. Every image stays in GENERAL layout, so a pass begins
// with one global barrier. The pass fixes the render scale its draws apply.
// Ended by the executor (vk_pass_end). Recording thread only.
#pragma once

#include <cstdint>

#include "nvn/texture_view.h"
#include "nvn/vulkan/shaders/vk_pipelines.h"

struct HostTexture;

struct OpenPass {
    PassLayout layout;
    uint32_t width, height;        // the render area
    int32_t color_count;
    HostTexture* color[8];         // as bound when the pass began
    HostTexture* depth;
    uint32_t target_w, target_h;   // the first colour target's unscaled size (0 none)
    uint32_t scaled_w, scaled_h;   // the first target's size times the pass scale, rounded
    float scale_x, scale_y;        // the pass's render scale
    uint8_t uneven;                // vk_scale_uneven of the scale: the render-scale rule may look
    float vp_scale_x, vp_scale_y, vp_offset_x, vp_offset_y;  // this draw's
    uint8_t restart;               // begin a new pass at the next vk_pass_begin
    const void* last_program;      // of a multi-target pass (the split)
    uint64_t passes;
    uint64_t left_out;             // targets left out: a format without attachment support, or a
                                   // sample count other than the pass's (the first attachment's)
};
inline OpenPass g_vk_pass;

// Continues the open pass unless a restart is requested (or the targets
// changed); otherwise ends it and begins one for the bound targets: the
// render area is the smallest target (at the view's base level), 16 x 16
// without any attachment.
void vk_pass_begin();
