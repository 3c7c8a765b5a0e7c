// Costs of the kernel's hot paths on real guest threads: an uncontended lock
// and unlock of a guest mutex word through the supervisor calls, and a core
// hand-over between two threads of different priority on one core.
#include <benchmark/benchmark.h>

#include <atomic>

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

// Runs the benchmark loop on a guest thread and waits (as a host thread)
// until it has exited.
void run_on_guest(benchmark::State& state, const char* name, HleFn body, int32_t priority) {
    plat_reserve_guest(GUEST_RANGE_START, GUEST_RANGE_END);
    GuestThread* t = kernel_thread_create(hle_stub_register(name, body), (uint64_t)(uintptr_t)&state,
                                          SCRATCH + 0x80000, priority, 0);
    kernel_thread_start(t);
    GuestContext host{};
    *word(LISTS) = t->handle;
    host.x[1] = LISTS;
    host.x[2] = 1;
    host.x[3] = (uint64_t)-1;
    rt_svc(&host, 0x18, 0);
    kernel_stop_guest_threads(nullptr);
    kernel_reset();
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

void BM_GuestMutexLockUnlockThroughCalls(benchmark::State& state) {
    run_on_guest(state, "bench_mutex", body_mutex, 44);
}
BENCHMARK(BM_GuestMutexLockUnlockThroughCalls)->UseRealTime();

struct PingPong {
    KernelHandle ping_w, ping_r, pong_w, pong_r;
    std::atomic<int> stop{0};
};
PingPong g_pp;

// The urgent thread: waits for ping, answers pong, until told to stop.
void body_urgent(GuestContext*) {
    *word(LISTS + 16) = g_pp.ping_r;
    for (;;) {
        svc(0x18, 0, LISTS + 16, 1, (uint64_t)-1);
        svc(0x12, g_pp.ping_r);
        if (g_pp.stop.load(std::memory_order_relaxed)) return;
        svc(0x11, g_pp.pong_w);
    }
}

// The less urgent thread on the same core: each ping hands the core to the
// urgent thread (at the signal's call entry), each pong hands it back.
void body_less_urgent(GuestContext* ctx) {
    benchmark::State& state = *(benchmark::State*)(uintptr_t)ctx->x[0];
    *word(LISTS + 32) = g_pp.pong_r;
    for (auto _ : state) {
        svc(0x11, g_pp.ping_w);
        svc(0x18, 0, LISTS + 32, 1, (uint64_t)-1);
        svc(0x12, g_pp.pong_r);
    }
    g_pp.stop = 1;
    svc(0x11, g_pp.ping_w);
}

void BM_CoreHandOverBetweenPriorities(benchmark::State& state) {
    plat_reserve_guest(GUEST_RANGE_START, GUEST_RANGE_END);
    g_pp.stop = 0;
    kernel_event_create_hle(&g_pp.ping_w, &g_pp.ping_r);
    kernel_event_create_hle(&g_pp.pong_w, &g_pp.pong_r);
    GuestThread* urgent = kernel_thread_create(hle_stub_register("bench_urgent", body_urgent), 0,
                                               SCRATCH + 0x90000, 20, 0);
    kernel_thread_start(urgent);
    run_on_guest(state, "bench_less_urgent", body_less_urgent, 40);
    state.SetItemsProcessed(state.iterations() * 2);  // two hand-overs per round
}
BENCHMARK(BM_CoreHandOverBetweenPriorities)->UseRealTime();

}  // namespace
