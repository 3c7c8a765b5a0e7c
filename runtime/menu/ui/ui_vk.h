// The GUI library's draw lists drawn on the renderer's device by our own small
// renderer: one pipeline per target format (dynamic rendering, LOAD), vertex
// and index bytes through the upload ring of the submission being recorded,
// the font atlas and pictures as sampled images in the GENERAL layout. Used
// by the presenting thread (the overlay) and, before the game runs, by the
// setup screen on the main thread; never by two threads at once.
#pragma once

#include <imgui.h>

#include <cstdint>

#include "nvn/vulkan/vk_present.h"

// Pictures larger than this on either side are refused.
constexpr uint32_t UI_VK_PICTURE_MAX = 16384;

// Sets the renderer up for the current GUI context: the pipeline's shaders
// and the context's font atlas (uploaded once). True when it is ready (also
// when it already was); false, logged, without a context or a device, or when
// the shaders or the atlas cannot be made.
bool ui_vk_init();
// Tears the current context's part down once the GPU is idle (the atlas is
// freed; the pipelines stay for the next context).
void ui_vk_shutdown();
// Records the draw data over t.view (its image in the COLOR_ATTACHMENT_OPTIMAL
// layout) and keeps a copy of it for ui_vk_record_again. Clip rectangles
// become integer scissors clamped to the target; empty ones draw nothing,
// nor do draws whose texture is not a picture of ours (a destroyed one).
void ui_vk_render(ImDrawData* dd, const VkOverlayTarget& t);
// Records the draw data of the last ui_vk_render again (its bytes uploaded
// anew into this submission's ring) over t.
void ui_vk_record_again(const VkOverlayTarget& t);
// A picture of w x h RGBA8 pixels (rows from the top), uploaded with the
// submission being recorded; null for no pixels, a side of 0 or above
// UI_VK_PICTURE_MAX, or when the device has no memory for it (logged).
ImTextureID ui_vk_create_picture(const uint8_t* rgba, uint32_t w, uint32_t h);
// Gives the picture up (null: nothing); it is destroyed once the GPU has
// finished the last submission that used it and no kept draw data refers to it.
void ui_vk_free_picture(ImTextureID pic);
// Pictures made and not yet destroyed (the font atlases included).
uint32_t ui_vk_picture_count();
