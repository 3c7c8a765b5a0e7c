// Conversions (with their clamps), predicate and condition-code instructions
// on lavapipe, bit-exact against CPU models.
#include "alu_harness.h"

namespace {
using U = uint32_t;

// A conversion: operand B is r3; Ra's bits hold the formats.
AsmIns cvt(uint32_t top16, U dst, U src, bool dsgn, bool ssgn) {
    // Fills Rd = r5 and Rb = r3, puts dst in bits 8–9 and src in bits 10–11, and puts the two
    // signedness flags in bits 12 and 13; callers OR further flag bits onto the result.
    return asm_top(top16).rd(5).rb(3).bits(8, 2, dst).bits(10, 2, src).bits(12, 1, dsgn).bits(13, 1, ssgn);
}

// Mode 0 relies on the default round-to-nearest-even environment, so 2.5 gives 2 and -2.5 gives
// -2.
float round_mode(float v, U mode) {
    switch (mode) {
    case 0: return std::nearbyint(v);
    case 1: return std::floor(v);
    case 2: return std::ceil(v);
    default: return std::trunc(v);
    }
}

// NaN gives 0. Otherwise the value is rounded first, then clamped. The 32-bit bounds 2147483520
// and 4294967040 are the largest floats below 2^31 and 2^32, so the casts never overflow. For
// example, -3e9 signed becomes -2147483648 (0x80000000), 3e9 unsigned stays 3000000000, and 70000
// to s16 clamps to 32767.
U f2i_model(float v, U mode, bool sgn, bool to16) {
    if (std::isnan(v)) return 0;
    v = round_mode(v, mode);
    if (to16) return sgn ? (U)(int32_t)std::fmin(std::fmax(v, -32768.0f), 32767.0f) : (U)std::fmin(std::fmax(v, 0.0f), 65535.0f);
    return sgn ? (U)(int32_t)std::fmin(std::fmax(v, -2147483648.0f), 2147483520.0f)
               : (U)std::fmin(std::fmax(v, 0.0f), 4294967040.0f);
}

// Sign comes from the float's top bit. frexp gives a in [0.5, 1) times 2^e, so ldexp(a, 11 - e) is
// the 11-bit significand. For example, 255 gives e = 8 and m = 2040, so (22 << 10) | 0x3f8 =
// 0x5bf8; 1.0 gives 0x3c00. Only normal halves whose significand fits in 11 bits come out exact.
U half_bits(float f) {  // exact for the values used (representable halves)
    U u = f2u(f), s = (u >> 16) & 0x8000;
    float a = std::fabs(f);
    if (a == 0.0f) return s;
    int e;
    std::frexp(a, &e);
    U m = (U)std::ldexp(a, 11 - e);
    return s | (U)(e + 14) << 10 | (m & 0x3ff);
}

// The lambda maps a value r: odd r becomes the float of (int32)r / 65536, and even r passes
// unchanged.
AluOperands convert_operands() {
    return alu_operands({f2u(0.0f), f2u(-0.0f), f2u(1.5f), f2u(-1.5f), f2u(2.5f), f2u(-2.5f), f2u(0.49f), 0x7f800000u,
                         0xff800000u, 0x7fc00000u, f2u(3e9f), f2u(-3e9f), f2u(70000.0f), f2u(-40000.0f), f2u(65535.5f),
                         0x3c00bc00u, 0x80000000u, 0x7fffffffu, 0xff80u, 0x1234fe01u},
                        [](U r) { return (r & 1) ? f2u((float)(int32_t)r / 65536.0f) : r; });
}
}  // namespace

// Each model gets (a, b, c) and here reads only b, matching cvt's Rb = r3. The rounding mode goes
// in bits 39–40: 0 is rint, 1 floor, 2 ceil, 3 trunc.
TEST(TranslatorConvertExec, FloatToIntegerClampsAndRounds) {
    std::vector<AluCase> cases = {
        {"F2I s32 rint", {cvt(0x5cb0, 2, 2, true, true)}, [](U, U b, U) { return f2i_model(u2f(b), 0, true, false); }},
        {"F2I u32 floor", {cvt(0x5cb0, 2, 2, false, true).bits(39, 2, 1)}, [](U, U b, U) { return f2i_model(u2f(b), 1, false, false); }},
        {"F2I s16 ceil", {cvt(0x5cb0, 1, 2, true, true).bits(39, 2, 2)}, [](U, U b, U) { return f2i_model(u2f(b), 2, true, true); }},
        {"F2I u16 trunc -|B|", {cvt(0x5cb0, 1, 2, false, true).bits(39, 2, 3).bits(49, 1, 1).bits(45, 1, 1)},
         [](U, U b, U) { return f2i_model(-std::fabs(u2f(b)), 3, false, true); }},
        {"F2I from the high half", {cvt(0x5cb0, 2, 1, true, true).bits(41, 1, 1).bits(39, 2, 3)},
         [](U, U b, U) { float h = b >> 16 == 0x3c00 ? 1.0f : b >> 16 == 0xbc00 ? -1.0f : NAN; (void)h;
             // The model decodes the high 16 bits as an IEEE half. Exponent 0 is subnormal (m *
             // 2^-24) and 31 is inf or NaN; otherwise the value is (m | 0x400) * 2^(e - 25). For
             // example, 0x3c00 gives 1.0 and 0xbc00 gives -1.0, both truncated to signed 32-bit.
             U x = b >> 16, e = (x >> 10) & 0x1f, m = x & 0x3ff;
             float v = e == 0 ? std::ldexp((float)m, -24) : e == 31 ? (m ? NAN : INFINITY) : std::ldexp((float)(m | 0x400), (int)e - 25);
             return f2i_model((x & 0x8000) ? -v : v, 3, true, false); }},
        {"F2F rint", {cvt(0x5ca8, 2, 2, false, false).bits(42, 1, 1)}, [](U, U b, U) {
             // The model expects any NaN input to come out as the single quiet NaN 0x7fc00000.
             float v = u2f(b); return std::isnan(v) ? 0x7fc00000u : f2u(std::nearbyint(v)); }, kFloatExact},
        {"F2F keeps the fraction", {cvt(0x5ca8, 2, 2, false, false).bits(39, 2, 1)}, [](U, U b, U) { return b; }, kFloatExact},
        {"F2F floor -B sat", {cvt(0x5ca8, 2, 2, false, false).bits(42, 1, 1).bits(39, 2, 1).bits(45, 1, 1).bits(50, 1, 1)},
         [](U, U b, U) { float v = std::floor(-u2f(b)); return f2u(std::isnan(v) || v <= 0.0f ? 0.0f : std::fmin(v, 1.0f)); },
         kFloatExact},
    };
    // All cases run over the same operand set.
    alu_run(cases, convert_operands());
}

// The immediate forms: a float source's 20-bit immediate is the top of a
// float, an integer source's a sign-extended integer.
TEST(TranslatorConvertExec, ImmediateSources) {
    // Both signedness flags are set by default; the u16 case clears bit 12 again.
    auto imm = [](uint32_t top16, U dst, U src, uint32_t imm20) {
        // imm20 takes f2u(x) >> 12, the top 20 bits of the float. The chosen values have zero low
        // bits, so they are exact: 1.0 gives 0x3f800, -2.5 floored gives -3, and 300.5 truncated
        // gives 300.
        return asm_top(top16).rd(5).imm20(imm20).bits(8, 2, dst).bits(10, 2, src).bits(12, 1, 1).bits(13, 1, 1);
    };
    // 0xffffd is -3 in 20-bit two's complement, and 0x7ffff is the largest positive 20-bit value,
    // so it stays unchanged after sign extension.
    std::vector<AluCase> cases = {
        {"F2I imm 1.0", {imm(0x38b0, 2, 2, f2u(1.0f) >> 12)}, [](U, U, U) { return 1u; }},
        {"F2I imm -2.5 floor", {imm(0x38b0, 2, 2, f2u(-2.5f) >> 12).bits(39, 2, 1)}, [](U, U, U) { return (U)-3; }},
        {"F2I imm 300.5 to u16 trunc", {imm(0x38b0, 1, 2, f2u(300.5f) >> 12).bits(12, 1, 0).bits(39, 2, 3)},
         [](U, U, U) { return 300u; }},
        {"F2F imm 1.5", {imm(0x38a8, 2, 2, f2u(1.5f) >> 12)}, [](U, U, U) { return f2u(1.5f); }, kFloatExact},
        {"F2F imm -0.75 |x|", {imm(0x38a8, 2, 2, f2u(-0.75f) >> 12).bits(49, 1, 1)}, [](U, U, U) { return f2u(0.75f); },
         kFloatExact},
        {"I2F imm -3", {imm(0x38b8, 2, 2, 0xffffd)}, [](U, U, U) { return f2u(-3.0f); }, kFloatExact},
        {"I2I imm 0x7ffff", {imm(0x38e0, 2, 2, 0x7ffff)}, [](U, U, U) { return 0x7ffffu; }},
    };
    alu_run(cases, convert_operands());
}

TEST(TranslatorConvertExec, IntegerConversions) {
    // Sign-extends the low `bits` bits. For example, sx(0xff80, 8) gives -128, and sx(0x1234, 8)
    // takes 0x34 and gives 52.
    auto sx = [](U v, int bits) { return (int32_t)(v << (32 - bits)) >> (32 - bits); };
    // The byte or half selector goes in bits 41–42. The models shift b by 8 or 16 to match the
    // selector value.
    std::vector<AluCase> cases = {
        {"I2F s32", {cvt(0x5cb8, 2, 2, true, true)}, [](U, U b, U) { return f2u((float)(int32_t)b); }},
        {"I2F u32 -", {cvt(0x5cb8, 2, 2, false, false).bits(45, 1, 1)}, [](U, U b, U) { return f2u(-(float)b); }},
        {"I2F s16 sel 1", {cvt(0x5cb8, 2, 1, true, true).bits(41, 2, 2)},
         [sx](U, U b, U) { return f2u((float)sx(b >> 16, 16)); }},
        {"I2F s8 sel 2 |x|", {cvt(0x5cb8, 2, 0, true, true).bits(41, 2, 2).bits(49, 1, 1)},
         [sx](U, U b, U) { return f2u(std::fabs((float)sx(b >> 16, 8))); }},
        {"I2F u8 to half", {cvt(0x5cb8, 1, 0, false, false).bits(41, 2, 1)},
         [](U, U b, U) { return half_bits((float)((b >> 8) & 0xff)); }},
        {"I2I s32 to s8 sat", {cvt(0x5ce0, 0, 2, true, true).bits(50, 1, 1)},
         [](U, U b, U) { return (U)std::min(std::max((int32_t)b, -128), 127); }},
        {"I2I s32 to u16 sat", {cvt(0x5ce0, 1, 2, false, true).bits(50, 1, 1)},
         [](U, U b, U) { return (U)std::min(std::max((int32_t)b, 0), 65535); }},
        {"I2I s8 sel 2 to s32", {cvt(0x5ce0, 2, 0, true, true).bits(41, 2, 2)}, [sx](U, U b, U) { return (U)sx(b >> 16, 8); }},
        {"I2I u16 to u8 wrap -|x|", {cvt(0x5ce0, 0, 1, false, false).bits(49, 1, 1).bits(45, 1, 1)},
         [](U, U b, U) { return (U)(-(int32_t)(b & 0xffff)) & 0xff; }},
    };
    // The saturating cases clamp in the signed domain before the cast, so 0x80000000 to s8 gives
    // (U)-128 and to u16 gives 0.
    alu_run(cases, convert_operands());
}

TEST(TranslatorConvertExec, PredicatesAndConditionCode) {
    // In these cases test 1 is a < b and test 2 is a == b, compared as signed. The unused
    // predicate output is 7.
    auto isetp = [](U test, U p, U q) {  // a (test) b into p and q
        return alu(0x5b60).bits(49, 3, test).bits(48, 1, 1).bits(3, 3, p).bits(0, 3, q).bits(39, 3, 7);
    };
    std::vector<AluCase> cases = {
        // p0 = a < b, p1 = a == b; PSETP p2 = p0 || p1, p3 = !(p0 || p1) ^ p1.
        {"PSETP", {isetp(1, 0, 7), isetp(2, 1, 7),
                   asm_top(0x5090).bits(12, 3, 0).bits(29, 3, 1).bits(24, 2, 1).bits(39, 3, 1).bits(45, 2, 2)
                       .bits(3, 3, 2).bits(0, 3, 3), alu_p2r()},
         [](U a, U b, U) { bool p0 = (int32_t)a < (int32_t)b, p1 = a == b, v = p0 || p1;
             // p0 to p3 land in result bits 0 to 3. (v != p1) is v xor p1. For example, a = 0 and
             // b = 1 gives p0 = 1, p1 = 0 and v = 1, so the result is 1 | 4 = 5.
             return (p0 ? 1u : 0u) | (p1 ? 2u : 0u) | ((v != p1) ? 4u : 0u) | ((!v != p1) ? 8u : 0u); }},
        {"PSET !p0 && p1, 1.0", {isetp(1, 0, 7), isetp(2, 1, 7),
                                 asm_top(0x5088).rd(5).bits(12, 3, 0).bits(15, 1, 1).bits(29, 3, 1).bits(24, 2, 0)
                                     .bits(39, 3, 7).bits(45, 2, 0).bits(44, 1, 1)},
         [](U a, U b, U) { return (!((int32_t)a < (int32_t)b) && a == b) ? 0x3f800000u : 0u; }},
        // R2P from a (byte 1) under mask b, then P2R into byte 2 of c.
        {"R2P then P2R", {asm_top(0x5cf0).ra(2).rb(3).bits(41, 2, 1), asm_top(0x38e8).rd(5).ra(4).imm20(0x7f).bits(41, 2, 2)},
         [](U a, U b, U c) { U pr = ((a >> 8) & b) & 0x7f; return (c & ~(0x7fu << 16)) | (pr << 16); }},
        // I2I with CC sets zero and sign; CSETP reads them back.
        {"CSETP", {cvt(0x5ce0, 2, 2, true, true).rd(6).bits(47, 1, 1),
                   asm_top(0x50a0).bits(8, 5, 2).bits(3, 3, 0).bits(0, 3, 1).bits(39, 3, 7),
                   asm_top(0x50a0).bits(8, 5, 4).bits(3, 3, 2).bits(0, 3, 7).bits(39, 3, 7),
                   asm_top(0x50a0).bits(8, 5, 15).bits(3, 3, 3).bits(0, 3, 7).bits(39, 3, 7), alu_p2r()},
         [](U, U b, U) { bool z = b == 0, s = (int32_t)b < 0;
             // The result is 1 for zero or 2 otherwise, plus 4 when neither zero nor negative,
             // plus 8 from the always-true test 15. For example, 5 gives 14, 0 gives 9, and
             // 0xffffffff gives 10.
             return (z ? 1u : 2u) | (!z && !s ? 4u : 0u) | 8u; }},
        {"P2R of the condition code", {cvt(0x5ce0, 2, 2, true, true).rd(6).bits(47, 1, 1),
                                       asm_top(0x38e8).rd(5).ra(4).imm20(0xf).bits(40, 1, 1)},
         [](U, U b, U c) { U pr = (b == 0 ? 1u : 0u) | ((int32_t)b < 0 ? 2u : 0u); return (c & ~0xfu) | pr; }},
    };
    // The identity lambda keeps these operands as raw integers, so zero, sign and byte boundaries
    // are hit directly.
    alu_run(cases, alu_operands({0, 1, 0xffffffffu, 0x80000000u, 5, 0x7f00u, 0xffffff00u}, [](U r) { return r; }));
}
