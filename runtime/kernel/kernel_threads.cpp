// Guest threads: creation, the thread body, the emulated cores and their
// hand-over rules, the reboot stop and the kernel reset.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <climits>
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>
#include <sys/stat.h>

#include "cpu/dispatch.h"
#include "diag/fatal.h"
#include "kernel/kernel_state.h"
#include "diag/log.h"
#include "platform/env_settings.h"
#include "platform/plat.h"

constinit thread_local GuestThread* t_kernel_current KERNEL_TLS = nullptr;
constinit thread_local uint64_t t_kernel_blocked_ns KERNEL_TLS = 0;
constinit thread_local bool t_kernel_preempt_pending KERNEL_TLS = false;

constexpr uint64_t THREAD_HOST_STACK = 0x10000000;  // 256 MiB
constexpr uint64_t CORE_WAIT_SLICE_NS = 250000000;
constexpr uint64_t STOP_GIVE_UP_NS = 6000000000ull;
constexpr uint64_t STOP_REPORT_NS = 3000000000ull;

static int load_core(const GuestThread* t) {
    return __atomic_load_n(&t->core, __ATOMIC_RELAXED);
}

static bool cores_off() {
    int v = __atomic_load_n(&g_kernel.cores_off, __ATOMIC_RELAXED);
    if (v < 0) {
        v = env_get("RAVOVE_NO_CORES") ? 1 : 0;
        __atomic_store_n(&g_kernel.cores_off, v, __ATOMIC_RELAXED);
    }
    return v == 1;
}

uint64_t kernel_deadline_after(int64_t timeout_ns) {
    uint64_t now = plat_now_ns();
    uint64_t t = (uint64_t)timeout_ns;
    return t > UINT64_MAX - now ? UINT64_MAX : now + t;
}

// ---- Wake words ----

bool kernel_park(uint32_t* word, uint32_t ticket, uint64_t deadline_ns) {
    timespec ts;
    timespec* until = nullptr;
    if (deadline_ns != UINT64_MAX) {
        ts.tv_sec = (time_t)(deadline_ns / 1000000000ull);
        ts.tv_nsec = (long)(deadline_ns % 1000000000ull);
        until = &ts;
    }
    for (;;) {
        if (__atomic_load_n(word, __ATOMIC_ACQUIRE) != ticket) return true;
        // An absolute deadline on the monotonic clock, the clock of plat_now_ns.
        long rc = syscall(SYS_futex, word, FUTEX_WAIT_BITSET_PRIVATE, ticket, until, nullptr, FUTEX_BITSET_MATCH_ANY);
        if (rc == 0) return true;
        if (errno == ETIMEDOUT) return __atomic_load_n(word, __ATOMIC_ACQUIRE) != ticket;
        if (errno == EAGAIN) return true;  // the word moved before the wait
        // EINTR: a signal; park on.
    }
}

void kernel_unpark(uint32_t* word) {
    __atomic_add_fetch(word, 1, __ATOMIC_SEQ_CST);
    syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
}

void kernel_thread_wake(GuestThread* t) { kernel_unpark(&t->wake_word); }

int32_t kernel_thread_wait_kind(const GuestThread* t) { return __atomic_load_n(&t->wait_kind, __ATOMIC_ACQUIRE); }

bool kernel_thread_waits_for_core(const GuestThread* t) { return __atomic_load_n(&t->core_wait, __ATOMIC_ACQUIRE) != 0; }

GuestContext* kernel_current_context() { return t_kernel_current ? &t_kernel_current->ctx : nullptr; }
GuestThread* kernel_current_thread() { return t_kernel_current; }
uint64_t kernel_blocked_ns() { return t_kernel_blocked_ns; }
// The runtime is built position-independent, where a global function is not
// inlined even into its own file: the checks every call makes are static.
static bool rebooting() { return g_kernel.rebooting.load(std::memory_order_acquire); }
bool kernel_rebooting() { return rebooting(); }
bool kernel_cores_off() { return cores_off(); }

// ---- Cores ----

// The waiter lists: a thread is in at most one, that of the core it waits
// for. The callers hold that core's lock.

static bool more_urgent(const GuestThread* a, const GuestThread* b) {
    int32_t pa = kernel_thread_priority(a), pb = kernel_thread_priority(b);
    return pa != pb ? pa < pb : a->id > b->id;
}

static KernelCore* core_of(int core) { return &g_kernel.cores[core]; }

static void core_waiter_add(GuestThread* t, int core) {
    GuestThread** p = &core_of(core)->waiters;
    while (*p && !more_urgent(t, *p)) p = &(*p)->next_core_waiter;
    t->next_core_waiter = *p;
    __atomic_store_n(p, t, __ATOMIC_RELEASE);  // the list head is peeked at without the lock
    __atomic_store_n(&t->waiting_core, core, __ATOMIC_RELAXED);
    __atomic_store_n(&t->core_wait, 1, __ATOMIC_RELEASE);
}

// The caller holds the lock of t->waiting_core (when it is not -1).
static void core_waiter_remove(GuestThread* t) {
    if (t->waiting_core >= 0) {
        for (GuestThread** p = &core_of(t->waiting_core)->waiters; *p; p = &(*p)->next_core_waiter) {
            if (*p == t) {
                __atomic_store_n(p, t->next_core_waiter, __ATOMIC_RELEASE);
                break;
            }
        }
    }
    t->next_core_waiter = nullptr;
    __atomic_store_n(&t->waiting_core, -1, __ATOMIC_RELAXED);
    __atomic_store_n(&t->core_wait, 0, __ATOMIC_RELEASE);
}

static bool core_valid(int core) { return core >= 0 && core < KERNEL_CORES; }

// The lock of the core whose waiter list holds t: takes it and checks that
// the thread did not move meanwhile (its core is changed under kernel_lock
// and both core locks). -1 and nothing locked when it is in no list.
static int lock_waiting_core(GuestThread* t) {
    for (;;) {
        int c = __atomic_load_n(&t->waiting_core, __ATOMIC_RELAXED);
        if (c < 0) return -1;
        pthread_mutex_lock(&core_of(c)->lock);
        if (t->waiting_core == c) return c;
        pthread_mutex_unlock(&core_of(c)->lock);
    }
}

// Takes the thread out of the waiter list it is in, if any.
static void core_waiter_leave(GuestThread* t) {
    int c = lock_waiting_core(t);
    if (c >= 0) {
        core_waiter_remove(t);
        pthread_mutex_unlock(&core_of(c)->lock);
    }
}

// Caller holds the core's lock.
static void handover_locked(KernelCore* kc, GuestThread* t) {
    if (kc->owner != t) return;
    GuestThread* next = kc->waiters;
    kc->owner = next;
    if (next) {
        core_waiter_remove(next);
        kernel_thread_wake(next);
    }
}

void kernel_core_handover(GuestThread* t) {
    int core = load_core(t);
    if (!core_valid(core)) return;
    KernelCore* kc = core_of(core);
    pthread_mutex_lock(&kc->lock);
    // The core may have changed between the load and the lock; the owner
    // check below makes the hand-over a no-op then.
    handover_locked(kc, t);
    pthread_mutex_unlock(&kc->lock);
}

static bool core_best_priority(GuestThread* self, int32_t* priority) {
    int core = load_core(self);
    if (!core_valid(core)) return false;
    KernelCore* kc = core_of(core);
    // Most calls find no waiter: a peek at the list head spares them the
    // lock. A waiter that comes just after is seen at the next call, as one
    // that came just after the locked look would be.
    if (!__atomic_load_n(&kc->waiters, __ATOMIC_ACQUIRE)) return false;
    pthread_mutex_lock(&kc->lock);
    GuestThread* w = kc->waiters;
    if (w) *priority = kernel_thread_priority(w);
    pthread_mutex_unlock(&kc->lock);
    return w != nullptr;
}

void kernel_wake_to_run(GuestThread* t) {
    int core = load_core(t);
    if (!core_valid(core) || cores_off()) {
        kernel_thread_wake(t);
        return;
    }
    KernelCore* kc = core_of(core);
    pthread_mutex_lock(&kc->lock);
    if (load_core(t) != core || t->waiting_core >= 0 || kc->owner == t) {
        pthread_mutex_unlock(&kc->lock);
        kernel_thread_wake(t);
        return;
    }
    core_waiter_add(t, core);
    GuestThread* self = t_kernel_current;
    if (self && self != t && kc->owner == self && kernel_thread_priority(t) < kernel_thread_priority(self)) {
        // Not woken now: it would only wait for the core the caller holds
        // until the hand-over. The hand-over that gives it the core wakes it.
        pthread_mutex_unlock(&kc->lock);
        t_kernel_preempt_pending = true;
        return;
    }
    pthread_mutex_unlock(&kc->lock);
    kernel_thread_wake(t);
}

static void core_wait_report(GuestThread* t, int core, GuestThread* owner, uint64_t start) {
    uint64_t ms = (plat_now_ns() - start) / 1000000;
    bool log = false;
    if (g_kernel.core_timeouts_logged.fetch_add(1, std::memory_order_relaxed) < 10) {
        log = true;
    } else if (ms >= 2000 && ms < 2300 && g_kernel.core_late_logged.fetch_add(1, std::memory_order_relaxed) < 40) {
        log = true;
    }
    if (log)
        rt_log("[kernel] thread %llu waits %llums for core %d (held by thread %llu, last svc %02x)\n",
               (unsigned long long)t->id, (unsigned long long)ms, core, (unsigned long long)owner->id,
               __atomic_load_n(&owner->last_svc, __ATOMIC_RELAXED) & 0xFF);
}

void kernel_core_wait(GuestThread* t) {
    if (!t || cores_off()) return;
    uint64_t start = 0;
    for (;;) {
        int core = load_core(t);
        if (!core_valid(core)) {
            // No core (any more): leave a waiter list the thread may be in.
            core_waiter_leave(t);
            break;
        }
        KernelCore* kc = core_of(core);
        pthread_mutex_lock(&kc->lock);
        if (load_core(t) != core) {  // moved meanwhile: look again
            pthread_mutex_unlock(&kc->lock);
            continue;
        }
        if (t->waiting_core >= 0 && t->waiting_core != core) {
            // Still listed for another core: leave that list under its lock.
            pthread_mutex_unlock(&kc->lock);
            core_waiter_leave(t);
            continue;
        }
        GuestThread* owner = kc->owner;
        if (owner == t || !owner || rebooting()) {
            // A thread woken to run may already be listed, or own the core
            // by a direct hand-over.
            kc->owner = t;
            if (t->waiting_core >= 0) core_waiter_remove(t);
            pthread_mutex_unlock(&kc->lock);
            break;
        }
        if (t->waiting_core < 0) core_waiter_add(t, core);
        if (!start) start = plat_now_ns();
        uint32_t ticket = kernel_ticket(&t->wake_word);
        pthread_mutex_unlock(&kc->lock);
        bool woken = kernel_park(&t->wake_word, ticket, plat_now_ns() + CORE_WAIT_SLICE_NS);
        if (woken) continue;
        pthread_mutex_lock(&kc->lock);
        owner = kc->owner;
        pthread_mutex_unlock(&kc->lock);
        if (owner && owner != t) core_wait_report(t, core, owner, start);
    }
    if (start) t_kernel_blocked_ns += plat_now_ns() - start;
}

// Locks two cores in index order (one when they are the same).
static void lock_cores(int a, int b) {
    if (a > b) std::swap(a, b);
    if (core_valid(a)) pthread_mutex_lock(&core_of(a)->lock);
    if (core_valid(b) && b != a) pthread_mutex_lock(&core_of(b)->lock);
}

static void unlock_cores(int a, int b) {
    if (core_valid(a)) pthread_mutex_unlock(&core_of(a)->lock);
    if (core_valid(b) && b != a) pthread_mutex_unlock(&core_of(b)->lock);
}

bool kernel_thread_set_core(GuestThread* t, int core) {
    int old = load_core(t);
    if (old == core) return false;
    // The waiter list the thread is in belongs to its old core; with the
    // cores of both sides locked nothing else moves it.
    lock_cores(old, core);
    bool owns = core_valid(old) && core_of(old)->owner == t;
    if (owns) handover_locked(core_of(old), t);
    __atomic_store_n(&t->core, core, __ATOMIC_RELAXED);
    bool wake = false;
    if (!owns && t->waiting_core >= 0) {
        // A waiter for its old core waits for the new one from now on and
        // looks at it at once.
        core_waiter_remove(t);
        if (core_valid(core)) core_waiter_add(t, core);
        wake = true;
    }
    unlock_cores(old, core);
    if (wake) kernel_thread_wake(t);
    return owns && t == t_kernel_current;
}

void kernel_thread_set_priority(GuestThread* t, int32_t priority) {
    int c = lock_waiting_core(t);
    __atomic_store_n(&t->priority, priority, __ATOMIC_RELAXED);
    if (c >= 0) {  // its place in the waiter list changes
        core_waiter_remove(t);
        core_waiter_add(t, c);
        pthread_mutex_unlock(&core_of(c)->lock);
    }
}

void kernel_core_release() {
    GuestThread* t = t_kernel_current;
    if (t) kernel_core_handover(t);
}

void kernel_core_acquire() {
    GuestThread* t = t_kernel_current;
    if (t) kernel_core_wait(t);
}

// ---- Waking and waiting ----

static bool sync_waiter_names(const KernelSyncWaiter* w, const KernelObject* obj) {
    for (int32_t i = 0; i < w->count; i++)
        if (kernel_handle_get(w->handles[i]) == obj) return true;
    return false;
}

void kernel_wake_sync_waiters(const KernelObject* obj) {
    // Newest first in the list; the order of the wake-ups is the order the
    // waiters are found.
    for (KernelSyncWaiter* w = g_kernel.sync_waiters; w; w = w->next) {
        if (!sync_waiter_names(w, obj)) continue;
        if (w->thread)
            kernel_wake_to_run(w->thread);
        else
            kernel_unpark(w->wake_word);
    }
}

static void (*s_wait_leave_hook)(GuestThread* t);

void kernel_wait_leave_hook_set(void (*fn)(GuestThread* t)) {
    __atomic_store_n(&s_wait_leave_hook, fn, __ATOMIC_RELEASE);
}

bool kernel_wait(pthread_mutex_t* held, uint32_t* wake_word, uint32_t ticket, uint64_t deadline_ns) {
    GuestThread* t = t_kernel_current;
    if (t) kernel_core_handover(t);
    pthread_mutex_unlock(held);
    if (held == &g_kernel.lock) t_kernel_lock_depth--;
    uint64_t start = plat_now_ns();
    bool woken = kernel_park(wake_word, ticket, deadline_ns);
    t_kernel_blocked_ns += plat_now_ns() - start;
    kernel_core_wait(t);
    void (*hook)(GuestThread*) = __atomic_load_n(&s_wait_leave_hook, __ATOMIC_ACQUIRE);
    if (hook && t) hook(t);
    pthread_mutex_lock(held);
    if (held == &g_kernel.lock) t_kernel_lock_depth++;
    return woken;
}

// ---- Creation ----

// Once every slot of the TLS area has been handed out, a new thread takes the
// slot of a thread that has exited (it never runs guest code again), zeroed
// as a fresh slot would be; 0 when every slot belongs to a live thread. A game
// that keeps starting short-lived threads thus never runs out of slots. The
// caller holds kernel_lock.
static uint64_t tls_slot_reuse() {
    for (GuestThread* old = g_kernel.threads; old; old = old->next) {
        if (!old->exited || old->tls == 0) continue;
        uint64_t tls = old->tls;
        old->tls = 0;  // the slot has a new owner
        memset((void*)(uintptr_t)tls, 0, GUEST_TLS_AREA_SIZE);
        return tls;
    }
    return 0;
}

static GuestThread* thread_new(uint64_t entry, uint64_t arg, uint64_t sp, int32_t priority, int32_t core) {
    size_t size = (sizeof(GuestThread) + 63) & ~(size_t)63;
    GuestThread* t = (GuestThread*)aligned_alloc(64, size);
    memset(t, 0, size);
    t->head.kind = KOBJ_THREAD;
    t->entry = entry;
    t->priority = priority;
    t->core = core;
    t->waiting_core = -1;
    t->ctx.x[0] = arg;
    t->ctx.sp = sp & ~(uint64_t)15;
    t->ctx.reserved_128 = ~(uint64_t)0;
    t->ctx.owner = t;
    t->arbiter_bucket = -1;
    kernel_lock();
    if (g_kernel.tls_cursor < GUEST_TLS_BASE + GUEST_TLS_AREA_SIZE * GUEST_TLS_COUNT) {
        t->tls = g_kernel.tls_cursor;
        g_kernel.tls_cursor += GUEST_TLS_AREA_SIZE;
    } else {
        t->tls = tls_slot_reuse();
        if (!t->tls) {
            kernel_unlock();
            rt_log("FATAL: more than %llu live threads in one boot\n", (unsigned long long)GUEST_TLS_COUNT);
            rt_fatal();
        }
    }
    t->ctx.tls = t->tls;
    t->id = g_kernel.next_id++;
    t->next = g_kernel.threads;
    g_kernel.threads = t;
    kernel_unlock();
    t->handle = kernel_handle_alloc(&t->head);
    t->tag = t->handle;
    return t;
}

GuestThread* kernel_thread_create_main(uint64_t entry, uint64_t stack_size, int32_t priority) {
    uint64_t rounded = (stack_size + 0xFFFF) & ~(uint64_t)0xFFFF;
    if (stack_size > GUEST_STACK_SIZE) {
        rt_log("FATAL: main thread stack of %llx bytes does not fit the stack range\n",
               (unsigned long long)stack_size);
        rt_fatal();
    }
    uint64_t base = GUEST_HEAP_BASE - rounded;
    kernel_region_add(base, stack_size, 0xB, 3);
    return thread_new(entry, 0, base + stack_size, priority, 0);
}

GuestThread* kernel_thread_create(uint64_t entry, uint64_t arg, uint64_t stack_top, int32_t priority, int32_t core) {
    int32_t c = core >= 1 ? core : 0;
    if (c >= KERNEL_CORES) c = -1;  // outside the owner slots: runs freely
    return thread_new(entry, arg, stack_top, priority, c);
}

void kernel_thread_start_args(GuestThread* t, uint64_t x0, uint64_t x1, uint64_t x2, uint64_t x3) {
    t->ctx.x[0] = x0;
    t->ctx.x[1] = x1;
    t->ctx.x[2] = x2;
    t->ctx.x[3] = x3;
    kernel_thread_start(t);
}

static void* thread_body(void* arg);

bool kernel_thread_start(GuestThread* thread) {
    GuestThread* done[64];
    int n = 0;
    kernel_lock();
    if (thread->started) {
        kernel_unlock();
        return false;
    }
    for (GuestThread* t = g_kernel.threads; t && n < 64; t = t->next) {
        if (t->host_set && t->exited && !t->joined) {
            t->joined = 1;
            done[n++] = t;
        }
    }
    thread->started = 1;
    kernel_unlock();
    for (int i = 0; i < n; i++) pthread_join(done[i]->host, nullptr);

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, THREAD_HOST_STACK);
    pthread_t host;
    int rc = pthread_create(&host, &attr, thread_body, thread);
    pthread_attr_destroy(&attr);
    kernel_lock();
    if (rc == 0) {
        thread->host = host;
        thread->host_set = 1;
    } else {
        thread->started = 0;
    }
    kernel_unlock();
    if (rc != 0)
        rt_log("[kernel] thread %llu (entry %llx) could not be started: %s\n", (unsigned long long)thread->id,
               (unsigned long long)thread->entry, strerror(rc));
    return rc == 0;
}

// The body of every guest host thread. Nothing with a destructor and no lock
// may be live between the unwind point and the guest code it calls.
static void kernel_thread_entry(GuestThread* t) {
    t_kernel_current = t;
    thread_crash_setup();
    kernel_core_wait(t);
    bool run = !rebooting();
    if (sigsetjmp(t->unwind, 0) == 0) {
        t->unwind_set = 1;
        if (run) guest_call(&t->ctx, t->entry);
    }
    t->unwind_set = 0;
    kernel_lock();
    t->exited = 1;
    t->head.signaled = 1;
    kernel_wake_sync_waiters(&t->head);
    // A thread moved to another core while it left a wait (holding its old
    // core, still among that wait's waiters) can be woken by a signal into
    // the waiter list of its new core, and run on without taking it. It
    // leaves the list before the hand-over: no hand-over after its end may
    // give it a core. Nothing lists it again: it is in no wait any more,
    // and a core change moves only a thread that is listed.
    core_waiter_leave(t);
    kernel_core_handover(t);  // to the most urgent waiter, those just woken included
    kernel_unlock();
    t_kernel_current = nullptr;
}

static void* thread_body(void* arg) {
    kernel_thread_entry((GuestThread*)arg);
    return nullptr;
}

void kernel_unwind(GuestThread* t) {
    if (t_kernel_lock_depth != 0) {
        rt_log("FATAL: thread %llu unwinds with the kernel lock held\n", (unsigned long long)t->id);
        rt_fatal();
    }
    if (!t->unwind_set) {
        rt_log("FATAL: thread %llu unwinds outside its body\n", (unsigned long long)t->id);
        rt_fatal();
    }
    siglongjmp(t->unwind, 1);
}

void kernel_reboot_unwind() {
    GuestThread* t = t_kernel_current;
    if (t && rebooting()) kernel_unwind(t);
}

// ---- A guest thread's share of every supervisor call ----
// The checks every call makes are inline (kernel_svc_enter and
// kernel_svc_leave in kernel_state.h); the hand-over is here.

// Hands the caller's core to a strictly more urgent waiter and waits for it
// again; equal priorities never pre-empt here.
static void preempt_for_urgent_waiter(GuestThread* self) {
    int32_t best = 0;
    if (core_best_priority(self, &best) && best < kernel_thread_priority(self)) {
        kernel_core_handover(self);
        kernel_core_wait(self);
    }
}

void kernel_svc_preempt(GuestThread* self) {
    if (!cores_off()) preempt_for_urgent_waiter(self);
}

// ---- Sleep and yield (supervisor call 0x0B) ----

static void yield(GuestThread* t) {
    int32_t best = 0;
    if (t && !cores_off() && core_best_priority(t, &best)) {
        // An equal or more urgent waiter gets the core; with only less
        // urgent ones the call returns at once.
        if (best <= kernel_thread_priority(t)) {
            kernel_core_handover(t);
            kernel_core_wait(t);
        }
        return;
    }
    sched_yield();
}

void svc_sleep(GuestContext* ctx) {
    int64_t ns = (int64_t)ctx->x[0];
    GuestThread* t = t_kernel_current;
    if (ns <= 0) {
        yield(t);
        return;
    }
    if (t) kernel_core_handover(t);
    // Slices of at most 50 ms, so that a reboot is noticed quickly.
    const uint64_t slice = 50000000;
    uint64_t mark = plat_now_ns();
    uint64_t deadline = (uint64_t)ns > UINT64_MAX - mark ? UINT64_MAX : mark + (uint64_t)ns;
    while (!rebooting() && mark < deadline) {
        plat_sleep_until_ns(deadline - mark > slice ? mark + slice : deadline);
        uint64_t now = plat_now_ns();
        t_kernel_blocked_ns += now - mark;
        mark = now;
    }
    if (t) kernel_core_wait(t);
}

// ---- Core mask (supervisor call 0x0F) ----

static bool log_cores_on() {
    static std::atomic<int> cached{-1};
    int v = cached.load(std::memory_order_relaxed);
    if (v < 0) {
        v = env_get("QUINTREL_LOG_CORES") ? 1 : 0;
        cached.store(v, std::memory_order_relaxed);
    }
    return v == 1;
}

void svc_set_thread_core_mask(GuestContext* ctx) {
    KernelHandle h = (uint32_t)ctx->x[0];
    int32_t ideal = (int32_t)(uint32_t)ctx->x[1];
    uint64_t mask = ctx->x[2];
    kernel_lock();
    KernelObject* obj = kernel_handle_get(h);
    if (!obj || obj->kind != KOBJ_THREAD) {
        kernel_unlock();
        ctx->x[0] = KERNEL_INVALID_HANDLE;
        return;
    }
    GuestThread* t = (GuestThread*)obj;
    int core;
    if (mask != 0) {
        core = (mask & ~(uint64_t)0xF) == 0 && __builtin_popcountll(mask) == 1 ? __builtin_ctzll(mask) : -1;
    } else {
        core = ideal >= 0 ? ideal : load_core(t);
        if (core >= KERNEL_CORES) core = -1;
    }
    if (log_cores_on())
        rt_log("[kernel] SetThreadCoreMask thread %llu ideal %d mask %llx -> core %d\n", (unsigned long long)t->id,
               ideal, (unsigned long long)mask, core);
    bool wait = kernel_thread_set_core(t, core);
    kernel_unlock();
    if (wait) kernel_core_wait(t);
    ctx->x[0] = KERNEL_OK;
}

// ---- Stopping and reset ----

int kernel_stop_guest_threads(void (*progress)()) {
    g_kernel.rebooting.store(true, std::memory_order_release);
    uint64_t start = plat_now_ns();
    uint64_t last_report = start;
    for (;;) {
        int live = 0;
        kernel_lock();
        for (GuestThread* t = g_kernel.threads; t; t = t->next) {
            if (t->started && !t->exited) {
                kernel_thread_wake(t);
                live++;
            }
        }
        for (KernelSyncWaiter* w = g_kernel.sync_waiters; w; w = w->next)
            if (!w->thread) kernel_unpark(w->wake_word);
        kernel_unlock();
        if (live == 0) break;
        uint64_t now = plat_now_ns();
        if (now - start > STOP_GIVE_UP_NS) {
            rt_log("[reboot] gave up waiting for %d guest threads\n", live);
            return -1;
        }
        if (now - last_report > STOP_REPORT_NS) {
            last_report = now;
            rt_log("[reboot] still waiting for %d guest threads after %llums:\n", live,
                   (unsigned long long)((now - start) / 1000000));
            kernel_lock();
            for (GuestThread* t = g_kernel.threads; t; t = t->next) {
                if (!t->started || t->exited) continue;
                rt_log("[reboot]   thread %llu (entry %llx) pc %llx lr %llx wait %d sync %d\n",
                       (unsigned long long)t->id, (unsigned long long)t->entry,
                       (unsigned long long)__atomic_load_n(&t->ctx.pc, __ATOMIC_RELAXED),
                       (unsigned long long)__atomic_load_n(&t->ctx.x[30], __ATOMIC_RELAXED), kernel_thread_wait_kind(t),
                       t->in_sync_wait);
            }
            kernel_unlock();
        }
        if (progress) progress();
        plat_sleep_until_ns(plat_now_ns() + 2000000);
    }
    int joined = 0;
    for (;;) {
        GuestThread* j = nullptr;
        kernel_lock();
        for (GuestThread* t = g_kernel.threads; t; t = t->next) {
            if (t->host_set && !t->joined) {
                t->joined = 1;
                j = t;
                break;
            }
        }
        kernel_unlock();
        if (!j) break;
        pthread_join(j->host, nullptr);
        joined++;
    }
    rt_log("[reboot] %d guest threads stopped in %llums\n", joined,
           (unsigned long long)((plat_now_ns() - start) / 1000000));
    return 0;
}

void kernel_reset() {
    kernel_lock();
    GuestThread* t = g_kernel.threads;
    while (t) {
        GuestThread* next = t->next;
        if (t->started && !t->joined) {
            // Still running (the stop gave up): its record must outlive it.
            rt_log("[kernel] thread %llu still runs at reset; its record is kept\n", (unsigned long long)t->id);
        } else {
            free(t);
        }
        t = next;
    }
    g_kernel.threads = nullptr;
    g_kernel.sync_waiters = nullptr;
    for (KernelArbiterBucket& b : g_kernel.arbiter) {
        pthread_mutex_lock(&b.lock);
        b.waiters = nullptr;
        pthread_mutex_unlock(&b.lock);
    }
    for (KernelCore& c : g_kernel.cores) {
        pthread_mutex_lock(&c.lock);
        // During a stop a woken thread takes its core whoever holds it, so
        // the last hand-overs can leave a core to a thread that has already
        // ended. Its record is freed above (or kept for a thread the stop
        // gave up on, no part of the next boot): no core keeps an owner.
        c.owner = nullptr;
        __atomic_store_n(&c.waiters, nullptr, __ATOMIC_RELEASE);
        pthread_mutex_unlock(&c.lock);
    }
    for (KernelObject*& slot : g_kernel.handles) __atomic_store_n(&slot, nullptr, __ATOMIC_RELEASE);
    g_kernel.handle_hint = 0;
    g_kernel.tls_cursor = GUEST_TLS_BASE;
    g_kernel.next_id = 80;
    g_kernel.rebooting.store(false, std::memory_order_release);
    kernel_unlock();
    kernel_regions_reset();
}

// ---- Diagnostics ----

void kernel_trace_frames(const char* label) {
    GuestThread* t = t_kernel_current;
    if (!t) return;
    char line[512];
    int len = snprintf(line, sizeof line, "[trace] %s: t%llu lr %llx frames", label, (unsigned long long)t->id,
                       (unsigned long long)t->ctx.x[30]);
    if (len < 0) return;
    if (len >= (int)sizeof line) len = (int)sizeof line - 1;
    uint64_t frames[16];
    int n = guest_frame_chain(t->ctx.x[29], frames, 16);
    const int tail = 40;  // room for the closing text
    for (int i = 0; i < n; i++) {
        char item[24];
        int w = snprintf(item, sizeof item, " %llx", (unsigned long long)frames[i]);
        if (w < 0 || len + w >= (int)sizeof line - tail) break;
        memcpy(line + len, item, (size_t)w + 1);
        len += w;
    }
    rt_log("%s (main is at %llx)\n", line, (unsigned long long)GUEST_MAIN_BASE);
}

namespace {
char g_switch_folder[4096];  // empty: the current folder
}  // namespace

void debug_switch_folder_set(const char* folder) {
    snprintf(g_switch_folder, sizeof g_switch_folder, "%s", folder ? folder : "");
}

bool debug_switch_on(const char* name) {
    if (env_get(name)) return true;
    char path[4096 + 256];
    int n = g_switch_folder[0] ? snprintf(path, sizeof path, "%s/%s.txt", g_switch_folder, name)
                               : snprintf(path, sizeof path, "%s.txt", name);
    if (n < 0 || n >= (int)sizeof path) return false;
    struct stat st;
    return stat(path, &st) == 0;
}
