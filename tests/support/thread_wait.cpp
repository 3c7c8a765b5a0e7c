#include "thread_wait.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdint>
#include <cstring>

namespace {

uint64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

// The state letter of /proc/self/task/<tid>/stat (after the parenthesised
// name, which may itself hold spaces and parentheses), or 0.
char thread_state(pid_t tid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%d/stat", (int)tid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[512];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return 0;
    buf[n] = 0;
    const char* end = strrchr(buf, ')');
    return end && end[1] == ' ' ? end[2] : 0;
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
