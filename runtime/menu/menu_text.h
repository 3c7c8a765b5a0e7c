// Texts the menu keeps in fixed buffers: cut on a UTF-8 character boundary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// The length of text cut to at most max bytes, never inside a UTF-8
// character: the cut ends before the character that holds the first byte
// left out.
inline size_t menu_utf8_cut(const char* text, size_t max) {
    size_t n = strnlen(text, max);
    if (n == max && text[n] != 0)
        while (n > 0 && ((uint8_t)text[n] & 0xC0) == 0x80) n--;
    return n;
}

// Copies text (null: empty) into out of the given size (at least 1), cut by
// menu_utf8_cut to size - 1 bytes; returns the bytes copied.
inline size_t menu_utf8_copy(char* out, size_t size, const char* text) {
    if (!text) text = "";
    size_t n = menu_utf8_cut(text, size - 1);
    memmove(out, text, n);
    out[n] = 0;
    return n;
}
