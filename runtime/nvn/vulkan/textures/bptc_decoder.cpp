// BC6H and BC7 (the BPTC formats) block decoding: the mode tables, endpoint
// layouts, partition tables and weight tables of the published formats, with
// integer unquantisation and interpolation.
#include <cstring>

#include "nvn/vulkan/textures/bc_decoder.h"

namespace {

// Reads bits of a 128-bit block, lowest bit first.
struct BitReader {
    const uint8_t* block;
    uint32_t at;
    // at is the next bit to read. read packs count bits with the first one read as bit 0, and
    // advances at by count; count 0 returns 0.
    uint32_t read(uint32_t count) {
        uint32_t v = 0;
        for (uint32_t i = 0; i < count; ++i, ++at) v |= uint32_t((block[at >> 3] >> (at & 7)) & 1) << i;
        return v;
    }
};

// Subset of each texel for two subsets (bit i: texel i in subset 1).
constexpr uint16_t kPartition2[64] = {
    0xCCCC, 0x8888, 0xEEEE, 0xECC8, 0xC880, 0xFEEC, 0xFEC8, 0xEC80, 0xC800, 0xFFEC, 0xFE80, 0xE800, 0xFFE8,
    0xFF00, 0xFFF0, 0xF000, 0xF710, 0x008E, 0x7100, 0x08CE, 0x008C, 0x7310, 0x3100, 0x8CCE, 0x088C, 0x3110,
    0x6666, 0x366C, 0x17E8, 0x0FF0, 0x718E, 0x399C, 0xAAAA, 0xF0F0, 0x5A5A, 0x33CC, 0x3C3C, 0x55AA, 0x9696,
    0xA55A, 0x73CE, 0x13C8, 0x324C, 0x3BDC, 0x6996, 0xC33C, 0x9966, 0x0660, 0x0272, 0x04E4, 0x4E40, 0x2720,
    0xC936, 0x936C, 0x39C6, 0x639C, 0x9336, 0x9CC6, 0x817E, 0xE718, 0xCCF0, 0x0FCC, 0x7744, 0xEE22};

// Subset of each texel for three subsets, two bits a texel.
constexpr uint32_t kPartition3[64] = {
    0xAA685050, 0x6A5A5040, 0x5A5A4200, 0x5450A0A8, 0xA5A50000, 0xA0A05050, 0x5555A0A0, 0x5A5A5050,
    0xAA550000, 0xAA555500, 0xAAAA5500, 0x90909090, 0x94949494, 0xA4A4A4A4, 0xA9A59450, 0x2A0A4250,
    0xA5945040, 0x0A425054, 0xA5A5A500, 0x55A0A0A0, 0xA8A85454, 0x6A6A4040, 0xA4A45000, 0x1A1A0500,
    0x0050A4A4, 0xAAA59090, 0x14696914, 0x69691400, 0xA08585A0, 0xAA821414, 0x50A4A450, 0x6A5A0200,
    0xA9A58000, 0x5090A0A8, 0xA8A09050, 0x24242424, 0x00AA5500, 0x24924924, 0x24499224, 0x50A50A50,
    0x500AA550, 0xAAAA4444, 0x66660000, 0xA5A0A5A0, 0x50A050A0, 0x69286928, 0x44AAAA44, 0x66666600,
    0xAA444444, 0x54A854A8, 0x95809580, 0x96969600, 0xA85454A8, 0x80959580, 0xAA141414, 0x96960000,
    0xAAAA1414, 0xA05050A0, 0xA0A5A5A0, 0x96000000, 0x40804080, 0xA9A8A9A8, 0xAAAAAA44, 0x2A4A5254};

// The anchor texel of subset 1 with two subsets, and of subsets 1 and 2 with three.
constexpr uint8_t kAnchor2[64] = {15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15,
                                  15, 2,  8,  2,  2,  8,  8,  15, 2,  8,  2,  2,  8,  8,  2,  2,
                                  15, 15, 6,  8,  2,  8,  15, 15, 2,  8,  2,  2,  2,  15, 15, 6,
                                  6,  2,  6,  8,  15, 15, 2,  2,  15, 15, 15, 15, 15, 2,  2,  15};
// With three subsets, a texel is an anchor if either kAnchor3a or kAnchor3b names it for the
// partition.
constexpr uint8_t kAnchor3a[64] = {3,  3,  15, 15, 8,  3,  15, 15, 8,  8,  6,  6,  6,  5,  3,  3,
                                   3,  3,  8,  15, 3,  3,  6,  10, 5,  8,  8,  6,  8,  5,  15, 15,
                                   8,  15, 3,  5,  6,  10, 8,  15, 15, 3,  15, 5,  15, 15, 15, 15,
                                   3,  15, 5,  5,  5,  8,  5,  10, 5,  10, 8,  13, 15, 12, 3,  3};
constexpr uint8_t kAnchor3b[64] = {15, 8,  8,  3,  15, 15, 3,  8,  15, 15, 15, 15, 15, 15, 15, 8,
                                   15, 8,  15, 3,  15, 8,  15, 8,  3,  15, 6,  10, 15, 15, 10, 8,
                                   15, 3,  15, 10, 10, 8,  9,  10, 6,  15, 8,  15, 3,  6,  6,  8,
                                   15, 3,  15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 3,  15, 15, 8};

// Weights are out of 64: index 0 gives endpoint 0 alone and the top index gives endpoint 1 alone.
constexpr uint8_t kWeights2[4] = {0, 21, 43, 64};
constexpr uint8_t kWeights3[8] = {0, 9, 18, 27, 37, 46, 55, 64};
constexpr uint8_t kWeights4[16] = {0, 4, 9, 13, 17, 21, 26, 30, 34, 38, 43, 47, 51, 55, 60, 64};

// Any width but 2 or 3 gets the 4-bit table. That includes 0 for BC7 modes without a second index
// set, whose table is then never read.
const uint8_t* weights_for(uint32_t bits) { return bits == 2 ? kWeights2 : bits == 3 ? kWeights3 : kWeights4; }

// Texels are numbered 0..15 row by row, and a single subset is always subset 0.
uint32_t subset_of(uint32_t subsets, uint32_t partition, uint32_t texel) {
    if (subsets == 2) return (kPartition2[partition] >> texel) & 1;
    if (subsets == 3) return (kPartition3[partition] >> (2 * texel)) & 3;
    return 0;
}

// Texel 0 is an anchor in every partition. Each anchor's index is stored with one bit fewer, its
// top bit being zero.
bool is_anchor(uint32_t subsets, uint32_t partition, uint32_t texel) {
    if (texel == 0) return true;
    if (subsets == 2) return texel == kAnchor2[partition];
    if (subsets == 3) return texel == kAnchor3a[partition] || texel == kAnchor3b[partition];
    return false;
}

// ---- BC7 ----

struct Bc7Mode {
    // The fields give, per mode: the subset count; the widths of the partition, rotation and
    // selector fields; the colour and alpha bits per endpoint; whether p-bits are per endpoint or
    // shared per subset; and both index widths (0 when there is no second set).
    uint8_t subsets, partition_bits, rotation_bits, selector_bits, color_bits, alpha_bits, endpoint_pbits,
        shared_pbits, index_bits, index2_bits;
};
// The table is indexed by the position of the lowest set bit of byte 0. For example, mode 1 has
// two subsets, 6-bit colour and one shared p-bit per subset.
constexpr Bc7Mode kBc7Modes[8] = {
    {3, 4, 0, 0, 4, 0, 1, 0, 3, 0}, {2, 6, 0, 0, 6, 0, 0, 1, 3, 0}, {3, 6, 0, 0, 5, 0, 0, 0, 2, 0},
    {2, 6, 0, 0, 7, 0, 1, 0, 2, 0}, {1, 0, 2, 1, 5, 6, 0, 0, 2, 3}, {1, 0, 2, 0, 7, 8, 0, 0, 2, 2},
    {1, 0, 0, 0, 7, 7, 1, 0, 4, 0}, {2, 6, 0, 0, 5, 5, 1, 0, 2, 0}};

// Replicates the value's top bits into the freed low bits. With bits = 5, v = 31 gives 248 | 7 =
// 255 and v = 0 stays 0. The width passed includes any p-bit.
uint8_t bc7_expand(uint32_t v, uint32_t bits) {
    v <<= 8 - bits;
    return uint8_t(v | v >> bits);
}

// ---- BC6H ----

// One run of endpoint bits in a BC6H block: `count` bits into field `field`
// (0 rw, 1 gw, 2 bw, 3 rx, 4 gx, 5 bx, 6 ry, 7 gy, 8 by, 9 rz, 10 gz, 11 bz)
// starting at bit `shift`; reversed runs fill the bits from the top down.
struct Bc6Run {
    uint8_t field, shift, count, reversed;
};
// These are the field numbers of Bc6Run::field. Each channel's X, Y and Z fields sit 3, 6 and 9
// places after its W field, which bc6h_decode_block indexes as RW + c and so on.
enum : uint8_t { RW, GW, BW, RX, GX, BX, RY, GY, BY, RZ, GZ, BZ };

struct Bc6Mode {
    // code is matched against the low 2 or 5 bits of byte 0.
    uint8_t code;          // the mode bits (2 or 5)
    uint8_t code_bits;
    // This is the width of the base endpoint w, and of every endpoint once deltas are added back.
    uint8_t endpoint_bits;
    // These are the stored widths of x, y and z when the mode is transformed.
    uint8_t delta_bits[3];  // r, g, b
    uint8_t transformed;
    uint8_t subsets;
    Bc6Run runs[24];        // until a run of count 0
};

// There are ten two-subset modes and four one-subset modes. Each one's runs list its endpoint bits
// in block order after the code.
constexpr Bc6Mode kBc6Modes[14] = {
    {0x00, 2, 10, {5, 5, 5}, 1, 2,
     {{GY, 4, 1, 0}, {BY, 4, 1, 0}, {BZ, 4, 1, 0}, {RW, 0, 10, 0}, {GW, 0, 10, 0}, {BW, 0, 10, 0}, {RX, 0, 5, 0}, {GZ, 4, 1, 0},
      {GY, 0, 4, 0}, {GX, 0, 5, 0}, {BZ, 0, 1, 0}, {GZ, 0, 4, 0}, {BX, 0, 5, 0}, {BZ, 1, 1, 0}, {BY, 0, 4, 0}, {RY, 0, 5, 0},
      {BZ, 2, 1, 0}, {RZ, 0, 5, 0}, {BZ, 3, 1, 0}}},
    {0x01, 2, 7, {6, 6, 6}, 1, 2,
     {{GY, 5, 1, 0}, {GZ, 4, 1, 0}, {GZ, 5, 1, 0}, {RW, 0, 7, 0}, {BZ, 0, 1, 0}, {BZ, 1, 1, 0}, {BY, 4, 1, 0}, {GW, 0, 7, 0},
      {BY, 5, 1, 0}, {BZ, 2, 1, 0}, {GY, 4, 1, 0}, {BW, 0, 7, 0}, {BZ, 3, 1, 0}, {BZ, 5, 1, 0}, {BZ, 4, 1, 0}, {RX, 0, 6, 0},
      {GY, 0, 4, 0}, {GX, 0, 6, 0}, {GZ, 0, 4, 0}, {BX, 0, 6, 0}, {BY, 0, 4, 0}, {RY, 0, 6, 0}, {RZ, 0, 6, 0}}},
    {0x02, 5, 11, {5, 4, 4}, 1, 2,
     {{RW, 0, 10, 0}, {GW, 0, 10, 0}, {BW, 0, 10, 0}, {RX, 0, 5, 0}, {RW, 10, 1, 0}, {GY, 0, 4, 0}, {GX, 0, 4, 0}, {GW, 10, 1, 0},
      {BZ, 0, 1, 0}, {GZ, 0, 4, 0}, {BX, 0, 4, 0}, {BW, 10, 1, 0}, {BZ, 1, 1, 0}, {BY, 0, 4, 0}, {RY, 0, 5, 0}, {BZ, 2, 1, 0},
      {RZ, 0, 5, 0}, {BZ, 3, 1, 0}}},
    {0x06, 5, 11, {4, 5, 4}, 1, 2,
     {{RW, 0, 10, 0}, {GW, 0, 10, 0}, {BW, 0, 10, 0}, {RX, 0, 4, 0}, {RW, 10, 1, 0}, {GZ, 4, 1, 0}, {GY, 0, 4, 0}, {GX, 0, 5, 0},
      {GW, 10, 1, 0}, {GZ, 0, 4, 0}, {BX, 0, 4, 0}, {BW, 10, 1, 0}, {BZ, 1, 1, 0}, {BY, 0, 4, 0}, {RY, 0, 4, 0}, {BZ, 0, 1, 0},
      {BZ, 2, 1, 0}, {RZ, 0, 4, 0}, {GY, 4, 1, 0}, {BZ, 3, 1, 0}}},
    {0x0A, 5, 11, {4, 4, 5}, 1, 2,
     {{RW, 0, 10, 0}, {GW, 0, 10, 0}, {BW, 0, 10, 0}, {RX, 0, 4, 0}, {RW, 10, 1, 0}, {BY, 4, 1, 0}, {GY, 0, 4, 0}, {GX, 0, 4, 0},
      {GW, 10, 1, 0}, {BZ, 0, 1, 0}, {GZ, 0, 4, 0}, {BX, 0, 5, 0}, {BW, 10, 1, 0}, {BY, 0, 4, 0}, {RY, 0, 4, 0}, {BZ, 1, 1, 0},
      {BZ, 2, 1, 0}, {RZ, 0, 4, 0}, {BZ, 4, 1, 0}, {BZ, 3, 1, 0}}},
    {0x0E, 5, 9, {5, 5, 5}, 1, 2,
     {{RW, 0, 9, 0}, {BY, 4, 1, 0}, {GW, 0, 9, 0}, {GY, 4, 1, 0}, {BW, 0, 9, 0}, {BZ, 4, 1, 0}, {RX, 0, 5, 0}, {GZ, 4, 1, 0},
      {GY, 0, 4, 0}, {GX, 0, 5, 0}, {BZ, 0, 1, 0}, {GZ, 0, 4, 0}, {BX, 0, 5, 0}, {BZ, 1, 1, 0}, {BY, 0, 4, 0}, {RY, 0, 5, 0},
      {BZ, 2, 1, 0}, {RZ, 0, 5, 0}, {BZ, 3, 1, 0}}},
    {0x12, 5, 8, {6, 5, 5}, 1, 2,
     {{RW, 0, 8, 0}, {GZ, 4, 1, 0}, {BY, 4, 1, 0}, {GW, 0, 8, 0}, {BZ, 2, 1, 0}, {GY, 4, 1, 0}, {BW, 0, 8, 0}, {BZ, 3, 1, 0},
      {BZ, 4, 1, 0}, {RX, 0, 6, 0}, {GY, 0, 4, 0}, {GX, 0, 5, 0}, {BZ, 0, 1, 0}, {GZ, 0, 4, 0}, {BX, 0, 5, 0}, {BZ, 1, 1, 0},
      {BY, 0, 4, 0}, {RY, 0, 6, 0}, {RZ, 0, 6, 0}}},
    {0x16, 5, 8, {5, 6, 5}, 1, 2,
     {{RW, 0, 8, 0}, {BZ, 0, 1, 0}, {BY, 4, 1, 0}, {GW, 0, 8, 0}, {GY, 5, 1, 0}, {GY, 4, 1, 0}, {BW, 0, 8, 0}, {GZ, 5, 1, 0},
      {BZ, 4, 1, 0}, {RX, 0, 5, 0}, {GZ, 4, 1, 0}, {GY, 0, 4, 0}, {GX, 0, 6, 0}, {GZ, 0, 4, 0}, {BX, 0, 5, 0}, {BZ, 1, 1, 0},
      {BY, 0, 4, 0}, {RY, 0, 5, 0}, {BZ, 2, 1, 0}, {RZ, 0, 5, 0}, {BZ, 3, 1, 0}}},
    {0x1A, 5, 8, {5, 5, 6}, 1, 2,
     {{RW, 0, 8, 0}, {BZ, 1, 1, 0}, {BY, 4, 1, 0}, {GW, 0, 8, 0}, {BY, 5, 1, 0}, {GY, 4, 1, 0}, {BW, 0, 8, 0}, {BZ, 5, 1, 0},
      {BZ, 4, 1, 0}, {RX, 0, 5, 0}, {GZ, 4, 1, 0}, {GY, 0, 4, 0}, {GX, 0, 5, 0}, {BZ, 0, 1, 0}, {GZ, 0, 4, 0}, {BX, 0, 6, 0},
      {BY, 0, 4, 0}, {RY, 0, 5, 0}, {BZ, 2, 1, 0}, {RZ, 0, 5, 0}, {BZ, 3, 1, 0}}},
    {0x1E, 5, 6, {6, 6, 6}, 0, 2,
     {{RW, 0, 6, 0}, {GZ, 4, 1, 0}, {BZ, 0, 1, 0}, {BZ, 1, 1, 0}, {BY, 4, 1, 0}, {GW, 0, 6, 0}, {GY, 5, 1, 0}, {BY, 5, 1, 0},
      {BZ, 2, 1, 0}, {GY, 4, 1, 0}, {BW, 0, 6, 0}, {GZ, 5, 1, 0}, {BZ, 3, 1, 0}, {BZ, 5, 1, 0}, {BZ, 4, 1, 0}, {RX, 0, 6, 0},
      {GY, 0, 4, 0}, {GX, 0, 6, 0}, {GZ, 0, 4, 0}, {BX, 0, 6, 0}, {BY, 0, 4, 0}, {RY, 0, 6, 0}, {RZ, 0, 6, 0}}},
    {0x03, 5, 10, {10, 10, 10}, 0, 1, {{RW, 0, 10, 0}, {GW, 0, 10, 0}, {BW, 0, 10, 0}, {RX, 0, 10, 0}, {GX, 0, 10, 0}, {BX, 0, 10, 0}}},
    {0x07, 5, 11, {9, 9, 9}, 1, 1,
     {{RW, 0, 10, 0}, {GW, 0, 10, 0}, {BW, 0, 10, 0}, {RX, 0, 9, 0}, {RW, 10, 1, 0}, {GX, 0, 9, 0}, {GW, 10, 1, 0}, {BX, 0, 9, 0},
      {BW, 10, 1, 0}}},
    {0x0B, 5, 12, {8, 8, 8}, 1, 1,
     {{RW, 0, 10, 0}, {GW, 0, 10, 0}, {BW, 0, 10, 0}, {RX, 0, 8, 0}, {RW, 10, 2, 1}, {GX, 0, 8, 0}, {GW, 10, 2, 1},
      {BX, 0, 8, 0}, {BW, 10, 2, 1}}},
    {0x0F, 5, 16, {4, 4, 4}, 1, 1,
     {{RW, 0, 10, 0}, {GW, 0, 10, 0}, {BW, 0, 10, 0}, {RX, 0, 4, 0}, {RW, 10, 6, 1}, {GX, 0, 4, 0}, {GW, 10, 6, 1},
      {BX, 0, 4, 0}, {BW, 10, 6, 1}}},
};

// Reads the low `bits` bits as two's complement by flipping the sign bit and subtracting it. For
// example, with bits = 5, v = 31 gives 15 - 16 = -1 and v = 5 gives 21 - 16 = 5.
int32_t sign_extend(uint32_t v, uint32_t bits) {
    const uint32_t sign = 1u << (bits - 1);
    return int32_t((v & (2 * sign - 1)) ^ sign) - int32_t(sign);
}

int32_t bc6_unquantize(int32_t v, uint32_t bits, bool is_signed) {
    if (!is_signed) {
        // Unsigned endpoints scale to 16 bits. For example, bits = 10 and v = 512 give (512 *
        // 65536 + 32768) >> 10 = 32800, and v = 1023 returns 0xFFFF.
        if (bits >= 15 || v == 0) return v;
        if (v == int32_t((1u << bits) - 1)) return 0xFFFF;
        return int32_t((uint32_t(v) * 65536u + 32768u) >> bits);
    }
    // Signed endpoints scale their magnitude, so positive and negative values mirror each other.
    // For example, bits = 10 and m = 256 give (256 * 32768 + 16384) >> 9 = 16416, and m >= 511
    // saturates to 0x7FFF.
    if (bits >= 16 || v == 0) return v;
    const bool negative = v < 0;
    const int32_t m = negative ? -v : v;
    int32_t u;
    if (m >= int32_t((1u << (bits - 1)) - 1))
        u = 0x7FFF;
    else
        u = int32_t((uint32_t(m) * 32768u + 16384u) >> (bits - 1));
    return negative ? -u : u;
}

// Scales the blend by 31/64 (unsigned) or 31/32 (signed magnitude) to a half-float bit pattern.
// 0xFFFF and 0x7FFF both give 31743 (0x7BFF), the largest finite half, and negative values get
// sign bit 0x8000.
uint16_t bc6_finish(int32_t x, bool is_signed) {
    if (!is_signed) return uint16_t((x * 31) >> 6);
    if (x >= 0) return uint16_t((x * 31) >> 5);
    return uint16_t(0x8000 | ((-x * 31) >> 5));
}

}  // namespace

void bc7_decode_block(const uint8_t* block, uint8_t* out, size_t pitch) {
    uint32_t mode = 0;
    while (mode < 8 && !((block[0] >> mode) & 1)) ++mode;
    if (mode == 8) {
        for (uint32_t y = 0; y < 4; ++y) std::memset(out + y * pitch, 0, 16);
        return;
    }
    const Bc7Mode& m = kBc7Modes[mode];
    // The mode field is mode zeros and then a one, so the other fields start at bit mode + 1.
    BitReader br{block, mode + 1};
    const uint32_t partition = br.read(m.partition_bits);
    const uint32_t rotation = br.read(m.rotation_bits);
    const uint32_t selector = br.read(m.selector_bits);
    const uint32_t endpoints = m.subsets * 2;
    // Endpoints are stored channel by channel: red of every endpoint, then green, then blue, then
    // alpha if the mode has it. Rows past 2 * subsets stay zero.
    uint32_t ep[6][4] = {};
    for (uint32_t c = 0; c < 3; ++c)
        for (uint32_t e = 0; e < endpoints; ++e) ep[e][c] = br.read(m.color_bits);
    for (uint32_t e = 0; e < endpoints && m.alpha_bits; ++e) ep[e][3] = br.read(m.alpha_bits);
    uint32_t color_bits = m.color_bits, alpha_bits = m.alpha_bits;
    // The p-bit becomes each channel's new lowest bit, so the widths grow by one. A shared p-bit
    // is read once per subset and given to both of that subset's endpoints.
    if (m.endpoint_pbits || m.shared_pbits) {
        uint32_t pbits[6];
        if (m.endpoint_pbits)
            for (uint32_t e = 0; e < endpoints; ++e) pbits[e] = br.read(1);
        else
            for (uint32_t s = 0; s < m.subsets; ++s) pbits[2 * s] = pbits[2 * s + 1] = br.read(1);
        for (uint32_t e = 0; e < endpoints; ++e)
            for (uint32_t c = 0; c < 4; ++c) ep[e][c] = ep[e][c] << 1 | pbits[e];
        ++color_bits;
        if (alpha_bits) ++alpha_bits;
    }
    uint8_t rgba[6][4];
    for (uint32_t e = 0; e < endpoints; ++e) {
        for (uint32_t c = 0; c < 3; ++c) rgba[e][c] = bc7_expand(ep[e][c], color_bits);
        // Modes without alpha bits get alpha 255, even though their ep[e][3] received a p-bit.
        rgba[e][3] = alpha_bits ? bc7_expand(ep[e][3], alpha_bits) : 255;
    }
    // Indices follow the endpoints, and anchors read one bit fewer. In the second set only texel 0
    // is an anchor.
    uint32_t index[16], index2[16] = {};
    for (uint32_t t = 0; t < 16; ++t)
        index[t] = br.read(m.index_bits - (is_anchor(m.subsets, partition, t) ? 1 : 0));
    if (m.index2_bits)
        for (uint32_t t = 0; t < 16; ++t) index2[t] = br.read(m.index2_bits - (t == 0 ? 1 : 0));
    const uint8_t* w1 = weights_for(m.index_bits);
    const uint8_t* w2 = weights_for(m.index2_bits);
    for (uint32_t t = 0; t < 16; ++t) {
        const uint32_t s = subset_of(m.subsets, partition, t);
        const uint8_t* e0 = rgba[2 * s];
        const uint8_t* e1 = rgba[2 * s + 1];
        // Both weights start from the first index set. With a second set, selector 0 sends it to
        // alpha, while selector 1 sends it to colour and alpha keeps the first set.
        uint32_t wc = w1[index[t]], wa = w1[index[t]];
        if (m.index2_bits) {
            if (selector) wc = w2[index2[t]];
            else wa = w2[index2[t]];
        }
        uint8_t px[4];
        // Blends in 6-bit steps with rounding. For example, w = 21 between 0 and 255 gives (21 *
        // 255 + 32) >> 6 = 84.
        for (uint32_t c = 0; c < 3; ++c) px[c] = uint8_t(((64 - wc) * e0[c] + wc * e1[c] + 32) >> 6);
        px[3] = uint8_t(((64 - wa) * e0[3] + wa * e1[3] + 32) >> 6);
        // Rotation 1, 2 or 3 swaps alpha with red, green or blue after the blend.
        if (rotation) {
            uint8_t tmp = px[3];
            px[3] = px[rotation - 1];
            px[rotation - 1] = tmp;
        }
        std::memcpy(out + (t / 4) * pitch + (t % 4) * 4, px, 4);
    }
}

void bc6h_decode_block(const uint8_t* block, uint16_t* out, size_t pitch, bool is_signed) {
    // Low bits 0 and 1 are 2-bit codes; low bits 2 or 3 mean a 5-bit code. Of those, 0x13, 0x17,
    // 0x1B and 0x1F match no entry.
    uint32_t code = block[0] & 3;
    if (code > 1) code = block[0] & 31;
    const Bc6Mode* mode = nullptr;
    for (const Bc6Mode& m : kBc6Modes)
        if (m.code == code && (m.code_bits == 2) == (code < 2)) mode = &m;
    if (!mode) {  // reserved mode codes
        for (uint32_t t = 0; t < 16; ++t) {
            uint16_t* px = out + (t / 4) * pitch + (t % 4) * 4;
            px[0] = px[1] = px[2] = 0, px[3] = 0x3C00;
        }
        return;
    }
    // Each run is read as one value right after the code bits, then spread bit by bit into its
    // field.
    BitReader br{block, mode->code_bits};
    uint32_t field[12] = {};
    for (const Bc6Run& r : mode->runs) {
        if (r.count == 0) break;
        const uint32_t v = br.read(r.count);
        for (uint32_t i = 0; i < r.count; ++i) {
            const uint32_t bit = (v >> i) & 1;
            // Reversed runs put the first bit read at the top. For example, {RW, 10, 2, 1} sends
            // it to bit 11 and the next one to bit 10.
            const uint32_t to = r.reversed ? r.shift + r.count - 1 - i : r.shift + i;
            field[r.field] |= bit << to;
        }
    }
    const uint32_t subsets = mode->subsets;
    // Two-subset modes store a 5-bit partition after the endpoint runs. The texel indices follow,
    // as the last bits read.
    const uint32_t partition = subsets == 2 ? br.read(5) : 0;
    const uint32_t eb = mode->endpoint_bits;
    // Endpoints e[endpoint][channel]: w, x (subset 0), y, z (subset 1).
    int32_t e[4][3];
    for (uint32_t c = 0; c < 3; ++c) {
        const uint32_t db = mode->delta_bits[c];
        const uint32_t raw[4] = {field[RW + c], field[RX + c], field[RY + c], field[RZ + c]};
        e[0][c] = is_signed ? sign_extend(raw[0], eb) : int32_t(raw[0]);
        for (uint32_t k = 1; k < 2 * subsets; ++k) {
            if (mode->transformed) {
                // Transformed modes store x, y and z as signed deltas from w, wrapped to eb bits.
                // For example, eb = 10, w = 1023 and delta 1 give 1024 & 1023 = 0.
                const uint32_t sum = uint32_t(int32_t(raw[0]) + sign_extend(raw[k], db)) & ((1u << eb) - 1);
                e[k][c] = is_signed ? sign_extend(sum, eb) : int32_t(sum);
            } else {
                e[k][c] = is_signed ? sign_extend(raw[k], eb) : int32_t(raw[k]);
            }
        }
        // Unquantisation runs only after all deltas are resolved, because the deltas apply to the
        // raw w.
        for (uint32_t k = 0; k < 2 * subsets; ++k) e[k][c] = bc6_unquantize(e[k][c], eb, is_signed);
    }
    // Indices take 3 bits with two subsets and 4 with one, less one bit at anchors. They are read
    // texel by texel inside the loop, so this order must hold.
    const uint32_t index_bits = subsets == 2 ? 3 : 4;
    const uint8_t* w = weights_for(index_bits);
    for (uint32_t t = 0; t < 16; ++t) {
        const uint32_t index = br.read(index_bits - (is_anchor(subsets, partition, t) ? 1 : 0));
        const uint32_t s = subset_of(subsets, partition, t);
        uint16_t* px = out + (t / 4) * pitch + (t % 4) * 4;
        for (uint32_t c = 0; c < 3; ++c) {
            // This is the same 6-bit blend as BC7, on signed ints, so negative endpoints blend
            // before bc6_finish.
            const int32_t x = ((64 - int32_t(w[index])) * e[2 * s][c] + int32_t(w[index]) * e[2 * s + 1][c] + 32) >> 6;
            px[c] = bc6_finish(x, is_signed);
        }
        px[3] = 0x3C00;
    }
}
