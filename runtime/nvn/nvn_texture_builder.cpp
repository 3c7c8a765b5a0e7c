// The texture builder entry points: loads and stores of the builder the game
// keeps in its own memory, and the storage size and alignment it asks for.
#include <cstring>
#include <type_traits>

#include "cpu/registry.h"
#include "nvn/nvn_guest.h"
#include "nvn/texture_builder.h"
#include "nvn/texture_layout.h"

namespace {

// Passed as the entry name to every guest lookup and out-write in this file.
constexpr const char* kEntry = "nvnTextureBuilder";
// Answered by get_storage_alignment: 32 for linear storage, 512 for everything else.
constexpr uint64_t kLinearAlignment = 32;
constexpr uint64_t kBlockLinearAlignment = 512;

// Every caller checks the result for null and then either does nothing or answers 0, so nothing is
// read or written through a null result.
GuestTextureBuilder* builder(uint64_t addr) { return nvn_guest<GuestTextureBuilder>(kEntry, addr); }

// The member pointer picks the field at compile time; x[1] is cast to the field's own type, so
// bits beyond that field's width are dropped. A null builder is left untouched.
template <auto Field>
void set_field(GuestContext* ctx) {
    if (GuestTextureBuilder* b = builder(ctx->x[0])) b->*Field = (std::remove_reference_t<decltype(b->*Field)>)ctx->x[1];
}

// An unresolved builder answers 0, which the guest cannot tell apart from a stored 0.
template <auto Field>
void get_field(GuestContext* ctx) {
    GuestTextureBuilder* b = builder(ctx->x[0]);
    ctx->x[0] = b ? b->*Field : 0;
}

// Zeroes every field, then sets a 2D target, 1x1x1 extents, one level and the four swizzle bytes.
void set_defaults(GuestContext* ctx) {
    GuestTextureBuilder* b = builder(ctx->x[0]);
    if (!b) return;
    // The device is saved across the reset, so a device set before SetDefaults survives it.
    uint64_t device = b->device;
    *b = {};
    b->device = device;
    b->target = NVN_TARGET_2D;
    b->width = b->height = b->depth = b->levels = 1;
    const uint8_t swizzle[4] = {2, 3, 4, 5};
    memcpy(b->swizzle, swizzle, 4);
}

// Shared by the three SetSize forms; the 1D and 2D forms write 1 into the dimensions they lack
// instead of keeping earlier values.
void set_size(GuestContext* ctx, uint32_t width, uint32_t height, uint32_t depth) {
    if (GuestTextureBuilder* b = builder(ctx->x[0])) {
        b->width = width;
        b->height = height;
        b->depth = depth;
    }
}
void set_size_1d(GuestContext* ctx) { set_size(ctx, (uint32_t)ctx->x[1], 1, 1); }
void set_size_2d(GuestContext* ctx) { set_size(ctx, (uint32_t)ctx->x[1], (uint32_t)ctx->x[2], 1); }
void set_size_3d(GuestContext* ctx) { set_size(ctx, (uint32_t)ctx->x[1], (uint32_t)ctx->x[2], (uint32_t)ctx->x[3]); }

// The four components come from x[1] through x[4], each cut to one byte.
void set_swizzle(GuestContext* ctx) {
    if (GuestTextureBuilder* b = builder(ctx->x[0]))
        for (int i = 0; i < 4; i++) b->swizzle[i] = (uint8_t)ctx->x[1 + i];
}
// Each stored byte is widened to 32 bits and written through its own guest pointer in x[1] to
// x[4]; x[0] is never set, and an unresolved builder writes nothing.
void get_swizzle(GuestContext* ctx) {
    GuestTextureBuilder* b = builder(ctx->x[0]);
    if (!b) return;
    for (int i = 0; i < 4; i++) nvn_out_u32(kEntry, ctx->x[1 + i], b->swizzle[i]);
}

// Pool and offset are stored as given, unchecked; GetMemoryPool and GetMemoryOffset read them
// back.
void set_storage(GuestContext* ctx) {
    if (GuestTextureBuilder* b = builder(ctx->x[0])) {
        b->memory_pool = ctx->x[1];
        b->offset = ctx->x[2];
    }
}

void set_packaged_layout(GuestContext* ctx) {
    GuestTextureBuilder* b = builder(ctx->x[0]);
    if (!b) return;
    // x[1] points at a 64-bit layout word; a null pointer, or one that does not resolve, stores 0.
    const uint64_t* word = ctx->x[1] ? nvn_guest<uint64_t>(kEntry, ctx->x[1]) : nullptr;
    b->packaged_layout = word ? *word : 0;
}

void get_storage_size(GuestContext* ctx) {
    const GuestTextureBuilder* b = builder(ctx->x[0]);
    // The size is computed by texture_builder_storage_size from the fields as they stand at this
    // call.
    ctx->x[0] = b ? texture_builder_storage_size(b) : 0;
}

void get_storage_alignment(GuestContext* ctx) {
    const GuestTextureBuilder* b = builder(ctx->x[0]);
    // Linear means a buffer target or any bit of the linear flag mask: a 2D texture without such a
    // flag gets 512, a buffer gets 32. An unresolved builder answers 0.
    bool linear = b && (b->target == NVN_TARGET_BUFFER || (b->flags & NVN_TEXTURE_FLAG_LINEAR_MASK));
    ctx->x[0] = b ? (linear ? kLinearAlignment : kBlockLinearAlignment) : 0;
}

// Bound to five getters that answer 0 whatever the builder holds, so GetPackagedTextureLayout does
// not read back what SetPackagedTextureLayout stored.
void answer_zero(GuestContext* ctx) { ctx->x[0] = 0; }

using B = GuestTextureBuilder;

}  // namespace

// Each Get binding reads the field its Set binding writes, so a value round-trips, apart from the
// narrowing cast in set_field.
HLE_BINDING("nvnTextureBuilderSetDefaults", set_defaults);
HLE_BINDING("nvnTextureBuilderSetDevice", set_field<&B::device>);
HLE_BINDING("nvnTextureBuilderGetDevice", get_field<&B::device>);
HLE_BINDING("nvnTextureBuilderSetFlags", set_field<&B::flags>);
HLE_BINDING("nvnTextureBuilderGetFlags", get_field<&B::flags>);
HLE_BINDING("nvnTextureBuilderSetTarget", set_field<&B::target>);
HLE_BINDING("nvnTextureBuilderGetTarget", get_field<&B::target>);
HLE_BINDING("nvnTextureBuilderSetWidth", set_field<&B::width>);
HLE_BINDING("nvnTextureBuilderGetWidth", get_field<&B::width>);
HLE_BINDING("nvnTextureBuilderSetHeight", set_field<&B::height>);
HLE_BINDING("nvnTextureBuilderGetHeight", get_field<&B::height>);
HLE_BINDING("nvnTextureBuilderSetDepth", set_field<&B::depth>);
HLE_BINDING("nvnTextureBuilderGetDepth", get_field<&B::depth>);
HLE_BINDING("nvnTextureBuilderSetSize1D", set_size_1d);
HLE_BINDING("nvnTextureBuilderSetSize2D", set_size_2d);
HLE_BINDING("nvnTextureBuilderSetSize3D", set_size_3d);
HLE_BINDING("nvnTextureBuilderSetLevels", set_field<&B::levels>);
HLE_BINDING("nvnTextureBuilderGetLevels", get_field<&B::levels>);
HLE_BINDING("nvnTextureBuilderSetFormat", set_field<&B::format>);
HLE_BINDING("nvnTextureBuilderGetFormat", get_field<&B::format>);
HLE_BINDING("nvnTextureBuilderSetSamples", set_field<&B::samples>);
HLE_BINDING("nvnTextureBuilderGetSamples", get_field<&B::samples>);
HLE_BINDING("nvnTextureBuilderSetSwizzle", set_swizzle);
HLE_BINDING("nvnTextureBuilderGetSwizzle", get_swizzle);
HLE_BINDING("nvnTextureBuilderSetDepthStencilMode", set_field<&B::depth_stencil_mode>);
HLE_BINDING("nvnTextureBuilderGetDepthStencilMode", get_field<&B::depth_stencil_mode>);
HLE_BINDING("nvnTextureBuilderSetStride", set_field<&B::stride>);
HLE_BINDING("nvnTextureBuilderGetStride", get_field<&B::stride>);
HLE_BINDING("nvnTextureBuilderSetStorage", set_storage);
HLE_BINDING("nvnTextureBuilderGetMemoryPool", get_field<&B::memory_pool>);
HLE_BINDING("nvnTextureBuilderGetMemoryOffset", get_field<&B::offset>);
HLE_BINDING("nvnTextureBuilderSetPackagedTextureData", set_field<&B::packaged_data>);
HLE_BINDING("nvnTextureBuilderGetPackagedTextureData", get_field<&B::packaged_data>);
HLE_BINDING("nvnTextureBuilderSetPackagedTextureLayout", set_packaged_layout);
HLE_BINDING("nvnTextureBuilderSetGLTextureName", set_field<&B::gl_name>);
HLE_BINDING("nvnTextureBuilderGetGLTextureName", get_field<&B::gl_name>);
HLE_BINDING("nvnTextureBuilderGetStorageSize", get_storage_size);
HLE_BINDING("nvnTextureBuilderGetStorageAlignment", get_storage_alignment);
HLE_BINDING("nvnTextureBuilderGetPackagedTextureLayout", answer_zero);
HLE_BINDING("nvnTextureBuilderGetSparseTileLayout", answer_zero);
HLE_BINDING("nvnTextureBuilderGetZCullStorageSize", answer_zero);
HLE_BINDING("nvnTextureBuilderGetStorageClass", answer_zero);
HLE_BINDING("nvnTextureBuilderGetRawStorageClass", answer_zero);
