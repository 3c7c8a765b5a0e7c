// The setup screen as the boot loop meets it (the decision and the account
// lookup are in setup/setup_decision.h).
#pragma once

// Runs the setup screen; returns when the game can start.
void setup_screen_run(const char* game_dir);
