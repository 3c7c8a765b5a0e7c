// Costs of the kernel's hot paths on real guest threads: an uncontended lock
// and unlock of a guest mutex word through the supervisor calls (with 4 and
// with 60 threads in the boot, every other thread alive and waiting), the
// same pairs on independent words from 1, 2 and 4 cores at once (the
// throughput should grow with the cores), two threads contending for one
// guest mutex, and a core hand-over between two threads of different
// priority on one core with 0, 8 and 58 other threads waiting on other
// events, side by side with a plain condition-variable ping-pong between two
// host threads (the floor a hand-over is measured against).
#include <benchmark/benchmark.h>

#include <atomic>
#include <pthread.h>
#include <sys/resource.h>
#include <sched.h>
#include <thread>

#include "bench_guest.h"
#include "cpu/dispatch.h"
#include "kernel/kernel.h"
#include "platform/plat.h"

namespace {

constexpr uint64_t SCRATCH = GUEST_STACK_BASE + 0x100000;
constexpr uint64_t LOCK_WORD = SCRATCH;
constexpr uint64_t LISTS = SCRATCH + 0x100;
constexpr uint32_t OTHER_OWNER = 0x999;

uint64_t svc(uint32_t number, uint64_t a0 = 0, uint64_t a1 = 0, uint64_t a2 = 0, uint64_t a3 = 0) {
    GuestContext* ctx = kernel_current_context();
    ctx->x[0] = a0;
    ctx->x[1] = a1;
    ctx->x[2] = a2;
    ctx->x[3] = a3;
    rt_svc(ctx, number, 0x7000001000);
    return ctx->x[0];
}

uint32_t* word(uint64_t address) { return (uint32_t*)(uintptr_t)address; }

void run_on_guest(benchmark::State& state, const char* name, HleFn body, int32_t priority) {
    bench_run_on_guest(state, name, body, priority, SCRATCH + 0x80000, LISTS);
}

void body_mutex(GuestContext* ctx) {
    benchmark::State& state = *(benchmark::State*)(uintptr_t)ctx->x[0];
    uint32_t me = kernel_current_thread()->handle;
    for (auto _ : state) {
        // The word names another owner without waiters: the lock call
        // answers at once (the guest retries in user space), and the unlock
        // call, finding no waiter, frees the word.
        *word(LOCK_WORD) = OTHER_OWNER;
        svc(0x1A, OTHER_OWNER, LOCK_WORD, me);
        svc(0x1B, LOCK_WORD);
    }
}

// Threads that only wait, each on its own event that is never signalled, so
// that the boot has more threads, all alive.
constexpr uint64_t IDLE_LISTS = SCRATCH + 0x400;  // one handle-list word per idle thread
KernelHandle g_idle_events[64];

void body_idle(GuestContext* ctx) {
    uint64_t i = ctx->x[0];
    *word(IDLE_LISTS + 4 * i) = g_idle_events[i];
    svc(0x18, 0, IDLE_LISTS + 4 * i, 1, (uint64_t)-1);
}

// Starts count idle threads spread over the cores and returns when every
// one of them is in its wait.
bool start_idle_threads(int count) {
    uint64_t idle = hle_stub_register("bench_idle", body_idle);
    GuestThread* threads[64];
    for (int i = 0; i < count; i++) {
        KernelHandle w;
        kernel_event_create_hle(&w, &g_idle_events[i]);
        threads[i] = kernel_thread_create(idle, (uint64_t)i, SCRATCH + 0x70000, 44, i % 4);
        if (!kernel_thread_start(threads[i])) return false;
    }
    for (int tries = 0; tries < 20000; tries++) {
        int waiting = 0;
        kernel_lock();
        for (int i = 0; i < count; i++) waiting += threads[i]->in_sync_wait && !threads[i]->exited;
        kernel_unlock();
        if (waiting == count) return true;
        plat_sleep_until_ns(plat_now_ns() + 500000);
    }
    return false;
}

void BM_GuestMutexLockUnlockThroughCalls(benchmark::State& state) {
    plat_reserve_guest(GUEST_RANGE_START, GUEST_RANGE_END);
    if (!start_idle_threads((int)state.range(0) - 1)) {
        state.SkipWithError("the idle threads did not all reach their wait");
        kernel_stop_guest_threads(nullptr);
        kernel_reset();
        return;
    }
    run_on_guest(state, "bench_mutex", body_mutex, 44);
}
BENCHMARK(BM_GuestMutexLockUnlockThroughCalls)->Arg(4)->Arg(60)->UseRealTime();

// Lock and unlock pairs through the calls on independent words, one thread
// per core on range(0) cores at once. The threads run all along; each timed
// round counts the pairs all of them made in 50 ms of wall time, so a thread
// the host runs late lowers the count but stalls nobody.
constexpr uint64_t PARALLEL_WORDS = SCRATCH + 0x2000;  // 64 bytes apart: separate buckets
struct alignas(64) PairCount {
    std::atomic<long> n{0};
};
struct ParallelPairs {
    PairCount count[4];
    std::atomic<int> running{0};
    std::atomic<bool> stop{false};
};
ParallelPairs g_parallel;

void body_parallel_pairs(GuestContext* ctx) {
    uint64_t c = ctx->x[0];
    uint64_t at = PARALLEL_WORDS + 64 * c;
    uint32_t me = kernel_current_thread()->handle;
    g_parallel.running.fetch_add(1);
    while (!g_parallel.stop.load(std::memory_order_relaxed)) {
        *word(at) = OTHER_OWNER;
        svc(0x1A, OTHER_OWNER, at, me);
        svc(0x1B, at);
        g_parallel.count[c].n.fetch_add(1, std::memory_order_relaxed);
    }
}

long parallel_pairs_so_far(int cores) {
    long sum = 0;
    for (int c = 0; c < cores; c++) sum += g_parallel.count[c].n.load(std::memory_order_relaxed);
    return sum;
}

void BM_IndependentMutexPairsOnCores(benchmark::State& state) {
    plat_reserve_guest(GUEST_RANGE_START, GUEST_RANGE_END);
    int cores = (int)state.range(0);
    g_parallel.running = 0;
    g_parallel.stop = false;
    uint64_t entry = hle_stub_register("bench_parallel_pairs", body_parallel_pairs);
    for (int c = 0; c < cores; c++)
        kernel_thread_start(kernel_thread_create(entry, (uint64_t)c, SCRATCH + 0x60000, 44, c));
    while (g_parallel.running.load() < cores) sched_yield();
    long pairs = 0;
    for (auto _ : state) {
        long before = parallel_pairs_so_far(cores);
        plat_sleep_until_ns(plat_now_ns() + 50000000);
        pairs += parallel_pairs_so_far(cores) - before;
    }
    g_parallel.stop = true;
    kernel_stop_guest_threads(nullptr);
    kernel_reset();
    for (PairCount& c : g_parallel.count) c.n = 0;
    state.SetItemsProcessed(pairs);
}
BENCHMARK(BM_IndependentMutexPairsOnCores)->Arg(1)->Arg(2)->Arg(4)->UseRealTime()->Iterations(20);

// A guest mutex as the game's SDK builds it on the lock word: an atomic
// take, else the waiters bit and the arbitrate-lock call; an atomic release,
// else the arbitrate-unlock call.
constexpr uint32_t WAITERS = 0x40000000;
void guest_lock(uint64_t at, uint32_t me) {
    for (;;) {
        uint32_t cur = 0;
        if (__atomic_compare_exchange_n(word(at), &cur, me, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return;
        if (!(cur & WAITERS) &&
            !__atomic_compare_exchange_n(word(at), &cur, cur | WAITERS, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
            continue;
        svc(0x1A, cur & ~WAITERS, at, me);
        if ((__atomic_load_n(word(at), __ATOMIC_ACQUIRE) & ~WAITERS) == me) return;
    }
}
void guest_unlock(uint64_t at, uint32_t me) {
    uint32_t cur = me;
    if (__atomic_compare_exchange_n(word(at), &cur, 0u, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED)) return;
    svc(0x1B, at);
}

constexpr uint64_t CONTENDED_WORD = SCRATCH + 0x40;
std::atomic<int> g_contender_stop{0};
long g_contended_count = 0;  // guarded by the guest mutex

void body_contender(GuestContext*) {
    uint32_t me = kernel_current_thread()->handle;
    while (!g_contender_stop.load(std::memory_order_relaxed)) {
        guest_lock(CONTENDED_WORD, me);
        g_contended_count++;
        guest_unlock(CONTENDED_WORD, me);
    }
}

void body_contended_mutex(GuestContext* ctx) {
    benchmark::State& state = *(benchmark::State*)(uintptr_t)ctx->x[0];
    uint32_t me = kernel_current_thread()->handle;
    for (auto _ : state) {
        guest_lock(CONTENDED_WORD, me);
        g_contended_count++;
        guest_unlock(CONTENDED_WORD, me);
    }
    g_contender_stop = 1;
}

// Two threads on two cores taking and releasing one lock word.
void BM_GuestMutexContended(benchmark::State& state) {
    plat_reserve_guest(GUEST_RANGE_START, GUEST_RANGE_END);
    *word(CONTENDED_WORD) = 0;
    g_contender_stop = 0;
    GuestThread* other = kernel_thread_create(hle_stub_register("bench_contender", body_contender), 0,
                                              SCRATCH + 0x90000, 44, 1);
    kernel_thread_start(other);
    run_on_guest(state, "bench_contended", body_contended_mutex, 44);
}
BENCHMARK(BM_GuestMutexContended)->UseRealTime();

// Times the calling thread has blocked so far (voluntary context switches):
// a count that machine load does not change, unlike the times.
long blocks_so_far() {
    rusage ru;
    getrusage(RUSAGE_THREAD, &ru);
    return ru.ru_nvcsw;
}

struct PingPong {
    KernelHandle ping_w, ping_r, pong_w, pong_r;
    std::atomic<int> stop{0};
    std::atomic<long> urgent_blocks{0};
};
PingPong g_pp;

// The urgent thread: waits for ping, answers pong, until told to stop.
void body_urgent(GuestContext*) {
    *word(LISTS + 16) = g_pp.ping_r;
    long first = blocks_so_far();
    for (;;) {
        svc(0x18, 0, LISTS + 16, 1, (uint64_t)-1);
        svc(0x12, g_pp.ping_r);
        if (g_pp.stop.load(std::memory_order_relaxed)) break;
        svc(0x11, g_pp.pong_w);
    }
    g_pp.urgent_blocks = blocks_so_far() - first;
}

// The less urgent thread on the same core: each ping hands the core to the
// urgent thread (at the signal's call entry), each pong hands it back.
void body_less_urgent(GuestContext* ctx) {
    benchmark::State& state = *(benchmark::State*)(uintptr_t)ctx->x[0];
    *word(LISTS + 32) = g_pp.pong_r;
    long first = blocks_so_far();
    for (auto _ : state) {
        svc(0x11, g_pp.ping_w);
        svc(0x18, 0, LISTS + 32, 1, (uint64_t)-1);
        svc(0x12, g_pp.pong_r);
    }
    long blocks = blocks_so_far() - first;
    g_pp.stop = 1;
    svc(0x11, g_pp.ping_w);
    state.counters["blocks_per_round"] = (double)blocks / (double)state.iterations();
}

// range(0) other threads wait on events of their own all along.
void BM_CoreHandOverBetweenPriorities(benchmark::State& state) {
    plat_reserve_guest(GUEST_RANGE_START, GUEST_RANGE_END);
    if (!start_idle_threads((int)state.range(0))) {
        state.SkipWithError("the idle threads did not all reach their wait");
        kernel_stop_guest_threads(nullptr);
        kernel_reset();
        return;
    }
    g_pp.stop = 0;
    kernel_event_create_hle(&g_pp.ping_w, &g_pp.ping_r);
    kernel_event_create_hle(&g_pp.pong_w, &g_pp.pong_r);
    GuestThread* urgent = kernel_thread_create(hle_stub_register("bench_urgent", body_urgent), 0,
                                               SCRATCH + 0x90000, 20, 0);
    kernel_thread_start(urgent);
    run_on_guest(state, "bench_less_urgent", body_less_urgent, 40);
    state.SetItemsProcessed(state.iterations() * 2);  // two hand-overs per round
    state.counters["blocks_per_round"] += (double)g_pp.urgent_blocks.load() / (double)state.iterations();
}
BENCHMARK(BM_CoreHandOverBetweenPriorities)->Arg(0)->Arg(8)->Arg(58)->UseRealTime();

// Two host threads passing a turn through one mutex and two condition
// variables: the cost of a plain wake-up round trip on this machine.
struct CondPingPong {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t ping = PTHREAD_COND_INITIALIZER, pong = PTHREAD_COND_INITIALIZER;
    int turn = 0;  // 1: the answering thread's turn, 0: the asking one's
    bool stop = false;
};

void BM_ConditionVariablePingPong(benchmark::State& state) {
    CondPingPong pp;
    std::atomic<long> answer_blocks{0};
    std::thread answer([&pp, &answer_blocks] {
        long first = blocks_so_far();
        pthread_mutex_lock(&pp.lock);
        for (;;) {
            while (pp.turn != 1 && !pp.stop) pthread_cond_wait(&pp.ping, &pp.lock);
            if (pp.stop) break;
            pp.turn = 0;
            pthread_cond_signal(&pp.pong);
        }
        pthread_mutex_unlock(&pp.lock);
        answer_blocks = blocks_so_far() - first;
    });
    long first = blocks_so_far();
    pthread_mutex_lock(&pp.lock);
    for (auto _ : state) {
        pp.turn = 1;
        pthread_cond_signal(&pp.ping);
        while (pp.turn != 0) pthread_cond_wait(&pp.pong, &pp.lock);
    }
    long blocks = blocks_so_far() - first;
    pp.stop = true;
    pthread_cond_signal(&pp.ping);
    pthread_mutex_unlock(&pp.lock);
    answer.join();
    state.counters["blocks_per_round"] = (double)(blocks + answer_blocks.load()) / (double)state.iterations();
    state.SetItemsProcessed(state.iterations() * 2);  // two wake-ups per round, as the hand-over
}
BENCHMARK(BM_ConditionVariablePingPong)->UseRealTime();

}  // namespace
