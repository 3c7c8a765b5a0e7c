// The input adapter: events pushed through it come back with the ids they
// carried (the scripted input's marker among them), SDL's own events arrive
// in the adapter's shape, and virtual gamepads are listed, typed and read by
// instance id.
#include "platform/plat_input.h"

#include <gtest/gtest.h>

#include <cstring>

#include "support/virtual_pads.h"

namespace {

// Pushed events carry this value as their device or window id, and the test checks that it comes
// back unchanged.
constexpr uint32_t kMarker = 0x7E57;

// SDL input is started once for the whole suite. Each test begins with an empty queue, so it reads
// only the events it caused itself.
class PlatInput : public testing::Test {
protected:
    static void SetUpTestSuite() { sdl_input_start(); }
    void SetUp() override {
        PlatEvent e;
        // Drains whatever earlier tests left queued, such as gamepad events. Without this, next()
        // would return an earlier test's event first.
        while (plat_event_poll(&e)) {
        }
    }
    // The event is zero-initialised, so a failed poll hands back an all-zero event that no later
    // check matches, while the EXPECT records the failure.
    PlatEvent next() {
        PlatEvent e{};
        EXPECT_TRUE(plat_event_poll(&e));
        return e;
    }
    // The next event of the type, skipping the others.
    PlatEvent next_of(uint32_t type) {
        // pump_until shows every event to the predicate, which copies it before testing its type.
        // When nothing matches, a zeroed event is returned rather than the last unrelated one.
        PlatEvent got{};
        bool found = pump_until([&](const PlatEvent& e) {
            got = e;
            return e.type == type;
        });
        EXPECT_TRUE(found) << "no event of type " << type;
        return found ? got : PlatEvent{};
    }
};

}  // namespace

// Seven events of different kinds are pushed, then polled back. They must return in the order they
// were pushed, with every id and field intact, and nothing else may follow them.
TEST_F(PlatInput, PushedEventsComeBackWithTheirIds) {
    PlatEvent key{};
    key.type = PLAT_EVENT_KEY_DOWN;
    // The fields are positional: which, scancode, key, mod, down, repeat. Scancode 4 comes back as
    // the key 'a'.
    key.key = {kMarker, 4, plat_key_from_scancode(4), PLAT_MOD_CTRL, true, true};
    PlatEvent text{};
    text.type = PLAT_EVENT_TEXT_INPUT;
    text.window_id = kMarker;
    strcpy(text.text.text, "q");
    PlatEvent motion{};
    motion.type = PLAT_EVENT_MOUSE_MOTION;
    motion.window_id = kMarker;
    motion.motion = {PLAT_TOUCH_MOUSE_ID, 1, 10, 20, 0, 0};
    PlatEvent button{};
    button.type = PLAT_EVENT_MOUSE_BUTTON_UP;
    button.window_id = 3;
    button.button = {1, 3, false, 1, 7, 8};
    PlatEvent wheel{};
    wheel.type = PLAT_EVENT_MOUSE_WHEEL;
    wheel.wheel = {1, 0.5f, -1.25f};
    PlatEvent pad{};
    pad.type = PLAT_EVENT_GAMEPAD_BUTTON_DOWN;
    pad.jbutton = {kMarker, 11, true};
    PlatEvent finger{};
    finger.type = PLAT_EVENT_FINGER_UP;
    // Only finger_id and y are checked on the way back.
    finger.tfinger = {1, 0x544F43, 0.25f, 0.75f, 0, 0, 0};
    // ASSERT stops the test if the queue refuses any push, since the polls below would then
    // misalign.
    for (const PlatEvent& e : {key, text, motion, button, wheel, pad, finger}) ASSERT_TRUE(plat_event_push(e));

    PlatEvent k = next();
    EXPECT_EQ(k.type, PLAT_EVENT_KEY_DOWN);
    EXPECT_EQ(k.key.which, kMarker);
    EXPECT_EQ(k.key.scancode, 4u);
    EXPECT_EQ(k.key.key, 'a');
    EXPECT_TRUE(k.key.down && k.key.repeat);
    EXPECT_EQ(k.key.mod & PLAT_MOD_CTRL, PLAT_MOD_CTRL);
    PlatEvent t = next();
    EXPECT_EQ(t.type, PLAT_EVENT_TEXT_INPUT);
    EXPECT_EQ(t.window_id, kMarker);
    EXPECT_STREQ(t.text.text, "q");
    PlatEvent m = next();
    EXPECT_EQ(m.type, PLAT_EVENT_MOUSE_MOTION);
    EXPECT_EQ(m.motion.which, PLAT_TOUCH_MOUSE_ID);
    EXPECT_EQ(m.window_id, kMarker);
    EXPECT_EQ(m.motion.x, 10.0f);
    EXPECT_EQ(m.motion.y, 20.0f);
    PlatEvent b = next();
    EXPECT_EQ(b.type, PLAT_EVENT_MOUSE_BUTTON_UP);
    EXPECT_EQ(b.button.button, 3);
    EXPECT_FALSE(b.button.down);
    EXPECT_EQ(b.window_id, 3u);
    PlatEvent w = next();
    EXPECT_EQ(w.type, PLAT_EVENT_MOUSE_WHEEL);
    EXPECT_FLOAT_EQ(w.wheel.x, 0.5f);
    EXPECT_FLOAT_EQ(w.wheel.y, -1.25f);
    PlatEvent p = next();
    EXPECT_EQ(p.type, PLAT_EVENT_GAMEPAD_BUTTON_DOWN);
    EXPECT_EQ(p.jbutton.which, kMarker);
    EXPECT_EQ(p.jbutton.button, 11);
    PlatEvent f = next();
    EXPECT_EQ(f.type, PLAT_EVENT_FINGER_UP);
    EXPECT_EQ(f.tfinger.finger_id, 0x544F43u);
    EXPECT_FLOAT_EQ(f.tfinger.y, 0.75f);
    PlatEvent none;
    // The queue is empty after exactly seven polls, so the adapter added no events of its own.
    EXPECT_FALSE(plat_event_poll(&none));
}

// SDL's own key event names no keyboard, so the adapter fills in PLAT_KEYBOARD_ID.
// SDL_SCANCODE_RETURN arrives as scancode 40.
TEST_F(PlatInput, AKeyOfSdlsOwnCarriesTheOneKeyboardsId) {
    SDL_Event e;
    SDL_zero(e);
    e.type = SDL_KEYUP;
    e.key.keysym.scancode = SDL_SCANCODE_RETURN;
    ASSERT_EQ(SDL_PushEvent(&e), 1);
    PlatEvent k = next();
    EXPECT_EQ(k.type, PLAT_EVENT_KEY_UP);
    EXPECT_EQ(k.key.which, PLAT_KEYBOARD_ID);
    EXPECT_EQ(k.key.scancode, 40u);
    EXPECT_GT(plat_input_ticks_ns(), 0u);
}

// Both virtual pads are created here. Their added events are expected in creation order, Xbox
// first.
TEST_F(PlatInput, VirtualPadsAreListedTypedAndReadByInstanceId) {
    VirtualPad xbox(PadKind::Xbox), ps(PadKind::PlayStation);
    // The added events name instance ids, not device indices.
    PlatEvent a = next_of(PLAT_EVENT_GAMEPAD_ADDED);
    PlatEvent b = next_of(PLAT_EVENT_GAMEPAD_ADDED);
    EXPECT_EQ(a.device.which, xbox.id);
    EXPECT_EQ(b.device.which, ps.id);
    uint32_t ids[8];
    // The list returns the count and fills ids in the order the pads were added.
    ASSERT_EQ(plat_gamepads_list(ids, 8), 2);
    EXPECT_EQ(ids[0], xbox.id);
    EXPECT_EQ(ids[1], ps.id);
    EXPECT_EQ(plat_gamepad_type_of(xbox.id), PLAT_GAMEPAD_XBOX360);
    EXPECT_EQ(plat_gamepad_type_of(ps.id), PLAT_GAMEPAD_PS4);

    PlatGamepad* pad = plat_gamepad_open(ps.id);
    ASSERT_NE(pad, nullptr);
    EXPECT_EQ(plat_gamepad_id(pad), ps.id);
    EXPECT_EQ(plat_gamepad_type(pad), PLAT_GAMEPAD_PS4);
    EXPECT_STREQ(plat_gamepad_name(pad), "Virtual pad 054c:09cc");
    // State set on the virtual device is read back through the opened handle. Button 12 stays
    // released, which tells a pressed button from a released one.
    ps.button(13, true);
    ps.axis(1, -12345);
    EXPECT_TRUE(plat_gamepad_button(pad, 13));
    EXPECT_FALSE(plat_gamepad_button(pad, 12));
    EXPECT_FALSE(plat_gamepad_button(pad, 26));  // beyond what SDL2 has
    EXPECT_EQ(plat_gamepad_axis(pad, 1), -12345);

    // Removal is reported for an open gamepad, by instance id.
    ps.detach();
    PlatEvent removed = next_of(PLAT_EVENT_GAMEPAD_REMOVED);
    EXPECT_EQ(removed.device.which, ps.id);
    plat_gamepad_close(pad);
    // After the close, only the Xbox pad is listed, and opening the removed id yields null.
    EXPECT_EQ(plat_gamepads_list(ids, 8), 1);
    EXPECT_EQ(plat_gamepad_open(ps.id), nullptr);
}

// Traced values: 14 is named "K", and "Keypad 8" maps to 96. An unknown or empty name gives 0,
// out-of-range 600 gives an empty name, and 'z' gives 29.
TEST_F(PlatInput, ScancodeNamesBothWays) {
    EXPECT_STREQ(plat_scancode_name(14), "K");
    EXPECT_EQ(plat_scancode_from_name("Keypad 8"), 96u);
    EXPECT_EQ(plat_scancode_from_name("no such key"), 0u);
    EXPECT_EQ(plat_scancode_from_name(""), 0u);
    EXPECT_STREQ(plat_scancode_name(600), "");
    EXPECT_EQ(plat_scancode_from_key('z'), 29u);
}
