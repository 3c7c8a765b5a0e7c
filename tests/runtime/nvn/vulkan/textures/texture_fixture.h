// Host texture records over guest memory for the backend texture tests, the
// read-back of an image level, and a naive GOB-by-GOB block-linear reader
// that the upload is checked against.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <vector>

#include "nvn/host_texture.h"

struct BackendTexture;

struct TextureDesc {
    uint32_t target = 1, format = 37, width = 16, height = 16, depth = 1, levels = 1, samples = 0;
    uint32_t flags = 0;
    uint64_t stride = 0;
};
// A zeroed host record of the shape over storage at address (0: none).
HostTexture make_texture(const TextureDesc& d, uint64_t address);

// The bytes of one level and layer of a record's image (texel_bytes per
// texel, or per 4x4 block when block4 is set), read back after everything
// recorded so far ran.
std::vector<uint8_t> read_level(const BackendTexture* r, uint32_t aspect, uint32_t level, uint32_t layer,
                                uint32_t texel_bytes, bool block4 = false);

// One level of block-linear storage read GOB by GOB: rows x row_bytes x
// slices bytes, tightly packed.
std::vector<uint8_t> naive_deswizzle(const uint8_t* level, uint32_t row_bytes, uint32_t rows, uint32_t slices,
                                     uint32_t block_height_log2, uint32_t block_depth_log2);
