// The function profiler: while g_fnprof is non-zero the generated code calls
// fnprof_hit (cpu/guest_context.h) at the entry of every recompiled guest
// function. It feeds three tools, each switched on from the environment:
//   RAVOVE_CALL_RING=<n>        a per-thread ring of the last n guest calls
//                               (at most 65536), printed by the crash report;
//   QUINTREL_FNPROF_BT=<hex,..> a host backtrace when a listed guest function
//                               is first entered (at most 256 addresses);
//   QUINTREL_FNPROF=<a>:<b>     a hit count per guest function over presented
//                               frames a..b, written to QUINTREL_FNPROF_OUT or
//                               "build/fnprof.txt" as "<function> <count>" lines,
//                               highest count first.
#pragma once

#include <cstdint>

// Arms the profiler before main: sets g_fnprof when QUINTREL_FNPROF starts
// with "0:" or RAVOVE_CALL_RING is set at all. Start-up runs it as the last
// static initialiser, after the guest range is reserved and the automation
// overrides are registered.
void fnprof_init();

// Once per presented frame, from the presenter: opens the counting window at
// its first frame and, at its last frame, closes it and writes the file.
void fnprof_frame(uint64_t frame);

// The trigger test of fnprof_hit: fires the backtrace of every not yet fired
// trigger equal to guest_fn.
void fnprof_bt_check(uint64_t guest_fn, uint64_t guest_lr, uint64_t x0);

// Prints the calling thread's ring of guest calls, oldest first (nothing when
// the thread has none). Part of the crash report.
void call_ring_dump();
