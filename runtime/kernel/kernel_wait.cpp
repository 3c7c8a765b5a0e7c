// Waiting and synchronisation: waits on handles, lock and condition words,
// address arbitration, and the guest system tick.
#include <cmath>
#include <cstdlib>

#include "kernel/kernel_state.h"
#include "diag/log.h"
#include "platform/env_settings.h"
#include "platform/plat.h"

constexpr uint32_t LOCK_WAITERS_BIT = 0x40000000;

enum : int32_t { WAIT_NONE = 0, WAIT_LOCK = 1, WAIT_CONDITION = 2, WAIT_ADDRESS = 3 };

static uint32_t* guest_word(uint64_t address) { return (uint32_t*)(uintptr_t)address; }

// A guest word the kernel changes atomically: inside the range and aligned.
static void check_word(const char* what, uint64_t address, uint64_t pc) {
    kernel_check_guest(what, address, 4, pc);
    if (address & 3) {
        rt_log("FATAL: %s: unaligned guest word %llx (at %llx)\n", what, (unsigned long long)address,
               (unsigned long long)pc);
        rt_fatal();
    }
}

// Checked before any kernel lock is taken.
static GuestThread* require_guest_thread(const char* what) {
    GuestThread* t = t_kernel_current;
    if (!t) {
        rt_log("FATAL: %s needs a guest thread\n", what);
        rt_fatal();
    }
    return t;
}

// ---- Wait for synchronisation (0x18) and cancel (0x19) ----

// Takes a record off the synchronisation-wait list (kernel_lock held).
static void sync_waiter_remove(KernelSyncWaiter* w) {
    for (KernelSyncWaiter** p = &g_kernel.sync_waiters; *p; p = &(*p)->next) {
        if (*p == w) {
            *p = w->next;
            break;
        }
    }
    w->next = nullptr;
}

// A pending cancel of the thread, taken.
static bool take_cancel(GuestThread* t) { return __atomic_exchange_n(&t->cancel, 0, __ATOMIC_SEQ_CST) != 0; }

static std::atomic<KernelHandle (*)()> g_vsync_query{nullptr};

void kernel_vsync_query_register(KernelHandle (*query)()) { g_vsync_query.store(query, std::memory_order_release); }

// QUINTREL_VSYNC_BT: the first two waits on the display's vsync event log
// where they come from. The caller holds kernel_lock.
static void vsync_wait_report(GuestContext* ctx, const uint32_t* handles, int32_t count, int64_t timeout) {
    static std::atomic<int> on{-1};
    static int reports = 0;
    int v = on.load(std::memory_order_relaxed);
    if (v < 0) {
        v = env_get("QUINTREL_VSYNC_BT") ? 1 : 0;
        on.store(v, std::memory_order_relaxed);
    }
    if (!v || reports >= 2) return;
    KernelHandle (*query)() = g_vsync_query.load(std::memory_order_acquire);
    KernelHandle vsync = query ? query() : 0;
    for (int32_t i = 0; i < count && reports < 2; i++) {
        if (vsync == 0 || handles[i] != vsync) continue;
        reports++;
        rt_log("[vsync-bt] wait on vsync (%d handles, timeout %lld) lr %llx:\n", count, (long long)timeout,
               (unsigned long long)ctx->x[30]);
        plat_backtrace();
    }
}

void svc_wait_synchronization(GuestContext* ctx, uint64_t pc) {
    uint64_t list = ctx->x[1];
    int32_t count = (int32_t)(uint32_t)ctx->x[2];
    int64_t timeout = (int64_t)ctx->x[3];
    if (count > 0) kernel_check_guest("WaitSynchronization handle list", list, (uint64_t)count * 4, pc);
    const uint32_t* handles = (const uint32_t*)(uintptr_t)list;
    GuestThread* t = t_kernel_current;
    // A host thread (a service waiting on a guest thread's handle) parks on
    // a word of its own.
    uint32_t host_word = 0;
    KernelSyncWaiter self{handles, count, t, t ? &t->wake_word : &host_word, nullptr};
    kernel_lock();
    uint64_t deadline = timeout > 0 ? kernel_deadline_after(timeout) : UINT64_MAX;
    vsync_wait_report(ctx, handles, count, timeout);
    uint32_t result;
    int32_t index = -1;
    for (;;) {
        // The ticket comes first: a cancel or a reboot after it moves the
        // word, so the park below returns at once.
        uint32_t ticket = kernel_ticket(self.wake_word);
        bool done = false;
        for (int32_t i = 0; i < count; i++) {
            KernelObject* obj = kernel_handle_get(handles[i]);
            if (!obj) {
                result = KERNEL_INVALID_HANDLE;
                done = true;
                break;
            }
            if (obj->signaled) {
                result = KERNEL_OK;
                index = i;
                done = true;
                break;
            }
        }
        if (done) break;
        if (t && take_cancel(t)) {
            result = KERNEL_CANCELLED;
            break;
        }
        if (kernel_rebooting()) {
            result = KERNEL_CANCELLED;
            break;
        }
        if (timeout == 0) {
            result = KERNEL_TIMED_OUT;
            break;
        }
        self.next = g_kernel.sync_waiters;
        g_kernel.sync_waiters = &self;
        if (t) t->in_sync_wait = 1;
        bool woken = kernel_wait(&g_kernel.lock, self.wake_word, ticket, deadline);
        sync_waiter_remove(&self);
        if (t) t->in_sync_wait = 0;
        if (!woken) {
            result = KERNEL_TIMED_OUT;
            break;
        }
    }
    kernel_unlock();
    ctx->x[0] = result;
    ctx->x[1] = (uint32_t)index;
}

void svc_cancel_synchronization(GuestContext* ctx) {
    kernel_lock();
    KernelObject* obj = kernel_handle_get((uint32_t)ctx->x[0]);
    uint32_t result = KERNEL_INVALID_HANDLE;
    if (obj && obj->kind == KOBJ_THREAD) {
        GuestThread* t = (GuestThread*)obj;
        __atomic_store_n(&t->cancel, 1, __ATOMIC_SEQ_CST);
        kernel_thread_wake(t);
        result = KERNEL_OK;
    }
    kernel_unlock();
    ctx->x[0] = result;
}

// ---- The arbiter buckets ----

// Threads waiting on words are kept in one of KERNEL_ARBITER_BUCKETS lists by
// their address, each with its own lock: calls on unrelated words from
// different cores do not meet. Within a bucket the list is newest first.

static int bucket_of(uint64_t address) {
    static_assert(KERNEL_ARBITER_BUCKETS == 64, "the hash below gives 6 bits");
    return (int)(((address >> 2) * 0x9E3779B97F4A7C15ull) >> 58);
}

static KernelArbiterBucket* bucket(int index) { return &g_kernel.arbiter[index]; }

static void bucket_lock(int index) { pthread_mutex_lock(&bucket(index)->lock); }
static void bucket_unlock(int index) { pthread_mutex_unlock(&bucket(index)->lock); }

// Caller holds the bucket's lock.
static void bucket_push(GuestThread* t, int index) {
    t->next_arbiter = bucket(index)->waiters;
    bucket(index)->waiters = t;
    __atomic_store_n(&t->arbiter_bucket, index, __ATOMIC_RELAXED);
}

static void bucket_remove(GuestThread* t, int index) {
    for (GuestThread** p = &bucket(index)->waiters; *p; p = &(*p)->next_arbiter) {
        if (*p == t) {
            *p = t->next_arbiter;
            break;
        }
    }
    t->next_arbiter = nullptr;
    __atomic_store_n(&t->arbiter_bucket, -1, __ATOMIC_RELAXED);
}

// Released: whoever sees the new kind (diagnostics, tests) also sees the guest
// words the kernel changed before it.
static void set_wait_kind(GuestThread* t, int32_t kind) { __atomic_store_n(&t->wait_kind, kind, __ATOMIC_RELEASE); }

// The caller holds the lock of bucket held, in which it has queued: makes
// sure the lock held is that of the bucket the thread is in now (a signal
// may have moved a condition waiter to the bucket of its lock word).
static int follow_bucket(GuestThread* t, int held) {
    for (;;) {
        int now = __atomic_load_n(&t->arbiter_bucket, __ATOMIC_RELAXED);
        if (now == held || now < 0) return held;
        bucket_unlock(held);
        bucket_lock(now);
        held = now;
    }
}

// The caller holds the lock of bucket *held and has set its wait kind and
// address; returns with the lock of the bucket the thread ended in (*held).
static uint32_t kernel_arbiter_wait(GuestThread* t, int* held, int64_t timeout) {
    uint64_t deadline = timeout >= 0 ? kernel_deadline_after(timeout) : UINT64_MAX;
    bucket_push(t, *held);
    for (;;) {
        uint32_t ticket = kernel_ticket(&t->wake_word);
        if (t->wait_kind == WAIT_NONE) break;
        bool cancelled = take_cancel(t);
        if (kernel_rebooting() || cancelled) {
            set_wait_kind(t, WAIT_NONE);
            t->wait_result = KERNEL_CANCELLED;
            break;
        }
        bool woken = kernel_wait(&bucket(*held)->lock, &t->wake_word, ticket, deadline);
        *held = follow_bucket(t, *held);
        if (!woken && t->wait_kind != WAIT_NONE) {
            set_wait_kind(t, WAIT_NONE);
            t->wait_result = KERNEL_TIMED_OUT;
        }
    }
    bucket_remove(t, *held);
    return t->wait_result;
}

// The most urgent waiter of a kind on an address, and how many there are.
// Ties go to the one that has waited longest (the last in the newest-first
// list): with the newest first, a waiter could be passed over for ever while
// others of its priority keep queueing. Caller holds the address's bucket
// lock.
static GuestThread* arbiter_best(int32_t kind, uint64_t address, int* count) {
    GuestThread* best = nullptr;
    int n = 0;
    for (GuestThread* t = bucket(bucket_of(address))->waiters; t; t = t->next_arbiter) {
        if (t->wait_kind != kind || t->wait_address != address) continue;
        n++;
        if (!best || kernel_thread_priority(t) <= kernel_thread_priority(best)) best = t;
    }
    if (count) *count = n;
    return best;
}

static void arbiter_finish(GuestThread* t, uint32_t result) {
    set_wait_kind(t, WAIT_NONE);
    t->wait_result = result;
    kernel_wake_to_run(t);
}

// Hands the lock word to its most urgent waiter, or frees it (the caller
// holds the word's bucket lock).
static void lock_word_release(uint64_t address) {
    int n = 0;
    GuestThread* best = arbiter_best(WAIT_LOCK, address, &n);
    if (best) {
        __atomic_exchange_n(guest_word(address), best->tag | (n >= 2 ? LOCK_WAITERS_BIT : 0), __ATOMIC_SEQ_CST);
        arbiter_finish(best, KERNEL_OK);
    } else {
        __atomic_exchange_n(guest_word(address), 0u, __ATOMIC_SEQ_CST);
    }
}

// ---- Lock words (0x1A, 0x1B) ----

// Logs the first lock of a word its owner already holds, per word (16 words).
static void report_relock(uint64_t address, uint64_t lr) {
    static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    static uint64_t reported[16];
    static int reported_count;
    pthread_mutex_lock(&lock);
    bool seen = false;
    for (int i = 0; i < reported_count; i++) seen |= reported[i] == address;
    bool report = !seen && reported_count < 16;
    if (report) reported[reported_count++] = address;
    pthread_mutex_unlock(&lock);
    if (report)
        rt_log("[kernel] guest locks a mutex it already owns (addr %llx lr %llx)\n", (unsigned long long)address,
               (unsigned long long)lr);
}

void svc_arbitrate_lock(GuestContext* ctx, uint64_t pc) {
    uint32_t owner = (uint32_t)ctx->x[0];
    uint64_t address = ctx->x[1];
    uint32_t own = (uint32_t)ctx->x[2];
    check_word("ArbitrateLock", address, pc);
    GuestThread* t = t_kernel_current;
    if (t && owner == t->handle) report_relock(address, ctx->x[30]);
    uint32_t result = KERNEL_OK;
    int held = bucket_of(address);
    bucket_lock(held);
    if (__atomic_load_n(guest_word(address), __ATOMIC_SEQ_CST) == (owner | LOCK_WAITERS_BIT)) {
        if (!t) {
            bucket_unlock(held);
            require_guest_thread("ArbitrateLock");
        }
        set_wait_kind(t, WAIT_LOCK);
        t->wait_address = address;
        t->tag = own;
        result = kernel_arbiter_wait(t, &held, -1);
        if (result == KERNEL_CANCELLED) result = KERNEL_OK;
    }
    bucket_unlock(held);
    ctx->x[0] = result;
}

void svc_arbitrate_unlock(GuestContext* ctx, uint64_t pc) {
    uint64_t address = ctx->x[0];
    check_word("ArbitrateUnlock", address, pc);
    int b = bucket_of(address);
    bucket_lock(b);
    lock_word_release(address);
    bucket_unlock(b);
    ctx->x[0] = KERNEL_OK;
}

// ---- Condition words (0x1C, 0x1D) ----

void svc_wait_process_wide_key(GuestContext* ctx, uint64_t pc) {
    uint64_t lock_address = ctx->x[0];
    uint64_t cond_address = ctx->x[1];
    uint32_t own = (uint32_t)ctx->x[2];
    int64_t timeout = (int64_t)ctx->x[3];
    check_word("WaitProcessWideKey lock word", lock_address, pc);
    check_word("WaitProcessWideKey condition word", cond_address, pc);
    GuestThread* t = require_guest_thread("WaitProcessWideKey");
    // The release of the lock word and the queueing on the condition word
    // happen under both buckets' locks: no signal or unlock comes between.
    int lb = bucket_of(lock_address), cb = bucket_of(cond_address);
    bucket_lock(lb < cb ? lb : cb);
    if (lb != cb) bucket_lock(lb < cb ? cb : lb);
    lock_word_release(lock_address);
    t->wait_address = cond_address;
    t->lock_address = lock_address;
    t->tag = own;
    __atomic_exchange_n(guest_word(cond_address), 1u, __ATOMIC_SEQ_CST);
    set_wait_kind(t, WAIT_CONDITION);
    if (lb != cb) bucket_unlock(lb);
    int held = cb;
    uint32_t result = kernel_arbiter_wait(t, &held, timeout);
    bucket_unlock(held);
    ctx->x[0] = result;
}

// Hands a condition waiter its lock word, or turns it into a waiter on the
// lock word (moved to that word's bucket). The caller holds the locks of the
// buckets of both words.
static void condition_wake(GuestThread* w, int cond_bucket) {
    w->wait_result = KERNEL_OK;
    uint32_t* word = guest_word(w->lock_address);
    uint32_t seen = __atomic_load_n(word, __ATOMIC_SEQ_CST);
    for (;;) {
        if (seen == 0) {
            if (__atomic_compare_exchange_n(word, &seen, w->tag, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
                arbiter_finish(w, KERNEL_OK);  // it returns owning the lock
                return;
            }
            continue;
        }
        if ((seen & LOCK_WAITERS_BIT) ||
            __atomic_compare_exchange_n(word, &seen, seen | LOCK_WAITERS_BIT, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST)) {
            // Sleeps on until the owner's unlock hands it the lock.
            set_wait_kind(w, WAIT_LOCK);
            w->wait_address = w->lock_address;
            int lb = bucket_of(w->lock_address);
            if (lb != cond_bucket) {
                bucket_remove(w, cond_bucket);
                bucket_push(w, lb);
            }
            return;
        }
    }
}

void svc_signal_process_wide_key(GuestContext* ctx, uint64_t pc) {
    uint64_t cond_address = ctx->x[0];
    int32_t count = (int32_t)(uint32_t)ctx->x[1];
    check_word("SignalProcessWideKey", cond_address, pc);
    int cb = bucket_of(cond_address);
    bucket_lock(cb);
    int taken = 0;
    while (count <= 0 || taken < count) {
        GuestThread* w = arbiter_best(WAIT_CONDITION, cond_address, nullptr);
        if (!w) break;
        int lb = bucket_of(w->lock_address);
        if (lb > cb) {
            bucket_lock(lb);
        } else if (lb < cb && pthread_mutex_trylock(&bucket(lb)->lock) != 0) {
            // The lock word's bucket comes first in the lock order: take both
            // afresh and choose again (the waiter may have left meanwhile).
            bucket_unlock(cb);
            bucket_lock(lb);
            bucket_lock(cb);
            GuestThread* again = arbiter_best(WAIT_CONDITION, cond_address, nullptr);
            if (again != w || bucket_of(w->lock_address) != lb) {
                bucket_unlock(lb);
                continue;
            }
        }
        taken++;
        condition_wake(w, cb);
        if (lb != cb) bucket_unlock(lb);
    }
    if (!arbiter_best(WAIT_CONDITION, cond_address, nullptr))
        __atomic_exchange_n(guest_word(cond_address), 0u, __ATOMIC_SEQ_CST);
    bucket_unlock(cb);
    ctx->x[0] = KERNEL_OK;
}

// ---- Address arbitration (0x34, 0x35) ----

void svc_wait_for_address(GuestContext* ctx, uint64_t pc) {
    uint64_t address = ctx->x[0];
    uint32_t type = (uint32_t)ctx->x[1];
    int32_t value = (int32_t)(uint32_t)ctx->x[2];
    int64_t timeout = (int64_t)ctx->x[3];
    check_word("WaitForAddress", address, pc);
    int held = bucket_of(address);
    bucket_lock(held);
    int32_t word = (int32_t)__atomic_load_n(guest_word(address), __ATOMIC_SEQ_CST);
    uint32_t result = KERNEL_OK;
    switch (type) {
    case 0:
        if (!(word < value)) result = KERNEL_INVALID_STATE;
        break;
    case 1:
        if (!(word < value))
            result = KERNEL_INVALID_STATE;
        else
            __atomic_exchange_n(guest_word(address), (uint32_t)word - 1u, __ATOMIC_SEQ_CST);
        break;
    case 2:
        if (word != value) result = KERNEL_INVALID_STATE;
        break;
    default:
        result = KERNEL_UNKNOWN_VALUE;
        break;
    }
    if (result == KERNEL_OK) {
        if (timeout == 0) {
            result = KERNEL_TIMED_OUT;
        } else {
            GuestThread* t = t_kernel_current;
            if (!t) {
                bucket_unlock(held);
                require_guest_thread("WaitForAddress");
            }
            set_wait_kind(t, WAIT_ADDRESS);
            t->wait_address = address;
            result = kernel_arbiter_wait(t, &held, timeout);
        }
    }
    bucket_unlock(held);
    ctx->x[0] = result;
}

// Caller holds the address's bucket lock.
static void address_wake(uint64_t address, int32_t count) {
    int woken = 0;
    for (GuestThread* t = bucket(bucket_of(address))->waiters; t; t = t->next_arbiter) {
        if (count > 0 && woken >= count) break;
        if (t->wait_kind != WAIT_ADDRESS || t->wait_address != address) continue;
        arbiter_finish(t, KERNEL_OK);
        woken++;
    }
}

void svc_signal_to_address(GuestContext* ctx, uint64_t pc) {
    uint64_t address = ctx->x[0];
    uint32_t type = (uint32_t)ctx->x[1];
    uint32_t value = (uint32_t)ctx->x[2];
    int32_t count = (int32_t)(uint32_t)ctx->x[3];
    check_word("SignalToAddress", address, pc);
    int b = bucket_of(address);
    bucket_lock(b);
    uint32_t result = KERNEL_OK;
    uint32_t expected = value;
    switch (type) {
    case 0:
        address_wake(address, count);
        break;
    case 1:
        if (__atomic_compare_exchange_n(guest_word(address), &expected, value + 1, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST))
            address_wake(address, count);
        else
            result = KERNEL_INVALID_STATE;
        break;
    case 2: {
        int n = 0;
        arbiter_best(WAIT_ADDRESS, address, &n);
        int32_t delta = n == 0 ? 1 : count <= 0 ? -2 : n <= count ? -1 : 0;
        if (__atomic_compare_exchange_n(guest_word(address), &expected, value + (uint32_t)delta, false,
                                        __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
            address_wake(address, count);
        else
            result = KERNEL_INVALID_STATE;
        break;
    }
    default:
        result = KERNEL_UNKNOWN_VALUE;
        break;
    }
    bucket_unlock(b);
    ctx->x[0] = result;
}

// ---- The guest system tick (19.2 MHz) ----

// QUINTREL_TICK_SCALE, read once: a positive decimal factor for the clock.
static double tick_scale_read() {
    const char* v = env_get("QUINTREL_TICK_SCALE");
    if (!v) return 1.0;
    char* end = nullptr;
    double parsed = strtod(v, &end);
    return end != v && std::isfinite(parsed) && parsed > 0 ? parsed : 1.0;
}

uint64_t rt_ticks(void) {
    uint64_t ns = plat_now_ns();
    static const double scale = tick_scale_read();
    if (scale != 1.0) {
        double scaled = (double)ns * scale;
        ns = scaled >= 18446744073709551615.0 ? UINT64_MAX : (uint64_t)scaled;
    }
    return (uint64_t)((unsigned __int128)ns * 192 / 10000);
}
