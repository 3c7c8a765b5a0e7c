// State shared by the kernel's own files (objects, threads, waits, supervisor
// calls). Nothing outside runtime/kernel includes it.
#pragma once

#include <atomic>
#include <cstdint>
#include <pthread.h>

#include "kernel/kernel.h"

constexpr int KERNEL_HANDLE_SLOTS = KERNEL_HANDLE_LAST - KERNEL_HANDLE_FIRST + 1;
constexpr int KERNEL_CORES = 4;

struct KernelState {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    KernelObject* handles[KERNEL_HANDLE_SLOTS] = {};
    int handle_hint = 0;  // no free slot below this index

    GuestThread* threads = nullptr;        // all threads of the boot, newest first
    GuestThread* core_owner[KERNEL_CORES] = {};
    // The threads waiting for each core, most urgent first (equal priorities:
    // the most recently created first), so that the hand-over decision does
    // not grow with the number of threads.
    GuestThread* core_waiters[KERNEL_CORES] = {};
    GuestThread* sync_waiters = nullptr;   // in wait for synchronisation
    GuestThread* arbiter_waiters = nullptr;  // lock word, condition word, address
    pthread_cond_t host_waiters = {};         // host threads in kernel_wait
    uint64_t tls_cursor = GUEST_TLS_BASE;
    uint64_t next_id = 80;
    std::atomic<bool> rebooting{false};
    int cores_off = -1;  // RAVOVE_NO_CORES, read once
    int core_timeouts_logged = 0;
    int core_late_logged = 0;
};
extern KernelState g_kernel;

// The calling host thread's guest thread, or null.
extern thread_local GuestThread* t_kernel_current;
extern thread_local uint64_t t_kernel_blocked_ns;
extern thread_local int t_kernel_lock_depth;

bool kernel_cores_off();
// Deadline helpers on the monotonic clock.
uint64_t kernel_deadline_after(int64_t timeout_ns);

// Caller holds kernel_lock.
GuestThread* kernel_core_best_waiter(int core);
void kernel_core_handover(GuestThread* t);
void kernel_core_wait(GuestThread* t);
void kernel_thread_set_core(GuestThread* t, int core);
void kernel_thread_set_priority(GuestThread* t, int32_t priority);
// Wakes a thread blocked in a kernel wait that may now go on (its wait is
// satisfied or ended by the waker) and puts it into its core's waiter list at
// once, so that a hand-over can give it the core before it runs and one
// wake-up does both. When it is more urgent than the calling guest thread on
// the caller's own core, it is not woken here: the caller hands the core to
// the most urgent waiter at the end of its current supervisor call (or at its
// next block, exit or call), and that hand-over wakes it.
void kernel_wake_to_run(GuestThread* t);
// The calling guest thread's pending hand-over from kernel_wake_to_run,
// cleared by reading it.
bool kernel_take_preempt_pending();
// Wakes every thread in the synchronisation-wait list and every host waiter.
void kernel_wake_sync_waiters();
// Waits on the caller's wake condition (or the host-waiter one). negative:
// no deadline. True when woken, false when the deadline passed.
bool kernel_wait(int64_t sign, uint64_t deadline_ns);

// An event made by the game's create-event call (lr for the profile line).
KernelEvent* kernel_event_create_guest(KernelHandle* writable, KernelHandle* readable, uint64_t lr);

// Jumps to the calling thread's unwind point; kernel_lock must not be held.
[[noreturn]] void kernel_unwind(GuestThread* t);

// True when [address, address + size) lies inside the guest range
// (overflow-safe).
inline bool kernel_guest_ok(uint64_t address, uint64_t size) {
    return address >= GUEST_RANGE_START && address <= GUEST_RANGE_END && size <= GUEST_RANGE_END - address;
}

// Guest-range check of an address argument; a bad one ends the process with
// a line naming the call.
void kernel_check_guest(const char* what, uint64_t address, uint64_t size, uint64_t pc);

// Supervisor calls answered by the thread and wait files.
void svc_sleep(GuestContext* ctx);
void svc_wait_synchronization(GuestContext* ctx, uint64_t pc);
void svc_cancel_synchronization(GuestContext* ctx);
void svc_arbitrate_lock(GuestContext* ctx, uint64_t pc);
void svc_arbitrate_unlock(GuestContext* ctx, uint64_t pc);
void svc_wait_process_wide_key(GuestContext* ctx, uint64_t pc);
void svc_signal_process_wide_key(GuestContext* ctx, uint64_t pc);
void svc_wait_for_address(GuestContext* ctx, uint64_t pc);
void svc_signal_to_address(GuestContext* ctx, uint64_t pc);
void svc_set_thread_core_mask(GuestContext* ctx);
void kernel_regions_reset();
