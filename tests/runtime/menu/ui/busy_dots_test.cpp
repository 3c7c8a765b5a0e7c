// The busy screen's dot picture: its pixels at several pitches (size, every
// dot drawn in the logo's colour, nothing in the ring's middle or its gap,
// the coverage of six-sided dots), and on lavapipe the picture kept while
// the pitch stays, made again at another pitch or after it was given up.
#include "menu/ui/busy_dots.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "menu/ui/ui_vk.h"
#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/device/vk_submit.h"
#include "support/gui_fixture.h"
#include "support/test_files.h"
#include "support/xvfb.h"

namespace {

const int kColumn[8] = {0, 0, 0, 1, 1, 1, 0, 1};
const int kRow[8] = {0, 1, 2, 0, 1, 2, 3, 3};

TEST(BusyDots, PixelsAtEachPitch) {
    const uint8_t(*cells)[60] = busy_dots_cells();
    int dots = 0;
    for (int r = 0; r < 36; r++)
        for (int c = 0; c < 60; c++) dots += __builtin_popcount(cells[r][c]);
    ASSERT_GT(dots, 1000);
    const float pitches[] = {1.5f, 2.0f, 3.3f, 5.0f};
    for (float pitch : pitches) {
        SCOPED_TRACE(pitch);
        uint32_t w = 0, h = 0;
        uint8_t* px = busy_dots_pixels(pitch, &w, &h);
        ASSERT_NE(px, nullptr);
        EXPECT_EQ(w, (uint32_t)ceilf(120 * pitch));
        EXPECT_EQ(h, (uint32_t)ceilf(144 * pitch));
        auto at = [&](float x, float y) { return px + ((size_t)y * w + (size_t)x) * 4; };
        // Each dot's middle is drawn, in the logo's colour (whole from a pitch
        // of 3 pixels on).
        int missing = 0;
        for (int r = 0; r < 36; r++)
            for (int c = 0; c < 60; c++)
                for (int bit = 0; bit < 8; bit++) {
                    if (!(cells[r][c] & (1u << bit))) continue;
                    const uint8_t* p = at(((float)(2 * c + kColumn[bit]) + 0.5f) * pitch,
                                          ((float)(4 * r + kRow[bit]) + 0.5f) * pitch);
                    bool ok = p[0] == 136 && p[1] == 23 && p[2] == 152 && p[3] >= (pitch >= 3 ? 200 : 1);
                    missing += ok ? 0 : 1;
                }
        EXPECT_EQ(missing, 0);
        // The ring's middle and its gap on the right are empty.
        EXPECT_EQ(at(60 * pitch, 72 * pitch)[3], 0);
        EXPECT_EQ(at(105 * pitch, 72 * pitch)[3], 0);
        // The coverage: a six-sided dot of radius R covers 3 sqrt(3) / 2 R^2
        // (4 x 4 samples a pixel over dots of one or two pixels: within 6 %).
        double covered = 0;
        for (size_t i = 0; i < (size_t)w * h; i++) covered += px[i * 4 + 3] / 255.0;
        double radius = 0.42 * pitch, want = dots * 1.5 * sqrt(3.0) * radius * radius;
        EXPECT_NEAR(covered, want, 0.06 * want);
        free(px);
    }
    uint32_t w = 7, h = 7;
    EXPECT_EQ(busy_dots_pixels(0, &w, &h), nullptr);
    EXPECT_EQ(w, 0u);
    EXPECT_EQ(h, 0u);
}

class BusyDotsPicture : public GuiOnGpu {
protected:
    void before_shutdown() override { busy_dots_release(); }
};

TEST_F(BusyDotsPicture, KeptWhileThePitchStays) {
    // Making a picture destroys those given up earlier whose submissions
    // are done (an earlier test's too).
    vk_wait_submission(vk_submit_plain());
    ImTextureID a = busy_dots_picture(2.0f);
    ASSERT_NE(a, nullptr);
    uint32_t with_one = ui_vk_picture_count();
    EXPECT_EQ(busy_dots_picture(2.0f), a);
    EXPECT_EQ(busy_dots_picture(2.004f), a);
    EXPECT_EQ(ui_vk_picture_count(), with_one);
    // Another pitch: a new picture; the old one goes once the GPU is done.
    ImTextureID b = busy_dots_picture(3.0f);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(busy_dots_picture(3.0f), b);
    EXPECT_EQ(ui_vk_picture_count(), with_one + 1);
    vk_cmd_full_barrier(vk_cmd_main());
    vk_wait_submission(vk_submit_plain());
    // Given up, the same pitch makes a new one.
    busy_dots_release();
    vk_wait_submission(vk_submit_plain());
    ASSERT_NE(busy_dots_picture(3.0f), nullptr);
    EXPECT_EQ(ui_vk_picture_count(), with_one);
}

}  // namespace
