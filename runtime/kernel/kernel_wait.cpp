// Waiting and synchronisation: waits on handles, lock and condition words,
// address arbitration, and the guest system tick.
#include <cmath>
#include <cstdlib>

#include "kernel/kernel_state.h"
#include "diag/log.h"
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

static GuestThread* require_guest_thread(const char* what) {
    GuestThread* t = t_kernel_current;
    if (!t) {
        kernel_unlock();
        rt_log("FATAL: %s needs a guest thread\n", what);
        rt_fatal();
    }
    return t;
}

// ---- Wait for synchronisation (0x18) and cancel (0x19) ----

// Takes t off a waiter list linked through the member next.
static void waiter_remove(GuestThread** list, GuestThread* GuestThread::*next, GuestThread* t) {
    for (GuestThread** p = list; *p; p = &((*p)->*next)) {
        if (*p == t) {
            *p = t->*next;
            break;
        }
    }
    t->*next = nullptr;
}

static std::atomic<KernelHandle (*)()> g_vsync_query{nullptr};

void kernel_vsync_query_register(KernelHandle (*query)()) { g_vsync_query.store(query, std::memory_order_release); }

// QUINTREL_VSYNC_BT: the first two waits on the display's vsync event log
// where they come from. The caller holds kernel_lock.
static void vsync_wait_report(GuestContext* ctx, const uint32_t* handles, int32_t count, int64_t timeout) {
    static std::atomic<int> on{-1};
    static int reports = 0;
    int v = on.load(std::memory_order_relaxed);
    if (v < 0) {
        v = getenv("QUINTREL_VSYNC_BT") ? 1 : 0;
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
    kernel_lock();
    uint64_t deadline = timeout > 0 ? kernel_deadline_after(timeout) : 0;
    vsync_wait_report(ctx, handles, count, timeout);
    uint32_t result;
    int32_t index = -1;
    for (;;) {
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
        if (t && t->cancel) {
            t->cancel = 0;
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
        if (t) {
            t->in_sync_wait = 1;
            t->next_sync = g_kernel.sync_waiters;
            g_kernel.sync_waiters = t;
        }
        bool woken = kernel_wait(timeout < 0 ? -1 : 1, deadline);
        if (t) {
            waiter_remove(&g_kernel.sync_waiters, &GuestThread::next_sync, t);
            t->in_sync_wait = 0;
        }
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
        t->cancel = 1;
        pthread_cond_signal(&t->wake);
        result = KERNEL_OK;
    }
    kernel_unlock();
    ctx->x[0] = result;
}

// ---- The arbiter list ----

// The caller holds kernel_lock and has set its wait kind and address.
static uint32_t kernel_arbiter_wait(GuestThread* t, int64_t timeout) {
    uint64_t deadline = timeout >= 0 ? kernel_deadline_after(timeout) : 0;
    t->next_arbiter = g_kernel.arbiter_waiters;
    g_kernel.arbiter_waiters = t;
    while (t->wait_kind != WAIT_NONE) {
        if (kernel_rebooting() || t->cancel) {
            t->cancel = 0;
            t->wait_kind = WAIT_NONE;
            t->wait_result = KERNEL_CANCELLED;
            break;
        }
        bool woken = kernel_wait(timeout < 0 ? -1 : 1, deadline);
        if (!woken && t->wait_kind != WAIT_NONE) {
            t->wait_kind = WAIT_NONE;
            t->wait_result = KERNEL_TIMED_OUT;
        }
    }
    waiter_remove(&g_kernel.arbiter_waiters, &GuestThread::next_arbiter, t);
    return t->wait_result;
}

// The most urgent waiter of a kind on an address (ties: first in the list,
// the one that queued last), and how many there are.
static GuestThread* arbiter_best(int32_t kind, uint64_t address, int* count) {
    GuestThread* best = nullptr;
    int n = 0;
    for (GuestThread* t = g_kernel.arbiter_waiters; t; t = t->next_arbiter) {
        if (t->wait_kind != kind || t->wait_address != address) continue;
        n++;
        if (!best || t->priority < best->priority) best = t;
    }
    if (count) *count = n;
    return best;
}

static void arbiter_finish(GuestThread* t, uint32_t result) {
    t->wait_kind = WAIT_NONE;
    t->wait_result = result;
    kernel_wake_to_run(t);
}

// Hands the lock word to its most urgent waiter, or frees it.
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

void svc_arbitrate_lock(GuestContext* ctx, uint64_t pc) {
    uint32_t owner = (uint32_t)ctx->x[0];
    uint64_t address = ctx->x[1];
    uint32_t own = (uint32_t)ctx->x[2];
    check_word("ArbitrateLock", address, pc);
    kernel_lock();
    GuestThread* t = t_kernel_current;
    static uint64_t s_reported[16];
    static int s_reported_count;
    if (t && owner == t->handle) {
        bool seen = false;
        for (int i = 0; i < s_reported_count; i++) seen |= s_reported[i] == address;
        if (!seen && s_reported_count < 16) {
            s_reported[s_reported_count++] = address;
            rt_log("[kernel] guest locks a mutex it already owns (addr %llx lr %llx)\n", (unsigned long long)address,
                   (unsigned long long)ctx->x[30]);
        }
    }
    uint32_t result = KERNEL_OK;
    if (__atomic_load_n(guest_word(address), __ATOMIC_SEQ_CST) == (owner | LOCK_WAITERS_BIT)) {
        t = require_guest_thread("ArbitrateLock");
        t->wait_kind = WAIT_LOCK;
        t->wait_address = address;
        t->tag = own;
        result = kernel_arbiter_wait(t, -1);
        if (result == KERNEL_CANCELLED) result = KERNEL_OK;
    }
    kernel_unlock();
    ctx->x[0] = result;
}

void svc_arbitrate_unlock(GuestContext* ctx, uint64_t pc) {
    uint64_t address = ctx->x[0];
    check_word("ArbitrateUnlock", address, pc);
    kernel_lock();
    lock_word_release(address);
    kernel_unlock();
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
    kernel_lock();
    GuestThread* t = require_guest_thread("WaitProcessWideKey");
    lock_word_release(lock_address);
    t->wait_kind = WAIT_CONDITION;
    t->wait_address = cond_address;
    t->lock_address = lock_address;
    t->tag = own;
    __atomic_exchange_n(guest_word(cond_address), 1u, __ATOMIC_SEQ_CST);
    uint32_t result = kernel_arbiter_wait(t, timeout);
    kernel_unlock();
    ctx->x[0] = result;
}

void svc_signal_process_wide_key(GuestContext* ctx, uint64_t pc) {
    uint64_t cond_address = ctx->x[0];
    int32_t count = (int32_t)(uint32_t)ctx->x[1];
    check_word("SignalProcessWideKey", cond_address, pc);
    kernel_lock();
    int taken = 0;
    while (count <= 0 || taken < count) {
        GuestThread* w = arbiter_best(WAIT_CONDITION, cond_address, nullptr);
        if (!w) break;
        taken++;
        w->wait_result = KERNEL_OK;
        uint32_t* word = guest_word(w->lock_address);
        uint32_t seen = __atomic_load_n(word, __ATOMIC_SEQ_CST);
        for (;;) {
            if (seen == 0) {
                if (__atomic_compare_exchange_n(word, &seen, w->tag, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
                    arbiter_finish(w, KERNEL_OK);  // it returns owning the lock
                    break;
                }
                continue;
            }
            if ((seen & LOCK_WAITERS_BIT) ||
                __atomic_compare_exchange_n(word, &seen, seen | LOCK_WAITERS_BIT, false, __ATOMIC_SEQ_CST,
                                            __ATOMIC_SEQ_CST)) {
                // Sleeps on until the owner's unlock hands it the lock.
                w->wait_kind = WAIT_LOCK;
                w->wait_address = w->lock_address;
                break;
            }
        }
    }
    if (!arbiter_best(WAIT_CONDITION, cond_address, nullptr))
        __atomic_exchange_n(guest_word(cond_address), 0u, __ATOMIC_SEQ_CST);
    kernel_unlock();
    ctx->x[0] = KERNEL_OK;
}

// ---- Address arbitration (0x34, 0x35) ----

void svc_wait_for_address(GuestContext* ctx, uint64_t pc) {
    uint64_t address = ctx->x[0];
    uint32_t type = (uint32_t)ctx->x[1];
    int32_t value = (int32_t)(uint32_t)ctx->x[2];
    int64_t timeout = (int64_t)ctx->x[3];
    check_word("WaitForAddress", address, pc);
    kernel_lock();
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
            GuestThread* t = require_guest_thread("WaitForAddress");
            t->wait_kind = WAIT_ADDRESS;
            t->wait_address = address;
            result = kernel_arbiter_wait(t, timeout);
        }
    }
    kernel_unlock();
    ctx->x[0] = result;
}

static void address_wake(uint64_t address, int32_t count) {
    int woken = 0;
    for (GuestThread* t = g_kernel.arbiter_waiters; t; t = t->next_arbiter) {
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
    kernel_lock();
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
    kernel_unlock();
    ctx->x[0] = result;
}

// ---- The guest system tick (19.2 MHz) ----

// QUINTREL_TICK_SCALE, read once: a positive decimal factor for the clock.
static double tick_scale_read() {
    const char* v = getenv("QUINTREL_TICK_SCALE");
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
