/*
 * Writes the game's 16-byte counter reports (a value word, then a timestamp in 614.4 MHz ticks)
 * into guest memory and runs the frame pacer. Each report is stamped at once from the CPU clock,
 * or from a once-per-frame value in frozen mode. In gpu mode, a type-0 report also records a
 * timestamp query into the current submission slot: vk_counters_slot_prepare must run before the
 * submission's reports, and vk_counters_collect after it finishes, which rewrites those reports
 * from the GPU times. The pacer's 30 fps flag makes clamped stretch back-to-back reports 20 ms
 * apart; g_counters holds all of this state, and its lock guards only the slots.
 */
#include "nvn/vulkan/exec/vk_counters.h"

#include <SDL2/SDL.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "diag/log.h"
#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/device/vk_frame.h"
#include "nvn/vulkan/device/vk_submit.h"
#include "platform/env_settings.h"
#include "platform/plat.h"

namespace {

// Timestamp queries per submission slot; type-0 reports past this many keep their CPU timestamp.
constexpr uint32_t kQueries = 64;

// One submission's queries: query index j wrote the timestamp for the report at reports[j], and
// number is the submission number that collect compares against.
struct CounterSlot {
    VkQueryPool pool;
    uint32_t count;
    uint64_t number;
    uint64_t reports[kQueries];
};

struct Counters {
    pthread_mutex_t lock;  // the slots: waits on other threads collect them
    CounterSlot slots[VK_SUBMIT_SLOTS];
    // CPU ns minus GPU ns. The smallest candidate seen is kept, because reading results later can
    // only make a candidate larger.
    int64_t offset_ns;
    uint8_t offset_set;
    // Lets clamped notice a report that directly follows the last one written.
    uint64_t previous;  // address of the last report written
    // Frozen mode hands out one tick value for each frame stamp.
    uint64_t frozen_stamp;
    int64_t frozen;
    // Bit per report type below 32, so each type is logged once.
    uint32_t types_seen;
    std::atomic<uint64_t> resolved;
    VkPacer pacer;
};
Counters g_counters = {.lock = PTHREAD_MUTEX_INITIALIZER};

int64_t now_ns() { return (int64_t)plat_now_ns(); }

bool pace_on() {
    // Unset means 1; atoi turns a non-numeric value into 0, which only measures.
    static const int pace = env_get("QUINTREL_PACE") ? atoi(env_get("QUINTREL_PACE")) : 1;
    return pace != 0;
}

// The report's 16 bytes, when they lie in guest memory.
uint64_t* report_at(uint64_t address) {
    // The check covers both 8-byte words of the report.
    if (!address || !plat_guest_range_contains(address, 16)) return nullptr;
    return (uint64_t*)(uintptr_t)address;
}

// ticks raised to 20 ms after the report 16 bytes before this one, in the
// 30 fps mode.
int64_t clamped(int64_t ticks, uint64_t address, uint64_t previous) {
    // Only in 30 fps mode, and only when this report sits exactly 16 bytes after the previous one.
    // Example: previous stamped T, this one T+5,000,000 → raised to T+12,288,000.
    if (!g_counters.pacer.pace_30fps || previous + 16 != address) return ticks;
    uint64_t* prev = report_at(previous);
    if (!prev) return ticks;
    int64_t after = (int64_t)prev[1] + VK_TICKS_20MS;
    return ticks > after ? ticks : after;
}

}  // namespace

// 384/625 ticks per ns, so 1 ms = 614,400 ticks; the 128-bit product keeps ns*384 from
// overflowing.
int64_t vk_ns_to_ticks(int64_t ns) { return (int64_t)((__int128)ns * 384 / 625); }

VkCounterMode vk_counter_mode() {
    static const VkCounterMode mode = [] {
        const char* v = env_get("QUINTREL_VK_COUNTER");
        if (v && !strcmp(v, "cpu")) return VK_COUNTER_CPU;
        if (v && !strcmp(v, "frozen")) return VK_COUNTER_FROZEN;
        if (v && !strcmp(v, "legacy")) return VK_COUNTER_LEGACY;
        // With a device that has no timestamp support on all queues, gpu mode falls back to cpu.
        if (g_vk.dev && !g_vk.props.limits.timestampComputeAndGraphics) return VK_COUNTER_CPU;
        return VK_COUNTER_GPU;
    }();
    return mode;
}

void vk_counter_report(uint32_t type, uint64_t address) {
    Counters& c = g_counters;
    if (type < 32 && !(c.types_seen & (1u << type))) {
        c.types_seen |= 1u << type;
        rt_log("[nvn] ReportCounter type %u\n", type);
    }
    uint64_t* r = report_at(address);
    VkCounterMode mode = vk_counter_mode();
    if (mode == VK_COUNTER_FROZEN) {
        uint64_t stamp = vk_frame_stamp();
        if (stamp != c.frozen_stamp || !c.frozen) {
            c.frozen_stamp = stamp;
            c.frozen = vk_ns_to_ticks(now_ns());
        }
        if (r) r[0] = 0, r[1] = (uint64_t)c.frozen;
    } else if (r) {
        // Legacy uses SDL milliseconds times 1,000,000, not a tick conversion.
        int64_t ticks = mode == VK_COUNTER_LEGACY ? (int64_t)SDL_GetTicks64() * 1000000
                                                  : clamped(vk_ns_to_ticks(now_ns()), address, c.previous);
        r[0] = 0;
        r[1] = (uint64_t)ticks;
    }
    if (!r) return;
    // Updated only when a report was actually written.
    c.previous = address;
    if (mode != VK_COUNTER_GPU || type != 0 || !g_vk.dev) return;
    VkCommandBuffer cb = vk_cmd_main();
    pthread_mutex_lock(&c.lock);
    CounterSlot& s = c.slots[vk_slot_index()];
    if (s.pool && s.count < kQueries) {
        // Query index and reports index match, so collect can pair results[j] with reports[j].
        g_vkd.vkCmdWriteTimestamp2(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, s.pool, s.count);
        s.reports[s.count++] = address;
    }
    pthread_mutex_unlock(&c.lock);
}

void vk_report_value(uint64_t value, uint64_t address) {
    if (uint64_t* r = report_at(address)) {
        // The value is cut to 32 bits and zero-extended into the first word.
        r[0] = (uint32_t)value;
        r[1] = (uint64_t)vk_ns_to_ticks(now_ns());
    }
}

void vk_counters_slot_prepare(uint32_t slot, uint64_t number) {
    if (vk_counter_mode() != VK_COUNTER_GPU) return;
    CounterSlot& s = g_counters.slots[slot];
    pthread_mutex_lock(&g_counters.lock);
    if (!s.pool) {
        VkQueryPoolCreateInfo ci = {VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
        ci.queryType = VK_QUERY_TYPE_TIMESTAMP;
        ci.queryCount = kQueries;
        // If creation fails, the pool stays null and this slot records no queries.
        if (vkCreateQueryPool(g_vk.dev, &ci, nullptr, &s.pool) != VK_SUCCESS) s.pool = VK_NULL_HANDLE;
    }
    s.count = 0;
    s.number = number;
    VkQueryPool pool = s.pool;
    pthread_mutex_unlock(&g_counters.lock);
    // The reset is recorded outside the lock, and before any timestamp this submission writes into
    // the pool.
    if (pool) vkCmdResetQueryPool(vk_cmd_main(), pool, 0, kQueries);
}

void vk_counters_collect(uint64_t n) {
    Counters& c = g_counters;
    static const bool log = env_get("QUINTREL_LOG_COUNTER") != nullptr;
    double period = g_vk.props.limits.timestampPeriod;
    pthread_mutex_lock(&c.lock);
    for (CounterSlot& s : c.slots) {
        // Skips empty slots and submissions after n, which may not have finished.
        if (!s.count || s.number > n || !s.pool) continue;
        uint64_t results[kQueries];
        // Without a wait flag, results that are not ready fail the call; those reports keep their
        // CPU times, but the slot is still emptied.
        if (vkGetQueryPoolResults(g_vk.dev, s.pool, 0, s.count, sizeof results, results, 8, VK_QUERY_RESULT_64_BIT) ==
            VK_SUCCESS) {
            int64_t candidate = now_ns() - (int64_t)((double)results[s.count - 1] * period);
            if (!c.offset_set || candidate < c.offset_ns) c.offset_ns = candidate, c.offset_set = 1;
            for (uint32_t j = 0; j < s.count; j++) {
                uint64_t* r = report_at(s.reports[j]);
                if (!r) continue;
                // Example: period 1, offset 1,000,000 ns, result 500 → 1,000,500 ns → 614,707
                // ticks.
                int64_t ticks = vk_ns_to_ticks(c.offset_ns + (int64_t)((double)results[j] * period));
                // Each report is clamped against its neighbour in the same slot, not against
                // c.previous.
                if (j > 0) ticks = clamped(ticks, s.reports[j], s.reports[j - 1]);
                if (log)
                    rt_log("[counter] seq %llu #%u at %llx host %.3f gpu %.3f ms\n", (unsigned long long)s.number, j,
                           (unsigned long long)s.reports[j], (double)r[1] * 625 / 384 / 1e6,
                           (double)ticks * 625 / 384 / 1e6);
                r[1] = (uint64_t)ticks;
            }
            c.resolved.fetch_add(s.count, std::memory_order_relaxed);
        }
        // Cleared whether or not results were read, so each slot is collected once.
        s.count = 0;
    }
    pthread_mutex_unlock(&c.lock);
}

void vk_counters_reset() {
    pthread_mutex_lock(&g_counters.lock);
    for (CounterSlot& s : g_counters.slots) s.count = 0;
    // With previous at 0, the first report after a reboot is never clamped.
    g_counters.previous = 0;
    pthread_mutex_unlock(&g_counters.lock);
}

uint64_t vk_counters_resolved() { return g_counters.resolved.load(); }

void vk_pace_step(VkPacer* p, uint64_t now, uint64_t blocked_total, bool pace) {
    uint64_t blocked = blocked_total - p->prev_blocked, period = now - p->prev_ns;
    bool first = p->prev_ns == 0;
    p->prev_ns = now;
    p->prev_blocked = blocked_total;
    // The first frame and gaps over 100 ms leave the statistics untouched.
    if (first || period > 100000000) return;
    // Example: period 20 ms, blocked 2 ms → busy 18 ms, which counts as over 16.2 ms.
    double busy = period > blocked ? (double)(period - blocked) / 1e6 : 0;
    // Exponential average with weight 0.05 per frame.
    p->smoothed_ms = p->smoothed_ms == 0 ? busy : p->smoothed_ms + (busy - p->smoothed_ms) * 0.05;
    static const bool log = env_get("QUINTREL_LOG_PACE") != nullptr;
    if (log) rt_log("[pace] period %.2f blocked %.2f busy %.2f ms\n", period / 1e6, blocked / 1e6, busy);
    uint8_t flag = busy > 16.2;
    // nover is a running count of the 60-entry ring: add the new flag, subtract the one being
    // overwritten.
    p->nover += flag - p->over[p->pos];
    p->over[p->pos] = flag;
    p->frames_over += flag;
    p->pos = (p->pos + 1) % 60;
    if (!pace) return;
    if (!p->pace_30fps && p->nover >= 12) {
        p->pace_30fps = 1;
        p->good = 0;
        rt_log("[pace] frames don't fit 60 fps (%d of the last 60 over 16.2 ms busy): the game's 30 fps mode\n",
               p->nover);
    } else if (p->pace_30fps) {
        // Leaving 30 fps mode takes 120 frames in a row with smoothed busy under 13 ms and fewer
        // than 3 over; any miss restarts the count.
        p->good = p->smoothed_ms < 13 && p->nover < 3 ? p->good + 1 : 0;
        if (p->good >= 120) {
            p->pace_30fps = 0;
            // Emptying the window keeps old overs from switching the mode straight back on.
            p->nover = 0;
            memset(p->over, 0, sizeof p->over);
            rt_log("[pace] 2 s with headroom: back to the game's own choice\n");
        }
    }
}

void vk_pace_update(uint64_t blocked_total_ns) { vk_pace_step(&g_counters.pacer, plat_now_ns(), blocked_total_ns, pace_on()); }

bool vk_pace_30fps() { return g_counters.pacer.pace_30fps; }

uint32_t vk_pace_frames_over(bool reset) {
    uint32_t n = g_counters.pacer.frames_over;
    if (reset) g_counters.pacer.frames_over = 0;
    return n;
}
