// Every kind of wait at a real game's thread count: 64 guest threads on the
// four cores lock guest mutexes, pass items through a condition variable,
// share a semaphore on address arbitration, pass a signal round a ring of
// events, sleep, yield, cancel each other's waits and change their
// priorities and cores, while the boot is stopped in the middle of it all
// (a reboot) and started again. Run under ThreadSanitizer too.
#include "kernel_test_util.h"

#include <array>
#include <string>

using namespace ktest;

namespace {

constexpr int THREADS = 64;
constexpr int KINDS = 5;
constexpr int RING = THREADS / KINDS + 1;
constexpr uint64_t MUTEXES = SCRATCH + 0x2000;  // four lock words
constexpr uint64_t QUEUE_LOCK = SCRATCH + 0x2100;
constexpr uint64_t QUEUE_COND = SCRATCH + 0x2104;
constexpr uint64_t SEM = SCRATCH + 0x2200;
constexpr uint64_t LISTS = SCRATCH + 0x3000;  // one handle-list word per thread
constexpr uint32_t SEM_SIZE = 3;

struct Boot {
    // Guarded by the guest mutexes (one per word), read after the stop.
    std::array<long, 4> shared_count{};
    std::array<std::array<long, 4>, THREADS> own_count{};
    long queued = 0, produced = 0, consumed = 0;  // under the queue mutex
    std::atomic<int> inside{0}, most_inside{0};
    std::array<KernelHandle, RING> ring_w{}, ring_r{};
    std::atomic<long> ring_passes{0};
    std::array<GuestThread*, THREADS> threads{};
    std::array<std::atomic<int>, THREADS> rounds{};
};

struct Seat {
    Boot* boot;
    int index;
};

Seat g_seats[THREADS];

void mutex_round(Boot* b, int i, uint32_t me) {
    int m = (i + b->rounds[i].load()) % 4;
    GuestMutex mutex{MUTEXES + 4 * (uint64_t)m};
    mutex.lock(me);
    b->shared_count[m]++;
    b->own_count[i][m]++;
    mutex.unlock(me);
}

void queue_round(Boot* b, int i, uint32_t me) {
    GuestMutex mutex{QUEUE_LOCK};
    mutex.lock(me);
    if (i % 2 == 0) {
        b->queued++;
        b->produced++;
        gsvc(0x1D, QUEUE_COND, 1);
    } else {
        while (b->queued == 0) {
            // A time-out (or a cancel) returns without the lock.
            if (gsvc(0x1C, QUEUE_LOCK, QUEUE_COND, me, 2000000).x0 != 0) mutex.lock(me);
        }
        b->queued--;
        b->consumed++;
    }
    mutex.unlock(me);
}

void semaphore_round(Boot* b) {
    Semaphore sem{SEM};
    sem.acquire();
    int n = ++b->inside;
    int m = b->most_inside.load();
    while (n > m && !b->most_inside.compare_exchange_weak(m, n)) {
    }
    gsvc(0x0B, 0);
    --b->inside;
    sem.release();
}

void ring_round(Boot* b, int i) {
    int slot = i / KINDS;
    word(LISTS)[i] = b->ring_r[slot];
    uint64_t r = gsvc(0x18, 0, LISTS + 4 * (uint64_t)i, 1, 1000000).x0;
    if (r == KERNEL_OK) {
        gsvc(0x12, b->ring_r[slot]);
        b->ring_passes++;
    }
    gsvc(0x11, b->ring_w[(slot + 1) % RING]);
}

void restless_round(Boot* b, int i, GuestThread* self) {
    int round = b->rounds[i].load();
    gsvc(0x0B, round % 2 ? 0 : 50000);
    // Cancel the wait of a ring thread, change priority and move core.
    GuestThread* victim = b->threads[(i + KINDS - 1) % THREADS];
    if (victim) gsvc(0x19, victim->handle);
    gsvc(0x0D, 0xFFFF8000, 40 + (uint64_t)(round % 5));
    if (round % 8 == 0) gsvc(0x0F, 0xFFFF8000, (uint64_t)-1, 1ull << ((self->id + (uint64_t)round) % 4));
}

void body_stress(GuestContext* ctx) {
    Seat* seat = (Seat*)(uintptr_t)ctx->x[0];
    Boot* b = seat->boot;
    int i = seat->index;
    GuestThread* self = kernel_current_thread();
    uint32_t me = self->handle;
    // Runs until the reboot unwinds it at a supervisor call.
    for (;;) {
        switch (i % KINDS) {
        case 0: mutex_round(b, i, me); break;
        case 1: queue_round(b, i, me); break;
        case 2: semaphore_round(b); break;
        case 3: ring_round(b, i); break;
        default: restless_round(b, i, self); break;
        }
        b->rounds[i]++;
        // Every round ends in a block of 1 ms (a wait on no handles), as a
        // game's threads do: the cores go by priority, so without idle time
        // the most urgent threads of a core would keep it from the others
        // for good. The reboot is noticed here at the latest.
        gsvc(0x18, 0, LISTS, 0, 1000000);
    }
}

class KernelStress : public KernelTest {
protected:
    // One boot: every thread started, each runs a few rounds, then the stop
    // catches them wherever they are.
    void run_boot(Boot& b) {
        for (uint64_t m = 0; m < 4; m++) *word(MUTEXES + 4 * m) = 0;
        *word(QUEUE_LOCK) = 0;
        *word(QUEUE_COND) = 0;
        *word(SEM) = SEM_SIZE;
        for (int r = 0; r < RING; r++) kernel_event_create_hle(&b.ring_w[r], &b.ring_r[r]);
        uint64_t entry = entry_of("test_stress", body_stress);
        for (int i = 0; i < THREADS; i++) {
            g_seats[i] = Seat{&b, i};
            b.threads[i] = kernel_thread_create(entry, (uint64_t)(uintptr_t)&g_seats[i], SCRATCH + 0x80000,
                                                40 + i % 5, i % 4);
        }
        for (GuestThread* t : b.threads) ASSERT_TRUE(kernel_thread_start(t));
        // A consumer may wait for a producer that has not come round yet:
        // the progress asked of every thread is small.
        bool ok = eventually([&] {
            for (int i = 0; i < THREADS; i++)
                if (b.rounds[i].load() < 3) return false;
            return true;
        });
        // A thread left behind while the others go round says which wait
        // passed it over.
        std::string behind;
        for (int i = 0; i < THREADS && !ok; i++)
            if (b.rounds[i].load() < 3)
                behind += " thread " + std::to_string(i) + " (kind " + std::to_string(i % KINDS) + ", call " +
                          std::to_string(b.threads[i]->last_svc & 0xFF) + ", wait kind " +
                          std::to_string(kernel_thread_wait_kind(b.threads[i])) + ")";
        ASSERT_TRUE(ok) << "behind:" << behind;
        ASSERT_EQ(kernel_stop_guest_threads(nullptr), 0);

        for (int m = 0; m < 4; m++) {
            long sum = 0;
            for (int i = 0; i < THREADS; i++) sum += b.own_count[i][m];
            EXPECT_EQ(b.shared_count[m], sum) << "mutex " << m;
        }
        EXPECT_EQ(b.produced - b.consumed, b.queued);
        EXPECT_GE(b.queued, 0);
        EXPECT_LE(b.most_inside.load(), (int)SEM_SIZE);
        EXPECT_GT(b.ring_passes.load(), 0);
        kernel_reset();
    }
};

TEST_F(KernelStress, SixtyFourThreadsOfEveryWaitKindSurviveARebootInTheMiddle) {
    for (int boot = 0; boot < 2; boot++) {
        Boot& b = fresh<Boot>();
        run_boot(b);
        if (HasFatalFailure()) return;
    }
}

}  // namespace
