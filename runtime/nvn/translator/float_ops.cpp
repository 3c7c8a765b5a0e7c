// The single-precision float instructions: FADD, FMUL, FFMA and their 32-bit
// immediate forms, FMNMX, MUFU, RRO, FSETP, FSET, FCMP and FSWZADD.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nvn/translator/translator_state.h"
#include "platform/env_settings.h"

namespace {

// Turns one 64-bit instruction word of the single-precision float group into a line of shader
// text. shader_decode_float tests the top 16 bits against masks, directly or through
// shader_three_forms, hands the word to a decoder, and returns false when no test matches so the
// caller can try another group. Each decoder reads register numbers and flag bits with shader_bits
// and builds operand text with shader_float_operand or shader_emit_operand_b. It then assembles an
// expression in a fixed-size stack buffer and passes it to float_result or shader_emit_result,
// which write the destination register named in bits 0-7. Operands holds the buffers load_ab
// fills, so it must live until the expression built from them has been emitted.
struct Operands {
    char ra[8];
    char b_raw[96];
    char a[128];
    char b[128];
};

// A of Ra and B of operand B with their sign modifiers.
void load_ab(TranslatorState* s, uint64_t w, Operands* o, int a_abs, int a_neg, int b_abs, int b_neg) {
    const char* ra = shader_reg(s, shader_bits(w, 8, 8), o->ra);
    // A negative bit position means the form has no such modifier: the >= 0 test short-circuits,
    // so shader_bits is never asked for it and the modifier stays off. RRO passes -1 for both of
    // A's modifiers.
    shader_float_operand(ra, a_neg >= 0 && shader_bits(w, a_neg, 1), a_abs >= 0 && shader_bits(w, a_abs, 1), o->a);
    // B's unmodified text lands in b_raw first because its sign modifiers are wrapped around it
    // into o->b.
    shader_emit_operand_b(s, w, true, o->b_raw);
    shader_float_operand(o->b_raw, b_neg >= 0 && shader_bits(w, b_neg, 1), b_abs >= 0 && shader_bits(w, b_abs, 1),
                         o->b);
}

// The float result of expr into Rd, saturated when the bit is set.
void float_result(TranslatorState* s, uint64_t w, const char* expr, int sat_bit) {
    char text[900];
    bool sat = sat_bit >= 0 && shader_bits(w, sat_bit, 1);
    // Registers hold raw bits, so the float is reinterpreted back to uint; with saturation, 1.5f
    // is clamped to 1.0f before the reinterpretation.
    snprintf(text, sizeof text, sat ? "as_type<uint>(saturate(%s))" : "as_type<uint>(%s)", expr);
    shader_emit_result(s, shader_bits(w, 0, 8), text);
}

// The multiply-by-zero rule, unless switched off by the environment.
bool fmz(uint64_t w, int lo) { return shader_bits(w, lo, 2) == 2 && !env_get("QUINTREL_NO_FMZ"); }

void fma_text(char* out, size_t n, bool zero_rule, const char* a, const char* b, const char* c) {
    // Under the rule, a zero in either factor makes the result exactly c, so 0 times infinity or
    // NaN gives c instead of NaN. Each operand text appears twice in the output.
    if (zero_rule) snprintf(out, n, "((%s == 0.0f || %s == 0.0f) ? %s : fma(%s, %s, %s))", a, b, c, a, b, c);
    else snprintf(out, n, "fma(%s, %s, %s)", a, b, c);
}

void decode_fmul(TranslatorState* s, uint64_t w) {
    // Indexed by the 3-bit field at bit 41: values 0 and 7 leave the product unscaled, 1-3 divide
    // it by 2, 4 and 8, and 4-6 multiply it by 8, 4 and 2.
    static const char* const kScale[8] = {"", " * 0.5f", " * 0.25f", " * 0.125f", " * 8.0f", " * 4.0f", " * 2.0f", ""};
    Operands o;
    // Only B carries a modifier here, negation at bit 48.
    load_ab(s, w, &o, -1, -1, -1, 48);
    const char* scale = kScale[shader_bits(w, 41, 3)];
    char e[700];
    // The scale is appended after the product, so field 2 gives (a * b * 0.25f); under the rule a
    // zero factor yields 0.0f even when the other is infinite.
    if (fmz(w, 44)) snprintf(e, sizeof e, "((%s == 0.0f || %s == 0.0f) ? 0.0f : (%s * %s%s))", o.a, o.b, o.a, o.b, scale);
    else snprintf(e, sizeof e, "(%s * %s%s)", o.a, o.b, scale);
    float_result(s, w, e, 50);
}

void decode_fmul32i(TranslatorState* s, uint64_t w) {
    char r[8], a[128], e[400];
    shader_float_operand(shader_reg(s, shader_bits(w, 8, 8), r), false, false, a);
    // The 32-bit immediate in bits 20-51 is the raw float bit pattern, printed as hex and
    // reinterpreted with as_type<float>.
    uint32_t imm = shader_bits(w, 20, 32);
    if (fmz(w, 53)) {
        // Masking the sign bit catches both +0.0 and -0.0; with a zero immediate the rule makes
        // the product 0.0f whatever Ra holds, so no multiply is emitted.
        if ((imm & 0x7fffffff) == 0) snprintf(e, sizeof e, "0.0f");
        else snprintf(e, sizeof e, "(%s == 0.0f ? 0.0f : (%s * as_type<float>(0x%08xu)))", a, a, imm);
    } else {
        snprintf(e, sizeof e, "(%s * as_type<float>(0x%08xu))", a, imm);
    }
    // The immediate form keeps its saturation flag at bit 55.
    float_result(s, w, e, 55);
}

void decode_ffma(TranslatorState* s, uint64_t w) {
    char ra[8], a[128], braw[96], craw[96], b[128], c[128], e[900];
    const char* b_text = nullptr;
    shader_float_operand(shader_reg(s, shader_bits(w, 8, 8), ra), false, false, a);
    // B and C come from one call: C's text is returned and B's arrives through &b_text, with craw
    // and braw passed as output buffers.
    const char* c_text = shader_emit_ffma_operands(s, w, craw, &b_text, braw);
    // Bit 48 negates B and bit 49 negates C; neither takes an absolute value.
    shader_float_operand(b_text, shader_bits(w, 48, 1), false, b);
    shader_float_operand(c_text, shader_bits(w, 49, 1), false, c);
    fma_text(e, sizeof e, fmz(w, 53), a, b, c);
    float_result(s, w, e, 50);
}

void decode_ffma32i(TranslatorState* s, uint64_t w) {
    char ra[8], rd[8], a[128], b[128], c[128], imm[16], e[900];
    shader_float_operand(shader_reg(s, shader_bits(w, 8, 8), ra), shader_bits(w, 56, 1), false, a);
    snprintf(imm, sizeof imm, "0x%08xu", shader_bits(w, 20, 32));
    shader_float_operand(imm, false, false, b);
    // The addend C is read from Rd itself, negated by bit 57, while bit 56 negates A; the emitted
    // statement reads Rd's old value before assigning it.
    shader_float_operand(shader_reg(s, shader_bits(w, 0, 8), rd), shader_bits(w, 57, 1), false, c);
    fma_text(e, sizeof e, fmz(w, 53), a, b, c);
    float_result(s, w, e, 55);
}

void decode_mufu(TranslatorState* s, uint64_t w) {
    uint32_t fn = shader_bits(w, 20, 4);
    static const char* const kFn[9] = {"cos(%s)", "sin(%s)", "exp2(%s)", "log2(%s)", "(1.0f / %s)", "rsqrt(%s)",
                                       nullptr, nullptr, "sqrt(%s)"};
    // The 4-bit selector can reach 15, so values above 8 are rejected before the table read; null
    // entries (6 and 7) have no mapping. On error nothing is emitted.
    if (fn > 8 || !kFn[fn]) {
        translator_error(s, "mufu %d", (int)fn);
        return;
    }
    char r[8], a[128], e[200];
    // Bit 48 negates and bit 46 takes the absolute value of A before the function is applied.
    shader_float_operand(shader_reg(s, shader_bits(w, 8, 8), r), shader_bits(w, 48, 1), shader_bits(w, 46, 1), a);
    // The table entry is itself the format string, with one %s for the operand; selector 4 yields
    // (1.0f / a).
    snprintf(e, sizeof e, kFn[fn], a);
    float_result(s, w, e, 50);
}

// The compare of FSETP: the fixed three-word sequence compares with a tolerance.
bool tolerance_sequence(TranslatorState* s, uint64_t w, uint32_t pc) {
    // Checking w first limits the two extra reads to this one word; pc < 24 would index before the
    // start of s->words.
    if (pc < 24 || w != 0x5bb1838000470947ull) return false;
    uint64_t before16, before24;
    memcpy(&before16, s->words + pc - 16, 8);
    memcpy(&before24, s->words + pc - 24, 8);
    return before16 == 0x51a1048c01e70809ull && before24 == 0x5080000000470808ull;
}

void decode_fsetp(TranslatorState* s, uint64_t w, uint32_t pc) {
    Operands o;
    load_ab(s, w, &o, 7, 43, 44, 6);
    TextBuffer cmp{};
    // For that exact sequence the compare becomes a relative less-than, a < b + |b| * 0.001, so b
    // = 100 accepts any a below 100.1.
    if (tolerance_sequence(s, w, pc)) text_append(&cmp, "(%s < %s + abs(%s) * 0.001f)", o.a, o.b, o.b);
    else shader_emit_fcmp(&cmp, shader_bits(w, 48, 4), o.a, o.b);
    // If cmp ran out of memory the predicate receives false instead of partial text.
    shader_emit_predicate_block(s, w, cmp.failed ? "false" : cmp.data);
    text_free(&cmp);
}

void decode_fset(TranslatorState* s, uint64_t w) {
    Operands o;
    load_ab(s, w, &o, 54, 43, 44, 53);
    TextBuffer t{};
    char p[8];
    text_append(&t, "(((");
    shader_emit_fcmp(&t, shader_bits(w, 48, 4), o.a, o.b);
    // The compare is joined to a predicate (bits 39-41, inverted by bit 42) with the operator from
    // bits 45-46; true writes 0x3f800000u, the bits of 1.0f, when bit 52 is set, otherwise all
    // ones, and false writes 0u.
    text_append(&t, ") %s %s) ? %s : 0u)", shader_combine_op(shader_bits(w, 45, 2)),
                shader_pred(s, shader_bits(w, 39, 3), shader_bits(w, 42, 1), p),
                shader_bits(w, 52, 1) ? "0x3f800000u" : "0xFFFFFFFFu");
    // On allocation failure the destination is left unwritten.
    if (!t.failed) shader_emit_result(s, shader_bits(w, 0, 8), t.data);
    text_free(&t);
}

void decode_fcmp(TranslatorState* s, uint64_t w) {
    char ra[8], rc[8], b[96], c[96], cf[128];
    const char* a = shader_reg(s, shader_bits(w, 8, 8), ra);
    // On this mask C is a constant-buffer word (bank bits 34-38, byte offset from bits 20-33) and
    // B is the register in bits 39-46; the other forms take the usual operand B and put that
    // register in C.
    if ((shader_bits(w, 48, 16) & 0xfff0) == 0x53a0) {
        snprintf(b, sizeof b, "%s", shader_reg(s, shader_bits(w, 39, 8), rc));
        shader_emit_cbuf_ref(s, shader_bits(w, 34, 5), (int64_t)((w >> 18) & 0xfffc), nullptr, c);
    } else {
        shader_emit_operand_b(s, w, true, b);
        snprintf(c, sizeof c, "%s", shader_reg(s, shader_bits(w, 39, 8), rc));
    }
    shader_float_operand(c, false, false, cf);
    TextBuffer t{};
    text_append(&t, "(");
    // Only C is read as float; it is tested against 0.0f with the condition in bits 48-51, and the
    // raw bits of A or B are chosen.
    shader_emit_fcmp(&t, shader_bits(w, 48, 4), cf, "0.0f");
    text_append(&t, " ? %s : %s)", a, b);
    if (!t.failed) shader_emit_result(s, shader_bits(w, 0, 8), t.data);
    text_free(&t);
}

void decode_fswzadd(TranslatorState* s, uint64_t w) {
    char ra[8], rb[8], a[128], b[128], e[400];
    shader_float_operand(shader_reg(s, shader_bits(w, 8, 8), ra), false, false, a);
    shader_float_operand(shader_reg(s, shader_bits(w, 20, 8), rb), false, false, b);
    // Only fragment shaders use the lane-dependent helper and set uses_lane; other stages emit a
    // plain sum and ignore the swizzle byte at bit 28.
    if (s->stage == kShaderStageFragment) {
        s->uses_lane = 1;
        snprintf(e, sizeof e, "as_type<uint>(fswzadd(%s, %s, 0x%02xu, lane))", a, b, shader_bits(w, 28, 8));
    } else {
        snprintf(e, sizeof e, "as_type<uint>(%s + %s)", a, b);
    }
    shader_emit_result(s, shader_bits(w, 0, 8), e);
}
}  // namespace

bool shader_decode_float(TranslatorState* s, uint64_t w, uint32_t pc) {
    uint32_t top = (uint32_t)(w >> 48);
    if (shader_three_forms(w, 0x5c90, 0xfff8)) {  // RRO: range reduction is a no-op
        Operands o;
        // B passes through with its absolute value (bit 49) and negation (bit 45), never
        // saturated.
        load_ab(s, w, &o, -1, -1, 49, 45);
        float_result(s, w, o.b, -1);
    } else if ((top & 0xfff8) == 0x5080) {
        decode_mufu(s, w);
    } else if (shader_three_forms(w, 0x5c58, 0xfff8)) {
        Operands o;
        load_ab(s, w, &o, 46, 48, 49, 45);
        char e[300];
        snprintf(e, sizeof e, "(%s + %s)", o.a, o.b);
        float_result(s, w, e, 50);
    } else if ((top & 0xfc00) == 0x0800) {
        char r[8], imm[16], a[128], b[128], e[300];
        shader_float_operand(shader_reg(s, shader_bits(w, 8, 8), r), shader_bits(w, 56, 1), shader_bits(w, 54, 1), a);
        snprintf(imm, sizeof imm, "0x%08xu", shader_bits(w, 20, 32));
        shader_float_operand(imm, shader_bits(w, 53, 1), shader_bits(w, 57, 1), b);
        snprintf(e, sizeof e, "(%s + %s)", a, b);
        float_result(s, w, e, -1);
    } else if (shader_three_forms(w, 0x5c68, 0xfff8)) {
        decode_fmul(s, w);
    } else if ((top & 0xff00) == 0x1e00) {
        decode_fmul32i(s, w);
    } else if ((top & 0xff80) == 0x5980 || (top & 0xff80) == 0x4980 || (top & 0xff80) == 0x5180 ||
               (top & 0xfe80) == 0x3280) {
        decode_ffma(s, w);
    } else if ((top & 0xfc00) == 0x0c00) {
        decode_ffma32i(s, w);
    } else if (shader_three_forms(w, 0x5c60, 0xfff8)) {
        Operands o;
        load_ab(s, w, &o, 46, 48, 49, 45);
        char p[8], e[700];
        const char* pt = shader_pred(s, shader_bits(w, 39, 3), shader_bits(w, 42, 1), p);
        // A true predicate selects fmin, a false one fmax.
        snprintf(e, sizeof e, "(%s ? fmin(%s, %s) : fmax(%s, %s))", pt, o.a, o.b, o.a, o.b);
        float_result(s, w, e, -1);
    } else if (shader_three_forms(w, 0x5bb0, 0xfff0)) {
        decode_fsetp(s, w, pc);
    } else if ((top & 0xff00) == 0x5800 || (top & 0xfe00) == 0x4800 || (top & 0xfe00) == 0x3000) {
        decode_fset(s, w);
    } else if (shader_three_forms(w, 0x5ba0, 0xfff0) || (top & 0xfff0) == 0x53a0) {
        decode_fcmp(s, w);
    } else if ((top & 0xfff8) == 0x50f8) {
        decode_fswzadd(s, w);
    } else {
        // Nothing has been emitted for a word outside this group.
        return false;
    }
    return true;
}
