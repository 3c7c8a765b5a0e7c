// Guest threads: creation, the thread body, the emulated cores and their
// hand-over rules, the reboot stop and the kernel reset.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sched.h>
#include <sys/stat.h>

#include "cpu/dispatch.h"
#include "diag/fatal.h"
#include "kernel/kernel_state.h"
#include "diag/log.h"
#include "platform/plat.h"

thread_local GuestThread* t_kernel_current = nullptr;
thread_local uint64_t t_kernel_blocked_ns = 0;
static thread_local bool t_preempt_pending = false;

constexpr uint64_t THREAD_HOST_STACK = 0x10000000;  // 256 MiB
constexpr uint64_t CORE_WAIT_SLICE_NS = 250000000;
constexpr uint64_t STOP_GIVE_UP_NS = 6000000000ull;
constexpr uint64_t STOP_REPORT_NS = 3000000000ull;

static int load_core(const GuestThread* t) {
    return __atomic_load_n(&t->core, __ATOMIC_RELAXED);
}

bool kernel_cores_off() {
    int v = __atomic_load_n(&g_kernel.cores_off, __ATOMIC_RELAXED);
    if (v < 0) {
        v = getenv("RAVOVE_NO_CORES") ? 1 : 0;
        __atomic_store_n(&g_kernel.cores_off, v, __ATOMIC_RELAXED);
    }
    return v == 1;
}

uint64_t kernel_deadline_after(int64_t timeout_ns) {
    uint64_t now = plat_now_ns();
    uint64_t t = (uint64_t)timeout_ns;
    return t > UINT64_MAX - now ? UINT64_MAX : now + t;
}

// Waits on cond (with kernel_lock) until signalled or the monotonic deadline.
// Returns false when the deadline passed.
static bool cond_wait_until(pthread_cond_t* cond, uint64_t deadline_ns) {
    timespec ts;
    ts.tv_sec = (time_t)(deadline_ns / 1000000000ull);
    ts.tv_nsec = (long)(deadline_ns % 1000000000ull);
    return pthread_cond_timedwait(cond, &g_kernel.lock, &ts) != ETIMEDOUT;
}

static void cond_init_monotonic(pthread_cond_t* cond) {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(cond, &attr);
    pthread_condattr_destroy(&attr);
}

static pthread_once_t s_host_cond_once = PTHREAD_ONCE_INIT;
static void host_cond_init() { cond_init_monotonic(&g_kernel.host_waiters); }

static pthread_cond_t* host_cond() {
    pthread_once(&s_host_cond_once, host_cond_init);
    return &g_kernel.host_waiters;
}

GuestContext* kernel_current_context() { return t_kernel_current ? &t_kernel_current->ctx : nullptr; }
GuestThread* kernel_current_thread() { return t_kernel_current; }
uint64_t kernel_blocked_ns() { return t_kernel_blocked_ns; }
bool kernel_rebooting() { return g_kernel.rebooting.load(std::memory_order_acquire); }

// ---- Cores ----

// The waiter lists: a thread is in at most one, that of the core it waits for.

static bool more_urgent(const GuestThread* a, const GuestThread* b) {
    return a->priority != b->priority ? a->priority < b->priority : a->id > b->id;
}

static void core_waiter_add(GuestThread* t, int core) {
    GuestThread** p = &g_kernel.core_waiters[core];
    while (*p && !more_urgent(t, *p)) p = &(*p)->next_core_waiter;
    t->next_core_waiter = *p;
    *p = t;
    t->waiting_core = core;
    t->core_wait = 1;
}

static void core_waiter_remove(GuestThread* t) {
    if (t->waiting_core >= 0) {
        for (GuestThread** p = &g_kernel.core_waiters[t->waiting_core]; *p; p = &(*p)->next_core_waiter) {
            if (*p == t) {
                *p = t->next_core_waiter;
                break;
            }
        }
    }
    t->next_core_waiter = nullptr;
    t->waiting_core = -1;
    t->core_wait = 0;
}

GuestThread* kernel_core_best_waiter(int core) { return g_kernel.core_waiters[core]; }

void kernel_core_handover(GuestThread* t) {
    int core = load_core(t);
    if (core < 0 || core >= KERNEL_CORES || g_kernel.core_owner[core] != t) return;
    GuestThread* next = kernel_core_best_waiter(core);
    g_kernel.core_owner[core] = next;
    if (next) {
        core_waiter_remove(next);
        pthread_cond_signal(&next->wake);
    }
}

void kernel_wake_to_run(GuestThread* t) {
    int core = load_core(t);
    if (core < 0 || core >= KERNEL_CORES || kernel_cores_off() || t->waiting_core >= 0 ||
        g_kernel.core_owner[core] == t) {
        pthread_cond_signal(&t->wake);
        return;
    }
    core_waiter_add(t, core);
    GuestThread* self = t_kernel_current;
    if (self && self != t && g_kernel.core_owner[core] == self && t->priority < self->priority) {
        // Not woken now: it would only wait for the core the caller holds
        // until the hand-over. The hand-over that gives it the core wakes it.
        t_preempt_pending = true;
        return;
    }
    pthread_cond_signal(&t->wake);
}

bool kernel_take_preempt_pending() {
    bool pending = t_preempt_pending;
    t_preempt_pending = false;
    return pending;
}

void kernel_core_wait(GuestThread* t) {
    if (!t || kernel_cores_off()) return;
    int core = load_core(t);
    // A thread woken to run may already be listed, or own the core by a
    // direct hand-over.
    if (core < 0 || core >= KERNEL_CORES || g_kernel.core_owner[core] == t) {
        core_waiter_remove(t);
        return;
    }
    if (!g_kernel.core_owner[core]) {
        core_waiter_remove(t);
        g_kernel.core_owner[core] = t;
        return;
    }
    if (t->waiting_core != core) {
        core_waiter_remove(t);
        core_waiter_add(t, core);
    }
    uint64_t start = plat_now_ns();
    for (;;) {
        core = load_core(t);
        if (core < 0 || core >= KERNEL_CORES) break;
        GuestThread* owner = g_kernel.core_owner[core];
        if (owner == t) break;
        if (kernel_rebooting() || !owner) {
            g_kernel.core_owner[core] = t;
            break;
        }
        if (cond_wait_until(&t->wake, plat_now_ns() + CORE_WAIT_SLICE_NS)) continue;
        owner = g_kernel.core_owner[core];
        if (!owner || owner == t) continue;
        uint64_t ms = (plat_now_ns() - start) / 1000000;
        bool log = false;
        if (g_kernel.core_timeouts_logged < 10) {
            g_kernel.core_timeouts_logged++;
            log = true;
        } else if (ms >= 2000 && ms < 2300 && g_kernel.core_late_logged < 40) {
            g_kernel.core_late_logged++;
            log = true;
        }
        if (log)
            rt_log("[kernel] thread %llu waits %llums for core %d (held by thread %llu, last svc %02x)\n",
                   (unsigned long long)t->id, (unsigned long long)ms, core, (unsigned long long)owner->id,
                   __atomic_load_n(&owner->last_svc, __ATOMIC_RELAXED) & 0xFF);
    }
    core_waiter_remove(t);
    t_kernel_blocked_ns += plat_now_ns() - start;
}

void kernel_thread_set_core(GuestThread* t, int core) {
    int old = load_core(t);
    if (old == core) return;
    bool owns = old >= 0 && old < KERNEL_CORES && g_kernel.core_owner[old] == t;
    if (!owns) {
        __atomic_store_n(&t->core, core, __ATOMIC_RELAXED);
        // A waiter for its old core waits for the new one from now on and
        // looks at it at once.
        if (t->core_wait) {
            core_waiter_remove(t);
            if (core >= 0 && core < KERNEL_CORES) core_waiter_add(t, core);
            pthread_cond_signal(&t->wake);
        }
        return;
    }
    kernel_core_handover(t);
    __atomic_store_n(&t->core, core, __ATOMIC_RELAXED);
    if (t == t_kernel_current) kernel_core_wait(t);
}

void kernel_thread_set_priority(GuestThread* t, int32_t priority) {
    t->priority = priority;
    if (t->waiting_core >= 0) {  // its place in the waiter list changes
        int core = t->waiting_core;
        core_waiter_remove(t);
        core_waiter_add(t, core);
    }
}

void kernel_core_release() {
    GuestThread* t = t_kernel_current;
    if (!t) return;
    kernel_lock();
    kernel_core_handover(t);
    kernel_unlock();
}

void kernel_core_acquire() {
    GuestThread* t = t_kernel_current;
    if (!t) return;
    kernel_lock();
    kernel_core_wait(t);
    kernel_unlock();
}

// ---- Waking and waiting ----

void kernel_wake_sync_waiters() {
    for (GuestThread* t = g_kernel.sync_waiters; t; t = t->next_sync) kernel_wake_to_run(t);
    pthread_cond_broadcast(host_cond());
}

bool kernel_wait(int64_t sign, uint64_t deadline_ns) {
    GuestThread* t = t_kernel_current;
    pthread_cond_t* cond = t ? &t->wake : host_cond();
    if (t) kernel_core_handover(t);
    uint64_t start = plat_now_ns();
    bool woken = true;
    if (sign < 0)
        pthread_cond_wait(cond, &g_kernel.lock);
    else
        woken = cond_wait_until(cond, deadline_ns);
    t_kernel_blocked_ns += plat_now_ns() - start;
    kernel_core_wait(t);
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
    cond_init_monotonic(&t->wake);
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
    kernel_lock();
    kernel_core_wait(t);
    bool run = !kernel_rebooting();
    kernel_unlock();
    if (sigsetjmp(t->unwind, 0) == 0) {
        t->unwind_set = 1;
        if (run) guest_call(&t->ctx, t->entry);
    }
    t->unwind_set = 0;
    kernel_lock();
    t->exited = 1;
    t->head.signaled = 1;
    kernel_wake_sync_waiters();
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
    if (t && kernel_rebooting()) kernel_unwind(t);
}

// ---- Sleep and yield (supervisor call 0x0B) ----

static void yield(GuestThread* t) {
    if (t && !kernel_cores_off()) {
        int core = load_core(t);
        if (core >= 0 && core < KERNEL_CORES) {
            kernel_lock();
            GuestThread* w = kernel_core_best_waiter(core);
            if (w && w->priority <= t->priority) {
                kernel_core_handover(t);
                kernel_core_wait(t);
                kernel_unlock();
                return;
            }
            kernel_unlock();
            if (w) return;
        }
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
    if (t) {
        kernel_lock();
        kernel_core_handover(t);
        kernel_unlock();
    }
    // Slices of at most 50 ms, so that a reboot is noticed quickly.
    const uint64_t slice = 50000000;
    uint64_t mark = plat_now_ns();
    uint64_t deadline = (uint64_t)ns > UINT64_MAX - mark ? UINT64_MAX : mark + (uint64_t)ns;
    while (!kernel_rebooting() && mark < deadline) {
        plat_sleep_until_ns(deadline - mark > slice ? mark + slice : deadline);
        uint64_t now = plat_now_ns();
        t_kernel_blocked_ns += now - mark;
        mark = now;
    }
    if (t) {
        kernel_lock();
        kernel_core_wait(t);
        kernel_unlock();
    }
}

// ---- Core mask (supervisor call 0x0F) ----

static bool log_cores_on() {
    static std::atomic<int> cached{-1};
    int v = cached.load(std::memory_order_relaxed);
    if (v < 0) {
        v = getenv("QUINTREL_LOG_CORES") ? 1 : 0;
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
    kernel_thread_set_core(t, core);
    kernel_unlock();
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
                pthread_cond_signal(&t->wake);
                live++;
            }
        }
        pthread_cond_broadcast(host_cond());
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
                       (unsigned long long)__atomic_load_n(&t->ctx.x[30], __ATOMIC_RELAXED), t->wait_kind,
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
            pthread_cond_destroy(&t->wake);
            free(t);
        }
        t = next;
    }
    g_kernel.threads = nullptr;
    g_kernel.sync_waiters = nullptr;
    g_kernel.arbiter_waiters = nullptr;
    memset(g_kernel.core_waiters, 0, sizeof g_kernel.core_waiters);
    memset(g_kernel.handles, 0, sizeof g_kernel.handles);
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
    if (getenv(name)) return true;
    char path[4096 + 256];
    int n = g_switch_folder[0] ? snprintf(path, sizeof path, "%s/%s.txt", g_switch_folder, name)
                               : snprintf(path, sizeof path, "%s.txt", name);
    if (n < 0 || n >= (int)sizeof path) return false;
    struct stat st;
    return stat(path, &st) == 0;
}
