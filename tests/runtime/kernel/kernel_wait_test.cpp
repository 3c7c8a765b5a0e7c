// Waiting and synchronisation: handle waits, cancel, lock and condition
// words, address arbitration, a guest-style mutex, condition variable and
// semaphore built on those calls, and the system tick.
#include "kernel_test_util.h"

#include <array>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <sys/resource.h>
#include <unistd.h>

#include "services/display_vsync.h"
#include "support/test_output.h"

using namespace ktest;

namespace {

class KernelWait : public KernelTest {};

constexpr uint64_t LIST = SCRATCH;            // handle lists
constexpr uint64_t LOCK = SCRATCH + 0x1000;   // lock words
constexpr uint64_t COND = SCRATCH + 0x1100;   // condition words
constexpr uint64_t ADDR = SCRATCH + 0x1200;   // arbitration words

void set_list(std::initializer_list<uint32_t> handles) {
    int i = 0;
    for (uint32_t h : handles) word(LIST)[i++] = h;
}

KernelEvent* signalled_event(KernelHandle* r) {
    KernelHandle w;
    KernelEvent* ev = kernel_event_create_hle(&w, r);
    kernel_lock();
    kernel_event_signal(&ev->head);
    kernel_unlock();
    return ev;
}

TEST_F(KernelWait, HandleWaitAnswers) {
    KernelHandle s1, s2, quiet_w, quiet;
    signalled_event(&s1);
    signalled_event(&s2);
    kernel_event_create_hle(&quiet_w, &quiet);
    struct Case {
        std::vector<uint32_t> handles;
        int64_t timeout;
        uint32_t result;
        uint32_t index;
    } cases[] = {
        {{}, 0, KERNEL_TIMED_OUT, 0xFFFFFFFF},
        {{}, 1000000, KERNEL_TIMED_OUT, 0xFFFFFFFF},
        {{s1, s2}, -1, KERNEL_OK, 0},
        {{quiet, s2}, -1, KERNEL_OK, 1},
        {{s1, 0x999}, -1, KERNEL_OK, 0},
        {{quiet, 0x999, s1}, -1, KERNEL_INVALID_HANDLE, 0xFFFFFFFF},
        {{quiet}, 0, KERNEL_TIMED_OUT, 0xFFFFFFFF},
        {{quiet}, 2000000, KERNEL_TIMED_OUT, 0xFFFFFFFF},
        {{0xFFFF8000u}, 0, KERNEL_INVALID_HANDLE, 0xFFFFFFFF},  // a host thread is no thread object
    };
    GuestContext ctx{};
    for (const Case& c : cases) {
        for (size_t i = 0; i < c.handles.size(); i++) word(LIST)[i] = c.handles[i];
        uint64_t start = plat_now_ns();
        Regs r = svc(&ctx, 0x18, 0, LIST, c.handles.size(), (uint64_t)c.timeout);
        EXPECT_EQ(r.x0, c.result) << c.handles.size() << " " << c.timeout;
        EXPECT_EQ(r.x1, c.index);
        if (c.result == KERNEL_TIMED_OUT) {
            EXPECT_GE(plat_now_ns() - start, (uint64_t)c.timeout);
        }
    }
}

struct Waiter {
    std::atomic<int> done{0};
    std::atomic<int> step{0};
    uint64_t results[4] = {};
    uint64_t index = 0;
    uint32_t handle = 0;
    uint32_t list_slot = 0;  // which word of its handle list a waiter uses, when several wait at once
};

Waiter* arg(GuestContext* ctx) { return (Waiter*)(uintptr_t)ctx->x[0]; }

void body_wait_event(GuestContext* ctx) {
    Waiter* w = arg(ctx);
    word(LIST + 0x80)[0] = w->handle;
    Regs r = gsvc(0x18, 0, LIST + 0x80, 1, (uint64_t)-1);
    w->results[0] = r.x0;
    w->index = r.x1;
    w->done = 1;
}

TEST_F(KernelWait, ASignalWakesAGuestWaiterAndAThreadExitWakesAHostWaiter) {
    KernelHandle wr, rd;
    KernelEvent* ev = kernel_event_create_hle(&wr, &rd);
    Waiter& w = fresh<Waiter>();
    w.handle = rd;
    GuestThread* t = spawn(entry_of("test_wait_event", body_wait_event), &w, 44, 0);
    ASSERT_TRUE(eventually([&] { return t->in_sync_wait == 1; }));
    kernel_lock();
    kernel_event_signal(&ev->head);
    kernel_unlock();
    // The host thread waits on the guest thread's handle until it exits.
    GuestContext ctx{};
    set_list({t->handle});
    Regs r = svc(&ctx, 0x18, 0, LIST, 1, (uint64_t)-1);
    EXPECT_EQ(r.x0, 0u);
    EXPECT_EQ(r.x1, 0u);
    EXPECT_EQ(w.done.load(), 1);
    EXPECT_EQ(w.results[0], 0u);
    EXPECT_EQ(w.index, 0u);
}

void body_cancel(GuestContext* ctx) {
    Waiter* w = arg(ctx);
    word(LIST + 0x80)[0] = w->handle;
    // A pending cancel survives a wait that finds a signalled handle...
    gsvc(0x19, 0xFFFF8000);
    word(LIST + 0x90)[0] = (uint32_t)(uintptr_t)w->results[3];
    w->results[0] = gsvc(0x18, 0, LIST + 0x90, 1, (uint64_t)-1).x0;
    // ...and is consumed by the next one that finds nothing.
    w->results[1] = gsvc(0x18, 0, LIST + 0x80, 1, (uint64_t)-1).x0;
    w->results[2] = gsvc(0x18, 0, LIST + 0x80, 1, 1000000).x0;
    w->done = 1;
}

// Waits for the event, then stays (without any kernel call, so that its exit
// wakes nobody) until the test lets it go. Waiters on other cores run at the
// same time, so each has its own handle-list word.
void body_wait_event_then_stay(GuestContext* ctx) {
    Waiter* w = arg(ctx);
    const uint64_t list = LIST + 0x80 + 4 * (uint64_t)w->list_slot;
    word(list)[0] = w->handle;
    w->results[0] = gsvc(0x18, 0, list, 1, (uint64_t)-1).x0;
    w->done = 1;
    while (w->step.load() == 0 && !kernel_rebooting()) plat_sleep_until_ns(plat_now_ns() + 1000000);
}

// One signal wakes every thread waiting on the event.
TEST_F(KernelWait, ASignalWakesEveryWaiterOfTheEvent) {
    KernelHandle wr, rd;
    KernelEvent* ev = kernel_event_create_hle(&wr, &rd);
    Waiter& a = fresh<Waiter>();
    Waiter& b = fresh<Waiter>();
    a.handle = b.handle = rd;
    b.list_slot = 1;
    GuestThread* ta = spawn(entry_of("test_wait_stay", body_wait_event_then_stay), &a, 44, 0);
    GuestThread* tb = spawn(entry_of("test_wait_stay", body_wait_event_then_stay), &b, 44, 1);
    ASSERT_TRUE(eventually([&] { return ta->in_sync_wait == 1 && tb->in_sync_wait == 1; }));
    kernel_lock();
    kernel_event_signal(&ev->head);
    kernel_unlock();
    EXPECT_TRUE(eventually([&] { return a.done.load() == 1 && b.done.load() == 1; }));
    EXPECT_EQ(a.results[0], 0u);
    EXPECT_EQ(b.results[0], 0u);
    a.step = b.step = 1;
}

struct ListWaiter {
    Waiter w;
    uint32_t handles[3] = {};
    uint64_t list = 0;
};

void body_wait_list(GuestContext* ctx) {
    ListWaiter* l = (ListWaiter*)(uintptr_t)ctx->x[0];
    for (int i = 0; i < 3; i++) word(l->list)[i] = l->handles[i];
    Regs r = gsvc(0x18, 0, l->list, 3, (uint64_t)-1);
    l->w.results[0] = r.x0;
    l->w.index = r.x1;
    l->w.done = 1;
}

// A thread blocked on several handles (an event and a timer, say) wakes on a
// signal of any of them, wherever it stands in the list.
TEST_F(KernelWait, ASignalOfAnyHandleInTheListWakesTheWaiter) {
    for (uint32_t slot = 0; slot < 3; slot++) {
        SCOPED_TRACE(slot);
        KernelEvent* events[3];
        ListWaiter& l = fresh<ListWaiter>();
        for (int i = 0; i < 3; i++) {
            KernelHandle wr;
            events[i] = kernel_event_create_hle(&wr, &l.handles[i]);
        }
        l.list = LIST + 0x200 + 0x10 * slot;
        GuestThread* t = spawn(entry_of("test_wait_list", body_wait_list), &l, 44, 0);
        ASSERT_TRUE(eventually([&] { return t->in_sync_wait == 1; }));
        kernel_lock();
        kernel_event_signal(&events[slot]->head);
        kernel_unlock();
        ASSERT_TRUE(eventually([&] { return l.w.done.load() == 1; }));
        EXPECT_EQ(l.w.results[0], 0u);
        EXPECT_EQ(l.w.index, slot);
        ASSERT_TRUE(exited(t));
    }
}

// Times the calling host thread has blocked so far.
long blocks_so_far() {
    rusage ru;
    getrusage(RUSAGE_THREAD, &ru);
    return ru.ru_nvcsw;
}

struct QuietWaiter {
    Waiter w;
    std::atomic<long> blocks{-1};
};

void body_wait_counting_blocks(GuestContext* ctx) {
    QuietWaiter* q = (QuietWaiter*)(uintptr_t)ctx->x[0];
    word(LIST + 0x100)[0] = q->w.handle;
    long first = blocks_so_far();
    q->w.results[0] = gsvc(0x18, 0, LIST + 0x100, 1, (uint64_t)-1).x0;
    q->blocks = blocks_so_far() - first;
    q->w.done = 1;
}

void body_wait_go(GuestContext* ctx) {
    Waiter* w = arg(ctx);
    while (w->step.load() == 0 && !kernel_rebooting()) plat_sleep_until_ns(plat_now_ns() + 1000000);
}

// A signal wakes only the threads waiting on the signalled object: a waiter
// on one object sleeps through 200 signals of another, whichever kind of
// object it waits on (an event, or a thread's exit).
TEST_F(KernelWait, SignalsOfOtherObjectsLeaveAWaiterAsleep) {
    KernelHandle noise_w, noise_r;
    KernelEvent* noise = kernel_event_create_hle(&noise_w, &noise_r);
    for (int kind = 0; kind < 2; kind++) {
        KernelHandle wr = 0, rd = 0;
        KernelEvent* ev = nullptr;
        Waiter& exiting = fresh<Waiter>();
        GuestThread* target = nullptr;
        QuietWaiter& q = fresh<QuietWaiter>();
        if (kind == 0) {
            ev = kernel_event_create_hle(&wr, &rd);
            q.w.handle = rd;
        } else {
            target = spawn(entry_of("test_wait_go", body_wait_go), &exiting, 44, 2);
            q.w.handle = target->handle;
        }
        GuestThread* t = spawn(entry_of("test_wait_counting", body_wait_counting_blocks), &q, 44, 1);
        ASSERT_TRUE(eventually([&] { return t->in_sync_wait == 1; })) << kind;
        for (int i = 0; i < 200; i++) {
            kernel_lock();
            kernel_event_signal(&noise->head);
            noise->head.signaled = 0;
            kernel_unlock();
            plat_sleep_until_ns(plat_now_ns() + 200000);  // room for a woken waiter to block again
        }
        EXPECT_EQ(q.w.done.load(), 0) << kind;
        if (kind == 0) {
            kernel_lock();
            kernel_event_signal(&ev->head);
            kernel_unlock();
        } else {
            exiting.step = 1;
        }
        ASSERT_TRUE(eventually([&] { return q.w.done.load() == 1; })) << kind;
        EXPECT_EQ(q.w.results[0], 0u) << kind;
        // Parked once for the wait, perhaps once more for its core: a waiter
        // woken by every signal would have blocked about 200 times.
        EXPECT_LT(q.blocks.load(), 20) << kind;
    }
}

// Time-outs are kept from the first call, whatever wakes the waiter meanwhile:
// a storm of unrelated signals (another event, and the waiter's own wake-up)
// never stretches a 100 ms wait past a bound well above it.
struct StormWait {
    Waiter w;
    uint32_t quiet = 0;
    int kind = 0;  // 0 handles, 1 condition word, 2 address
    uint64_t took_ns = 0;
};

void body_storm_wait(GuestContext* ctx) {
    StormWait* s = (StormWait*)(uintptr_t)ctx->x[0];
    const int64_t timeout = 100000000;
    uint64_t start = plat_now_ns();
    if (s->kind == 0) {
        word(LIST + 0xC0)[0] = s->quiet;
        s->w.results[0] = gsvc(0x18, 0, LIST + 0xC0, 1, (uint64_t)timeout).x0;
    } else if (s->kind == 1) {
        *word(LOCK + 0x40) = kernel_current_thread()->handle;
        s->w.results[0] = gsvc(0x1C, LOCK + 0x40, COND + 0x40, kernel_current_thread()->handle, (uint64_t)timeout).x0;
    } else {
        *word(ADDR + 0x40) = 1;
        s->w.results[0] = gsvc(0x34, ADDR + 0x40, 2, 1, (uint64_t)timeout).x0;
    }
    s->took_ns = plat_now_ns() - start;
    s->w.done = 1;
}

TEST_F(KernelWait, TimeOutsHoldUnderAStormOfUnrelatedSignals) {
    KernelHandle quiet_w, quiet, other_w, other;
    kernel_event_create_hle(&quiet_w, &quiet);
    KernelEvent* noise = kernel_event_create_hle(&other_w, &other);
    for (int kind = 0; kind < 3; kind++) {
        StormWait& s = fresh<StormWait>();
        s.quiet = quiet;
        s.kind = kind;
        GuestThread* t = spawn(entry_of("test_storm_wait", body_storm_wait), &s, 44, kind);
        // The storm lasts 3 s at most: a wait that restarts its time-out on
        // every wake ends only after it, past the bound.
        uint64_t storm_end = plat_now_ns() + 3000000000ull;
        while (!s.w.done.load() && plat_now_ns() < storm_end) {
            kernel_lock();
            kernel_event_signal(&noise->head);
            noise->head.signaled = 0;
            kernel_thread_wake(t);
            kernel_unlock();
            plat_sleep_until_ns(plat_now_ns() + 500000);
        }
        ASSERT_TRUE(eventually([&] { return s.w.done.load() == 1; })) << kind;
        EXPECT_EQ(s.w.results[0], KERNEL_TIMED_OUT) << kind;
        EXPECT_GE(s.took_ns, 100000000u) << kind;
        EXPECT_LT(s.took_ns, 1500000000u) << kind;
    }
}

TEST_F(KernelWait, ACancelEndsTheNextUnsatisfiedWaitOnce) {
    KernelHandle wr, quiet, sig;
    kernel_event_create_hle(&wr, &quiet);
    signalled_event(&sig);
    Waiter& w = fresh<Waiter>();
    w.handle = quiet;
    w.results[3] = sig;
    GuestThread* t = spawn(entry_of("test_cancel", body_cancel), &w, 44, 0);
    ASSERT_TRUE(exited(t));
    EXPECT_EQ(w.results[0], KERNEL_OK);
    EXPECT_EQ(w.results[1], KERNEL_CANCELLED);
    EXPECT_EQ(w.results[2], KERNEL_TIMED_OUT);
}

void body_block_then_cancelled(GuestContext* ctx) {
    Waiter* w = arg(ctx);
    word(LIST + 0x80)[0] = w->handle;
    w->results[0] = gsvc(0x18, 0, LIST + 0x80, 1, (uint64_t)-1).x0;
    w->done = 1;
}

TEST_F(KernelWait, ACancelFromAnotherThreadWakesABlockedWait) {
    KernelHandle wr, quiet;
    kernel_event_create_hle(&wr, &quiet);
    Waiter& w = fresh<Waiter>();
    w.handle = quiet;
    GuestThread* t = spawn(entry_of("test_block_cancel", body_block_then_cancelled), &w, 44, 0);
    ASSERT_TRUE(eventually([&] { return t->in_sync_wait == 1; }));
    GuestContext ctx{};
    EXPECT_EQ(svc(&ctx, 0x19, t->handle).x0, 0u);
    ASSERT_TRUE(exited(t));
    EXPECT_EQ(w.results[0], KERNEL_CANCELLED);
}

// ---- Lock words ----

void body_lock_waiter(GuestContext* ctx) {
    Waiter* w = arg(ctx);
    w->results[0] = gsvc(0x1A, 0x300, LOCK, kernel_current_thread()->handle).x0;
    // The lock word now names this thread.
    w->results[1] = *word(LOCK);
    w->done = 1;
}

TEST_F(KernelWait, UnlockHandsTheLockToTheMostUrgentWaiter) {
    GuestContext ctx{};
    // A word that no longer says "owner 0x300 with waiters" answers at once.
    *word(LOCK) = 0x300;
    EXPECT_EQ(svc(&ctx, 0x1A, 0x300, LOCK, 0x301).x0, 0u);

    *word(LOCK) = 0x300 | BIT;
    Waiter& slow = fresh<Waiter>();
    Waiter& urgent = fresh<Waiter>();
    GuestThread* a = spawn(entry_of("test_lock_waiter", body_lock_waiter), &slow, 40, 1);
    GuestThread* b = spawn(entry_of("test_lock_waiter", body_lock_waiter), &urgent, 20, 2);
    ASSERT_TRUE(eventually([&] { return kernel_thread_wait_kind(a) == 1 && kernel_thread_wait_kind(b) == 1; }));
    EXPECT_EQ(svc(&ctx, 0x1B, LOCK).x0, 0u);
    EXPECT_EQ(*word(LOCK), b->handle | BIT);  // two waiters: the bit stays
    ASSERT_TRUE(exited(b));
    EXPECT_EQ(urgent.results[0], 0u);
    EXPECT_EQ(urgent.results[1], b->handle | BIT);
    EXPECT_EQ(slow.done.load(), 0);
    EXPECT_EQ(svc(&ctx, 0x1B, LOCK).x0, 0u);
    EXPECT_EQ(*word(LOCK), a->handle);  // the last waiter: no bit
    ASSERT_TRUE(exited(a));
    EXPECT_EQ(slow.results[0], 0u);
    EXPECT_EQ(svc(&ctx, 0x1B, LOCK).x0, 0u);
    EXPECT_EQ(*word(LOCK), 0u);
}

// Waiters of equal priority get the lock in the order they queued: a thread
// that waits longest is never passed over for ever by newcomers.
TEST_F(KernelWait, EqualWaitersGetTheLockInTheOrderTheyQueued) {
    *word(LOCK) = 0x300 | BIT;
    std::array<Waiter, 3>& w = fresh<std::array<Waiter, 3>>();
    GuestThread* t[3];
    for (int i = 0; i < 3; i++) {  // queued one after the other
        t[i] = spawn(entry_of("test_lock_waiter", body_lock_waiter), &w[i], 44, i + 1);
        ASSERT_TRUE(eventually([&] { return kernel_thread_wait_kind(t[i]) == 1; }));
    }
    GuestContext ctx{};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(svc(&ctx, 0x1B, LOCK).x0, 0u);
        EXPECT_EQ(*word(LOCK), t[i]->handle | (i < 2 ? BIT : 0u)) << "unlock " << i;
        ASSERT_TRUE(exited(t[i]));
        for (int j = i + 1; j < 3; j++) EXPECT_EQ(w[j].done.load(), 0) << "unlock " << i;
    }
}

TEST_F(KernelWait, ACancelledLockWaitAnswersZero) {
    *word(LOCK) = 0x300 | BIT;
    Waiter& w = fresh<Waiter>();
    GuestThread* t = spawn(entry_of("test_lock_waiter", body_lock_waiter), &w, 40, 1);
    ASSERT_TRUE(eventually([&] { return kernel_thread_wait_kind(t) == 1; }));
    GuestContext ctx{};
    EXPECT_EQ(svc(&ctx, 0x19, t->handle).x0, 0u);
    ASSERT_TRUE(exited(t));
    EXPECT_EQ(w.results[0], 0u);
    EXPECT_EQ(*word(LOCK), 0x300 | BIT);  // the lock was not handed over
}

// ---- Condition words ----

void body_cond_waiter(GuestContext* ctx) {
    Waiter* w = arg(ctx);
    uint32_t me = kernel_current_thread()->handle;
    *word(LOCK) = me;  // owns the lock
    w->step = 1;
    w->results[0] = gsvc(0x1C, LOCK, COND, me, (uint64_t)-1).x0;
    w->results[1] = *word(LOCK);
    w->done = 1;
}

TEST_F(KernelWait, ASignalWhileTheLockIsHeldTurnsTheWaiterIntoALockWaiter) {
    Waiter& w = fresh<Waiter>();
    GuestThread* t = spawn(entry_of("test_cond_waiter", body_cond_waiter), &w, 44, 0);
    ASSERT_TRUE(eventually([&] { return kernel_thread_wait_kind(t) == 2; }));
    EXPECT_EQ(*word(COND), 1u);
    EXPECT_EQ(*word(LOCK), 0u);  // released by the wait
    *word(LOCK) = 0x555;         // someone else takes the lock
    GuestContext ctx{};
    EXPECT_EQ(svc(&ctx, 0x1D, COND, 1).x0, 0u);
    EXPECT_EQ(*word(LOCK), 0x555 | BIT);
    EXPECT_EQ(*word(COND), 0u);
    kernel_lock();
    EXPECT_EQ(kernel_thread_wait_kind(t), 1);
    EXPECT_EQ(t->wait_address, LOCK);
    kernel_unlock();
    EXPECT_EQ(w.done.load(), 0);
    EXPECT_EQ(svc(&ctx, 0x1B, LOCK).x0, 0u);
    ASSERT_TRUE(exited(t));
    EXPECT_EQ(w.results[0], 0u);
    EXPECT_EQ(w.results[1], t->handle);
}

TEST_F(KernelWait, ASignalWithTheLockFreeHandsItOverDirectly) {
    Waiter& w = fresh<Waiter>();
    GuestThread* t = spawn(entry_of("test_cond_waiter", body_cond_waiter), &w, 44, 0);
    ASSERT_TRUE(eventually([&] { return kernel_thread_wait_kind(t) == 2; }));
    GuestContext ctx{};
    EXPECT_EQ(svc(&ctx, 0x1D, COND, (uint64_t)-1).x0, 0u);
    ASSERT_TRUE(exited(t));
    EXPECT_EQ(w.results[0], 0u);
    EXPECT_EQ(w.results[1], t->handle);
    EXPECT_EQ(*word(COND), 0u);
}

void body_cond_timeout(GuestContext* ctx) {
    Waiter* w = arg(ctx);
    uint32_t me = kernel_current_thread()->handle;
    *word(LOCK + 8) = me;
    w->results[0] = gsvc(0x1C, LOCK + 8, COND + 8, me, 1000000).x0;
    w->results[1] = *word(LOCK + 8);
}

TEST_F(KernelWait, AConditionWaitTimesOutWithoutTheLock) {
    Waiter& w = fresh<Waiter>();
    GuestThread* t = spawn(entry_of("test_cond_timeout", body_cond_timeout), &w, 44, 0);
    ASSERT_TRUE(exited(t));
    EXPECT_EQ(w.results[0], KERNEL_TIMED_OUT);
    EXPECT_EQ(w.results[1], 0u);
}

// ---- Address arbitration ----

TEST_F(KernelWait, AddressTestsWithoutWaiting) {
    struct Case {
        uint32_t number, type;
        int32_t word_before, value;
        uint32_t result;
        int32_t word_after;
    } cases[] = {
        {0x34, 0, 5, 6, KERNEL_TIMED_OUT, 5},      {0x34, 0, 6, 6, KERNEL_INVALID_STATE, 6},
        {0x34, 0, -3, -2, KERNEL_TIMED_OUT, -3},   {0x34, 1, 5, 6, KERNEL_TIMED_OUT, 4},
        {0x34, 1, 5, 5, KERNEL_INVALID_STATE, 5},  {0x34, 2, 7, 7, KERNEL_TIMED_OUT, 7},
        {0x34, 2, 7, 8, KERNEL_INVALID_STATE, 7},  {0x34, 3, 7, 7, KERNEL_UNKNOWN_VALUE, 7},
        {0x35, 0, 9, 0, KERNEL_OK, 9},             {0x35, 1, 9, 9, KERNEL_OK, 10},
        {0x35, 1, 9, 8, KERNEL_INVALID_STATE, 9},  {0x35, 2, 9, 9, KERNEL_OK, 10},
        {0x35, 2, 9, 1, KERNEL_INVALID_STATE, 9},  {0x35, 7, 9, 9, KERNEL_UNKNOWN_VALUE, 9},
    };
    GuestContext ctx{};
    for (const Case& c : cases) {
        *word(ADDR) = (uint32_t)c.word_before;
        // Waits here use a time-out of 0; signals wake nobody.
        Regs r = svc(&ctx, c.number, ADDR, c.type, (uint32_t)c.value, c.number == 0x34 ? 0 : 1);
        EXPECT_EQ(r.x0, c.result) << std::hex << c.number << " type " << c.type << " value " << c.value;
        EXPECT_EQ((int32_t)*word(ADDR), c.word_after) << std::hex << c.number << " type " << c.type;
    }
}

void body_address_waiter(GuestContext* ctx) {
    Waiter* w = arg(ctx);
    w->results[0] = gsvc(0x34, ADDR + 16, 2, 50, (uint64_t)-1).x0;
    w->done = 1;
}

TEST_F(KernelWait, SignalAndModifyByWaiterCountWakesCountWaiters) {
    *word(ADDR + 16) = 50;
    std::array<Waiter, 3>& w = fresh<std::array<Waiter, 3>>();
    GuestThread* t[3];
    for (int i = 0; i < 3; i++) {  // queued one after the other
        t[i] = spawn(entry_of("test_addr_waiter", body_address_waiter), &w[i], 44, i);
        ASSERT_TRUE(eventually([&] { return kernel_thread_wait_kind(t[i]) == 3; }));
    }
    GuestContext ctx{};
    // Three waiters, count 2: the word stays (value + 0) and two wake.
    EXPECT_EQ(svc(&ctx, 0x35, ADDR + 16, 2, 50, 2).x0, 0u);
    EXPECT_EQ(*word(ADDR + 16), 50u);
    ASSERT_TRUE(eventually([&] { return (w[0].done + w[1].done + w[2].done) == 2; }));
    // The last queued are woken first: the first thread still waits.
    EXPECT_EQ(w[0].done.load(), 0);
    // One waiter left and count 1: value - 1.
    EXPECT_EQ(svc(&ctx, 0x35, ADDR + 16, 2, 50, 1).x0, 0u);
    EXPECT_EQ(*word(ADDR + 16), 49u);
    ASSERT_TRUE(exited(t[0]));
    // No waiter: value + 1.
    EXPECT_EQ(svc(&ctx, 0x35, ADDR + 16, 2, 49, 1).x0, 0u);
    EXPECT_EQ(*word(ADDR + 16), 50u);
    for (Waiter& x : w) EXPECT_EQ(x.results[0], 0u);
}

// ---- A guest-style mutex and condition variable on the calls ----

struct Hammer {
    GuestMutex mutex{LOCK + 0x40};
    uint64_t cond = COND + 0x40;
    long counter = 0;  // guarded by the guest mutex only
    int finished = 0;
    int released = 0;
};

void body_hammer(GuestContext* ctx) {
    Hammer* h = (Hammer*)(uintptr_t)ctx->x[0];
    uint32_t me = kernel_current_thread()->handle;
    for (int i = 0; i < 10000; i++) {
        h->mutex.lock(me);
        h->counter++;
        h->mutex.unlock(me);
    }
    // A barrier on the condition variable: the last one wakes the others.
    h->mutex.lock(me);
    h->finished++;
    if (h->finished == 8) {
        gsvc(0x1D, h->cond, (uint64_t)-1);
    } else {
        while (h->finished < 8) {
            uint64_t r = gsvc(0x1C, h->mutex.word, h->cond, me, (uint64_t)-1).x0;
            if (r != 0) h->mutex.lock(me);
        }
    }
    h->released++;
    h->mutex.unlock(me);
}

TEST_F(KernelWait, EightThreadsCountExactlyUnderAGuestMutex) {
    Hammer& h = fresh<Hammer>();
    GuestThread* t[8];
    for (int i = 0; i < 8; i++)
        t[i] = spawn(entry_of("test_hammer", body_hammer), &h, 40 + (i % 3), i % 4);
    for (GuestThread* x : t) ASSERT_TRUE(exited(x));
    EXPECT_EQ(h.counter, 80000);
    EXPECT_EQ(h.released, 8);
    EXPECT_EQ(*word(h.mutex.word), 0u);
}

// ---- A semaphore on wait-for-address and signal-to-address ----

struct SemTest {
    Semaphore sem{ADDR + 0x80};
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    std::atomic<int> passes{0};
};

void body_sem_user(GuestContext* ctx) {
    SemTest* s = (SemTest*)(uintptr_t)ctx->x[0];
    for (int i = 0; i < 500; i++) {
        s->sem.acquire();
        int n = ++s->inside;
        int m = s->most.load();
        while (n > m && !s->most.compare_exchange_weak(m, n)) {
        }
        if (i % 50 == 0) gsvc(0x0B, 0);  // yield inside now and then
        --s->inside;
        s->passes++;
        s->sem.release();
    }
}

TEST_F(KernelWait, ASemaphoreOfTwoAdmitsAtMostTwo) {
    SemTest& s = fresh<SemTest>();
    *word(s.sem.count) = 2;
    GuestThread* t[6];
    for (int i = 0; i < 6; i++) t[i] = spawn(entry_of("test_sem", body_sem_user), &s, 44, -1);
    for (GuestThread* x : t) ASSERT_TRUE(exited(x));
    EXPECT_EQ(s.passes.load(), 3000);
    EXPECT_LE(s.most.load(), 2);
    EXPECT_GE(s.most.load(), 1);
    EXPECT_EQ(*word(s.sem.count), 2u);
}

// ---- The system tick ----

// The rate is measured against the host's own monotonic clock (read here
// directly, not through the runtime) over 50 ms.
TEST_F(KernelWait, TheTickRunsAt19200000PerSecondOfTheHostClock) {
    auto host_ns = [] {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
    };
    GuestContext ctx{};
    // A pause between two readings skews one measurement: the best of three.
    double best = 0;
    for (int i = 0; i < 3; i++) {
        uint64_t h0 = host_ns();
        uint64_t t0 = svc(&ctx, 0x1E).x0;
        usleep(50000);
        uint64_t t1 = rt_ticks();
        uint64_t h1 = host_ns();
        double rate = (double)(t1 - t0) * 1e9 / (double)(h1 - h0);
        if (std::abs(rate - 19200000.0) < std::abs(best - 19200000.0)) best = rate;
    }
    EXPECT_GT(best, 19200000.0 * 0.99);
    EXPECT_LT(best, 19200000.0 * 1.01);
}

TEST_F(KernelWait, TheTickScaleMultipliesTheClock) {
    EXPECT_EXIT(
        {
            setenv("QUINTREL_TICK_SCALE", "2.5", 1);
            uint64_t before = plat_now_ns();
            uint64_t tick = rt_ticks();
            uint64_t after = plat_now_ns();
            auto ticks_of = [](uint64_t ns) { return (uint64_t)((unsigned __int128)(ns * 5 / 2) * 192 / 10000); };
            exit(tick >= ticks_of(before) - 1 && tick <= ticks_of(after) + 1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace

namespace {

TEST_F(KernelWait, TheFirstTwoWaitsOnTheVsyncEventAreReported) {
    EXPECT_EXIT(
        {
            setenv("QUINTREL_VSYNC_BT", "1", 1);
            KernelHandle vsync = vi_vsync_event_acquire();
            KernelHandle other_w;
            KernelHandle other;
            kernel_event_create_hle(&other_w, &other);
            GuestContext ctx{};
            ctx.x[30] = 0x7000002222;
            testing::internal::CaptureStderr();
            set_list({other});
            svc(&ctx, 0x18, 0, LIST, 1, 0);
            set_list({other, vsync});
            for (int i = 0; i < 3; i++) {
                ctx.x[30] = 0x7000002222;
                svc(&ctx, 0x18, 0, LIST, 2, 0);
            }
            std::string err = testing::internal::GetCapturedStderr();
            int n = count_of(err, "[vsync-bt] wait on vsync (2 handles, timeout 0) lr 7000002222:\n");
            exit(n == 2 && count_of(err, "[vsync-bt]") == 2 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
