// The pad-script player: a file ($RAVOVE_PAD_SCRIPT) gives one console button
// set per step; steps follow the game's player updates (the player hook) or
// the presented frames. While a script is loaded it is all player 1 sees.
//
// File: lines "<count> <button> <button> ...", "#" starts a comment, "-" is no
// button; each line adds count steps with those buttons.
#pragma once

#include <cstdint>

bool pad_script_active();      // loads the script on first use (from any thread, once)
bool pad_script_game_clock();  // loaded and advancing with player updates
uint64_t pad_script_buttons(); // the current step's bits, 0 without a script
void pad_script_origin_mark(); // the game's first player update
void pad_script_step();
void pad_script_frame_tick();
int64_t pad_script_position(); // steps consumed, 0..length
bool pad_script_done();

// Button bit of a pad-script name (case-insensitive, with the aliases JUMP,
// RUN, SPIN), -1 unknown, -2 for "-".
int pad_script_button_bit(const char* name);
