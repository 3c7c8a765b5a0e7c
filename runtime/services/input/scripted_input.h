// Scripted input for tests and automation: environment texts describe timed
// host events, console buttons and sticks and rebinding tests; other
// components press buttons and move the right stick for a number of frames
// through InputOverrides. input_frame_tick runs it all once per presented
// frame and publishes the results (ScriptedInput) for the host input state and
// the controller state.
#pragma once

#include <atomic>
#include <cstdint>

#include "services/input/input_bindings.h"

// Timed presses of other components (the editor controls, the automations).
// Each field is one word written without a lock; the values expire when the
// presented-frame number reaches their until-frames.
struct InputOverrides {
    std::atomic<uint64_t> buttons;        // console button bits for player 1
    std::atomic<uint64_t> buttons_until;  // frame number
    std::atomic<int32_t> right_x, right_y;
    std::atomic<uint64_t> right_until;
    std::atomic<uint64_t> poll_hits;      // player 1 states built while the buttons were pressed
};
extern InputOverrides g_input_overrides;

// The "shot" verb's frame capture: "build/<name>.png"; the presenter saves the
// next frame there and clears it. Guarded by host_input_shot_lock.
extern char host_input_shot_path[256];
void host_input_shot_take(char* out, unsigned out_size);  // copies and clears ("" when none)

// What the frame tick publishes; every value is one atomic word.
struct ScriptedInput {
    std::atomic<uint8_t> keys[INPUT_SCANCODES];  // scancodes held by the "key" verb
    std::atomic<uint32_t> pad_buttons;           // scripted gamepad of player 1: raw host button bits
    std::atomic<int32_t> pad_lx, pad_ly;
    std::atomic<uint8_t> pad_replaces_real;      // player 1's real gamepad is ignored
    std::atomic<uint64_t> p1_buttons;            // scripted player 1 (console bits and sticks)
    std::atomic<int32_t> p1_lx, p1_ly, p1_rx, p1_ry;
    std::atomic<uint64_t> p2_buttons;            // scripted player 2 ($QUINTREL_INPUT2)
    std::atomic<int32_t> p2_lx, p2_ly;
};
extern ScriptedInput g_scripted_input;

// Once per presented game frame, on the presenting thread, with the new frame number.
void input_frame_tick(uint64_t frame);
// The window events of $QUINTREL_HOST_INPUT at frame (its sdlkey, sdlpad,
// type and click verbs), for a screen drawn before the game's frames start
// (the setup screen), which counts its own frames. True when a script is set.
bool input_host_window_events(uint64_t frame);
// True when $QUINTREL_INPUT2 is set (read once per process).
bool input2_enabled();

// One $QUINTREL_INPUT-style text at a frame: the buttons and sticks of its
// active entries (player 2's form knows only the buttons and STICK_UP/DOWN/LEFT/RIGHT).
struct ConsoleInput {
    uint64_t buttons;
    int32_t lx, ly, rx, ry;
};
ConsoleInput console_input_parse(const char* text, uint64_t frame, bool player2);

// The "kbd" verb's request: the menu's keyboard overlay with the text as its
// initial text and at most 32 characters; logs the answer. Blocks.
void input_kbd_verb_done(const char* text);
