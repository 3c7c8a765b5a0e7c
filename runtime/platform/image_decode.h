// PNG and JPEG pictures decoded to RGBA8: the runtime's one copy of
// stb_image, shared by the window icon and the pictures fetched over HTTP.
#pragma once
#include <cstddef>
#include <cstdint>

// The sides of an encoded PNG or JPEG picture, read from its header without
// decoding it; false for anything else.
bool image_info(const uint8_t* data, size_t len, int* width, int* height);
// The picture's pixels (width x height x 4 bytes), nullptr when it cannot be
// decoded. Free them with image_free.
uint8_t* image_decode(const uint8_t* data, size_t len, int* width, int* height);
// The largest picture file image_load reads.
constexpr uint64_t IMAGE_FILE_MAX = 64ull << 20;
// The same for a picture file, read as an outside file (a FIFO or a device in
// its place is refused at once, a file above IMAGE_FILE_MAX too).
uint8_t* image_load(const char* path, int* width, int* height);
void image_free(uint8_t* pixels);
