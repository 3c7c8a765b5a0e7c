#include "services/ssl/username.h"

#include <cstdlib>
#include <cstring>

namespace {

bool dropped(uint32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || (cp >= 0xE000 && cp <= 0xF8FF) ||
           cp >= 0xF0000;
}

}  // namespace

int32_t username_clean(uint8_t* field, uint64_t length) {
    static const uint8_t kReplacement[3] = {0xEF, 0xBF, 0xBD};  // U+FFFD
    int32_t changed = 0;
    uint64_t o = 0;
    bool full = false;
    // The kept text is never longer than what was read before it, except
    // where a replacement is longer than the byte it stands for: such a
    // text goes through a copy, cut to the field at a whole character.
    uint8_t* copy = (uint8_t*)malloc(length * 3 + 1);
    if (!copy) return 0;
    for (uint64_t i = 0; i < length;) {
        uint32_t cp;
        int n = utf8_decode(field + i, length - i, &cp);
        const uint8_t* piece = field + i;
        uint64_t piece_len = (uint64_t)n;
        if (n == 0) {  // an invalid or cut sequence: one replacement per byte
            changed++;
            piece = kReplacement;
            piece_len = 3;
            n = 1;
        } else if (dropped(cp)) {
            changed++;
            piece_len = 0;
        }
        i += (uint64_t)n;
        if (full || o + piece_len > length) {
            full = full || piece_len > 0;
            continue;
        }
        memcpy(copy + o, piece, (size_t)piece_len);
        o += piece_len;
    }
    if (changed > 0) {
        memcpy(field, copy, (size_t)o);
        if (o == 0 && length > 0) field[o++] = '?';
        memset(field + o, ' ', length - o);
    }
    free(copy);
    return changed;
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
