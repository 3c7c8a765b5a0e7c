// A window shot the runtime saved (the "shot" verb of a scripted run), read
// back as RGBA pixels for tests that check what was drawn.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct Shot {
    int w = 0, h = 0;
    std::vector<uint8_t> px;  // RGBA
    const uint8_t* at(int x, int y) const { return &px[((size_t)y * (size_t)w + (size_t)x) * 4]; }
};

// False when the file is missing or is not a picture.
bool shot_load(const std::string& path, Shot* out);
