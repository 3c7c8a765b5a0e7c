/*
 * Turns a copy record's region, the game's strides and the texture's format into a TransferLayout
 * counted in blocks and rows, then sizes and stages guest bytes from that layout.
 * vk_transfer_layout must run first, because the size functions and vk_transfer_stage read only
 * its result. Each product and sum is overflow-checked, and an overflow yields false or 0, which
 * callers treat as nothing to copy.
 */
#include "nvn/vulkan/exec/vk_transfer_layout.h"

#include <cstring>

#include "nvn/host_texture.h"
#include "nvn/nvn_format.h"

namespace {

bool mul(uint64_t a, uint64_t b, uint64_t* out) { return !__builtin_mul_overflow(a, b, out); }
bool add(uint64_t a, uint64_t b, uint64_t* out) { return !__builtin_add_overflow(a, b, out); }

}  // namespace

bool vk_transfer_layout(const HostTexture* t, const HostTextureRef& ref, uint64_t row_stride, uint64_t image_stride,
                        uint32_t layers, TransferLayout* out) {
    const NvnFormatInfo* f = nvn_format_info(t->format);
    const NvnCopyRegion& g = ref.region;
    // A format with zero bytes per block or a negative region size rejects the copy.
    if (!f->bytes || g.width < 0 || g.height < 0 || g.depth < 0) return false;
    TransferLayout l = {};
    // A zero width or height means the texture's full level-0 size.
    l.width = g.width ? (uint32_t)g.width : t->width;
    l.height = g.height ? (uint32_t)g.height : t->height;
    l.depth_count = g.depth ? (uint32_t)g.depth : 1;
    l.x = g.x, l.y = g.y, l.z = g.z;
    l.level = ref.has_view && (ref.view.present & NVN_VIEW_LEVELS) ? ref.view.base_level : 0;
    l.bytes_per_block = f->bytes;
    l.block_width = f->block_width ? f->block_width : 1;
    l.block_height = f->block_height ? f->block_height : 1;
    // Three-byte texels are widened to four in the staged copy.
    l.texel_bytes = f->bytes == 3 ? 4 : f->bytes;
    // Example: width 10 with block width 4 gives 3 blocks per row.
    l.blocks_per_row = ((uint64_t)l.width + l.block_width - 1) / l.block_width;
    l.rows = ((uint64_t)l.height + l.block_height - 1) / l.block_height;
    l.row_stride = row_stride;
    // A zero stride means packed rows: blocks_per_row times bytes per block.
    if (!l.row_stride && !mul(l.blocks_per_row, f->bytes, &l.row_stride)) return false;
    l.image_stride = image_stride;
    if (!l.image_stride && !mul(l.row_stride, l.rows, &l.image_stride)) return false;
    l.layered = layers >= 2 && t->depth == 1;
    *out = l;
    return true;
}

uint64_t vk_transfer_source_bytes(const TransferLayout& l) {
    // The last slice and row count only their texel bytes. Example: 2 slices at stride 1000, 4
    // rows at 64, 3 blocks of 16 bytes gives 1000 + 192 + 48 = 1240.
    if (!l.depth_count || !l.rows || !l.blocks_per_row) return 0;
    uint64_t a, b, c, n;
    if (!mul(l.depth_count - 1, l.image_stride, &a) || !mul(l.rows - 1, l.row_stride, &b) ||
        !mul(l.blocks_per_row, l.bytes_per_block, &c) || !add(a, b, &n) || !add(n, c, &n))
        return 0;
    return n;
}

uint64_t vk_transfer_readback_bytes(const TransferLayout& l) {
    uint64_t n;
    // Counts whole slices, padding included.
    return mul(l.depth_count, l.image_stride, &n) ? n : 0;
}

uint64_t vk_transfer_staging_bytes(const TransferLayout& l) {
    uint64_t n;
    if (!mul(l.depth_count, l.rows, &n) || !mul(n, l.blocks_per_row, &n) || !mul(n, l.texel_bytes, &n)) return 0;
    return n;
}

void vk_transfer_stage(const TransferLayout& l, const uint8_t* src, uint8_t* dst) {
    uint64_t row_in = l.blocks_per_row * l.bytes_per_block, row_out = l.blocks_per_row * l.texel_bytes;
    for (uint64_t s = 0; s < l.depth_count; s++) {
        for (uint64_t r = 0; r < l.rows; r++) {
            const uint8_t* from = src + s * l.image_stride + r * l.row_stride;
            uint8_t* to = dst + (s * l.rows + r) * row_out;
            // When sizes match, the whole row is copied; otherwise each 3-byte texel gets a fourth
            // byte of 0xFF.
            if (l.texel_bytes == l.bytes_per_block) {
                memcpy(to, from, row_in);
                continue;
            }
            for (uint64_t i = 0; i < l.blocks_per_row; i++) {
                memcpy(to + i * 4, from + i * 3, 3);
                to[i * 4 + 3] = 0xFF;
            }
        }
    }
}

bool vk_transfer_readable(const TransferLayout& l) {
    uint32_t b = l.bytes_per_block;
    // Refuses 3-byte formats and strides that are not whole blocks.
    return b && b != 3 && l.row_stride % b == 0;
}
