// Software decoders of BC1-BC7 blocks, for devices (or RAVOVE_BC_SOFT) that
// do not sample block-compressed formats. Pure code: no Vulkan, no allocation.
#pragma once

#include <cstddef>
#include <cstdint>

// BC kinds: 1 BC1, 2 BC2, 3 BC3, 4 BC4 unsigned, 5 BC4 signed, 6 BC5
// unsigned, 7 BC5 signed, 8 BC6H unsigned, 9 BC6H signed, 10 BC7.
enum BcSoftKind : uint32_t {
    BC_SOFT_NONE = 0,
    BC_SOFT_BC1 = 1,
    BC_SOFT_BC2 = 2,
    BC_SOFT_BC3 = 3,
    BC_SOFT_BC4U = 4,
    BC_SOFT_BC4S = 5,
    BC_SOFT_BC5U = 6,
    BC_SOFT_BC5S = 7,
    BC_SOFT_BC6HU = 8,
    BC_SOFT_BC6HS = 9,
    BC_SOFT_BC7 = 10,
};

// The kind of an NVN format (0 for formats that are not BCn).
uint32_t bc_soft_kind(uint32_t nvn_format);
// Bytes of one decoded texel: 8 for BC6H (four half floats), else 4.
uint32_t bc_soft_texel_bytes(uint32_t kind);
// Bytes of one block: 8 for BC1 and BC4, 16 for the others.
uint32_t bc_soft_block_bytes(uint32_t kind);

// Decodes width x height x slices texels (row pitch width x texel bytes, slice
// after slice) from data_size bytes of blocks, row-major, slice after slice.
// Blocks past data_size decode as zero blocks. Texels: BC1-BC3 RGBA; BC4
// (R, 0, 0, A) and BC5 (R, G, 0, A) with A 255 unsigned, 127 signed (signed
// bytes in two's complement, for an SNORM image); BC6H four half floats
// (R, G, B, 1.0); BC7 RGBA. False, with every texel zero (4 bytes), for a kind
// outside 1..10; nothing is written when slices, width or height is 0.
bool bc_decode_image(uint32_t kind, const uint8_t* data, size_t data_size, uint32_t width, uint32_t height,
                     uint32_t slices, uint8_t* out);

// Block decoders, each writing a 4 x 4 block at a row pitch in bytes.
// Colour block (8 bytes) to RGBA8; force_four: the four-colour mode always.
void bc_color_block(const uint8_t* block, uint8_t* out, size_t pitch, bool force_four);
void bc1_decode_block(const uint8_t* block, uint8_t* out, size_t pitch);
void bc2_decode_block(const uint8_t* block, uint8_t* out, size_t pitch);
void bc3_decode_block(const uint8_t* block, uint8_t* out, size_t pitch);
// Single-channel block (8 bytes) to one byte per texel, step bytes apart.
void bc_channel_block(const uint8_t* block, uint8_t* out, size_t pitch, size_t step, bool is_signed);
void bc4_decode_block(const uint8_t* block, uint8_t* out, size_t pitch, bool is_signed);
void bc5_decode_block(const uint8_t* block, uint8_t* out, size_t pitch, bool is_signed);
// BC6H (16 bytes) to four half floats a texel (R, G, B, 1.0), the pitch in
// halves. Reserved mode codes decode to (0, 0, 0, 1.0).
void bc6h_decode_block(const uint8_t* block, uint16_t* out, size_t pitch, bool is_signed);
// BC7 (16 bytes) to RGBA8; a first byte of 0 (no mode) decodes to zeros.
void bc7_decode_block(const uint8_t* block, uint8_t* out, size_t pitch);
