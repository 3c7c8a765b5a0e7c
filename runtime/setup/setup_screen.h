// The first-launch setup as the boot loop meets it: whether the setup screen
// must come first, the screen itself, and the course-server account lookup.
#pragma once

// True when the setup screen must run before this boot; forced is the
// "--setup" argument or a reboot to the start screen. Logs the reason.
bool setup_screen_needed(const char* game_dir, bool forced);
// Runs the setup screen; returns when the game can start.
void setup_screen_run(const char* game_dir);
// Before the game library loads, at every boot: the account lookup of the
// course-server configuration. Never fails the boot.
void setup_account_lookup();
