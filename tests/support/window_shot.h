// A window shot (a PNG the runtime wrote for QUINTREL_HOST_INPUT's "shot")
// read back as RGBA pixels.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/image_decode.h"
#include "test_files.h"

struct Shot {
    int w = 0, h = 0;
    std::vector<uint8_t> px;  // RGBA
    const uint8_t* at(int x, int y) const { return &px[((size_t)y * (size_t)w + (size_t)x) * 4]; }
};

inline bool load_shot(const std::string& path, Shot* out) {
    std::string bytes = read_file(path);
    if (bytes.empty()) return false;
    int w = 0, h = 0;
    uint8_t* p = image_decode((const uint8_t*)bytes.data(), bytes.size(), &w, &h);
    if (!p) return false;
    out->w = w;
    out->h = h;
    out->px.assign(p, p + (size_t)w * (size_t)h * 4);
    free(p);
    return true;
}
