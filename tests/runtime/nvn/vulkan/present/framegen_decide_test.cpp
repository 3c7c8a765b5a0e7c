// Frame generation's eligibility, frame by frame, as tables.
#include <gtest/gtest.h>

#include <thread>

#include "nvn/vulkan/present/framegen_decide.h"

namespace {

// Converts milliseconds to the clock's unit: `now` is in nanoseconds, which is also why the table
// multiplies its microsecond gaps by 1000.
constexpr uint64_t kMs = 1000000;

// Builds one 1280x720 frame with a fixed format, transform entries 2 and 3 at 1, and history
// present. The tests then change only the field a case is about.
FramegenInfo info(uint64_t now, float hz, uint32_t w = 1280, uint32_t h = 720) {
    FramegenInfo i = {};
    i.width = w;
    i.height = h;
    i.format = 44;
    i.transform[2] = i.transform[3] = 1.0f;
    i.now = now;
    i.display_hz = hz;
    i.history = 1;
    return i;
}

TEST(FramegenDecide, Table) {
    // Each case: a run of frames; the answers wanted for each.
    struct Step {
        // In microseconds, so 12000 is 12 ms. At 144 Hz the table accepts 12 and 22 ms but rejects
        // 11.9 and 22.1 ms.
        uint64_t gap_us;  // after the previous frame
        float hz;
        // Each flag is 0 or 1 and is copied into the frame's info. `no_history` is inverted into
        // `history`.
        uint8_t repeat, no_history, any_pace;
        uint32_t width;
        bool want;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    } cases[] = {
        {"60 Hz never, whatever the pace", {{0, 60, 0, 0, 0, 1280, false}, {16667, 60, 0, 0, 0, 1280, false},
                                            {16000, 60, 0, 0, 1, 1280, false}}},
        {"first frame no, then 12 and 22 ms yes", {{0, 144, 0, 0, 0, 1280, false}, {12000, 144, 0, 0, 0, 1280, true},
                                                    {22000, 144, 0, 0, 0, 1280, true}}},
        {"11.9 and 22.1 ms no", {{0, 144, 0, 0, 0, 1280, false}, {11900, 144, 0, 0, 0, 1280, false},
                                 {22100, 144, 0, 0, 0, 1280, false}, {16000, 144, 0, 0, 0, 1280, true}}},
        {"any pace", {{0, 144, 0, 0, 0, 1280, false}, {1000, 144, 0, 0, 1, 1280, true},
                      {90000, 144, 0, 0, 1, 1280, true}}},
        {"exactly 100 Hz yes, 99.9 no", {{0, 100, 0, 0, 0, 1280, false}, {16000, 100, 0, 0, 0, 1280, true},
                                        {16000, 99.9f, 0, 0, 0, 1280, false}}},
        {"a repeat resets", {{0, 144, 0, 0, 0, 1280, false}, {16000, 144, 1, 0, 0, 1280, false},
                             {16000, 144, 0, 0, 0, 1280, false}, {16000, 144, 0, 0, 0, 1280, true}}},
        {"no history resets", {{0, 144, 0, 0, 0, 1280, false}, {16000, 144, 0, 1, 0, 1280, false},
                               {16000, 144, 0, 0, 0, 1280, false}, {16000, 144, 0, 0, 0, 1280, true}}},
        {"a resize starts again", {{0, 144, 0, 0, 0, 1280, false}, {16000, 144, 0, 0, 0, 1920, false},
                                   {16000, 144, 0, 0, 0, 1920, true}}},
    };
    for (const Case& c : cases) {
        // Each case gets a fresh state, so its first frame has no previous frame and must answer
        // false.
        FramegenState st = {};
        uint64_t now = 5000 * kMs;
        size_t k = 0;
        for (const Step& s : c.steps) {
            now += s.gap_us * 1000;
            FramegenInfo i = info(now, s.hz, s.width);
            i.repeating = s.repeat;
            i.history = !s.no_history;
            i.any_pace = s.any_pace;
            // The counters are global and cumulative across tests. Comparing before and after each
            // call shows that `checked` rises by exactly one per call, and `generated` by one only
            // on a true answer.
            uint64_t checked = framegen_checked(), generated = framegen_generated();
            EXPECT_EQ(framegen_frame_ok(&st, i), s.want) << c.what << " step " << k;
            EXPECT_EQ(framegen_checked(), checked + 1);
            EXPECT_EQ(framegen_generated(), generated + (s.want ? 1 : 0));
            ++k;
        }
    }
}

TEST(FramegenDecide, ViewTransformChangeStartsAgain) {
    FramegenState st = {};
    FramegenInfo i = info(1000 * kMs, 144);
    EXPECT_FALSE(framegen_frame_ok(&st, i));
    i.now += 16 * kMs;
    // Only the transform changes, with a 16 ms pace that would otherwise pass, so this frame
    // starts again instead.
    i.transform[0] = 0.25f;
    EXPECT_FALSE(framegen_frame_ok(&st, i));
    i.now += 16 * kMs;
    EXPECT_TRUE(framegen_frame_ok(&st, i));
    // A clock that went backwards is not a pace.
    i.now -= 16 * kMs;
    EXPECT_FALSE(framegen_frame_ok(&st, i));
}

// The counters are read from other threads while the presenter counts.
TEST(FramegenDecide, CountersReadFromAnotherThread) {
    uint64_t before = framegen_checked();
    std::thread reader([&] {
        uint64_t last = 0;
        // The reader must never see `checked` go down while the main loop keeps counting.
        for (int k = 0; k < 10000; ++k) {
            uint64_t v = framegen_checked();
            EXPECT_GE(v, last);
            last = v;
        }
    });
    FramegenState st = {};
    // Frames are 16 ms apart at 144 Hz, starting at time 0.
    for (int k = 0; k < 10000; ++k) framegen_frame_ok(&st, info(uint64_t(k) * 16 * kMs, 144));
    reader.join();
    EXPECT_EQ(framegen_checked(), before + 10000);
}

}  // namespace
