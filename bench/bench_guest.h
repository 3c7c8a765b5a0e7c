// Running a bench's loop on a real guest thread, so that what it measures
// includes the guest thread's share of every supervisor call.
#pragma once

#include <benchmark/benchmark.h>

#include "cpu/dispatch.h"
#include "kernel/kernel.h"
#include "platform/plat.h"

// Starts body on a guest thread of the given priority on core 0 (x0 = the
// state, the stack below stack_top) and waits, as a host thread, until it
// has exited. The wait is on the thread's handle only (written to the
// handle-list word at list): the signals the bench makes do not wake it.
// Ends with kernel_reset.
inline void bench_run_on_guest(benchmark::State& state, const char* name, HleFn body, int32_t priority,
                               uint64_t stack_top, uint64_t list) {
    plat_reserve_guest(GUEST_RANGE_START, GUEST_RANGE_END);
    GuestThread* t =
        kernel_thread_create(hle_stub_register(name, body), (uint64_t)(uintptr_t)&state, stack_top, priority, 0);
    kernel_thread_start(t);
    GuestContext host{};
    *(uint32_t*)(uintptr_t)list = t->handle;
    host.x[1] = list;
    host.x[2] = 1;
    host.x[3] = (uint64_t)-1;
    rt_svc(&host, 0x18, 0);
    kernel_stop_guest_threads(nullptr);
    kernel_reset();
}
