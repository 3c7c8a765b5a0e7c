// The menu's input: the filter that decides which window events the menu
// takes away from the game (main thread), and the queue that carries them to
// the drawing thread, which feeds them to the GUI library at its next frame.
#pragma once

#include <cstddef>
#include <cstdint>

struct PlatEvent;

// The GUI keys the menu queues, by the GUI library's own names; the drawing
// room maps them onto the library it is built with.
enum MenuKey : int32_t {
    MENU_KEY_NONE = 0,
    MENU_KEY_TAB, MENU_KEY_LEFT_ARROW, MENU_KEY_RIGHT_ARROW, MENU_KEY_UP_ARROW, MENU_KEY_DOWN_ARROW,
    MENU_KEY_PAGE_UP, MENU_KEY_PAGE_DOWN, MENU_KEY_HOME, MENU_KEY_END, MENU_KEY_DELETE, MENU_KEY_BACKSPACE,
    MENU_KEY_SPACE, MENU_KEY_ENTER, MENU_KEY_ESCAPE, MENU_KEY_KEYPAD_ENTER,
    MENU_KEY_LEFT_CTRL, MENU_KEY_LEFT_SHIFT, MENU_KEY_LEFT_SUPER, MENU_KEY_RIGHT_CTRL, MENU_KEY_RIGHT_SHIFT,
    MENU_KEY_RIGHT_SUPER,
    MENU_KEY_A, MENU_KEY_C, MENU_KEY_E, MENU_KEY_Q, MENU_KEY_V, MENU_KEY_X, MENU_KEY_Z,
    MENU_KEY_GAMEPAD_START, MENU_KEY_GAMEPAD_BACK, MENU_KEY_GAMEPAD_FACE_LEFT, MENU_KEY_GAMEPAD_FACE_RIGHT,
    MENU_KEY_GAMEPAD_FACE_UP, MENU_KEY_GAMEPAD_FACE_DOWN, MENU_KEY_GAMEPAD_DPAD_LEFT, MENU_KEY_GAMEPAD_DPAD_RIGHT,
    MENU_KEY_GAMEPAD_DPAD_UP, MENU_KEY_GAMEPAD_DPAD_DOWN, MENU_KEY_GAMEPAD_L1, MENU_KEY_GAMEPAD_R1,
    MENU_KEY_GAMEPAD_L2, MENU_KEY_GAMEPAD_R2, MENU_KEY_GAMEPAD_LSTICK_LEFT, MENU_KEY_GAMEPAD_LSTICK_RIGHT,
    MENU_KEY_GAMEPAD_LSTICK_UP, MENU_KEY_GAMEPAD_LSTICK_DOWN,
    MENU_KEY_MOD_CTRL, MENU_KEY_MOD_SHIFT, MENU_KEY_MOD_ALT, MENU_KEY_MOD_SUPER,
    MENU_KEY_COUNT
};

enum MenuInputType : int32_t {
    MENU_INPUT_KEY = 0,
    MENU_INPUT_ANALOG = 1,
    MENU_INPUT_MOUSE_POS = 2,
    MENU_INPUT_MOUSE_BUTTON = 3,
    MENU_INPUT_WHEEL = 4,
    MENU_INPUT_TEXT = 5,
};

// One queued event; fields its type does not use are zero.
struct MenuInputEvent {
    int32_t type;     // MenuInputType
    int32_t key;      // MenuKey
    uint8_t down;
    float value;      // analog amount 0..1
    float x, y;       // mouse position in pixels (times the pixel density), or the wheel's amounts
    int32_t button;   // 0 left, 1 right, 2 any other
    uint8_t from_touch;
    char text[32];    // UTF-8, at most 31 bytes
};

// Events kept while the drawing thread takes none (a stalled presenter):
// later events beyond it are dropped and counted.
constexpr size_t MENU_INPUT_QUEUE_MAX = 1024;

// Main thread, for every window event the input layer's block lets through;
// true: the menu took it and the game must not see it.
bool menu_handle_sdl_event(const PlatEvent& event);

// The GUI key of an SDL scancode, and of a gamepad button (by position, the
// south and east buttons as the controller bindings put them); MENU_KEY_NONE
// for the others. For a GUI of its own that takes every event (the setup screen).
MenuKey menu_key_of_scancode(uint32_t scancode);
MenuKey menu_key_of_pad_button(uint8_t button);
// A mouse motion, button or wheel event as the GUI's input event (positions
// times the window's pixel density).
void menu_pointer_input(const PlatEvent& event, MenuInputEvent* out);

// Appends one event. A mouse position or analog amount replaces the last one
// of its kind that only other positions and amounts follow (the newest wins);
// beyond MENU_INPUT_QUEUE_MAX events the event is dropped.
void menu_event_push(const MenuInputEvent& event);
// The drawing thread takes every queued event at once, in order: *out
// receives the array (free it with free(); null when empty). Returns the count.
size_t menu_input_take(MenuInputEvent** out);
// Drops every queued event.
void menu_input_drop();
// Events dropped because the queue was full, since start.
uint64_t menu_input_dropped();

// The last input came from a gamepad.
bool menu_input_last_from_gamepad();
// Notes whether a window event is a gamepad's or the keyboard's input, as the
// filter does for every event it sees; for a GUI of its own that takes every
// event (the setup screen), so that its fields open the on-screen keyboard
// for a gamepad.
void menu_input_note(const PlatEvent& event);
