// The game's presents (nvnQueuePresentTexture's back end).
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>

struct HostTexture;

// The frame the overlay draws onto: cmd is recording, inside no rendering;
// the image is in the COLOR_ATTACHMENT_OPTIMAL layout and holds the game's
// picture of this frame; width and height are the display size in pixels.
struct VkOverlayTarget {
    VkCommandBuffer cmd;
    VkImage image;
    VkImageView view;
    VkFormat format;
    uint32_t width, height;
};

// The open window frame as a target (the frame's pass must be ended around
// drawing on it); false without an open window frame.
bool vk_frame_overlay_target(VkOverlayTarget* out);

// Registered by the menu's drawing room; the presenter calls frame once per
// presented game frame after the game image and before the frame ends, and
// record_last for the real frame that follows a generated in-between frame.
// Null hooks: nothing drawn.
void vk_set_overlay_hooks(void (*frame)(const VkOverlayTarget&), void (*record_last)(const VkOverlayTarget&));

// Presents one game frame of the texture (with frame generation on, through
// a history image and an in-between frame) and runs the per-frame steps (the
// shader look-ahead statistics, frame counters, the scripted input's tick,
// the function profiler's window, the frame hooks, the test-reboot check,
// window shots, debug frames, the frame pacer, the frame-rate line). A
// fast-forwarded (dropped) present shows nothing but counts; so does a repeat.
void vk_present_texture(HostTexture* tex);
// The per-frame steps alone, for a frame counted without a present (the main
// loop's paced passes without a display).
void vk_frame_steps();
// Presents that were dropped (fast-forwarded) so far.
uint64_t vk_present_dropped();
// vk_present_repeat_last calls so far.
uint64_t vk_present_repeats();
// Whether the game has presented a frame of its own in this process.
bool vk_game_presents();
