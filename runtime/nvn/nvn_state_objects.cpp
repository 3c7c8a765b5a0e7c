// The fixed-function state objects: small values in guest memory with no
// host record. Each setter stores exactly its bits and leaves the others;
// getters read them back.
#include <cstring>
#include <type_traits>

#include "cpu/registry.h"
#include "nvn/nvn_guest.h"
#include "nvn/state_objects.h"

namespace {

// Resolves a guest address to a state struct of type S, with every type using one entry name.
// These objects have no host record: the guest bytes are the state.
template <class S>
S* state(uint64_t addr) {
    return nvn_guest<S>("nvnStateObject", addr);
}

// Overwrites the whole struct with the given value, or does nothing if the address does not
// resolve.
template <class S>
void write_defaults(uint64_t addr, const S& value) {
    if (S* s = state<S>(addr)) *s = value;
}

// One field: the setter stores the low bits of x1 that fit, the getter answers in x0.
template <class S, auto Field>
void set_field(GuestContext* ctx) {
    // The cast goes to the field's own type, which remove_reference_t strips from the lvalue
    // s->*Field; for example, x1 = 0x1234 into a uint8_t field stores 0x34.
    if (S* s = state<S>(ctx->x[0])) s->*Field = (std::remove_reference_t<decltype(s->*Field)>)ctx->x[1];
}
template <class S, auto Field>
void get_field(GuestContext* ctx) {
    S* s = state<S>(ctx->x[0]);
    // The field is widened into x0; an unresolved object answers 0, the same as a stored 0.
    ctx->x[0] = s ? s->*Field : 0;
}

// Fixed answers for entries whose state is not stored.
void answer_zero(GuestContext* ctx) { ctx->x[0] = 0; }
void answer_one(GuestContext* ctx) { ctx->x[0] = 1; }
void nothing(GuestContext*) {}

// ---- Blend ----
void blend_defaults(GuestContext* ctx) { write_defaults<NvnBlendState>(ctx->x[0], {0, 2, 1, 2, 1, 1, 1, 0}); }
// x1 to x4 are the source colour, destination colour, source alpha and destination alpha factors,
// each cut to 8 bits.
void blend_set_func(GuestContext* ctx) {
    if (NvnBlendState* s = state<NvnBlendState>(ctx->x[0])) {
        s->src_color = (uint8_t)ctx->x[1];
        s->dst_color = (uint8_t)ctx->x[2];
        s->src_alpha = (uint8_t)ctx->x[3];
        s->dst_alpha = (uint8_t)ctx->x[4];
    }
}
// The four bytes are written back in the same order, each widened to u32, through the pointers in
// x1 to x4.
void blend_get_func(GuestContext* ctx) {
    if (NvnBlendState* s = state<NvnBlendState>(ctx->x[0])) {
        const uint8_t v[4] = {s->src_color, s->dst_color, s->src_alpha, s->dst_alpha};
        for (int i = 0; i < 4; i++) nvn_out_u32("nvnBlendStateGetBlendFunc", ctx->x[1 + i], v[i]);
    }
}
// x1 is the colour equation and x2 the alpha equation, each cut to 8 bits.
void blend_set_equation(GuestContext* ctx) {
    if (NvnBlendState* s = state<NvnBlendState>(ctx->x[0])) {
        s->eq_color = (uint8_t)ctx->x[1];
        s->eq_alpha = (uint8_t)ctx->x[2];
    }
}
void blend_get_equation(GuestContext* ctx) {
    if (NvnBlendState* s = state<NvnBlendState>(ctx->x[0])) {
        nvn_out_u32("nvnBlendStateGetBlendEquation", ctx->x[1], s->eq_color);
        nvn_out_u32("nvnBlendStateGetBlendEquation", ctx->x[2], s->eq_alpha);
    }
}

// ---- Channel mask ----
void channel_mask_defaults(GuestContext* ctx) { write_defaults<NvnChannelMaskState>(ctx->x[0], {0xFFFFFFFFu}); }
// The 32-bit mask holds one 4-bit nibble per target, for 8 targets; x1 mod 8 picks the nibble, and
// x2 to x5 give channel bits 0 to 3, each set when nonzero. For example, x1 = 2 with channels
// 1,0,1,1 builds nibble 0xD at shift 8, and x1 = 10 lands on the same nibble.
void channel_mask_set(GuestContext* ctx) {
    NvnChannelMaskState* s = state<NvnChannelMaskState>(ctx->x[0]);
    if (!s) return;
    uint32_t shift = 4 * (uint32_t)(ctx->x[1] % 8);
    uint32_t nibble = 0;
    for (int i = 0; i < 4; i++) nibble |= (ctx->x[2 + i] != 0 ? 1u : 0u) << i;
    // The old nibble is cleared before the new one is ORed in, so the other seven targets keep
    // their bits.
    s->mask = (s->mask & ~(0xFu << shift)) | nibble << shift;
}
// Unlike the other getters, each channel flag goes out as a single byte holding 0 or 1, not as a
// u32.
void channel_mask_get(GuestContext* ctx) {
    NvnChannelMaskState* s = state<NvnChannelMaskState>(ctx->x[0]);
    if (!s) return;
    uint32_t nibble = s->mask >> (4 * (uint32_t)(ctx->x[1] % 8));
    for (int i = 0; i < 4; i++) {
        uint8_t flag = (nibble >> i) & 1;
        nvn_out_bytes("nvnChannelMaskStateGetChannelMask", ctx->x[2 + i], &flag, 1);
    }
}

// ---- Color ----
void color_defaults(GuestContext* ctx) {
    // The fields are assigned one at a time instead of through write_defaults, which would
    // overwrite the whole struct.
    if (NvnColorState* s = state<NvnColorState>(ctx->x[0])) {  // byte 3 is not written
        s->blend_enable = 0;
        s->logic_op = 3;
        s->alpha_test = 8;
    }
}
// The target is x1 mod 32 and its blend bit is bit target of an 8-bit field. For example, x1 = 35
// maps to bit 3, and x1 = 12 is dropped.
void color_set_blend_enable(GuestContext* ctx) {
    NvnColorState* s = state<NvnColorState>(ctx->x[0]);
    uint32_t bit = (uint32_t)(ctx->x[1] % 32);
    if (!s || bit >= 8) return;  // targets 8 and above are not stored
    if (ctx->x[2] != 0) s->blend_enable |= (uint8_t)(1u << bit);
    else s->blend_enable &= (uint8_t)~(1u << bit);
}
// The getter uses the same mod 32 mapping, and answers 0 for any target from 8 up.
void color_get_blend_enable(GuestContext* ctx) {
    NvnColorState* s = state<NvnColorState>(ctx->x[0]);
    uint32_t bit = (uint32_t)(ctx->x[1] % 32);
    ctx->x[0] = s && bit < 8 ? (s->blend_enable >> bit) & 1 : 0;
}

// ---- Depth-stencil ----
void depth_stencil_defaults(GuestContext* ctx) {
    // 0x88 puts the same value 8 in both the front nibble and the back nibble of stencil_funcs,
    // and each stencil_ops byte 0x11 gives two ops the value 1.
    write_defaults<NvnDepthStencilState>(ctx->x[0], {0, 1, 2, 0, 0x88, {0x11, 0x11, 0x11}});
}
// Face bits arrive in x1. A setter updates each face whose bit is set, so 3 updates both; a getter
// reads the back face whenever the kBack bit is set, otherwise the front.
constexpr uint64_t kFront = 1, kBack = 2;
// Only the low 4 bits of x2 are kept; the front face's function is the low nibble and the back
// face's the high nibble.
void stencil_set_func(GuestContext* ctx) {
    NvnDepthStencilState* s = state<NvnDepthStencilState>(ctx->x[0]);
    if (!s) return;
    uint8_t f = (uint8_t)(ctx->x[2] & 0xF);
    if (ctx->x[1] & kFront) s->stencil_funcs = (uint8_t)((s->stencil_funcs & 0xF0) | f);
    if (ctx->x[1] & kBack) s->stencil_funcs = (uint8_t)((s->stencil_funcs & 0x0F) | f << 4);
}
void stencil_get_func(GuestContext* ctx) {
    NvnDepthStencilState* s = state<NvnDepthStencilState>(ctx->x[0]);
    ctx->x[0] = s ? (ctx->x[1] & kBack ? s->stencil_funcs >> 4 : s->stencil_funcs & 0xF) : 0;
}
// Packs the three bytes into 24 bits: the front face's three 4-bit ops sit in bits 0 to 11 and the
// back face's in bits 12 to 23.
uint32_t stencil_ops(const NvnDepthStencilState* s) {
    return s->stencil_ops[0] | (uint32_t)s->stencil_ops[1] << 8 | (uint32_t)s->stencil_ops[2] << 16;
}
void stencil_set_op(GuestContext* ctx) {
    NvnDepthStencilState* s = state<NvnDepthStencilState>(ctx->x[0]);
    if (!s) return;
    uint32_t ops = stencil_ops(s);
    // The low nibbles of x2, x3 and x4 become one face. For example, 1, 2 and 3 pack to 0x321, and
    // the back face stores this as 0x321000.
    uint32_t face = (uint32_t)((ctx->x[2] & 0xF) | (ctx->x[3] & 0xF) << 4 | (ctx->x[4] & 0xF) << 8);
    if (ctx->x[1] & kFront) ops = (ops & ~0xFFFu) | face;
    if (ctx->x[1] & kBack) ops = (ops & ~0xFFF000u) | face << 12;
    // The packed value is split back into the three stored bytes.
    for (int i = 0; i < 3; i++) s->stencil_ops[i] = (uint8_t)(ops >> (8 * i));
}
void stencil_get_op(GuestContext* ctx) {
    NvnDepthStencilState* s = state<NvnDepthStencilState>(ctx->x[0]);
    if (!s) return;
    // The back face is shifted down by 12 bits, then each 4-bit op goes out as a u32 through x2,
    // x3 and x4.
    uint32_t face = stencil_ops(s) >> (ctx->x[1] & kBack ? 12 : 0);
    for (int i = 0; i < 3; i++) nvn_out_u32("nvnDepthStencilStateGetStencilOp", ctx->x[2 + i], (face >> (4 * i)) & 0xF);
}

// ---- Multisample ----
void multisample_defaults(GuestContext* ctx) {
    // The struct is zeroed, then only enable and alpha_to_coverage_dither are set to 1;
    // write_defaults deduces S from v.
    NvnMultisampleState v = {};
    v.enable = 1;
    v.alpha_to_coverage_dither = 1;
    write_defaults(ctx->x[0], v);
}

// ---- Polygon ----
void polygon_defaults(GuestContext* ctx) { write_defaults<NvnPolygonState>(ctx->x[0], {0, 1, 2, 0}); }

// ---- Vertex attribute and stream ----
void attrib_defaults(GuestContext* ctx) { write_defaults<NvnVertexAttribState>(ctx->x[0], {0}); }
// In bits, 0 to 7 hold the format, 8 to 12 hold the stream index (0 to 31), and 13 upward hold x2.
constexpr uint32_t kStreamBits = 0x1F00;
// The stream bits are kept and everything else is replaced. x2 is shifted as a 32-bit value, so
// only values below 2^19 read back unchanged.
void attrib_set_format(GuestContext* ctx) {
    if (NvnVertexAttribState* s = state<NvnVertexAttribState>(ctx->x[0]))
        s->bits = (s->bits & kStreamBits) | (uint32_t)(ctx->x[1] & 0xFF) | (uint32_t)ctx->x[2] << 13;
}
// The format goes out as a u32 through x1, and the bits from 13 up go out as a u64 through x2.
void attrib_get_format(GuestContext* ctx) {
    if (NvnVertexAttribState* s = state<NvnVertexAttribState>(ctx->x[0])) {
        nvn_out_u32("nvnVertexAttribStateGetFormat", ctx->x[1], s->bits & 0xFF);
        nvn_out_u64("nvnVertexAttribStateGetFormat", ctx->x[2], s->bits >> 13);
    }
}
// The index is x1 mod 32 placed at bit 8, so for example x1 = 33 stores stream 1.
void attrib_set_stream(GuestContext* ctx) {
    if (NvnVertexAttribState* s = state<NvnVertexAttribState>(ctx->x[0]))
        s->bits = (s->bits & ~kStreamBits) | (uint32_t)(ctx->x[1] % 32) << 8;
}
void attrib_get_stream(GuestContext* ctx) {
    NvnVertexAttribState* s = state<NvnVertexAttribState>(ctx->x[0]);
    ctx->x[0] = s ? (s->bits & kStreamBits) >> 8 : 0;
}
// Stride and divisor both start at zero.
void stream_defaults(GuestContext* ctx) { write_defaults<NvnVertexStreamState>(ctx->x[0], {0, 0}); }

using Blend = NvnBlendState;
using Color = NvnColorState;
using DS = NvnDepthStencilState;
using MS = NvnMultisampleState;
using Poly = NvnPolygonState;
using Stream = NvnVertexStreamState;

}  // namespace

// The set_field and get_field instantiations are wrapped in parentheses so the comma between their
// template arguments is not taken as a macro argument separator.
HLE_BINDING("nvnBlendStateSetDefaults", blend_defaults);
HLE_BINDING("nvnBlendStateSetBlendTarget", (set_field<Blend, &Blend::target>));
HLE_BINDING("nvnBlendStateGetBlendTarget", (get_field<Blend, &Blend::target>));
HLE_BINDING("nvnBlendStateSetBlendFunc", blend_set_func);
HLE_BINDING("nvnBlendStateGetBlendFunc", blend_get_func);
HLE_BINDING("nvnBlendStateSetBlendEquation", blend_set_equation);
HLE_BINDING("nvnBlendStateGetBlendEquation", blend_get_equation);
HLE_BINDING("nvnBlendStateSetAdvancedMode", (set_field<Blend, &Blend::advanced_mode>));
HLE_BINDING("nvnBlendStateGetAdvancedMode", (get_field<Blend, &Blend::advanced_mode>));
// The advanced blend flags are not stored, and their getters answer 0, 1 and 1 whatever was set.
HLE_BINDING("nvnBlendStateSetAdvancedOverlap", nothing);
HLE_BINDING("nvnBlendStateSetAdvancedPremultipliedSrc", nothing);
HLE_BINDING("nvnBlendStateSetAdvancedNormalizedDst", nothing);
HLE_BINDING("nvnBlendStateGetAdvancedOverlap", answer_zero);
HLE_BINDING("nvnBlendStateGetAdvancedPremultipliedSrc", answer_one);
HLE_BINDING("nvnBlendStateGetAdvancedNormalizedDst", answer_one);

HLE_BINDING("nvnChannelMaskStateSetDefaults", channel_mask_defaults);
HLE_BINDING("nvnChannelMaskStateSetChannelMask", channel_mask_set);
HLE_BINDING("nvnChannelMaskStateGetChannelMask", channel_mask_get);

HLE_BINDING("nvnColorStateSetDefaults", color_defaults);
HLE_BINDING("nvnColorStateSetBlendEnable", color_set_blend_enable);
HLE_BINDING("nvnColorStateGetBlendEnable", color_get_blend_enable);
HLE_BINDING("nvnColorStateSetLogicOp", (set_field<Color, &Color::logic_op>));
HLE_BINDING("nvnColorStateGetLogicOp", (get_field<Color, &Color::logic_op>));
HLE_BINDING("nvnColorStateSetAlphaTest", (set_field<Color, &Color::alpha_test>));
HLE_BINDING("nvnColorStateGetAlphaTest", (get_field<Color, &Color::alpha_test>));

HLE_BINDING("nvnDepthStencilStateSetDefaults", depth_stencil_defaults);
HLE_BINDING("nvnDepthStencilStateSetDepthTestEnable", (set_field<DS, &DS::depth_test>));
HLE_BINDING("nvnDepthStencilStateGetDepthTestEnable", (get_field<DS, &DS::depth_test>));
HLE_BINDING("nvnDepthStencilStateSetDepthWriteEnable", (set_field<DS, &DS::depth_write>));
HLE_BINDING("nvnDepthStencilStateGetDepthWriteEnable", (get_field<DS, &DS::depth_write>));
HLE_BINDING("nvnDepthStencilStateSetDepthFunc", (set_field<DS, &DS::depth_func>));
HLE_BINDING("nvnDepthStencilStateGetDepthFunc", (get_field<DS, &DS::depth_func>));
HLE_BINDING("nvnDepthStencilStateSetStencilTestEnable", (set_field<DS, &DS::stencil_test>));
HLE_BINDING("nvnDepthStencilStateGetStencilTestEnable", (get_field<DS, &DS::stencil_test>));
HLE_BINDING("nvnDepthStencilStateSetStencilFunc", stencil_set_func);
HLE_BINDING("nvnDepthStencilStateGetStencilFunc", stencil_get_func);
HLE_BINDING("nvnDepthStencilStateSetStencilOp", stencil_set_op);
HLE_BINDING("nvnDepthStencilStateGetStencilOp", stencil_get_op);

HLE_BINDING("nvnMultisampleStateSetDefaults", multisample_defaults);
HLE_BINDING("nvnMultisampleStateSetMultisampleEnable", (set_field<MS, &MS::enable>));
HLE_BINDING("nvnMultisampleStateGetMultisampleEnable", (get_field<MS, &MS::enable>));
HLE_BINDING("nvnMultisampleStateSetSamples", (set_field<MS, &MS::samples>));
HLE_BINDING("nvnMultisampleStateGetSamples", (get_field<MS, &MS::samples>));
HLE_BINDING("nvnMultisampleStateSetRasterSamples", (set_field<MS, &MS::raster_samples>));
HLE_BINDING("nvnMultisampleStateGetRasterSamples", (get_field<MS, &MS::raster_samples>));
HLE_BINDING("nvnMultisampleStateSetAlphaToCoverageEnable", (set_field<MS, &MS::alpha_to_coverage>));
HLE_BINDING("nvnMultisampleStateGetAlphaToCoverageEnable", (get_field<MS, &MS::alpha_to_coverage>));
HLE_BINDING("nvnMultisampleStateSetAlphaToCoverageDither", (set_field<MS, &MS::alpha_to_coverage_dither>));
HLE_BINDING("nvnMultisampleStateGetAlphaToCoverageDither", (get_field<MS, &MS::alpha_to_coverage_dither>));
HLE_BINDING("nvnMultisampleStateSetCoverageToColorEnable", (set_field<MS, &MS::coverage_to_color>));
HLE_BINDING("nvnMultisampleStateGetCoverageToColorEnable", (get_field<MS, &MS::coverage_to_color>));
HLE_BINDING("nvnMultisampleStateSetCoverageToColorOutput", (set_field<MS, &MS::coverage_to_color_output>));
HLE_BINDING("nvnMultisampleStateGetCoverageToColorOutput", (get_field<MS, &MS::coverage_to_color_output>));
HLE_BINDING("nvnMultisampleStateSetCoverageModulationMode", (set_field<MS, &MS::coverage_modulation>));
HLE_BINDING("nvnMultisampleStateGetCoverageModulationMode", (get_field<MS, &MS::coverage_modulation>));
// Sample locations are not stored; both enable getters always answer 0.
HLE_BINDING("nvnMultisampleStateSetSampleLocations", nothing);
HLE_BINDING("nvnMultisampleStateSetSampleLocationsEnable", nothing);
HLE_BINDING("nvnMultisampleStateSetSampleLocationsGridEnable", nothing);
HLE_BINDING("nvnMultisampleStateGetSampleLocationsGrid", nothing);
HLE_BINDING("nvnMultisampleStateGetSampleLocationsEnable", answer_zero);
HLE_BINDING("nvnMultisampleStateGetSampleLocationsGridEnable", answer_zero);

HLE_BINDING("nvnPolygonStateSetDefaults", polygon_defaults);
HLE_BINDING("nvnPolygonStateSetCullFace", (set_field<Poly, &Poly::cull_face>));
HLE_BINDING("nvnPolygonStateGetCullFace", (get_field<Poly, &Poly::cull_face>));
HLE_BINDING("nvnPolygonStateSetFrontFace", (set_field<Poly, &Poly::front_face>));
HLE_BINDING("nvnPolygonStateGetFrontFace", (get_field<Poly, &Poly::front_face>));
HLE_BINDING("nvnPolygonStateSetPolygonMode", (set_field<Poly, &Poly::polygon_mode>));
HLE_BINDING("nvnPolygonStateGetPolygonMode", (get_field<Poly, &Poly::polygon_mode>));
HLE_BINDING("nvnPolygonStateSetPolygonOffsetEnables", (set_field<Poly, &Poly::offset_enables>));
HLE_BINDING("nvnPolygonStateGetPolygonOffsetEnables", (get_field<Poly, &Poly::offset_enables>));

HLE_BINDING("nvnVertexAttribStateSetDefaults", attrib_defaults);
HLE_BINDING("nvnVertexAttribStateSetFormat", attrib_set_format);
HLE_BINDING("nvnVertexAttribStateGetFormat", attrib_get_format);
HLE_BINDING("nvnVertexAttribStateSetStreamIndex", attrib_set_stream);
HLE_BINDING("nvnVertexAttribStateGetStreamIndex", attrib_get_stream);

HLE_BINDING("nvnVertexStreamStateSetDefaults", stream_defaults);
HLE_BINDING("nvnVertexStreamStateSetStride", (set_field<Stream, &Stream::stride>));
HLE_BINDING("nvnVertexStreamStateGetStride", (get_field<Stream, &Stream::stride>));
HLE_BINDING("nvnVertexStreamStateSetDivisor", (set_field<Stream, &Stream::divisor>));
HLE_BINDING("nvnVertexStreamStateGetDivisor", (get_field<Stream, &Stream::divisor>));
