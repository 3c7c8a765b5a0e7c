/*
 * Turns bytes into two lowercase hex digits each, high nibble first (0xa5 gives "a5"), and reads
 * such text back with unhex.
 */
#include "hex.h"

#include <cstdint>

std::string hex(const void* bytes, size_t size) {
    static const char digits[] = "0123456789abcdef";
    const uint8_t* p = (const uint8_t*)bytes;
    std::string out;
    out.reserve(2 * size);
    for (size_t i = 0; i < size; i++) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

namespace {

int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string unhex(const std::string& text) {
    std::string out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        int high = nibble(text[i]), low = nibble(text[i + 1]);
        // For example, "a5f" gives the single byte 0xa5 with the lone f dropped, and "zz" gives
        // one 0 byte.
        out += (char)(high < 0 || low < 0 ? 0 : high * 16 + low);
    }
    return out;
}
