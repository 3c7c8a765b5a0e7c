#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <thread>
#include <vector>

#include "cpu/dispatch.h"
#include "loader/game_library.h"
#include "loader/module_loader.h"
#include "kernel/kernel.h"
#include "diag/log.h"
#include "platform/plat.h"
#include "cpu/registry.h"
#include "services/display_vsync.h"
#include "support/exit_status.h"
#include "support/fake_clock.h"
#include "support/test_child.h"
#include "support/test_output.h"

namespace {

constexpr uint64_t P = VI_VSYNC_PERIOD_NS;
constexpr uint64_t MS = 1000000;

// A clock that only moves when the pacer sleeps: each sleep wakes at the
// deadline (or at once when it has passed) plus the next scripted delay.
uint64_t fake_now(void* ctx) { return ((FakeClock*)ctx)->now; }
void fake_sleep(void* ctx, uint64_t deadline) { ((FakeClock*)ctx)->sleep_until(deadline); }

// Runs the pacer for the scripted wake-up delays; returns the tick times.
std::vector<uint64_t> run_pacer(ViPacer* pacer, FakeClock* clock, size_t ticks, std::vector<bool>* late) {
    ViClock vc = {fake_now, fake_sleep, clock};
    std::vector<uint64_t> times;
    for (size_t i = 0; i < ticks; i++) {
        bool was_late = vi_pacer_wait(pacer, &vc);
        if (late) late->push_back(was_late);
        times.push_back(clock->now);
    }
    return times;
}

// Threads of this process named "vsync".
int vsync_threads() {
    int n = 0;
    DIR* d = opendir("/proc/self/task");
    if (!d) return -1;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string path = std::string("/proc/self/task/") + e->d_name + "/comm";
        FILE* f = fopen(path.c_str(), "r");
        if (!f) continue;
        char name[32] = {};
        if (fgets(name, sizeof name, f) && strcmp(name, "vsync\n") == 0) n++;
        fclose(f);
    }
    closedir(d);
    return n;
}

// Waits (bounded) until the vsync thread has signalled at least n more times.
bool wait_signals(uint64_t from, uint64_t n) {
    for (int i = 0; i < 400; i++) {
        if (vi_vsync_signals() >= from + n) return true;
        plat_sleep_until_ns(plat_now_ns() + 5 * MS);
    }
    return false;
}

// First asks from eight threads at once: one event, one thread, one pair of handles.
void child_race() {
    constexpr int N = 8;
    std::atomic<int> ready{0};
    KernelHandle got[N] = {};
    std::vector<std::thread> threads;
    for (int i = 0; i < N; i++)
        threads.emplace_back([&, i] {
            ready.fetch_add(1);
            while (ready.load() < N) {
            }
            got[i] = vi_vsync_event_acquire();
        });
    for (auto& t : threads) t.join();
    for (int i = 0; i < N; i++) CHILD_CHECK(got[i] == 0x102);
    KernelObject* obj = kernel_handle_get(0x102);
    CHILD_CHECK(obj && obj->kind == KOBJ_EVENT && obj == &vi_vsync_event()->head);
    CHILD_CHECK(kernel_handle_get(0x101) == obj);
    CHILD_CHECK(obj->refcount == 2);
    CHILD_CHECK(kernel_handle_get(0x103) == nullptr);
    CHILD_CHECK(wait_signals(0, 1));
    CHILD_CHECK(vsync_threads() == 1);
    fprintf(stderr, "race ok\n");
    _exit(0);
}

// The event and its thread across a reboot, and the tick rate in real time.
void child_lifecycle() {
    KernelHandle r = vi_vsync_event_acquire();
    CHILD_CHECK(r == 0x102 && vi_vsync_handle() == 0x102);
    KernelEvent* event = vi_vsync_event();
    // A second ask in the same boot: the same handle, no new one.
    CHILD_CHECK(vi_vsync_event_acquire() == 0x102);
    KernelHandle probe = kernel_handle_alloc(&event->head);
    CHILD_CHECK(probe == 0x103);
    kernel_handle_close(probe);

    // Real time: count signals over about two seconds against the clock.
    uint64_t t0 = plat_now_ns();
    uint64_t s0 = vi_vsync_signals();
    plat_sleep_until_ns(t0 + 2000 * MS);
    uint64_t s1 = vi_vsync_signals();
    uint64_t t1 = plat_now_ns();
    uint64_t periods = (t1 - t0) / P;
    fprintf(stderr, "signals %llu in %llu periods\n", (unsigned long long)(s1 - s0), (unsigned long long)periods);
    // Never faster than the grid (plus the tick that may straddle each end),
    // and at least half the ticks even on a loaded machine.
    CHILD_CHECK(s1 - s0 <= periods + 2);
    CHILD_CHECK(s1 - s0 >= periods / 2);

    // The event is signalled, not just counted.
    kernel_lock();
    event->head.signaled = 0;
    kernel_unlock();
    CHILD_CHECK(wait_signals(vi_vsync_signals(), 2));
    kernel_lock();
    uint8_t signaled = event->head.signaled;
    kernel_unlock();
    CHILD_CHECK(signaled == 1);

    // Reboot: handles forgotten, the handle table emptied; the thread goes on
    // signalling the same object.
    vi_reset();
    CHILD_CHECK(vi_vsync_handle() == 0);
    kernel_reset();
    uint64_t before = vi_vsync_signals();
    CHILD_CHECK(wait_signals(before, 3));
    CHILD_CHECK(vi_vsync_event() == event && event->head.kind == KOBJ_EVENT);
    // The next boot's first ask: two new handles for the same event.
    KernelHandle r2 = vi_vsync_event_acquire();
    CHILD_CHECK(r2 == 0x102);
    CHILD_CHECK(kernel_handle_get(0x101) == &event->head && kernel_handle_get(0x102) == &event->head);
    CHILD_CHECK(vi_vsync_event() == event);
    CHILD_CHECK(vsync_threads() == 1);
    fprintf(stderr, "lifecycle ok\n");
    _exit(0);
}

const char kGetVsyncEvent[] = "_ZN2nn2vi20GetDisplayVsyncEventEPNS_2os15SystemEventTypeEPNS0_7DisplayE";

// The game's own call: the fixture modules and game library loaded, the
// override reached through its stub address by rt_dispatch, and the game's
// attach function run by the override.
void child_game() {
    CHILD_CHECK(plat_reserve_guest(GUEST_RANGE_START, GUEST_RANGE_END));
    CHILD_CHECK(modules_load(CORVALE_FIXTURE_MODULES "/exefs") == 2);
    setenv("QUINTREL_GAME_LIB", CORVALE_FIXTURE_GAMELIB, 1);
    char err[256] = "";
    CHILD_CHECK(gamelib_load(nullptr, err, sizeof err));
    game_tables_install();
    uint64_t stub = hle_stub_register(kGetVsyncEvent, hle_lookup(kGetVsyncEvent));
    const uint64_t* sdk_block = (const uint64_t*)(GUEST_SDK_BASE + 0x10000);
    uint64_t notes = sdk_block[0];

    static GuestContext ctx;
    KernelEvent* first_event = nullptr;
    for (int boot = 0; boot < 2; boot++) {
        uint64_t record_addr = hle_heap_alloc(64);
        uint32_t* record = (uint32_t*)record_addr;
        for (int call = 0; call < 2; call++) {
            memset(record, 0xEE, 16);
            memset(&ctx, 0, sizeof ctx);
            ctx.x[0] = record_addr;
            ctx.x[1] = 0x7092000000;  // the display: not looked at
            ctx.x[30] = 0x7000000777;
            guest_call(&ctx, stub);
            CHILD_CHECK(ctx.x[0] == 0);
            CHILD_CHECK(ctx.x[30] == 0x7000000777);
            // Handles restart at 0x101 every boot: writable first, then readable.
            CHILD_CHECK(record[0] == 0x102);
            CHILD_CHECK(record[1] == 0);
            CHILD_CHECK(record[2] == 1);
            CHILD_CHECK(sdk_block[0] == notes + 1);
            notes = sdk_block[0];
            if (!first_event) first_event = vi_vsync_event();
            CHILD_CHECK(vi_vsync_event() == first_event);  // the same event in every boot
            CHILD_CHECK(kernel_handle_get(0x101) == &first_event->head);
            CHILD_CHECK(kernel_handle_get(0x102) == &first_event->head);
            CHILD_CHECK(kernel_handle_get(0x103) == nullptr);
        }
        // A reboot: the reset hooks, then the kernel's reset.
        vi_reset();
        kernel_reset();
    }
    CHILD_CHECK(vsync_threads() == 1);
    fprintf(stderr, "game ok\n");
    _exit(0);
}

// GetDisplayVsyncEvent without the game's attach function: a FATAL line.
void child_no_attach() {
    HleFn fn = hle_lookup("_ZN2nn2vi20GetDisplayVsyncEventEPNS_2os15SystemEventTypeEPNS0_7DisplayE");
    CHILD_CHECK(fn != nullptr);
    GuestContext ctx = {};
    ctx.x[0] = 0x7092000000;
    fn(&ctx);
    _exit(3);
}

// An output pointer outside guest memory.
void child_bad_output() {
    CHILD_CHECK(plat_reserve_guest(GUEST_RANGE_START, GUEST_RANGE_END));
    HleFn fn = hle_lookup("_ZN2nn2vi18OpenDefaultDisplayEPPNS0_7DisplayE");
    CHILD_CHECK(fn != nullptr);
    GuestContext ctx = {};
    ctx.x[0] = 0x1000;
    fn(&ctx);
    _exit(3);
}

[[maybe_unused]] const bool g_child_started = [] {
    const char* mode = test_child_mode();
    if (!mode) return false;
    if (!strcmp(mode, "race")) child_race();
    if (!strcmp(mode, "lifecycle")) child_lifecycle();
    if (!strcmp(mode, "no-attach")) child_no_attach();
    if (!strcmp(mode, "game")) child_game();
    if (!strcmp(mode, "bad-output")) child_bad_output();
    return true;
}();

HleFn bound(const char* symbol) {
    HleFn fn = hle_lookup(symbol);
    EXPECT_NE(fn, nullptr) << symbol;
    return fn;
}

}  // namespace

TEST(VsyncPacer, TicksFollowTheGridOrRebase) {
    struct Case {
        const char* name;
        std::vector<uint64_t> delays;       // wake-up delay after each sleep
        std::vector<uint64_t> want_times;   // tick times
        std::vector<bool> want_late;
    };
    const Case cases[] = {
        {"on time", {0, 0, 0}, {P, 2 * P, 3 * P}, {false, false, false}},
        // The period in plain numbers: 1/60 s to the nearest nanosecond.
        {"sixty a second", {0, 0, 0}, {16666667, 33333334, 50000001}, {false, false, false}},
        // 40 ms late: two ticks follow at once, the next one is on the grid.
        {"40 ms late keeps the grid", {40 * MS, 0, 0, 0}, {P + 40 * MS, P + 40 * MS, P + 40 * MS, 4 * P},
         {false, false, false, false}},
        // Exactly four periods after the previous deadline is not late yet.
        {"bound", {3 * P, 0}, {4 * P, 4 * P}, {false, false}},
        {"just past the bound", {3 * P + 1, 0}, {4 * P + 1, 5 * P + 1}, {true, false}},
        // 60 ms late: re-based, the next tick one period after the wake-up.
        {"60 ms late re-bases", {60 * MS, 0, 0}, {P + 60 * MS, 2 * P + 60 * MS, 3 * P + 60 * MS},
         {true, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        clock.delays = c.delays;
        ViPacer pacer = {0, 0};
        std::vector<bool> late;
        testing::internal::CaptureStderr();
        std::vector<uint64_t> times = run_pacer(&pacer, &clock, c.want_times.size(), &late);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(times, c.want_times);
        EXPECT_EQ(late, c.want_late);
        int lates = 0;
        for (bool l : c.want_late) lates += l;
        EXPECT_EQ(pacer.late_count, lates);
        EXPECT_EQ(count_of(log, "[vi] vsync timer late by "), lates);
    }
}

TEST(VsyncPacer, LateLineNamesWholeMillisecondsAndStopsAfterTwenty) {
    FakeClock clock;
    clock.delays.assign(21, 60 * MS + 999999);
    ViPacer pacer = {0, 0};
    testing::internal::CaptureStderr();
    std::vector<bool> late;
    run_pacer(&pacer, &clock, 21, &late);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(pacer.late_count, 21);
    for (bool l : late) EXPECT_TRUE(l);
    EXPECT_EQ(count_of(log, "[vi] vsync timer late by 60ms (host throttling?)\n"), 20);
    EXPECT_EQ(count_of(log, "[vi]"), 20);
}

TEST(VsyncEvent, ConcurrentFirstAsksMakeOneEventAndOneThread) {
    TestChildResult r = run_test_child("race", {});
    EXPECT_TRUE(exited_with(r.status)) << r.err;
    EXPECT_NE(r.err.find("race ok"), std::string::npos) << r.err;
}

TEST(VsyncEvent, SignalsAtSixtyHertzAndSurvivesAReboot) {
    TestChildResult r = run_test_child("lifecycle", {});
    EXPECT_TRUE(exited_with(r.status)) << r.err;
    EXPECT_NE(r.err.find("lifecycle ok"), std::string::npos) << r.err;
}

TEST(VsyncEvent, TheGameAttachesTheReadableHandle) {
    TestChildResult r = run_test_child("game", {});
    EXPECT_TRUE(exited_with(r.status)) << r.err;
    EXPECT_NE(r.err.find("game ok"), std::string::npos) << r.err;
}

TEST(VsyncEvent, MissingAttachFunctionIsFatal) {
    TestChildResult r = run_test_child("no-attach", {});
    EXPECT_FALSE(exited_with(r.status, 3)) << r.err;
    EXPECT_NE(r.err.find("FATAL: guest symbol "
                         "_ZN2nn2os33AttachReadableHandleToSystemEventEPNS0_15SystemEventTypeEjbNS0_14EventClearModeE"
                         " not found\n"),
              std::string::npos)
        << r.err;
}

TEST(ViOverrides, DisplayLayerAndNativeWindowBlocks) {
    ASSERT_TRUE(plat_reserve_guest(GUEST_RANGE_START, GUEST_RANGE_END));
    hle_heap_reset();
    vi_reset();
    uint64_t out = hle_heap_alloc(64);  // where the game wants its pointers
    uint64_t* slot = (uint64_t*)out;
    GuestContext ctx = {};
    auto call = [&](const char* symbol) {
        ctx.x[0] = out;
        *slot = 0;
        bound(symbol)(&ctx);
        EXPECT_EQ(ctx.x[0], 0u) << symbol;
        return *slot;
    };
    const char* open = "_ZN2nn2vi18OpenDefaultDisplayEPPNS0_7DisplayE";
    const char* layer = "_ZN2nn2vi11CreateLayerEPPNS0_5LayerEPNS0_7DisplayE";
    const char* window = "_ZN2nn2vi15GetNativeWindowEPPvPNS0_5LayerE";
    uint64_t d1 = call(open), d2 = call(open);
    uint64_t l1 = call(layer), l2 = call(layer);
    uint64_t w1 = call(window), w2 = call(window);
    std::vector<uint64_t> blocks = {d1, d2, l1, l2, w1};
    for (size_t i = 0; i < blocks.size(); i++) {
        EXPECT_TRUE(blocks[i] >= GUEST_HLE_HEAP_BASE && blocks[i] + 256 <= GUEST_HLE_HEAP_END);
        for (size_t j = 0; j < i; j++) EXPECT_GE(blocks[i] > blocks[j] ? blocks[i] - blocks[j] : blocks[j] - blocks[i], 256u);
        for (int k = 0; k < 256; k++) ASSERT_EQ(((uint8_t*)blocks[i])[k], 0);
    }
    EXPECT_EQ(w1, w2);
    // A new boot makes a new native window.
    vi_reset();
    uint64_t w3 = call(window);
    EXPECT_NE(w3, w1);
    EXPECT_EQ(call(window), w3);

    // The functions that do nothing leave every register as it was; the crop
    // answers 0.
    const char* nothing[] = {"_ZN2nn2vi10InitializeEv",
                             "_ZN2nn2vi8FinalizeEv",
                             "_ZN2nn2vi12CloseDisplayEPNS0_7DisplayE",
                             "_ZN2nn2vi12DestroyLayerEPNS0_5LayerE",
                             "_ZN2nv18InitializeGraphicsEPvm",
                             "_ZN2nv16FinalizeGraphicsEv",
                             "_ZN2nv20SetGraphicsAllocatorEPFPvmmS0_EPFvS0_S0_EPFS0_S0_mS0_ES0_",
                             "_ZN2nv28SetGraphicsDevtoolsAllocatorEPFPvmmS0_EPFvS0_S0_EPFS0_S0_mS0_ES0_"};
    for (const char* s : nothing) {
        GuestContext c = {};
        for (int i = 0; i < 31; i++) c.x[i] = 0x1000 + i;
        GuestContext before = c;
        bound(s)(&c);
        EXPECT_EQ(memcmp(&c, &before, sizeof c), 0) << s;
    }
    GuestContext crop = {};
    crop.x[0] = 0x1234;
    bound("_ZN2nn2vi12SetLayerCropEPNS0_5LayerEiiii")(&crop);
    EXPECT_EQ(crop.x[0], 0u);
    EXPECT_EQ(vi_vsync_handle(), 0u);  // none of them makes the event
}

TEST(ViOverrides, OutputPointerOutsideGuestMemoryIsFatal) {
    TestChildResult r = run_test_child("bad-output", {});
    EXPECT_FALSE(exited_with(r.status, 3)) << r.err;
    EXPECT_NE(r.err.find("FATAL: nn::vi::OpenDefaultDisplay: output address 1000 is outside guest memory\n"),
              std::string::npos)
        << r.err;
}
