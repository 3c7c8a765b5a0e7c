#include "config/utf8_cut.h"

#include <cstdint>
#include <cstring>

size_t utf8_cut_length(const char* text, size_t max_bytes) {
    size_t n = strnlen(text, max_bytes);
    if (text[n] == 0) return n;  // the whole text fits
    for (int back = 0; back < 3 && n > 0 && ((uint8_t)text[n] & 0xC0) == 0x80; back++) n--;
    if (((uint8_t)text[n] & 0xC0) == 0x80) return strnlen(text, max_bytes);  // not UTF-8 here: a plain cut
    return n;
}

void utf8_copy(char* dst, size_t size, const char* src) {
    if (size == 0) return;
    if (!src) src = "";
    size_t n = utf8_cut_length(src, size - 1);
    memmove(dst, src, n);
    dst[n] = 0;
}
