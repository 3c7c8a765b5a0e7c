// Float and integer comparison texts, the helpers every arithmetic family
// shares (sign modifiers, result line, predicate block), and the
// half-precision pair instructions HADD2, HMUL2, HFMA2, HSETP2 and HSET2.
#include <cstdio>

#include "nvn/translator/translator_state.h"

namespace {
// Register 255 stands for RZ here as well: half_result writes nothing to it.
constexpr uint32_t kRZ = 255;
// Indexed by test-1 for tests 1 to 6 and by test-9 for tests 9 to 14, so test 12 uses ">".
const char* const kCmpOps[6] = {"<", "==", "<=", ">", "!=", ">="};

// Text of one half-pair source: "hx(%s, %du)" with its modifiers. out: 160 bytes.
const char* half_operand(const char* reg, uint32_t sel, bool neg, bool abs, char* out) {
    char hx[128];
    snprintf(hx, sizeof hx, "hx(%s, %uu)", reg, sel);
    if (neg && abs) snprintf(out, 160, "(-abs(%s))", hx);
    else if (abs) snprintf(out, 160, "abs(%s)", hx);
    else if (neg) snprintf(out, 160, "(-%s)", hx);
    else snprintf(out, 160, "%s", hx);
    return out;
}

// The old value of rd is passed to hpack along with the pack mode, so a mode that writes one half
// keeps the other. shader_reg is called only to mark rd as used.
void half_result(TranslatorState* s, uint32_t rd, const char* expr, uint32_t pack, bool sat) {
    if (rd == kRZ) return;
    char r[8];
    shader_reg(s, rd, r);
    if (sat) text_append(&s->body, "    r%u = hpack(saturate(%s), %uu, r%u);\n", rd, expr, pack, rd);
    else text_append(&s->body, "    r%u = hpack(%s, %uu, r%u);\n", rd, expr, pack, rd);
}

// The 20-bit half-pair immediate: the upper ten bits of each half.
void half_imm20(uint64_t w, char* out) {
    // The three fields fill bits 6-15 of the low half and bits 22-30 of the high half, with
    // instruction bit 56 as bit 31. Only the high half gets a sign bit.
    uint32_t v = shader_bits(w, 20, 10) << 6 | shader_bits(w, 30, 9) << 22 | shader_bits(w, 56, 1) << 31;
    snprintf(out, 96, "0x%08xu", v);
}
void imm32(uint64_t w, char* out) { snprintf(out, 96, "0x%08xu", shader_bits(w, 20, 32)); }
void cbuf_word(TranslatorState* s, uint64_t w, char* out) {
    // Bank is bits 34-38 and the word is bits 20-33, scaled by 4 to a byte offset.
    shader_emit_cbuf_ref(s, shader_bits(w, 34, 5), 4ll * shader_bits(w, 20, 14), nullptr, out);
}
void reg_text(TranslatorState* s, uint32_t reg, char* out) {
    char r[8];
    snprintf(out, 96, "%s", shader_reg(s, reg, r));
}

enum HalfKind { kAdd, kMul };

// HADD2 and HMUL2 in their five forms.
void half_add_mul(TranslatorState* s, uint64_t w, HalfKind kind, int form) {
    // form: 0 register, 1 immediate, 2 constant, 3 32-bit immediate
    char a[96], b[96], ta[160], tb[160];
    reg_text(s, shader_bits(w, 8, 8), a);
    uint32_t a_sel = shader_bits(w, 47, 2), b_sel = 0, pack = shader_bits(w, 49, 2);
    bool a_neg = shader_bits(w, 43, 1), a_abs = shader_bits(w, 44, 1), b_neg = false, b_abs = false;
    bool sat = shader_bits(w, 52, 1);
    // Form 4 (HMUL2/HADD2 constant with 32-bit immediate) is handled by the default case along
    // with form 3.
    switch (form) {
    case 0:
        reg_text(s, shader_bits(w, 20, 8), b);
        b_sel = shader_bits(w, 28, 2);
        b_abs = shader_bits(w, 30, 1);
        // The register form moves saturate to bit 32. Bit 31 negates B for an add but A for a
        // multiply.
        sat = shader_bits(w, 32, 1);
        if (kind == kAdd) b_neg = shader_bits(w, 31, 1);
        else a_neg = shader_bits(w, 31, 1);
        break;
    case 1:
        half_imm20(w, b);
        break;
    case 2:
        cbuf_word(s, w, b);
        // A constant-buffer B has no selector field; selector 1 is always passed to hx.
        b_sel = 1;
        b_abs = shader_bits(w, 54, 1);
        if (kind == kAdd) b_neg = shader_bits(w, 56, 1);
        break;
    default:
        imm32(w, b);
        // The 32-bit immediate takes bits 20-51, so the A selector moves to bits 53-54, pack is
        // forced to 0 and A's abs is dropped.
        a_sel = shader_bits(w, 53, 2);
        a_neg = kind == kAdd && shader_bits(w, 56, 1);
        a_abs = false;
        pack = 0;
        break;
    }
    half_operand(a, a_sel, a_neg, a_abs, ta);
    half_operand(b, b_sel, b_neg, b_abs, tb);
    char expr[400];
    snprintf(expr, sizeof expr, kind == kAdd ? "(%s + %s)" : "(%s * %s)", ta, tb);
    half_result(s, shader_bits(w, 0, 8), expr, pack, sat);
}

// HFMA2 in its five forms.
void half_fma(TranslatorState* s, uint64_t w, int form) {
    // form: 0 register, 1 register-constant, 2 immediate, 3 constant, 4 32-bit immediate
    char a[96], b[96], c[96], ta[160], tb[160], tc[160];
    // In every form A is used without neg or abs.
    reg_text(s, shader_bits(w, 8, 8), a);
    uint32_t b_sel = 0, c_sel = 0, pack = shader_bits(w, 49, 2);
    bool b_neg = false, c_neg = shader_bits(w, 51, 1), sat = shader_bits(w, 52, 1);
    switch (form) {
    case 0:
        reg_text(s, shader_bits(w, 20, 8), b);
        b_sel = shader_bits(w, 28, 2);
        b_neg = shader_bits(w, 31, 1);
        reg_text(s, shader_bits(w, 39, 8), c);
        c_sel = shader_bits(w, 35, 2);
        // The register form takes C's negate from bit 30, overriding bit 51, and moves saturate to
        // bit 32.
        c_neg = shader_bits(w, 30, 1);
        sat = shader_bits(w, 32, 1);
        break;
    case 1:
        reg_text(s, shader_bits(w, 39, 8), b);
        b_sel = shader_bits(w, 53, 2);
        b_neg = shader_bits(w, 56, 1);
        cbuf_word(s, w, c);
        c_sel = 1;
        break;
    case 2:
        half_imm20(w, b);
        reg_text(s, shader_bits(w, 39, 8), c);
        c_sel = shader_bits(w, 53, 2);
        break;
    case 3:
        cbuf_word(s, w, b);
        b_sel = 1;
        b_neg = shader_bits(w, 56, 1);
        reg_text(s, shader_bits(w, 39, 8), c);
        c_sel = shader_bits(w, 53, 2);
        break;
    default:
        imm32(w, b);
        reg_text(s, shader_bits(w, 0, 8), c);  // the destination's old value
        sat = false;
        pack = 0;
        break;
    }
    // The 32-bit immediate form holds immediate bits at 47-48: its A selector
    // is at 53-54, as in the other 32-bit immediate forms.
    snprintf(ta, sizeof ta, "hx(%s, %uu)", a, shader_bits(w, form == 4 ? 53 : 47, 2));
    half_operand(b, b_sel, b_neg, false, tb);
    half_operand(c, c_sel, c_neg, false, tc);
    char expr[520];
    snprintf(expr, sizeof expr, "fma(%s, %s, %s)", ta, tb, tc);
    half_result(s, shader_bits(w, 0, 8), expr, pack, sat);
}

// HSETP2 and HSET2, register forms.
void half_set(TranslatorState* s, uint64_t w, bool to_predicates) {
    char a[96], b[96], ta[160], tb[160], p[8];
    reg_text(s, shader_bits(w, 8, 8), a);
    reg_text(s, shader_bits(w, 20, 8), b);
    half_operand(a, shader_bits(w, 47, 2), shader_bits(w, 43, 1), shader_bits(w, 44, 1), ta);
    half_operand(b, shader_bits(w, 28, 2), shader_bits(w, 31, 1), shader_bits(w, 30, 1), tb);
    uint32_t test = shader_bits(w, 35, 4);
    const char* op = shader_combine_op(shader_bits(w, 45, 2));
    text_append(&s->body, "    { float2 hx_ = %s, hy_ = %s; bool pp = %s;\n", ta, tb,
                shader_pred(s, shader_bits(w, 39, 3), shader_bits(w, 42, 1), p));
    text_append(&s->body, "      bool l = ");
    shader_emit_fcmp(&s->body, test, "hx_.x", "hy_.x");
    text_append(&s->body, ", h = ");
    shader_emit_fcmp(&s->body, test, "hx_.y", "hy_.y");
    text_append(&s->body, ";\n");
    if (to_predicates) {
        // With bit 49 set, l becomes "both halves pass" and h its negation, before either is
        // combined with pp.
        if (shader_bits(w, 49, 1)) text_append(&s->body, "      l = l && h; h = !l;\n");
        uint32_t p0 = shader_bits(w, 3, 3), p1 = shader_bits(w, 0, 3);
        // A destination predicate of 7 is discarded.
        if (p0 != 7) text_append(&s->body, "      %s = l %s pp;\n", shader_pred(s, p0, false, p), op);
        if (p1 != 7) text_append(&s->body, "      %s = h %s pp;\n", shader_pred(s, p1, false, p), op);
    } else {
        uint32_t rd = shader_bits(w, 0, 8);
        if (rd != kRZ) {
            char r[8];
            shader_reg(s, rd, r);
            text_append(&s->body, "      l = l %s pp; h = h %s pp;\n", op, op);
            // With bit 49 set, a true half is written as 0x3c00 (half-precision 1.0). Otherwise it
            // is written as an all-ones 16-bit mask.
            if (shader_bits(w, 49, 1)) text_append(&s->body, "      r%u = (l ? 0x3c00u : 0u) | (h ? 0x3c000000u : 0u);\n", rd);
            else text_append(&s->body, "      r%u = (l ? 0xFFFFu : 0u) | (h ? 0xFFFF0000u : 0u);\n", rd);
        }
    }
    text_append(&s->body, "    }\n");
}
}  // namespace

// Only the low four bits are used. 0 and 15 are constant, 7 is "both ordered" and 8 is "either
// NaN". Tests 1 to 6 are the ordered operators, and 9 to 14 are the same operators that are also
// true on NaN.
void shader_emit_fcmp(TextBuffer* out, uint32_t test, const char* a, const char* b) {
    test &= 15;
    if (test == 0) text_append(out, "false");
    else if (test == 15) text_append(out, "true");
    else if (test == 7) text_append(out, "(!isnan(%s) && !isnan(%s))", a, b);
    else if (test == 8) text_append(out, "(isnan(%s) || isnan(%s))", a, b);
    // Not-equal is an ordered compare: false when either operand is NaN
    // (GLSL's != alone is true there).
    else if (test == 5) text_append(out, "((%s != %s) && !isnan(%s) && !isnan(%s))", a, b, a, b);
    else if (test < 7) text_append(out, "(%s %s %s)", a, kCmpOps[test - 1], b);
    else text_append(out, "((%s %s %s) || isnan(%s) || isnan(%s))", a, kCmpOps[test - 9], b, a, b);
}

// Only three bits are used, with 0 and 7 constant. A signed compare casts both operands to int; an
// unsigned one compares the uint texts directly.
void shader_emit_icmp(TextBuffer* out, uint32_t test, const char* a, const char* b, bool is_signed) {
    test &= 7;
    if (test == 0) text_append(out, "false");
    else if (test == 7) text_append(out, "true");
    else if (is_signed) text_append(out, "(int(%s) %s int(%s))", a, kCmpOps[test - 1], b);
    else text_append(out, "(%s %s %s)", a, kCmpOps[test - 1], b);
}

// Field 0 gives AND and 1 gives OR. Both 2 and 3 give "!=", which on bools is XOR.
const char* shader_combine_op(uint32_t field) { return field == 0 ? "&&" : field == 1 ? "||" : "!="; }

// The text is a uint bit pattern, so it is reinterpreted as float before abs or negation is
// applied.
const char* shader_float_operand(const char* text, bool neg, bool abs, char* out) {
    if (neg && abs) snprintf(out, 128, "(-abs(as_type<float>(%s)))", text);
    else if (abs) snprintf(out, 128, "abs(as_type<float>(%s))", text);
    else if (neg) snprintf(out, 128, "(-as_type<float>(%s))", text);
    else snprintf(out, 128, "as_type<float>(%s)", text);
    return out;
}

void shader_emit_result(TranslatorState* s, uint32_t rd, const char* expr) {
    if (rd >= kRZ) return;
    char r[8];
    text_append(&s->body, "    %s = %s;\n", shader_reg(s, rd, r), expr);
}

// The first predicate destination (bits 3-5) gets the compare and the second (bits 0-2) its
// negation, each combined with the guard predicate.
void shader_emit_predicate_block(TranslatorState* s, uint64_t w, const char* cmp) {
    char p[8], d[8];
    const char* op = shader_combine_op(shader_bits(w, 45, 2));
    text_append(&s->body, "    { bool cmp = %s; bool pp = %s;\n", cmp,
                shader_pred(s, shader_bits(w, 39, 3), shader_bits(w, 42, 1), p));
    uint32_t p0 = shader_bits(w, 3, 3), p1 = shader_bits(w, 0, 3);
    if (p0 != 7) text_append(&s->body, "      %s = cmp %s pp;\n", shader_pred(s, p0, false, d), op);
    if (p1 != 7) text_append(&s->body, "      %s = !cmp %s pp;\n", shader_pred(s, p1, false, d), op);
    text_append(&s->body, "    }\n");
}

// Returns 1 when the top 16 bits match one of the half-precision encodings, 0 otherwise. For
// example, 0x7a05 masks to 0x7a00, which is HADD2 with an immediate. The order of the tests
// decides where masks overlap.
int shader_emit_half_op(TranslatorState* s, uint64_t w) {
    uint32_t top16 = (uint32_t)(w >> 48), top13 = top16 & 0xfff8;
    if (top13 == 0x5d10) half_add_mul(s, w, kAdd, 0);
    else if (top13 == 0x5d08) half_add_mul(s, w, kMul, 0);
    else if ((top16 & 0xfe80) == 0x7800) half_add_mul(s, w, kMul, 1);
    else if ((top16 & 0xfe80) == 0x7880) half_add_mul(s, w, kMul, 2);
    else if ((top16 & 0xfe80) == 0x7a00) half_add_mul(s, w, kAdd, 1);
    else if ((top16 & 0xfe80) == 0x7a80) half_add_mul(s, w, kAdd, 2);
    else if ((top16 & 0xfe00) == 0x2a00) half_add_mul(s, w, kMul, 3);
    else if ((top16 & 0xfe00) == 0x2c00) half_add_mul(s, w, kAdd, 3);
    else if (top13 == 0x5d00) half_fma(s, w, 0);
    else if ((top16 & 0xf880) == 0x6080) half_fma(s, w, 1);
    else if ((top16 & 0xf880) == 0x7000) half_fma(s, w, 2);
    else if ((top16 & 0xf880) == 0x7080) half_fma(s, w, 3);
    else if ((top16 & 0xfe00) == 0x2800) half_fma(s, w, 4);
    else if (top13 == 0x5d20) half_set(s, w, true);
    else if (top13 == 0x5d18) half_set(s, w, false);
    else return 0;
    return 1;
}
