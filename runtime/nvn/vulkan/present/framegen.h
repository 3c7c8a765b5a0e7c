// Frame generation's GPU work: block motion between the previous and the
// current game image on a three-level luma pyramid, a median filter, the
// frame's mean match cost, and the in-between frame warped half-way. Runs
// as post passes over work images 5-20 on the presenting thread.
#pragma once

#include <vulkan/vulkan.h>

#include "nvn/vulkan/present/vk_post.h"

// The GLSL text of a frame-generation pass ("fg_luma.frag", "fg_down.frag",
// "fg_motion.frag", "fg_median.frag", "fg_cost_rows.frag",
// "fg_cost_total.frag", "fg_warp.frag"), null for another name; made on
// first request and kept.
const char* framegen_glsl_source(const char* name);

// History image 0 or 1 (work slot 5 + index, R8G8B8A8_UNORM).
PostImage* vk_history_image(int index, uint32_t width, uint32_t height);

// One estimation pass from four inputs (unused ones the placeholder).
void vk_fg_pass(VkCommandBuffer cmd, const char* name, PostImage* const in[4], PostImage* out, const float a[4],
                const float b[4]);

// Records the estimation passes for prev -> cur and draws the frame at t
// (0.5) between them into target (target_format, width x height of cur),
// which must not be in a render pass; reset breaks the chain with the last
// call (no in-between frame preceded the previous real frame).
void vk_framegen_into(VkCommandBuffer cmd, PostImage* prev, PostImage* cur, float t, bool reset, PostImage* target);
