// The setup screen as the boot loop meets it (the decision and the account
// lookup are in setup/setup_decision.h).
#pragma once

#include <cstdint>

// Runs the setup screen; returns when the game can start. script_events,
// when given, pushes a test script's window events for each of the screen's
// frames (counted from 0) and returns true when a script is set: the GUI's
// clock then advances 1/60 s a frame, as the script counts in frames.
void setup_screen_run(const char* game_dir, bool (*script_events)(uint64_t frame));
