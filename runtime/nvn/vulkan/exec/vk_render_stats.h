// The renderer's statistics as the presenter reports them: the command
// counts of each frame-rate interval (appended to its "[vk] t=..." line), and
// with profiling (QUINTREL_VK_PROF) the CPU and GPU time totals and the hitch
// report of frames slower than 50 ms. The counters live with the parts that
// count; this keeps what was reported last and forms the differences.
#pragma once

#include <cstddef>
#include <cstdint>

// QUINTREL_VK_PROF is set (read once).
bool vk_profiling();
// Executor time with the GPU waits within it, and the draws' share of it
// (profiling only).
void vk_prof_exec_add(uint64_t ns, uint64_t wait_ns);
void vk_prof_draw_add(uint64_t ns);

// The interval's counts as one line into out (cut to size), zeroing what
// the interval counts; returns out. The first three calls also log the
// cumulative record counts per kind ("[vk] command counts: <kind>:<n>..."),
// and the copy aliases of the interval are logged on the first 6 intervals
// that made some and then every 30th.
const char* vk_command_counts(char* out, size_t size);

// Once per presented frame with the time its presenting took: with
// profiling, a frame slower than 50 ms since the last one logs "[hitch]
// frame <n>: ..." with what the executor (and the GPU waits within it) and
// the present took of it and the draws and submissions it made.
void vk_hitch_report(uint64_t frame, uint64_t present_ns);
// The same at a given time (tests).
void vk_hitch_report_at(uint64_t frame, uint64_t present_ns, uint64_t now_ns);
