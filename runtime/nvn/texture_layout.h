// The block-linear layout of a texture in guest memory: where each mip level
// and array layer starts, how large the storage is, and the copies between a
// tightly packed linear image and block-linear memory. The renderer reads the
// TextureLayout inside each HostTexture and calls these functions when it
// uploads a guest texture.
//
// Bytes are grouped into GOBs of 512 bytes (64 bytes of a row by 8 rows);
// GOBs into blocks one GOB wide, 2^h GOBs high and 2^d GOBs deep.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nvn/nvn_format.h"

struct GuestTextureBuilder;
struct HostTexture;

constexpr uint32_t GOB_BYTES = 512;
constexpr uint32_t GOB_ROW_BYTES = 64;
constexpr uint32_t GOB_ROWS = 8;

struct TextureLayout {
    uint32_t width, height, depth;  // level 0 in texels (1 where the target has none)
    uint32_t layers;                // at least 1 (6 for a cube map)
    uint32_t levels;                // at least 1
    const NvnFormatInfo* format;    // row of the format table, never null here
    uint32_t block_height_log2;     // of level 0
    uint32_t block_depth_log2;
};
static_assert(sizeof(TextureLayout) == 40, "TextureLayout is 40 bytes");
static_assert(offsetof(TextureLayout, layers) == 12 && offsetof(TextureLayout, levels) == 16 &&
                  offsetof(TextureLayout, format) == 24 && offsetof(TextureLayout, block_height_log2) == 32 &&
                  offsetof(TextureLayout, block_depth_log2) == 36,
              "TextureLayout layout");

struct BlockLinearLevel {
    uint64_t offset;                // from the start of its layer
    uint32_t width, height, depth;  // in texels, each at least 1
    uint32_t width_blocks;          // format blocks across
    uint32_t rows;                  // format blocks down
    uint32_t block_height_log2;     // of this level
    uint32_t block_depth_log2;
};
static_assert(sizeof(BlockLinearLevel) == 40, "BlockLinearLevel is 40 bytes");
static_assert(offsetof(BlockLinearLevel, width) == 8 && offsetof(BlockLinearLevel, width_blocks) == 20 &&
                  offsetof(BlockLinearLevel, rows) == 24 && offsetof(BlockLinearLevel, block_height_log2) == 28 &&
                  offsetof(BlockLinearLevel, block_depth_log2) == 32,
              "BlockLinearLevel layout");

// Fills a zero-initialised layout from a texture builder (target, size,
// levels, format and packaged layout word).
void texture_layout_from_builder(const GuestTextureBuilder* builder, TextureLayout* layout);

// Sets the block-height and block-depth log2 of a layout whose size and
// format are set: the smallest block that covers the texture, up to 16 GOBs
// high and 32 deep.
void texture_layout_block_dims(TextureLayout* layout);

// Level `level` (0 the largest); its offset is the sum of the sizes of the
// levels before it.
BlockLinearLevel blocklinear_level_offset(const TextureLayout* layout, uint32_t level);
// Bytes of one level.
uint64_t blocklinear_level_size(const TextureLayout* layout, const BlockLinearLevel* level);
// Bytes of one array layer, every level included; with 2 or more layers
// rounded up to a multiple of 512 << h of level 0.
uint64_t blocklinear_layer_size(const TextureLayout* layout);
// Bytes of the whole storage: layer size x max(layers, 1).
uint64_t blocklinear_size(const TextureLayout* layout);
// Bytes of a host texture's storage: the linear size for a linear texture
// with a stride, else blocklinear_size.
uint64_t texture_storage_size(const HostTexture* texture);

// Bytes of storage a texture builder asks for: width x bytes per block for a
// buffer texture (target 10), height x stride for a linear one, else
// blocklinear_size of its layout.
uint64_t texture_builder_storage_size(const GuestTextureBuilder* builder);

// Bytes that slices slices of a level of these numbers cover in block-linear
// memory, counted from the level's start (whole blocks).
uint64_t blocklinear_span(uint32_t width_blocks, uint32_t rows, uint32_t slices, uint32_t bytes_per_block,
                          uint32_t block_height_log2, uint32_t block_depth_log2);

// One level between a tightly packed linear image (slices x rows x
// width_blocks x bytes_per_block bytes) and block-linear memory starting at
// the level. The callers guarantee both sizes (blocklinear_span for the
// block-linear side). to_linear: deswizzle, else swizzle.
void blocklinear_copy(uint8_t* block_linear, uint8_t* linear, uint32_t width_blocks, uint32_t rows,
                      uint32_t slices, uint32_t bytes_per_block, uint32_t block_height_log2,
                      uint32_t block_depth_log2, bool to_linear);

inline void blocklinear_swizzle(const void* linear, void* block_linear, uint32_t width_blocks, uint32_t rows,
                                uint32_t slices, uint32_t bytes_per_block, uint32_t block_height_log2,
                                uint32_t block_depth_log2) {
    blocklinear_copy((uint8_t*)block_linear, (uint8_t*)linear, width_blocks, rows, slices, bytes_per_block,
                     block_height_log2, block_depth_log2, false);
}

inline void blocklinear_deswizzle(const void* block_linear, void* linear, uint32_t width_blocks, uint32_t rows,
                                  uint32_t slices, uint32_t bytes_per_block, uint32_t block_height_log2,
                                  uint32_t block_depth_log2) {
    blocklinear_copy((uint8_t*)block_linear, (uint8_t*)linear, width_blocks, rows, slices, bytes_per_block,
                     block_height_log2, block_depth_log2, true);
}
