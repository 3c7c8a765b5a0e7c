/*
 * Finds where outside text can be cut without splitting a UTF-8 character, and builds on that:
 * utf8_copy and utf8_copy_marking_nul write only whole characters, and utf8_decode checks one
 * sequence strictly.
 */
#include "config/utf8_cut.h"

#include <cstdint>
#include <cstring>

size_t utf8_cut_length(const char* text, size_t max_bytes) {
    size_t n = strnlen(text, max_bytes);
    if (text[n] == 0) return n;  // the whole text fits
    // Example: "a" followed by C3 A9 with max_bytes 2 gives n 2; byte 2 is A9, a continuation
    // byte, so n steps back to 1, where C3 starts the character, and the cut length is 1.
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

void utf8_copy_marking_nul(char* dst, size_t size, const char* src, size_t len) {
    if (size == 0) return;
    static const char kMark[] = "\xC2\xB7";
    size_t n = 0, i = 0;
    while (i < len) {
        const char* piece = kMark;
        size_t piece_len = sizeof kMark - 1;
        if (src[i] != 0) {
            // The character at i: a lead byte and its continuation bytes.
            piece = src + i;
            piece_len = 1;
            if (((uint8_t)src[i] & 0xC0) == 0xC0)
                while (piece_len < 4 && i + piece_len < len && ((uint8_t)src[i + piece_len] & 0xC0) == 0x80)
                    piece_len++;
        }
        // A character or mark that does not fit whole ends the copy, so the result never ends in
        // half a character.
        if (n + piece_len > size - 1) break;
        memcpy(dst + n, piece, piece_len);
        n += piece_len;
        // A zero byte uses up one source byte but writes the two-byte mark: "a", 0, "b" becomes
        // the four bytes a, C2 B7, b.
        i += src[i] != 0 ? piece_len : 1;
    }
    dst[n] = 0;
}

int utf8_decode(const uint8_t* p, uint64_t n, uint32_t* cp) {
    if (n == 0) return 0;
    uint8_t c = p[0];
    int len;
    uint32_t v, min;
    if (c < 0x80) {
        *cp = c;
        return 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
        len = 2, v = c & 0x1F, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3, v = c & 0x0F, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4, v = c & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (n < (uint64_t)len) return 0;
    for (int i = 1; i < len; i++) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        // Example: E2 82 AC starts with v 0x2, then 0x82, then 0x20AC, which is at least min
        // 0x800, so the answer is length 3.
        v = v << 6 | (p[i] & 0x3F);
    }
    if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    *cp = v;
    return len;
}
