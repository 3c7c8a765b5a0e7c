// The copy between linear images and block-linear memory. Inside a GOB the
// 64 bytes of one row lie in four 16-byte runs at fixed offsets (x bit 4 goes
// to offset bit 5, x bit 5 to bit 8; y bit 0 to bit 4, y bits 1-2 to bits
// 6-7), so the copy walks GOB by GOB and moves each GOB row as four 16-byte
// pieces; only a row's last, partial GOB goes piece by piece. Whole GOBs
// are walked block by block, in the order they lie in memory.
//
// A large deswizzle into a linear image whose GOB rows fall on whole cache
// lines writes them with non-temporal stores: each GOB row fills one line,
// which then goes out without first being read in, as a large memcpy does.
#include <emmintrin.h>

#include <cstring>

#include "nvn/texture_layout.h"

namespace {

// Blocks side by side copied together: their GOB rows stay in the cache
// while the block row is walked down, and both sides move in long runs.
constexpr uint64_t kTileBlocks = 4;

// Offset of row y's first byte inside a GOB.
inline uint32_t gob_row_offset(uint32_t y) { return ((y >> 1) & 3) * 64 + (y & 1) * 16; }

// Offset of byte x (below 64) of a row inside a GOB, relative to the row's offset.
inline uint32_t gob_x_offset(uint32_t x) { return ((x >> 5) & 1) * 256 + ((x >> 4) & 1) * 32 + (x & 15); }

template <bool ToLinear>
inline void move(uint8_t* gob, uint8_t* lin, size_t n) {
    if (ToLinear) memcpy(lin, gob, n);
    else memcpy(gob, lin, n);
}

template <bool ToLinear>
inline void move16(uint8_t* gob, uint8_t* lin) {
    if (ToLinear) memcpy(lin, gob, 16);
    else memcpy(gob, lin, 16);
}

// Linear images from this size on are deswizzled with non-temporal stores:
// with their source they fill most of a shared cache, so the lines would be
// pushed out anyway (smaller ones are better left in the cache for the
// upload that reads them next).
constexpr uint64_t kStreamBytes = 8ull << 20;

// The 64 bytes of one GOB row. Stream: a deswizzle into a whole, 64-byte
// aligned line of the linear image.
template <bool ToLinear, bool Stream>
inline void move_gob_row(uint8_t* gob_row, uint8_t* lin) {
    if (Stream) {
        const __m128i a = _mm_loadu_si128((const __m128i*)gob_row);
        const __m128i b = _mm_loadu_si128((const __m128i*)(gob_row + 32));
        const __m128i c = _mm_loadu_si128((const __m128i*)(gob_row + 256));
        const __m128i e = _mm_loadu_si128((const __m128i*)(gob_row + 288));
        _mm_stream_si128((__m128i*)lin, a);
        _mm_stream_si128((__m128i*)(lin + 16), b);
        _mm_stream_si128((__m128i*)(lin + 32), c);
        _mm_stream_si128((__m128i*)(lin + 48), e);
        return;
    }
    move16<ToLinear>(gob_row, lin);
    move16<ToLinear>(gob_row + 32, lin + 16);
    move16<ToLinear>(gob_row + 256, lin + 32);
    move16<ToLinear>(gob_row + 288, lin + 48);
}

template <bool ToLinear, bool Stream>
void copy(uint8_t* bl, uint8_t* lin, uint32_t width_blocks, uint32_t rows, uint32_t slices, uint32_t bytes,
          uint32_t h, uint32_t d) {
    const uint64_t row_bytes = (uint64_t)width_blocks * bytes;
    if (row_bytes == 0 || rows == 0 || slices == 0) return;
    const uint64_t gobs_across = (row_bytes + GOB_ROW_BYTES - 1) / GOB_ROW_BYTES;
    const uint64_t full_gobs = row_bytes / GOB_ROW_BYTES;
    const uint32_t tail = (uint32_t)(row_bytes % GOB_ROW_BYTES);
    const uint64_t block_bytes = (uint64_t)GOB_BYTES << (h + d);
    const uint64_t gob_rows = (rows + GOB_ROWS - 1) / GOB_ROWS;
    const uint64_t blocks_down = (gob_rows + (1u << h) - 1) >> h;
    const uint32_t h_mask = (1u << h) - 1, d_mask = (1u << d) - 1;
    const uint64_t full_gob_rows = rows / GOB_ROWS;
    for (uint32_t z = 0; z < slices; z++) {
        uint8_t* lin_slice = lin + (uint64_t)z * rows * row_bytes;
        const uint64_t slice_block = (uint64_t)(z >> d) * blocks_down;
        const uint64_t z_gobs = (uint64_t)(z & d_mask) << h;
        // One block row at a time, block by block: each block's GOBs lie
        // one after the other, so the block-linear side is walked in order.
        for (uint64_t by = 0; by < blocks_down; by++) {
            const uint64_t gy0 = by << h;
            const uint64_t gy1 = gy0 + (1ull << h) < gob_rows ? gy0 + (1ull << h) : gob_rows;
            const uint64_t gy_full = gy1 < full_gob_rows ? gy1 : full_gob_rows > gy0 ? full_gob_rows : gy0;
            uint8_t* bl_blocks = bl + (slice_block + by) * gobs_across * block_bytes;
            for (uint64_t gx0 = 0; gx0 < full_gobs; gx0 += kTileBlocks) {
                const uint64_t gx1 = gx0 + kTileBlocks < full_gobs ? gx0 + kTileBlocks : full_gobs;
                for (uint64_t gy = gy0; gy < gy_full; gy++) {
                    uint8_t* gobs = bl_blocks + (z_gobs | (gy & h_mask)) * GOB_BYTES;
                    uint8_t* lin_rows = lin_slice + gy * GOB_ROWS * row_bytes;
                    for (uint64_t gx = gx0; gx < gx1; gx++) {
                        uint8_t* gob = gobs + gx * block_bytes;
                        uint8_t* l = lin_rows + gx * GOB_ROW_BYTES;
                        for (uint32_t r = 0; r < GOB_ROWS; r++)
                            move_gob_row<ToLinear, Stream>(gob + gob_row_offset(r), l + r * row_bytes);
                    }
                }
            }
            for (uint64_t gy = gy0; gy < gy1; gy++) {
                uint8_t* bl_row = bl_blocks + (z_gobs | (gy & h_mask)) * GOB_BYTES;
                uint8_t* lin_row = lin_slice + gy * GOB_ROWS * row_bytes;
                const uint32_t n_rows = rows - gy * GOB_ROWS < GOB_ROWS ? (uint32_t)(rows - gy * GOB_ROWS) : GOB_ROWS;
                if (gy >= gy_full) {
                    for (uint64_t gx = 0; gx < full_gobs; gx++) {
                        uint8_t* gob = bl_row + gx * block_bytes;
                        uint8_t* l = lin_row + gx * GOB_ROW_BYTES;
                        for (uint32_t r = 0; r < n_rows; r++)
                            move_gob_row<ToLinear, Stream>(gob + gob_row_offset(r), l + r * row_bytes);
                    }
                }
                if (tail == 0) continue;
                uint8_t* gob = bl_row + full_gobs * block_bytes;
                uint8_t* l = lin_row + full_gobs * GOB_ROW_BYTES;
                for (uint32_t r = 0; r < n_rows; r++) {
                    for (uint32_t x = 0; x < tail; x += 16) {
                        uint32_t n = tail - x < 16 ? tail - x : 16;
                        move<ToLinear>(gob + gob_row_offset(r) + gob_x_offset(x), l + r * row_bytes + x, n);
                    }
                }
            }
        }
    }
}

}  // namespace

void blocklinear_copy(uint8_t* block_linear, uint8_t* linear, uint32_t width_blocks, uint32_t rows, uint32_t slices,
                      uint32_t bytes_per_block, uint32_t block_height_log2, uint32_t block_depth_log2, bool to_linear) {
    const uint64_t row_bytes = (uint64_t)width_blocks * bytes_per_block;
    const bool stream = to_linear && row_bytes % GOB_ROW_BYTES == 0 && (uintptr_t)linear % GOB_ROW_BYTES == 0 &&
                        row_bytes * rows * slices >= kStreamBytes;
    if (stream) {
        copy<true, true>(block_linear, linear, width_blocks, rows, slices, bytes_per_block, block_height_log2,
                         block_depth_log2);
        _mm_sfence();  // the streamed lines are visible before the caller hands the image on
    } else if (to_linear)
        copy<true, false>(block_linear, linear, width_blocks, rows, slices, bytes_per_block, block_height_log2,
                          block_depth_log2);
    else
        copy<false, false>(block_linear, linear, width_blocks, rows, slices, bytes_per_block, block_height_log2,
                           block_depth_log2);
}
