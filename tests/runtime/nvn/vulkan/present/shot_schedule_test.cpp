// Which frames are shot and under which names, as tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nvn/vulkan/present/shot_schedule.h"

namespace {

// The frames (counted from 1) a QUINTREL_WINDOW_SHOT value shoots among the
// first 1000, and which of them is marked the last.
std::vector<uint64_t> shots(const char* value, uint64_t* last) {
    WindowShotRange r = window_shot_parse(value);
    std::vector<uint64_t> out;
    *last = 0;
    for (uint64_t frame = 0; frame < 1000; ++frame)
        if (window_shot_due(r, frame)) {
            out.push_back(frame + 1);
            if (window_shot_last(r, frame + 1)) *last = frame + 1;
        }
    return out;
}

TEST(ShotSchedule, WindowShotRanges) {
    struct Case {
        const char* value;
        std::vector<uint64_t> frames;
        uint64_t last;
    } cases[] = {
        {"100:200:50", {100, 150, 200}, 200},
        {"300", {300}, 300},
        {"5:8:0", {5, 6, 7, 8}, 8},   // a step below 1 is 1
        {"5:8:-3", {5, 6, 7, 8}, 8},
        {"10:12", {10, 11, 12}, 12},  // no step: 1
        {"0:100:10", {}, 0},          // first 0: none
        {nullptr, {}, 0},
        {"", {}, 0},
        {"abc", {}, 0},
        {"20:10:1", {}, 0},           // last before first
    };
    for (const Case& c : cases) {
        uint64_t last = 0;
        EXPECT_EQ(shots(c.value, &last), c.frames) << (c.value ? c.value : "(unset)");
        EXPECT_EQ(last, c.last) << (c.value ? c.value : "(unset)");
    }
}

TEST(ShotSchedule, ShotPathTakesOneIntegerConversionElseStaysAsItIs) {
    struct Case {
        const char* pattern;
        uint64_t n;
        const char* path;
    } cases[] = {
        {"build/window.png", 7, "build/window.png"},
        {"shots/w_%d.png", 150, "shots/w_150.png"},
        {"shots/w_%05d.png", 150, "shots/w_00150.png"},
        {"shots/w_%llu.png", 12345678901ull, "shots/w_12345678901.png"},
        {"shots/%x.png", 255, "shots/ff.png"},
        {"100%%_%d.png", 3, "100%_3.png"},
        // Anything but one integer conversion is a plain name.
        {"shots/%s.png", 1, "shots/%s.png"},
        {"shots/%d_%d.png", 1, "shots/%d_%d.png"},
        {"shots/%n.png", 1, "shots/%n.png"},
        {"shots/%.png", 1, "shots/%.png"},
        {"trailing%", 1, "trailing%"},
        {"%100000000d", 1, "%100000000d"},  // too wide for the bound: fails below
    };
    for (const Case& c : cases) {
        char out[64];
        bool ok = shot_path_format(c.pattern, c.n, out, sizeof out);
        if (std::string(c.pattern) == "%100000000d") {
            EXPECT_FALSE(ok);
            continue;
        }
        ASSERT_TRUE(ok) << c.pattern;
        EXPECT_STREQ(out, c.path) << c.pattern;
    }
    // A path longer than the buffer fails instead of being cut.
    char small[8];
    EXPECT_FALSE(shot_path_format("build/window.png", 1, small, sizeof small));
    EXPECT_FALSE(shot_path_format("w%05d.png", 1, small, sizeof small));
    EXPECT_TRUE(shot_path_format("w%d.png", 1, small, sizeof small));
    EXPECT_STREQ(small, "w1.png");
}

TEST(ShotSchedule, ShotAtListMovesForward) {
    struct Case {
        const char* list;
        std::vector<uint64_t> frames;
    } cases[] = {
        {"10,20", {10, 20}},
        {"0,3, 4,900", {0, 3, 4, 900}},
        {"5,5,6", {5, 6}},    // a repeat is passed over
        {"7,x,9", {7, 9}},    // junk skipped
        {"", {}},
    };
    for (const Case& c : cases) {
        const char* cursor = c.list;
        std::vector<uint64_t> got;
        for (uint64_t f = 0; f < 1000; ++f)
            if (shot_at_due(&cursor, f)) got.push_back(f);
        EXPECT_EQ(got, c.frames) << c.list;
        EXPECT_EQ(*cursor, 0) << c.list;
    }
    // Numbers already passed are skipped when frames start later.
    const char* cursor = "1,2,50";
    EXPECT_FALSE(shot_at_due(&cursor, 10));
    EXPECT_STREQ(cursor, "50");
    EXPECT_TRUE(shot_at_due(&cursor, 50));
}

TEST(ShotSchedule, ScreenshotEvery) {
    struct Case {
        long every, from;
        uint64_t frame;
        const char* path;  // null: not shot
    } cases[] = {
        {0, 0, 0, nullptr},
        {0, 0, 100, nullptr},
        {10, 0, 0, "build/frame_00000.png"},
        {10, 0, 30, "build/frame_00030.png"},
        {10, 0, 31, nullptr},
        {10, 50, 40, nullptr},
        {10, 50, 50, "build/frames/frame_00050.png"},
        {10, 50, 123450, "build/frames/frame_123450.png"},
        {-5, 0, 10, nullptr},
    };
    for (const Case& c : cases) {
        char path[64] = "";
        bool due = screenshot_every_due(c.every, c.from, c.frame, path, sizeof path);
        EXPECT_EQ(due, c.path != nullptr) << c.every << " " << c.from << " " << c.frame;
        if (c.path) EXPECT_STREQ(path, c.path);
    }
}

}  // namespace
