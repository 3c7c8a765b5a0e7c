// The on-screen touch controls: a virtual controller over the game for a
// touch screen without a gamepad (a stick, the face and shoulder buttons,
// minus and plus, a menu button and a button that hides the rest). The
// window's finger events come here before the touch screen sees them; up to
// ten fingers are tracked, and the held controls are published as a console
// button mask and a stick position that the input code folds into player
// 1's controller state.
//
// Whether player 1 has a gamepad is the input code's to know (a higher
// room): its callers pass it in.
#pragma once

#include <atomic>
#include <cstdint>

struct PlatEvent;

constexpr int TOUCHPAD_FINGERS = 10;
constexpr int TOUCHPAD_ROWS = 13;
constexpr int TOUCHPAD_STICK = 0;
constexpr int TOUCHPAD_MENU = 11;
constexpr int TOUCHPAD_HIDE = 12;

// One row of the control table. Positions and radius are factors of the
// window height; x counts from the left edge for left-anchored rows and from
// the right edge (negative factors) for the others.
struct TouchpadControl {
    const char* label;  // null for the stick, the menu and the hide button
    int bit;            // console button bit, -1 none
    bool right;         // anchored to the right edge
    float x, y, radius;
};
extern const TouchpadControl touchpad_controls[TOUCHPAD_ROWS];

// A tracked finger. The used flag marks the slot: every finger id is valid,
// so none of them can stand for a free slot.
struct TouchpadSlot {
    uint8_t used;
    uint64_t finger_id;
    int32_t control;  // -1 none, 0 the stick, 1-10 a button row
    float x, y;       // last position in window pixels
};

// Written on the window thread; the game's threads and the frame builder
// read the published words (mode, hidden, buttons, stick) without a lock, so
// a reader may see the buttons of one event with the stick of the next.
struct TouchpadState {
    std::atomic<uint8_t> touch_mode{0};  // set by the first finger event, never cleared
    std::atomic<uint8_t> hidden{0};
    std::atomic<uint64_t> buttons{0};
    std::atomic<int32_t> stick_x{0}, stick_y{0};  // -32767..32767, y up
    std::atomic<int32_t> forced{-1};               // $QUINTREL_TOUCHPAD_SHOW set; -1 not read yet
    TouchpadSlot slots[TOUCHPAD_FINGERS] = {};     // window thread only
};
extern TouchpadState g_touchpad;

enum TouchpadAction : int { TOUCHPAD_DOWN, TOUCHPAD_MOTION, TOUCHPAD_UP };

// One finger event at window pixel (x, y) of a w x h window; true when the
// controls took it (the touch screen then never sees it). A tap on the menu
// button toggles the menu.
bool touchpad_finger(TouchpadState& s, int action, uint64_t finger_id, float x, float y, float w, float h,
                     bool pad_connected);
// The window's finger events, through touchpad_finger on g_touchpad; every
// other event is left alone (false).
bool touchpad_handle_event(const PlatEvent& event, bool pad_connected);

// The published buttons and stick, or zeros while touch mode is off, while a
// gamepad is connected and the controls are not forced, or while the menu
// holds the player's input.
void touchpad_read(TouchpadState& s, bool pad_connected, uint64_t* buttons, int32_t* x, int32_t* y);
void touchpad_read_state(bool pad_connected, uint64_t* buttons, int32_t* x, int32_t* y);

// Touch mode is on and the controls are forced or no gamepad is connected.
bool touchpad_visible(TouchpadState& s, bool pad_connected);
bool touchpad_visible(bool pad_connected);

// A row's centre and radius in pixels of a w x h window.
void touchpad_control_place(int row, float w, float h, float* cx, float* cy, float* r);
