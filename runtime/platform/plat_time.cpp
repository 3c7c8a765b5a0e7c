// The monotonic clock, precise sleeping and time-critical threads.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "diag/log.h"
#include "platform/plat.h"

namespace {
struct PlatTimeState {
    std::atomic<bool> critical_logged{false};
};
PlatTimeState g_plat_time;

// Whether this thread's timer slack was set to 1 ns (threads made before
// start-up set it did not inherit it).
thread_local bool t_slack_set = false;
}  // namespace

uint64_t plat_now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

void plat_sleep_until_ns(uint64_t deadline) {
    // The timer wakes this much before the deadline; the rest is spun.
    const uint64_t spin_ns = 200000;
    if (!t_slack_set) {
        prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
        t_slack_set = true;
    }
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

void plat_thread_time_critical() {
    // A real-time priority just above every normal thread, else the best nice
    // value the process may take. Best effort: said once in the log.
    sched_param sp{};
    sp.sched_priority = sched_get_priority_min(SCHED_FIFO) + 1;
    int e = pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
    const char* how = "SCHED_FIFO";
    int nice_value = 0;
    if (e != 0) {
        how = nullptr;
        const pid_t tid = gettid();
        const int kNice[] = {-20, -15, -10, -5, -1};
        for (int n : kNice)
            if (setpriority(PRIO_PROCESS, (id_t)tid, n) == 0) {
                nice_value = n;
                how = "nice";
                break;
            }
    }
    if (g_plat_time.critical_logged.exchange(true)) return;
    if (!how)
        rt_log("[plat] time-critical thread: priority not raised (%s)\n", strerror(e));
    else if (nice_value != 0)
        rt_log("[plat] time-critical thread: nice %d\n", nice_value);
    else
        rt_log("[plat] time-critical thread: %s\n", how);
}
