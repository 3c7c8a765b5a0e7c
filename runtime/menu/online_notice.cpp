/*
 * Posts the offline notice at most once per 20 s on a clock that can be replaced, and a
 * compare-exchange lets only one of several racing callers post it. The probe's result picks the
 * text.
 */
#include "menu/online_notice.h"

#include <atomic>

#include "diag/log.h"
#include "menu/notice.h"
#include "net/netcfg.h"
#include "platform/plat.h"

namespace {

constexpr uint64_t kSpacingNs = 20ull * 1000000000ull;
constexpr double kShowSeconds = 8.0;

constexpr uint64_t kNever = UINT64_MAX;

std::atomic<uint64_t (*)()> g_clock{plat_now_ns};
// The clock's time of the last notice, kNever before the first.
std::atomic<uint64_t> g_last_ns{kNever};

}  // namespace

void online_notice_unreachable() {
    uint64_t now = g_clock.load()();
    uint64_t last = g_last_ns.load();
    // For example, a last post at 100 s and now at 115 s gives 15 s, which is under 20, so nothing
    // is posted.
    if (last != kNever && now - last < kSpacingNs) return;
    if (!g_last_ns.compare_exchange_strong(last, now)) return;  // another thread posts it
    const char* text =
        net_probe_server() == 0
            ? "The course server cannot be reached: it may be down, or you have no internet connection. Try "
              "again in a moment."
            : "You are offline: add the course server's configuration in the menu's Online tab, then restart "
              "the game.";
    rt_log("[online] notice: %s\n", text);
    notice_post(text, kShowSeconds);
}

void online_notice_set_clock(uint64_t (*now_ns)()) { g_clock.store(now_ns); }
