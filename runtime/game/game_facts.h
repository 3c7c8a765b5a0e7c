// What the runtime knows about the one game it runs (besides the SDK's system
// tick, bound through the SDK table with the optional fixed random seed of
// $QARN_SEED / $QARN_SEED_ALL): small facts read from the game's state
// at fixed guest addresses, the game's own lock, and the preload class of its
// file names.
#pragma once

#include <cstdint>

#include "cpu/guest_context.h"

// The preload class 0-3 of a game file path (relative to the file system root).
int qarn_romfs_class(const char* path);

// The current player character 0-3, or -1; logs every change.
int32_t qarn_character();
// The current game style 0-4, or -1; logs every change.
int32_t qarn_game_style();
// One byte of the game's state that the course-server hooks compare against.
uint8_t qarn_guest_flag_byte();

// Run the game's own lock / unlock function on the caller's context, with x0
// set to the game's lock object for the call and put back afterwards. Nothing
// is called when the game's object is not there.
void qarn_game_lock(GuestContext* ctx);
void qarn_game_unlock(GuestContext* ctx);

// True when $RAVOVE_PRETEND_ONLINE is a non-zero integer (read on every call).
bool online_pretend_flag();

// The game's row id on the mod-hosting service; positive.
int32_t modsite_game_id();
