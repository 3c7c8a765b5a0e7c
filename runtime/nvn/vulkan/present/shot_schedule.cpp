/*
 * Turns the shot settings into per-frame yes/no answers and output paths. window_shot_parse builds
 * a range once, which window_shot_due and window_shot_last then test for each frame.
 * shot_path_format checks a printf-style pattern before formatting, so only one integer conversion
 * ever reaches snprintf. shot_at_due walks a cursor held by the caller, so each call resumes where
 * the last one stopped.
 */
#include "nvn/vulkan/present/shot_schedule.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

WindowShotRange window_shot_parse(const char* text) {
    // Step stays 1 when the text gives only "first:last"; a null or empty text gives first 0,
    // which window_shot_due treats as no shots.
    WindowShotRange r = {0, 0, 1};
    if (!text || !*text) return r;
    if (strchr(text, ':')) {
        if (sscanf(text, "%ld:%ld:%ld", &r.first, &r.last, &r.step) < 2) return {0, 0, 1};
    } else {
        // A single number N shoots only frame N: "5" gives 5:5:1.
        r.first = r.last = strtol(text, nullptr, 10);
    }
    if (r.step < 1) r.step = 1;
    if (r.first < 0) r.first = 0;
    return r;
}

bool window_shot_due(const WindowShotRange& r, uint64_t frame_number) {
    uint64_t n = frame_number + 1;
    // n runs from first to last inclusive, since frame_number < last means n <= last. With
    // "2:10:3", n = 2, 5 and 8 are shot (frame_numbers 1, 4 and 7).
    if (r.first <= 0 || n < (uint64_t)r.first || r.last < 0 || frame_number >= (uint64_t)r.last) return false;
    return (n - (uint64_t)r.first) % (uint64_t)r.step == 0;
}

// With "2:10:3", n = 8 is the last because 8 + 3 > 10; n = 5 is not.
bool window_shot_last(const WindowShotRange& r, uint64_t n) { return n + (uint64_t)r.step > (uint64_t)r.last; }

namespace {

bool put(char* out, size_t capacity, size_t* at, const char* s, size_t len) {
    // Using >= rather than > keeps one byte for the terminator written below.
    if (*at + len >= capacity) return false;
    memcpy(out + *at, s, len);
    *at += len;
    out[*at] = 0;
    return true;
}

// The length of an integer conversion at p (just after its '%'): flags,
// width, length modifiers h, l, ll, z, j and one of d i u x X; 0 for any
// other conversion.
size_t int_conversion(const char* p) {
    size_t i = 0;
    while (p[i] && strchr("-+ #0", p[i])) ++i;
    while (p[i] >= '0' && p[i] <= '9') ++i;
    while (p[i] && strchr("hlzj", p[i])) ++i;
    return p[i] && strchr("diuxX", p[i]) ? i + 1 : 0;
}

}  // namespace

bool shot_path_format(const char* pattern, uint64_t n, char* out, size_t capacity) {
    if (!out || capacity == 0) return false;
    out[0] = 0;
    // First pass: exactly one integer conversion, every other '%' doubled.
    int conversions = 0;
    bool plain = true;
    for (const char* p = pattern; *p; ++p) {
        if (*p != '%') continue;
        if (p[1] == '%') {
            ++p;
            continue;
        }
        size_t len = int_conversion(p + 1);
        // A '%' followed by anything else, a lone trailing '%', or a second conversion makes the
        // pattern not plain.
        if (len == 0 || ++conversions > 1) plain = false;
        p += len;
    }
    size_t at = 0;
    // Such a pattern is copied verbatim, with any "%%" left doubled.
    if (!plain || conversions == 0) return put(out, capacity, &at, pattern, strlen(pattern));
    for (const char* p = pattern; *p; ++p) {
        if (*p != '%') {
            if (!put(out, capacity, &at, p, 1)) return false;
            continue;
        }
        if (p[1] == '%') {
            if (!put(out, capacity, &at, "%", 1)) return false;
            ++p;
            continue;
        }
        // The conversion rebuilt with its flags and width for an unsigned
        // long long, so that the argument always matches it.
        size_t len = int_conversion(p + 1);
        char spec[32] = "%";
        size_t s = 1;
        for (size_t i = 1; i <= len && s < sizeof spec - 5; ++i)
            if (strchr("-+ #0123456789", p[i])) spec[s++] = p[i];
        char conv = p[len];
        // d, i and u all become llu, so "shot_%05d.png" with n 42 gives "%05llu" and then
        // "shot_00042.png".
        memcpy(spec + s, conv == 'x' || conv == 'X' ? (conv == 'x' ? "llx" : "llX") : "llu", 4);
        char num[64];
        int k = snprintf(num, sizeof num, spec, (unsigned long long)n);
        if (k < 0 || (size_t)k >= sizeof num || !put(out, capacity, &at, num, (size_t)k)) return false;
        p += len;
    }
    return true;
}

bool shot_at_due(const char** cursor, uint64_t frame) {
    const char* p = *cursor;
    while (p && *p) {
        char* end = nullptr;
        unsigned long long v = strtoull(p, &end, 10);
        if (end == p) {  // not a number: skip the character
            ++p;
            continue;
        }
        // A larger number stays under the cursor for a later frame: with "10,20" and frame 15, the
        // cursor remains on "20".
        if (v > frame) break;
        p = end;
        while (*p == ',' || *p == ' ') ++p;
        if (v == frame) {
            *cursor = p;
            return true;
        }
    }
    *cursor = p;
    return false;
}

bool screenshot_every_due(long every, long from, uint64_t frame, char* path, size_t capacity) {
    // A negative from picks the build/frames path without restricting frames. With every 60 and
    // from 120, frame 60 gives nothing and frame 120 gives build/frames/frame_00120.png.
    if (every <= 0 || frame % (uint64_t)every != 0 || (from > 0 && frame < (uint64_t)from)) return false;
    int k = snprintf(path, capacity, from != 0 ? "build/frames/frame_%05llu.png" : "build/frame_%05llu.png",
                     (unsigned long long)frame);
    return k > 0 && (size_t)k < capacity;
}
