// The on-screen touch controls as a table of finger events on a 1280 x 720
// window: which events they take, and the buttons and stick they publish.
#include "menu/touch_controls.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "menu/menu.h"
#include "platform/plat_input.h"
#include "support/test_files.h"

namespace {

// The menu button's closing saves the settings: into a folder of the test's
// own, not the working folder.
TempDir g_dir;
const bool g_settings_here = [] {
    setenv("QUINTREL_SETTINGS", (g_dir / "qarn.ini").c_str(), 1);
    return true;
}();

constexpr float W = 1280, H = 720;

// Control centres worked out by hand from the control table (x from the
// left for left-anchored rows, from the right edge for the others; all
// factors of the height).
struct Point {
    float x, y;
};
constexpr Point kA{1208, 518.4f}, kB{1136, 604.8f}, kX{1136, 432}, kY{1064, 518.4f}, kL{57.6f, 288},
    kZL{57.6f, 187.2f}, kR{1222.4f, 288}, kZR{1222.4f, 187.2f}, kMinus{216, 43.2f}, kPlus{1064, 43.2f},
    kMenu{1236.8f, 43.2f}, kHide{43.2f, 43.2f}, kStick{144, 532.8f}, kNowhere{640, 300};
constexpr float kStickR = 93.6f;  // 0.13 x 720

constexpr uint64_t A = 1, B = 2, X = 4, Y = 8, L = 1 << 6, R = 1 << 7, ZL = 1 << 8, ZR = 1 << 9, PLUS = 1 << 10,
                   MINUS = 1 << 11;
constexpr uint64_t kAllTen = A | B | X | Y | L | R | ZL | ZR | PLUS | MINUS;

struct Step {
    int action;
    uint64_t finger;
    Point at;
    bool taken;
};
Step down(uint64_t f, Point p, bool taken = true) { return {TOUCHPAD_DOWN, f, p, taken}; }
Step move(uint64_t f, Point p, bool taken = true) { return {TOUCHPAD_MOTION, f, p, taken}; }
Step up(uint64_t f, Point p, bool taken = true) { return {TOUCHPAD_UP, f, p, taken}; }

struct Case {
    const char* what;
    std::vector<Step> steps;
    uint64_t buttons;
    int32_t x, y;
    bool hidden = false;
    bool pad = false;
    int32_t forced = 0;
};

std::vector<Case> cases() {
    Point right2r{kStick.x + 2 * kStickR, kStick.y}, up2r{kStick.x, kStick.y - 2 * kStickR};
    Point half_left{kStick.x - kStickR / 2, kStick.y};
    std::vector<Step> ten_buttons;
    const Point buttons[] = {kA, kB, kX, kY, kL, kZL, kR, kZR, kMinus, kPlus};
    for (int i = 0; i < 10; i++) ten_buttons.push_back(down(100 + i, buttons[i]));
    std::vector<Step> eleven = ten_buttons;
    eleven.push_back(down(200, kStick));  // taken, but no slot is left
    eleven.push_back(move(200, right2r, false));
    std::vector<Step> freed = eleven;
    freed.push_back(up(100, kA));
    freed.push_back(down(201, kStick));  // a slot is free again
    freed.push_back(move(201, right2r));
    return {
        {"tap on A", {down(1, kA)}, A, 0, 0},
        {"A lifted", {down(1, kA), up(1, kA)}, 0, 0, 0},
        {"at the edge of A's reach", {down(1, {kA.x - 0.055f * H * 1.24f, kA.y})}, A, 0, 0},
        {"past A's reach", {down(1, {kA.x - 0.055f * H * 1.3f, kA.y}, false)}, 0, 0, 0},
        {"nowhere", {down(1, kNowhere, false)}, 0, 0, 0},
        {"A slid to B", {down(1, kA), move(1, kB)}, B, 0, 0},
        {"A slid onto the stick", {down(1, kA), move(1, kStick)}, 0, 0, 0},
        {"A slid off and back", {down(1, kA), move(1, kNowhere), move(1, kA)}, A, 0, 0},
        {"A slid onto the menu button", {down(1, kA), move(1, kMenu)}, 0, 0, 0},
        {"two buttons, two fingers", {down(1, kA), down(2, kZR)}, A | ZR, 0, 0},
        {"the same finger down twice", {down(1, kA), down(1, kB, false)}, A, 0, 0},
        {"motion of an unknown finger", {move(9, kA, false), up(9, kA, false)}, 0, 0, 0},
        {"stick at 2r right", {down(1, kStick), move(1, right2r)}, 0, 32767, 0},
        {"stick at 2r up", {down(1, kStick), move(1, up2r)}, 0, 0, 32767},
        {"stick half left", {down(1, kStick), move(1, half_left)}, 0, -16383, 0},
        // (1064, -14.4) from the centre, scaled to length 1.
        {"stick finger slides onto A", {down(1, kStick), move(1, kA)}, 0, 32764, 443},
        {"stick released", {down(1, kStick), move(1, right2r), up(1, right2r)}, 0, 0, 0},
        {"stick and a button", {down(1, kStick), move(1, up2r), down(2, kY)}, Y, 0, 32767},
        // Finger ids are any 64-bit number: ~0 + 1 is 0, which must not read as a free slot.
        {"finger ids 0 and ~0", {down(~0ull, kA), down(0, kB), up(~0ull, kA), down(5, kX)}, B | X, 0, 0},
        {"~0 lifted", {down(~0ull, kA), up(~0ull, kA), down(~0ull, kB), move(~0ull, kX)}, X, 0, 0},
        {"ten fingers", ten_buttons, kAllTen, 0, 0},
        {"an eleventh finger", eleven, kAllTen, 0, 0},
        {"an eleventh finger after one lifted", freed, kAllTen & ~A, 32767, 0},
        {"hidden", {down(1, kHide), up(1, kHide, false), down(2, kA, false)}, 0, 0, 0, true},
        {"hidden: the stick too", {down(1, kHide), down(2, kStick, false)}, 0, 0, 0, true},
        {"hidden and shown again", {down(1, kHide), down(2, kHide), down(3, kA)}, A, 0, 0},
        {"a gamepad", {down(1, kA, false), down(2, kHide, false)}, 0, 0, 0, false, true},
        {"a gamepad, forced", {down(1, kA)}, A, 0, 0, false, true, 1},
    };
}

class TouchControls : public testing::Test {
protected:
    void TearDown() override { menu_reset(); }
};

}  // namespace

TEST_F(TouchControls, FingerEventsTable) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.what);
        TouchpadState s;
        s.forced.store(c.forced);
        for (size_t i = 0; i < c.steps.size(); i++) {
            const Step& st = c.steps[i];
            EXPECT_EQ(touchpad_finger(s, st.action, st.finger, st.at.x, st.at.y, W, H, c.pad), st.taken)
                << "step " << i;
        }
        EXPECT_EQ(s.hidden.load() != 0, c.hidden);
        EXPECT_TRUE(s.touch_mode.load());
        uint64_t b = ~0ull;
        int32_t x = -1, y = -1;
        touchpad_read(s, c.pad, &b, &x, &y);
        EXPECT_EQ(b, c.buttons);
        EXPECT_EQ(x, c.x);
        EXPECT_EQ(y, c.y);
        EXPECT_FALSE(menu_captures_input());
    }
}

// A finger put down anywhere in the stick's reach (1.3 times its radius)
// publishes a position inside -32767..32767, clamped at the radius: past it
// the stick is at full tilt in the finger's direction.
TEST_F(TouchControls, TheStickStaysInRangeAnywhereInItsReach) {
    const float distances[] = {0.5f, 1.0f, 1.1f, 1.2f, 1.29f};
    for (float d : distances) {
        for (int degrees = 0; degrees < 360; degrees += 15) {
            SCOPED_TRACE(testing::Message() << d << "r at " << degrees << " degrees");
            const float a = (float)degrees * 3.14159265f / 180.0f;
            TouchpadState s;
            s.forced.store(0);
            ASSERT_TRUE(touchpad_finger(s, TOUCHPAD_DOWN, 1, kStick.x + d * kStickR * std::cos(a),
                                        kStick.y - d * kStickR * std::sin(a), W, H, false));
            uint64_t b;
            int32_t x, y;
            touchpad_read(s, false, &b, &x, &y);
            EXPECT_LE(std::abs(x), 32767);
            EXPECT_LE(std::abs(y), 32767);
            const float want = std::min(d, 1.0f) * 32767.0f;
            EXPECT_NEAR(std::sqrt((float)x * x + (float)y * y), want, 4.0f);
            EXPECT_NEAR((float)x, want * std::cos(a), 4.0f);
            EXPECT_NEAR((float)y, want * std::sin(a), 4.0f);
        }
    }
}

// The menu button toggles the menu; while it is open the published state
// reads as zeros and new fingers are not taken, but held fingers keep their
// slots and count again once it closes.
TEST_F(TouchControls, MenuButtonZeroesTheStateUntilTheMenuCloses) {
    TouchpadState s;
    s.forced.store(0);
    uint64_t b;
    int32_t x, y;
    ASSERT_TRUE(touchpad_finger(s, TOUCHPAD_DOWN, 1, kA.x, kA.y, W, H, false));
    ASSERT_TRUE(touchpad_finger(s, TOUCHPAD_DOWN, 2, kStick.x, kStick.y, W, H, false));
    ASSERT_TRUE(touchpad_finger(s, TOUCHPAD_MOTION, 2, kStick.x + 2 * kStickR, kStick.y, W, H, false));
    EXPECT_TRUE(touchpad_finger(s, TOUCHPAD_DOWN, 3, kMenu.x, kMenu.y, W, H, false));
    EXPECT_TRUE(menu_captures_input());
    touchpad_read(s, false, &b, &x, &y);
    EXPECT_EQ(b, 0u);
    EXPECT_EQ(x, 0);
    EXPECT_FALSE(touchpad_finger(s, TOUCHPAD_DOWN, 4, kB.x, kB.y, W, H, false));
    EXPECT_FALSE(touchpad_finger(s, TOUCHPAD_DOWN, 3, kMenu.x, kMenu.y, W, H, false));  // the menu holds fingers
    EXPECT_FALSE(touchpad_finger(s, TOUCHPAD_UP, 3, kMenu.x, kMenu.y, W, H, false));    // never had a slot
    menu_toggle();
    EXPECT_FALSE(menu_captures_input());
    touchpad_read(s, false, &b, &x, &y);
    EXPECT_EQ(b, A);
    EXPECT_EQ(x, 32767);
    EXPECT_TRUE(touchpad_finger(s, TOUCHPAD_DOWN, 3, kMenu.x, kMenu.y, W, H, false));
    EXPECT_TRUE(menu_captures_input());
}

TEST_F(TouchControls, VisibleWithTouchModeUnlessAGamepadHidesThem) {
    struct Row {
        bool touch_mode, pad;
        int32_t forced;
        bool visible;
    };
    const Row rows[] = {
        {false, false, 0, false}, {false, false, 1, false}, {true, false, 0, true},
        {true, true, 0, false},   {true, true, 1, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.touch_mode << r.pad << r.forced);
        TouchpadState s;
        s.forced.store(r.forced);
        if (r.touch_mode) touchpad_finger(s, TOUCHPAD_MOTION, 1, 0, 0, W, H, r.pad);  // any finger event
        EXPECT_EQ(touchpad_visible(s, r.pad), r.visible);
        // A state published before a gamepad came reads as zeros with it.
        s.buttons.store(A);
        uint64_t b;
        int32_t x, y;
        touchpad_read(s, r.pad, &b, &x, &y);
        EXPECT_EQ(b, r.visible ? A : 0u);
    }
}

// The window's events: fingers come in fractions of the window (here no
// window, so 1 x 1 pixels), everything else is left to others.
TEST_F(TouchControls, WindowEventsAreFingersInFractionsOfTheWindow) {
    g_touchpad.forced.store(0);
    PlatEvent e{};
    e.type = PLAT_EVENT_KEY_DOWN;
    EXPECT_FALSE(touchpad_handle_event(e, false));
    e.type = PLAT_EVENT_FINGER_DOWN;
    e.tfinger = {1, 7, 0.9f, 0.72f, 0, 0, 1};  // A of a square window
    EXPECT_TRUE(touchpad_handle_event(e, false));
    EXPECT_TRUE(touchpad_visible(false));
    uint64_t b;
    int32_t x, y;
    touchpad_read_state(false, &b, &x, &y);
    EXPECT_EQ(b, A);
    e.type = PLAT_EVENT_FINGER_MOTION;
    e.tfinger.x = 0.7f;  // Y
    EXPECT_TRUE(touchpad_handle_event(e, false));
    touchpad_read_state(false, &b, &x, &y);
    EXPECT_EQ(b, Y);
    e.type = PLAT_EVENT_FINGER_CANCELED;
    EXPECT_TRUE(touchpad_handle_event(e, false));
    touchpad_read_state(false, &b, &x, &y);
    EXPECT_EQ(b, 0u);
    e.type = PLAT_EVENT_FINGER_UP;
    EXPECT_FALSE(touchpad_handle_event(e, false));  // already gone
}

TEST(TouchControlsEnv, ShowSwitchIsReadOnce) {
    setenv("QUINTREL_TOUCHPAD_SHOW", "", 1);  // any value, even empty
    TouchpadState s;
    EXPECT_TRUE(touchpad_finger(s, TOUCHPAD_DOWN, 1, kA.x, kA.y, W, H, true));
    unsetenv("QUINTREL_TOUCHPAD_SHOW");
    EXPECT_TRUE(touchpad_visible(s, true));
    TouchpadState fresh;
    EXPECT_FALSE(touchpad_finger(fresh, TOUCHPAD_DOWN, 1, kA.x, kA.y, W, H, true));
}
