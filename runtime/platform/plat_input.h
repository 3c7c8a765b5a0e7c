// Host input events and gamepads, in the shape the input code is written for:
// every event names its keyboard, mouse or gamepad by id, gamepads are named by
// their instance ids (also when they are added), wheel amounts are floats and
// times are nanoseconds. SDL2 sits behind this file; nothing else of the input
// code includes SDL.
//
// Key codes are SDL scancodes (the USB HID usage numbers); gamepad buttons and
// axes use SDL's gamepad numbering (buttons 0 south .. 20 touchpad, axes 0-3
// the sticks, 4 and 5 the triggers).
#pragma once

#include <cstdint>

enum PlatEventType : uint32_t {
    PLAT_EVENT_NONE = 0,
    PLAT_EVENT_QUIT,
    PLAT_EVENT_WINDOW,
    PLAT_EVENT_KEY_DOWN,
    PLAT_EVENT_KEY_UP,
    PLAT_EVENT_TEXT_EDITING,
    PLAT_EVENT_TEXT_INPUT,
    PLAT_EVENT_MOUSE_MOTION,
    PLAT_EVENT_MOUSE_BUTTON_DOWN,
    PLAT_EVENT_MOUSE_BUTTON_UP,
    PLAT_EVENT_MOUSE_WHEEL,
    PLAT_EVENT_JOYSTICK_AXIS,
    PLAT_EVENT_JOYSTICK_BUTTON_DOWN,
    PLAT_EVENT_JOYSTICK_BUTTON_UP,
    PLAT_EVENT_JOYSTICK_ADDED,
    PLAT_EVENT_GAMEPAD_AXIS,
    PLAT_EVENT_GAMEPAD_BUTTON_DOWN,
    PLAT_EVENT_GAMEPAD_BUTTON_UP,
    PLAT_EVENT_GAMEPAD_ADDED,
    PLAT_EVENT_GAMEPAD_REMOVED,
    PLAT_EVENT_FINGER_DOWN,
    PLAT_EVENT_FINGER_UP,
    PLAT_EVENT_FINGER_MOTION,
    PLAT_EVENT_FINGER_CANCELED,
    PLAT_EVENT_OTHER,
};

// The id of the mouse that SDL makes from touches (all ones).
constexpr uint32_t PLAT_TOUCH_MOUSE_ID = 0xFFFFFFFFu;
// The id of the keyboard (SDL2 knows only one).
constexpr uint32_t PLAT_KEYBOARD_ID = 1;

// Key modifiers (SDL's bits).
enum : uint16_t {
    PLAT_MOD_SHIFT = 0x0003,
    PLAT_MOD_CTRL = 0x00C0,
    PLAT_MOD_ALT = 0x0300,
    PLAT_MOD_GUI = 0x0C00,
};

struct PlatEvent {
    uint32_t type;           // PlatEventType
    uint32_t window_id;      // 0 when the event has none
    uint64_t timestamp_ns;
    union {
        struct {
            uint32_t which;     // keyboard id
            uint32_t scancode;
            int32_t key;        // SDL key code
            uint16_t mod;
            bool down;
            bool repeat;
        } key;
        struct {
            char text[32];      // UTF-8, NUL-terminated
        } text;
        struct {
            uint32_t which;     // mouse id
            uint32_t state;     // held buttons: bit (n - 1) for button n
            float x, y, xrel, yrel;
        } motion;
        struct {
            uint32_t which;
            uint8_t button;     // 1 left, 2 middle, 3 right
            bool down;
            uint8_t clicks;
            float x, y;
        } button;
        struct {
            uint32_t which;
            float x, y;         // scroll amounts, positive right and away from the user
        } wheel;
        struct {
            uint32_t which;     // joystick instance id
            uint8_t axis;
            int16_t value;
        } jaxis;
        struct {
            uint32_t which;
            uint8_t button;
            bool down;
        } jbutton;
        struct {
            uint32_t which;     // joystick instance id (also for added)
        } device;
        struct {
            uint64_t touch_id;
            uint64_t finger_id;
            float x, y, dx, dy, pressure;  // positions as fractions of the window
        } tfinger;
    };
};

// ---- Events ----
// The next queued event, false when the queue is empty.
bool plat_event_poll(PlatEvent* out);
// Waits up to timeout_ms for an event.
bool plat_event_wait(PlatEvent* out, int timeout_ms);
// Puts an event into the queue (key, text, mouse, gamepad button and finger
// events); false when the queue refused it. The ids it carries (keyboard,
// mouse, joystick, window) come back unchanged from plat_event_poll.
bool plat_event_push(const PlatEvent& event);

// SDL's input hints, set before SDL starts its gamepads (plat_init): gamepad
// buttons 0-3 name the face buttons by position (south, east, west, north)
// on every pad, also on pads whose labels put A right of B, where SDL2 would
// otherwise report them by their labels.
void plat_input_hints();

// ---- Clocks and keyboard ----
uint64_t plat_input_ticks_ms();
uint64_t plat_input_ticks_ns();
// The held modifiers (PLAT_MOD_*).
uint16_t plat_key_mods();
// SDL's scancode name ("" when it has none) and the scancode of a name (0 when unknown).
const char* plat_scancode_name(uint32_t scancode);
uint32_t plat_scancode_from_name(const char* name);
int32_t plat_key_from_scancode(uint32_t scancode);
uint32_t plat_scancode_from_key(int32_t key);

// ---- Windows ----
// The size of a window by id (0 means the first window), at least 1 x 1.
void plat_window_size(uint32_t window_id, int* w, int* h);
// Drawable pixels per window unit (1 without a window).
float plat_window_pixel_density(uint32_t window_id);
// SDL's text input events on or off, and whether they are on.
void plat_text_input_set(bool on);
bool plat_text_input_active();
// The system clipboard, main thread only (SDL's X11 clipboard pumps the
// window's events). The text comes as a copy to free(), "" when the
// clipboard holds none or there is no video; null only when memory runs out.
char* plat_clipboard_text();
// False when there is no video or SDL refused the text.
bool plat_clipboard_set(const char* text);
// Desktop fullscreen on or off.
void plat_window_set_fullscreen(uint32_t window_id, bool fullscreen);
// The window exists, has the input focus and is not minimised.
bool plat_window_in_play(uint32_t window_id);
// The window with mouse focus, else keyboard focus, else the first, else 0.
uint32_t plat_window_focus_id();
// The first window's id, 0 when there is none.
uint32_t plat_window_first_id();
// Titles the window (0 means the first window); nothing without one.
void plat_window_set_title(uint32_t window_id, const char* title);

// ---- Gamepads ----
struct PlatGamepad;  // an open gamepad

enum PlatGamepadType : int32_t {
    PLAT_GAMEPAD_OTHER = 0,
    PLAT_GAMEPAD_XBOX360,
    PLAT_GAMEPAD_XBOXONE,
    PLAT_GAMEPAD_PS3,
    PLAT_GAMEPAD_PS4,
    PLAT_GAMEPAD_PS5,
};

// Buttons SDL2 can report (0-20); the numbers above stay unpressed.
constexpr int PLAT_GAMEPAD_BUTTONS = 21;

// Instance ids of the connected gamepads in SDL's order; returns how many
// were written (at most max).
int plat_gamepads_list(uint32_t* ids, int max);
// The type of a connected (not necessarily open) gamepad by instance id.
PlatGamepadType plat_gamepad_type_of(uint32_t instance_id);
PlatGamepad* plat_gamepad_open(uint32_t instance_id);
void plat_gamepad_close(PlatGamepad* pad);
uint32_t plat_gamepad_id(PlatGamepad* pad);
const char* plat_gamepad_name(PlatGamepad* pad);
PlatGamepadType plat_gamepad_type(PlatGamepad* pad);
bool plat_gamepad_button(PlatGamepad* pad, int button);
int16_t plat_gamepad_axis(PlatGamepad* pad, int axis);
