// The GPU profile of chosen frames (QUINTREL_GPUPROF_AT): while the marks
// flag is on, marked points of the recorded work (submission starts, passes,
// dispatches, texture copies, snapshots) write GPU timestamps; the report at
// the next frame logs the time from each mark to the next with its label and
// the draws recorded after it. Recording thread only.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>

constexpr int VK_GPUPROF_QUERIES = 512;
constexpr int VK_GPUPROF_MARKS = VK_GPUPROF_QUERIES - 1;
constexpr int VK_GPUPROF_LABEL = 112;

// Whether marks are collected (set by the presenter for the listed frames).
bool vk_gpuprof_marks_on();
void vk_gpuprof_marks_set(bool on);
// A timestamp at this point of cb under a printf label (cut to 111
// characters); nothing while the flag is off or 511 marks exist. The first
// mark after a report resets the pool; a pool that cannot be made switches
// the marks off.
void vk_gpuprof_mark(VkCommandBuffer cb, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The marks recorded since the last report; every draw reads it inline, so
// a draw with no mark costs no call.
extern int g_vk_gpuprof_marks;
// A draw recorded after the latest mark; the first one names its fragment
// shader in the mark's label. The draw_marked form needs a mark.
void vk_gpuprof_draw_marked(uint64_t fs_hash);
inline void vk_gpuprof_draw(uint64_t fs_hash) {
    if (g_vk_gpuprof_marks) vk_gpuprof_draw_marked(fs_hash);
}
// With marks recorded: submits and waits for everything, then logs
// "[gpuprof] <n> marks, <ms> ms first to last ..." and one row per mark
// but the last; the marks are forgotten.
void vk_gpuprof_report();
int vk_gpuprof_mark_count();

// Whether frame stands in a comma-separated list of frame numbers (null or
// empty: never).
bool vk_frame_listed(const char* list, uint64_t frame);
