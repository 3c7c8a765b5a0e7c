// Deswizzle of whole 2048 x 2048 textures (RGBA8 and BC7) against memcpy of
// the same number of bytes, in one run: the renderer deswizzles every guest
// texture it uploads. Goal: at least 0.6x of memcpy's throughput. Both sides
// use the same buffers, so each is measured warmed; they start on a page, as
// the upload ring's mapped memory does.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "nvn/texture_builder.h"
#include "nvn/texture_layout.h"

namespace {

struct Level {
    TextureLayout layout;
    BlockLinearLevel level;
    uint8_t* block_linear;
    uint8_t* linear;
    size_t block_linear_size, linear_size;
};

uint8_t* page_buffer(size_t size, uint8_t fill) {
    uint8_t* p = (uint8_t*)aligned_alloc(4096, (size + 4095) / 4096 * 4096);
    if (!p) abort();
    memset(p, fill, size);
    return p;
}

Level make_level(uint32_t format) {
    GuestTextureBuilder b = {};
    b.target = NVN_TARGET_2D;
    b.format = format;
    b.width = b.height = 2048;
    b.depth = b.levels = 1;
    Level l;
    l.layout = {};
    texture_layout_from_builder(&b, &l.layout);
    l.level = blocklinear_level_offset(&l.layout, 0);
    l.block_linear_size = blocklinear_size(&l.layout);
    l.linear_size = (size_t)l.level.width_blocks * l.level.rows * l.layout.format->bytes;
    l.block_linear = page_buffer(l.block_linear_size, 0x5A);
    l.linear = page_buffer(l.linear_size, 0);
    return l;
}

// One level per format, shared by the deswizzle and its memcpy reference:
// both run on the same buffers, written once before either is timed.
Level& level_of(uint32_t format) {
    static Level rgba8 = make_level(37), bc7 = make_level(77);
    return format == 37 ? rgba8 : bc7;
}

void deswizzle(benchmark::State& state, uint32_t format) {
    Level& l = level_of(format);
    for (auto _ : state) {
        blocklinear_deswizzle(l.block_linear, l.linear, l.level.width_blocks, l.level.rows, 1,
                              l.layout.format->bytes, l.level.block_height_log2, l.level.block_depth_log2);
        benchmark::DoNotOptimize(l.linear);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)l.linear_size);
}

void copy(benchmark::State& state, uint32_t format) {
    Level& l = level_of(format);
    for (auto _ : state) {
        memcpy(l.linear, l.block_linear, l.linear_size);
        benchmark::DoNotOptimize(l.linear);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)l.linear_size);
}

void BM_DeswizzleRgba8(benchmark::State& state) { deswizzle(state, 37); }
void BM_MemcpyRgba8(benchmark::State& state) { copy(state, 37); }
void BM_DeswizzleBc7(benchmark::State& state) { deswizzle(state, 77); }
void BM_MemcpyBc7(benchmark::State& state) { copy(state, 77); }

BENCHMARK(BM_MemcpyRgba8);
BENCHMARK(BM_DeswizzleRgba8);
BENCHMARK(BM_MemcpyBc7);
BENCHMARK(BM_DeswizzleBc7);

}  // namespace
