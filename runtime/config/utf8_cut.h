// Cutting outside text (names from servers, files and players) to a buffer
// without splitting a UTF-8 character, so that a cut name never ends in a
// broken byte sequence that a font or a JSON writer would trip over.
#pragma once

#include <cstddef>
#include <cstdint>

// The length of the longest start of text (to its zero byte) of at most
// max_bytes bytes that does not end inside a character: a cut before a
// continuation byte moves back to that character's first byte (at most
// three bytes back, so text that is not UTF-8 is still cut).
size_t utf8_cut_length(const char* text, size_t max_bytes);

// Copies src (null counts as empty) into dst cut that way to size - 1 bytes;
// dst always ends in a zero byte. A size of 0 writes nothing.
void utf8_copy(char* dst, size_t size, const char* src);

// Copies the len bytes at src (a JSON string, whose "\u0000" is a zero
// byte) into dst as utf8_copy does, with each zero byte written as U+00B7
// (middle dot, the mark the menu shows for a control character): the text
// shows whole, the zero byte visible, instead of ending there.
void utf8_copy_marking_nul(char* dst, size_t size, const char* src, size_t len);

// Decodes one UTF-8 sequence at p (at most n bytes): its length, or 0 when it
// is invalid (overlong, a surrogate, above U+10FFFF) or cut short.
int utf8_decode(const uint8_t* p, uint64_t n, uint32_t* cp);
