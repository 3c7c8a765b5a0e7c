#include "platform/image_decode.h"

#include <climits>

#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

bool image_info(const uint8_t* data, size_t len, int* width, int* height) {
    int comp;
    *width = *height = 0;
    if (!data || len == 0 || len > INT_MAX) return false;
    return stbi_info_from_memory(data, (int)len, width, height, &comp) != 0;
}

uint8_t* image_decode(const uint8_t* data, size_t len, int* width, int* height) {
    int n;
    *width = *height = 0;
    if (!data || len == 0 || len > INT_MAX) return nullptr;
    return stbi_load_from_memory(data, (int)len, width, height, &n, 4);
}

uint8_t* image_load(const char* path, int* width, int* height) {
    int n;
    *width = *height = 0;
    return stbi_load(path, width, height, &n, 4);
}

void image_free(uint8_t* pixels) { stbi_image_free(pixels); }
