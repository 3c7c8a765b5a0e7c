// The release check: once per process the system's curl asks the project's
// releases API for the newest release and, when it is newer than this build,
// the notice and the menu say so. Nothing is downloaded or installed.
//
// RAVOVE_UPDATE_TAGS: the newest release's tag, without a request.
// RAVOVE_NO_UPDATE_CHECK (without RAVOVE_UPDATE_TAGS) and "update_check=0" in
// launcher.ini switch it off.
#pragma once

#include <cstddef>
#include <cstdint>

// This build's version.
inline constexpr const char* kReleaseVersion = "v0.6.1";

// Starts the check on a thread of its own unless it ran, runs or is off;
// logs why not. Never fails start-up.
void update_check_start();
// True once a check has started in this process.
bool update_check_started();
// True once a started check has ended (with or without a newer tag).
bool update_check_finished();
// Copies the newer release's tag into out (cut to size - 1); false when no
// newer release is known.
bool update_latest_tag(char* out, size_t size);
// The Quit page shows the update rows.
bool update_check_supported();
// Opens the project's releases page, where a newer release is downloaded,
// in the browser.
void update_open_releases_page();
// The "Check for updates" switch of launcher.ini (default on): read from the
// file once (and again by update_check_start), then as last set.
bool update_check_enabled();
// The menu's "Check for updates" row changed, on the game's frame: stores
// the switch in launcher.ini (read under the lock of its temporary, every
// other line kept byte for byte, the file replaced whole) and, when it was
// turned on, starts the check. The try never waits for another writer of
// the file. False, with a log line, when it could not be saved now: the
// switch then answers as set, and update_check_switch_step saves it from
// later frames; or when the file cannot be read whole (larger than 16 MiB,
// not a regular file): it is then left as it was, and so is the switch.
bool update_check_set_enabled(bool on);
// From every frame of the menu's thread: a switch not saved yet is tried
// again, without waiting, when a try is due at now_ns (twice a second). True
// when none is left unsaved.
bool update_check_switch_step(uint64_t now_ns);
// The switch was changed where launcher.ini has a writer of its own (the
// setup screen's record, saved from its frames without waiting): taken as
// stored, and the check starts when it was turned on.
void update_check_switch_noted(bool on);

// The order of version texts: "v" optional, then major.minor.patch (minor and
// patch below 4096); a release ranks above its pre-releases ("0.7.0" above
// "0.7.0-rc1"). -1 for anything else.
int64_t update_release_rank(const char* version);
