// BC1-BC5 block decoding with fixed integer rounding, and whole levels of
// every kind with clipped edge blocks (BC6H and BC7 blocks: bptc_decoder.cpp).
#include "nvn/vulkan/textures/bc_decoder.h"

#include <cstring>

namespace {

// Reads little-endian, byte by byte, so a block needs no alignment and the result does not depend
// on host byte order.
uint16_t load16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

uint32_t load32(const uint8_t* p) { return uint32_t(p[0] | p[1] << 8 | p[2] << 16) | uint32_t(p[3]) << 24; }

// Reads bytes 0..5 as one 48-bit value. At block offset 2 this holds sixteen 3-bit texel indices.
uint64_t load48(const uint8_t* p) { return uint64_t(load32(p)) | uint64_t(load16(p + 4)) << 32; }

// The eight values of a single-channel (or BC3 alpha) block, as ints.
void channel_values(const uint8_t* block, bool is_signed, int v[8]) {
    // Unsigned endpoints are bytes 0 and 1. When a0 > a1 there are six blended values; otherwise
    // there are four, plus the fixed values 0 and 255.
    if (!is_signed) {
        int a0 = block[0], a1 = block[1];
        v[0] = a0, v[1] = a1;
        if (a0 > a1) {
            // p[i] weights a0 and p[5 - i] weights a1 in 16.16 fixed point, and adding 32768
            // rounds. For example, a0 = 255, a1 = 0 gives v[2] = (255 * 56173 + 32768) >> 16 =
            // 219.
            static constexpr int p[6] = {56173, 46812, 37450, 28086, 18724, 9363};
            for (int i = 0; i < 6; ++i) v[2 + i] = (a0 * p[i] + a1 * p[5 - i] + 32768) >> 16;
        } else {
            // The four-step mode uses the same scheme. For example, a0 = 0, a1 = 255 gives v[2] =
            // (255 * 13107 + 32768) >> 16 = 51.
            static constexpr int p[4] = {52429, 39321, 26215, 13107};
            for (int i = 0; i < 4; ++i) v[2 + i] = (a0 * p[i] + a1 * p[3 - i] + 32768) >> 16;
            v[6] = 0, v[7] = 255;
        }
        return;
    }
    // Signed endpoints are the raw bytes read as two's complement. -128 is clamped to -127, so the
    // values span -127..127.
    int a0 = int8_t(block[0]), a1 = int8_t(block[1]);
    if (a0 == -128) a0 = -127;
    if (a1 == -128) a1 = -127;
    v[0] = a0, v[1] = a1;
    if (a0 > a1) {
        static constexpr int p[6] = {56173, 46812, 37450, 28086, 18724, 9363};
        for (int i = 0; i < 6; ++i) v[2 + i] = (a0 * p[i] + a1 * p[5 - i] + 32768) >> 16;
    } else {
        static constexpr int p[4] = {52429, 39321, 26215, 13107};
        for (int i = 0; i < 4; ++i) v[2 + i] = (a0 * p[i] + a1 * p[3 - i] + 32768) >> 16;
        // Callers store every v as a byte, so negative values land in out as two's complement.
        v[6] = -127, v[7] = 127;
    }
}

}  // namespace

// Maps NVN format numbers to kinds, with several formats sharing one kind. Any other number gives
// BC_SOFT_NONE, which bc_decode_image rejects.
uint32_t bc_soft_kind(uint32_t nvn_format) {
    switch (nvn_format) {
    case 65: case 66: case 69: case 70: return BC_SOFT_BC1;
    case 67: case 71: return BC_SOFT_BC2;
    case 68: case 72: return BC_SOFT_BC3;
    case 73: return BC_SOFT_BC4U;
    case 74: return BC_SOFT_BC4S;
    case 75: return BC_SOFT_BC5U;
    case 76: return BC_SOFT_BC5S;
    case 77: case 78: return BC_SOFT_BC7;
    case 79: return BC_SOFT_BC6HS;
    case 80: return BC_SOFT_BC6HU;
    default: return BC_SOFT_NONE;
    }
}

uint32_t bc_soft_texel_bytes(uint32_t kind) { return kind == BC_SOFT_BC6HU || kind == BC_SOFT_BC6HS ? 8 : 4; }

uint32_t bc_soft_block_bytes(uint32_t kind) {
    return kind == BC_SOFT_BC1 || kind == BC_SOFT_BC4U || kind == BC_SOFT_BC4S ? 8 : 16;
}

// Endpoints are RGB565, and the palette widens each channel to 8 bits by multiply, add and shift.
// For example, r = 31 gives (31 * 527 + 23) >> 6 = 255 and g = 63 gives (63 * 259 + 33) >> 6 =
// 255.
void bc_color_block(const uint8_t* block, uint8_t* out, size_t pitch, bool force_four) {
    const uint32_t c0 = load16(block), c1 = load16(block + 2);
    const int r0 = c0 >> 11, g0 = (c0 >> 5) & 63, b0 = c0 & 31;
    const int r1 = c1 >> 11, g1 = (c1 >> 5) & 63, b1 = c1 & 31;
    uint8_t pal[4][4] = {
        {uint8_t((r0 * 527 + 23) >> 6), uint8_t((g0 * 259 + 33) >> 6), uint8_t((b0 * 527 + 23) >> 6), 255},
        {uint8_t((r1 * 527 + 23) >> 6), uint8_t((g1 * 259 + 33) >> 6), uint8_t((b1 * 527 + 23) >> 6), 255},
    };
    // c0 and c1 compare as unsigned 16-bit words. BC2 and BC3 pass force_four, so their colour
    // halves never take the three-colour mode with its transparent black.
    if (c0 > c1 || force_four) {
        // Two-thirds blend: r0 = 31, r1 = 0 gives (62 * 351 + 61) >> 7 = 170.
        pal[2][0] = uint8_t(((2 * r0 + r1) * 351 + 61) >> 7);
        pal[2][1] = uint8_t(((2 * g0 + g1) * 2763 + 1039) >> 11);
        pal[2][2] = uint8_t(((2 * b0 + b1) * 351 + 61) >> 7);
        pal[3][0] = uint8_t(((2 * r1 + r0) * 351 + 61) >> 7);
        pal[3][1] = uint8_t(((2 * g1 + g0) * 2763 + 1039) >> 11);
        pal[3][2] = uint8_t(((2 * b1 + b0) * 351 + 61) >> 7);
        pal[2][3] = pal[3][3] = 255;
    } else {
        // Midpoint: r0 = 31, r1 = 0 gives (31 * 1053 + 125) >> 8 = 128. Index 3 becomes
        // transparent black.
        pal[2][0] = uint8_t(((r0 + r1) * 1053 + 125) >> 8);
        pal[2][1] = uint8_t(((g0 + g1) * 4145 + 1019) >> 11);
        pal[2][2] = uint8_t(((b0 + b1) * 1053 + 125) >> 8);
        pal[2][3] = 255;
        std::memset(pal[3], 0, 4);
    }
    // Texel (x, y) takes 2 bits at bit 8y + 2x. So byte 4 + y holds row y, with x = 0 in its
    // lowest bits.
    const uint32_t idx = load32(block + 4);
    for (uint32_t y = 0; y < 4; ++y)
        for (uint32_t x = 0; x < 4; ++x) std::memcpy(out + y * pitch + x * 4, pal[(idx >> (8 * y + 2 * x)) & 3], 4);
}

void bc1_decode_block(const uint8_t* block, uint8_t* out, size_t pitch) { bc_color_block(block, out, pitch, false); }

// Bytes 0..7 hold sixteen 4-bit alphas: texel i is in byte i / 2, with even texels in the low
// nibble. The colour half writes alpha first, and this loop overwrites it; a * 17 widens 15 to
// 255.
void bc2_decode_block(const uint8_t* block, uint8_t* out, size_t pitch) {
    bc_color_block(block + 8, out, pitch, true);
    for (uint32_t i = 0; i < 16; ++i) {
        uint32_t a = (block[i / 2] >> (4 * (i & 1))) & 15;
        out[(i / 4) * pitch + (i % 4) * 4 + 3] = uint8_t(a * 17);
    }
}

void bc3_decode_block(const uint8_t* block, uint8_t* out, size_t pitch) {
    bc_color_block(block + 8, out, pitch, true);
    // Alpha values between the endpoints use truncating division. For example, a0 = 255, a1 = 0
    // gives v[2] = 1530 / 7 = 218.
    const int a0 = block[0], a1 = block[1];
    int v[8] = {a0, a1};
    if (a0 > a1) {
        for (int i = 1; i < 7; ++i) v[1 + i] = ((7 - i) * a0 + i * a1) / 7;
    } else {
        for (int i = 1; i < 5; ++i) v[1 + i] = ((5 - i) * a0 + i * a1) / 5;
        v[6] = 0, v[7] = 255;
    }
    // Texel i takes the 3 bits at bit 3i of bytes 2..7. Only the alpha byte of each texel is
    // replaced.
    const uint64_t idx = load48(block + 2);
    for (uint32_t i = 0; i < 16; ++i) out[(i / 4) * pitch + (i % 4) * 4 + 3] = uint8_t(v[(idx >> (3 * i)) & 7]);
}

// step is the byte distance between neighbouring texels, so one 8-byte block can fill a single
// channel of an interleaved image.
void bc_channel_block(const uint8_t* block, uint8_t* out, size_t pitch, size_t step, bool is_signed) {
    int v[8];
    channel_values(block, is_signed, v);
    const uint64_t idx = load48(block + 2);
    for (uint32_t i = 0; i < 16; ++i) out[(i / 4) * pitch + (i % 4) * step] = uint8_t(v[(idx >> (3 * i)) & 7]);
}

void bc4_decode_block(const uint8_t* block, uint8_t* out, size_t pitch, bool is_signed) {
    bc_channel_block(block, out, pitch, 1, is_signed);
}

// Red comes from the first 8 bytes and green from the second 8, two bytes a texel.
void bc5_decode_block(const uint8_t* block, uint8_t* out, size_t pitch, bool is_signed) {
    bc_channel_block(block, out, pitch, 2, is_signed);
    bc_channel_block(block + 8, out + 1, pitch, 2, is_signed);
}

bool bc_decode_image(uint32_t kind, const uint8_t* data, size_t data_size, uint32_t width, uint32_t height,
                     uint32_t slices, uint8_t* out) {
    // Zero extents return before out is touched.
    if (slices == 0 || width == 0 || height == 0) return false;
    // Every kind from 1 to 10 is decoded here. Any other kind zeroes the output at 4 bytes a
    // texel, since bc_soft_texel_bytes gives 4 for all kinds but BC6H.
    const bool known = kind >= BC_SOFT_BC1 && kind <= BC_SOFT_BC7;
    const uint32_t texel = bc_soft_texel_bytes(kind);
    const size_t pitch = size_t(width) * texel;
    if (!known) {
        std::memset(out, 0, pitch * height * slices);
        return false;
    }
    const uint32_t block_bytes = bc_soft_block_bytes(kind);
    // Block counts round up. Width 5 gives 2 block columns, and the second covers one texel.
    const uint64_t blocks_x = (uint64_t(width) + 3) / 4, blocks_y = (uint64_t(height) + 3) / 4;
    const bool is_signed = kind == BC_SOFT_BC4S || kind == BC_SOFT_BC5S;
    const uint8_t alpha = is_signed ? 127 : 255;
    static constexpr uint8_t kMissing[16] = {};
    // block_index keeps counting across slices, so each slice's blocks follow those of the earlier
    // slices in data.
    uint64_t block_index = 0;
    for (uint32_t s = 0; s < slices; ++s) {
        uint8_t* slice = out + pitch * height * s;
        for (uint64_t by = 0; by < blocks_y; ++by)
            for (uint64_t bx = 0; bx < blocks_x; ++bx, ++block_index) {
                const uint64_t offset = block_index * block_bytes;
                // A block that does not fit wholly within data_size is decoded from the all-zero
                // kMissing block.
                const uint8_t* block = offset + block_bytes <= data_size ? data + offset : kMissing;
                // Each block decodes into a zeroed 4 x 4 scratch with rows of 16 bytes (32 for
                // BC6H, whose texels are 8 bytes). Only the visible part is copied to out, so edge
                // blocks never write past the image.
                alignas(8) uint8_t scratch[4 * 32] = {};
                size_t scratch_pitch = 16;
                switch (kind) {
                case BC_SOFT_BC1: bc_color_block(block, scratch, 16, false); break;
                case BC_SOFT_BC2: bc2_decode_block(block, scratch, 16); break;
                case BC_SOFT_BC3: bc3_decode_block(block, scratch, 16); break;
                case BC_SOFT_BC4U:
                case BC_SOFT_BC4S:
                    bc_channel_block(block, scratch, 16, 4, is_signed);
                    // The unused colour channels keep the scratch's zeros, and alpha is 255
                    // unsigned or 127 signed.
                    for (uint32_t i = 0; i < 16; ++i) scratch[i * 4 + 3] = alpha;
                    break;
                case BC_SOFT_BC5U:
                case BC_SOFT_BC5S:
                    bc_channel_block(block, scratch, 16, 4, is_signed);
                    bc_channel_block(block + 8, scratch + 1, 16, 4, is_signed);
                    for (uint32_t i = 0; i < 16; ++i) scratch[i * 4 + 3] = alpha;
                    break;
                case BC_SOFT_BC6HU:
                case BC_SOFT_BC6HS:
                    bc6h_decode_block(block, reinterpret_cast<uint16_t*>(scratch), 16, kind == BC_SOFT_BC6HS);
                    scratch_pitch = 32;
                    break;
                // Only BC7 reaches the default, because unknown kinds returned earlier.
                default: bc7_decode_block(block, scratch, 16); break;
                }
                const uint32_t x0 = uint32_t(bx * 4), y0 = uint32_t(by * 4);
                // Clips blocks at the right and bottom edges. For example, width 5 and bx = 1 give
                // x0 = 4 and cols = 1.
                const uint32_t cols = width - x0 < 4 ? width - x0 : 4, rows = height - y0 < 4 ? height - y0 : 4;
                for (uint32_t r = 0; r < rows; ++r)
                    std::memcpy(slice + size_t(y0 + r) * pitch + size_t(x0) * texel, scratch + r * scratch_pitch,
                                size_t(cols) * texel);
            }
    }
    return true;
}
