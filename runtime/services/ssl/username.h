// Player names as the course server sends them: space-padded UTF-8 fields
// (given here without their final 0), fixed in place.
#pragma once

#include <cstdint>

#include "config/utf8_cut.h"  // utf8_decode

// Drops the code points the game cannot draw (controls, line and paragraph
// separators, private use, planes 15 and 16): the kept text moves to the
// front ("?" when nothing is kept) and the rest becomes spaces. Each byte of
// a sequence that is not valid UTF-8 becomes U+FFFD and cleaning goes on;
// what no longer fits the field is cut at a whole character. Returns the
// number of code points dropped or replaced.
int32_t username_clean(uint8_t* field, uint64_t length);
// A trailing '#' or "#0" tag becomes spaces, unless that would blank the
// field from its first character: whether something changed.
bool username_strip_tag(uint8_t* field, uint64_t length);
