// A clock for code that takes its time through a hook: time moves only when
// the code sleeps or the test moves it (now += ...), in the unit the hook
// counts in.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

struct FakeClock {
    std::atomic<uint64_t> now{0};
    std::vector<uint64_t> sleeps;  // what each sleep_for asked, in order
    std::vector<uint64_t> delays;  // how late each sleep_until wakes, in order (then on time)
    size_t next_delay = 0;

    // A sleep of a length: time moves on by that much.
    void sleep_for(uint64_t length) {
        sleeps.push_back(length);
        now += length;
    }
    // A sleep to a deadline: the wake-up comes at the deadline (at once when
    // it has passed), late by the next scripted delay.
    void sleep_until(uint64_t deadline) {
        if (now < deadline) now = deadline;
        if (next_delay < delays.size()) now += delays[next_delay++];
    }
};
