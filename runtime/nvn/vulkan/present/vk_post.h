// Post-processing and the present pass: the work images, the full-screen
// post pass every effect and frame-generation pass runs as, the present and
// post pipelines, SMAA's lookup textures, and the drawing of the game image
// into the open window frame through SMAA 1x and FSR 1 (EASU, then RCAS).
// Recorded on the presenting thread only; nothing here locks.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>

#include "nvn/vulkan/device/vk_alloc.h"

// A work image: 2D, one level, one layer, colour, optimal tiling, usable as
// transfer source and destination (captures, fills), sampled and colour
// attachment, kept in the GENERAL layout.
struct PostImage {
    VkImage image;
    VmaAllocation mem;
    VkImageView view;  // 2D, identity swizzle, in its own format
    VkFormat format;
    uint32_t width, height;
};

// The present pipeline's push constants (vertex stage): a.x > 0.5 flips the
// picture vertically; crop is (offset x, offset y, scale x, scale y) of the
// texture coordinates.
struct PresentParams {
    float a[4];
    float crop[4];
};
static_assert(sizeof(PresentParams) == 32, "present push constants");

// The post pipelines' push constants (fragment stage).
struct PostParams {
    float a[4];
    float b[4];
};
static_assert(sizeof(PostParams) == 32, "post push constants");

// A picture to present: a view of a colour image in the GENERAL layout (an
// sRGB image viewed through its UNORM format, so the stored values pass
// through) and its size.
struct PostInput {
    VkImageView view;
    uint32_t width, height;
};

constexpr int VK_POST_SLOTS = 22;
enum : int {
    VK_POST_SMAA_EDGES = 0,
    VK_POST_SMAA_WEIGHTS = 1,
    VK_POST_SMAA_OUT = 2,
    VK_POST_EASU_OUT = 3,
    VK_POST_RCAS_OUT = 4,
    VK_POST_HISTORY0 = 5,  // frame generation's slots 5-20
    VK_POST_GENERATED = 21,  // the in-between frame, drawn into the window from here
};
// The largest output side a post effect renders.
constexpr uint32_t VK_POST_MAX_SIZE = 16384;

// The slot's work image, made (or remade, after the GPU is done with the old
// one) for this size and format; the transition to GENERAL is recorded on
// the main command buffer.
PostImage* vk_post_image(int slot, uint32_t width, uint32_t height, VkFormat format);

// Pipelines, made on first use and kept: the present pipeline for a target
// format ("present.vert", "present.frag") and a post pipeline for a fragment
// shader name and target format ("post.vert" and the name).
VkPipeline vk_present_pipeline(VkFormat format);
VkPipeline vk_post_pipeline(const char* name, VkFormat format);
VkPipelineLayout vk_present_layout();
VkPipelineLayout vk_post_layout();
VkDescriptorSetLayout vk_post_set_layout();

// One full-screen pass of the named fragment shader from 1 to 4 inputs
// (bindings 0-3 with the linear sampler) into out, cleared to 0 first when
// clear is set (else its old contents are not kept).
void vk_post_pass(VkCommandBuffer cmd, const char* name, const VkImageView* inputs, int n, PostImage* out,
                  const PostParams& pc, bool clear);

// SMAA's lookup textures, made and uploaded on first use: 0 area, 1 search.
VkImageView vk_smaa_lookup_texture(int which);

// Which effects run and the sizes they ran at, for the "[post]" change line.
struct PostConfig {
    uint32_t in_w, in_h, out_w, out_h;
    uint8_t smaa, fsr;
};
// The output size of a viewport w x h under the crop's scale (rounded,
// capped at VK_POST_MAX_SIZE; 0 for a size that is not a number).
uint32_t vk_post_output_size(float viewport, float crop_scale);
// Whether FSR runs: the upscaler is fsr1 and the output is larger than the
// input by more than one pixel in width or height.
bool vk_post_fsr_runs(bool fsr1, uint32_t in_w, uint32_t in_h, uint32_t out_w, uint32_t out_h);

// Draws the picture into the open frame (its render pass is running on cmd)
// or, with a target, into that work image (no pass running): SMAA when the
// setting antialias is smaa, FSR when the setting upscaler is fsr1 and it
// upscales, then the present pass into the viewport (x, y, w, h) with
// params; afterwards the frame's viewport is the whole swapchain again. Logs
// "[post] <in>[ smaa][ fsr1] -> <out>" when the configuration changes.
void vk_post_present(VkCommandBuffer cmd, const PostInput& in, float x, float y, float w, float h,
                     const PresentParams& params, PostImage* target = nullptr);
// The last configuration vk_post_present ran with.
PostConfig vk_post_last_config();

// Draws a work image over the whole frame with the present pipeline (no
// flip, no crop).
void vk_present_plain(VkCommandBuffer cmd, PostImage* image);

// Clears a work image to the colour (its own render pass).
void vk_post_fill(VkCommandBuffer cmd, PostImage* image, const float rgba[4]);

// Renders a view through the present pipeline over the whole of a work
// image (its own render pass), for captures of a texture.
void vk_present_into(VkCommandBuffer cmd, VkImageView view, PostImage* target, const PresentParams& params);

// Renders a view through the present pipeline (params) into a temporary
// width x height R8G8B8A8_UNORM image and saves it as a PNG at path; waits
// for the GPU. False when the picture could not be saved (logged).
bool vk_post_capture(VkImageView view, uint32_t width, uint32_t height, const PresentParams& params,
                     const char* path);

// Saves a work image as a PNG (alpha 255) after all recorded work; waits
// for the GPU.
bool vk_post_save_png(PostImage* image, const char* path);

// Copies a work image's texels (4 bytes each, rows from the top) into out,
// after all recorded work: submits and waits for the GPU.
void vk_post_image_read(PostImage* image, uint8_t* out);
