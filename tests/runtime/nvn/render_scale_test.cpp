#include "nvn/render_scale.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "config/settings.h"
#include "support/exit_status.h"
#include "support/test_child.h"
#include "support/test_output.h"

namespace {

struct Expect {
    double sx, sy, tw, th, ox, oy;
    bool wide;
};

void check(const char* name, double w, double h, bool wide_allowed, int mode, const Expect& e) {
    g_settings.resolution = mode;
    RenderScale r{};
    bool wide = render_scale_update(w, h, wide_allowed, 1.0, -1.0, &r);
    EXPECT_EQ(wide, e.wide) << name;
    EXPECT_NEAR(r.scale_x, e.sx, 1e-9) << name;
    EXPECT_NEAR(r.scale_y, e.sy, 1e-9) << name;
    EXPECT_NEAR(r.target_width, e.tw, 1e-9) << name;
    EXPECT_NEAR(r.target_height, e.th, 1e-9) << name;
    EXPECT_NEAR(r.offset_x, e.ox, 1e-9) << name;
    EXPECT_NEAR(r.offset_y, e.oy, 1e-9) << name;
}

// A child started with QUINTREL_WIDE_TEST=2 (the variables are read once per
// process): mode 8 with the wide layout is capped at 16384 pixels.
[[maybe_unused]] const int g_child = [] {
    const char* mode = test_child_mode();
    if (!mode || std::string(mode) != "wide8") return 0;
    g_settings.resolution = 8;
    RenderScale r{};
    bool wide = render_scale_update(1920, 1080, true, 1.0, -1.0, &r);
    fprintf(stderr, "wide=%d sx=%.4f sy=%.4f aspect=%.4f\n", wide, r.scale_x, r.scale_y, r.aspect);
    _exit(0);
}();

}  // namespace

TEST(RenderScale, TheWorkedExamples) {
    const double fit = 1280.0 / 1920.0;
    check("1920x1080 match", 1920, 1080, false, 0, {1.0, 1.0, 1920, 1080, 0, 0, false});
    check("2560x1440 match snaps down", 2560, 1440, false, 0, {1.2, 1.2, 2560, 1440, 0, 0, false});
    check("1280x800 letterboxed", 1280, 800, false, 0, {0.6, 0.6, 1280, 720, 0, 40, false});
    check("mode 4", 1920, 1080, false, 4, {4.0, 4.0, 1920, 1080, 0, 0, false});
    check("mode 8 under the cap", 1920, 1080, false, 8, {8.0, 8.0, 1920, 1080, 0, 0, false});
    check("mode 11 snaps to the least", 1920, 1080, false, 11, {0.2, 0.2, 1920, 1080, 0, 0, false});
    check("mode 12", 1920, 1080, false, 12, {0.4, 0.4, 1920, 1080, 0, 0, false});
    check("mode 10", 2560, 1440, false, 10, {1.0, 1.0, 2560, 1440, 0, 0, false});
    check("unknown mode is match", 1920, 1080, false, 77, {1.0, 1.0, 1920, 1080, 0, 0, false});
    check("wide window, wide allowed", 2560, 1080, true, 0, {1.2, 1.0, 2560, 1080, 0, 0, true});  // aspect 4/3
    check("wide window, not allowed", 2560, 1080, false, 0, {1.0, 1.0, 1920, 1080, 320, 0, false});
    check("1280x800 with mode 0 again", 1280, 800, false, 0, {0.6, 0.6, fit * 1920, fit * 1080, 0, 40, false});
    check("no window", 0, 0, true, 0, {0.2, 0.2, 0, 0, 0, 0, false});
}

TEST(RenderScale, WideLayoutIsCappedAt16384Pixels) {
    TestChildResult r = run_test_child("wide8", {"QUINTREL_WIDE_TEST=2"});
    ASSERT_TRUE(exited_with(r.status)) << r.err;
    // k = 16384 / 30720: scale x 2 x 8 x k = 8.53 snaps to 8.4, scale y 4.27 to 4.2.
    EXPECT_NE(r.err.find("wide=1 sx=8.4000 sy=4.2000 aspect=2.0000\n"), std::string::npos) << r.err;
}

// Dynamic mode, frames 20 ms apart: the 30th frame's window averages 19.9 ms
// and lowers the factor by one step with one log line; the next 1.5 s hold it.
// Then frames of 300 ms count for nothing; fast frames raise it back slowly.
TEST(RenderScale, DynamicModeLowersQuicklyAndHolds) {
    TestChildResult r = run_test_child("dynamic", {});
    ASSERT_TRUE(exited_with(r.status)) << r.err;
    EXPECT_EQ(count_of(r.err, "[dynres] "), 2) << r.err;
    EXPECT_NE(r.err.find("[dynres] 1.00 -> 0.95 (frame 19.9 ms, gpu -1.0 ms)\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("after 30: 0.95\nheld: 0.95\nafter pauses: 0.95\n"), std::string::npos) << r.err;
    // Without GPU times a raise needs 2 x 5 good windows and 5 s since the last.
    EXPECT_NE(r.err.find("[dynres] 0.95 -> 1.00 (frame 10.0 ms, gpu -1.0 ms)\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("raised after frame 300\n"), std::string::npos) << r.err;
}

namespace {
[[maybe_unused]] const int g_dynamic_child = [] {
    const char* mode = test_child_mode();
    if (!mode || std::string(mode) != "dynamic") return 0;
    g_settings.resolution = 9;
    RenderScale r{};
    double now = 100.0;
    auto frames = [&](int count, double step) {
        for (int i = 0; i < count; i++) {
            now += step;
            render_scale_update(1920, 1080, false, now, -1.0, &r);
        }
    };
    frames(30, 0.020);
    fprintf(stderr, "after 30: %.2f\n", render_scale_dynamic_factor());
    frames(60, 0.020);  // two more windows inside the 1.5 s hold
    fprintf(stderr, "held: %.2f\n", render_scale_dynamic_factor());
    frames(40, 0.300);
    fprintf(stderr, "after pauses: %.2f\n", render_scale_dynamic_factor());
    for (int n = 1; n <= 600; n++) {
        frames(1, 0.010);
        if (render_scale_dynamic_factor() == 1.0) {
            fprintf(stderr, "raised after frame %d\n", n);
            break;
        }
    }
    _exit(0);
}();
}  // namespace
