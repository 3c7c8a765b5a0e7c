// The console's display as the game opens it through the SDK's display
// functions (bound as overrides): placeholder display, layer and native-window
// blocks, and the display's vsync event, which one host thread signals every
// 16,666,667 ns for the life of the process.
#pragma once

#include <cstdint>

#include "kernel/kernel.h"

constexpr uint64_t VI_VSYNC_PERIOD_NS = 16666667;
// A wake-up later than this after the previous deadline re-bases the schedule.
constexpr uint64_t VI_VSYNC_LATE_NS = 4 * VI_VSYNC_PERIOD_NS;
// Late ticks logged per process.
constexpr int32_t VI_VSYNC_LATE_LOGGED = 20;

// The schedule of the vsync ticks.
struct ViPacer {
    uint64_t base;       // the previous deadline (or the re-based wake-up)
    int32_t late_count;  // late ticks seen
};

// The clock the schedule runs on: the platform's monotonic clock and precise
// sleep in the vsync thread.
struct ViClock {
    uint64_t (*now)(void* ctx);
    void (*sleep_until)(void* ctx, uint64_t deadline_ns);
    void* ctx;
};

// Sleeps until the next deadline (base + one period) and moves the schedule
// on: a wake-up more than four periods after base is late (counted, logged
// for the first VI_VSYNC_LATE_LOGGED, and the next base is the wake-up time);
// otherwise the next base is the deadline, so missed ticks follow at once
// until the grid is reached. True when the tick was late.
bool vi_pacer_wait(ViPacer* pacer, const ViClock* clock);

// The vsync event's readable handle for the game: on the first call of the
// process the event (and its two handles) and the vsync thread are made; on
// the first call of a later boot two new handles for the same event. Safe
// against concurrent first calls.
KernelHandle vi_vsync_event_acquire();

// The current readable handle, 0 when the game has none in this boot.
KernelHandle vi_vsync_handle();

// The vsync event object (null before the first acquire); it lives for the
// process.
KernelEvent* vi_vsync_event();

// Signals the vsync thread has made since the process started.
uint64_t vi_vsync_signals();

// Reset hook: forgets both handles and the native window; the event, the
// thread and the schedule live on.
void vi_reset();
