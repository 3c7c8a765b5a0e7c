// Software decoder of 2D LDR ASTC blocks into RGBA8, for devices that cannot
// sample ASTC. Pure code: no Vulkan, no allocation, no logging.
#pragma once

#include <cstddef>
#include <cstdint>

// Decodes a whole level of width x height texels into out (row pitch
// width x 4). data holds data_size bytes of 16-byte blocks, row-major; blocks
// past data_size decode as illegal (opaque magenta). Nothing is written when a
// block dimension is outside 4..12 or an extent is 0.
void astc_decode_image(const uint8_t* data, size_t data_size, uint32_t width, uint32_t height,
                       uint32_t block_width, uint32_t block_height, bool srgb, uint8_t* out);

// Decodes one block into a compact block_width x block_height RGBA8 block.
// False for an illegal block (the output holds magenta) or a block size
// outside 4..12 (nothing written).
bool astc_decode_block(const uint8_t block[16], uint32_t block_width, uint32_t block_height, bool srgb,
                       uint8_t* out);

// Integer sequence decoding of count values of quantisation range `range`
// (0..20, maximum values 1, 2, 3, 4, 5, 7, ... 255) from bit start of a
// 128-bit block; bits past the sequence or bit 127 read as 0. Each value is
// written as digit << bits | low bits, the index form of the unquantisation
// tables.
void astc_decode_integers(const uint8_t block[16], uint32_t start, uint32_t count, uint32_t range, uint8_t* out);

// Number of bits count values of range take in an integer sequence.
uint32_t astc_sequence_bits(uint32_t count, uint32_t range);

// The per-block half of partition selection: seeds 1..8 squared and shifted,
// and the four 6-bit offsets (partition count 2..4, index 0..1023).
struct AstcPartitionParams {
    uint8_t seed[8];
    uint8_t offset[4];
};
AstcPartitionParams astc_partition_params(uint32_t partition_index, uint32_t partition_count);
