#include <ctime>

#include "platform/plat.h"

uint64_t plat_now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

void plat_sleep_until_ns(uint64_t deadline) {
    const uint64_t spin_ns = 200000;
    for (;;) {
        uint64_t now = plat_now_ns();
        if (now >= deadline) return;
        if (deadline - now < spin_ns) {
            __builtin_ia32_pause();
            continue;
        }
        uint64_t wake = deadline - spin_ns;
        timespec ts{(time_t)(wake / 1000000000ull), (long)(wake % 1000000000ull)};
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
    }
}
