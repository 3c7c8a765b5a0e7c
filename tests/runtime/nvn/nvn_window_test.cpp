// Windows, acquires and present pacing against a clock of the test's own:
// the cadence at the present interval, late frames, the longest sleep,
// fast-forward with its busy frames, the idle re-present, and the emulated
// core given away while a present sleeps.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "nvn/nvn_queue.h"
#include "nvn/nvn_sync.h"
#include "nvn/nvn_window.h"
#include "nvn/vulkan/vk_boot.h"
#include "nvn/vulkan/vk_least_answers.h"
#include "nvn/vulkan/vk_present.h"
#include "nvn_harness.h"
#include "runtime/kernel/kernel_test_util.h"
#include "support/fake_clock.h"
#include "support/test_output.h"

namespace {

FakeClock g_clock;
bool g_busy = false;  // a busy label is showing
uint64_t fake_now() { return g_clock.now; }
void fake_sleep(uint64_t ns) { g_clock.sleep_for(ns); }
bool fake_busy() { return g_busy; }
constexpr NvnPresentClock kFakeClock = {fake_now, fake_sleep, fake_busy};

// A window over n guest textures (their records are never read here).
struct GuestWindow {
    NvnHarness& h;
    uint64_t object, builder, textures;
    GuestWindow(NvnHarness& harness, int n, int active, int interval) : h(harness) {
        object = h.alloc(64), builder = h.alloc(64), textures = h.alloc(8 * (uint64_t)n + 8);
        for (int i = 0; i < n; i++) h.at<uint64_t>(textures)[i] = h.alloc(64);
        h.call("nvnWindowBuilderSetDefaults", {builder});
        h.call("nvnWindowBuilderSetTextures", {builder, (uint64_t)n, textures});
        h.call("nvnWindowBuilderSetNumActiveTextures", {builder, (uint64_t)active});
        h.call("nvnWindowBuilderSetPresentInterval", {builder, (uint64_t)interval});
        h.call("nvnWindowInitialize", {object, builder});
    }
    void present(int index) { h.call("nvnQueuePresentTexture", {0, object, (uint64_t)(int64_t)index}); }
};

class NvnWindow : public ::testing::Test {
protected:
    void SetUp() override {
        // Far beyond any target an earlier test left: every test starts a new cadence.
        g_clock.now += 1000000000000ull;
        g_clock.sleeps.clear();
        g_busy = false;
        nvn_present_clock_set(&kFakeClock);
    }
    void TearDown() override {
        present_fast_forward.store(0);
        nvn_present_clock_set(nullptr);
    }
};

TEST_F(NvnWindow, AWindowHoldsAtMost8TexturesAndHandsThemOutInTurn) {
    NvnHarness h;
    std::string log = stderr_of([&] {
        GuestWindow w(h, 10, 0, 1);
        EXPECT_EQ(h.call("nvnWindowGetNumTextures", {w.object}), 8u);
        EXPECT_EQ(h.call("nvnWindowBuilderGetTexture", {w.builder, 9}), h.at<uint64_t>(w.textures)[9]);
        EXPECT_EQ(h.call("nvnWindowBuilderGetTexture", {w.builder, 10}), 0u);
    });
    EXPECT_NE(log.find("[nvn] window with 8 textures\n"), std::string::npos) << log;

    struct Case {
        int active;
        std::vector<uint32_t> turns;
    } cases[] = {{2, {0, 1, 0, 1}}, {0, {0, 0, 0, 0}}, {3, {0, 1, 2, 0}}};
    for (const Case& c : cases) {
        GuestWindow w(h, 3, c.active, 1);
        if (c.active == 0) h.call("nvnWindowSetNumActiveTextures", {w.object, 0});
        uint64_t sync = h.alloc(64), out = h.alloc(8);
        std::vector<uint32_t> got;
        for (int i = 0; i < 4; i++) {
            if (i % 2) h.call("nvnQueueAcquireTexture", {0, w.object, out});
            else EXPECT_EQ(h.call("nvnWindowAcquireTexture", {w.object, sync, out}), 0u);
            got.push_back(*h.at<uint32_t>(out));
        }
        EXPECT_EQ(got, c.turns) << c.active;
        // The acquire marked the sync without giving it a submission to wait for.
        HostSync* s = *h.at<HostSync*>(sync);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->set.load(), 1u);
        EXPECT_EQ(s->serial.load(), 0u);
    }
    GuestWindow w(h, 2, 0, 1);
    h.call("nvnWindowSetCrop", {w.object, 1, 2, 300, 400});
    uint64_t rect = h.alloc(16);
    h.call("nvnWindowGetCrop", {w.object, rect});
    EXPECT_EQ(h.at<int32_t>(rect)[2], 300);
}

TEST_F(NvnWindow, PresentsArePacedToTheInterval) {
    NvnHarness h;
    struct Step {
        uint64_t advance;  // clock time passing before the present
        uint64_t sleep;    // the sleep the present makes (0: none)
    };
    struct Case {
        const char* what;
        int interval;
        std::vector<Step> steps;
    } cases[] = {
        // Early presents sleep until their target; targets lie 33,333,332 ns apart.
        {"interval 2", 2, {{0, 0}, {1000000, 32333332}, {0, 33333332}, {5000000, 28333332}}},
        // A present 50 ms late starts the next target 16,666,666 ns after itself.
        {"late", 1, {{0, 0}, {16666666 + 50000000, 0}, {0, 16666666}, {0, 16666666}}},
        // A target more than 66,666,663 ns away is not slept for, but kept.
        {"far", 5, {{0, 0}, {0, 0}, {83333330 * 2 - 66666663, 66666663}}},
        {"interval 0", 0, {{0, 0}, {0, 0}, {0, 0}}},
    };
    for (const Case& c : cases) {
        g_clock.now += 1000000000000ull;
        GuestWindow w(h, 2, 0, c.interval);
        for (size_t i = 0; i < c.steps.size(); i++) {
            g_clock.now += c.steps[i].advance;
            g_clock.sleeps.clear();
            uint64_t frames = vk_frame_number();
            w.present((int)i % 2);
            EXPECT_EQ(vk_frame_number(), frames + 1) << c.what << " step " << i;
            std::vector<uint64_t> want;
            if (c.steps[i].sleep) want.push_back(c.steps[i].sleep);
            EXPECT_EQ(g_clock.sleeps, want) << c.what << " step " << i;
        }
    }
    // An index outside the window's textures presents nothing (pacing still ran).
    GuestWindow w(h, 2, 0, 1);
    uint64_t frames = vk_frame_number();
    w.present(2);
    w.present(-1);
    EXPECT_EQ(vk_frame_number(), frames);
    EXPECT_EQ(g_clock.sleeps.size(), 1u);
}

TEST_F(NvnWindow, FastForwardDropsFramesButShowsOneEvery100msWhileBusy) {
    NvnHarness h;
    GuestWindow w(h, 2, 0, 1);
    for (bool busy : {true, false}) {
        g_busy = busy;
        g_clock.now += 1000000000000ull;
        present_fast_forward.store(300);
        uint64_t frames = vk_frame_number(), dropped = vk_present_dropped();
        for (int i = 0; i < 300; i++) {
            g_clock.now += 10000000;
            w.present(0);
        }
        EXPECT_EQ(present_fast_forward.load(), 0);
        EXPECT_TRUE(g_clock.sleeps.empty());
        // Every present counts, the dropped ones too; 10 ms apart, a frame
        // more than 100 ms after the last shown one is shown: every 11th.
        EXPECT_EQ(vk_frame_number() - frames, 300u) << busy;
        EXPECT_EQ(vk_present_dropped() - dropped, busy ? 300u - 28u : 300u) << busy;
    }
    // The next present is paced and shown again.
    uint64_t frames = vk_frame_number();
    w.present(0);
    w.present(0);
    EXPECT_EQ(vk_frame_number(), frames + 2);
    EXPECT_EQ(g_clock.sleeps, std::vector<uint64_t>{16666666});
}

TEST_F(NvnWindow, IdleRePresentsTheLastFrameAfter100ms) {
    NvnHarness h;
    GuestWindow w(h, 2, 0, 1);
    w.present(1);
    g_clock.sleeps.clear();
    uint64_t repeats = vk_least_counts().repeats;
    g_clock.now += 50000000;
    nvn_present_idle();
    EXPECT_EQ(g_clock.sleeps, std::vector<uint64_t>{16000000});
    EXPECT_EQ(vk_least_counts().repeats, repeats);
    g_clock.now += 100000000;
    nvn_present_idle();
    nvn_present_idle();  // the re-present does not count as the game's
    EXPECT_EQ(vk_least_counts().repeats, repeats + 2);
}

// A present records into the renderer's one slot (the overlay too): while a
// submission holds the recording lock it waits, and runs once it is free.
TEST_F(NvnWindow, APresentWaitsForTheRecordingLock) {
    NvnHarness h;
    GuestWindow w(h, 2, 0, 0);  // interval 0: no pacing
    uint64_t frames = vk_frame_number();
    std::atomic<int> done{0};
    nvn_recording_lock();
    std::thread presenter([&] {
        w.present(0);
        done.store(1);
    });
    // A bounded look for a present that must not finish meanwhile.
    for (int i = 0; i < 100 && !done.load(); i++) plat_sleep_until_ns(plat_now_ns() + 1000000);
    EXPECT_EQ(done.load(), 0);
    EXPECT_EQ(vk_frame_number(), frames);
    nvn_recording_unlock();
    presenter.join();
    EXPECT_EQ(done.load(), 1);
    EXPECT_EQ(vk_frame_number(), frames + 1);
}

// ---- the core while a present sleeps ----

class NvnWindowThreads : public ktest::KernelTest {};

struct PaceShared {
    std::atomic<int> ran{0};
    std::atomic<int> saw_other{0};
    uint64_t present_entry = 0, window = 0;
};
PaceShared* g_pace = nullptr;
// The pacing sleep lasts until the other thread on this core has run (bounded).
void pace_sleep(uint64_t ns) {
    for (int i = 0; i < 5000 && !g_pace->ran.load(); i++) plat_sleep_until_ns(plat_now_ns() + 1000000);
    g_pace->saw_other = g_pace->ran.load();
    g_clock.now += ns;
}
bool pace_busy() { return false; }
constexpr NvnPresentClock kPaceClock = {fake_now, pace_sleep, pace_busy};

void body_presenter(GuestContext* ctx) {
    PaceShared* s = (PaceShared*)(uintptr_t)ctx->x[0];
    for (int i = 0; i < 2; i++) {  // the second present sleeps until its target
        ctx->x[0] = 0, ctx->x[1] = s->window, ctx->x[2] = 0;
        ctx->pc = s->present_entry;
        rt_dispatch(ctx);
    }
}
void body_mark_ran(GuestContext* ctx) { ((PaceShared*)(uintptr_t)ctx->x[0])->ran = 1; }

TEST_F(NvnWindowThreads, APacedPresentGivesTheCoreAwayWhileItSleeps) {
    NvnHarness h(GUEST_HEAP_BASE + 0x3000000, 0x100000);
    PaceShared& s = fresh<PaceShared>();
    g_pace = &s;
    g_clock.now += 1000000000000ull;
    nvn_present_clock_set(&kPaceClock);
    GuestWindow w(h, 2, 0, 1);
    s.window = w.object;
    s.present_entry = h.proc("nvnQueuePresentTexture");
    GuestThread* presenter = ktest::spawn(ktest::entry_of("test_presenter", body_presenter), &s, 10, 1);
    GuestThread* other = ktest::spawn(ktest::entry_of("test_pace_mark", body_mark_ran), &s, 50, 1);
    EXPECT_TRUE(ktest::exited(presenter));
    EXPECT_TRUE(ktest::exited(other));
    nvn_present_clock_set(nullptr);
    EXPECT_EQ(s.saw_other.load(), 1);
}

}  // namespace
