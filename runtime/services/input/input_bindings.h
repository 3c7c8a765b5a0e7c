// The binding tables: which host key and which host gamepad button drive each
// console control (the "guest actions"), their names in the settings file,
// their labels for the menu, and the rebinding capture the menu's Controls
// page drives (the next key or button press is taken; an action that already
// had it gets the old one in exchange).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

struct PlatEvent;

// Actions 0-15 are the console buttons (bit i of the controller state's
// buttons); 16-23 the directions of the keyboard's two virtual sticks.
constexpr int INPUT_ACTIONS = 24;
constexpr int INPUT_PAD_ACTIONS = 16;
enum : int {
    ACTION_LS_UP = 16, ACTION_LS_DOWN, ACTION_LS_LEFT, ACTION_LS_RIGHT,
    ACTION_RS_UP, ACTION_RS_DOWN, ACTION_RS_LEFT, ACTION_RS_RIGHT,
};
// Host gamepad buttons: 0-25 SDL's gamepad buttons, 26 and 27 the left and
// right triggers (pressed above INPUT_TRIGGER_PRESSED).
constexpr int INPUT_PAD_BUTTONS = 28;
constexpr int INPUT_PAD_LTRIGGER = 26;
constexpr int INPUT_PAD_RTRIGGER = 27;
constexpr int INPUT_PAD_GUIDE = 5;
constexpr int INPUT_TRIGGER_PRESSED = 16000;
// Scancodes are 1-511; 0 means no key.
constexpr int INPUT_SCANCODES = 512;

enum InputPromptFamily : int32_t { PROMPT_NINTENDO = 0, PROMPT_XBOX = 1, PROMPT_PLAYSTATION = 2 };

enum BindStatus : int32_t {
    BIND_NONE = 0, BIND_ASSIGNED = 1, BIND_SWAPPED = 2, BIND_CANCELLED = 3, BIND_TIMED_OUT = 4, BIND_RESET = 5,
};

// The tables (they start out holding the defaults and keep their values
// across reboots). Each entry is one 16-bit word, read without a lock.
struct InputBindings {
    std::atomic<uint16_t> pad[INPUT_PAD_ACTIONS];  // host button index per action
    std::atomic<uint16_t> key[INPUT_ACTIONS];      // scancode per action, 0 none
};
extern InputBindings g_input_bindings;
extern const uint16_t kDefaultPadBindings[INPUT_PAD_ACTIONS];
extern const uint16_t kDefaultKeyBindings[INPUT_ACTIONS];

int input_action_index(const char* name);       // 0..23, -1 unknown
int input_pad_button_index(const char* name);   // 0..27, -1 unknown
const char* input_action_name(int action);      // "" outside 0..23
const char* input_pad_button_name(int button);  // "" outside 0..27
const char* input_action_label(int action);     // "?" outside 0..23
const char* input_pad_button_label(int button, int family);  // "(none)" outside 0..27
const char* input_key_label(uint32_t scancode);
// The family for the Controls page: the forced or detected one, else that of
// the first gamepad SDL lists.
InputPromptFamily input_connected_pad_family();
// The family of a gamepad type (plat_input.h's PlatGamepadType).
InputPromptFamily input_family_of_type(int32_t type);

void input_bindings_reset(bool keyboard);
bool input_bindings_are_default(bool keyboard);
bool input_binding_is_default(bool keyboard, int action);

// The capture. Kinds: -1 none, 0 controller, 1 keyboard.
void input_capture_start(bool keyboard, int action);
// The clock the capture's five seconds are counted on, in milliseconds (for
// tests); null restores the input clock.
void input_capture_clock_set(uint64_t (*now_ms)());
int input_capture_cancel();
bool input_capture_poll(int* kind, int* action, int* ms_left);
int input_capture_last(int* kind, int* action, int* swapped, int* counter);
bool input_capture_event(const PlatEvent& event);
void input_binding_assign(bool keyboard, int action, int code);

// Settings-file lines "bind_pad_<action> = <button>" and
// "bind_key_<action> = <scancode name>" (only those that differ from the defaults).
bool input_settings_read_binding(const char* key, const char* value);
void input_settings_write_bindings(FILE* file);
