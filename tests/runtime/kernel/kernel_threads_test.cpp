// Guest threads on emulated cores: creation, start, the hand-over rules,
// core masks, long host waits, and stopping every thread at a reboot.
#include "kernel_test_util.h"

#include <cstdlib>

#include "kernel/memory_info.h"
#include "diag/log.h"
#include "support/test_files.h"

using namespace ktest;

namespace {

class KernelThreads : public KernelTest {};

struct Shared {
    Trace trace;
    std::atomic<int> go{0};
    std::atomic<int> ran{0};
    std::atomic<int> holding{0};  // the holder runs (so it owns its core)
    GuestThread* other = nullptr;
    GuestContext* seen_ctx = nullptr;
    GuestThread* seen_thread = nullptr;
    uint32_t handle = 0;
    uint64_t blocked = 0;
    uint64_t x1 = 0, x2 = 0, x3 = 0;
};

Shared* arg(GuestContext* ctx) { return (Shared*)(uintptr_t)ctx->x[0]; }

// Waits (in host code, holding its core) until the test says go.
void hold_until_go(Shared* s) {
    s->holding = 1;
    while (!s->go.load()) sched_yield();
}

void body_mark_a(GuestContext* ctx) { arg(ctx)->trace.mark('A'); }
void body_mark_b(GuestContext* ctx) { arg(ctx)->trace.mark('B'); }

// Holds the core until go, makes a supervisor call, then marks.
void body_holder_svc(GuestContext* ctx) {
    Shared* s = arg(ctx);
    hold_until_go(s);
    gsvc(0x1E);  // any call: get the tick
    s->trace.mark('H');
}

void body_holder_exit(GuestContext* ctx) {
    Shared* s = arg(ctx);
    hold_until_go(s);
    s->trace.mark('H');
}

TEST_F(KernelThreads, TheMainThreadIsId80WithTheFirstTlsSlotAndItsStackBelowTheHeap) {
    GuestThread* t = kernel_thread_create_main(0x7000000100, 0x100000, 44);
    EXPECT_EQ(t->id, 80u);
    EXPECT_EQ(t->handle, 0x101u);
    EXPECT_EQ(t->tls, GUEST_TLS_BASE);
    EXPECT_EQ(t->core, 0);
    EXPECT_EQ(t->priority, 44);
    EXPECT_EQ(t->head.kind, KOBJ_THREAD);
    EXPECT_EQ(t->ctx.sp, GUEST_HEAP_BASE);
    EXPECT_EQ(t->ctx.tls, GUEST_TLS_BASE);
    EXPECT_EQ(t->ctx.owner, t);
    EXPECT_EQ(t->ctx.reserved_128, ~0ull);
    // Every other byte of the new context is zero.
    GuestContext expect{};
    expect.sp = t->ctx.sp;
    expect.tls = t->ctx.tls;
    expect.reserved_128 = ~0ull;
    expect.owner = t;
    EXPECT_EQ(memcmp(&expect, &t->ctx, sizeof expect), 0);

    GuestContext ctx{};
    MemoryInfo* info = (MemoryInfo*)(uintptr_t)SCRATCH;
    svc(&ctx, 0x06, SCRATCH, 0, GUEST_HEAP_BASE - 0x1000);
    EXPECT_EQ(info->base, GUEST_HEAP_BASE - 0x100000);
    EXPECT_EQ(info->size, 0x100000u);
    EXPECT_EQ(info->state, 0xBu);

    GuestThread* next = kernel_thread_create(0x7000000200, 7, SCRATCH + 0x1009, 30, -2);
    EXPECT_EQ(next->id, 81u);
    EXPECT_EQ(next->tls, GUEST_TLS_BASE + 512);
    EXPECT_EQ(next->ctx.x[0], 7u);
    EXPECT_EQ(next->ctx.sp, SCRATCH + 0x1000);  // rounded down to 16
}

TEST_F(KernelThreads, CreateThreadPicksTheCore) {
    struct Case {
        int32_t w5;
        int32_t core;
    } cases[] = {{-2, 0}, {-1, 0}, {0, 0}, {1, 1}, {3, 3}, {4, -1}, {100, -1}};
    GuestContext ctx{};
    for (const Case& c : cases) {
        Regs r = svc(&ctx, 0x08, 0, 0x7000000300, 0, SCRATCH, 44, (uint32_t)c.w5);
        ASSERT_EQ(r.x0, 0u);
        kernel_lock();
        GuestThread* t = (GuestThread*)kernel_handle_get((KernelHandle)r.x1);
        kernel_unlock();
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->core, c.core) << c.w5;
    }
}

TEST_F(KernelThreads, StartArgsReachTheEntryAndTheThreadKnowsItself) {
    Shared& s = fresh<Shared>();
    uint64_t e = entry_of("test_self", [](GuestContext* ctx) {
        Shared* sh = (Shared*)(uintptr_t)ctx->x[0];
        sh->seen_ctx = kernel_current_context();
        sh->seen_thread = kernel_current_thread();
        sh->x1 = ctx->x[1];
        sh->x2 = ctx->x[2];
        sh->x3 = ctx->x[3];
        sh->ran = 1;
    });
    GuestThread* t = kernel_thread_create_main(e, 0x10000, 44);
    kernel_thread_start_args(t, (uint64_t)(uintptr_t)&s, 11, 22, 33);
    ASSERT_TRUE(exited(t));
    EXPECT_EQ(s.seen_ctx, &t->ctx);
    EXPECT_EQ(s.seen_thread, t);
    EXPECT_EQ(s.x1, 11u);
    EXPECT_EQ(s.x2, 22u);
    EXPECT_EQ(s.x3, 33u);
    EXPECT_EQ(t->head.signaled, 1);
    EXPECT_EQ(kernel_current_context(), nullptr);
    // A thread is started once.
    EXPECT_FALSE(kernel_thread_start(t));
    GuestContext ctx{};
    EXPECT_EQ(svc(&ctx, 0x09, t->handle).x0, KERNEL_INVALID_STATE);
}

TEST_F(KernelThreads, AMoreUrgentWaiterTakesTheCoreAtTheHoldersNextCall) {
    Shared& s = fresh<Shared>();
    GuestThread* holder = spawn(entry_of("test_holder_svc", body_holder_svc), &s, 44, 0);
    ASSERT_TRUE(eventually([&] { return s.holding.load() == 1; }));
    GuestThread* urgent = spawn(entry_of("test_mark_b", body_mark_b), &s, 16, 0);
    ASSERT_TRUE(waiting_for_core(urgent));
    s.go = 1;
    ASSERT_TRUE(exited(holder));
    EXPECT_EQ(s.trace.str(), "BH");
}

TEST_F(KernelThreads, EqualPrioritiesNeverPreemptAtACall) {
    Shared& s = fresh<Shared>();
    spawn(entry_of("test_holder_svc", body_holder_svc), &s, 30, 0);
    ASSERT_TRUE(eventually([&] { return s.holding.load() == 1; }));
    GuestThread* peer = spawn(entry_of("test_mark_b", body_mark_b), &s, 30, 0);
    ASSERT_TRUE(waiting_for_core(peer));
    s.go = 1;
    ASSERT_TRUE(exited(peer));
    EXPECT_EQ(s.trace.str(), "HB");
}

TEST_F(KernelThreads, TiesGoToTheMostRecentlyCreatedWaiter) {
    Shared& s = fresh<Shared>();
    spawn(entry_of("test_holder_exit", body_holder_exit), &s, 10, 0);
    ASSERT_TRUE(eventually([&] { return s.holding.load() == 1; }));
    GuestThread* older = spawn(entry_of("test_mark_a", body_mark_a), &s, 20, 0);
    ASSERT_TRUE(waiting_for_core(older));
    GuestThread* newer = spawn(entry_of("test_mark_b", body_mark_b), &s, 20, 0);
    ASSERT_TRUE(waiting_for_core(newer));
    s.go = 1;
    ASSERT_TRUE(exited(older));
    ASSERT_TRUE(exited(newer));
    EXPECT_EQ(s.trace.str(), "HBA");
}

void body_yielder(GuestContext* ctx) {
    Shared* s = arg(ctx);
    hold_until_go(s);
    gsvc(0x0B, 0);  // yield
    kernel_lock();
    bool other_waits = kernel_thread_waits_for_core(s->other);
    kernel_unlock();
    s->trace.mark(other_waits ? 'w' : 'Y');
}

TEST_F(KernelThreads, YieldHandsOverToEqualButNotToLessUrgentWaiters) {
    struct Case {
        int32_t waiter_priority;
        const char* trace;
    } cases[] = {{30, "BY"}, {20, "BY"}, {40, "wB"}};
    for (const Case& c : cases) {
        Shared& s = fresh<Shared>();
        s.trace.n = 0;
        s.go = 0;
        s.holding = 0;
        GuestThread* yielder = spawn(entry_of("test_yielder", body_yielder), &s, 30, 2);
        ASSERT_TRUE(eventually([&] { return s.holding.load() == 1; }));
        s.other = spawn(entry_of("test_mark_b", body_mark_b), &s, c.waiter_priority, 2);
        ASSERT_TRUE(waiting_for_core(s.other));
        s.go = 1;
        ASSERT_TRUE(exited(yielder));
        ASSERT_TRUE(exited(s.other));
        EXPECT_EQ(s.trace.str(), c.trace) << c.waiter_priority;
    }
}

void body_release_acquire(GuestContext* ctx) {
    Shared* s = arg(ctx);
    hold_until_go(s);
    kernel_core_release();
    // A long host wait: the other thread on this core runs meanwhile.
    while (!s->ran.load()) sched_yield();
    kernel_core_acquire();
    kernel_lock();
    bool owner = s->other->exited || kernel_thread_waits_for_core(s->other);
    kernel_unlock();
    s->trace.mark(owner ? 'H' : '?');
}

void body_mark_ran(GuestContext* ctx) {
    arg(ctx)->trace.mark('B');
    arg(ctx)->ran = 1;
}

TEST_F(KernelThreads, ReleasingTheCoreAroundAHostWaitLetsOthersRun) {
    Shared& s = fresh<Shared>();
    GuestThread* holder = spawn(entry_of("test_release", body_release_acquire), &s, 10, 1);
    ASSERT_TRUE(eventually([&] { return s.holding.load() == 1; }));
    s.other = spawn(entry_of("test_mark_ran", body_mark_ran), &s, 50, 1);
    ASSERT_TRUE(waiting_for_core(s.other));
    s.go = 1;
    ASSERT_TRUE(exited(holder));
    EXPECT_EQ(s.trace.str(), "BH");
    // On a host thread both calls do nothing.
    kernel_core_release();
    kernel_core_acquire();
}

void body_wait_go(GuestContext* ctx) { hold_until_go(arg(ctx)); }

TEST_F(KernelThreads, ACoreMaskOfSeveralCoresLetsTheThreadRunFreely) {
    Shared& s = fresh<Shared>();
    spawn(entry_of("test_wait_go", body_wait_go), &s, 10, 0);
    ASSERT_TRUE(eventually([&] { return s.holding.load() == 1; }));
    GuestThread* t = spawn(entry_of("test_mark_ran", body_mark_ran), &s, 10, 0);
    ASSERT_TRUE(waiting_for_core(t));
    GuestContext ctx{};
    EXPECT_EQ(svc(&ctx, 0x0F, t->handle, (uint64_t)-1, 0b0110).x0, 0u);
    // It runs although the holder still owns core 0.
    ASSERT_TRUE(exited(t));
    EXPECT_EQ(s.ran.load(), 1);
    Regs mask = svc(&ctx, 0x0E, 0, 0, t->handle);
    EXPECT_EQ(mask.x0, 0u);
    EXPECT_EQ(mask.x1, 0u);
    EXPECT_EQ(mask.x2, 7u);
    s.go = 1;
}

TEST_F(KernelThreads, CoreMaskTable) {
    struct Case {
        int32_t before;
        int32_t ideal;
        uint64_t mask;
        int32_t after;
        uint64_t query_x1, query_x2;
    } cases[] = {
        {0, -1, 0b0100, 2, 2, 4},   {0, -1, 0b1000, 3, 3, 8},  {0, -1, 0b0110, -1, 0, 7},
        {0, -1, 0x10, -1, 0, 7},    {0, 1, 0, 1, 1, 2},        {2, -2, 0, 2, 2, 4},
        {0, 0, 0, 0, 0, 1},         {1, 7, 0, -1, 0, 7},
    };
    GuestContext ctx{};
    for (const Case& c : cases) {
        GuestThread* t = kernel_thread_create(0x7000000300, 0, SCRATCH, 44, c.before);
        EXPECT_EQ(svc(&ctx, 0x0F, t->handle, (uint32_t)c.ideal, c.mask).x0, 0u);
        EXPECT_EQ(t->core, c.after) << c.ideal << " " << c.mask;
        Regs q = svc(&ctx, 0x0E, 0, 0, t->handle);
        EXPECT_EQ(q.x1, c.query_x1);
        EXPECT_EQ(q.x2, c.query_x2);
    }
}

TEST_F(KernelThreads, ThreadCallsTakeThreadsOnly) {
    KernelHandle w, r;
    kernel_event_create_hle(&w, &r);
    GuestThread* t = kernel_thread_create(0x7000000300, 0, SCRATCH, 44, 0);
    GuestContext ctx{};
    struct Case {
        uint32_t number;
        int reg;  // the register that carries the handle
    } cases[] = {{0x09, 0}, {0x0C, 1}, {0x0D, 0}, {0x0E, 2}, {0x0F, 0}, {0x19, 0}, {0x25, 1}};
    for (const Case& c : cases) {
        for (uint32_t bad : {w, 0x800u, 0u}) {
            uint64_t a[3] = {0, 0, 0};
            a[c.reg] = bad;
            Regs res = svc(&ctx, c.number, a[0], a[1], a[2]);
            EXPECT_EQ(res.x0, KERNEL_INVALID_HANDLE) << std::hex << c.number << " " << bad;
            if (c.number == 0x0C || c.number == 0x25 || c.number == 0x0E) {
                EXPECT_EQ(res.x1, 0u);
            }
        }
    }
    EXPECT_EQ(svc(&ctx, 0x0D, t->handle, 12).x0, 0u);
    Regs p = svc(&ctx, 0x0C, 0, t->handle);
    EXPECT_EQ(p.x0, 0u);
    EXPECT_EQ(p.x1, 12u);
    Regs id = svc(&ctx, 0x25, 0, t->handle);
    EXPECT_EQ(id.x1, t->id);
    EXPECT_EQ(svc(&ctx, 0x24).x1, 0x81u);
}

void body_sleep_20ms(GuestContext* ctx) {
    Shared* s = arg(ctx);
    uint64_t before = kernel_blocked_ns();
    gsvc(0x0B, 20000000);
    s->blocked = kernel_blocked_ns() - before;
    Regs core = gsvc(0x10);
    s->x1 = core.x0;
}

TEST_F(KernelThreads, SleepCountsAsBlockedTime) {
    Shared& s = fresh<Shared>();
    GuestThread* t = spawn(entry_of("test_sleep20", body_sleep_20ms), &s, 44, 3);
    ASSERT_TRUE(exited(t));
    EXPECT_GE(s.blocked, 20000000u);
    EXPECT_EQ(s.x1, 3u);
}

TEST_F(KernelThreads, WithoutCoresNoThreadWaitsForOne) {
    EXPECT_EXIT(
        {
            setenv("RAVOVE_NO_CORES", "1", 1);
            static Shared s;
            // The first thread holds "core 0" until the second one ran: with
            // core ownership this could never finish.
            GuestThread* a = spawn(entry_of("test_wait_ran", [](GuestContext* ctx) {
                Shared* sh = (Shared*)(uintptr_t)ctx->x[0];
                for (int i = 0; i < 100000 && !sh->ran.load(); i++) plat_sleep_until_ns(plat_now_ns() + 100000);
                sh->trace.mark(sh->ran.load() ? 'A' : 'x');
            }), &s, 44, 0);
            GuestThread* b = spawn(entry_of("test_mark_ran", body_mark_ran), &s, 44, 0);
            bool ok = exited(a) && exited(b);
            kernel_stop_guest_threads(nullptr);
            exit(ok && s.trace.str() == "BA" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// ---- Stopping at a reboot ----

std::atomic<int> g_after_call{0};

void body_sleep_10s(GuestContext*) {
    gsvc(0x0B, 10000000000ll);
    g_after_call++;
}

void body_wait_forever(GuestContext* ctx) {
    *word(SCRATCH + 0x100) = (uint32_t)ctx->x[0];
    gsvc(0x18, 0, SCRATCH + 0x100, 1, (uint64_t)-1);
    g_after_call++;
}

void body_arbitrated_lock(GuestContext*) {
    // The word names an owner that never unlocks.
    *word(SCRATCH + 0x200) = 0x777 | 0x40000000;
    gsvc(0x1A, 0x777, SCRATCH + 0x200, kernel_current_thread()->handle);
    g_after_call++;
}

void body_host_wait_on_core(GuestContext* ctx) {
    arg(ctx)->holding = 1;
    // Host code that blocks for a guest thread checks the flag itself.
    while (!kernel_rebooting()) plat_sleep_until_ns(plat_now_ns() + 1000000);
}

TEST_F(KernelThreads, AStopUnwindsSleepingWaitingAndCoreWaitingThreads) {
    g_after_call = 0;
    KernelHandle w, r;
    kernel_event_create_hle(&w, &r);
    GuestThread* sleeper = spawn(entry_of("test_sleep10s", body_sleep_10s), nullptr, 44, 0);
    GuestThread* waiter = spawn(entry_of("test_wait_forever", body_wait_forever), (void*)(uintptr_t)r, 44, 1);
    GuestThread* locker = spawn(entry_of("test_arbitrated", body_arbitrated_lock), nullptr, 44, 2);
    Shared& s = fresh<Shared>();
    GuestThread* holder = spawn(entry_of("test_host_wait", body_host_wait_on_core), &s, 44, 3);
    ASSERT_TRUE(eventually([&] { return s.holding.load() == 1; }));
    GuestThread* queued = spawn(entry_of("test_mark_a", body_mark_a), nullptr, 44, 3);
    ASSERT_TRUE(waiting_for_core(queued));
    ASSERT_TRUE(eventually([&] { return waiter->in_sync_wait && kernel_thread_wait_kind(locker) == 1; }));
    ASSERT_TRUE(eventually([&] { return __atomic_load_n(&sleeper->last_svc, __ATOMIC_RELAXED) == 0x10B; }));

    // A sleep notices the reboot within its 50 ms slice: the stop takes far
    // less than a second (a generous bound for a loaded machine).
    uint64_t start = plat_now_ns();
    EXPECT_EQ(kernel_stop_guest_threads(nullptr), 0);
    uint64_t ms = (plat_now_ns() - start) / 1000000;
    EXPECT_LT(ms, 700u);
    // None of them came back from its call: each left through its unwind point.
    EXPECT_EQ(g_after_call.load(), 0);
    kernel_lock();
    int live = 0, unjoined = 0;
    for (GuestThread* t : {sleeper, waiter, locker, holder, queued}) {
        live += !t->exited;
        unjoined += !t->joined;
    }
    kernel_unlock();
    EXPECT_EQ(live, 0);
    EXPECT_EQ(unjoined, 0);
    // The core waiter never ran its entry.
    EXPECT_EQ(queued->ctx.x[0], 0u);
}

// A thread woken by the reboot from a condition or address wait takes its
// core even while the core's owner is stuck in host code, and leaves.
std::atomic<GuestThread*> g_woken{nullptr};
std::atomic<int> g_release_owner{0}, g_rounds{0}, g_woken_left_first{0};

void body_condition_wait(GuestContext*) {
    gsvc(0x1C, SCRATCH + 0x300, SCRATCH + 0x304, kernel_current_thread()->handle, (uint64_t)-1);
    g_after_call++;
}
void body_address_wait(GuestContext*) {
    *word(SCRATCH + 0x308) = 5;
    gsvc(0x34, SCRATCH + 0x308, 2, 5, (uint64_t)-1);
    g_after_call++;
}
void body_stuck_owner(GuestContext* ctx) {
    arg(ctx)->holding = 1;
    while (!g_release_owner.load()) sched_yield();  // host code that ignores the reboot
}
// The stop's progress callback: frees the stuck owner once the woken thread
// has left, or after about two seconds.
void release_after_woken_left() {
    kernel_lock();
    bool left = g_woken.load()->exited;
    kernel_unlock();
    if (left && !g_release_owner.load()) g_woken_left_first = 1;
    if (left || g_rounds++ > 1000) g_release_owner = 1;
}

TEST_F(KernelThreads, ARebootWakesConditionAndAddressWaitersIntoTheirCore) {
    struct Case {
        const char* name;
        HleFn body;
        int32_t kind;
    } cases[] = {{"condition", body_condition_wait, 2}, {"address", body_address_wait, 3}};
    for (const Case& c : cases) {
        g_after_call = 0;
        g_release_owner = 0;
        g_rounds = 0;
        g_woken_left_first = 0;
        *word(SCRATCH + 0x300) = 0;
        GuestThread* w = spawn(entry_of(c.name, c.body), nullptr, 44, 0);
        g_woken = w;
        ASSERT_TRUE(eventually([&] { return kernel_thread_wait_kind(w) == c.kind; })) << c.name;
        Shared& s = fresh<Shared>();
        spawn(entry_of("test_stuck_owner", body_stuck_owner), &s, 44, 0);
        ASSERT_TRUE(eventually([&] { return s.holding.load() == 1; })) << c.name;
        EXPECT_EQ(kernel_stop_guest_threads(release_after_woken_left), 0) << c.name;
        EXPECT_EQ(g_woken_left_first.load(), 1) << c.name;
        EXPECT_EQ(g_after_call.load(), 0) << c.name;
        kernel_reset();
    }
}

// A raised priority decides the next hand-over: the waiter that became more
// urgent takes the core at the holder's next call.
TEST_F(KernelThreads, APriorityChangeDecidesTheNextPreemption) {
    Shared& s = fresh<Shared>();
    GuestThread* holder = spawn(entry_of("test_holder_svc", body_holder_svc), &s, 30, 0);
    ASSERT_TRUE(eventually([&] { return s.holding.load() == 1; }));
    GuestThread* peer = spawn(entry_of("test_mark_b", body_mark_b), &s, 30, 0);
    ASSERT_TRUE(waiting_for_core(peer));
    GuestContext ctx{};
    EXPECT_EQ(svc(&ctx, 0x0D, peer->handle, 10).x0, 0u);
    EXPECT_EQ(svc(&ctx, 0x0C, 0, peer->handle).x1, 10u);
    s.go = 1;
    ASSERT_TRUE(exited(holder));
    ASSERT_TRUE(exited(peer));
    EXPECT_EQ(s.trace.str(), "BH");
}

// A reset leaves no core to a thread of the boot before, not even to one the
// stop gave up on (its record is kept while it runs on in host code): the
// next boot's thread on that core runs.
TEST_F(KernelThreads, AResetLeavesNoCoreToAThreadOfTheBootBefore) {
    Shared& s = fresh<Shared>();
    GuestThread* old = spawn(entry_of("test_holder_exit", body_holder_exit), &s, 44, 2);
    ASSERT_TRUE(eventually([&] { return s.holding.load() == 1; }));
    kernel_reset();
    Shared& n = fresh<Shared>();
    GuestThread* next = spawn(entry_of("test_mark_a", body_mark_a), &n, 44, 2);
    bool ran = exited(next);
    // The old thread ends on its own; nothing of the kernel joins it any more.
    s.go = 1;
    pthread_join(old->host, nullptr);
    free(old);
    EXPECT_TRUE(ran);
    EXPECT_EQ(n.trace.str(), "A");
    EXPECT_EQ(s.trace.str(), "H");
}

// ---- A thread whose core changes while it leaves a wait ----

// The pause the test puts where a guest thread leaves a kernel wait: the
// target stops there, holding its core, until release.
struct LeavePause {
    std::atomic<GuestThread*> target{nullptr};
    std::atomic<int> reached{0};
    std::atomic<int> release{0};
};
LeavePause g_leave;

void pause_leaving_a_wait(GuestThread* t) {
    if (t != g_leave.target.load()) return;
    g_leave.reached = 1;
    while (!g_leave.release.load()) sched_yield();
}

// The pause for one thread; its end lets the thread go on and takes the
// pause out, also when the test stops early.
struct LeavePauseFor {
    explicit LeavePauseFor(GuestThread* t) {
        g_leave.reached = 0;
        g_leave.release = 0;
        g_leave.target = t;
        kernel_wait_leave_hook_set(pause_leaving_a_wait);
    }
    ~LeavePauseFor() {
        g_leave.release = 1;
        kernel_wait_leave_hook_set(nullptr);
    }
};

constexpr uint64_t MOVED_LIST = SCRATCH + 0x400;
constexpr uint64_t MOVED_WORD = SCRATCH + 0x408;

// Waits 1 ms for what the test signals only later, then marks.
void body_handle_wait_1ms(GuestContext* ctx) {
    Shared* s = arg(ctx);
    *word(MOVED_LIST) = s->handle;
    gsvc(0x18, 0, MOVED_LIST, 1, 1000000);
    s->trace.mark('W');
}
void body_address_wait_1ms(GuestContext* ctx) {
    Shared* s = arg(ctx);
    gsvc(0x34, MOVED_WORD, 2, 0, 1000000);
    s->trace.mark('W');
}

// A thread leaving a wait holds its old core and is still among the waiters
// of what it waited on. Moved to another core there, and then signalled, it
// is listed as a waiter for its new core, which another thread holds; it
// runs on to its end without taking it. Once the holder leaves, that core
// goes to a live thread, not to the one that has ended.
TEST_F(KernelThreads, AThreadMovedWhileItLeavesAWaitIsNotHandedTheCoreAfterItsEnd) {
    KernelHandle writable, readable;
    kernel_event_create_hle(&writable, &readable);
    struct Case {
        const char* name;  // also the entry's stub name
        HleFn body;
        uint32_t signal;  // the call that signals what it waited for, and its arguments
        uint64_t a0, a1, a2, a3;
        int32_t from, to;  // its core, and the one it is moved to (each case its own)
    } cases[] = {
        {"test_moved_handle_wait", body_handle_wait_1ms, 0x11, writable, 0, 0, 0, 1, 2},
        {"test_moved_address_wait", body_address_wait_1ms, 0x35, MOVED_WORD, 0, 0, 1, 0, 3},
    };
    GuestContext ctx{};
    for (const Case& c : cases) {
        *word(MOVED_WORD) = 0;
        Shared& holder = fresh<Shared>();
        GuestThread* h = spawn(entry_of("test_holder_exit", body_holder_exit), &holder, 44, c.to);
        ASSERT_TRUE(eventually([&] { return holder.holding.load() == 1; })) << c.name;
        Shared& s = fresh<Shared>();
        s.handle = readable;
        GuestThread* t =
            kernel_thread_create(entry_of(c.name, c.body), (uint64_t)(uintptr_t)&s, SCRATCH + 0x80000, 44, c.from);
        LeavePauseFor pause(t);
        ASSERT_TRUE(kernel_thread_start(t)) << c.name;
        ASSERT_TRUE(eventually([] { return g_leave.reached.load() == 1; })) << c.name;
        EXPECT_EQ(svc(&ctx, 0x0F, t->handle, (uint64_t)-1, 1u << c.to).x0, 0u) << c.name;
        EXPECT_EQ(svc(&ctx, c.signal, c.a0, c.a1, c.a2, c.a3).x0, 0u) << c.name;
        // The window is reached: the running thread is listed for its new core.
        ASSERT_TRUE(kernel_thread_waits_for_core(t)) << c.name;
        g_leave.release = 1;
        ASSERT_TRUE(exited(t)) << c.name;
        EXPECT_FALSE(kernel_thread_waits_for_core(t)) << c.name;
        holder.go = 1;
        ASSERT_TRUE(exited(h)) << c.name;
        Shared& n = fresh<Shared>();
        GuestThread* next = spawn(entry_of("test_mark_a", body_mark_a), &n, 44, c.to);
        EXPECT_TRUE(exited(next)) << c.name;
        EXPECT_EQ(n.trace.str(), "A") << c.name;
        EXPECT_EQ(s.trace.str(), "W") << c.name;
        EXPECT_EQ(holder.trace.str(), "H") << c.name;
    }
}

TEST_F(KernelThreads, AfterAResetTheNextBootStartsAfresh) {
    for (int i = 0; i < 3; i++) spawn(entry_of("test_mark_a", body_mark_a), new Shared, 44, -1);
    ASSERT_EQ(kernel_stop_guest_threads(nullptr), 0);
    kernel_reset();
    EXPECT_FALSE(kernel_rebooting());
    GuestThread* t = kernel_thread_create_main(0x7000000100, 0x10000, 44);
    EXPECT_EQ(t->id, 80u);
    EXPECT_EQ(t->tls, GUEST_TLS_BASE);
    EXPECT_EQ(t->handle, 0x101u);
}

// A game that keeps starting short-lived threads: once the TLS area has been
// handed out, a new thread takes the zeroed slot of one that has exited; with
// every slot held by a live thread the creation is fatal.
TEST_F(KernelThreads, AnExitedThreadsTlsSlotIsReusedOnceTheAreaIsHandedOut) {
    Shared s;
    GuestThread* first = spawn(entry_of("test_mark_a", body_mark_a), &s, 44, -1);
    ASSERT_TRUE(exited(first));
    uint64_t freed = first->tls;
    memset((void*)(uintptr_t)freed, 0xAB, GUEST_TLS_AREA_SIZE);  // what the old thread left there
    std::vector<uint64_t> slots;
    for (uint64_t i = 1; i < GUEST_TLS_COUNT; i++) {
        GuestThread* t = kernel_thread_create(0x7000000100, 0, SCRATCH + 0x80000, 44, 0);
        slots.push_back(t->tls);
    }
    EXPECT_EQ(slots.back(), GUEST_TLS_BASE + GUEST_TLS_AREA_SIZE * (GUEST_TLS_COUNT - 1));
    GuestThread* again = kernel_thread_create(0x7000000100, 0, SCRATCH + 0x80000, 44, 0);
    EXPECT_EQ(again->tls, freed);
    EXPECT_EQ(again->ctx.tls, freed);
    const uint8_t* slot = (const uint8_t*)(uintptr_t)freed;
    for (uint64_t i = 0; i < GUEST_TLS_AREA_SIZE; i++) ASSERT_EQ(slot[i], 0) << "byte " << i;
    // The freed slot went to one thread only: now every slot is held by a thread that has not exited.
    EXPECT_DEATH(kernel_thread_create(0x7000000100, 0, SCRATCH + 0x80000, 44, 0),
                 "FATAL: more than 2048 live threads in one boot");
}

std::atomic<int> g_release_stuck{0};
std::atomic<int> g_stuck_running{0};

TEST_F(KernelThreads, AThreadStuckInHostCodeMakesTheStopGiveUp) {
    EXPECT_EXIT(
        {
            GuestThread* t = spawn(entry_of("test_stuck", [](GuestContext*) {
                g_stuck_running = 1;
                while (!g_release_stuck.load()) sched_yield();
            }), nullptr, 44, 0);
            if (!eventually([] { return g_stuck_running.load() == 1; })) exit(2);
            int rc = kernel_stop_guest_threads(nullptr);
            g_release_stuck = 1;
            bool left = exited(t);
            // Once it has left, a second stop joins it.
            int again = kernel_stop_guest_threads(nullptr);
            exit(rc == -1 && left && again == 0 && t->joined ? 0 : 1);
        },
        ::testing::ExitedWithCode(0),
        "still waiting for 1 guest threads after 3[0-9]{3}ms:\n.*thread 80 \\(entry 708[0-9a-f]+\\) pc .* wait 0 sync "
        "0\n(.|\n)*gave up waiting for 1 guest threads");
}

}  // namespace

namespace {

TEST(KernelDebugSwitch, OnByEnvironmentOrByAFileInTheCurrentFolder) {
    const char* name = "CORVALE_TEST_SWITCH_5f3a";
    unsetenv(name);
    std::string file = std::string(name) + ".txt";
    remove(file.c_str());
    EXPECT_FALSE(debug_switch_on(name));
    setenv(name, "", 1);
    EXPECT_TRUE(debug_switch_on(name));
    unsetenv(name);
    FILE* f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_TRUE(debug_switch_on(name));
    remove(file.c_str());
    EXPECT_FALSE(debug_switch_on(name));
}

// Once start-up names the data folder, the file is looked up there, wherever
// the current folder is.
TEST(KernelDebugSwitch, TheFileIsReadFromTheDataFolder) {
    const char* name = "CORVALE_TEST_SWITCH_8c21";
    unsetenv(name);
    TempDir data;
    std::string here = std::string(name) + ".txt";
    remove(here.c_str());
    debug_switch_folder_set(data.path.c_str());
    write_file(here, "");  // in the current folder only: not on
    EXPECT_FALSE(debug_switch_on(name));
    remove(here.c_str());
    write_file(data / here, "");
    EXPECT_TRUE(debug_switch_on(name));
    debug_switch_folder_set(nullptr);
    EXPECT_FALSE(debug_switch_on(name));
}

}  // namespace
