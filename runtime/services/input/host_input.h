// The host's input as the game's controllers see it: held keys, the SDL
// gamepads of players 1 to 4 and, through the binding tables, the console
// buttons and stick positions the keyboard and each gamepad produce. The
// window thread feeds it every event that passed input_event_blocked and the
// menu; the controller state merges the values at every read.
#pragma once

#include <atomic>
#include <cstdint>

#include "services/input/input_bindings.h"

struct PlatEvent;
struct PlatGamepad;

// One source's console buttons (bit i = action i) and sticks (-32767..32767, up positive).
struct HostPadValues {
    std::atomic<uint64_t> buttons;
    std::atomic<int32_t> lx, ly, rx, ry;
};

// Process-wide; every value is one atomic word, so a reader may see the
// buttons of one update with the sticks of the next.
struct HostInputState {
    std::atomic<PlatGamepad*> pads[4];           // players 1-4, null when none
    std::atomic<uint8_t> scanned;                // the gamepads were listed since start or reconnect
    std::atomic<uint8_t> held[INPUT_SCANCODES];  // keys the window reports held
    std::atomic<uint8_t> editor_keys[INPUT_SCANCODES];  // presses the editor controls took
    std::atomic<int32_t> family;                 // InputPromptFamily of player 1's gamepad
    std::atomic<uint8_t> p1_connected;
    HostPadValues keyboard;
    HostPadValues pad1;
    HostPadValues players[3];                    // players 2-4
};
extern HostInputState g_host_input;
// Set by an F9 press; the presenter takes it and clears it.
extern std::atomic<int32_t> input_debug_capture_request;

// The main loop's first filter: true drops the event.
bool input_event_blocked(const PlatEvent& event);
// Events that neither the filter nor the menu took.
void input_handle_event(const PlatEvent& event);
void input_poll_keyboard();
void input_poll_pad1();
void input_poll_player(int slot);  // 0-2 for players 2-4
void input_open_player_pad(uint32_t joystick_id);
void input_reconnect_pads();
void input_clear_keys();
InputPromptFamily input_prompt_family();
void input_prompt_family_update();
bool input_pad_connected();
// While an automation drives the game (the intro skip), the user's presses
// are dropped; a gate registered by the automation says when. None: never.
void input_automation_gate_register(bool (*gate)());
bool input_automation_gate();
