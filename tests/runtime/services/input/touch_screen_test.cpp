// The touch screen: window positions mapped through the presented image's
// rectangle (letterboxing included), the life of a touch across the game's
// reads, the two-finger tap's L+R pulse, and the game's read through the SDK.
#include "services/input/touch_screen.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "cpu/guest_context.h"
#include "cpu/registry.h"
#include "platform/plat_input.h"
#include "support/exit_status.h"
#include "support/guest_memory.h"
#include "support/test_child.h"
#include "support/test_output.h"

namespace {

struct Touch {
    int64_t delta_time;
    uint32_t attributes, finger_index, x, y, dx, dy, angle, reserved;
};
struct State16 {
    int64_t sampling;
    int32_t count, reserved;
    Touch touches[16];
};
static_assert(sizeof(State16) == 16 + 40 * 16);

State16 read_state(int n = 16) {
    State16 s;
    memset(&s, 0xEE, sizeof s);
    touch_fill_state(&s, n);
    return s;
}

// Lifts what is down and lets the game see it, and uses up the pulse.
void drain() {
    touch_test(0, 0, false);
    for (int i = 0; i < 4; i++) read_state();
    while (touch_lr_pulse() != 0) {
    }
}

class Touchscreen : public testing::Test {
protected:
    void SetUp() override {
        touch_set_viewport(0, 0, 1, 1, 1, 1);
        drain();
    }
    void TearDown() override {
        touch_set_viewport(0, 0, 1, 1, 1, 1);
        drain();
    }
};

}  // namespace

TEST_F(Touchscreen, WindowPositionsMapThroughTheImage) {
    struct Case {
        const char* what;
        double viewport[6];
        double fx, fy;
        uint32_t x, y;
    };
    const Case cases[] = {
        {"before the first frame", {0, 0, 1, 1, 1, 1}, 0.5, 0.5, 640, 360},
        {"the whole window", {0, 0, 1280, 720, 1280, 720}, 0.25, 0.75, 320, 540},
        // A 4:3 window with the image letterboxed: 1600 x 1200, image 1600 x 900 at y 150.
        {"inside the letterbox", {0, 150, 1600, 900, 1600, 1200}, 0.5, 0.5, 640, 360},
        {"the black bar above", {0, 150, 1600, 900, 1600, 1200}, 0.5, 0.05, 640, 0},
        {"the black bar below", {0, 150, 1600, 900, 1600, 1200}, 0.5, 0.99, 640, 719},
        // A wide window, pillarboxed: 2560 x 720, image 1280 x 720 at x 640.
        {"the border left", {640, 0, 1280, 720, 2560, 720}, 0.1, 0.5, 0, 360},
        {"the border right", {640, 0, 1280, 720, 2560, 720}, 0.9, 0.5, 1279, 360},
        {"no image", {0, 0, 0, 0, 100, 100}, 0.5, 0.5, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const double* v = c.viewport;
        touch_set_viewport(v[0], v[1], v[2], v[3], v[4], v[5]);
        touch_update(TOUCH_ID_MOUSE, c.fx, c.fy, 0);
        State16 s = read_state();
        ASSERT_EQ(s.count, 1);
        EXPECT_EQ(s.touches[0].x, c.x);
        EXPECT_EQ(s.touches[0].y, c.y);
        touch_update(TOUCH_ID_MOUSE, c.fx, c.fy, 2);
        read_state();
    }
}

TEST_F(Touchscreen, ATouchIsSeenStartedHeldAndEnded) {
    touch_update(7, 0.1, 0.1, 0);
    State16 s = read_state();
    ASSERT_EQ(s.count, 1);
    EXPECT_EQ(s.touches[0].attributes, 1u);
    EXPECT_EQ(s.touches[0].dx, 15u);
    EXPECT_EQ(s.touches[0].dy, 15u);
    uint32_t finger = s.touches[0].finger_index;
    int64_t sampling = s.sampling;
    touch_update(7, 0.2, 0.1, 1);
    s = read_state();
    EXPECT_EQ(s.sampling, sampling + 1);
    ASSERT_EQ(s.count, 1);
    EXPECT_EQ(s.touches[0].attributes, 0u);
    EXPECT_EQ(s.touches[0].x, 256u);
    touch_update(7, 0.2, 0.1, 2);
    s = read_state();
    ASSERT_EQ(s.count, 1);
    EXPECT_EQ(s.touches[0].attributes, 2u);
    EXPECT_EQ(read_state().count, 0);

    // Down and up between two reads: one report with both bits, a new finger index.
    touch_update(8, 0.5, 0.5, 0);
    touch_update(8, 0.5, 0.5, 2);
    s = read_state();
    ASSERT_EQ(s.count, 1);
    EXPECT_EQ(s.touches[0].attributes, 3u);
    EXPECT_EQ(s.touches[0].finger_index, finger + 1);
    EXPECT_EQ(read_state().count, 0);
    EXPECT_EQ(s.touches[1].x, 0u);  // the unused room is zeroed
}

// SDL's finger id ~0 makes the touch id 0: still a touch of its own, seen
// started, moved and ended like any other, and no free slot moves with it.
TEST_F(Touchscreen, FingerIdAllOnesIsAFingerLikeAnyOther) {
    PlatEvent e{};
    e.tfinger = {1, ~0ull, 0.25f, 0.5f, 0, 0, 1};
    const uint32_t types[] = {PLAT_EVENT_FINGER_DOWN, PLAT_EVENT_FINGER_MOTION, PLAT_EVENT_FINGER_UP};
    const uint32_t attributes[] = {1, 0, 2};
    const uint32_t xs[] = {320, 640, 640};
    for (int i = 0; i < 3; i++) {
        e.type = types[i];
        if (i == 1) e.tfinger.x = 0.5f;
        EXPECT_TRUE(touch_handle_event(e));
        if (i == 1) touch_update(5, 0.75, 0.75, 1);  // a finger never down moves nothing
        State16 s = read_state();
        ASSERT_EQ(s.count, 1) << i;
        EXPECT_EQ(s.touches[0].attributes, attributes[i]) << i;
        EXPECT_EQ(s.touches[0].x, xs[i]) << i;
        EXPECT_EQ(s.touches[0].y, 360u) << i;
    }
    EXPECT_EQ(read_state().count, 0);
}

TEST_F(Touchscreen, TheOneTouchFormReportsTheFirstSlotOnly) {
    touch_update(1, 0.1, 0.1, 0);
    touch_update(2, 0.9, 0.9, 0);
    State16 s = read_state(1);
    ASSERT_EQ(s.count, 1);
    EXPECT_EQ(s.touches[0].x, 128u);
    EXPECT_EQ(s.touches[1].x, 0xEEEEEEEEu);  // room for one touch only
    s = read_state();
    ASSERT_EQ(s.count, 2);
    EXPECT_EQ(s.touches[0].attributes, 0u);
    EXPECT_EQ(s.touches[1].attributes, 1u);  // kept its started bit until reported
    touch_update(1, 0, 0, 2);
    touch_update(2, 0, 0, 2);
    drain();
    // Seventeen fingers: the 17th finds no slot.
    for (uint64_t id = 10; id < 27; id++) touch_update(id, 0.5, 0.5, 0);
    EXPECT_EQ(read_state().count, 16);
    for (uint64_t id = 10; id < 27; id++) touch_update(id, 0.5, 0.5, 2);
    EXPECT_EQ(read_state().count, 16);
    EXPECT_EQ(read_state().count, 0);
    drain();
}

TEST_F(Touchscreen, AQuickTwoFingerTapPressesLAndR) {
    std::string log = stderr_of([] {
        touch_update(1, 0.1, 0.1, 0);
        touch_update(2, 0.2, 0.1, 0);
        touch_update(1, 0.1, 0.1, 2);
        touch_update(2, 0.2, 0.1, 2);
    });
    EXPECT_EQ(log, "[touch] two-finger tap: L + R\n");
    for (int i = 0; i < 8; i++) EXPECT_EQ(touch_lr_pulse(), 0xC0u) << i;
    EXPECT_EQ(touch_lr_pulse(), 0u);
    // Three fingers, or the mouse as the second: no pulse.
    for (uint64_t id : {1, 2, 3}) touch_update(id, 0.5, 0.5, 0);
    for (uint64_t id : {1, 2, 3}) touch_update(id, 0.5, 0.5, 2);
    touch_update(1, 0.5, 0.5, 0);
    touch_update(TOUCH_ID_MOUSE, 0.5, 0.5, 0);
    touch_update(TOUCH_ID_MOUSE, 0.5, 0.5, 2);
    touch_update(1, 0.5, 0.5, 2);
    EXPECT_EQ(touch_lr_pulse(), 0u);
    drain();
}

TEST_F(Touchscreen, ScriptedTouchesUseScreenCoordinates) {
    touch_set_viewport(100, 100, 50, 50, 1000, 1000);  // not applied to scripted touches
    std::string log = stderr_of([] {
        touch_test(1000, 700, true);
        touch_test(1010, 705, true);
    });
    EXPECT_EQ(log, "[touch] test down at 1000,700\n[touch] test down at 1010,705\n");
    State16 s = read_state();
    ASSERT_EQ(s.count, 1);
    EXPECT_EQ(s.touches[0].x, 1010u);
    EXPECT_EQ(s.touches[0].y, 705u);
    touch_test(1010, 705, false);
    EXPECT_EQ(read_state().touches[0].attributes, 2u);
}

TEST_F(Touchscreen, MouseAndFingerEvents) {
    struct Case {
        const char* what;
        PlatEvent event;
        bool taken;
    };
    auto button = [](uint32_t type, uint32_t which, uint8_t b) {
        PlatEvent e{};
        e.type = type;
        e.button = {which, b, type == PLAT_EVENT_MOUSE_BUTTON_DOWN, 1, 0, 0};
        return e;
    };
    auto motion = [](uint32_t state) {
        PlatEvent e{};
        e.type = PLAT_EVENT_MOUSE_MOTION;
        e.motion = {0, state, 0, 0, 0, 0};
        return e;
    };
    PlatEvent finger{};
    finger.type = PLAT_EVENT_FINGER_DOWN;
    finger.tfinger = {1, 41, 0.25f, 0.5f, 0, 0, 1};
    const Case cases[] = {
        {"right button", button(PLAT_EVENT_MOUSE_BUTTON_DOWN, 0, 3), false},
        {"touch mouse", button(PLAT_EVENT_MOUSE_BUTTON_DOWN, PLAT_TOUCH_MOUSE_ID, 1), false},
        {"motion without the button", motion(0), false},
        {"left button", button(PLAT_EVENT_MOUSE_BUTTON_DOWN, 0, 1), true},
        {"motion with it", motion(1), true},
        {"finger", finger, true},
        {"wheel", [] { PlatEvent e{}; e.type = PLAT_EVENT_MOUSE_WHEEL; return e; }(), false},
    };
    for (const Case& c : cases) EXPECT_EQ(touch_handle_event(c.event), c.taken) << c.what;
    State16 s = read_state();
    ASSERT_EQ(s.count, 2);  // the mouse and the finger
    EXPECT_EQ(s.touches[1].x, 320u);
    EXPECT_EQ(s.touches[1].y, 360u);
    touch_handle_event(button(PLAT_EVENT_MOUSE_BUTTON_UP, 0, 1));
    finger.type = PLAT_EVENT_FINGER_UP;
    touch_handle_event(finger);
    s = read_state();
    EXPECT_EQ(s.touches[0].attributes & 2u, 2u);
    EXPECT_EQ(s.touches[1].attributes & 2u, 2u);

}

namespace {

// $RAVOVE_NO_MOUSE_TOUCH (read once per process): the mouse never touches,
// fingers still do.
void child_no_mouse() {
    PlatEvent down{};
    down.type = PLAT_EVENT_MOUSE_BUTTON_DOWN;
    down.button = {0, 1, true, 1, 0, 0};
    PlatEvent finger{};
    finger.type = PLAT_EVENT_FINGER_DOWN;
    CHILD_CHECK(!touch_handle_event(down));
    CHILD_CHECK(touch_handle_event(finger));
    _exit(0);
}

[[maybe_unused]] const bool g_child_started = [] {
    const char* mode = test_child_mode();
    if (mode && !strcmp(mode, "no-mouse")) child_no_mouse();
    return mode != nullptr;
}();

}  // namespace

TEST(TouchscreenSwitch, NoMouseTouch) {
    TestChildResult r = run_test_child("no-mouse", {"RAVOVE_NO_MOUSE_TOUCH=1"});
    EXPECT_TRUE(exited_with(r.status)) << r.status << "\n" << r.err;
}

TEST_F(Touchscreen, TheGameReadsThroughTheSdk) {
    reserve_guest();
    constexpr uint64_t kAt = GUEST_STACK_BASE + 0x310000;
    touch_test(12, 34, true);
    HleFn five = hle_lookup("_ZN2nn3hid19GetTouchScreenStateILm5EEEvPNS0_16TouchScreenStateIXT_EEE");
    ASSERT_NE(five, nullptr);
    memset(guest(kAt), 0xEE, 16 + 40 * 6);
    GuestContext ctx = {};
    ctx.x[0] = kAt;
    five(&ctx);
    State16 s;
    memcpy(&s, guest(kAt), sizeof s);
    EXPECT_EQ(s.count, 1);
    EXPECT_EQ(s.touches[0].x, 12u);
    EXPECT_EQ(s.touches[4].x, 0u);                  // room for five, zeroed
    EXPECT_EQ(guest(kAt + 16 + 40 * 5)[0], 0xEE);  // nothing beyond it
    // A record that would run out of the guest range is not written, and the
    // touch is not taken from the slots.
    touch_test(12, 34, false);
    ctx.x[0] = GUEST_RANGE_END - 16;
    five(&ctx);
    State16 after = read_state();
    ASSERT_EQ(after.count, 1);
    EXPECT_EQ(after.touches[0].attributes, 2u);
}
