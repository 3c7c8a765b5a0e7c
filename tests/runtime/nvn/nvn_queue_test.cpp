// The queue, sync and event entries: what a submit hands the renderer and in
// which order, fences and waits (with the emulated core given away while a
// wait blocks), events in pool memory, and recorders and submitters on
// several threads at once.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "nvn/nvn_sync.h"
#include "nvn/shader_jobs.h"
#include "nvn/vulkan/vk_least_answers.h"
#include "nvn_commands_fixture.h"
#include "runtime/kernel/kernel_test_util.h"
#include "support/test_output.h"

namespace {

// Returns the handles the renderer executed after the first `before` entries of its executed list;
// `before` must be a size read from vk_least_executed earlier, so the list has only grown since.
std::vector<uint64_t> executed_since(size_t before) {
    std::vector<uint64_t> all = vk_least_executed();
    return std::vector<uint64_t>(all.begin() + (long)before, all.end());
}

// Reads the host record pointer a sync object keeps in its first 8 bytes; it stays null until
// initialize, a wait or a signal makes a record.
HostSync* sync_of(NvnHarness& h, uint64_t object) { return *h.at<HostSync*>(object); }

TEST(NvnQueue, BuilderDefaultsAndFields) {
    NvnHarness h;
    uint64_t b = h.alloc(64), out = h.alloc(8);
    // Fills the builder with 0xEE first, so each default read back below must have been written by
    // SetDefaults rather than found as zero.
    memset(h.at<uint8_t>(b), 0xEE, 48);
    h.call("nvnQueueBuilderSetDefaults", {b});
    EXPECT_EQ(h.call("nvnQueueBuilderGetCommandMemorySize", {b, out}), 1u);
    EXPECT_EQ(*h.at<int32_t>(out), 65536);
    h.call("nvnQueueBuilderGetControlMemorySize", {b, out});
    EXPECT_EQ(*h.at<int32_t>(out), 0x4000);
    // The 64-bit flags 0x100000003 read back as 3: only the low 32 bits are kept.
    h.call("nvnQueueBuilderSetFlags", {b, 0x100000003ull});
    EXPECT_EQ(h.call("nvnQueueBuilderGetFlags", {b}), 3u);
    EXPECT_EQ(h.call("nvnQueueBuilderGetQueuePriority", {b}), 1u);
    EXPECT_EQ(h.call("nvnQueueBuilderGetMemory", {b}), 0u);
    EXPECT_EQ(h.call("nvnQueueBuilderGetMemorySize", {b}), 0x10000u);
    // Both queue calls are given the builder's address as the queue and still answer 0 and 1.
    EXPECT_EQ(h.call("nvnQueueGetError", {b}), 0u);
    EXPECT_EQ(h.call("nvnQueueWaitSync", {b, 0}), 1u);
}

TEST(NvnQueue, SubmitPrefetchesThenExecutesEachSealedListInOrder) {
    NvnHarness h;
    GuestCb a(h), b(h);
    uint64_t sync = h.alloc(64);
    EXPECT_EQ(h.call("nvnSyncInitialize", {sync}), 1u);
    a.begin();
    a.call("nvnCommandBufferDrawArrays", {4, 0, 3});
    uint64_t ha = a.end();
    b.begin();
    b.call("nvnCommandBufferFenceSync", {sync, 0, 0});
    uint64_t hb = b.end();
    // A byte copy of a's first 160 bytes at another address: it looks like a's list but was never
    // sealed, so the submit must refuse it.
    uint64_t forged = h.alloc(256);
    memcpy(h.at<uint8_t>(forged), (const void*)(uintptr_t)ha, 160);
    uint64_t array = h.alloc(32);
    // Submitted in this order: a, a null handle, the forged copy, then b; only a and b may
    // execute, and in this order.
    uint64_t handles[4] = {ha, 0, forged, hb};
    memcpy(h.at<uint8_t>(array), handles, sizeof handles);

    // The prefetch counter moves once per submit call, not once per list.
    uint64_t prefetches = g_shader_prefetch_stats.submits_scanned;
    size_t executed = vk_least_executed().size();
    std::string log = stderr_of([&] { h.call("nvnQueueSubmitCommands", {0, 4, array}); });
    // Counts taken right after the submit, so after.submissions is the number of its last
    // submission.
    VkLeastCounts after = vk_least_counts();
    EXPECT_EQ(g_shader_prefetch_stats.submits_scanned, prefetches + 1);
    EXPECT_EQ(executed_since(executed), (std::vector<uint64_t>{ha, hb}));
    // The skip line names the forged address in lowercase hex without a prefix.
    EXPECT_NE(log.find("SubmitCommands: " + [&] {
        char t[32];
        snprintf(t, sizeof t, "%llx", (unsigned long long)forged);
        return std::string(t);
    }() + " is not a command handle, skipped"),
              std::string::npos)
        << log;
    // b's fence got the number of b's submission.
    EXPECT_EQ(sync_of(h, sync)->set.load(), 1u);
    EXPECT_EQ(sync_of(h, sync)->serial.load(), after.submissions);

    // A count of 0 still prefetches, and executes nothing.
    h.call("nvnQueueSubmitCommands", {0, 0, array});
    // The zero-count submit reuses the same array, yet no execute is added.
    VkLeastCounts empty = vk_least_counts();
    EXPECT_EQ(g_shader_prefetch_stats.submits_scanned, prefetches + 2);
    EXPECT_EQ(empty.executes, after.executes);
    h.call("nvnSyncFinalize", {sync});
    // Finalize clears the object's first word.
    EXPECT_EQ(*h.at<uint64_t>(sync), 0u);
}

TEST(NvnQueue, FencesAndWaits) {
    NvnHarness h;
    uint64_t never = h.alloc(64), bare = h.alloc(64), fenced = h.alloc(64);
    // bare is never initialized; never is initialized but never fenced.
    h.call("nvnSyncInitialize", {never});
    h.call("nvnSyncInitialize", {fenced});
    // A queue fence sets set to 1 and stamps the sync with the renderer's current fence value.
    h.call("nvnQueueFenceSync", {0, fenced, 0, 0});
    EXPECT_EQ(sync_of(h, fenced)->set.load(), 1u);
    EXPECT_EQ(sync_of(h, fenced)->serial.load(), vk_fence_value());

    VkLeastCounts before = vk_least_counts();
    // An unfenced sync returns 0 at once without asking the renderer to wait, as the unchanged
    // sync_waits count checks below.
    EXPECT_EQ(h.call("nvnSyncWait", {never, 1000}), 0u);  // nothing to wait for
    EXPECT_EQ(h.call("nvnSyncWait", {bare, 1000}), 0u);   // no record yet: one is made
    EXPECT_NE(sync_of(h, bare), nullptr);
    EXPECT_EQ(sync_of(h, bare)->serial.load(), 0u);
    EXPECT_EQ(vk_least_counts().sync_waits, before.sync_waits);
    // A fenced sync waits for its submission (when there was one).
    sync_of(h, fenced)->serial.store(7);
    // Serial 7 was stored by hand, so the renderer is asked to wait for exactly 7.
    EXPECT_EQ(h.call("nvnSyncWait", {fenced, 1000}), 0u);
    EXPECT_EQ(vk_least_counts().sync_waits, before.sync_waits + 1);
    EXPECT_EQ(vk_least_counts().last_sync_wait, 7u);
    // The renderer's fence signal makes a record when there is none.
    uint64_t fresh = h.alloc(64);
    // The signal is given the guest address of an object never initialized.
    nvn_sync_signal(fresh, 9);
    EXPECT_EQ(sync_of(h, fresh)->serial.load(), 9u);
    for (uint64_t s : {never, bare, fenced, fresh}) h.call("nvnSyncFinalize", {s});
}

// The queue reads its switches once per process, so this program asks for
// the sync-wait log before any test runs; the count runs over every wait of
// the program, so 120 waits in a row hold two logged ones.
const bool g_log_sync_asked = setenv("QUINTREL_LOG_SYNC", "1", 1) == 0;

TEST(NvnQueue, EveryWaitFrom60IsLoggedWhenAsked) {
    // setenv must have succeeded before the queue first reads its switches, or no wait would be
    // logged.
    ASSERT_TRUE(g_log_sync_asked);
    NvnHarness h;
    uint64_t sync = h.alloc(64);
    std::string log = stderr_of([&] {
        // Timeout 0 on an uninitialized sync: each call still counts as a wait for the log.
        for (int i = 0; i < 120; i++) h.call("nvnSyncWait", {sync, 0});
    });
    EXPECT_EQ(count_of(log, "[nvn] SyncWait #"), 2) << log;
    // Each '#' is followed by the decimal wait number; every logged number is one past a multiple
    // of 60, such as 61 or 121.
    for (size_t at = log.find('#'); at != std::string::npos; at = log.find('#', at + 1))
        EXPECT_EQ(strtoull(log.c_str() + at + 1, nullptr, 10) % 60, 1u) << log;
    h.call("nvnSyncFinalize", {sync});
}

TEST(NvnQueue, EventsAreValuesInPoolMemory) {
    NvnHarness h;
    uint64_t storage = h.alloc(4096);
    FakePool pool(h, storage, 4096);
    uint64_t builder = h.alloc(64), event = h.alloc(64);
    h.call("nvnEventBuilderSetDefaults", {builder});
    // The event's 32-bit value lives at offset 0x40 of the pool's storage.
    h.call("nvnEventBuilderSetStorage", {builder, pool.object, 0x40});
    EXPECT_EQ(h.call("nvnEventBuilderGetMemoryOffset", {builder}), 0x40u);
    EXPECT_EQ(h.call("nvnEventInitialize", {event, builder}), 1u);
    // Signalled with 0x100000005: both the getter and the pool word read 5, so the high half is
    // dropped.
    h.call("nvnEventSignal", {event, 0, 0x100000005ull});
    EXPECT_EQ(h.call("nvnEventGetValue", {event}), 5u);
    EXPECT_EQ(*h.at<uint32_t>(storage + 0x40), 5u);
    EXPECT_EQ(h.call("nvnEventGetMemoryPool", {event}), pool.object);
}

// ---- waits on guest threads ----

class NvnQueueThreads : public ktest::KernelTest {};

// ran is set by the second thread, saw_other records what the wait callback saw, wait_entry is the
// guest entry of nvnSyncWait and sync is the waited object.
struct WaitShared {
    std::atomic<int> ran{0};
    std::atomic<int> saw_other{0};
    uint64_t wait_entry = 0;
    uint64_t sync = 0;
};
// Global because the renderer's wait callback receives only a uint64_t.
WaitShared* g_wait = nullptr;

// The GPU wait: lasts until the other thread on this core has run (bounded).
void gpu_wait_for_other(uint64_t) {
    // Polls at most 5000 times with 1 ms sleeps, so the wait ends within about 5 s even if the
    // other thread never runs.
    for (int i = 0; i < 5000 && !g_wait->ran.load(); i++) plat_sleep_until_ns(plat_now_ns() + 1000000);
    g_wait->saw_other = g_wait->ran.load();
}

// The spawn argument in x0 is the WaitShared; it is swapped for the sync and a timeout of 0, and
// the thread jumps into nvnSyncWait on its own context.
void body_sync_waiter(GuestContext* ctx) {
    WaitShared* s = (WaitShared*)(uintptr_t)ctx->x[0];
    ctx->x[0] = s->sync;
    ctx->x[1] = 0;
    ctx->pc = s->wait_entry;
    rt_dispatch(ctx);
}
void body_mark_ran(GuestContext* ctx) { ((WaitShared*)(uintptr_t)ctx->x[0])->ran = 1; }

TEST_F(NvnQueueThreads, ABlockingSyncWaitGivesTheCoreAway) {
    // A harness on its own 1 MiB of guest heap, away from the other tests' allocations.
    NvnHarness h(GUEST_HEAP_BASE + 0x3000000, 0x100000);
    WaitShared& s = fresh<WaitShared>();
    g_wait = &s;
    s.sync = h.alloc(64);
    h.call("nvnSyncInitialize", {s.sync});
    // Serial 1 makes the wait go to the renderer, which now runs gpu_wait_for_other.
    sync_of(h, s.sync)->serial.store(1);
    s.wait_entry = h.proc("nvnSyncWait");
    vk_least_set_wait(gpu_wait_for_other);
    GuestThread* waiter = ktest::spawn(ktest::entry_of("test_sync_waiter", body_sync_waiter), &s, 10, 1);
    // If the blocking wait kept the core, this thread could not run before the callback's bound
    // ran out, and saw_other would stay 0.
    GuestThread* other = ktest::spawn(ktest::entry_of("test_mark_ran", body_mark_ran), &s, 50, 1);
    EXPECT_TRUE(ktest::exited(waiter));
    EXPECT_TRUE(ktest::exited(other));
    // The renderer's wait is restored before the checks, so a failed check leaves no callback
    // behind.
    vk_least_set_wait(nullptr);
    EXPECT_EQ(s.saw_other.load(), 1);
    h.call("nvnSyncFinalize", {s.sync});
}

// Recorders and submitters on threads of their own: sealing, the registry of
// sealed lists and the submit path share process-wide state.
TEST(NvnQueue, RecordersAndSubmittersOnSeveralThreads) {
    constexpr int kThreads = 4, kRounds = 100;
    std::vector<NvnHarness*> hs;
    std::vector<uint64_t> objects, arrays;
    for (int t = 0; t < kThreads; t++) {
        // Each thread gets its own harness on a separate 1 MiB heap slice, so only the runtime's
        // process-wide state is shared.
        hs.push_back(new NvnHarness(GUEST_HEAP_BASE + 0x4000000 + (uint64_t)t * 0x100000, 0x100000));
        objects.push_back(hs[t]->alloc(64));
        arrays.push_back(hs[t]->alloc(64));
        hs[t]->call("nvnCommandBufferInitialize", {objects[t]});
    }
    NvnHarness& h0 = *hs[0];
    // Entry addresses are taken once from the first harness; the threads dispatch to them directly
    // with rt_dispatch.
    uint64_t begin = h0.proc("nvnCommandBufferBeginRecording"), draw = h0.proc("nvnCommandBufferDrawArrays"),
             end = h0.proc("nvnCommandBufferEndRecording"), submit = h0.proc("nvnQueueSubmitCommands");
    uint64_t executed = vk_least_counts().executes;
    std::vector<std::thread> threads;
    std::atomic<int> bad{0};
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            GuestContext ctx = {};
            for (int r = 0; r < kRounds; r++) {
                ctx.x[0] = objects[t], ctx.pc = begin, rt_dispatch(&ctx);
                // The thread index goes in as the draw's x3, so each sealed list shows which
                // thread recorded it.
                ctx.x[0] = objects[t], ctx.x[1] = 4, ctx.x[2] = 0, ctx.x[3] = (uint64_t)t, ctx.pc = draw;
                rt_dispatch(&ctx);
                ctx.x[0] = objects[t], ctx.pc = end, rt_dispatch(&ctx);
                // EndRecording answers the sealed list's handle in x0.
                uint64_t handle = ctx.x[0];
                *(uint64_t*)(uintptr_t)arrays[t] = handle;
                // The handle was written into the thread's own one-entry array before this count-1
                // submit.
                ctx.x[0] = 0, ctx.x[1] = 1, ctx.x[2] = arrays[t], ctx.pc = submit, rt_dispatch(&ctx);
                std::vector<SealedRecord> recs = records_of(handle);
                // A list must hold three records, the middle one the draw with the thread's index
                // at x[2]; any other shape or index counts as a mix-up between threads.
                if (recs.size() != 3 || recs[1].head.x[2] != (uint64_t)t) bad++;
            }
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
    // Every submitted list was executed exactly once, 400 in all.
    EXPECT_EQ(vk_least_counts().executes - executed, (uint64_t)(kThreads * kRounds));
    for (int t = 0; t < kThreads; t++) {
        hs[t]->call("nvnCommandBufferFinalize", {objects[t]});
        // Each harness is deleted only after its command buffer is finalized.
        delete hs[t];
    }
}

}  // namespace
