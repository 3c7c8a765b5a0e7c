#include "diag/log.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "platform/env_settings.h"
#include "platform/plat.h"

namespace {
struct LogState {
    std::atomic<int> time_mode{-1};     // -1 not read yet, 0 off, 1 on
    std::atomic<uint64_t> start_ns{0};  // time of the first line, 0 until then
    std::atomic<int> console{-1};       // the standard error the program started with, once it went to the log
};

// Its own loop rather than the platform's: the fuzz targets link the log
// alone, without the platform's files.
void write_all(int fd, const char* text, size_t len) {
    size_t off = 0;
    while (off < len) {
        ssize_t w = write(fd, text + off, len - off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        off += (size_t)w;
    }
}
LogState g_log;
}  // namespace

namespace {
void log_line(bool shown, const char* fmt, va_list ap) {
    int saved_errno = errno;  // callers often log right before reading errno
    char line[4096];
    size_t len = 0;
    int mode = g_log.time_mode.load(std::memory_order_acquire);
    if (mode < 0) {
        mode = env_get("RAVOVE_LOG_TIME") ? 1 : 0;
        g_log.time_mode.store(mode, std::memory_order_release);
    }
    uint64_t now = plat_now_ns();
    uint64_t start = 0;
    if (!g_log.start_ns.compare_exchange_strong(start, now)) {
        if (now < start) now = start;  // a thread that read the clock before the first line
    } else {
        start = now;
    }
    if (mode) {
        double secs = (double)(now - start) / 1e9;
        int n = snprintf(line, sizeof line, "%8.3f ", secs);
        if (n > 0) len = (size_t)n;
    }
    const size_t text_at = len;
    int n = vsnprintf(line + len, sizeof line - len, fmt, ap);
    if (n < 0) {
        errno = saved_errno;
        return;
    }
    len += (size_t)n;
    if (len > sizeof line - 1) len = sizeof line - 1;  // cut at 4095, newline and all
    // One write per line, so lines of different threads never mix. The loop
    // only finishes a write that a signal or a full device cut short.
    write_all(STDERR_FILENO, line, len);
    // The player sees why the program stops, on the terminal or pipe it was
    // started from, not only in the log.
    int console = g_log.console.load(std::memory_order_acquire);
    if (console >= 0 && (shown || strncmp(line + text_at, "FATAL", 5) == 0))
        write_all(console, line + text_at, len - text_at);
    errno = saved_errno;
}
}  // namespace

void rt_log_signal_safe(const char* text) {
    int saved_errno = errno;
    char line[4096];
    size_t len = 0;
    if (g_log.time_mode.load(std::memory_order_acquire) > 0) {
        // "%8.3f " by hand: the seconds since the first line, in milliseconds.
        uint64_t now = plat_now_ns(), start = g_log.start_ns.load(std::memory_order_acquire);
        uint64_t ms = start && now > start ? (now - start) / 1000000 : 0;
        char digits[24];
        size_t n = 0;
        for (int i = 0; i < 3; i++, ms /= 10) digits[n++] = (char)('0' + ms % 10);
        digits[n++] = '.';
        do {
            digits[n++] = (char)('0' + ms % 10);
            ms /= 10;
        } while (ms);
        while (n < 8) digits[n++] = ' ';
        while (n) line[len++] = digits[--n];
        line[len++] = ' ';
    }
    const size_t text_at = len;
    for (const char* p = text; *p && len < sizeof line; p++) line[len++] = *p;
    write_all(STDERR_FILENO, line, len);
    int console = g_log.console.load(std::memory_order_acquire);
    if (console >= 0 && strncmp(line + text_at, "FATAL", 5) == 0) write_all(console, line + text_at, len - text_at);
    errno = saved_errno;
}

void rt_log(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    log_line(false, fmt, ap);
    va_end(ap);
}

void rt_log_terminal(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    log_line(true, fmt, ap);
    va_end(ap);
}

const char* rt_log_shown(const char* text, char* out, size_t size) {
    size_t n = 0;
    for (const char* p = text ? text : ""; *p && n + 1 < size; p++)
        out[n++] = ((unsigned char)*p < 0x20 || *p == 0x7f) ? '?' : *p;
    out[n] = 0;
    return out;
}

void rt_log_console(int fd) { g_log.console.store(fd, std::memory_order_release); }
