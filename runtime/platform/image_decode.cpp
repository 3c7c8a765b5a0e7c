/*
 * Decodes PNG and JPEG images, held in memory or read from a file, into 8-bit RGBA pixels through
 * stb_image, built here for only those two formats. Each entry zeroes the width and height first,
 * so a failure leaves them 0.
 */
#include "platform/image_decode.h"

#include <climits>
#include <cstdlib>
#include <fcntl.h>

#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_NO_STDIO  // files are read by plat_read_file, never opened by the decoder
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

#include "platform/plat.h"

bool image_info(const uint8_t* data, size_t len, int* width, int* height) {
    int comp;
    *width = *height = 0;
    // Null, empty or larger-than-INT_MAX input fails before the decoder runs, because the decoder
    // takes an int length.
    if (!data || len == 0 || len > INT_MAX) return false;
    return stbi_info_from_memory(data, (int)len, width, height, &comp) != 0;
}

uint8_t* image_decode(const uint8_t* data, size_t len, int* width, int* height) {
    int n;
    *width = *height = 0;
    if (!data || len == 0 || len > INT_MAX) return nullptr;
    // The 4 asks for RGBA whatever the file holds, while n receives the file's own channel count.
    // The pixels must be released with image_free.
    return stbi_load_from_memory(data, (int)len, width, height, &n, 4);
}

uint8_t* image_load(const char* path, int* width, int* height) {
    *width = *height = 0;
    char* data = nullptr;
    size_t len = 0;
    // The file is read whole, up to IMAGE_FILE_MAX bytes and relative to the working directory; a
    // failed read returns null.
    if (!plat_read_file(AT_FDCWD, path, 0, IMAGE_FILE_MAX, &data, &len)) return nullptr;
    uint8_t* pixels = image_decode((const uint8_t*)data, len, width, height);
    free(data);
    return pixels;
}

void image_free(uint8_t* pixels) { stbi_image_free(pixels); }
