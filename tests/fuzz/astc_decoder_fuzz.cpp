// ASTC decoding of arbitrary blocks into an output of exactly the image's
// size (AddressSanitizer catches any texel written past it or any read past
// the given data).
#include <cstdlib>
#include <vector>

#include "nvn/vulkan/textures/astc_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const uint32_t bw = 3 + data[0] % 11, bh = 3 + data[1] % 11;  // 3 and 13 are rejected
    const uint32_t w = 1 + data[2] % 40, h = 1 + data[3] % 40;
    std::vector<uint8_t> out(size_t(w) * h * 4);
    std::vector<uint8_t> blocks(data + 4, data + size);
    astc_decode_image(blocks.data(), blocks.size(), w, h, bw, bh, (data[0] & 0x80) != 0, out.data());
    if (blocks.size() >= 16 && bw <= 12 && bh <= 12) {
        std::vector<uint8_t> one(size_t(bw) * bh * 4);
        astc_decode_block(blocks.data(), bw, bh, false, one.data());
    }
    return 0;
}
