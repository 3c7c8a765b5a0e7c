// The game's presents (nvnQueuePresentTexture's back end).
#pragma once

#include <cstdint>

struct HostTexture;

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
