// Yaz0 decoding and literal-only writing.
#include "loader/yaz0.h"

#include <cstdlib>
#include <cstring>

bool yaz0_header(const uint8_t* in, size_t length, uint32_t* size) {
    if (!in || length < 16 || memcmp(in, "Yaz0", 4) != 0) return false;
    *size = (uint32_t)in[4] << 24 | (uint32_t)in[5] << 16 | (uint32_t)in[6] << 8 | in[7];
    return true;
}

uint8_t* yaz0_decode(const uint8_t* in, size_t length, uint32_t limit, uint32_t* out_size) {
    uint32_t size;
    if (!yaz0_header(in, length, &size) || size > limit) return nullptr;
    uint8_t* out = (uint8_t*)malloc(size ? size : 1);
    if (!out) return nullptr;
    size_t src = 16;
    uint32_t dst = 0;
    while (dst < size) {
        if (src >= length) goto fail;
        // Each group byte governs up to eight items, top bit first: a set bit copies one literal
        // byte, a clear bit starts a back-reference of two or three bytes.
        uint8_t group = in[src++];
        for (int bit = 7; bit >= 0 && dst < size; bit--) {
            if (group >> bit & 1) {
                if (src >= length) goto fail;
                out[dst++] = in[src++];
                continue;
            }
            if (length - src < 2) goto fail;
            uint8_t b1 = in[src], b2 = in[src + 1];
            src += 2;
            // For b1 = 0x35 and b2 = 0x10 the distance is 0x510 + 1 = 1297 and the count 3 + 2 =
            // 5; a high nibble of 0 reads a third byte n instead, giving n + 18, so counts run
            // from 3 to 273.
            uint32_t distance = ((uint32_t)(b1 & 0x0F) << 8 | b2) + 1;
            uint32_t count = (uint32_t)(b1 >> 4) + 2;
            if (b1 >> 4 == 0) {
                if (src >= length) goto fail;
                count = (uint32_t)in[src++] + 18;
            }
            // The distance is at least 1, so with this check every byte copied from was already
            // written.
            if (distance > dst) goto fail;
            // Overlapping copies repeat bytes, so the copy goes one by one;
            // a run that passes the declared size stops at it.
            for (uint32_t i = 0; i < count && dst < size; i++, dst++) out[dst] = out[dst - distance];
        }
    }
    *out_size = size;
    return out;
fail:
    free(out);
    return nullptr;
}

uint8_t* yaz0_write_literal(const uint8_t* data, size_t n, size_t* out_length) {
    if (n > UINT32_MAX) return nullptr;
    // For n = 10: 16 header bytes, 10 data bytes and 2 group bytes, 28 in all.
    size_t total = 16 + n + (n + 7) / 8;
    uint8_t* out = (uint8_t*)calloc(total, 1);
    if (!out) return nullptr;
    memcpy(out, "Yaz0", 4);
    out[4] = (uint8_t)(n >> 24);
    out[5] = (uint8_t)(n >> 16);
    out[6] = (uint8_t)(n >> 8);
    out[7] = (uint8_t)n;
    size_t dst = 16;
    for (size_t i = 0; i < n; i += 8) {
        size_t run = n - i < 8 ? n - i : 8;
        out[dst++] = 0xFF;
        memcpy(out + dst, data + i, run);
        dst += run;
    }
    *out_length = total;
    return out;
}
