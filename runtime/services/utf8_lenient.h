// Reading UTF-8 text the way the console's own converters do, without
// rejecting anything: a byte below 0xC0 is a character of that value (a
// stray continuation byte too); 0xC0-0xDF starts a 2-byte sequence, 0xE0-0xEF
// a 3-byte one, 0xF0 and above a 4-byte one; continuation bytes (0x80-0xBF)
// are taken while they come, and any other byte ends the sequence early with
// the bits gathered so far and starts the next character.
#pragma once

#include <cstdint>

// The character at *p (not at a terminating 0); advances *p past it.
uint32_t utf8_lenient_next(const uint8_t** p);
