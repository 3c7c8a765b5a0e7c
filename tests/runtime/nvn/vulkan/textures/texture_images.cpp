/*
 * Writes and reads RGBA8 images for the texture tests. write_tga emits an 18-byte header followed
 * by BGRA texels; read_image decodes any file stb_image reads into four channels;
 * draw_test_picture fills gradients, rings and an alpha pattern; max_difference compares two byte
 * vectors.
 */
#include "runtime/nvn/vulkan/textures/texture_images.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

bool write_tga(const std::string& path, const Rgba8Image& image) {
    uint8_t header[18] = {};
    header[2] = 2;  // uncompressed true colour
    // Width and height are stored as 16-bit little-endian values, low byte first.
    header[12] = uint8_t(image.width), header[13] = uint8_t(image.width >> 8);
    header[14] = uint8_t(image.height), header[15] = uint8_t(image.height >> 8);
    header[16] = 32;
    header[17] = 0x28;  // 8 alpha bits, top-left origin
    std::vector<uint8_t> bgra(image.texels);
    // TGA stores blue first, so swapping bytes 0 and 2 of each texel turns RGBA into BGRA.
    for (size_t i = 0; i + 3 < bgra.size(); i += 4) std::swap(bgra[i], bgra[i + 2]);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(header, 1, 18, f) == 18 && std::fwrite(bgra.data(), 1, bgra.size(), f) == bgra.size();
    // fclose is checked too, so a failed final flush also returns false.
    return std::fclose(f) == 0 && ok;
}

Rgba8Image read_image(const std::string& path) {
    Rgba8Image image;
    int w = 0, h = 0, n = 0;
    // The final 4 asks stb_image for RGBA whatever the file's own channel count n is.
    uint8_t* p = stbi_load(path.c_str(), &w, &h, &n, 4);
    if (!p) return image;
    image.width = uint32_t(w), image.height = uint32_t(h);
    image.texels.assign(p, p + size_t(w) * h * 4);
    stbi_image_free(p);
    return image;
}

Rgba8Image draw_test_picture(uint32_t width, uint32_t height) {
    Rgba8Image image{width, height, std::vector<uint8_t>(size_t(width) * height * 4)};
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            uint8_t* p = &image.texels[(size_t(y) * width + x) * 4];
            double r = std::sqrt(double(x) * x + double(y) * y);
            // Red ramps from 0 at the left edge to 255 at the right edge, and green does the same
            // from top to bottom.
            p[0] = uint8_t(x * 255 / (width - 1));
            p[1] = uint8_t(y * 255 / (height - 1));
            p[2] = uint8_t(128 + 127 * std::sin(r / 3.0));
            // Alpha is 255 on a checker of 7x5-texel cells and the ramp (x*4+y) mod 256 on the
            // other cells.
            p[3] = uint8_t(((x / 7 + y / 5) & 1) ? 255 : (x * 4 + y) & 255);
        }
    return image;
}

int max_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    // 999 lies above any byte difference (at most 255), so a size mismatch always fails a
    // tolerance check.
    if (a.size() != b.size()) return 999;
    int worst = 0;
    for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
    return worst;
}
