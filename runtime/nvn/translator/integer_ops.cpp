// The integer, logic, shift, bit-field, move, select and compare
// instructions. Registers are uint variables; the carry-using forms keep the
// carry in the shader variable cc.
#include <cstdarg>
#include <cstdio>

#include "nvn/translator/translator_state.h"

namespace {
// Translates integer, logic, shift, bit-field, move, select and compare instruction words into
// shader text, with kRZ naming register 255, whose writes the block forms drop. Five entry points
// test the top 16 bits of the word and return false when it is not theirs. Plain forms go through
// result, which formats one expression and writes it to the register in bits 0-7. Forms that
// produce or consume the carry instead append a brace block to s->body that computes res, updates
// cc and is closed by block_end; they set s->uses_cc so that cc gets declared.
constexpr uint32_t kRZ = 255;

// Text of A (bits 8-15), C (bits 39-46) and operand B, filled by operands.
struct Ops {
    char ra[8], rc[8];
    char b[96];
    const char* a;
    const char* c;
};

Ops operands(TranslatorState* s, uint64_t w) {
    Ops o;
    o.a = shader_reg(s, shader_bits(w, 8, 8), o.ra);
    o.c = shader_reg(s, shader_bits(w, 39, 8), o.rc);
    shader_emit_operand_b(s, w, false, o.b);
    return o;
}

const char* neg(uint64_t w, int bit) { return shader_bits(w, bit, 1) ? "-" : ""; }

// The word of the register-constant forms: bank bits 34-38, byte offset bits 20-33 x 4.
const char* rc_cbuf(TranslatorState* s, uint64_t w, char* out) {
    // Bits 18 and 19 are masked away after the shift, so a field value of 3 becomes byte offset
    // 12.
    return shader_emit_cbuf_ref(s, shader_bits(w, 34, 5), (int64_t)((w >> 18) & 0xfffc), nullptr, out);
}

void result(TranslatorState* s, uint64_t w, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void result(TranslatorState* s, uint64_t w, const char* fmt, ...) {
    // Expressions longer than 1199 characters are cut off by vsnprintf.
    char e[1200];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(e, sizeof e, fmt, ap);
    va_end(ap);
    shader_emit_result(s, shader_bits(w, 0, 8), e);
}

// "      r%d = %s;\n" inside a block, then the block's end.
void block_end(TranslatorState* s, uint64_t w, const char* value) {
    uint32_t rd = shader_bits(w, 0, 8);
    // A write to kRZ is dropped, but the block is still closed.
    if (rd != kRZ) {
        char r[8];
        text_append(&s->body, "      %s = %s;\n", shader_reg(s, rd, r), value);
    }
    text_append(&s->body, "    }\n");
}

void decode_iadd(TranslatorState* s, uint64_t w) {
    Ops o = operands(s, w);
    bool x = shader_bits(w, 43, 1), cc = shader_bits(w, 47, 1);
    if (x || cc) s->uses_cc = 1;
    if (!cc) {
        // Without carry-out a plain expression is enough: bit 49 negates A, bit 48 negates B and
        // bit 43 adds the incoming cc.
        result(s, w, "(%s%s + %s%s%s)", neg(w, 49), o.a, neg(w, 48), o.b, x ? " + cc" : "");
        return;
    }
    // Carry-out is found through unsigned wraparound: s = 0xFFFFFFFF and t2 = 2 give res = 1,
    // which is below s, so cc = 1.
    text_append(&s->body, "    { uint s = %s%s; uint t2 = %s%s; uint res = s + t2%s; cc = (res < s) ? 1u : 0u;\n",
                neg(w, 49), o.a, neg(w, 48), o.b, x ? " + cc" : "");
    block_end(s, w, "res");
}

void decode_iadd32i(TranslatorState* s, uint64_t w) {
    char r[8];
    const char* a = shader_reg(s, shader_bits(w, 8, 8), r);
    bool cc = shader_bits(w, 52, 1), x = shader_bits(w, 53, 1);
    if (x || cc) s->uses_cc = 1;
    // The sum is taken in 64 bits so the carry is bit 32: 0xFFFFFFFF + 1 = 0x100000000 gives cc =
    // 1 and a result of 0. Bit 52 requests carry-out, bit 53 adds cc and bit 56 negates A.
    text_append(&s->body, "    { ulong sum = ulong(%s%s) + ulong(0x%08xu)%s;%s\n", neg(w, 56), a, shader_bits(w, 20, 32),
                x ? " + ulong(cc)" : "", cc ? " cc = uint(sum >> 32) & 1u;" : "");
    block_end(s, w, "uint(sum)");
}

void decode_iadd3(TranslatorState* s, uint64_t w) {
    Ops o = operands(s, w);
    bool cc = shader_bits(w, 47, 1), x = shader_bits(w, 48, 1);
    if (!cc && !x) {
        result(s, w, "(%s%s + %s%s + %s%s)", neg(w, 51), o.a, neg(w, 50), o.b, neg(w, 49), o.c);
        return;
    }
    s->uses_cc = 1;
    // Three operands plus carry can pass bit 32, but only bit 32 becomes cc, so a sum of
    // 0x200000000 leaves cc at 0.
    text_append(&s->body, "    { ulong sum = ulong(%s%s) + ulong(%s%s) + ulong(%s%s)%s;\n", neg(w, 51), o.a, neg(w, 50),
                o.b, neg(w, 49), o.c, x ? " + ulong(cc)" : "");
    if (cc) text_append(&s->body, "      cc = uint(sum >> 32) & 1u;\n");
    block_end(s, w, "uint(sum)");
}

void decode_iscadd(TranslatorState* s, uint64_t w) {
    Ops o = operands(s, w);
    // A is shifted left by the 5-bit amount in bits 39-43 before B is added.
    uint32_t shift = shader_bits(w, 39, 5);
    if (!shader_bits(w, 47, 1)) {
        result(s, w, "((%s%s << %uu) + %s%s)", neg(w, 49), o.a, shift, neg(w, 48), o.b);
        return;
    }
    s->uses_cc = 1;
    text_append(&s->body, "    { uint s = %s%s << %uu; uint t2 = %s%s; uint res = s + t2; cc = (res < s) ? 1u : 0u;\n",
                neg(w, 49), o.a, shift, neg(w, 48), o.b);
    block_end(s, w, "res");
}

void decode_iset(TranslatorState* s, uint64_t w, bool to_predicates) {
    Ops o = operands(s, w);
    TextBuffer cmp{};
    // The condition comes from bits 49-51, and bit 48 is also passed to shader_emit_icmp.
    shader_emit_icmp(&cmp, shader_bits(w, 49, 3), o.a, o.b, shader_bits(w, 48, 1));
    // If cmp ran out of memory the compare is replaced by false.
    const char* c = cmp.failed ? "false" : cmp.data;
    if (to_predicates) {
        shader_emit_predicate_block(s, w, c);
    } else {
        char p[8];
        // True writes 0x3f800000u, the bits of 1.0f, when bit 44 is set and all ones otherwise;
        // false writes 0u.
        result(s, w, "(((%s) %s %s) ? %s : 0u)", c, shader_combine_op(shader_bits(w, 45, 2)),
               shader_pred(s, shader_bits(w, 39, 3), shader_bits(w, 42, 1), p),
               shader_bits(w, 44, 1) ? "0x3f800000u" : "0xFFFFFFFFu");
    }
    text_free(&cmp);
}

void decode_lop(TranslatorState* s, uint64_t w) {
    Ops o = operands(s, w);
    char a[110], b[110], e[240];
    // Bits 39 and 40 invert A and B before the operation.
    snprintf(a, sizeof a, shader_bits(w, 39, 1) ? "(~%s)" : "%s", o.a);
    snprintf(b, sizeof b, shader_bits(w, 40, 1) ? "(~%s)" : "%s", o.b);
    static const char* const kOps[3] = {"&", "|", "^"};
    uint32_t op = shader_bits(w, 41, 2);
    // Operation 3 ignores A and passes B through, with its inversion.
    if (op == 3) snprintf(e, sizeof e, "%s", b);
    else snprintf(e, sizeof e, "(%s %s %s)", a, kOps[op], b);
    uint32_t pd = shader_bits(w, 48, 3);
    // Predicate number 7 means no predicate output, so the plain expression is enough.
    if (pd == 7) {
        shader_emit_result(s, shader_bits(w, 0, 8), e);
        return;
    }
    // Bits 44-45 choose what the predicate receives: constant false, constant true, or whether the
    // result is zero or nonzero.
    static const char* const kRule[4] = {"false", "true", "(res == 0u)", "(res != 0u)"};
    char p[8], r[8];
    text_append(&s->body, "    { uint res = %s;\n", e);
    uint32_t rd = shader_bits(w, 0, 8);
    if (rd != kRZ) text_append(&s->body, "      %s = res;\n", shader_reg(s, rd, r));
    text_append(&s->body, "      %s = %s; }\n", shader_pred(s, pd, false, p), kRule[shader_bits(w, 44, 2)]);
}

void decode_lop32i(TranslatorState* s, uint64_t w) {
    char r[8], a[110], b[40], e[200];
    const char* ra = shader_reg(s, shader_bits(w, 8, 8), r);
    snprintf(a, sizeof a, shader_bits(w, 55, 1) ? "(~%s)" : "%s", ra);
    // Bits 55 and 56 invert A and the immediate, and bits 53-54 select the operation.
    snprintf(b, sizeof b, shader_bits(w, 56, 1) ? "(~0x%08xu)" : "0x%08xu", shader_bits(w, 20, 32));
    static const char* const kOps[3] = {"&", "|", "^"};
    uint32_t op = shader_bits(w, 53, 2);
    if (op == 3) snprintf(e, sizeof e, "%s", b);
    else snprintf(e, sizeof e, "(%s %s %s)", a, kOps[op], b);
    shader_emit_result(s, shader_bits(w, 0, 8), e);
}

void decode_lop3(TranslatorState* s, uint64_t w) {
    uint32_t top = (uint32_t)(w >> 48);
    Ops o = operands(s, w);
    // The truth table comes from bits 48-55, or from bits 28-35 for words matching 0x5be0; words
    // matching 0x0200 take B from a constant-buffer word instead.
    uint32_t table = shader_bits(w, 48, 8);
    if ((top & 0xfff8) == 0x5be0) table = shader_bits(w, 28, 8);
    else if ((top & 0xfe00) == 0x0200) rc_cbuf(s, w, o.b);
    TextBuffer t{};
    text_append(&t, "(");
    bool first = true;
    // Each set bit i adds one product term, with A, B and C plain where bits 2, 1 and 0 of i are
    // set and inverted otherwise: table 0x80 gives (a & b & c), and 0xC0 also ORs in (a & b & ~c).
    // An empty table yields (0u).
    for (uint32_t i = 0; i < 8; i++) {
        if (!((table >> i) & 1)) continue;
        text_append(&t, "%s(%s%s & %s%s & %s%s)", first ? "" : " | ", (i & 4) ? "" : "~", o.a, (i & 2) ? "" : "~", o.b,
                    (i & 1) ? "" : "~", o.c);
        first = false;
    }
    text_append(&t, "%s)", first ? "0u" : "");
    if (!t.failed) shader_emit_result(s, shader_bits(w, 0, 8), t.data);
    text_free(&t);
}

void decode_bfi(TranslatorState* s, uint64_t w) {
    Ops o = operands(s, w);
    // In this form the constant-buffer word is the third argument and B is not used.
    if ((w >> 48 & 0xfff8) == 0x53f0) {
        char cb[96];
        rc_cbuf(s, w, cb);
        result(s, w, "bfi(%s, %s, %s)", o.a, o.c, cb);
    } else {
        result(s, w, "bfi(%s, %s, %s)", o.a, o.b, o.c);
    }
}

void decode_xmad(TranslatorState* s, uint64_t w) {
    uint32_t top = (uint32_t)(w >> 48);
    char r[8], rc[8], b[96], c[96];
    const char* a = shader_reg(s, shader_bits(w, 8, 8), r);
    bool b_high, shifted, merge, x;
    uint32_t mode;
    // Three encodings put their flags at different bits: register or 16-bit immediate B with
    // register C; register B with constant-buffer C; constant-buffer B with register C.
    if ((top & 0xffc0) == 0x5b00 || (top & 0xfec0) == 0x3600) {
        bool reg = (top & 0xffc0) == 0x5b00;
        if (reg) snprintf(b, sizeof b, "%s", shader_reg(s, shader_bits(w, 20, 8), rc));
        else snprintf(b, sizeof b, "0x%xu", shader_bits(w, 20, 16));
        snprintf(c, sizeof c, "%s", shader_reg(s, shader_bits(w, 39, 8), rc));
        // Taking B's high half is only possible in the register form, since the immediate has just
        // 16 bits.
        b_high = reg && shader_bits(w, 35, 1);
        shifted = shader_bits(w, 36, 1);
        merge = shader_bits(w, 37, 1);
        mode = shader_bits(w, 50, 3);
        x = shader_bits(w, 38, 1);
    } else if ((top & 0xff80) == 0x5100) {
        snprintf(b, sizeof b, "%s", shader_reg(s, shader_bits(w, 39, 8), rc));
        rc_cbuf(s, w, c);
        b_high = shader_bits(w, 52, 1);
        shifted = merge = false;
        mode = shader_bits(w, 50, 2);
        x = shader_bits(w, 54, 1);
    } else {
        rc_cbuf(s, w, b);
        snprintf(c, sizeof c, "%s", shader_reg(s, shader_bits(w, 39, 8), rc));
        b_high = shader_bits(w, 52, 1);
        shifted = shader_bits(w, 55, 1);
        merge = shader_bits(w, 56, 1);
        mode = shader_bits(w, 50, 2);
        x = shader_bits(w, 54, 1);
    }
    bool cc = shader_bits(w, 47, 1);
    if (cc || x) s->uses_cc = 1;
    // xa and xb are the selected 16-bit halves, with bit 53 choosing A's upper half; xbu keeps all
    // of B for the merge and for mode 4.
    text_append(&s->body, "    { uint xa = (%s >> %d) & 0xFFFFu; uint xb = (%s >> %d) & 0xFFFFu; uint xbu = %s;\n", a,
                shader_bits(w, 53, 1) ? 16 : 0, b, b_high ? 16 : 0, b);
    // Bits 48 and 49 sign-extend the halves of A and B.
    if (shader_bits(w, 48, 1)) text_append(&s->body, "      xa = uint(int(short(xa)));\n");
    if (shader_bits(w, 49, 1)) text_append(&s->body, "      xb = uint(int(short(xb)));\n");
    text_append(&s->body, "      uint prod = xa * xb;%s\n", shifted ? " prod <<= 16;" : "");
    // The mode adjusts C before the add: 1 keeps its low half, 2 its high half, 3 subtracts
    // 0x10000 for each sign-extended half with its top bit set, 4 adds B shifted left 16, and any
    // other value uses C unchanged. The constant-buffer forms read only two mode bits, so they
    // never reach 4.
    switch (mode) {
    case 1: text_append(&s->body, "      uint cc_ = %s & 0xFFFFu;\n", c); break;
    case 2: text_append(&s->body, "      uint cc_ = %s >> 16;\n", c); break;
    case 3: text_append(&s->body, "      uint cc_ = %s - (((xa >> 31) << 16) + ((xb >> 31) << 16));\n", c); break;
    case 4: text_append(&s->body, "      uint cc_ = %s + (xbu << 16);\n", c); break;
    default: text_append(&s->body, "      uint cc_ = %s;\n", c); break;
    }
    text_append(&s->body, x ? "      uint res = prod + cc_ + (cc & 1u);\n" : "      uint res = prod + cc_;\n");
    // Carry-out is found as res < prod, a wrap of prod + cc_.
    if (cc) text_append(&s->body, "      cc = (res < prod) ? 1u : 0u;\n");
    // Merge keeps the low half of the sum and puts B's low half above it.
    if (merge) text_append(&s->body, "      res = (res & 0xFFFFu) | (xbu << 16);\n");
    block_end(s, w, "res");
}
}  // namespace

bool shader_decode_move(TranslatorState* s, uint64_t w) {
    uint32_t top = (uint32_t)(w >> 48);
    if (shader_three_forms(w, 0x5c98, 0xfff8)) {
        char b[96];
        shader_emit_result(s, shader_bits(w, 0, 8), shader_emit_operand_b(s, w, false, b));
    } else if ((top & 0xfff0) == 0x0100) {
        // The 32-bit immediate in bits 20-51 is written unchanged.
        result(s, w, "0x%08xu", shader_bits(w, 20, 32));
    } else if (shader_three_forms(w, 0x5ca0, 0xfff8)) {
        Ops o = operands(s, w);
        char p[8];
        // The predicate in bits 39-41, inverted by bit 42, picks A when true and B when false.
        result(s, w, "(%s ? %s : %s)", shader_pred(s, shader_bits(w, 39, 3), shader_bits(w, 42, 1), p), o.a, o.b);
    } else {
        return false;
    }
    return true;
}

bool shader_decode_integer(TranslatorState* s, uint64_t w) {
    uint32_t top = (uint32_t)(w >> 48);
    if (shader_three_forms(w, 0x5c10, 0xfff8)) {
        decode_iadd(s, w);
    } else if ((top & 0xfe00) == 0x1c00) {
        decode_iadd32i(s, w);
    } else if (shader_three_forms(w, 0x5cc0, 0xfff0)) {
        decode_iadd3(s, w);
    } else if (shader_three_forms(w, 0x5c18, 0xfff8)) {
        decode_iscadd(s, w);
    } else if ((top & 0xfc00) == 0x1400) {
        char r[8];
        // A is shifted left by bits 53-57 and the 32-bit immediate is added.
        result(s, w, "((%s << %uu) + 0x%08xu)", shader_reg(s, shader_bits(w, 8, 8), r), shader_bits(w, 53, 5),
               shader_bits(w, 20, 32));
    } else if (shader_three_forms(w, 0x5b60, 0xfff0)) {
        decode_iset(s, w, true);
    } else if (shader_three_forms(w, 0x5b50, 0xfff0)) {
        decode_iset(s, w, false);
    } else if (shader_three_forms(w, 0x5c20, 0xfff8)) {
        Ops o = operands(s, w);
        char p[8];
        const char* pt = shader_pred(s, shader_bits(w, 39, 3), shader_bits(w, 42, 1), p);
        // Bit 48 makes min and max signed through int casts; a true predicate selects min.
        if (shader_bits(w, 48, 1))
            result(s, w, "uint(%s ? min(int(%s), int(%s)) : max(int(%s), int(%s)))", pt, o.a, o.b, o.a, o.b);
        else
            result(s, w, "(%s ? min(%s, %s) : max(%s, %s))", pt, o.a, o.b, o.a, o.b);
    } else if (shader_three_forms(w, 0x5c48, 0xfff8)) {
        Ops o = operands(s, w);
        // Bit 39 wraps the amount modulo 32; without it, 32 and above give 0, so B = 33 yields 0
        // instead of A << 1.
        if (shader_bits(w, 39, 1)) result(s, w, "(%s << (%s & 31u))", o.a, o.b);
        else result(s, w, "((%s) >= 32u ? 0u : (%s << (%s)))", o.b, o.a, o.b);
    } else if (shader_three_forms(w, 0x5c28, 0xfff8)) {
        Ops o = operands(s, w);
        // The signed shift clamps the amount at 31, so a large B fills every bit with the sign;
        // the unsigned form gives 0 for 32 and above.
        if (shader_bits(w, 48, 1)) result(s, w, "uint(int(%s) >> min(%s, 31u))", o.a, o.b);
        else result(s, w, "((%s) >= 32u ? 0u : (%s >> (%s)))", o.b, o.a, o.b);
    } else if (shader_three_forms(w, 0x5c40, 0xfff8)) {
        decode_lop(s, w);
    } else if ((top & 0xfc00) == 0x0400) {
        decode_lop32i(s, w);
    } else if ((top & 0xfff8) == 0x5be0 || (top & 0xfc00) == 0x3c00 || (top & 0xfe00) == 0x0200) {
        decode_lop3(s, w);
    } else if (shader_three_forms(w, 0x5c00, 0xfff8)) {
        Ops o = operands(s, w);
        result(s, w, shader_bits(w, 48, 1) ? "bfe_s(%s, %s)" : "bfe_u(%s, %s)", o.a, o.b);
        // A word with bit 40 set fails the translation.
        if (shader_bits(w, 40, 1)) translator_error(s, "bfe brev");
    } else if ((top & 0xfff8) == 0x5bf0 || (top & 0xfff8) == 0x4bf0 || (top & 0xfef8) == 0x36f0 ||
               (top & 0xfff8) == 0x53f0) {
        decode_bfi(s, w);
    } else if ((top & 0xffc0) == 0x5b00 || (top & 0xfec0) == 0x3600 || (top & 0xff80) == 0x5100 ||
               (top & 0xfe00) == 0x4e00) {
        decode_xmad(s, w);
    } else {
        return false;
    }
    return true;
}

bool shader_decode_integer_late(TranslatorState* s, uint64_t w) {
    uint32_t top = (uint32_t)(w >> 48);
    if (shader_three_forms(w, 0x5c30, 0xfff8)) {
        char b[96];
        shader_emit_operand_b(s, w, false, b);
        // The signed form finds the highest clear bit of negative values through ~b: 0xFFFFFFF0
        // inverts to 0xF, clz gives 28 and the result is 3. Unsigned b = 1 gives 31 - 31 = 0.
        if (shader_bits(w, 48, 1)) result(s, w, "(int(%s) < 0 ? (31u - clz(~%s)) : (31u - clz(%s)))", b, b, b);
        else result(s, w, "(31u - clz(%s))", b);
    } else if (shader_three_forms(w, 0x5c08, 0xfff8)) {
        char b[96];
        shader_emit_operand_b(s, w, false, b);
        // Bit 40 counts the clear bits instead of the set ones.
        result(s, w, shader_bits(w, 40, 1) ? "popcount(~%s)" : "popcount(%s)", b);
    } else if (shader_three_forms(w, 0x5c38, 0xfff8)) {
        Ops o = operands(s, w);
        // Bit 39 clear keeps the low 32 bits of the product; set, it gives the high 32 bits,
        // signed when bit 40 is also set.
        if (!shader_bits(w, 39, 1)) result(s, w, "(%s * %s)", o.a, o.b);
        else if (shader_bits(w, 40, 1)) result(s, w, "uint(mulhi(int(%s), int(%s)))", o.a, o.b);
        else result(s, w, "mulhi(%s, %s)", o.a, o.b);
    } else if ((top & 0xff00) == 0x1f00) {
        char r[8];
        result(s, w, "(%s * 0x%08xu)", shader_reg(s, shader_bits(w, 8, 8), r), shader_bits(w, 20, 32));
    } else {
        return false;
    }
    return true;
}

bool shader_decode_permute_shift(TranslatorState* s, uint64_t w) {
    uint32_t top = (uint32_t)(w >> 48);
    if (shader_three_forms(w, 0x5bc0, 0xfff0) || (top & 0xfff0) == 0x53c0) {
        Ops o = operands(s, w);
        if ((top & 0xfff0) == 0x53c0) {
            char cb[96];
            rc_cbuf(s, w, cb);
            // The constant form puts the constant word second and C third; the register form puts
            // C second and B third.
            result(s, w, "prmt(%s, %s, %s)", o.a, cb, o.c);
        } else {
            result(s, w, "prmt(%s, %s, %s)", o.a, o.c, o.b);
        }
        // Bits 48-51 select a permute mode, and any nonzero mode fails the translation.
        if (shader_bits(w, 48, 4)) translator_error(s, "prmt mode");
    } else if ((top & 0xfff8) == 0x5bf8 || (top & 0xfef8) == 0x36f8) {
        Ops o = operands(s, w);
        // C is the high word and A the low; after shifting left by B modulo 32 the top 32 bits are
        // kept, so C = 1, A = 0x80000000 and B = 1 give 3.
        result(s, w, "uint((((ulong(%s) << 32) | ulong(%s)) << (%s & 31u)) >> 32)", o.c, o.a, o.b);
    } else if ((top & 0xfff8) == 0x5cf8 || (top & 0xfef8) == 0x38f8) {
        Ops o = operands(s, w);
        // The right shift keeps the low 32 bits: C = 1, A = 0 and B = 4 give 0x10000000.
        result(s, w, "uint((((ulong(%s) << 32) | ulong(%s)) >> (%s & 31u)))", o.c, o.a, o.b);
    } else {
        return false;
    }
    return true;
}

bool shader_decode_icmp(TranslatorState* s, uint64_t w) {
    uint32_t top = (uint32_t)(w >> 48);
    bool const_c = (top & 0xfff0) == 0x5340;
    if (!const_c && !shader_three_forms(w, 0x5b40, 0xfff0)) return false;
    Ops o = operands(s, w);
    char b[96], c[96];
    if (const_c) {
        // In the constant form register C takes B's place and the constant word takes C's.
        snprintf(b, sizeof b, "%s", o.c);
        rc_cbuf(s, w, c);
    } else {
        snprintf(b, sizeof b, "%s", o.b);
        snprintf(c, sizeof c, "%s", o.c);
    }
    TextBuffer t{};
    text_append(&t, "(");
    // C is compared with 0u using the condition in bits 49-51; A is chosen when true, B otherwise.
    shader_emit_icmp(&t, shader_bits(w, 49, 3), c, "0u", shader_bits(w, 48, 1));
    text_append(&t, " ? %s : %s)", o.a, b);
    if (!t.failed) shader_emit_result(s, shader_bits(w, 0, 8), t.data);
    text_free(&t);
    return true;
}
