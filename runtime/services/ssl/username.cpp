#include "services/ssl/username.h"

#include <cstring>

namespace {

bool dropped(uint32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || (cp >= 0xE000 && cp <= 0xF8FF) ||
           cp >= 0xF0000;
}

}  // namespace

int32_t username_clean(uint8_t* field, uint64_t length) {
    int32_t drop = 0;
    for (uint64_t i = 0; i < length;) {
        uint32_t cp;
        int n = utf8_decode(field + i, length - i, &cp);
        if (n == 0) return 0;
        if (dropped(cp)) drop++;
        i += (uint64_t)n;
    }
    if (drop == 0) return 0;
    uint64_t o = 0;
    for (uint64_t i = 0; i < length;) {
        uint32_t cp;
        int n = utf8_decode(field + i, length - i, &cp);
        if (!dropped(cp)) {
            memmove(field + o, field + i, (size_t)n);
            o += (uint64_t)n;
        }
        i += (uint64_t)n;
    }
    if (o == 0 && length > 0) field[o++] = '?';
    memset(field + o, ' ', length - o);
    return drop;
}

bool username_strip_tag(uint8_t* field, uint64_t length) {
    uint64_t i = length;
    while (i > 0 && field[i - 1] == ' ') i--;
    if (i == 0) return false;
    uint64_t from;
    if (field[i - 1] == '#')
        from = i - 1;
    else if (field[i - 1] == '0' && i >= 2 && field[i - 2] == '#')
        from = i - 2;
    else
        return false;
    if (from == 0) return false;
    memset(field + from, ' ', i - from);
    return true;
}
