// Whether the first-launch setup screen must come before a boot, the checks
// behind that answer (also the runner's), and the course-server account
// lookup the boot runs after it.
#pragma once

// True when the setup screen must run before this boot; forced is what the
// boot loop passes: the "--setup" argument on the first pass, a reboot to the
// start screen on later ones. Logs the reason.
bool setup_screen_needed(const char* game_dir, bool forced);
// <game>/exefs/main of the supported release, <game>/exefs/main.npdm a
// regular file, <game>/romfs a folder.
bool setup_game_dump_ok(const char* game_dir);
// Keys and firmware are chosen and usable and fonts/.cjk-checked is not there:
// the system-data step must run again.
bool setup_fonts_check_needed();
// The course-server configuration in use passes the setup's check.
bool setup_tarvo_config_ok();
// Before the game library loads, at every boot: the account lookup of the
// course-server configuration. Never fails the boot.
void setup_account_lookup();
