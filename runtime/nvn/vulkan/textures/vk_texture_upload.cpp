// The upload decision and the copies of guest texels into texture images.
#include "nvn/vulkan/textures/vk_texture_upload.h"

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "diag/log.h"
#include "nvn/host_texture.h"
#include "nvn/nvn_format.h"
#include "nvn/texture_builder.h"
#include "nvn/texture_layout.h"
#include "nvn/vulkan/device/vk_devlost_trace.h"
#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/device/vk_frame.h"
#include "nvn/vulkan/device/vk_submit.h"
#include "nvn/vulkan/exec/vk_page_tracking.h"
#include "nvn/vulkan/textures/astc_decoder.h"
#include "nvn/vulkan/textures/bc_decoder.h"
#include "nvn/vulkan/textures/vk_format_map.h"
#include "nvn/vulkan/textures/vk_texture.h"
#include "nvn/vulkan/textures/vk_texture_patch.h"
#include "nvn/vulkan/vk_calls.h"
#include "platform/env_settings.h"
#include "platform/plat.h"

namespace {

// Software-decoded levels are decoded and copied in bands of about this many
// bytes of texels, so that a large level never needs one huge staging span.
constexpr uint64_t kBandBytes = 16ull << 20;
// At most this many out-of-guest-memory reports are logged, counted across all textures.
constexpr int kRangeLogs = 10;

// stats_lock guards stats and the rehash budget together, because tex_change_check updates both
// for every texture; the hint counters are atomics read back only by vk_write_hints.
struct UploadState {
    pthread_mutex_t stats_lock = PTHREAD_MUTEX_INITIALIZER;
    TextureUploadStats stats;
    TexRehashBudget budget;
    int watch = -1;      // QUINTREL_VK_TEX_WATCH (unset: on), read once
    int full_hash = -1;  // QUINTREL_TEX_FULLHASH, read once
    std::atomic<uint64_t> hints{0}, hint_address{0}, hint_size{0};
    std::atomic<int> range_logs{0};
};
UploadState g_upload;

bool tex_watch() {
    // Unset means on; a set value is parsed as a decimal number, and only 0 turns the
    // page-tracking shortcut off.
    if (g_upload.watch < 0) {
        const char* v = env_get("QUINTREL_VK_TEX_WATCH");
        g_upload.watch = v ? strtol(v, nullptr, 10) != 0 : 1;
    }
    return g_upload.watch != 0;
}

bool full_hash_always() {
    if (g_upload.full_hash < 0) g_upload.full_hash = env_get("QUINTREL_TEX_FULLHASH") != nullptr;
    return g_upload.full_hash != 0;
}

// A linear flag with a stride of 0 is treated as block-linear.
bool pitch_linear(const HostTexture* t) { return (t->flags & NVN_TEXTURE_FLAG_LINEAR_MASK) && t->stride != 0; }

// The texture's guest storage as host bytes, or null (logged) when any of it
// lies outside guest memory.
const uint8_t* guest_bytes(const HostTexture* t, uint64_t size) {
    // A size of 0 also fails here and is logged like an out-of-range span.
    if (size && plat_guest_range_contains(t->address, size)) return (const uint8_t*)(uintptr_t)t->address;
    if (g_upload.range_logs.fetch_add(1) < kRangeLogs)
        rt_log("[vk] texture %p: storage %llx + %llu outside guest memory: not read\n", (const void*)t,
               (unsigned long long)t->address, (unsigned long long)size);
    return nullptr;
}

struct PagesCtx {
    uint64_t address, size;
    BackendTexture* record;
};

TexPagesAnswer pages_answer(void* ctx) {
    PagesCtx* c = static_cast<PagesCtx*>(ctx);
    uint32_t epoch = 0;
    // Asks whether the storage was written since the record's stamp. A negative answer means the
    // tracking cannot tell, so the stamp is left alone and the next check asks from the same
    // point.
    const int a = vk_pages_changed(c->address, c->size, c->record->write_stamp, &epoch);
    if (a < 0) return TEX_PAGES_UNKNOWN;
    c->record->write_stamp = epoch;
    return a ? TEX_PAGES_WRITTEN : TEX_PAGES_UNCHANGED;
}

uint32_t max1(uint32_t v) { return v ? v : 1; }
uint32_t min_u(uint32_t a, uint32_t b) { return a < b ? a : b; }

// One level of one layer as the guest stores it.
struct LevelSource {
    const uint8_t* bytes;
    BlockLinearLevel geo;
    uint32_t block_bytes;
    uint64_t row_bytes;  // blocks wide x block bytes
    bool linear;
    uint64_t stride;
};

// Copies the level's blocks tightly packed (rows x row bytes, slice after slice).
void gather(const LevelSource& s, uint8_t* out) {
    // Guest rows are stride apart but written row_bytes apart, which drops each row's padding;
    // block-linear storage is de-swizzled into the same packed order.
    if (s.linear) {
        for (uint32_t row = 0; row < s.geo.rows; ++row)
            memcpy(out + row * s.row_bytes, s.bytes + row * s.stride, s.row_bytes);
        return;
    }
    blocklinear_deswizzle(s.bytes, out, s.geo.width_blocks, s.geo.rows, s.geo.depth, s.block_bytes,
                          s.geo.block_height_log2, s.geo.block_depth_log2);
}

uint8_t* heap(uint64_t size) {
    // One byte is requested for a size of 0, so null always means failure, and failure is fatal.
    uint8_t* p = (uint8_t*)malloc(size ? size : 1);
    if (!p) {
        rt_log("FATAL: out of memory (texture upload of %llu bytes)\n", (unsigned long long)size);
        rt_fatal();
    }
    return p;
}

void copy_region(const BackendTexture* r, VkBuffer buffer, const VkBufferImageCopy& region) {
    vk_trace_upload(r->image, region.imageExtent.width, region.imageExtent.height, region.imageSubresource.mipLevel);
    vkCmdCopyBufferToImage(vk_cmd_upload(), buffer, r->image, VK_IMAGE_LAYOUT_GENERAL, 1, &region);
}

// Decodes a software-decoded level (BCn or ASTC) in bands of block rows and
// copies each band.
void upload_decoded(const BackendTexture* r, const LevelSource& s, const uint8_t* blocks, uint32_t level,
                    uint32_t layer) {
    // BC blocks are 4 texels high and ASTC uses the record's block height; ASTC decodes to 4 bytes
    // per texel.
    const uint32_t block_h = r->bc_kind ? 4 : r->astc_block_height;
    const uint32_t texel = r->bc_kind ? bc_soft_texel_bytes(r->bc_kind) : 4;
    const uint32_t width = s.geo.width, height = s.geo.height;
    const uint32_t image_w = max1(r->width >> level), image_h = max1(r->height >> level);
    const uint32_t image_d = max1(r->depth >> level);
    const uint64_t band_row_bytes = uint64_t(width) * texel * block_h;
    // A band holds as many block rows as fit in kBandBytes of decoded texels, and at least one.
    // For example, ASTC 2048 wide with 8-row blocks gives 2048 x 4 x 8 = 65,536 bytes per block
    // row, so 256 block rows (2,048 texel rows) per band.
    uint32_t band_rows = uint32_t(kBandBytes / band_row_bytes);
    if (band_rows == 0) band_rows = 1;
    // A 3D image copies each slice that both the guest level and the image have; any other image
    // copies one slice into the given layer.
    const uint32_t slices = r->depth > 1 ? min_u(s.geo.depth, image_d) : 1;
    for (uint32_t z = 0; z < slices; ++z) {
        const uint8_t* slice = blocks + uint64_t(z) * s.geo.rows * s.row_bytes;
        for (uint32_t by = 0; by < s.geo.rows; by += band_rows) {
            const uint32_t rows = min_u(band_rows, s.geo.rows - by);
            const uint32_t y0 = by * block_h;
            // The guest level can be taller than the image level: bands starting below the image
            // are dropped, and each band's extent is clipped at y0.
            if (y0 >= image_h) break;
            const uint32_t band_h = min_u(rows * block_h, height - y0);
            RingSpan span = vk_ring_alloc(uint64_t(width) * band_h * texel, 16);
            // Without staging space, the rest of the level keeps its old content.
            if (!span.buffer) return;
            const uint8_t* data = slice + uint64_t(by) * s.row_bytes;
            const uint64_t data_size = uint64_t(rows) * s.row_bytes;
            if (r->bc_kind)
                bc_decode_image(r->bc_kind, data, data_size, width, band_h, 1, span.host);
            else
                astc_decode_image(data, data_size, width, band_h, r->astc_block_width, r->astc_block_height,
                                  r->astc_srgb, span.host);
            VkBufferImageCopy c = {};
            c.bufferOffset = span.offset;
            c.bufferRowLength = width;
            c.bufferImageHeight = band_h;
            c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, level, r->depth < 2 ? layer : 0, 1};
            c.imageOffset = {0, int32_t(y0), int32_t(r->depth < 2 ? 0 : z)};
            c.imageExtent = {min_u(width, image_w), min_u(band_h, image_h - y0), 1};
            copy_region(r, span.buffer, c);
        }
    }
}

void upload_level(const HostTexture* t, BackendTexture* r, const LevelSource& s, uint32_t level, uint32_t layer) {
    // Only layer 0 of a record recognised as the patched texture is patched, with index patch - 1;
    // texpatch_apply itself keeps to level 0 at 384 x 60.
    const bool patch = r->patch > 0 && layer == 0;
    const uint64_t packed = uint64_t(s.geo.rows) * s.row_bytes * s.geo.depth;
    // Software-decoded formats are gathered on the heap, patched while still compressed, then
    // decoded band by band.
    if (r->bc_kind || r->astc_block_width) {
        uint8_t* blocks = heap(packed);
        gather(s, blocks);
        if (patch) texpatch_apply(uint32_t(r->patch - 1), level, blocks, s.geo.width, s.geo.height, uint32_t(s.row_bytes));
        upload_decoded(r, s, blocks, level, layer);
        free(blocks);
        return;
    }
    // Combined depth-stencil images take no buffer copy; a depth-only image is copied through its
    // depth aspect below.
    if (r->aspect == (VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT)) return;  // never copied
    const NvnFormatInfo* f = t->layout.format;
    const bool widen3 = s.block_bytes == 3 && (vk_nvn_format(t->format) & VK_FMAP_WIDEN3);
    // Format 57 held in an R8G8B8A8_UNORM image is expanded from 16-bit texels by vk_widen_rgba4.
    const bool widen4 = t->format == 57 && r->format == VK_FORMAT_R8G8B8A8_UNORM;
    // Both widening paths count one texel per block, so staging takes 4 bytes per block; other
    // formats stage their packed bytes unchanged.
    const uint64_t texels = uint64_t(s.geo.width_blocks) * s.geo.rows * s.geo.depth;
    // On a cache line: a large deswizzle then writes whole lines straight out.
    RingSpan span = vk_ring_alloc(widen3 || widen4 ? texels * 4 : packed, 64);
    if (!span.buffer) return;
    if (widen3 || widen4) {
        uint8_t* blocks = heap(packed);
        gather(s, blocks);
        if (patch) texpatch_apply(uint32_t(r->patch - 1), level, blocks, s.geo.width, s.geo.height, uint32_t(s.row_bytes));
        (widen3 ? vk_widen_rgb8 : vk_widen_rgba4)(blocks, span.host, texels);
        free(blocks);
    } else {
        // With no widening, the level is gathered and patched straight in the staging span, which
        // saves a heap copy.
        gather(s, span.host);
        if (patch) texpatch_apply(uint32_t(r->patch - 1), level, span.host, s.geo.width, s.geo.height, uint32_t(s.row_bytes));
    }
    const bool one_d = r->view_type == VK_IMAGE_VIEW_TYPE_1D || r->view_type == VK_IMAGE_VIEW_TYPE_1D_ARRAY;
    VkBufferImageCopy c = {};
    c.bufferOffset = span.offset;
    // Row length and image height are given in texels: blocks times the format's block width and
    // height.
    c.bufferRowLength = s.geo.width_blocks * f->block_width;
    c.bufferImageHeight = s.geo.rows * f->block_height;
    const uint32_t aspect = (r->aspect & VK_IMAGE_ASPECT_DEPTH_BIT) ? uint32_t(VK_IMAGE_ASPECT_DEPTH_BIT) : r->aspect;
    c.imageSubresource = {aspect, level, r->depth < 2 ? layer : 0, 1};
    // The extent is clipped to the image level (each dimension halved per level, at least 1), and
    // a 1D image always takes a height of 1.
    c.imageExtent = {min_u(s.geo.width, max1(r->width >> level)),
                     one_d ? 1 : min_u(s.geo.height, max1(r->height >> level)),
                     r->depth < 2 ? 1 : min_u(s.geo.depth, max1(r->depth >> level))};
    copy_region(r, span.buffer, c);
}

void upload_all(const HostTexture* t, BackendTexture* r) {
    if (r->samples > 1) return;  // a multisampled image takes no buffer copies: the GPU draws it
    const TextureLayout& layout = t->layout;
    const bool linear = pitch_linear(t);
    // Layers come from the guest layout, where 0 counts as 1; a non-3D image clips them to its own
    // layers. Levels are the fewer of guest and image, and linear storage has one.
    uint32_t layers = max1(layout.layers);
    if (r->depth == 1 && layers > r->layers) layers = r->layers;
    uint32_t levels = min_u(layout.levels, r->levels);
    if (linear) levels = 1;
    const uint64_t layer_size = linear ? t->stride * blocklinear_level_offset(&layout, 0).rows : blocklinear_layer_size(&layout);
    for (uint32_t layer = 0; layer < layers; ++layer)
        for (uint32_t level = 0; level < levels; ++level) {
            LevelSource s = {};
            s.geo = blocklinear_level_offset(&layout, level);
            s.block_bytes = layout.format->bytes;
            s.row_bytes = uint64_t(s.geo.width_blocks) * s.block_bytes;
            s.linear = linear;
            s.stride = t->stride;
            const uint64_t start = t->address + layer * layer_size + (linear ? 0 : s.geo.offset);
            // Every row but the last needs a full stride, and the last needs only its packed
            // bytes: 60 rows, stride 2,048 and row bytes 1,536 need 59 x 2,048 + 1,536 = 122,368
            // bytes.
            const uint64_t need = linear ? (s.geo.rows - 1) * t->stride + s.row_bytes
                                         : blocklinear_span(s.geo.width_blocks, s.geo.rows, s.geo.depth,
                                                            s.block_bytes, s.geo.block_height_log2,
                                                            s.geo.block_depth_log2);
            // A level that runs outside guest memory is skipped by itself; the other levels and
            // layers still upload.
            if (!plat_guest_range_contains(start, need)) continue;
            s.bytes = (const uint8_t*)(uintptr_t)start;
            upload_level(t, r, s, level, layer);
        }
}

}  // namespace

void vk_widen_rgb8(const uint8_t* in, uint8_t* out, uint64_t texels) {
    for (uint64_t i = 0; i < texels; ++i) {
        out[4 * i] = in[3 * i], out[4 * i + 1] = in[3 * i + 1], out[4 * i + 2] = in[3 * i + 2];
        out[4 * i + 3] = 255;
    }
}

void vk_widen_rgba4(const uint8_t* in, uint8_t* out, uint64_t texels) {
    for (uint64_t i = 0; i < texels; ++i) {
        const uint32_t v = uint32_t(in[2 * i]) | uint32_t(in[2 * i + 1]) << 8;
        // Each 4-bit channel is read from the top down and multiplied by 17, so 15 becomes 255:
        // texel 0xF80C gives 255, 136, 0, 204.
        for (uint32_t c = 0; c < 4; ++c) out[4 * i + c] = uint8_t(((v >> (12 - 4 * c)) & 15) * 17);
    }
}

void vk_texture_upload(HostTexture* t, BackendTexture* r) {
    // Nothing is uploaded for a texture with no address, a buffer texture, or a format whose block
    // size is 0.
    if (!t->address || t->target == NVN_TARGET_BUFFER) return;
    const NvnFormatInfo* info = nvn_format_info(t->format);
    if (info->bytes == 0) return;
    const uint64_t size = texture_storage_size(t);
    TexCheckInput in = {};
    in.size = size;
    in.frame = vk_frame_stamp();
    in.record_address = uint64_t(uintptr_t(r));
    in.pitch_linear = pitch_linear(t);
    in.full_hash_always = full_hash_always();
    PagesCtx pages = {t->address, size, r};
    // Page tracking is offered only while watching is on and QUINTREL_TEX_FULLHASH is unset;
    // otherwise the change check hashes the bytes.
    if (tex_watch() && !in.full_hash_always) in.pages = pages_answer, in.pages_ctx = &pages;
    in.bytes = guest_bytes(t, size);
    if (!in.bytes) return;
    pthread_mutex_lock(&g_upload.stats_lock);
    const TexCheckResult result = tex_change_check(&r->change, &g_upload.budget, in, &g_upload.stats);
    pthread_mutex_unlock(&g_upload.stats_lock);
    if (result == TEX_CHECK_SKIPPED) return;
    // Recognition runs on every check that is not skipped, even one that finds no change. identify
    // returns 0 or -1, so the record becomes 1 or stays 0, and an unmatched texture is tried again
    // on later checks.
    if (r->patch == 0) r->patch = texpatch_identify(t) + 1;
    if (result != TEX_CHECK_UPLOAD) return;
    if (r->patch > 0) r->patch_generation = texpatch_generation();
    // A fallback RGBA8 image of a format nothing decodes keeps its content.
    const uint32_t mapped = uint32_t(vk_nvn_vk_format(t->format));
    // The upload goes ahead only when the image has the mapped format, or when software decoding
    // or the format-57 widening can fill it.
    if (r->format != mapped && !r->astc_block_width && !r->bc_kind &&
        !(t->format == 57 && r->format == VK_FORMAT_R8G8B8A8_UNORM))
        return;
    upload_all(t, r);
}

BackendTexture* vk_texture_get(HostTexture* t, bool for_write) {
    BackendTexture* r = vk_texture_record(t);
    if (!for_write) {
        if (!r->gpu_written) vk_texture_upload(t, r);
        return r;
    }
    // The first write uploads guest content only when the record was never hashed and is not
    // scalable, and the format has a size and lies outside 49..54. The scan stops at the first
    // nonzero 8-byte word.
    if (!r->gpu_written && !r->change.hash_valid && !r->scalable && t->address && t->target != NVN_TARGET_BUFFER &&
        !(t->format >= 49 && t->format <= 54) && nvn_format_info(t->format)->bytes != 0) {
        // A target starts with the guest's content when it has any.
        const uint64_t size = texture_storage_size(t);
        if (const uint8_t* bytes = guest_bytes(t, size)) {
            bool any = false;
            for (uint64_t i = 0; i + 8 <= size && !any; i += 8) {
                uint64_t w;
                memcpy(&w, bytes + i, 8);
                any = w != 0;
            }
            if (any) vk_texture_upload(t, r);
        }
    }
    // This is set on every write call, even one whose initial upload was skipped, so sampling
    // never uploads this record again.
    r->gpu_written = 1;
    return r;
}

TextureUploadStats vk_texture_upload_stats(bool reset_unwritten) {
    pthread_mutex_lock(&g_upload.stats_lock);
    TextureUploadStats s = g_upload.stats;
    // The returned copy still holds the old unwritten count; only the shared counter is cleared.
    if (reset_unwritten) g_upload.stats.unwritten = 0;
    pthread_mutex_unlock(&g_upload.stats_lock);
    return s;
}

void vk_guest_write_hint(uint64_t address, uint64_t size) {
    g_upload.hint_address.store(address, std::memory_order_relaxed);
    g_upload.hint_size.store(size, std::memory_order_relaxed);
    g_upload.hints.fetch_add(1, std::memory_order_relaxed);
}

VkWriteHints vk_write_hints() {
    return {g_upload.hints.load(), g_upload.hint_address.load(), g_upload.hint_size.load()};
}
