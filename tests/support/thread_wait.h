// Waiting, without a fixed pause, until another thread of this test program
// has gone to sleep in the kernel (a blocking receive, a poll, a condition
// wait): the point after which a test may wake it and see the blocking path
// taken.
#pragma once

#include <sys/types.h>

#include <atomic>

// Waits until tid holds a thread id (the thread stores its gettid()), then
// until that thread sleeps in the kernel. False if that takes more than 10 s.
bool wait_thread_sleeps(const std::atomic<pid_t>& tid);
