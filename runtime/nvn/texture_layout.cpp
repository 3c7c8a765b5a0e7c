/*
 * Derives a TextureLayout from a guest texture builder, then computes block-linear sizes from it.
 * Each mip level's geometry shrinks from level 0, and its block height and depth are reduced for
 * small levels. A level's offset is the sum of the earlier levels' sizes; a layer is all its
 * levels, padded when there are several layers; the storage is layer size times layers. Products
 * and sums use nvn_sat_mul and nvn_sat_add, so huge dimensions do not wrap around.
 */
#include "nvn/texture_layout.h"

#include <atomic>
#include <cstdlib>

#include "diag/log.h"
#include "nvn/host_texture.h"
#include "nvn/nvn_guest.h"
#include "nvn/texture_builder.h"
#include "platform/env_settings.h"

namespace {

// With the environment variable set, at most 4000 lines are logged, counted across all threads.
constexpr int32_t kPackagedLogMax = 4000;

struct TextureLayoutState {
    std::atomic<int32_t> packaged_logged{0};
};
constinit TextureLayoutState g_texture_layout;

// Rounds up without forming v + by - 1, which could overflow.
uint32_t div_up(uint32_t v, uint32_t by) { return v / by + (v % by != 0); }

// Shifting a 32-bit value by 32 or more is undefined in C++, so 0 is returned; callers then clamp
// the result to 1.
uint32_t shr(uint32_t v, uint32_t by) { return by >= 32 ? 0 : v >> by; }

// From level 32 on every level is one texel, one block and one GOB.
constexpr uint32_t kDistinctLevels = 32;

}  // namespace

// For example, 100 block rows give h = 4 (16 GOBs, or 128 rows), and a depth of 5 gives d = 3.
void texture_layout_block_dims(TextureLayout* layout) {
    uint32_t rows = layout->height == 0 ? 0 : div_up(layout->height, layout->format->block_height);
    uint32_t h = rows <= 8 ? 0 : rows <= 16 ? 1 : rows <= 32 ? 2 : rows <= 64 ? 3 : 4;
    uint32_t depth = layout->depth;
    uint32_t d = depth <= 1 ? 0 : depth == 2 ? 1 : depth <= 4 ? 2 : depth <= 8 ? 3 : depth <= 16 ? 4 : 5;
    layout->block_height_log2 = h;
    layout->block_depth_log2 = d;
}

void texture_layout_from_builder(const GuestTextureBuilder* b, TextureLayout* layout) {
    uint32_t target = b->target;
    layout->format = nvn_format_info(b->format);
    layout->width = b->width;
    // A 1D texture is one row high; a 1D array's builder height is its layer count instead.
    layout->height = (target == NVN_TARGET_1D || target == NVN_TARGET_1D_ARRAY) ? 1 : b->height;
    layout->depth = 1;
    if (target == NVN_TARGET_3D) {
        layout->depth = b->depth;
    } else if (target == NVN_TARGET_1D_ARRAY) {
        layout->layers = b->height;
    } else if (target == NVN_TARGET_2D_ARRAY || target == NVN_TARGET_2D_MULTISAMPLE_ARRAY ||
               target == NVN_TARGET_CUBEMAP_ARRAY) {
        layout->layers = b->depth;
    } else if (target == NVN_TARGET_CUBEMAP) {
        layout->layers = 6;
    }
    // layers is written only for array and cube targets, so the zero-initialised field becomes 1
    // for every other target.
    if (layout->layers == 0) layout->layers = 1;
    layout->levels = b->levels == 0 ? 1 : b->levels;
    texture_layout_block_dims(layout);

    uint64_t packaged = b->packaged_layout;
    if (packaged == 0) return;
    // Only when the low 32 bits of the packaged word are below 6 do they replace the computed
    // block height; the block depth is kept either way.
    if ((uint32_t)packaged < 6) layout->block_height_log2 = (uint32_t)packaged;
    if (env_get("QUINTREL_LOG_PACKAGED") &&
        g_texture_layout.packaged_logged.fetch_add(1, std::memory_order_relaxed) < kPackagedLogMax)
        rt_log("[nvn] packaged layout %016llx fmt %#x %ux%u lv %u -> default bh %u\n", (unsigned long long)packaged,
               b->format, b->width, b->height, b->levels, layout->block_height_log2);
}

// The geometry of level L without its offset.
static BlockLinearLevel level_geometry(const TextureLayout* layout, uint32_t level) {
    BlockLinearLevel l = {};
    const NvnFormatInfo* f = layout->format;
    l.width = shr(layout->width, level);
    l.height = shr(layout->height, level);
    uint32_t raw_depth = shr(layout->depth, level);
    l.depth = raw_depth;
    if (l.width == 0) l.width = 1;
    if (l.height == 0) l.height = 1;
    if (l.depth == 0) l.depth = 1;
    l.width_blocks = div_up(l.width, f->block_width);
    l.rows = div_up(l.height, f->block_height);
    uint32_t h = layout->block_height_log2;
    while (h > 0 && (uint64_t)(8u << (h - 1)) >= l.rows) h--;
    uint32_t d = layout->block_depth_log2;
    while (d > 0 && (1u << (d - 1)) >= raw_depth) d--;
    l.block_height_log2 = h;
    l.block_depth_log2 = d;
    return l;
}

uint64_t blocklinear_span(uint32_t width_blocks, uint32_t rows, uint32_t slices, uint32_t bytes_per_block,
                          uint32_t h, uint32_t d) {
    // For example, 100 blocks of 4 bytes across, 20 rows, 1 slice, h = 2 and d = 0: deep 1, down
    // ceil(20/32) = 1, across ceil(400/64) = 7, giving 7 × 2048 = 14336 bytes.
    uint64_t deep = (slices >> d) + ((slices & ((1u << d) - 1)) != 0);
    uint64_t block_rows = (uint64_t)GOB_ROWS << h;
    uint64_t down = (rows + block_rows - 1) / block_rows;
    uint64_t across = (nvn_sat_mul(width_blocks, bytes_per_block) + GOB_ROW_BYTES - 1) / GOB_ROW_BYTES;
    return nvn_sat_mul(nvn_sat_mul(nvn_sat_mul(deep, down), across), (uint64_t)GOB_BYTES << (h + d));
}

uint64_t blocklinear_level_size(const TextureLayout* layout, const BlockLinearLevel* l) {
    return blocklinear_span(l->width_blocks, l->rows, l->depth, layout->format->bytes, l->block_height_log2,
                            l->block_depth_log2);
}

// The sum of the sizes of levels 0 .. count - 1.
static uint64_t levels_size(const TextureLayout* layout, uint32_t count) {
    uint64_t sum = 0;
    // Levels 32 and beyond are all identical, so only 32 are computed and the rest are multiplied
    // in; a huge level count costs no extra loop work.
    uint32_t distinct = count < kDistinctLevels ? count : kDistinctLevels;
    for (uint32_t i = 0; i < distinct; i++) {
        BlockLinearLevel l = level_geometry(layout, i);
        sum = nvn_sat_add(sum, blocklinear_level_size(layout, &l));
    }
    if (count > kDistinctLevels) {
        BlockLinearLevel l = level_geometry(layout, kDistinctLevels);
        sum = nvn_sat_add(sum, nvn_sat_mul(count - kDistinctLevels, blocklinear_level_size(layout, &l)));
    }
    return sum;
}

BlockLinearLevel blocklinear_level_offset(const TextureLayout* layout, uint32_t level) {
    BlockLinearLevel l = level_geometry(layout, level);
    l.offset = levels_size(layout, level);
    return l;
}

uint64_t blocklinear_layer_size(const TextureLayout* layout) {
    uint64_t sum = levels_size(layout, layout->levels == 0 ? 1 : layout->levels);
    if (layout->layers >= 2) {
        // The padding uses level 0's block height, and only when there are 2 or more layers.
        uint64_t align = (uint64_t)GOB_BYTES << layout->block_height_log2;
        sum = nvn_sat_mul((sum / align) + (sum % align != 0), align);
    }
    return sum;
}

uint64_t blocklinear_size(const TextureLayout* layout) {
    return nvn_sat_mul(blocklinear_layer_size(layout), layout->layers == 0 ? 1 : layout->layers);
}

uint64_t texture_storage_size(const HostTexture* t) {
    // A linear texture with a stride uses stride × height in format blocks × layers.
    if ((t->flags & NVN_TEXTURE_FLAG_LINEAR_MASK) && t->stride != 0) {
        uint32_t rows = div_up(t->height, t->layout.format->block_height);
        return nvn_sat_mul(nvn_sat_mul(t->stride, rows), t->layout.layers == 0 ? 1 : t->layout.layers);
    }
    return blocklinear_size(&t->layout);
}

uint64_t texture_builder_storage_size(const GuestTextureBuilder* b) {
    // The buffer product is not saturated, and the linear case multiplies by the height in texels,
    // not in block rows.
    if (b->target == NVN_TARGET_BUFFER) return (uint64_t)b->width * nvn_format_info(b->format)->bytes;
    if (b->flags & NVN_TEXTURE_FLAG_LINEAR_MASK) return nvn_sat_mul(b->height, b->stride);
    TextureLayout layout = {};
    texture_layout_from_builder(b, &layout);
    return blocklinear_size(&layout);
}
