// State shared by the kernel's own files (objects, threads, waits, supervisor
// calls). Nothing outside runtime/kernel includes it.
#pragma once

#include <atomic>
#include <cstdint>
#include <pthread.h>

#include "kernel/kernel.h"

constexpr int KERNEL_HANDLE_SLOTS = KERNEL_HANDLE_LAST - KERNEL_HANDLE_FIRST + 1;
constexpr int KERNEL_CORES = 4;
constexpr int KERNEL_ARBITER_BUCKETS = 64;

// A thread (or a host thread) in wait for synchronisation: its record lives on
// the waiter's stack for the length of the wait. A signal wakes only the
// waiters whose handle list names the signalled object, in list order.
struct KernelSyncWaiter {
    const uint32_t* handles;  // the guest's handle list (inside guest memory)
    int32_t count;
    GuestThread* thread;  // null for a host thread
    uint32_t* wake_word;  // the thread's wake word, or the host waiter's own
    KernelSyncWaiter* next;
};

// One emulated core: its owner and the threads waiting for it. The lock
// guards them and the core-wait fields of the threads in its list; it is
// the innermost kernel lock (nothing else is taken while it is held).
struct alignas(64) KernelCore {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    GuestThread* owner = nullptr;
    // Most urgent first (equal priorities: the most recently created first),
    // so that the hand-over decision does not grow with the number of threads.
    GuestThread* waiters = nullptr;
};

// The threads waiting on lock words, condition words and addresses whose
// address falls into one bucket. The lock guards the list and the wait
// fields (kind, address, result, tag, lock address) of the threads in it.
struct alignas(64) KernelArbiterBucket {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    GuestThread* waiters = nullptr;  // newest first
};

// Lock order: kernel_lock, then arbiter buckets (ascending index), then
// cores (ascending index). A thread never blocks holding any of them.
struct KernelState {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    KernelObject* handles[KERNEL_HANDLE_SLOTS] = {};
    int handle_hint = 0;  // no free slot below this index

    GuestThread* threads = nullptr;  // all threads of the boot, newest first
    KernelSyncWaiter* sync_waiters = nullptr;  // newest first
    KernelCore cores[KERNEL_CORES];
    KernelArbiterBucket arbiter[KERNEL_ARBITER_BUCKETS];
    uint64_t tls_cursor = GUEST_TLS_BASE;
    uint64_t next_id = 80;
    std::atomic<bool> rebooting{false};
    int cores_off = -1;  // RAVOVE_NO_CORES, read once
    std::atomic<int> core_timeouts_logged{0};
    std::atomic<int> core_late_logged{0};
};
extern KernelState g_kernel;

// The object in a numbered handle's slot (0x101-0x10FF), else null; read
// without kernel_lock (a slot changes by one atomic store).
inline KernelObject* kernel_handle_slot(KernelHandle handle) {
    if (handle < KERNEL_HANDLE_FIRST || handle > KERNEL_HANDLE_LAST) return nullptr;
    return __atomic_load_n(&g_kernel.handles[handle - KERNEL_HANDLE_FIRST], __ATOMIC_ACQUIRE);
}

// The calling host thread's guest thread, or null. constinit: every
// supervisor call reads these, and without it each read goes through the
// thread-local init check first. They live in the program itself and only
// the program reads them, never a library loaded later, so a read is one
// load at a fixed offset from the thread pointer (the code is
// position-independent, which would otherwise look the offset up first).
// The definitions carry the model too: GCC takes it from the last
// declaration, and one without it (the definition, in the same unity
// batch) would bring the lookup back.
#define KERNEL_TLS __attribute__((tls_model("local-exec")))
extern constinit thread_local GuestThread* t_kernel_current KERNEL_TLS;
extern constinit thread_local uint64_t t_kernel_blocked_ns KERNEL_TLS;
extern constinit thread_local int t_kernel_lock_depth KERNEL_TLS;
// Set when a wake-up during the calling guest thread's supervisor call left
// its core to a more urgent thread: the core goes over as the call ends.
extern constinit thread_local bool t_kernel_preempt_pending KERNEL_TLS;

bool kernel_cores_off();
// Deadline helpers on the monotonic clock.
uint64_t kernel_deadline_after(int64_t timeout_ns);

// A thread's priority: changed under kernel_lock and the core lock, read
// wherever a decision needs it.
inline int32_t kernel_thread_priority(const GuestThread* t) { return __atomic_load_n(&t->priority, __ATOMIC_RELAXED); }

// Wake words: a waiter takes a ticket (the word's value) while it holds the
// lock that guards its condition, releases the lock and parks until the word
// moves past the ticket. A waker changes the condition under that lock and
// then bumps the word, so no wake-up is lost whatever lock each side holds.
inline uint32_t kernel_ticket(const uint32_t* word) { return __atomic_load_n(word, __ATOMIC_SEQ_CST); }
// Parks until the word differs from the ticket, a wake-up or the monotonic
// deadline (UINT64_MAX: none). False when the deadline passed.
bool kernel_park(uint32_t* word, uint32_t ticket, uint64_t deadline_ns);
void kernel_unpark(uint32_t* word);

// The calling guest thread's core: the hand-over to the most urgent waiter
// and the wait until the core is the thread's again. Each takes the core's
// lock itself; the caller holds no kernel lock across kernel_core_wait.
void kernel_core_handover(GuestThread* t);
void kernel_core_wait(GuestThread* t);
// Changes a thread's core (caller holds kernel_lock). True when the thread is
// the caller and must now wait for its new core, after releasing the lock.
bool kernel_thread_set_core(GuestThread* t, int core);
// Caller holds kernel_lock.
void kernel_thread_set_priority(GuestThread* t, int32_t priority);
// Wakes a thread blocked in a kernel wait that may now go on (its wait is
// satisfied or ended by the waker) and puts it into its core's waiter list at
// once, so that a hand-over can give it the core before it runs and one
// wake-up does both. When it is more urgent than the calling guest thread on
// the caller's own core, it is not woken here: the caller hands the core to
// the most urgent waiter at the end of its current supervisor call (or at its
// next block, exit or call), and that hand-over wakes it.
void kernel_wake_to_run(GuestThread* t);
// The calling guest thread's share of a supervisor call. On entry: the
// reboot check, the call's number for the reports (+ 0x100 while in the
// call) and the hand-over of its core to a more urgent waiter. On exit: the
// hand-over that a kernel_wake_to_run during the call left pending, the
// number, and the reboot check again.
// Inline: every call of a guest thread makes them, and most only read four
// words; the rest is in kernel_svc_preempt.
// Jumps to the calling thread's unwind point; kernel_lock must not be held.
[[noreturn]] void kernel_unwind(GuestThread* t);
// Hands the caller's core to a strictly more urgent waiter and waits for it
// again (nothing when the cores are off).
void kernel_svc_preempt(GuestThread* self);
inline void kernel_svc_enter(GuestThread* self, uint32_t number) {
    if (g_kernel.rebooting.load(std::memory_order_acquire)) kernel_unwind(self);
    __atomic_store_n(&self->last_svc, number + 0x100, __ATOMIC_RELAXED);
    // A peek at the core's waiters, without the core's lock: most calls
    // find none.
    int core = __atomic_load_n(&self->core, __ATOMIC_RELAXED);
    if (core >= 0 && core < KERNEL_CORES && __atomic_load_n(&g_kernel.cores[core].waiters, __ATOMIC_ACQUIRE)) {
        kernel_svc_preempt(self);
        if (g_kernel.rebooting.load(std::memory_order_acquire)) kernel_unwind(self);
    }
}
inline void kernel_svc_leave(GuestThread* self, uint32_t number) {
    // The call woke a more urgent thread of this core: the core goes to it
    // now rather than at the next call, so its one wake-up also gives it
    // the core.
    if (t_kernel_preempt_pending) {
        t_kernel_preempt_pending = false;
        kernel_svc_preempt(self);
    }
    __atomic_store_n(&self->last_svc, number, __ATOMIC_RELAXED);
    if (g_kernel.rebooting.load(std::memory_order_acquire)) kernel_unwind(self);
}
// Wakes the synchronisation waiters whose handle lists name the object, in
// list order (caller holds kernel_lock).
void kernel_wake_sync_waiters(const KernelObject* obj);
// Blocks the calling thread (a guest thread, or a host thread with its own
// wake word) that has queued itself under held and taken its ticket: a guest
// thread hands its core over, releases held, parks until woken or the
// deadline (UINT64_MAX: none), waits for its core and takes held again.
// False when the deadline passed.
bool kernel_wait(pthread_mutex_t* held, uint32_t* wake_word, uint32_t ticket, uint64_t deadline_ns);

// An event made by the game's create-event call (lr for the profile line).
KernelEvent* kernel_event_create_guest(KernelHandle* writable, KernelHandle* readable, uint64_t lr);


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
