#include "menu/ui/one_line_text.h"

#include <cstring>

void ui_text_one_line(char* out, size_t size, const char* text) {
    if (size == 0) return;
    const unsigned char* p = (const unsigned char*)(text ? text : "");
    size_t n = 0;
    while (*p) {
        // The character at p: its bytes, or the mark in its place.
        size_t len = *p < 0xC0 ? 1 : *p < 0xE0 ? 2 : *p < 0xF0 ? 3 : 4;
        for (size_t i = 1; i < len; i++)
            if ((p[i] & 0xC0) != 0x80) len = i;  // a sequence cut short (or the end): what there is
        bool control = *p < 0x20 || *p == 0x7F || (len == 2 && p[0] == 0xC2 && p[1] < 0xA0);
        const char* shown = control ? UI_ONE_LINE_MARK : (const char*)p;
        size_t shown_len = control ? sizeof UI_ONE_LINE_MARK - 1 : len;
        if (n + shown_len > size - 1) break;
        memcpy(out + n, shown, shown_len);
        n += shown_len;
        p += len;
    }
    out[n] = 0;
}
