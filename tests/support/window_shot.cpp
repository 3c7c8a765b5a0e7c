/*
 * Reads an image file into a Shot as width, height and four RGBA bytes a pixel; on false, out is
 * left untouched.
 */
#include "window_shot.h"

#include <cstdlib>

#include "platform/image_decode.h"
#include "test_files.h"

bool shot_load(const std::string& path, Shot* out) {
    std::string bytes = read_file(path);
    if (bytes.empty()) return false;
    int w = 0, h = 0;
    uint8_t* p = image_decode((const uint8_t*)bytes.data(), bytes.size(), &w, &h);
    if (!p) return false;
    out->w = w;
    out->h = h;
    // For example, a 3 by 2 image copies 24 bytes before the decoder's buffer is freed.
    out->px.assign(p, p + (size_t)w * (size_t)h * 4);
    free(p);
    return true;
}
