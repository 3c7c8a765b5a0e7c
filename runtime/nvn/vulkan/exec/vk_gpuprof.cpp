// GPU profile marks: one timestamp pool of 512 queries, one label and draw
// count per mark.
#include "nvn/vulkan/exec/vk_gpuprof.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diag/log.h"
#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/device/vk_submit.h"
#include "nvn/vulkan/vk_calls.h"

namespace {

// The label is later extended with the first draw's fragment shader hash; draws counts the draws
// recorded until the next mark.
struct Mark {
    char label[VK_GPUPROF_LABEL];
    uint32_t draws;
};

struct GpuProfile {
    VkQueryPool pool;
    bool on;
    Mark marks[VK_GPUPROF_MARKS];
};
GpuProfile g_prof;

// The pool is made once. On failure the handle stays null and the flag goes off, so later marks
// stop at the flag check and never retry.
bool pool_ready() {
    if (g_prof.pool) return true;
    VkQueryPoolCreateInfo ci = {VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
    ci.queryType = VK_QUERY_TYPE_TIMESTAMP;
    ci.queryCount = VK_GPUPROF_QUERIES;
    if (!g_vk.dev || vkCreateQueryPool(g_vk.dev, &ci, nullptr, &g_prof.pool) != VK_SUCCESS) {
        g_prof.pool = VK_NULL_HANDLE;
        g_prof.on = false;
        rt_log("[gpuprof] no timestamp pool: marks off\n");
        return false;
    }
    return true;
}

}  // namespace

int g_vk_gpuprof_marks;

bool vk_gpuprof_marks_on() { return g_prof.on; }
void vk_gpuprof_marks_set(bool on) { g_prof.on = on; }
int vk_gpuprof_mark_count() { return g_vk_gpuprof_marks; }

void vk_gpuprof_mark(VkCommandBuffer cb, const char* format, ...) {
    if (!g_prof.on || g_vk_gpuprof_marks >= VK_GPUPROF_MARKS || !pool_ready()) return;
    // The reset is recorded into cb with the first mark, so on the GPU it runs before any
    // timestamp of this round.
    if (g_vk_gpuprof_marks == 0) vkCmdResetQueryPool(cb, g_prof.pool, 0, VK_GPUPROF_QUERIES);
    g_vkd.vkCmdWriteTimestamp2(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, g_prof.pool, (uint32_t)g_vk_gpuprof_marks);
    Mark& m = g_prof.marks[g_vk_gpuprof_marks++];
    va_list ap;
    va_start(ap, format);
    vsnprintf(m.label, sizeof m.label, format, ap);
    va_end(ap);
    m.draws = 0;
}

void vk_gpuprof_draw_marked(uint64_t fs_hash) {
    // Needs at least one mark; vk_gpuprof_draw checks that inline.
    Mark& m = g_prof.marks[g_vk_gpuprof_marks - 1];
    if (m.draws++ == 0) {
        size_t n = strlen(m.label);
        snprintf(m.label + n, sizeof m.label - n, ", first fs %016llx", (unsigned long long)fs_hash);
    }
}

void vk_gpuprof_report() {
    const int n = g_vk_gpuprof_marks;
    if (!n) return;
    vk_wait_reason("flush");
    vk_flush_and_wait();
    static uint64_t ticks[VK_GPUPROF_MARKS];
    // The count is zeroed before the read, so a failed read still forgets the marks.
    g_vk_gpuprof_marks = 0;
    VkResult r = vkGetQueryPoolResults(g_vk.dev, g_prof.pool, 0, (uint32_t)n, sizeof ticks, ticks, 8,
                                       VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT);
    if (r != VK_SUCCESS) {
        rt_log("[gpuprof] %d marks: the timestamps could not be read (%d)\n", n, (int)r);
        return;
    }
    const double period = g_vk.props.limits.timestampPeriod;
    // timestampPeriod is nanoseconds per tick, so dividing by 1e6 gives ms: ticks 1000 and
    // 3,001,000 at period 1.0 give 3.00 ms. share_of keeps the percentages from dividing by zero
    // when all ticks are equal.
    const double total = (double)(ticks[n - 1] - ticks[0]) * period / 1e6;
    const double share_of = total > 0 ? total : 1.0;
    rt_log("[gpuprof] %d marks, %.2f ms first to last (rows: the work after each mark, until the next)\n", n, total);
    for (int i = 1; i < n; i++) {
        // Row i-1 is the time from mark i-1 to mark i, shown under mark i-1's label. The signed
        // cast shows a tick that went backwards as a negative time.
        const double ms = (double)(int64_t)(ticks[i] - ticks[i - 1]) * period / 1e6;
        const Mark& m = g_prof.marks[i - 1];
        char draws[32] = "";
        if (m.draws) snprintf(draws, sizeof draws, ", %u draws", m.draws);
        rt_log("[gpuprof] %6.3f ms %5.1f%%  %s%s\n", ms, ms * 100.0 / share_of, m.label, draws);
    }
}

bool vk_frame_listed(const char* list, uint64_t frame) {
    if (!list) return false;
    for (const char* p = list; *p;) {
        char* end = nullptr;
        // strtoull skips leading spaces, so "3, 7,12" matches frames 3, 7 and 12; the first text
        // that is not a number ends the search with false.
        const unsigned long long v = strtoull(p, &end, 10);
        if (end == p) return false;
        if (v == frame) return true;
        p = *end == ',' ? end + 1 : end;
    }
    return false;
}
