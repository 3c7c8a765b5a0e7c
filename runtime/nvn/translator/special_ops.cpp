// System values, subgroup shuffles, the texture size query and the
// geometry-stage output instructions.
#include <cstdio>

#include "nvn/translator/translator_state.h"

namespace {
// Register index 255; the size query's write loop below writes no destination at or past it.
constexpr uint32_t kRZ = 255;
}  // namespace

// Bits 20..27 pick the system value and bits 0..7 the destination register; for example 0x23 gives
// "tid.z" and 0x26 gives "ctaid.y". A value not listed becomes a zero, and its number is kept in a
// GLSL comment.
void shader_decode_s2r(TranslatorState* s, uint64_t w, uint32_t) {
    uint32_t sr = shader_bits(w, 20, 8);
    char e[40];
    switch (sr) {
    case 0x00: snprintf(e, sizeof e, "0u"); break;
    case 0x12: snprintf(e, sizeof e, "0xbf800000u"); break;
    case 0x21: case 0x22: case 0x23: snprintf(e, sizeof e, "tid.%c", "xyz"[sr - 0x21]); break;
    case 0x25: case 0x26: case 0x27: snprintf(e, sizeof e, "ctaid.%c", "xyz"[sr - 0x25]); break;
    default: snprintf(e, sizeof e, "0u /* sr %#x */", sr); break;
    }
    shader_emit_result(s, shader_bits(w, 0, 8), e);
}

// Bits 8..15 give the source register, and bits 30..31 pick one of the four shuffle forms. The
// lane is the immediate in bits 20..24 when bit 28 is set, and otherwise the register in bits
// 20..27. In the vertex stage the result is the source unchanged. Any other stage needs its bit
// set in subgroup_stages, or the translation fails.
void shader_decode_shfl(TranslatorState* s, uint64_t w, uint32_t) {
    char ra[8], rb[8], lane[16], e[120];
    const char* a = shader_reg(s, shader_bits(w, 8, 8), ra);
    if (s->stage == kShaderStageVertex) {
        snprintf(e, sizeof e, "%s", a);
    } else if (!((s->options->subgroup_stages >> s->stage) & 1)) {
        translator_error(s, "shfl: the device has no subgroup operations in stage %d", (int)s->stage);
        return;
    } else {
        static const char* const kFn[4] = {"subgroupShuffle", "subgroupShuffleUp", "subgroupShuffleDown",
                                           "subgroupShuffleXor"};
        const char* l = lane;
        if (shader_bits(w, 28, 1)) snprintf(lane, sizeof lane, "%uu", shader_bits(w, 20, 5));
        else l = shader_reg(s, shader_bits(w, 20, 8), rb);
        snprintf(e, sizeof e, "%s(%s, uint(%s))", kFn[shader_bits(w, 30, 2)], a, l);
    }
    shader_emit_result(s, shader_bits(w, 0, 8), e);
    // Bits 48..50 name a predicate that is set to true after the shuffle; the value 7 leaves every
    // predicate alone.
    uint32_t p = shader_bits(w, 48, 3);
    char pt[8];
    if (p != 7) text_append(&s->body, "    %s = true;\n", shader_pred(s, p, false, pt));
}

// Only query type 1 is translated; any other type fails the translation before a slot is taken.
void shader_decode_txq(TranslatorState* s, uint64_t w, uint32_t) {
    uint32_t type = shader_bits(w, 22, 6);
    if (type != 1) {
        translator_error(s, "txq type %d", (int)type);
        return;
    }
    // Type -1 keeps the slot's type as it stands, or leaves a new slot's type open for a later
    // typed use to set.
    int n = shader_texture_slot(s, shader_bits(w, 36, 13), -1, false, false);
    char ra[8];
    const char* lv = shader_reg(s, shader_bits(w, 8, 8), ra);
    if (s->stage == kShaderStageVertex) {
        text_append(&s->body, "    { uint lv = %s; uvec4 q = uvec4(uint(tsize%d(int(lv)).x), uint(tsize%d(int(lv)).y), 1u, uint(textureQueryLevels(t%d)));\n",
                    lv, n, n, n);
    } else {
        s->uses_render_scale = 1;
        // Outside the vertex stage the size is divided by the slot's render scale (entry n+1) and
        // rounded to nearest: a width of 1920 with scale 2.0 gives floor(960.0 + 0.5) = 960.
        text_append(&s->body, "    { uint lv = %s; uvec4 q = uvec4(uint(floor(float(tsize%d(int(lv)).x) / rscale[%d].x + 0.5f)), "
                              "uint(floor(float(tsize%d(int(lv)).y) / rscale[%d].y + 0.5f)), 1u, uint(textureQueryLevels(t%d)));\n",
                    lv, n, n + 1, n, n + 1, n);
    }
    // Mask bits 31..34 select components of q, and these go in order to consecutive registers from
    // rd. For example, mask 0b1010 with rd 10 writes q[1] to r10 and q[3] to r11. k still advances
    // when a register at or past 255 is dropped.
    uint32_t mask = shader_bits(w, 31, 4), rd = shader_bits(w, 0, 8), k = 0;
    for (uint32_t i = 0; i < 4; i++) {
        if (!((mask >> i) & 1)) continue;
        if (rd + k < kRZ) {
            char r[8];
            text_append(&s->body, "      %s = q[%u];\n", shader_reg(s, rd + k, r), i);
        }
        k++;
    }
    text_append(&s->body, "    }\n");
}

// Returns false outside the geometry stage, or when the top 16 bits match none of the forms below,
// and then writes nothing; each matched form returns true.
bool shader_decode_geometry(TranslatorState* s, uint64_t w) {
    if (s->stage != kShaderStageGeometry) return false;
    uint32_t top = (uint32_t)(w >> 48);
    uint32_t rd = shader_bits(w, 0, 8);
    char r[8];
    if ((top & 0xfff8) == 0xfbe0 || (top & 0xfef8) == 0xf6e0) {
        // Bit 39 emits a vertex and raises the result's emit count, bit 40 ends the primitive, and
        // the destination then gets zero.
        if (shader_bits(w, 39, 1)) {
            text_append(&s->body, "    gs_emit();\n");
            s->result->gs_emit_count++;
        }
        if (shader_bits(w, 40, 1)) text_append(&s->body, "    EndPrimitive();\n");
        shader_emit_result(s, rd, "0u");
    } else if ((top & 0xfff8) == 0xefd0) {
        char a[8];
        shader_emit_result(s, rd, shader_reg(s, shader_bits(w, 8, 8), a));
    } else if ((top & 0xff00) == 0x5f00) {
        shader_emit_result(s, rd, "0u");
    } else if ((top & 0xfff8) == 0x50f0) {
        // The predicate in bits 3..5 is cleared and the one in bits 0..2 is set; the value 7 skips
        // either.
        uint32_t p0 = shader_bits(w, 3, 3), p1 = shader_bits(w, 0, 3);
        if (p0 != 7) text_append(&s->body, "    %s = false;\n", shader_pred(s, p0, false, r));
        if (p1 != 7) text_append(&s->body, "    %s = true;\n", shader_pred(s, p1, false, r));
    } else {
        return false;
    }
    return true;
}
