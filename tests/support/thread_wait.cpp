/*
 * Polls /proc every millisecond against one monotonic deadline shared by both waits: first for the
 * thread id to be published, then for that thread's state letter to read 'S'.
 */
#include "thread_wait.h"

#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "test_files.h"

namespace {

uint64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

// The state letter of /proc/self/task/<tid>/stat (after the parenthesised
// name, which may itself hold spaces and parentheses), or 0.
char thread_state(pid_t tid) {
    std::string stat = read_file("/proc/self/task/" + std::to_string(tid) + "/stat");
    size_t end = stat.rfind(')');
    // rfind takes the last ')', so a name such as "a) b" cannot end the match early; "123 (x) S 1
    // ..." gives 'S'.
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 1] == ' ' ? stat[end + 2] : 0;
}

}  // namespace

bool wait_thread_sleeps(const std::atomic<pid_t>& tid) {
    const uint64_t until = now_ms() + 10000;
    while (tid.load() == 0) {
        if (now_ms() > until) return false;
        usleep(1000);
    }
    while (thread_state(tid.load()) != 'S') {
        if (now_ms() > until) return false;
        usleep(1000);
    }
    return true;
}
