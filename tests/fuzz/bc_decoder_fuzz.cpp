// BCn decoding of arbitrary blocks into an output of exactly the image's size.
#include <vector>

#include "nvn/vulkan/textures/bc_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const uint32_t kind = data[0] % 12;
    const uint32_t w = 1 + data[1] % 33, h = 1 + data[2] % 33, slices = data[3] % 3;
    std::vector<uint8_t> out(size_t(w) * h * slices * bc_soft_texel_bytes(kind));
    std::vector<uint8_t> blocks(data + 4, data + size);
    bc_decode_image(kind, blocks.data(), blocks.size(), w, h, slices, out.data());
    return 0;
}
