// The menu overlay: everything drawn over the game once per presented frame
// (the busy screen, the frame-rate box, the touch controls, the notice, the
// menu window and the keyboard overlay), built on the presenting thread with
// the menu's own GUI context and drawn by ui_vk onto the frame. Each frame
// also counts the play statistics' time (while the game is played: its
// window in play, nothing of the menu's over it).
#pragma once

#include <imgui.h>

#include <cstddef>
#include <cstdint>

#include "nvn/vulkan/vk_present.h"

// The presenter's overlay hooks: a new overlay for this frame, and the last
// one again for the real frame that follows a generated in-between frame.
void menu_frame(const VkOverlayTarget& t);
void menu_record_last_frame(const VkOverlayTarget& t);

// Builds this frame's overlay for a display of w x h pixels: its draw data,
// or null when nothing is shown (the early return; queued input is dropped).
ImDrawData* menu_frame_build(uint32_t w, uint32_t h);

// The UI scale E for a display of w x h pixels and the menu-size setting:
// max(0.3, min(w / 1100, 0.8 (h / 1080)^0.75) x scale).
float menu_ui_scale(float w, float h, float menu_scale);
// The scale the fonts were built at: clamp(h / 1080, 1, 2).
float menu_font_build_scale(float h);

// The progress line "[####----] nn%  text" of a fraction (rounded to a whole
// percent, clamped to 0..100; one mark per 5 %) into out.
void menu_progress_line(char* out, size_t size, float fraction, const char* text);

// The last built overlay's menu window, for tests: false when it was not drawn.
bool menu_window_rect(ImVec2* min, ImVec2* max);
// The overlay's GUI context (null before the first frame that showed anything).
ImGuiContext* menu_gui_context();
