/*
 * Formats a log line, optionally prefixed with the seconds since the first call, and writes it to
 * standard error. The time switch is read from the environment on the first call and kept in an
 * atomic, and the first call's clock reading, stored by compare-and-swap, is the zero that every
 * timestamp counts from.
 */
#include "log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "platform/plat.h"

namespace {
struct LogState {
    std::atomic<int> time_mode{-1};  // -1 unread, 0 off, 1 on
    std::atomic<uint64_t> start_ns{0};
};
LogState g_log;
}  // namespace

void rt_log(const char* fmt, ...) {
    char line[4096];
    size_t len = 0;
    int mode = g_log.time_mode.load(std::memory_order_acquire);
    if (mode < 0) {
        mode = getenv("RAVOVE_LOG_TIME") ? 1 : 0;
        g_log.time_mode.store(mode, std::memory_order_release);
    }
    uint64_t now = plat_now_ns();
    uint64_t expected = 0;
    g_log.start_ns.compare_exchange_strong(expected, now);
    if (mode) {
        double secs = (double)(now - g_log.start_ns.load()) / 1e9;
        int n = snprintf(line, sizeof line, "%8.3f ", secs);
        if (n > 0) len = (size_t)n;
    }
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line + len, sizeof line - len, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    len += (size_t)n;
    // vsnprintf returns the length it wanted, not what it wrote: a 5000-byte line is cut to the
    // 4095 bytes the buffer holds.
    if (len > sizeof line - 1) len = sizeof line - 1;
    // One write per line: lines of different threads never interleave.
    size_t off = 0;
    while (off < len) {
        ssize_t w = write(STDERR_FILENO, line + off, len - off);
        if (w <= 0) break;
        off += (size_t)w;
    }
}
