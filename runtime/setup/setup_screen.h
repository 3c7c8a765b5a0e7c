// The setup screen as the boot loop meets it (the decision and the account
// lookup are in setup/setup_decision.h).
#pragma once

#include <cstdint>

// Runs the setup screen; returns when the game can start. script_events,
// when given, pushes a test script's window events for each of the screen's
// frames (counted from 0).
void setup_screen_run(const char* game_dir, void (*script_events)(uint64_t frame));
