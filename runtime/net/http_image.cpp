/*
 * Decodes an HTTP response body into RGBA pixels, reading the image header first so a body or side
 * over the caller's limits (capped by kHttpImageSideMax) is refused before any decoding.
 */
#include "net/http_image.h"

#include "platform/image_decode.h"

uint8_t *http_image_decode(const HttpResponse *r, uint64_t max_body, int max_side, int *width, int *height) {
    *width = *height = 0;
    if (!r->body || r->body_len == 0 || r->body_len > max_body || r->body_len >= INT32_MAX) return nullptr;
    const uint8_t *p = (const uint8_t *)r->body;
    int w, h;
    if (!image_info(p, r->body_len, &w, &h)) return nullptr;
    if (max_side > kHttpImageSideMax) max_side = kHttpImageSideMax;
    if (w < 1 || h < 1 || w > max_side || h > max_side) return nullptr;
    int dw, dh;
    uint8_t *px = image_decode(p, r->body_len, &dw, &dh);
    // A decode whose sides differ from the header's is dropped, so the limits checked above hold
    // for the pixels returned.
    if (px && (dw != w || dh != h)) {
        image_free(px);
        return nullptr;
    }
    if (px) {
        *width = w;
        *height = h;
    }
    return px;
}

void http_image_free(uint8_t *pixels) { image_free(pixels); }
