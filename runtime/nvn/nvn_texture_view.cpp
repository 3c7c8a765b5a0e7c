// Texture views: value objects in guest memory whose fields count only when
// their presence bit is set.
#include <cstring>

#include "cpu/registry.h"
#include "nvn/nvn_guest.h"
#include "nvn/texture_view.h"

namespace {

// Entry name passed to each guest lookup and out-write below.
constexpr const char* kEntry = "nvnTextureView";

NvnTextureView* view(uint64_t addr) { return nvn_guest<NvnTextureView>(kEntry, addr); }

// Clears NVN_TEXTURE_VIEW_OBJECT_SIZE bytes through a raw block lookup, which zeroes every field
// and every presence bit at once.
void set_defaults(GuestContext* ctx) {
    if (void* v = nvn_guest_block(kEntry, ctx->x[0], NVN_TEXTURE_VIEW_OBJECT_SIZE))
        memset(v, 0, NVN_TEXTURE_VIEW_OBJECT_SIZE);
}

// Level values are cut to 16 bits, so 65537 is stored as 1; the presence bit is set even when both
// values are 0.
void set_levels(GuestContext* ctx) {
    if (NvnTextureView* v = view(ctx->x[0])) {
        v->base_level = (uint16_t)ctx->x[1];
        v->level_count = (uint16_t)ctx->x[2];
        v->present |= NVN_VIEW_LEVELS;
    }
}
void set_layers(GuestContext* ctx) {
    if (NvnTextureView* v = view(ctx->x[0])) {
        v->first_layer = (uint16_t)ctx->x[1];
        v->layer_count = (uint16_t)ctx->x[2];
        v->present |= NVN_VIEW_LAYERS;
    }
}
void set_swizzle(GuestContext* ctx) {
    if (NvnTextureView* v = view(ctx->x[0])) {
        for (int i = 0; i < 4; i++) v->swizzle[i] = (uint8_t)ctx->x[1 + i];
        v->present |= NVN_VIEW_SWIZZLE;
    }
}

// Template arguments pair each field with its presence bit in the bindings below, so a setter and
// its getter share one bit.
template <auto Field, uint32_t Bit>
void set_u32(GuestContext* ctx) {
    if (NvnTextureView* v = view(ctx->x[0])) {
        v->*Field = (uint32_t)ctx->x[1];
        v->present |= Bit;
    }
}

// The stored field is written out whether or not its bit is set, and x[0] answers 1 only when the
// bit is set. An unresolved view answers 0 and writes nothing.
template <auto Field, uint32_t Bit>
void get_u32(GuestContext* ctx) {
    NvnTextureView* v = view(ctx->x[0]);
    if (!v) {
        ctx->x[0] = 0;
        return;
    }
    nvn_out_u32(kEntry, ctx->x[1], v->*Field);
    ctx->x[0] = (v->present & Bit) != 0;
}

void get_levels(GuestContext* ctx) {
    NvnTextureView* v = view(ctx->x[0]);
    if (!v) {
        ctx->x[0] = 0;
        return;
    }
    nvn_out_u32(kEntry, ctx->x[1], v->base_level);
    nvn_out_u32(kEntry, ctx->x[2], v->level_count);
    ctx->x[0] = (v->present & NVN_VIEW_LEVELS) != 0;
}
void get_layers(GuestContext* ctx) {
    NvnTextureView* v = view(ctx->x[0]);
    if (!v) {
        ctx->x[0] = 0;
        return;
    }
    nvn_out_u32(kEntry, ctx->x[1], v->first_layer);
    nvn_out_u32(kEntry, ctx->x[2], v->layer_count);
    ctx->x[0] = (v->present & NVN_VIEW_LAYERS) != 0;
}
void get_swizzle(GuestContext* ctx) {
    NvnTextureView* v = view(ctx->x[0]);
    if (!v) {
        ctx->x[0] = 0;
        return;
    }
    // Each 8-bit component goes out widened to 32 bits through its own pointer in x[1] to x[4].
    for (int i = 0; i < 4; i++) nvn_out_u32(kEntry, ctx->x[1 + i], v->swizzle[i]);
    ctx->x[0] = (v->present & NVN_VIEW_SWIZZLE) != 0;
}

// Compares every byte of both views, presence bits included, so views whose set fields match but
// whose unset fields differ compare unequal. Answers 0 if either view does not resolve.
void view_compare(GuestContext* ctx) {
    NvnTextureView* a = view(ctx->x[0]);
    NvnTextureView* b = view(ctx->x[1]);
    ctx->x[0] = a && b && memcmp(a, b, sizeof(NvnTextureView)) == 0;
}

using V = NvnTextureView;

}  // namespace

HLE_BINDING("nvnTextureViewSetDefaults", set_defaults);
HLE_BINDING("nvnTextureViewSetLevels", set_levels);
HLE_BINDING("nvnTextureViewSetLayers", set_layers);
HLE_BINDING("nvnTextureViewSetFormat", (set_u32<&V::format, NVN_VIEW_FORMAT>));
HLE_BINDING("nvnTextureViewSetSwizzle", set_swizzle);
HLE_BINDING("nvnTextureViewSetDepthStencilMode", (set_u32<&V::depth_stencil_mode, NVN_VIEW_DEPTH_STENCIL>));
HLE_BINDING("nvnTextureViewSetTarget", (set_u32<&V::target, NVN_VIEW_TARGET>));
HLE_BINDING("nvnTextureViewGetLevels", get_levels);
HLE_BINDING("nvnTextureViewGetLayers", get_layers);
HLE_BINDING("nvnTextureViewGetFormat", (get_u32<&V::format, NVN_VIEW_FORMAT>));
HLE_BINDING("nvnTextureViewGetSwizzle", get_swizzle);
HLE_BINDING("nvnTextureViewGetDepthStencilMode", (get_u32<&V::depth_stencil_mode, NVN_VIEW_DEPTH_STENCIL>));
HLE_BINDING("nvnTextureViewGetTarget", (get_u32<&V::target, NVN_VIEW_TARGET>));
HLE_BINDING("nvnTextureViewCompare", view_compare);
