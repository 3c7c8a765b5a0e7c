// The device-loss trace ring.
#include "nvn/vulkan/device/vk_devlost_trace.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "diag/log.h"
#include "platform/env_settings.h"

namespace {

// Entry 300 lands in slot 300 % 256 = 44 and overwrites entry 44, so the ring always holds the
// newest 256 entries.
constexpr uint32_t kEntries = 256;  // a power of two: the running index wraps onto the same slots
constexpr uint32_t kEntryBytes = 128;

struct DevlostTrace {
    std::atomic<uint32_t> index{0};  // entries written so far
    char entries[kEntries][kEntryBytes];
};
DevlostTrace g_devlost;

bool trace_on() { return vk_devlost_level() > 0; }

}  // namespace

int vk_devlost_level() {
    // The static lambda runs once. strtol gives 0 for text that is not a number, so the trace
    // stays off, and values are clamped to 0..1000.
    static const int level = [] {
        const char* v = env_get("QUINTREL_VK_DEVLOST_TRACE");
        long n = v ? strtol(v, nullptr, 10) : 0;
        return n < 0 ? 0 : n > 1000 ? 1000 : (int)n;
    }();
    return level;
}

void vk_devlost_trace(const char* format, ...) {
    if (!trace_on()) return;
    // fetch_add gives each caller its own slot, even across threads. vsnprintf cuts the text at
    // kEntryBytes - 1 characters and still ends it with a terminator.
    char* entry = g_devlost.entries[g_devlost.index.fetch_add(1) % kEntries];
    va_list args;
    va_start(args, format);
    vsnprintf(entry, kEntryBytes, format, args);
    va_end(args);
}

void vk_trace_upload(VkImage image, uint32_t width, uint32_t height, uint32_t level) {
    vk_devlost_trace("  upload %p %ux%u lv%u", (void*)image, width, height, level);
}

void vk_devlost_dump() {
    if (!trace_on()) return;
    const uint32_t n = g_devlost.index.load();
    // For n = 300, count is 256 and i runs 44..299, reading slots 44..255 and then 0..43, oldest
    // first.
    const uint32_t count = n < kEntries ? n : kEntries;
    rt_log("[vk] last GPU operations before the device loss (oldest first):\n");
    for (uint32_t i = n - count; i != n; ++i) rt_log("[vk]   %s\n", g_devlost.entries[i % kEntries]);
}
