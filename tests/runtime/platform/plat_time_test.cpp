/*
 * Tests the platform's timing calls: sleeping until an absolute deadline read from plat_now_ns,
 * and raising a thread's scheduling priority. The priority test runs in a forked child whose
 * standard error goes into a pipe. That way the parent can check the one-time report line against
 * the policy and nice value the child read back for itself.
 */
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/plat.h"
#include "support/exit_status.h"

TEST(PlatTime, SleepNeverReturnsBeforeTheDeadline) {
    // Deadlines already past (-1 ms) or due now must return at once, and the rest span waits from
    // a twentieth of a millisecond to 3 ms; each reading is also checked against the one before,
    // so the clock never goes backwards.
    const int64_t ahead_ns[] = {-1000000, 0, 50000, 150000, 250000, 1000000, 3000000};
    uint64_t last = plat_now_ns();
    for (int64_t ahead : ahead_ns) {
        uint64_t deadline = plat_now_ns() + ahead;
        plat_sleep_until_ns(deadline);
        uint64_t now = plat_now_ns();
        EXPECT_GE(now, deadline) << ahead;
        EXPECT_GE(now, last);
        last = now;
    }
}

TEST(PlatTime, TimeCriticalRaisesThePriorityAndSaysSoOnce) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDERR_FILENO);
        int policy = 0, nice_value = 0;
        std::thread t([&] {
            plat_thread_time_critical();
            plat_thread_time_critical();
            sched_param sp;
            pthread_getschedparam(pthread_self(), &policy, &sp);
            nice_value = getpriority(PRIO_PROCESS, (id_t)gettid());
        });
        t.join();
        // A third call from another thread must still print nothing, so the report is once per
        // process, not once per thread.
        std::thread([] { plat_thread_time_critical(); }).join();
        dprintf(STDERR_FILENO, "policy %d nice %d\n", policy, nice_value);
        _exit(0);
    }
    close(fds[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, (size_t)n);
    close(fds[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(exited_with(st));
    size_t first = out.find("[plat] time-critical thread: ");
    ASSERT_NE(first, std::string::npos) << out;
    EXPECT_EQ(out.find("[plat] time-critical thread: ", first + 1), std::string::npos) << out;  // once
    int policy = -1, nice_value = 0;
    ASSERT_EQ(sscanf(out.c_str() + out.find("policy "), "policy %d nice %d", &policy, &nice_value), 2);
    // The expected report follows what the child actually got: SCHED_FIFO, a negative nice value,
    // or neither.
    if (policy == SCHED_FIFO)
        EXPECT_NE(out.find("thread: SCHED_FIFO\n"), std::string::npos) << out;
    else if (nice_value < 0)
        EXPECT_NE(out.find("thread: nice " + std::to_string(nice_value) + "\n"), std::string::npos) << out;
    else
        EXPECT_NE(out.find("thread: priority not raised"), std::string::npos) << out;
}
