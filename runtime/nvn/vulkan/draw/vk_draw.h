// Draw records (kinds 37 and 38): vk_draw (declared with the executor,
// vk_exec.h) turns one into at most one vkCmdDraw or vkCmdDrawIndexed in the
// open pass of the bound targets, with the program's pipeline, the dynamic
// state, the descriptor sets and the index and vertex buffers. A draw that
// cannot run is skipped and counted. Recording thread only.
#pragma once

#include <cstdint>

struct VkDrawStats {
    uint64_t draws, skipped;
    uint64_t last_skip;  // the tag of the last skip (vk_draw_input.h)
    // With QUINTREL_VK_PROF: pre, key, dyn, sets, tex, vtx in nanoseconds.
    uint64_t phase_ns[6];
};
VkDrawStats vk_draw_stats();
// The switches and skip lists are read again at the next draw (tests).
void vk_draw_switches_reread();
