// Textures: the host record made from a builder, the getters that answer
// from it, and the CPU upload of texels into the texture's storage.
#include <cstdlib>
#include <cstring>

#include "cpu/registry.h"
#include "diag/log.h"
#include "game/hooks.h"
#include "nvn/host_pools.h"
#include "nvn/host_texture.h"
#include "nvn/nvn_guest.h"
#include "nvn/texture_builder.h"
#include "nvn/vulkan/vk_calls.h"

namespace {

// This one entry name is used in every lookup and log line in this file.
constexpr const char* kEntry = "nvnTexture";

// The six i32 of an NvnCopyRegion.
struct NvnCopyRegion {
    int32_t x, y, z, width, height, depth;
};
// Guest bytes are read straight into this struct, so it must stay six packed i32 values.
static_assert(sizeof(NvnCopyRegion) == 24, "NvnCopyRegion is 24 bytes");

HostTexture* record(uint64_t texture) { return nvn_record<HostTexture>(kEntry, texture); }

// x0 is the guest texture and x1 the builder. The object's first 8 bytes are checked before
// allocation, and calloc leaves every field not copied below zero, including the label and the
// address when there is no pool.
void texture_initialize(GuestContext* ctx) {
    const GuestTextureBuilder* b = nvn_guest<GuestTextureBuilder>(kEntry, ctx->x[1]);
    if (!b || !nvn_guest_block(kEntry, ctx->x[0], 8)) {
        ctx->x[0] = 0;
        return;
    }
    HostTexture* t = (HostTexture*)calloc(1, sizeof(HostTexture));
    if (!t) {
        rt_log("FATAL: out of memory for a texture record\n");
        rt_fatal();
    }
    t->target = b->target;
    t->flags = b->flags;
    t->width = b->width;
    t->height = b->height;
    t->depth = b->depth;
    t->format = b->format;
    t->samples = b->samples;
    memcpy(t->swizzle, b->swizzle, 4);
    t->depth_stencil_mode = b->depth_stencil_mode;
    t->stride = b->stride;
    // A builder that leaves levels at 0 still yields a one-level texture.
    t->levels = b->levels == 0 ? 1 : b->levels;
    t->offset = b->offset;
    // Without a memory pool the address stays 0, and WriteTexels then skips with "no storage".
    if (b->memory_pool != 0) t->address = nvn_pool_address(kEntry, b->memory_pool, b->offset, &t->pool);
    // The layout computed here drives texture_storage_size and the block-linear upload.
    texture_layout_from_builder(b, &t->layout);
    t->debug_id = nvn_debug_id_next();
    // The hook is called for every texture; only textures flagged as video are logged.
    hook_video_texture_create(t->address, t->width, t->height, t->format);
    if (t->flags & NVN_TEXTURE_FLAG_VIDEO)
        rt_log("[nvn] video texture %p: %ux%u fmt %#x flags %#x target %u addr %llx stride %llu\n", (void*)t,
               t->width, t->height, t->format, t->flags, t->target, (unsigned long long)t->address,
               (unsigned long long)t->stride);
    nvn_record_attach(kEntry, ctx->x[0], t);  // the object was checked above
    ctx->x[0] = 1;
}

void texture_finalize(GuestContext* ctx) {
    HostTexture* t = record(ctx->x[0]);
    if (t) {
        // Teardown runs while t is still valid, ending with free; the guest slot is cleared
        // afterwards even when there was no record.
        nvn_record_forget(NVN_RECORD_TEXTURE, t);
        hook_video_texture_destroy(t->address);
        // No pool entry may keep pointing at the record once it is freed.
        if (t->pool_entries != 0) nvn_texture_pools_forget(t);
        vk_texture_release(t);
        free(t);
    }
    nvn_record_store(kEntry, ctx->x[0], nullptr);
}

void texture_set_debug_label(GuestContext* ctx) {
    HostTexture* t = record(ctx->x[0]);
    if (!t || ctx->x[1] == 0) return;
    // At most 63 characters: the label may run on without its zero.
    char text[NVN_TEXTURE_LABEL_SIZE] = {};
    size_t n = 0;
    for (; n < NVN_TEXTURE_LABEL_SIZE - 1; n++) {
        const char* c = nvn_guest<const char>(kEntry, ctx->x[1] + n);
        if (!c || *c == 0) break;
        text[n] = *c;
    }
    // The whole zero-filled buffer is copied, so a shorter new label also clears the tail of the
    // old one.
    memcpy(t->label, text, sizeof text);
}

template <auto Field>
void get_field(GuestContext* ctx) {
    HostTexture* t = record(ctx->x[0]);
    // The field is widened into x0, with 0 for a texture that has no record.
    ctx->x[0] = t ? t->*Field : 0;
}

void get_swizzle(GuestContext* ctx) {
    HostTexture* t = record(ctx->x[0]);
    if (!t) return;
    // The four swizzle components go out as u32 values through x1 to x4.
    for (int i = 0; i < 4; i++) nvn_out_u32(kEntry, ctx->x[1 + i], t->swizzle[i]);
}

void get_storage_size(GuestContext* ctx) {
    HostTexture* t = record(ctx->x[0]);
    ctx->x[0] = t ? texture_storage_size(t) : 0;
}

void texture_compare(GuestContext* ctx) {
    HostTexture* a = record(ctx->x[0]);
    HostTexture* b = record(ctx->x[1]);
    // Textures are compared by storage address only, so two handles that do not resolve also
    // answer 1, since 0 equals 0.
    ctx->x[0] = (a ? a->address : 0) == (b ? b->address : 0);
}

// Skips an upload with one log line.
void skip_write(const char* why, const HostTexture* t) {
    rt_log("[nvn] WriteTexels skipped: %s (texture %ux%u addr %llx)\n", why, t->width, t->height,
           (unsigned long long)t->address);
}

// Only whole-image uploads of level 0 are carried out; the view is not used.
void texture_write_texels(GuestContext* ctx) {
    // x0 is the texture, x2 the region and x3 the texel data; x1 is not read.
    HostTexture* t = record(ctx->x[0]);
    const NvnCopyRegion* region = ctx->x[2] ? nvn_guest<NvnCopyRegion>(kEntry, ctx->x[2]) : nullptr;
    if (!t) return;
    // The region must start at x = 0, y = 0 and cover the full width and height; z is not checked,
    // and depth only sets the slice count.
    if (!region || region->x != 0 || region->y != 0 || (uint32_t)region->width != t->width ||
        (uint32_t)region->height != t->height) {
        rt_log("[nvn] partial WriteTexels not implemented\n");
        return;
    }
    if (t->address == 0) {
        skip_write("no storage", t);
        return;
    }
    const BlockLinearLevel level = blocklinear_level_offset(&t->layout, 0);
    const uint32_t bytes = t->layout.format->bytes;
    // For example, 64 blocks of 16 bytes give a row_bytes of 1024.
    const uint64_t row_bytes = (uint64_t)level.width_blocks * bytes;
    const uint64_t storage = texture_storage_size(t);
    uint32_t slices = region->depth > 1 ? (uint32_t)region->depth : 1;
    bool linear = (t->flags & NVN_TEXTURE_FLAG_LINEAR_MASK) != 0;
    if (linear) slices = 1;  // one image of rows at the stride
    // The source: slices images of tightly packed rows.
    uint64_t data_size = nvn_sat_mul(nvn_sat_mul(row_bytes, level.rows), slices);
    const uint8_t* data = (const uint8_t*)nvn_guest_block(kEntry, ctx->x[3], data_size);
    if (!data) {
        skip_write("texel data outside guest memory", t);
        return;
    }
    if (linear) {
        if (t->stride < row_bytes) return;  // a smaller stride copies nothing
        // The last row needs only row_bytes, not a full stride. For example, 4 rows at a stride of
        // 256 with 200-byte rows span 3*256+200 = 968 bytes.
        uint64_t span = nvn_sat_add(nvn_sat_mul(level.rows - 1, t->stride), row_bytes);
        uint8_t* dst = (uint8_t*)nvn_guest_block(kEntry, t->address, span);
        if (span > storage || !dst) {
            skip_write("region past the texture's storage", t);
            return;
        }
        // Each packed source row is copied to its own stride-spaced row in the destination.
        for (uint32_t i = 0; i < level.rows; i++) memcpy(dst + i * t->stride, data + i * row_bytes, row_bytes);
        // The hint covers the texture's whole storage, not just the rows written.
        vk_guest_write_hint(t->address, storage);
        return;
    }
    // The destination span covers every slice in block-linear order, and it is checked against the
    // storage size before the swizzle writes anything.
    uint64_t span = blocklinear_span(level.width_blocks, level.rows, slices, bytes, level.block_height_log2,
                                     level.block_depth_log2);
    uint8_t* dst = (uint8_t*)nvn_guest_block(kEntry, t->address, span);
    if (span > storage || !dst) {
        skip_write("region past the texture's storage", t);
        return;
    }
    blocklinear_swizzle(data, dst + level.offset, level.width_blocks, level.rows, slices, bytes,
                        level.block_height_log2, level.block_depth_log2);
    vk_guest_write_hint(t->address, storage);
}

// These two entries only log a line; no texel data is moved.
void texture_write_texels_strided(GuestContext*) { rt_log("[nvn] WriteTexelsStrided not implemented\n"); }
void texture_read_texels(GuestContext*) { rt_log("[nvn] ReadTexels not implemented\n"); }
void answer_zero(GuestContext* ctx) { ctx->x[0] = 0; }
void nothing(GuestContext*) {}

using T = HostTexture;

}  // namespace

// Every accessor answers from the record made at initialisation. MemoryPool, ViewOffset, the
// storage classes, SparseTileLayout and ZCullStorageSize always answer 0.
HLE_BINDING("nvnTextureInitialize", texture_initialize);
HLE_BINDING("nvnTextureFinalize", texture_finalize);
HLE_BINDING("nvnTextureSetDebugLabel", texture_set_debug_label);
HLE_BINDING("nvnTextureGetFlags", get_field<&T::flags>);
HLE_BINDING("nvnTextureGetTarget", get_field<&T::target>);
HLE_BINDING("nvnTextureGetWidth", get_field<&T::width>);
HLE_BINDING("nvnTextureGetHeight", get_field<&T::height>);
HLE_BINDING("nvnTextureGetDepth", get_field<&T::depth>);
HLE_BINDING("nvnTextureGetLevels", get_field<&T::levels>);
HLE_BINDING("nvnTextureGetFormat", get_field<&T::format>);
HLE_BINDING("nvnTextureGetSamples", get_field<&T::samples>);
HLE_BINDING("nvnTextureGetDepthStencilMode", get_field<&T::depth_stencil_mode>);
HLE_BINDING("nvnTextureGetStride", get_field<&T::stride>);
HLE_BINDING("nvnTextureGetTextureAddress", get_field<&T::address>);
HLE_BINDING("nvnTextureGetMemoryOffset", get_field<&T::offset>);
HLE_BINDING("nvnTextureGetDebugID", get_field<&T::debug_id>);
HLE_BINDING("nvnTextureGetSwizzle", get_swizzle);
HLE_BINDING("nvnTextureGetStorageSize", get_storage_size);
HLE_BINDING("nvnTextureGetMemoryPool", answer_zero);
HLE_BINDING("nvnTextureGetViewOffset", answer_zero);
HLE_BINDING("nvnTextureGetStorageClass", answer_zero);
HLE_BINDING("nvnTextureGetRawStorageClass", answer_zero);
HLE_BINDING("nvnTextureGetSparseTileLayout", answer_zero);
HLE_BINDING("nvnTextureGetZCullStorageSize", answer_zero);
HLE_BINDING("nvnTextureCompare", texture_compare);
HLE_BINDING("nvnTextureWriteTexels", texture_write_texels);
HLE_BINDING("nvnTextureWriteTexelsStrided", texture_write_texels_strided);
HLE_BINDING("nvnTextureReadTexels", texture_read_texels);
HLE_BINDING("nvnTextureFlushTexels", nothing);
HLE_BINDING("nvnTextureInvalidateTexels", nothing);
HLE_BINDING("nvnTextureReadTexelsStrided", nothing);
