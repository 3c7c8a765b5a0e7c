// The presenter's reports on the windowless lavapipe device: the frame-rate
// line carries the interval's command counts, and a frame listed in
// QUINTREL_GPUPROF_AT has its GPU profile reported when the next frame is
// presented.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/device/vk_submit.h"
#include "nvn/vulkan/exec/vk_gpuprof.h"
#include "nvn/vulkan/vk_present.h"
#include "platform/plat.h"
#include "support/test_output.h"
#include "support/xvfb.h"

namespace {

// Read once by the presenter: a line at every present that comes 1 ms or
// more after the last.
const int g_interval = setenv("QUINTREL_FPS_INTERVAL", "0.001", 1);

class VkPresentReport : public testing::Test {
protected:
    void SetUp() override {
        gpu_test_env_apply("");
        vk_init_windowless();
        ASSERT_NE(g_vk.dev, nullptr);
    }
    void TearDown() override {
        unsetenv("QUINTREL_GPUPROF_AT");
        vk_gpuprof_marks_set(false);
        vk_flush_and_wait();
        EXPECT_EQ(g_vk.message_logs.load(), 0u);
    }
    // One submission with a command of its own.
    void work() {
        vk_cmd_full_barrier(vk_cmd_main());
        vk_flush_and_wait();
    }
};

TEST_F(VkPresentReport, FrameRateLineCarriesTheCommandCounts) {
    // Frames for 5 ms after a first one, and one more: that last one comes
    // at least an interval after the line before it.
    std::string log = stderr_of([&] {
        vk_present_texture(nullptr);
        const uint64_t first = plat_now_ns();
        for (int i = 0; i < 1000 && plat_now_ns() - first < 5000000; i++) {
            work();
            vk_present_texture(nullptr);
        }
        work();
        vk_present_texture(nullptr);
    });
    // The counts close the line in parentheses; no draw ran here.
    expect_in_order(log, {"[vk] t=", " fps max ", "ms level ", " (0 draws, 0 skipped, 0 passes, 0 dispatches, ",
                          " flushes, wait ", "ms, compile ", ", fbcopy 0, upload ", "MB)\n"},
                    "line");
}

TEST_F(VkPresentReport, ListedFrameIsProfiledAndReportedAtTheNext) {
    char listed[32];
    snprintf(listed, sizeof listed, "%llu", (unsigned long long)(g_vk.frame_number.load() + 1));
    setenv("QUINTREL_GPUPROF_AT", listed, 1);
    std::string log = stderr_of([&] {
        vk_present_texture(nullptr);  // the next frame is listed: marks from here on
        EXPECT_TRUE(vk_gpuprof_marks_on());
        work();
        work();
        vk_present_texture(nullptr);  // its end: the report
        EXPECT_FALSE(vk_gpuprof_marks_on());
        work();
        vk_present_texture(nullptr);  // not listed: no report
    });
    EXPECT_EQ(count_of(log, "[gpuprof] 2 marks, "), 1) << log;
    EXPECT_EQ(count_of(log, "%  (submission start; includes GPU idle before it)\n"), 1) << log;
    EXPECT_EQ(vk_gpuprof_mark_count(), 0);
}

}  // namespace
