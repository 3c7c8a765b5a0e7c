/*
 * Appends text and integers to a fixed char buffer without allocating. The decimal and hex writers
 * build their digits in a local array and then pass them through the one bounded append, which
 * holds *len below size.
 */
#include <cstdint>

#include "platform/plat.h"

void plat_text_append(char* out, size_t size, size_t* len, const char* text) {
    // Copies while a byte is left for the terminator, dropping the rest silently; with size 8, len
    // 5 and "abcd", only "ab" goes in and len ends at 7.
    for (; *text && *len + 1 < size; text++) out[(*len)++] = *text;
    out[*len] = 0;
}

namespace {

// The digits of v in base (10 or 16), most significant first, after sign.
void append_digits(char* out, size_t size, size_t* len, uint64_t v, unsigned base, const char* sign) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = "0123456789abcdef"[v % base];
        v /= base;
    } while (v);
    char text[32];
    int at = 0;
    for (; *sign; sign++) text[at++] = *sign;
    while (n) text[at++] = digits[--n];
    text[at] = 0;
    plat_text_append(out, size, len, text);
}

}  // namespace

void plat_text_append_int(char* out, size_t size, size_t* len, int64_t v) {
    // Negating as uint64_t also gives the magnitude of INT64_MIN.
    uint64_t magnitude = v < 0 ? 0 - (uint64_t)v : (uint64_t)v;
    append_digits(out, size, len, magnitude, 10, v < 0 ? "-" : "");
}

void plat_text_append_hex(char* out, size_t size, size_t* len, uint64_t v) {
    // Zero prints as plain "0"; 255 prints as "0xff".
    append_digits(out, size, len, v, 16, v ? "0x" : "");
}
