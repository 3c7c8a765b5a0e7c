// The single on-screen notice slot of the in-game menu: a short text shown
// over the game until it expires. A new notice replaces the one showing.
#pragma once

#include <cstddef>

// The longest notice text kept, without its terminator.
constexpr size_t NOTICE_TEXT_MAX = 511;

// Puts the text (cut to NOTICE_TEXT_MAX bytes, never inside a UTF-8
// character) into the slot, replacing any
// notice still showing, to expire the given seconds from now; logs it. Never
// fails; a null text posts an empty notice.
void notice_post(const char* text, double seconds);

// Seconds since the program started, the clock notices expire on.
double notice_now_seconds();

// Copies the showing notice into out (cut to size - 1 bytes on a UTF-8
// character boundary, NUL-terminated)
// and returns true; false, with out untouched, when no notice is showing. A
// size of 0 writes nothing.
bool notice_current(char* out, size_t size);
