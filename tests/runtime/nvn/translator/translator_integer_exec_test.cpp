// Integer, logic, shift, bit-field, permute, move, select and integer compare
// instructions run on lavapipe over edge and random operands, bit-exact
// against a CPU model of each.
#include "alu_harness.h"

namespace {
using U = uint32_t;

// Sets the third source register to r4. The explicit encodings below put the lambdas' a, b and c
// operands in r2, r3 and r4.
AsmIns rc4(AsmIns i) { return i.rc(4); }

// The carry of the block forms: res < s, with the incoming carry included.
U iadd_cc(U s, U t, U cin) { return (U)(s + t + cin) < s; }

// Sign-extends the low `bits` bits by shifting them to the top and arithmetic-shifting back. For
// example, sx(0xff, 8) gives 0xff000000, then -1. Callers pass 1 to 31 bits; 32 leaves v
// unchanged.
int32_t sx(U v, int bits) { return (int32_t)(v << (32 - bits)) >> (32 - bits); }

// Bit-field extract. The low byte of ctl is the start position and the next byte is the length.
// With ctl 0x0808 and v 0x12345678, pos 8 and len 8 give 0x56. With ctl 0x1f04, len 31 is clamped
// to 28.
U bfe_model(U v, U ctl, bool sgn) {
    U pos = ctl & 0xff, len = (ctl >> 8) & 0xff;
    // A zero-length field reads as 0, even in the signed form.
    if (len == 0) return 0;
    // A field that starts past bit 31 has no bits. The signed form still returns v's sign bit
    // copied across all 32 bits.
    if (pos >= 32) return sgn && (int32_t)v < 0 ? 0xffffffffu : 0;
    // Clamps the field so it ends at bit 31 rather than running off the word.
    if (len > 32 - pos) len = 32 - pos;
    // A length of 32 only arises with pos 0. It is handled apart because 1u << 32 is undefined in
    // C++.
    U x = len == 32 ? v : (v >> pos) & ((1u << len) - 1);
    // The signed form extends from the field's top bit. A full 32-bit field is already complete.
    return sgn && len < 32 ? (U)sx(x, (int)len) : x;
}
// Bit-field insert, called as bfi_model(a, b, c). It takes the low len bits of `ins` and places
// them at pos within `base`. ctl is split as in bfe_model.
U bfi_model(U ins, U ctl, U base) {
    U pos = ctl & 0xff, len = (ctl >> 8) & 0xff;
    // A zero length or a start past bit 31 leaves base untouched.
    if (len == 0 || pos >= 32) return base;
    if (len > 32 - pos) len = 32 - pos;
    // For ctl 0x0808, the mask is 0xff00. The 32-bit case again avoids shifting 1u by 32.
    U mask = (len == 32 ? 0xffffffffu : (1u << len) - 1) << pos;
    // Bits of ins above the field length fall outside the mask and are discarded.
    return (base & ~mask) | ((ins << pos) & mask);
}
// Byte permute. Each of the four selector nibbles chooses one result byte, lowest first. Values
// 0-3 take a byte of a and 4-7 a byte of b. The tests call it with c as b and the instruction's B
// operand as the selector. For example, 0x4721 yields a.byte1, a.byte2, b.byte3, b.byte0.
U prmt_model(U a, U b, U sel) {
    U r = 0;
    for (U i = 0; i < 4; i++) {
        // Only the low three bits of each nibble are read; bit 3 plays no part in this model.
        U s = (sel >> (4 * i)) & 7;
        r |= (s < 4 ? (a >> (8 * s)) & 0xff : (b >> (8 * (s - 4))) & 0xff) << (8 * i);
    }
    return r;
}
// __builtin_clz is undefined for zero, so zero maps to 32. FLO of 0 then comes out as 31 - 32 =
// 0xffffffff.
U clz(U v) { return v ? (U)__builtin_clz(v) : 32; }
// Compare codes: 0 false, 1 lt, 2 eq, 3 le, 4 gt, 5 ne, 6 ge, 7 true. The signed flag only changes
// the ordered tests; eq and ne compare bits.
bool icmp(U test, U a, U b, bool sgn) {
    int32_t x = (int32_t)a, y = (int32_t)b;
    switch (test) {
    case 0: return false;
    case 1: return sgn ? x < y : a < b;
    case 2: return a == b;
    case 3: return sgn ? x <= y : a <= b;
    case 4: return sgn ? x > y : a > b;
    case 5: return a != b;
    case 6: return sgn ? x >= y : a >= b;
    // Reached for code 7, because callers pass test = k & 7.
    default: return true;
    }
}
// Three-input logic from an 8-bit truth table. Bit i of the table enables minterm i, where bit 2
// of i stands for a, bit 1 for b and bit 0 for c. For example, 0xe8 sets minterms 3, 5, 6 and 7,
// which is majority; 0x96 is xor3; 0x80 is a & b & c.
U lop3_model(U table, U a, U b, U c) {
    U r = 0;
    for (U i = 0; i < 8; i++)
        if ((table >> i) & 1) r |= ((i & 4) ? a : ~a) & ((i & 2) ? b : ~b) & ((i & 1) ? c : ~c);
    return r;
}
// XMAD register form model (mode, the high halves and signs by flags).
U xmad_model(U a, U b, U c, bool a_hi, bool b_hi, bool a_sgn, bool b_sgn, bool psl, bool mrg, U mode) {
    // Each of a and b contributes one 16-bit half, chosen by its flag.
    U xa = (a >> (a_hi ? 16 : 0)) & 0xffff, xb = (b >> (b_hi ? 16 : 0)) & 0xffff;
    // Sign extension makes the 32-bit product wrap to the same bits as the signed 16x16 product.
    // The unsigned maximum, 0xffff * 0xffff = 0xfffe0001, still fits.
    if (a_sgn) xa = (U)(int32_t)(int16_t)xa;
    if (b_sgn) xb = (U)(int32_t)(int16_t)xb;
    U prod = xa * xb;
    // psl moves the product into the high half, dropping its upper 16 bits.
    if (psl) prod <<= 16;
    // Mode 1 adds c's low half and mode 2 its high half. Mode 3 subtracts 0x10000 for each operand
    // whose sign-extended half is negative; xa >> 31 can be 1 only when a_sgn is set. Mode 4 adds
    // the whole b shifted left 16, so b's low half lands in the high half.
    U add = mode == 1 ? c & 0xffff : mode == 2 ? c >> 16 : mode == 3 ? c - (((xa >> 31) << 16) + ((xb >> 31) << 16))
          : mode == 4 ? c + (b << 16) : c;
    U res = prod + add;
    // Merge keeps the low half of the sum and puts b's low half on top.
    if (mrg) res = (res & 0xffff) | (b << 16);
    return res;
}

// Edge operands plus a rewrite of other values. Any value with its low two bits clear becomes (r
// >> 2) & 0x3f3f: two bytes of at most 63, usable as bit-field controls and shift counts near 32.
// For example, 0x12345678 becomes 0x151e, which is pos 30 and len 21 and is clamped to 2.
AluOperands int_operands() {
    // The list holds shift counts around 32 (31, 32, 33, 40), sign and width boundaries, bit-field
    // controls 0x0808 and 0x1f04, and byte selectors 0x3210 and 0x7654.
    return alu_operands({0, 1, 2, 0xffffffffu, 0x80000000u, 0x7fffffffu, 31, 32, 33, 0xffff, 0x8000, 0x12345678u,
                         0x0808u, 0x1f04u, 0xfffffffeu, 0x3210u, 0x7654u, 40},
                        [](U r) { return (r & 3) == 0 ? (r >> 2) & 0x3f3f : r; });
}
}  // namespace

TEST(TranslatorIntegerExec, MovesAddsAndMultiplies) {
    // In the carry chains, the first instruction writes r6 and the carry. The second adds r4, RZ
    // and that carry into r5, so the model is c plus the carry out of the first sum. For IADD32I,
    // adding 0xfffffff0 carries exactly when a >= 16.
    std::vector<AluCase> cases = {
        {"MOV", {alu(0x5c98)}, [](U, U b, U) { return b; }},
        {"MOV imm", {alu_imm(0x3898, 0x80001)}, [](U, U, U) { return 0xfff80001u; }},
        {"MOV32I", {asm_top(0x0100).rd(5).bits(20, 32, 0xdeadbeef)}, [](U, U, U) { return 0xdeadbeefu; }},
        {"SEL PT", {alu(0x5ca0).bits(39, 3, 7)}, [](U a, U, U) { return a; }},
        {"SEL !PT", {alu(0x5ca0).bits(39, 3, 7).bits(42, 1, 1)}, [](U, U b, U) { return b; }},
        {"IADD", {alu(0x5c10)}, [](U a, U b, U) { return a + b; }},
        {"IADD -A", {alu(0x5c10).bits(49, 1, 1)}, [](U a, U b, U) { return b - a; }},
        {"IADD -B imm", {alu_imm(0x3810, 0x00010).bits(48, 1, 1)}, [](U a, U, U) { return a - 16; }},
        {"IADD.CC then IADD.X",
         {alu(0x5c10).rd(6).bits(47, 1, 1), asm_top(0x5c10).rd(5).ra(4).rb(255).bits(43, 1, 1)},
         [](U a, U b, U c) { return c + iadd_cc(a, b, 0); }},
        {"IADD32I.CC then X",
         {asm_top(0x1c00).rd(6).ra(2).bits(20, 32, 0xfffffff0u).bits(52, 1, 1),
          asm_top(0x1c00).rd(5).ra(3).bits(20, 32, 5).bits(53, 1, 1)},
         [](U a, U b, U) { return b + 5 + (U)(((uint64_t)a + 0xfffffff0u) >> 32); }},
        {"IADD32I -A", {asm_top(0x1c00).rd(5).ra(2).bits(20, 32, 100).bits(56, 1, 1)}, [](U a, U, U) { return 100 - a; }},
        {"IADD3", {rc4(alu(0x5cc0))}, [](U a, U b, U c) { return a + b + c; }},
        {"IADD3 negs", {rc4(alu(0x5cc0)).bits(51, 1, 1).bits(49, 1, 1)}, [](U a, U b, U c) { return b - a - c; }},
        {"IADD3.CC then X",
         {rc4(alu(0x5cc0)).rd(6).bits(47, 1, 1), asm_top(0x5cc0).rd(5).ra(255).rb(255).rc(4).bits(48, 1, 1)},
         [](U a, U b, U c) { return c + (U)((((uint64_t)a + b + c) >> 32) & 1); }},
        {"ISCADD", {alu(0x5c18).bits(39, 5, 5)}, [](U a, U b, U) { return (a << 5) + b; }},
        {"ISCADD.CC then X", {alu(0x5c18).rd(6).bits(39, 5, 1).bits(47, 1, 1), asm_top(0x5c10).rd(5).ra(4).rb(255).bits(43, 1, 1)},
         [](U a, U b, U c) { return c + iadd_cc(a << 1, b, 0); }},
        {"ISCADD32I", {asm_top(0x1400).rd(5).ra(2).bits(53, 5, 3).bits(20, 32, 0x1000)}, [](U a, U, U) { return (a << 3) + 0x1000; }},
        {"IMNMX signed min", {alu(0x5c20).bits(39, 3, 7).bits(48, 1, 1)},
         [](U a, U b, U) { return (U)std::min((int32_t)a, (int32_t)b); }},
        {"IMNMX unsigned max", {alu(0x5c20).bits(39, 3, 7).bits(42, 1, 1)}, [](U a, U b, U) { return std::max(a, b); }},
        {"IMUL", {alu(0x5c38)}, [](U a, U b, U) { return a * b; }},
        {"IMUL hi signed", {alu(0x5c38).bits(39, 2, 3)},
         [](U a, U b, U) { return (U)(((int64_t)(int32_t)a * (int32_t)b) >> 32); }},
        {"IMUL hi unsigned", {alu(0x5c38).bits(39, 1, 1)}, [](U a, U b, U) { return (U)(((uint64_t)a * b) >> 32); }},
        {"IMUL32I", {asm_top(0x1f00).rd(5).ra(2).bits(20, 32, 0x9e3779b9u)}, [](U a, U, U) { return a * 0x9e3779b9u; }},
    };
    alu_run(cases, int_operands());
}

// XMAD, the usual integer multiply: every operand form (register, RZ in each
// register operand, immediate, register-constant, constant-register) and each
// half selector. Constant-buffer words: bank 3, word 2 = kXmadWord.
TEST(TranslatorIntegerExec, XmadOperandForms) {
    // The low half 0xfffe and the high half 0x8001 are both negative as signed 16-bit values. This
    // drives the sign extension and mode 3 through the constant operand.
    constexpr U kXmadWord = 0x8001fffeu;
    // Shorthand with both sign flags clear and mode 0, no psl and no merge unless given.
    auto m = [](U a, U b, U c, bool a_hi, bool b_hi, U mode = 0, bool psl = false, bool mrg = false) {
        return xmad_model(a, b, c, a_hi, b_hi, false, false, psl, mrg, mode);
    };
    // The 32-bit multiply trace: r6 = alo*blo. r7 holds the low half of alo*bhi, merged with blo
    // on top. The third step takes r7's high half, blo, times ahi, shifted 16. Mode 4 adds r6 plus
    // r7 shifted 16. The total is alo*blo + ((ahi*blo + alo*bhi) << 16), which is a*b mod 2^32.
    std::vector<AluCase> cases = {
        {"XMAD RZ as B", {rc4(alu(0x5b00)).rb(255)}, [=](U a, U, U c) { return m(a, 0, c, false, false); }},
        {"XMAD RZ as B, mode 4 merge", {rc4(alu(0x5b00)).rb(255).bits(50, 3, 4).bits(37, 1, 1)},
         [=](U a, U, U c) { return m(a, 0, c, false, false, 4, false, true); }},
        {"XMAD RZ as A", {rc4(alu(0x5b00)).ra(255)}, [=](U, U b, U c) { return m(0, b, c, false, false); }},
        {"XMAD RZ as C", {alu(0x5b00).rc(255)}, [=](U a, U b, U) { return m(a, b, 0, false, false); }},
        {"XMAD A.H0 B.H1", {rc4(alu(0x5b00)).bits(35, 1, 1)}, [=](U a, U b, U c) { return m(a, b, c, false, true); }},
        {"XMAD A.H1 B.H0", {rc4(alu(0x5b00)).bits(53, 1, 1)}, [=](U a, U b, U c) { return m(a, b, c, true, false); }},
        {"XMAD A.H1 B.H1 psl", {rc4(alu(0x5b00)).bits(53, 1, 1).bits(35, 1, 1).bits(36, 1, 1)},
         [=](U a, U b, U c) { return m(a, b, c, true, true, 0, true); }},
        {"XMAD signed B only", {rc4(alu(0x5b00)).bits(49, 1, 1)},
         [](U a, U b, U c) { return xmad_model(a, b, c, false, false, false, true, false, false, 0); }},
        {"XMAD imm A.H1 psl mrg", {asm_top(0x3600).rd(5).ra(2).rc(4).bits(20, 16, 0x8421).bits(53, 1, 1).bits(36, 2, 3)},
         [=](U a, U, U c) { return m(a, 0x8421, c, true, false, 0, true, true); }},
        {"XMAD imm mode 2", {asm_top(0x3600).rd(5).ra(2).rc(4).bits(20, 16, 0xffff).bits(50, 3, 2)},
         [=](U a, U, U c) { return m(a, 0xffff, c, false, false, 2); }},
        {"XMAD imm RZ as C", {asm_top(0x3600).rd(5).ra(2).rc(255).bits(20, 16, 7)},
         [=](U a, U, U) { return m(a, 7, 0, false, false); }},
        // Register-constant: B is Rc, C the constant-buffer word.
        {"XMAD RC", {asm_top(0x5100).rd(5).ra(2).rc(3).cbuf_operand(3, 2)},
         [=](U a, U b, U) { return m(a, b, kXmadWord, false, false); }},
        {"XMAD RC B.H1 mode 1", {asm_top(0x5100).rd(5).ra(2).rc(3).cbuf_operand(3, 2).bits(52, 1, 1).bits(50, 2, 1)},
         [=](U a, U b, U) { return m(a, b, kXmadWord, false, true, 1); }},
        {"XMAD RC RZ as B", {asm_top(0x5100).rd(5).ra(2).rc(255).cbuf_operand(3, 2)},
         [=](U a, U, U) { return m(a, 0, kXmadWord, false, false); }},
        // Constant-register: B the constant-buffer word, C is Rc.
        {"XMAD CR", {asm_top(0x4e00).rd(5).ra(2).rc(4).cbuf_operand(3, 2)},
         [=](U a, U, U c) { return m(a, kXmadWord, c, false, false); }},
        {"XMAD CR A.H1 B.H1 psl mrg",
         {asm_top(0x4e00).rd(5).ra(2).rc(4).cbuf_operand(3, 2).bits(53, 1, 1).bits(52, 1, 1).bits(55, 2, 3)},
         [=](U a, U, U c) { return m(a, kXmadWord, c, true, true, 0, true, true); }},
        {"XMAD CR mode 3 signed", {asm_top(0x4e00).rd(5).ra(2).rc(4).cbuf_operand(3, 2).bits(50, 2, 3).bits(48, 2, 3)},
         [=](U a, U, U c) { return xmad_model(a, kXmadWord, c, false, false, true, true, false, false, 3); }},
        {"XMAD CR RZ as C", {asm_top(0x4e00).rd(5).ra(2).rc(255).cbuf_operand(3, 2)},
         [=](U a, U, U) { return m(a, kXmadWord, 0, false, false); }},
        // The compiler's 32-bit multiply: low x low; low x high merged with B's low half; then the
        // high x low product shifted, added to the first with the merged word's low half shifted in.
        {"XMAD 32-bit multiply",
         {asm_top(0x5b00).rd(6).ra(2).rb(3).rc(255),
          asm_top(0x5b00).rd(7).ra(2).rb(3).rc(255).bits(35, 1, 1).bits(37, 1, 1),
          asm_top(0x5b00).rd(5).ra(2).rb(7).rc(6).bits(53, 1, 1).bits(35, 1, 1).bits(36, 1, 1).bits(50, 3, 4)},
         [](U a, U b, U) { return a * b; }},
    };
    // Only word 2 is set, matching cbuf_operand(3, 2); the pair {3, bank} supplies it as bank 3.
    std::vector<uint32_t> bank(4, 0);
    bank[2] = kXmadWord;
    alu_run(cases, int_operands(), 0.0f, {{3, bank}});
}

TEST(TranslatorIntegerExec, ShiftsLogicAndBitFields) {
    // SHL and SHR yield 0 for counts of 32 or more. The wrap bit masks the count to 5 bits
    // instead. Signed SHR clamps the count to 31, leaving only sign bits. SHF reads c:a as one
    // 64-bit value and keeps the high word for the left shift and the low word for the right. LOP
    // to predicate lands in p2, which the final P2R reports as 4. Signed FLO of a negative value
    // finds the highest clear bit.
    std::vector<AluCase> cases = {
        {"SHL", {alu(0x5c48)}, [](U a, U b, U) { return b >= 32 ? 0 : a << b; }},
        {"SHL wrap", {alu(0x5c48).bits(39, 1, 1)}, [](U a, U b, U) { return a << (b & 31); }},
        {"SHR", {alu(0x5c28)}, [](U a, U b, U) { return b >= 32 ? 0 : a >> b; }},
        {"SHR signed", {alu(0x5c28).bits(48, 1, 1)}, [](U a, U b, U) { return (U)((int32_t)a >> std::min(b, 31u)); }},
        {"SHF left", {rc4(alu(0x5bf8))}, [](U a, U b, U c) { return (U)(((((uint64_t)c << 32) | a) << (b & 31)) >> 32); }},
        {"SHF right imm", {rc4(alu_imm(0x38f8, 12))}, [](U a, U, U c) { return (U)((((uint64_t)c << 32) | a) >> 12); }},
        {"LOP and ~A", {alu(0x5c40).bits(39, 1, 1)}, [](U a, U b, U) { return ~a & b; }},
        {"LOP or", {alu(0x5c40).bits(41, 2, 1)}, [](U a, U b, U) { return a | b; }},
        {"LOP xor ~B", {alu(0x5c40).bits(41, 2, 2).bits(40, 1, 1)}, [](U a, U b, U) { return a ^ ~b; }},
        {"LOP pass ~B", {alu(0x5c40).bits(41, 2, 3).bits(40, 1, 1)}, [](U, U b, U) { return ~b; }},
        {"LOP to predicate", {alu(0x5c40).rd(6).bits(48, 3, 2).bits(44, 2, 3), alu_p2r()},
         [](U a, U b, U) { return (a & b) != 0 ? 4u : 0u; }},
        {"LOP32I xor", {asm_top(0x0400).rd(5).ra(2).bits(53, 2, 2).bits(20, 32, 0xf0f0f0f0u)},
         [](U a, U, U) { return a ^ 0xf0f0f0f0u; }},
        {"LOP32I and ~I", {asm_top(0x0400).rd(5).ra(2).bits(56, 1, 1).bits(20, 32, 0xff)}, [](U a, U, U) { return a & ~0xffu; }},
        {"LOP3 xor3", {rc4(alu(0x5be0)).bits(28, 8, 0x96)}, [](U a, U b, U c) { return a ^ b ^ c; }},
        {"LOP3 majority", {rc4(alu(0x5be0)).bits(28, 8, 0xe8)}, [](U a, U b, U c) { return lop3_model(0xe8, a, b, c); }},
        {"LOP3 0", {rc4(alu(0x5be0)).bits(28, 8, 0)}, [](U, U, U) { return 0u; }},
        {"LOP3 ff", {rc4(alu(0x5be0)).bits(28, 8, 0xff)}, [](U, U, U) { return 0xffffffffu; }},
        {"LOP3 imm", {asm_top(0x3c00).rd(5).ra(2).rc(4).imm20(0x0ff00).bits(48, 8, 0x80)},
         [](U a, U, U c) { return a & 0x0ff00u & c; }},
        {"BFE unsigned", {alu(0x5c00)}, [](U a, U b, U) { return bfe_model(a, b, false); }},
        {"BFE signed", {alu(0x5c00).bits(48, 1, 1)}, [](U a, U b, U) { return bfe_model(a, b, true); }},
        {"BFI", {rc4(asm_top(0x5bf0).rd(5).ra(2).rb(3))}, [](U a, U b, U c) { return bfi_model(a, b, c); }},
        {"FLO", {alu(0x5c30)}, [](U, U b, U) { return 31u - clz(b); }},
        {"FLO signed", {alu(0x5c30).bits(48, 1, 1)}, [](U, U b, U) { return (int32_t)b < 0 ? 31u - clz(~b) : 31u - clz(b); }},
        {"POPC", {alu(0x5c08)}, [](U, U b, U) { return (U)__builtin_popcount(b); }},
        {"POPC ~", {alu(0x5c08).bits(40, 1, 1)}, [](U, U b, U) { return (U)__builtin_popcount(~b); }},
        {"PRMT", {rc4(alu(0x5bc0))}, [](U a, U b, U c) { return prmt_model(a, c, b); }},
        {"PRMT imm", {rc4(alu_imm(0x36c0, 0x4721))}, [](U a, U, U c) { return prmt_model(a, c, 0x4721); }},
    };
    alu_run(cases, int_operands());
}

TEST(TranslatorIntegerExec, XmadAndCompares) {
    // XMAD.CC forms p plus c and sets the carry. The second XMAD multiplies RZ by RZ and adds c
    // plus that carry, which the model computes as (p + c) < p. ICMP picks a when c passes the
    // test against zero and b otherwise. In ISET, bit 44 gives 1.0f bits (0x3f800000) instead of
    // an all-ones mask.
    std::vector<AluCase> cases = {
        {"XMAD", {rc4(alu(0x5b00))}, [](U a, U b, U c) { return xmad_model(a, b, c, false, false, false, false, false, false, 0); }},
        {"XMAD hi/hi signed psl mrg", {rc4(alu(0x5b00)).bits(53, 1, 1).bits(35, 1, 1).bits(48, 2, 3).bits(36, 2, 3)},
         [](U a, U b, U c) { return xmad_model(a, b, c, true, true, true, true, true, true, 0); }},
        {"XMAD mode 1", {rc4(alu(0x5b00)).bits(50, 3, 1)}, [](U a, U b, U c) { return xmad_model(a, b, c, 0, 0, 0, 0, 0, 0, 1); }},
        {"XMAD mode 2", {rc4(alu(0x5b00)).bits(50, 3, 2)}, [](U a, U b, U c) { return xmad_model(a, b, c, 0, 0, 0, 0, 0, 0, 2); }},
        {"XMAD mode 3 signed", {rc4(alu(0x5b00)).bits(50, 3, 3).bits(48, 2, 3)},
         [](U a, U b, U c) { return xmad_model(a, b, c, 0, 0, 1, 1, 0, 0, 3); }},
        {"XMAD mode 4", {rc4(alu(0x5b00)).bits(50, 3, 4)}, [](U a, U b, U c) { return xmad_model(a, b, c, 0, 0, 0, 0, 0, 0, 4); }},
        {"XMAD imm", {asm_top(0x3600).rd(5).ra(2).rc(4).bits(20, 16, 0xbeef)},
         [](U a, U, U c) { return xmad_model(a, 0xbeef, c, 0, 0, 0, 0, 0, 0, 0); }},
        {"XMAD.CC then X",
         {rc4(alu(0x5b00)).rd(6).bits(47, 1, 1), asm_top(0x5b00).rd(5).ra(255).rb(255).rc(4).bits(38, 1, 1)},
         [](U a, U b, U c) { U p = (a & 0xffff) * (b & 0xffff); return c + ((U)(p + c) < p); }},
        {"ICMP ge signed", {rc4(alu(0x5b40)).bits(49, 3, 6).bits(48, 1, 1)},
         [](U a, U b, U c) { return (int32_t)c >= 0 ? a : b; }},
        {"ICMP eq", {rc4(alu(0x5b40)).bits(49, 3, 2)}, [](U a, U b, U c) { return c == 0 ? a : b; }},
        {"ISET lt 1.0", {alu(0x5b50).bits(49, 3, 1).bits(48, 1, 1).bits(39, 3, 7).bits(44, 1, 1)},
         [](U a, U b, U) { return (int32_t)a < (int32_t)b ? 0x3f800000u : 0u; }},
        {"ISET ne mask", {alu(0x5b50).bits(49, 3, 5).bits(39, 3, 7)}, [](U a, U b, U) { return a != b ? ~0u : 0u; }},
    };
    // ISETP: every test, signed and unsigned, into p0 and its complement p1.
    static const char* const kNames[16] = {"ISETP 0", "ISETP 1", "ISETP 2", "ISETP 3", "ISETP 4", "ISETP 5",
                                           "ISETP 6", "ISETP 7", "ISETP 0 s", "ISETP 1 s", "ISETP 2 s", "ISETP 3 s",
                                           "ISETP 4 s", "ISETP 5 s", "ISETP 6 s", "ISETP 7 s"};
    // k enumerates all 16 cases: its low three bits give the compare code, and k >= 8 selects
    // signed.
    for (U k = 0; k < 16; k++) {
        U test = k & 7;
        bool sgn = k >= 8;
        // The comparison writes p0, with p1 as its complement, and combines with PT. After P2R, a
        // true comparison reads 1 and a false one reads 2.
        cases.push_back({kNames[k], {alu(0x5b60).bits(49, 3, test).bits(48, 1, sgn).bits(3, 3, 0).bits(0, 3, 1)
                                         .bits(39, 3, 7), alu_p2r()},
                         [test, sgn](U a, U b, U) { return icmp(test, a, b, sgn) ? 1u : 2u; }});
    }
    // Combined with a predicate: p2 = cmp || !PT... (operator 1 with !PT is cmp itself); p3 = (a<b) != p2.
    cases.push_back({"ISETP combine",
                     {alu(0x5b60).bits(49, 3, 1).bits(3, 3, 2).bits(0, 3, 7).bits(39, 3, 7),
                      alu(0x5b60).bits(49, 3, 2).bits(3, 3, 3).bits(0, 3, 7).bits(39, 3, 2).bits(45, 2, 2), alu_p2r()},
                     [](U a, U b, U) { bool p2 = a < b; bool p3 = (a == b) != p2; return (p2 ? 4u : 0u) | (p3 ? 8u : 0u); }});
    alu_run(cases, int_operands());
}
