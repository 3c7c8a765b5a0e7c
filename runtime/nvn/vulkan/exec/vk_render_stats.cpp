// Command counts of each interval, profile totals and the hitch report.
#include "nvn/vulkan/exec/vk_render_stats.h"

#include <pthread.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "diag/log.h"
#include "nvn/vulkan/device/vk_submit.h"
#include "nvn/vulkan/draw/vk_draw.h"
#include "nvn/vulkan/draw/vk_feedback.h"
#include "nvn/vulkan/draw/vk_pass.h"
#include "nvn/vulkan/draw/vk_vertex_cache.h"
#include "nvn/vulkan/draw/vk_vertex_input.h"
#include "nvn/vulkan/exec/vk_copy_alias.h"
#include "nvn/vulkan/exec/vk_counters.h"
#include "nvn/vulkan/exec/vk_exec.h"
#include "nvn/vulkan/exec/vk_page_tracking.h"
#include "nvn/vulkan/shaders/vk_programs.h"
#include "nvn/vulkan/textures/vk_image_view.h"
#include "nvn/vulkan/textures/vk_texture_upload.h"
#include "platform/plat.h"
#include "platform/env_settings.h"

namespace {

// A frame counts as a hitch when more than 50 ms pass between two hitch reports.
constexpr uint64_t kHitchNs = 50000000;
constexpr int kRecordLogs = 3;
// The alias interval counter i is logged for 0..5, then for 30, 60 and so on.
constexpr int kAliasLogsFirst = 6;
constexpr int kAliasLogsEvery = 30;
// Pass-end sites are listed only when they have more than this many ends in the interval.
constexpr uint32_t kSiteEndsShown = 20;

// The cumulative counters as the last report saw them.
struct Seen {
    // Every reported figure is the current cumulative value minus the one stored here, by unsigned
    // subtraction.
    uint64_t draws, skipped, passes, dispatches, submissions, wait_ns, compiles, fbcopy, ring_bytes;
    uint64_t alias_made, alias_renamed, alias_stencil, alias_copied;
    uint64_t gpu_ns, submit_ns, phase_ns[6];
    uint64_t tex_checks, tex_samples, tex_full, tex_bytes, tex_dynamic;
    uint64_t views, counters, vc_hits, in_place, bytes_copied, page_queries, page_query_ns, pages_written;
};

struct Hitch {
    // The values at the previous hitch report; prev_ns is 0 until the first frame.
    uint64_t prev_ns;  // 0: no frame yet
    uint64_t exec_ns, exec_wait_ns, draws, submissions;
};

struct RenderStats {
    // The executor's time and its waits change together, under exec_lock.
    pthread_mutex_t exec_lock = PTHREAD_MUTEX_INITIALIZER;
    // The executor's GPU wait time is part of exec_ns. draw_ns is updated without the lock.
    std::atomic<uint64_t> exec_ns{0}, exec_wait_ns{0}, draw_ns{0};
    Seen seen;
    uint64_t seen_exec_ns, seen_draw_ns;
    // Counts vk_command_counts calls, so the record counts are logged only on the first
    // kRecordLogs of them.
    int calls;
    int alias_intervals;
    Hitch hitch;
};
RenderStats g_stats;

// Appends to out[*n..size), never past its end.
__attribute__((format(printf, 4, 5))) void put(char* out, size_t size, size_t* n, const char* format, ...) {
    if (*n + 1 >= size) return;
    va_list ap;
    va_start(ap, format);
    int k = vsnprintf(out + *n, size - *n, format, ap);
    va_end(ap);
    if (k > 0) *n = *n + (size_t)k < size ? *n + (size_t)k : size - 1;
}

double ms(uint64_t ns) { return (double)ns / 1e6; }

// The cumulative record counts per kind, on the first calls only.
void log_record_counts() {
    // Kinds with a zero count are left out, and the line stops at 2048 bytes.
    char line[2048];
    size_t n = 0;
    put(line, sizeof line, &n, "[vk] command counts:");
    for (uint32_t k = 0; k <= NVN_OP_LAST; k++)
        if (g_vk_exec.rec_counts[k])
            put(line, sizeof line, &n, " %u:%llu", k, (unsigned long long)g_vk_exec.rec_counts[k]);
    rt_log("%s\n", line);
}

void copy_aliases(Seen& s) {
    VkCopyAliasStats a = vk_copy_alias_stats();
    // The seen values change only when a line is logged. After a skipped interval, made still
    // differs, so later intervals keep counting, and each logged line covers everything since the
    // previous logged one.
    if (a.made == s.alias_made) return;
    int i = g_stats.alias_intervals++;
    if (i >= kAliasLogsFirst && i % kAliasLogsEvery != 0) return;
    rt_log("[vk] copy alias: %llu made, %llu renamed, %llu stencil-only, %llu copied later (live %d)\n",
           (unsigned long long)(a.made - s.alias_made), (unsigned long long)(a.renamed - s.alias_renamed),
           (unsigned long long)(a.stencil_only - s.alias_stencil), (unsigned long long)(a.copied - s.alias_copied),
           vk_copy_alias_count());
    s.alias_made = a.made;
    s.alias_renamed = a.renamed;
    s.alias_stencil = a.stencil_only;
    s.alias_copied = a.copied;
}

// Each section appends its differences, then stores the new totals in s. exec and draw times use
// the separate seen_exec_ns and seen_draw_ns.
void profile(char* out, size_t size, size_t* n, Seen& s, const VkSubmitStats& sub, const VkDrawStats& d) {
    const uint64_t exec = g_stats.exec_ns.load(), draw = g_stats.draw_ns.load();
    const uint64_t* ph = d.phase_ns;
    const uint64_t* was = s.phase_ns;
    // The six phases are labelled pre, key, dyn, sets, tex and vtx, in that order.
    put(out, size, n, " | gpu %.0f cpu exec %.0f draw %.0f (pre %.0f key %.0f dyn %.0f sets %.0f tex %.0f vtx %.0f) submit %.0f ms",
        ms(sub.gpu_ns - s.gpu_ns), ms(exec - g_stats.seen_exec_ns), ms(draw - g_stats.seen_draw_ns),
        ms(ph[0] - was[0]), ms(ph[1] - was[1]), ms(ph[2] - was[2]), ms(ph[3] - was[3]), ms(ph[4] - was[4]),
        ms(ph[5] - was[5]), ms(sub.submit_ns - s.submit_ns));
    s.gpu_ns = sub.gpu_ns;
    s.submit_ns = sub.submit_ns;
    for (int i = 0; i < 6; i++) s.phase_ns[i] = ph[i];
    g_stats.seen_exec_ns = exec;
    g_stats.seen_draw_ns = draw;

    TextureUploadStats t = vk_texture_upload_stats(true);
    put(out, size, n, " | tex checks %llu samples %llu full %llu (%.1f MB, dynamic %llu)",
        (unsigned long long)(t.checks - s.tex_checks), (unsigned long long)(t.samples - s.tex_samples),
        (unsigned long long)(t.full - s.tex_full), (double)(t.bytes_hashed - s.tex_bytes) / (1 << 20),
        (unsigned long long)(t.dynamic - s.tex_dynamic));
    s.tex_checks = t.checks;
    s.tex_samples = t.samples;
    s.tex_full = t.full;
    s.tex_bytes = t.bytes_hashed;
    s.tex_dynamic = t.dynamic;

    put(out, size, n, " | pass ends:");
    for (int i = 0; i < VK_PASS_SITES; i++) {
        // pass_ends counts only the current interval, so every site is zeroed here whether or not
        // it was listed.
        if (g_vk_exec.pass_ends[i] > kSiteEndsShown) put(out, size, n, " %d:%u", i, g_vk_exec.pass_ends[i]);
        g_vk_exec.pass_ends[i] = 0;
    }
    const uint64_t views = vk_views_created(), counters = vk_counters_resolved();
    put(out, size, n, " | views created %llu | counters gpu %llu | pace %s, %u frames over",
        (unsigned long long)(views - s.views), (unsigned long long)(counters - s.counters),
        vk_pace_30fps() ? "30" : "60", vk_pace_frames_over(true));
    s.views = views;
    s.counters = counters;

    VkVcacheStats vc = vk_vcache_stats();
    VkInputStats in = vk_input_stats();
    VkPageStats pg = vk_page_stats();
    put(out, size, n, " | vcache %llu hit %llu in place %.1f MB copied, %llu queries %.2f ms, %llu pages written",
        (unsigned long long)(vc.hits - s.vc_hits), (unsigned long long)(in.in_place - s.in_place),
        (double)(pg.bytes_copied - s.bytes_copied) / (1 << 20), (unsigned long long)(pg.queries - s.page_queries),
        ms(pg.query_ns - s.page_query_ns), (unsigned long long)(pg.pages_written - s.pages_written));
    s.vc_hits = vc.hits;
    s.in_place = in.in_place;
    s.bytes_copied = pg.bytes_copied;
    s.page_queries = pg.queries;
    s.page_query_ns = pg.query_ns;
    s.pages_written = pg.pages_written;
    // This figure is printed as the current value, not as a difference.
    put(out, size, n, " | tex unwritten %llu", (unsigned long long)t.unwritten);

    VkWaitRow rows[VK_WAIT_ROWS];
    vk_wait_rows(rows, true);
    // Rows stop at the first one with no reason. The first row is prefixed " | waits:" and each
    // later one ",".
    for (int i = 0; i < VK_WAIT_ROWS && rows[i].reason; i++)
        put(out, size, n, "%s%s %llux %.0f ms", i ? "," : " | waits:", rows[i].reason,
            (unsigned long long)rows[i].count, ms(rows[i].total_ns));
}

}  // namespace

bool vk_profiling() {
    // Read on the first call only; the static keeps the answer for the process.
    static const bool on = env_get("QUINTREL_VK_PROF") != nullptr;
    return on;
}

void vk_prof_exec_add(uint64_t ns, uint64_t wait_ns) {
    // Both totals change under the lock, so vk_hitch_report_at never reads an exec total without
    // its matching waits.
    pthread_mutex_lock(&g_stats.exec_lock);
    g_stats.exec_ns.fetch_add(ns, std::memory_order_relaxed);
    g_stats.exec_wait_ns.fetch_add(wait_ns, std::memory_order_relaxed);
    pthread_mutex_unlock(&g_stats.exec_lock);
}
void vk_prof_draw_add(uint64_t ns) { g_stats.draw_ns.fetch_add(ns, std::memory_order_relaxed); }

const char* vk_command_counts(char* out, size_t size) {
    // A zero size leaves out untouched and writes nothing.
    if (!size) return out;
    out[0] = 0;
    if (g_stats.calls++ < kRecordLogs) log_record_counts();
    Seen& s = g_stats.seen;
    const VkSubmitStats sub = vk_submit_stats();
    const VkDrawStats d = vk_draw_stats();
    const uint64_t compiles = vk_program_counts().compiles_finished, fbcopy = vk_feedback_copies();
    size_t n = 0;
    put(out, size, &n,
        "%llu draws, %llu skipped, %llu passes, %llu dispatches, %llu flushes, wait %.0fms, compile %d, fbcopy %llu, "
        "upload %.1fMB",
        (unsigned long long)(d.draws - s.draws), (unsigned long long)(d.skipped - s.skipped),
        (unsigned long long)(g_vk_pass.passes - s.passes), (unsigned long long)(g_vk_exec.dispatches - s.dispatches),
        (unsigned long long)(sub.submissions - s.submissions), ms(sub.gpu_wait_ns - s.wait_ns),
        (int)(compiles - s.compiles), (unsigned long long)(fbcopy - s.fbcopy),
        (double)(sub.ring_bytes - s.ring_bytes) / (1 << 20));
    s.compiles = compiles;
    s.fbcopy = fbcopy;
    s.ring_bytes = sub.ring_bytes;
    // Aliases and the profile are handled before the basic seen fields below are updated. They use
    // only their own fields of s.
    copy_aliases(s);
    if (vk_profiling()) profile(out, size, &n, s, sub, d);
    s.draws = d.draws;
    s.skipped = d.skipped;
    s.passes = g_vk_pass.passes;
    s.dispatches = g_vk_exec.dispatches;
    s.submissions = sub.submissions;
    s.wait_ns = sub.gpu_wait_ns;
    return out;
}

// Uses the current clock; vk_hitch_report_at takes the time as a parameter.
void vk_hitch_report(uint64_t frame, uint64_t present_ns) { vk_hitch_report_at(frame, present_ns, plat_now_ns()); }

void vk_hitch_report_at(uint64_t frame, uint64_t present_ns, uint64_t now_ns) {
    if (!vk_profiling()) return;
    Hitch& h = g_stats.hitch;
    const VkSubmitStats sub = vk_submit_stats();
    pthread_mutex_lock(&g_stats.exec_lock);
    const uint64_t exec = g_stats.exec_ns.load(), waits = g_stats.exec_wait_ns.load();
    pthread_mutex_unlock(&g_stats.exec_lock);
    const uint64_t draws = vk_draw_stats().draws;
    // The first call only records a baseline. For example, 80 ms since the last frame, 30 ms exec
    // and 10 ms present give 40 ms "other", which can go negative. "compiles pending" is compiles
    // finished since the last vk_command_counts.
    if (h.prev_ns && now_ns - h.prev_ns > kHitchNs) {
        const double took = ms(now_ns - h.prev_ns), in_exec = ms(exec - h.exec_ns), present = ms(present_ns);
        rt_log("[hitch] frame %llu: %.0f ms = backend exec %.1f (of which GPU waits %.1f) + present %.1f + other %.1f; "
               "%llu draws, %llu submits, compiles %d pending\n",
               (unsigned long long)frame, took, in_exec, ms(waits - h.exec_wait_ns), present,
               took - in_exec - present, (unsigned long long)(draws - h.draws),
               (unsigned long long)(sub.submissions - h.submissions),
               (int)(vk_program_counts().compiles_finished - g_stats.seen.compiles));
    }
    // The baseline is updated on every call, whether or not a hitch was logged.
    h.prev_ns = now_ns;
    h.exec_ns = exec;
    h.exec_wait_ns = waits;
    h.draws = draws;
    h.submissions = sub.submissions;
}
