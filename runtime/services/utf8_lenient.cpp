/*
 * Decodes one character leniently, never rejecting a byte.
 */
#include "services/utf8_lenient.h"

uint32_t utf8_lenient_next(const uint8_t** p) {
    const uint8_t* s = *p;
    uint32_t c = *s++;
    int more = 0;
    if (c >= 0xF0) {
        more = 3;
        c &= 0x07;
    } else if (c >= 0xE0) {
        more = 2;
        c &= 0x0F;
    } else if (c >= 0xC0) {
        more = 1;
        c &= 0x1F;
    }
    // Any non-continuation byte, a terminating 0 included, stops the loop.
    for (; more > 0 && *s >= 0x80 && *s <= 0xBF; more--) c = c << 6 | (*s++ & 0x3F);
    *p = s;
    return c;
}
