#include "net/http_image.h"

#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_NO_STDIO
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

uint8_t *http_image_decode(const HttpResponse *r, uint64_t max_body, int max_side, int *width, int *height) {
    *width = *height = 0;
    if (!r->body || r->body_len == 0 || r->body_len > max_body || r->body_len >= INT32_MAX) return nullptr;
    const stbi_uc *p = (const stbi_uc *)r->body;
    int w, h, comp;
    if (!stbi_info_from_memory(p, (int)r->body_len, &w, &h, &comp)) return nullptr;
    if (w < 1 || h < 1 || w > max_side || h > max_side) return nullptr;
    int dw, dh, n;
    uint8_t *px = stbi_load_from_memory(p, (int)r->body_len, &dw, &dh, &n, 4);
    if (px && (dw != w || dh != h)) {
        stbi_image_free(px);
        return nullptr;
    }
    if (px) {
        *width = w;
        *height = h;
    }
    return px;
}

void http_image_free(uint8_t *pixels) { stbi_image_free(pixels); }
