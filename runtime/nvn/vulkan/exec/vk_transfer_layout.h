// The shape of a copy between guest memory and a texture (copy buffer to
// texture, copy texture to buffer): the texel extent, the level, the blocks
// and rows of the format, the guest row and image strides (the ones set by
// the game, else packed), whether the region's z and depth select layers or
// slices, and the bytes a copy reads or writes in guest memory. Pure code:
// the region and strides are the game's, so every size is checked for
// overflow before anything is touched.
#pragma once

#include <cstdint>

#include "nvn/host_commands.h"

struct HostTexture;

struct TransferLayout {
    uint32_t width, height;   // texels (the region's, or the texture's for 0)
    uint32_t depth_count;     // layers or slices (the region's depth, or 1)
    int32_t x, y, z;          // the region's offset (z: the first layer when layered)
    uint32_t level;           // the view's level when it names one, else 0
    uint32_t bytes_per_block, block_width, block_height;
    uint32_t texel_bytes;     // bytes per texel in the image: 3-byte texels become 4
    uint64_t blocks_per_row, rows;
    uint64_t row_stride, image_stride;  // in guest memory
    bool layered;             // at least 2 layers and depth 1
};

// The layout of a copy of the operand's texture with the game's strides (0 =
// packed) and the image's layer count. False when the format has no block
// size, a region size is negative, or a size overflows.
bool vk_transfer_layout(const HostTexture* texture, const HostTextureRef& ref, uint64_t row_stride,
                        uint64_t image_stride, uint32_t layers, TransferLayout* out);
// Guest bytes a buffer-to-texture copy reads from its source (0 on overflow).
uint64_t vk_transfer_source_bytes(const TransferLayout& l);
// Bytes a texture-to-buffer copy writes to its destination: depth count x
// image stride (0 on overflow).
uint64_t vk_transfer_readback_bytes(const TransferLayout& l);
// Staging bytes of a buffer-to-texture copy (0 on overflow).
uint64_t vk_transfer_staging_bytes(const TransferLayout& l);
// The source rows laid out back to back for the image, 3-byte texels widened
// to 4 with alpha 0xFF; src holds vk_transfer_source_bytes, dst
// vk_transfer_staging_bytes.
void vk_transfer_stage(const TransferLayout& l, const uint8_t* src, uint8_t* dst);
// A read-back can be done: not 3 bytes per block, and a row stride that is a
// whole number of blocks.
bool vk_transfer_readable(const TransferLayout& l);
