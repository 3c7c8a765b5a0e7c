// Small image helpers for the texture decoder tests: uncompressed TGA files
// for the outside tools, and reading their answers back with stb_image.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct Rgba8Image {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> texels;  // RGBA, row-major, top row first
};

// Writes a 32-bit top-left TGA file.
bool write_tga(const std::string& path, const Rgba8Image& image);
// Reads any image stb_image reads (TGA, PNG) as RGBA8; width 0 when it fails.
Rgba8Image read_image(const std::string& path);
// A test picture: gradients, rings and an alpha ramp, different in every texel.
Rgba8Image draw_test_picture(uint32_t width, uint32_t height);
// Largest difference of any byte; SIZE_MAX-like 999 when the sizes differ.
int max_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);
