// A window's screenshot (a PNG the program saved) read back as RGBA pixels,
// for tests that check what a window showed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct Shot {
    int w = 0, h = 0;
    std::vector<uint8_t> px;  // RGBA, rows from the top
    const uint8_t* at(int x, int y) const { return &px[((size_t)y * (size_t)w + (size_t)x) * 4]; }
};

// False when the file cannot be read or decoded.
bool shot_load(const std::string& path, Shot* out);
