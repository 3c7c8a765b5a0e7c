#pragma once
// Pictures fetched over HTTP (course thumbnails, mod screenshots): a PNG or
// JPEG body decoded to RGBA8, its header read first so that nothing over the
// caller's limits is ever decoded.
#include <cstdint>

#include "net/http_client.h"

// No picture from outside has a side longer than this, whatever the caller
// allows: at most 16 MiB of pixels.
constexpr int kHttpImageSideMax = 2048;

// The pixels (width x height x 4 bytes) of a body of at most max_body bytes
// whose sides are 1..max_side (and 1..kHttpImageSideMax); nullptr for
// anything else.
uint8_t *http_image_decode(const HttpResponse *r, uint64_t max_body, int max_side, int *width, int *height);
void http_image_free(uint8_t *pixels);
