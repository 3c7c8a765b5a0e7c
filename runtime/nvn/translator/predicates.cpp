// Predicate and condition-code instructions: PSETP, PSET, CSETP, CSET, R2P,
// P2R, and the barrier BAR that shares their slot of the decode order.
#include <cstdio>

#include "nvn/translator/translator_state.h"

namespace {
constexpr uint32_t kRZ = 255;

// The condition-code test of CSETP (bits 8-12), or null when it has none.
const char* cc_test(uint32_t test) {
    // Slot 0 is false. Codes 9-14 reuse slots 1-6, so test 10 yields ccz, while 7, 8 and anything
    // from 16 up return null.
    static const char* const kTests[7] = {"false", "ccs", "ccz", "(ccz || ccs)", "(!ccz && !ccs)", "!ccz", "!ccs"};
    if (test == 15) return "true";
    if (test < 7) return kTests[test];
    if (test >= 9 && test <= 14) return kTests[test - 8];
    return nullptr;
}
}  // namespace

// Handles PSETP (0x5090) and PSET (0x5088); any other opcode returns false so the caller can try
// its next decoder.
bool shader_decode_pset(TranslatorState* s, uint64_t w) {
    uint32_t op = (uint32_t)(w >> 48) & 0xfff8;
    if (op != 0x5090 && op != 0x5088) return false;
    char a[8], b[8], c[8];
    // Each source is a three-bit predicate index plus a negate bit.
    const char* first = shader_pred(s, shader_bits(w, 12, 3), shader_bits(w, 15, 1), a);
    const char* second = shader_pred(s, shader_bits(w, 29, 3), shader_bits(w, 32, 1), b);
    const char* third = shader_pred(s, shader_bits(w, 39, 3), shader_bits(w, 42, 1), c);
    const char* op1 = shader_combine_op(shader_bits(w, 24, 2));
    const char* op2 = shader_combine_op(shader_bits(w, 45, 2));
    if (op == 0x5090) {
        char d[8];
        text_append(&s->body, "    { bool v = (%s %s %s); bool pp = %s;\n", first, op1, second, third);
        uint32_t p0 = shader_bits(w, 3, 3), p1 = shader_bits(w, 0, 3);
        // Index 7 is skipped as a destination. The second destination gets the negated
        // combination: v op2 third for the first, !v op2 third for the second.
        if (p0 != 7) text_append(&s->body, "      %s = v %s pp;\n", shader_pred(s, p0, false, d), op2);
        if (p1 != 7) text_append(&s->body, "      %s = !v %s pp;\n", shader_pred(s, p1, false, d), op2);
        text_append(&s->body, "    }\n");
    } else {
        char e[200];
        // When the combination is true, PSET writes 1.0f as bits (0x3f800000) if bit 44 is set and
        // all ones otherwise; when it is false it writes 0.
        snprintf(e, sizeof e, "((((%s %s %s)) %s %s) ? %s : 0u)", first, op1, second, op2, third,
                 shader_bits(w, 44, 1) ? "0x3f800000u" : "0xFFFFFFFFu");
        shader_emit_result(s, shader_bits(w, 0, 8), e);
    }
    return true;
}

bool shader_decode_r2p_p2r(TranslatorState* s, uint64_t w) {
    bool r2p = shader_three_forms(w, 0x5cf0, 0xfff8);
    if (!r2p && !shader_three_forms(w, 0x5ce8, 0xfff8)) return false;
    char ra[8], b[96];
    const char* a = shader_reg(s, shader_bits(w, 8, 8), ra);
    shader_emit_operand_b(s, w, false, b);
    // Bits 41-42 pick a byte of Ra: byte 2 gives shift 16.
    uint32_t shift = 8 * shader_bits(w, 41, 2);
    bool cc = shader_bits(w, 40, 1);
    if (r2p) {
        if (cc) translator_error(s, "r2p cc");
        // For each of P0-P6 whose bit i is set in the mask operand b, predicate i takes bit shift
        // + i of Ra; unmasked predicates keep their values.
        for (uint32_t i = 0; i < 7; i++) {
            char p[8];
            text_append(&s->body, "    if (((%s >> %uu) & 1u) != 0u) %s = ((%s >> %uu) & 1u) != 0u;\n", b, i,
                        shader_pred(s, i, false, p), a, shift + i);
        }
        return true;
    }
    if (cc) {
        s->uses_cc = 1;
        // The condition-code form packs ccz into bit 0, ccs into bit 1 and the low bit of cc into
        // bit 2, with a four-bit mask.
        text_append(&s->body, "    { uint pr = (ccz ? 1u : 0u) | (ccs ? 2u : 0u) | ((cc & 1u) << 2);\n");
        text_append(&s->body, "      uint m = (%s & 0xFu) << %uu;\n", b, shift);
    } else {
        text_append(&s->body, "    { uint pr = 0u;\n");
        for (uint32_t i = 0; i < 7; i++) {
            char p[8];
            text_append(&s->body, "      pr |= (%s ? 1u : 0u) << %uu;\n", shader_pred(s, i, false, p), i);
        }
        // Shift 8 with b 0x3 gives m 0x300, so only bits 8-9 of Ra are replaced, by P0 and P1.
        text_append(&s->body, "      uint m = (%s & 0x7Fu) << %uu;\n", b, shift);
    }
    uint32_t rd = shader_bits(w, 0, 8);
    // With RZ as the destination, the packing is emitted but nothing is stored.
    if (rd != kRZ) {
        char r[8];
        text_append(&s->body, "      %s = (%s & ~m) | ((pr << %uu) & m);\n", shader_reg(s, rd, r), a, shift);
    }
    text_append(&s->body, "    }\n");
    return true;
}

bool shader_decode_cc(TranslatorState* s, uint64_t w) {
    uint32_t op = (uint32_t)(w >> 48) & 0xfff8;
    if (op == 0xf0a8) {
        // Only compute shaders get barrier(); other stages get a comment in its place.
        text_append(&s->body, s->stage == kShaderStageCompute ? "    barrier();\n" : "    /* bar */\n");
    } else if (op == 0x5098) {
        translator_error(s, "cset");
    } else if (op == 0x50a0) {
        uint32_t test = shader_bits(w, 8, 5);
        const char* cmp = cc_test(test);
        // An unknown test records an error and falls back to false, so that emission can continue.
        if (!cmp) {
            translator_error(s, "csetp test %d", (int)test);
            cmp = "false";
        }
        s->uses_cc = 1;
        shader_emit_predicate_block(s, w, cmp);
    } else {
        return false;
    }
    return true;
}
