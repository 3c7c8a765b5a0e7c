// ASTC 2D LDR block decoding: block mode, integer sequences, unquantisation,
// colour endpoint modes, partition selection and weight infill.
#include "nvn/vulkan/textures/astc_decoder.h"

#include <cstring>

namespace {

// The 21 quantisation ranges: plain bits, and whether a trit (1) or quint (2)
// digit sits above them.
constexpr uint8_t kRangeBits[21] = {1, 0, 2, 0, 1, 3, 1, 2, 4, 2, 3, 5, 3, 4, 6, 4, 5, 7, 5, 6, 8};
// Range r has (1, 3 or 5 for digit 0, 1, 2) << kRangeBits[r] levels; e.g. range 4 is one bit under
// a trit, 6 levels.
constexpr uint8_t kRangeDigit[21] = {0, 1, 0, 2, 1, 0, 2, 1, 0, 2, 1, 0, 2, 1, 0, 2, 1, 0, 2, 1, 0};

// trits maps a packed 8-bit T to five digits 0..2, and quints maps a packed 7-bit Q to three
// digits 0..4; weight and color take a range, then a quantised value with its digit above the
// plain bits.
struct Tables {
    uint8_t trits[256][5];
    uint8_t quints[128][3];
    uint8_t weight[12][32];   // weight ranges 0..11 to 0..64
    uint8_t color[21][256];   // colour ranges to 0..255
};

constexpr uint32_t bit(uint32_t v, uint32_t n) { return (v >> n) & 1; }

// Bit layouts of the B term of unquantisation, one entry per result bit from
// the top: letter index (1 = b, 2 = c ...) or 0 for a zero bit.
constexpr uint32_t spread(uint32_t m, const char* layout) {
    uint32_t r = 0;
    // Each layout letter shifts in bit (letter - 'a') of m; e.g. spread(2, "b000b0b") gives
    // 1000101, which is 69.
    for (const char* p = layout; *p; ++p) r = (r << 1) | (*p == '0' ? 0 : bit(m, uint32_t(*p - 'a')));
    return r;
}

constexpr Tables make_tables() {
    Tables t{};
    for (uint32_t T = 0; T < 256; ++T) {
        uint32_t C = 0, t0 = 0, t1 = 0, t2 = 0, t3 = 0, t4 = 0;
        // Bits 2..4 all set mean t3 = t4 = 2, and C is rebuilt from bits 5..7 and 0..1; the low
        // five bits C then yield t0..t2 the same way. e.g. T = 28 gives digits 0, 0, 0, 2, 2.
        if (((T >> 2) & 7) == 7) {
            C = (((T >> 5) & 7) << 2) | (T & 3);
            t4 = t3 = 2;
        } else {
            C = T & 31;
            if (((T >> 5) & 3) == 3) {
                t4 = 2;
                t3 = bit(T, 7);
            } else {
                t4 = bit(T, 7);
                t3 = (T >> 5) & 3;
            }
        }
        if ((C & 3) == 3) {
            t2 = 2;
            t1 = bit(C, 4);
            t0 = (bit(C, 3) << 1) | (bit(C, 2) & ~bit(C, 3) & 1);
        } else if (((C >> 2) & 3) == 3) {
            t2 = t1 = 2;
            t0 = C & 3;
        } else {
            t2 = bit(C, 4);
            t1 = (C >> 2) & 3;
            t0 = (bit(C, 1) << 1) | (bit(C, 0) & ~bit(C, 1) & 1);
        }
        t.trits[T][0] = uint8_t(t0), t.trits[T][1] = uint8_t(t1), t.trits[T][2] = uint8_t(t2);
        t.trits[T][3] = uint8_t(t3), t.trits[T][4] = uint8_t(t4);
    }
    for (uint32_t Q = 0; Q < 128; ++Q) {
        uint32_t q0 = 0, q1 = 0, q2 = 0;
        // With bits 1..2 set and bits 5..6 clear, q0 = q1 = 4; e.g. Q = 6 gives digits 4, 4, 0.
        if (((Q >> 1) & 3) == 3 && ((Q >> 5) & 3) == 0) {
            q2 = (bit(Q, 0) << 2) | ((bit(Q, 4) & ~bit(Q, 0) & 1) << 1) | (bit(Q, 3) & ~bit(Q, 0) & 1);
            q1 = q0 = 4;
        } else {
            uint32_t C = 0;
            if (((Q >> 1) & 3) == 3) {
                q2 = 4;
                C = (((Q >> 3) & 3) << 3) | ((~(Q >> 5) & 3) << 1) | bit(Q, 0);
            } else {
                q2 = (Q >> 5) & 3;
                C = Q & 31;
            }
            if ((C & 7) == 5) {
                q1 = 4;
                q0 = (C >> 3) & 3;
            } else {
                q1 = (C >> 3) & 3;
                q0 = C & 7;
            }
        }
        t.quints[Q][0] = uint8_t(q0), t.quints[Q][1] = uint8_t(q1), t.quints[Q][2] = uint8_t(q2);
    }
    // Weights: ranges 0..11 of the sequence ranges.
    for (uint32_t r = 0; r < 12; ++r) {
        uint32_t bits = kRangeBits[r], digit = kRangeDigit[r];
        uint32_t levels = (digit == 0 ? 1u : digit == 1 ? 3u : 5u) << bits;
        for (uint32_t v = 0; v < levels; ++v) {
            uint32_t m = v & ((1u << bits) - 1), D = v >> bits, w = 0;
            if (digit == 0) {
                // Replicate the bits to six.
                for (uint32_t i = 0; i < 6; ++i) w |= bit(m, bits - 1 - (i % bits)) << (5 - i);
            } else if (bits == 0) {
                constexpr uint8_t kTrit[3] = {0, 32, 63}, kQuint[5] = {0, 16, 32, 47, 63};
                w = digit == 1 ? kTrit[D] : kQuint[D];
            } else {
                // For trit and quint levels, A mirrors the result when m's low bit is set, C
                // scales the digit and B spreads m's upper bits. e.g. range 4, v = 3 (m = 1, D =
                // 1) gives T = 50 ^ 0x7F = 77 and w = 0x20 | 19 = 51.
                uint32_t A = bit(m, 0) ? 0x7F : 0, B = 0, C = 0;
                if (digit == 1) {
                    C = bits == 1 ? 50 : bits == 2 ? 23 : 11;
                    B = bits == 1 ? 0 : bits == 2 ? spread(m, "b000b0b") : spread(m, "cb000cb");
                } else {
                    C = bits == 1 ? 28 : 13;
                    B = bits == 1 ? 0 : spread(m, "b0000b0");
                }
                uint32_t T = (D * C + B) ^ A;
                w = (A & 0x20) | (T >> 2);
            }
            // Stretches 0..63 to 0..64 so the interpolation in decode_block can use 64 - w; e.g.
            // range 0 gives 0 and 64, and 51 becomes 52.
            if (w > 32) ++w;
            t.weight[r][v] = uint8_t(w);
        }
    }
    // Colour ranges 0..20 map to 0..255 by the same scheme with a nine-bit A; e.g. range 5, three
    // plain bits, replicates m = 5 to 10110110, which is 182.
    for (uint32_t r = 0; r < 21; ++r) {
        uint32_t bits = kRangeBits[r], digit = kRangeDigit[r];
        uint32_t levels = (digit == 0 ? 1u : digit == 1 ? 3u : 5u) << bits;
        for (uint32_t v = 0; v < levels; ++v) {
            uint32_t m = v & ((1u << bits) - 1), D = v >> bits, c = 0;
            if (digit == 0) {
                for (uint32_t i = 0; i < 8; ++i) c |= bit(m, bits - 1 - (i % bits)) << (7 - i);
            } else if (bits == 0) {
                c = 0;  // ranges 1 and 3 are never used for colours
            } else {
                uint32_t A = bit(m, 0) ? 0x1FF : 0, B = 0, C = 0;
                if (digit == 1) {
                    constexpr uint8_t kC[7] = {0, 204, 93, 44, 22, 11, 5};
                    const char* kB[7] = {"", "", "b000b0bb0", "cb000cbcb", "dcb000dcb", "edcb000ed", "fedcb000f"};
                    C = kC[bits];
                    B = bits == 1 ? 0 : spread(m, kB[bits]);
                } else {
                    constexpr uint8_t kC[6] = {0, 113, 54, 26, 13, 6};
                    const char* kB[6] = {"", "", "b0000bb00", "cb0000cbc", "dcb0000dc", "edcb0000e"};
                    C = kC[bits];
                    B = bits == 1 ? 0 : spread(m, kB[bits]);
                }
                uint32_t T = (D * C + B) ^ A;
                c = (A & 0x80) | (T >> 2);
            }
            t.color[r][v] = uint8_t(c);
        }
    }
    return t;
}

// Built by constexpr evaluation, so no table work happens at run time.
constexpr Tables kTables = make_tables();

// The 128-bit block as two little-endian words.
struct Bits128 {
    uint64_t lo, hi;
};

// Bytes 0..7 go to lo and 8..15 to hi, so on a little-endian host block bit n is bit n of lo, or
// bit n - 64 of hi.
Bits128 load(const uint8_t* b) {
    Bits128 v;
    std::memcpy(&v.lo, b, 8);
    std::memcpy(&v.hi, b + 8, 8);
    return v;
}

// count (<= 32) bits from position pos; bits at or past end read as 0.
uint32_t read_bits(const Bits128& v, uint32_t pos, uint32_t count, uint32_t end) {
    // Clamping to end makes bits past the sequence read as zero, which pads a final partial trit
    // or quint group.
    if (pos >= end || count == 0) return 0;
    if (pos + count > end) count = end - pos;
    uint64_t r;
    // Positions 1..63 join the top of lo to the bottom of hi; pos 0 is split out because a 64-bit
    // shift is undefined.
    if (pos >= 64) r = v.hi >> (pos - 64);
    else if (pos == 0) r = v.lo;
    else r = (v.lo >> pos) | (v.hi << (64 - pos));
    return uint32_t(r & ((uint64_t(1) << count) - 1));
}

uint64_t reverse64(uint64_t x) {
    x = __builtin_bswap64(x);
    x = ((x >> 4) & 0x0F0F0F0F0F0F0F0Full) | ((x & 0x0F0F0F0F0F0F0F0Full) << 4);
    x = ((x >> 2) & 0x3333333333333333ull) | ((x & 0x3333333333333333ull) << 2);
    return ((x >> 1) & 0x5555555555555555ull) | ((x & 0x5555555555555555ull) << 1);
}

// Swapping the halves too turns block bit 127 into bit 0, so weights stored downward from the top
// read upward from 0.
Bits128 reverse(const Bits128& v) { return {reverse64(v.hi), reverse64(v.lo)}; }

// Writes count quantised values, each as digit << bits | plain bits, decoding from bit start.
void decode_sequence(const Bits128& v, uint32_t start, uint32_t count, uint32_t range, uint8_t* out) {
    uint32_t bits = kRangeBits[range], digit = kRangeDigit[range];
    uint32_t end = start + astc_sequence_bits(count, range);
    if (end > 128) end = 128;
    uint32_t pos = start;
    if (digit == 0) {
        for (uint32_t i = 0; i < count; ++i, pos += bits) out[i] = uint8_t(read_bits(v, pos, bits, end));
        return;
    }
    if (digit == 1) {
        // A group of five trits interleaves each value's plain bits with 2, 2, 1, 2 and 1 bits of
        // the packed T, eight in all.
        static constexpr uint8_t kTBits[5] = {2, 2, 1, 2, 1};
        for (uint32_t i = 0; i < count; i += 5) {
            uint32_t m[5], T = 0, shift = 0;
            for (uint32_t j = 0; j < 5; ++j) {
                m[j] = read_bits(v, pos, bits, end);
                pos += bits;
                T |= read_bits(v, pos, kTBits[j], end) << shift;
                pos += kTBits[j];
                shift += kTBits[j];
            }
            for (uint32_t j = 0; j < 5 && i + j < count; ++j)
                out[i + j] = uint8_t((kTables.trits[T][j] << bits) | m[j]);
        }
        return;
    }
    // Quint groups of three put 3, 2 and 2 bits of the packed Q after each value's plain bits.
    static constexpr uint8_t kQBits[3] = {3, 2, 2};
    for (uint32_t i = 0; i < count; i += 3) {
        uint32_t m[3], Q = 0, shift = 0;
        for (uint32_t j = 0; j < 3; ++j) {
            m[j] = read_bits(v, pos, bits, end);
            pos += bits;
            Q |= read_bits(v, pos, kQBits[j], end) << shift;
            pos += kQBits[j];
            shift += kQBits[j];
        }
        for (uint32_t j = 0; j < 3 && i + j < count; ++j)
            out[i + j] = uint8_t((kTables.quints[Q][j] << bits) | m[j]);
    }
}

constexpr uint8_t kError[4] = {255, 0, 255, 255};

void fill(uint8_t* out, uint32_t texels, const uint8_t rgba[4]) {
    uint32_t px;
    std::memcpy(&px, rgba, 4);
    for (uint32_t i = 0; i < texels; ++i) std::memcpy(out + i * 4, &px, 4);
}

int clamp255(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

// Moves the top bit of b into a, leaving a as a signed 6-bit offset.
void bit_transfer(int& a, int& b) {
    // e.g. a = 0xFE, b = 0x10 gives b = 0x88 and a = -1.
    b = (b >> 1) | (a & 0x80);
    a = (a >> 1) & 0x3F;
    if (a & 0x20) a -= 0x40;
}

struct Endpoints {
    int e0[4], e1[4];
    bool error;
};

void set4(int* e, int r, int g, int b, int a) { e[0] = r, e[1] = g, e[2] = b, e[3] = a; }

void blue_contract(int* e, int r, int g, int b, int a) { set4(e, (r + b) >> 1, (g + b) >> 1, b, a); }

void decode_endpoints(uint32_t mode, const uint8_t* u, Endpoints& ep) {
    int v[8];
    // Only the mode's own 2 * (mode / 4 + 1) values are read and the rest are zero, so u may end
    // at this partition's values.
    for (int i = 0; i < 8; ++i) v[i] = i < int(2 * (mode / 4 + 1)) ? u[i] : 0;
    ep.error = false;
    switch (mode) {
    case 0:
        set4(ep.e0, v[0], v[0], v[0], 255), set4(ep.e1, v[1], v[1], v[1], 255);
        break;
    case 1: {
        // e.g. v0 = 0x80, v1 = 0x45 gives l0 = 0x20 | 0x40 = 96 and l1 = 96 + 5 = 101, clamped at
        // 255.
        int l0 = (v[0] >> 2) | (v[1] & 0xC0), l1 = l0 + (v[1] & 0x3F);
        if (l1 > 255) l1 = 255;
        set4(ep.e0, l0, l0, l0, 255), set4(ep.e1, l1, l1, l1, 255);
        break;
    }
    case 4:
        set4(ep.e0, v[0], v[0], v[0], v[2]), set4(ep.e1, v[1], v[1], v[1], v[3]);
        break;
    case 5:
        bit_transfer(v[1], v[0]), bit_transfer(v[3], v[2]);
        set4(ep.e0, v[0], v[0], v[0], v[2]);
        set4(ep.e1, clamp255(v[0] + v[1]), clamp255(v[0] + v[1]), clamp255(v[0] + v[1]), clamp255(v[2] + v[3]));
        break;
    case 6:
        set4(ep.e0, (v[0] * v[3]) >> 8, (v[1] * v[3]) >> 8, (v[2] * v[3]) >> 8, 255);
        set4(ep.e1, v[0], v[1], v[2], 255);
        break;
    case 8:
    case 12: {
        int a0 = mode == 12 ? v[6] : 255, a1 = mode == 12 ? v[7] : 255;
        // When the second endpoint's channel sum is smaller, the endpoints swap and both are
        // blue-contracted.
        if (v[1] + v[3] + v[5] >= v[0] + v[2] + v[4]) {
            set4(ep.e0, v[0], v[2], v[4], a0), set4(ep.e1, v[1], v[3], v[5], a1);
        } else {
            blue_contract(ep.e0, v[1], v[3], v[5], a1), blue_contract(ep.e1, v[0], v[2], v[4], a0);
        }
        break;
    }
    case 9:
    case 13: {
        bit_transfer(v[1], v[0]), bit_transfer(v[3], v[2]), bit_transfer(v[5], v[4]);
        if (mode == 13) bit_transfer(v[7], v[6]);
        else v[6] = 255, v[7] = 0;
        // A negative offset sum likewise swaps base and base plus offset with blue contraction;
        // clamping follows because offsets may leave 0..255.
        if (v[1] + v[3] + v[5] >= 0) {
            set4(ep.e0, v[0], v[2], v[4], v[6]);
            set4(ep.e1, v[0] + v[1], v[2] + v[3], v[4] + v[5], v[6] + v[7]);
        } else {
            blue_contract(ep.e0, v[0] + v[1], v[2] + v[3], v[4] + v[5], v[6] + v[7]);
            blue_contract(ep.e1, v[0], v[2], v[4], v[6]);
        }
        for (int i = 0; i < 4; ++i) ep.e0[i] = clamp255(ep.e0[i]), ep.e1[i] = clamp255(ep.e1[i]);
        break;
    }
    case 10:
        set4(ep.e0, (v[0] * v[3]) >> 8, (v[1] * v[3]) >> 8, (v[2] * v[3]) >> 8, v[4]);
        set4(ep.e1, v[0], v[1], v[2], v[5]);
        break;
    default:  // the HDR modes 2, 3, 7, 11, 14, 15
        set4(ep.e0, 255, 0, 255, 255), set4(ep.e1, 255, 0, 255, 255);
        ep.error = true;
        break;
    }
}

uint32_t hash52(uint32_t p) {
    p ^= p >> 15;
    p -= p << 17;
    p += p << 7;
    p += p << 4;
    p ^= p >> 5;
    p += p << 16;
    p ^= p >> 7;
    p ^= p >> 3;
    p ^= p << 6;
    p ^= p >> 17;
    return p;
}

struct BlockMode {
    uint32_t grid_w, grid_h, range;
    bool dual;
};

// r takes its low bit from bit 4 and two more from bits 0..1 or 2..3, h selects the higher ranges
// and d the dual plane; reserved layouts give false.
bool decode_block_mode(uint32_t mode, BlockMode& bm) {
    uint32_t r = bit(mode, 4), h = bit(mode, 9), d = bit(mode, 10), a = (mode >> 5) & 3;
    if ((mode & 3) != 0) {
        r |= (mode & 3) << 1;
        uint32_t b = (mode >> 7) & 3;
        switch ((mode >> 2) & 3) {
        case 0: bm.grid_w = b + 4, bm.grid_h = a + 2; break;
        case 1: bm.grid_w = b + 8, bm.grid_h = a + 2; break;
        case 2: bm.grid_w = a + 2, bm.grid_h = b + 8; break;
        default:
            if (bit(mode, 8)) bm.grid_w = (b & 1) + 2, bm.grid_h = a + 2;
            else bm.grid_w = a + 2, bm.grid_h = (b & 1) + 6;
            break;
        }
    } else {
        r |= ((mode >> 2) & 3) << 1;
        if (((mode >> 2) & 3) == 0) return false;
        uint32_t b = (mode >> 9) & 3;
        switch ((mode >> 7) & 3) {
        case 0: bm.grid_w = 12, bm.grid_h = a + 2; break;
        case 1: bm.grid_w = a + 2, bm.grid_h = 12; break;
        // This layout uses bits 9..10 for the grid height, so it has neither a dual plane nor high
        // precision.
        case 2: bm.grid_w = a + 6, bm.grid_h = b + 6, d = 0, h = 0; break;
        default:
            if (a == 0) bm.grid_w = 6, bm.grid_h = 10;
            else if (a == 1) bm.grid_w = 10, bm.grid_h = 6;
            else return false;
            break;
        }
    }
    // r is 2..7 on every accepted path, so range is 0..11 and indexes the weight table; e.g. r =
    // 4, h = 1 gives 8.
    bm.range = (r - 2) + 6 * h;
    bm.dual = d != 0;
    return true;
}

bool valid_block_size(uint32_t bw, uint32_t bh) { return bw >= 4 && bw <= 12 && bh >= 4 && bh <= 12; }

// Decodes one block to bw * bh RGBA8 texels, row by row; on any illegal encoding it fills kError
// and returns false.
bool decode_block(const uint8_t* block, uint32_t bw, uint32_t bh, bool srgb, uint8_t* out) {
    const uint32_t texels = bw * bh;
    const Bits128 v = load(block);
    const uint32_t mode = uint32_t(v.lo & 0x7FF);

    // A void-extent block of one constant colour: bits 9..11 must read 0, 1, 1, and the four
    // 13-bit extent coordinates must be all ones or increasing.
    if ((mode & 0x1FF) == 0x1FC) {
        bool ok = !bit(mode, 9) && bit(mode, 10) && bit(uint32_t(v.lo), 11);
        uint32_t s0 = uint32_t(v.lo >> 12) & 0x1FFF, s1 = uint32_t(v.lo >> 25) & 0x1FFF;
        uint32_t t0 = uint32_t(v.lo >> 38) & 0x1FFF, t1 = uint32_t(v.lo >> 51) & 0x1FFF;
        bool all_ones = s0 == 0x1FFF && s1 == 0x1FFF && t0 == 0x1FFF && t1 == 0x1FFF;
        if (ok && (all_ones || (s0 < s1 && t0 < t1))) {
            // The colour is four 16-bit channels in hi, and the high byte of each is kept.
            uint8_t c[4] = {uint8_t(v.hi >> 8), uint8_t(v.hi >> 24), uint8_t(v.hi >> 40), uint8_t(v.hi >> 56)};
            fill(out, texels, c);
            return true;
        }
        fill(out, texels, kError);
        return false;
    }

    BlockMode bm;
    if (!decode_block_mode(mode, bm) || bm.grid_w > bw || bm.grid_h > bh) {
        fill(out, texels, kError);
        return false;
    }
    const uint32_t grid = bm.grid_w * bm.grid_h;
    const uint32_t weight_count = grid * (bm.dual ? 2 : 1);
    const uint32_t weight_bits = astc_sequence_bits(weight_count, bm.range);
    const uint32_t partitions = uint32_t(v.lo >> 11) & 3;
    // Weights are limited to at most 64 values in 24..96 bits, and four partitions with a dual
    // plane is rejected.
    if (weight_count > 64 || weight_bits < 24 || weight_bits > 96 || (partitions == 3 && bm.dual)) {
        fill(out, texels, kError);
        return false;
    }
    const uint32_t part_count = partitions + 1;

    // Colour endpoint modes.
    uint32_t cem[4];
    // Weights fill the block from bit 127 downward, and each field taken from just below them
    // lowers below_weights.
    uint32_t below_weights = 128 - weight_bits;
    uint32_t color_start;
    if (part_count == 1) {
        cem[0] = uint32_t(v.lo >> 13) & 15;
        color_start = 17;
    } else {
        // Partitioned blocks hold a 10-bit partition index at bit 13 and a 6-bit mode field at bit
        // 23, so colour values start at 29.
        color_start = 29;
        uint32_t field = uint32_t(v.lo >> 23) & 63;
        // Low bits 0 mean all partitions share the mode field >> 2.
        if ((field & 3) == 0) {
            for (uint32_t p = 0; p < part_count; ++p) cem[p] = field >> 2;
        } else {
            // Otherwise (field & 3) - 1 is the base class, and 3 * part_count - 4 more bits come
            // from below the weights; all holds one class step per partition, then two mode bits
            // each. e.g. two partitions with field 0x0D and extra bits 2 give modes 4 and 6.
            uint32_t extra = 3 * part_count - 4;
            below_weights -= extra;
            uint32_t all = (field >> 2) | (read_bits(v, below_weights, extra, 128) << 4);
            uint32_t base = (field & 3) - 1;
            for (uint32_t p = 0; p < part_count; ++p) {
                uint32_t c = bit(all, p), m = (all >> (part_count + 2 * p)) & 3;
                cem[p] = ((base + c) << 2) | m;
            }
        }
    }
    uint32_t plane2_component = 0;
    // Two bits under the mode data name the component, 0..3, that takes the second plane's
    // weights.
    if (bm.dual) {
        below_weights -= 2;
        plane2_component = read_bits(v, below_weights, 2, 128);
    }

    uint32_t color_count = 0;
    // Modes 0-3 take 2 values, 4-7 take 4, 8-11 take 6 and 12-15 take 8; more than 18 in all is
    // rejected.
    for (uint32_t p = 0; p < part_count; ++p) color_count += 2 * (cem[p] / 4 + 1);
    if (color_count > 18 || below_weights < color_start) {
        fill(out, texels, kError);
        return false;
    }
    const uint32_t color_bits = below_weights - color_start;
    int range = 20;
    while (range >= 0 && astc_sequence_bits(color_count, uint32_t(range)) > color_bits) --range;
    if (range < 4) {
        fill(out, texels, kError);
        return false;
    }

    uint8_t colors[18];
    decode_sequence(v, color_start, color_count, uint32_t(range), colors);
    for (uint32_t i = 0; i < color_count; ++i) colors[i] = kTables.color[range][colors[i]];

    Endpoints ep[4];
    int e0[4][4], e1[4][4];
    for (uint32_t p = 0, at = 0; p < part_count; ++p) {
        decode_endpoints(cem[p], colors + at, ep[p]);
        at += 2 * (cem[p] / 4 + 1);
        for (int c = 0; c < 4; ++c) {
            // Endpoints widen to 16 bits: sRGB keeps the byte high with 0x80 below it, and linear
            // multiplies by 257, e.g. 255 becomes 65535.
            e0[p][c] = srgb ? (ep[p].e0[c] << 8) | 0x80 : ep[p].e0[c] * 257;
            e1[p][c] = srgb ? (ep[p].e1[c] << 8) | 0x80 : ep[p].e1[c] * 257;
        }
    }

    // Weights: stored bit-reversed at the top of the block.
    uint8_t raw[64];
    decode_sequence(reverse(v), 0, weight_count, bm.range, raw);
    // Grid weights per plane, padded so the infill may read one past the edge.
    uint8_t gw[2][64 + 16] = {};
    for (uint32_t i = 0; i < weight_count; ++i) {
        uint8_t w = kTables.weight[bm.range][raw[i]];
        if (bm.dual) gw[i & 1][i >> 1] = w;
        else gw[0][i] = w;
    }

    AstcPartitionParams pp{};
    uint32_t part_index = uint32_t(v.lo >> 13) & 1023;
    if (part_count > 1) pp = astc_partition_params(part_index, part_count);
    const uint32_t small = texels < 31 ? 1 : 0;

    // A fixed-point step across the block, with 1024 spanning it; e.g. bw = 8 gives ds = 1028 / 7
    // = 146.
    const uint32_t ds = (1024 + bw / 2) / (bw - 1), dt = (1024 + bh / 2) / (bh - 1);
    const uint32_t planes = bm.dual ? 2 : 1;
    for (uint32_t t = 0; t < bh; ++t) {
        uint32_t gt = (dt * t * (bm.grid_h - 1) + 32) >> 6, jt = gt >> 4, ft = gt & 15;
        for (uint32_t s = 0; s < bw; ++s) {
            // Grid position in sixteenths, split into cell and fraction; e.g. ds = 146, grid_w =
            // 5, s = 7 gives gs = 4120 >> 6 = 64, which is cell 4, the last column, with fraction
            // 0.
            uint32_t gs = (ds * s * (bm.grid_w - 1) + 32) >> 6, js = gs >> 4, fs = gs & 15;
            // Bilinear weights in sixteenths; algebraically the four always sum to 16.
            uint32_t w11 = (fs * ft + 8) >> 4, w10 = ft - w11, w01 = fs - w11, w00 = 16 - fs - ft + w11;
            uint32_t i0 = js + jt * bm.grid_w;
            int w[2];
            for (uint32_t pl = 0; pl < planes; ++pl) {
                const uint8_t* g = gw[pl];
                // (sum + 8) >> 4 below takes the 0..64 weights back out of sixteenths.
                uint32_t sum = g[i0] * w00 + g[i0 + 1] * w01 + g[i0 + bm.grid_w] * w10 + g[i0 + bm.grid_w + 1] * w11;
                w[pl] = int((sum + 8) >> 4);
            }
            uint32_t p = 0;
            if (part_count > 1) {
                // Blocks under 31 texels double their coordinates first. Each partition scores
                // seed-weighted x and y plus its offset, modulo 64; the highest score wins, ties
                // go to the lower index, and unused partitions score 0.
                uint32_t x = s << small, y = t << small;
                uint32_t a = (pp.seed[0] * x + pp.seed[1] * y + pp.offset[0]) & 63;
                uint32_t b = (pp.seed[2] * x + pp.seed[3] * y + pp.offset[1]) & 63;
                uint32_t c = part_count >= 3 ? (pp.seed[4] * x + pp.seed[5] * y + pp.offset[2]) & 63 : 0;
                uint32_t d = part_count >= 4 ? (pp.seed[6] * x + pp.seed[7] * y + pp.offset[3]) & 63 : 0;
                p = (a >= b && a >= c && a >= d) ? 0 : (b >= c && b >= d) ? 1 : (c >= d) ? 2 : 3;
            }
            uint8_t* px = out + (t * bw + s) * 4;
            for (uint32_t c = 0; c < 4; ++c) {
                int wc = (bm.dual && c == plane2_component) ? w[1] : w[0];
                // Interpolates in 16 bits and keeps the top byte; e.g. e0 = 0, e1 = 65535, wc = 32
                // gives (2097120 + 32) >> 14 = 128.
                px[c] = uint8_t(((64 - wc) * e0[p][c] + wc * e1[p][c] + 32) >> 14);
            }
        }
    }
    return true;
}

}  // namespace

// Each value takes its plain bits, plus 8 bits per five trits or 7 per three quints, rounded up;
// e.g. five values of range 4 take 5 + 8 = 13. An unknown range gives the largest uint32_t, so it
// never fits.
uint32_t astc_sequence_bits(uint32_t count, uint32_t range) {
    if (range > 20) return 0xFFFFFFFFu;
    uint32_t bits = kRangeBits[range] * count;
    if (kRangeDigit[range] == 1) bits += (8 * count + 4) / 5;
    else if (kRangeDigit[range] == 2) bits += (7 * count + 2) / 3;
    return bits;
}

void astc_decode_integers(const uint8_t block[16], uint32_t start, uint32_t count, uint32_t range, uint8_t* out) {
    if (range > 20) return;
    decode_sequence(load(block), start, count, range, out);
}

AstcPartitionParams astc_partition_params(uint32_t partition_index, uint32_t partition_count) {
    // Seeds 0..1023 serve two partitions, 1024 onward three, and so on; the hash's eight nibbles
    // are squared and shifted down by sh1 at even and sh2 at odd indices.
    uint32_t seed = (partition_index & 1023) + (partition_count - 1) * 1024;
    uint32_t rnum = hash52(seed);
    uint32_t s[8];
    for (uint32_t i = 0; i < 8; ++i) {
        s[i] = (rnum >> (4 * i)) & 0xF;
        s[i] *= s[i];
    }
    uint32_t sh1, sh2;
    if (seed & 1) {
        sh1 = (seed & 2) ? 4 : 5;
        sh2 = partition_count == 3 ? 6 : 5;
    } else {
        sh1 = partition_count == 3 ? 6 : 5;
        sh2 = (seed & 2) ? 4 : 5;
    }
    AstcPartitionParams pp;
    for (uint32_t i = 0; i < 8; ++i) pp.seed[i] = uint8_t(s[i] >> ((i & 1) ? sh2 : sh1));
    pp.offset[0] = uint8_t((rnum >> 14) & 63);
    pp.offset[1] = uint8_t((rnum >> 10) & 63);
    pp.offset[2] = uint8_t((rnum >> 6) & 63);
    pp.offset[3] = uint8_t((rnum >> 2) & 63);
    return pp;
}

bool astc_decode_block(const uint8_t block[16], uint32_t block_width, uint32_t block_height, bool srgb,
                       uint8_t* out) {
    // Block sizes outside 4..12 return false with out untouched; a block that fails to decode is
    // filled with kError.
    if (!valid_block_size(block_width, block_height)) return false;
    return decode_block(block, block_width, block_height, srgb, out);
}

void astc_decode_image(const uint8_t* data, size_t data_size, uint32_t width, uint32_t height,
                       uint32_t block_width, uint32_t block_height, bool srgb, uint8_t* out) {
    if (!valid_block_size(block_width, block_height) || width == 0 || height == 0) return;
    // Blocks are 16 bytes each, in row-major order, with partial blocks at the right and bottom
    // edges.
    const uint64_t blocks_x = (uint64_t(width) + block_width - 1) / block_width;
    const uint64_t blocks_y = (uint64_t(height) + block_height - 1) / block_height;
    const size_t pitch = size_t(width) * 4;
    static constexpr uint8_t kMissing[16] = {};  // reserved block mode: decodes as illegal
    uint8_t scratch[12 * 12 * 4];
    for (uint64_t by = 0; by < blocks_y; ++by) {
        const uint32_t y0 = uint32_t(by * block_height);
        const uint32_t rows = height - y0 < block_height ? height - y0 : block_height;
        for (uint64_t bx = 0; bx < blocks_x; ++bx) {
            const uint64_t offset = (by * blocks_x + bx) * 16;
            // Blocks past data_size read kMissing and come out as kError.
            const uint8_t* block = offset + 16 <= data_size ? data + offset : kMissing;
            const uint32_t x0 = uint32_t(bx * block_width);
            const uint32_t cols = width - x0 < block_width ? width - x0 : block_width;
            uint8_t* dst = out + size_t(y0) * pitch + size_t(x0) * 4;
            // When the block spans the whole image width and all its rows lie inside, the image
            // pitch equals the block's row size, so the block decodes straight into out.
            if (width == block_width && rows == block_height) {
                decode_block(block, block_width, block_height, srgb, dst);
                continue;
            }
            // Edge blocks decode to scratch, which is sized for the largest 12x12 block, and only
            // the rows and columns inside the image are copied.
            decode_block(block, block_width, block_height, srgb, scratch);
            for (uint32_t r = 0; r < rows; ++r)
                std::memcpy(dst + r * pitch, scratch + r * block_width * 4, size_t(cols) * 4);
        }
    }
}
