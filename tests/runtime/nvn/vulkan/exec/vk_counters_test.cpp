// Counter reports and the frame pacer: ticks in 128 bits, the pacer as a
// table of synthetic frame periods, report addresses checked, the 20 ms clamp
// of the 30 fps mode, and GPU timestamps written after the submission (on the
// windowless lavapipe device under validation).
#include <gtest/gtest.h>

#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/device/vk_submit.h"
#include "nvn/vulkan/exec/vk_counters.h"
#include "support/gpu_device.h"
#include "support/guest_memory.h"

namespace {

constexpr uint64_t kReports = GUEST_HEAP_BASE + 0x5000000;

TEST(VkCounters, NanosecondsToTicks) {
    struct Case {
        int64_t ns, ticks;
    } cases[] = {{0, 0}, {625, 384}, {1000000000, 614400000}, {20000000, VK_TICKS_20MS},
                 {1000000000000000000, 614400000000000000}, {-625, -384}};
    for (const Case& c : cases) EXPECT_EQ(vk_ns_to_ticks(c.ns), c.ticks) << c.ns;
}

TEST(VkCounters, PacerFollowsTheFramePeriods) {
    struct Step {
        int frames;
        double period_ms, blocked_ms;
        bool pace;
        int want_mode;
        int want_over;  // frames_over so far
    } steps[] = {
        {1, 30, 0, true, 0, 0},     // a first frame only sets the clock
        {11, 20, 0, true, 0, 11},   // 11 of 60 over 16.2 ms
        {1, 150, 0, true, 0, 11},   // a stall is not a frame
        {5, 20, 10, true, 0, 11},   // blocked time is not busy time
        {1, 20, 0, true, 1, 12},    // the 12th: 30 fps
        {60, 10, 0, true, 1, 12},   // flags age out: good from the 53rd (fewer than 3 over)
        {111, 10, 0, true, 1, 12},  // 119 good frames
        {1, 10, 0, true, 0, 12},    // the 120th: back
        {30, 20, 0, false, 0, 42},  // measuring only
    };
    VkPacer p = {};
    uint64_t now = 1000000000, blocked = 0;
    for (const Step& s : steps) {
        for (int i = 0; i < s.frames; i++) {
            now += (uint64_t)(s.period_ms * 1e6);
            blocked += (uint64_t)(s.blocked_ms * 1e6);
            vk_pace_step(&p, now, blocked, s.pace);
        }
        EXPECT_EQ(p.pace_30fps.load(), s.want_mode) << s.frames << " x " << s.period_ms;
        EXPECT_EQ((int)p.frames_over, s.want_over) << s.frames << " x " << s.period_ms;
    }
}

class VkCountersGpu : public testing::Test {
protected:
    void SetUp() override {
        reserve_guest();
        ASSERT_NO_FATAL_FAILURE(gpu_device_up());
    }
    void TearDown() override { EXPECT_EQ(g_vk.message_logs.load(), 0u); }
};

TEST_F(VkCountersGpu, ReportsWriteOnlyGuestMemory) {
    uint64_t* r = (uint64_t*)guest(kReports);
    r[0] = r[1] = 7;
    vk_counter_report(1, 0);
    vk_counter_report(1, GUEST_RANGE_END - 8);  // crosses the end
    vk_report_value(5, 0x1000);
    vk_report_value(0x1234567890ull, kReports);
    EXPECT_EQ(r[0], 0x34567890u);
    int64_t before = vk_ns_to_ticks((int64_t)plat_now_ns());
    vk_counter_report(1, kReports + 16);
    EXPECT_EQ(r[2], 0u);
    EXPECT_GE((int64_t)r[3], before);
    EXPECT_LT((int64_t)r[3] - before, VK_TICKS_20MS * 50);
}

// 30 fps mode: consecutive reports 16 bytes apart are at least 20 ms apart.
TEST_F(VkCountersGpu, ThirtyFpsModeClampsConsecutiveReports) {
    for (int i = 0; i < 400 && !vk_pace_30fps(); i++) {
        plat_sleep_until_ns(plat_now_ns() + 17000000);
        vk_pace_update(0);
    }
    ASSERT_TRUE(vk_pace_30fps());
    uint64_t* r = (uint64_t*)guest(kReports + 0x100);
    vk_counter_report(1, kReports + 0x100);
    vk_counter_report(1, kReports + 0x110);
    EXPECT_EQ(r[3] - r[1], (uint64_t)VK_TICKS_20MS);
    vk_counter_report(1, kReports + 0x200);  // not adjacent: its own time
    EXPECT_LT(r[0x100 / 8 + 1], r[3]);
}

// Type-0 reports get the GPU's time once the submission finished; the 65th
// of one submission has no query left and keeps its CPU time.
TEST_F(VkCountersGpu, GpuTimesReplaceCpuTimesAfterTheSubmission) {
    if (vk_counter_mode() != VK_COUNTER_GPU) GTEST_SKIP() << "no timestamps";
    vk_flush_and_wait();
    uint64_t* r = (uint64_t*)guest(kReports + 0x1000);
    uint64_t cpu[65];
    for (int i = 0; i < 65; i++) {
        vk_counter_report(0, kReports + 0x1000 + 32 * (uint64_t)i);
        cpu[i] = r[4 * i + 1];
    }
    uint64_t resolved = vk_counters_resolved();
    vk_flush_and_wait();
    EXPECT_EQ(vk_counters_resolved(), resolved + 64);
    EXPECT_EQ(r[4 * 64 + 1], cpu[64]);
    for (int i = 1; i < 64; i++) EXPECT_GE(r[4 * i + 1], r[4 * (i - 1) + 1]);
    // A reboot forgets registered reports: a later collection writes nothing.
    vk_counter_report(0, kReports + 0x2000);
    uint64_t kept = r[0x1000 / 8 + 1];
    vk_counters_reset();
    vk_flush_and_wait();
    EXPECT_EQ(r[0x1000 / 8 + 1], kept);
}

}  // namespace
