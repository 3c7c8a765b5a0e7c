// Float and half-pair instructions on lavapipe against CPU models: exact for
// add, multiply and fused multiply-add (round to nearest even), with the
// multiply-by-zero rule on and switched off by the environment; every float
// compare test with NaN operands; a tolerance for the multifunction unit; a
// half-float model for the pair instructions.
#include <cstdlib>

#include "alu_harness.h"

namespace {
using U = uint32_t;

// Converts a float to its raw bit pattern so models can hand back the 32-bit word the harness
// compares.
U fu(float f) { return f2u(f); }
// Reinterprets a raw 32-bit operand as a float; every model reads its inputs through this.
float fa(U u) { return u2f(u); }
// A negative zero saturates to +0 as on the GPU; std::fmax may return either
// zero, depending on the compiler.
float sat(float v) { return std::isnan(v) || v <= 0.0f ? 0.0f : std::fmin(v, 1.0f); }

// Models the sixteen compare tests: with either operand NaN, tests 1 to 6 are false and tests 8 to
// 14 are true. For example, fcmp(5, NaN, 1) is false and fcmp(13, NaN, 1) is true.
bool fcmp(U test, float a, float b) {
    bool nan = std::isnan(a) || std::isnan(b);
    switch (test) {
    case 0: return false;
    case 1: return a < b;
    case 2: return a == b;
    case 3: return a <= b;
    case 4: return a > b;
    // Needs the explicit NaN guard because C++ `!=` is true when an operand is NaN, unlike the
    // other relational operators.
    case 5: return !nan && a != b;  // ordered
    case 6: return a >= b;
    case 7: return !nan;
    case 8: return nan;
    case 9: return nan || a < b;
    case 10: return nan || a == b;
    case 11: return nan || a <= b;
    case 12: return nan || a > b;
    case 13: return nan || a != b;
    case 14: return nan || a >= b;
    default: return true;
    }
}

// GLSL leaves min and max of +0 and -0 open; lavapipe answers the second.
float nv_min(float a, float b) { return std::isnan(a) ? b : std::isnan(b) ? a : a < b ? a : b; }
// As in nv_min, a single NaN operand yields the other operand; only two NaNs give NaN.
float nv_max(float a, float b) { return std::isnan(a) ? b : std::isnan(b) ? a : a > b ? a : b; }
// lavapipe's fma may round the product first; either result is the driver's.
U unfused(float a, float b, float c) { volatile float p = a * b; return fu(p + c); }

// Fixed operands cover both zeros, the infinities, a quiet NaN, large, tiny and near-maximum
// values. The mapper keeps the sign and mantissa of a raw value and forces the biased exponent to
// 107 + (r >> 8) % 40. That is 107..146, so every generated value is a normal float between about
// 2^-20 and 2^20.
AluOperands float_operands() {
    return alu_operands({fu(0.0f), fu(-0.0f), fu(1.0f), fu(-1.0f), fu(0.5f), fu(2.0f), fu(3.25f), fu(-7.75f),
                         0x7f800000u, 0xff800000u, 0x7fc00000u, fu(1e30f), fu(-1e30f), fu(65504.0f), fu(1e-30f),
                         fu(0.1f), fu(3.4e38f), fu(1.5f)},
                        [](U r) { return (r & 0x807fffffu) | ((107 + (r >> 8) % 40) << 23); });
}

// Half floats.
float h2f(U h) {
    // Splits a half into a 1-bit sign, 5-bit exponent and 10-bit mantissa.
    U s = (h >> 15) & 1, e = (h >> 10) & 0x1f, m = h & 0x3ff;
    // Exponent 0 is subnormal (m times 2^-24), and 31 is infinity or NaN. Otherwise the value is
    // (1024 + m) times 2^(e-25); for example 0x3c00 has e = 15 and m = 0, giving 1024 * 2^-10 =
    // 1.0.
    float v = e == 0 ? std::ldexp((float)m, -24) : e == 31 ? (m ? NAN : INFINITY) : std::ldexp((float)(m | 0x400), (int)e - 25);
    return s ? -v : v;
}
// Converts a float to a half with nearest-even rounding under the default rounding mode that
// nearbyint follows.
U f2h(float f) {  // round to nearest even
    // Moves the float sign from bit 31 down to bit 15.
    U u = fu(f), s = (u >> 16) & 0x8000;
    // NaNs become the quiet half NaN and keep their sign.
    if (std::isnan(f)) return s | 0x7e00;
    float a = std::fabs(f);
    // 65520 lies halfway between the largest half, 65504, and 65536. Ties go to the even mantissa
    // 2048, which overflows, so 65520 and above become infinity.
    if (a >= 65520.0f) return s | 0x7c00;
    // Below 2^-14 the value is counted in units of 2^-24. A q that rounds up to 1024 yields 0x400,
    // which is already the smallest normal half.
    if (a < std::ldexp(1.0f, -14)) {  // subnormal half
        float q = a * std::ldexp(1.0f, 24);
        return s | (U)std::nearbyint(q);
    }
    int e;
    std::frexp(a, &e);  // a = m * 2^e, m in [0.5, 1)
    // Scales the magnitude into [1024, 2048) so the nearest integer is the 11-bit significand.
    float scaled = std::ldexp(a, 11 - e);  // 11 significant bits
    U m = (U)std::nearbyint(scaled);
    // A carry from rounding, such as 2047.5 rounding to 2048, renormalises to 1024 and bumps the
    // exponent.
    if (m == 2048) { m = 1024; e++; }
    // Biased exponent 31 is reserved for infinity and NaN, so it overflows to infinity. For 1.0,
    // frexp gives e = 1, which maps to field 15.
    if (e + 14 >= 31) return s | 0x7c00;
    // Masking with 0x3ff drops the implicit leading bit.
    return s | (U)(e + 14) << 10 | (m & 0x3ff);
}
// Holds the two lanes of a half pair, widened to float.
struct H2 { float x, y; };
// sel 1 uses the whole word as one float in both lanes, sel 2 duplicates the low half, sel 3
// duplicates the high half, and any other value keeps both halves.
H2 hx(U v, U sel) {
    if (sel == 1) return {fa(v), fa(v)};
    H2 h{h2f(v & 0xffff), h2f(v >> 16)};
    return sel == 2 ? H2{h.x, h.x} : sel == 3 ? H2{h.y, h.y} : h;
}
// Mode 1 writes one 32-bit float, mode 2 replaces only the low half of old, mode 3 replaces only
// the high half, and any other mode packs both lanes.
U hpack(H2 r, U mode, U old) {
    if (mode == 1) return fu(r.x);
    U lo = f2h(r.x), hi = f2h(r.y);
    if (mode == 2) return (old & 0xffff0000u) | lo;
    if (mode == 3) return (old & 0xffffu) | hi << 16;
    return lo | hi << 16;
}

// The NaN entry ORs a half NaN into a pair whose low lane is zero. The mapper keeps the signs and
// mantissas of both halves and sets each exponent field to 8..21, so generated halves are normal
// and finite.
AluOperands half_operands() {
    auto pair = [](float lo, float hi) { return f2h(lo) | f2h(hi) << 16; };
    return alu_operands({pair(1.0f, -2.0f), pair(0.5f, 0.0f), pair(-0.0f, 3.0f), pair(65504.0f, 1.5f),
                         pair(INFINITY, -1.0f), 0x7e00u | pair(0, 2.0f) , pair(0.1f, -0.25f), pair(1000.0f, 0.001f),
                         pair(-7.5f, 12.0f), pair(6e-5f, 2e-7f)},
                        [](U r) { return (r & 0x83ff83ffu) | ((8 + (r >> 10) % 14) << 10) | ((8 + (r >> 26) % 14) << 26); });
}
}  // namespace

// Each case pairs instruction words with a CPU model of the destination register. A trailing
// second model gives the unfused result that the driver may also produce.
TEST(TranslatorFloatExec, AddMultiplyFma) {
    // The first 22 entries are fixed; the split below relies on that count.
    std::vector<AluCase> cases = {
        {"FADD", {alu(0x5c58)}, [](U a, U b, U) { return fu(fa(a) + fa(b)); }, kFloatExact},
        {"FADD -A |B|", {alu(0x5c58).bits(48, 1, 1).bits(49, 1, 1)},
         [](U a, U b, U) { return fu(-fa(a) + std::fabs(fa(b))); }, kFloatExact},
        {"FADD |A| -B sat", {alu(0x5c58).bits(46, 1, 1).bits(45, 1, 1).bits(50, 1, 1)},
         [](U a, U b, U) { return fu(sat(std::fabs(fa(a)) - fa(b))); }, kFloatExact},
        {"FADD imm", {alu_imm(0x3858, 0x3fc00)}, [](U a, U, U) { return fu(fa(a) + 1.5f); }, kFloatExact},
        {"FADD32I -A", {asm_top(0x0800).rd(5).ra(2).bits(20, 32, fu(0.75f)).bits(56, 1, 1)},
         [](U a, U, U) { return fu(-fa(a) + 0.75f); }, kFloatExact},
        {"FMUL", {alu(0x5c68)}, [](U a, U b, U) { return fu(fa(a) * fa(b)); }, kFloatExact},
        {"FMUL -B * 0.25", {alu(0x5c68).bits(48, 1, 1).bits(41, 3, 2)},
         [](U a, U b, U) { return fu(fa(a) * -fa(b) * 0.25f); }, kFloatExact},
        {"FMUL FMZ", {alu(0x5c68).bits(44, 2, 2)},
         [](U a, U b, U) { return fa(a) == 0.0f || fa(b) == 0.0f ? 0u : fu(fa(a) * fa(b)); }, kFloatExact},
        {"FMUL32I FMZ by 0", {asm_top(0x1e00).rd(5).ra(2).bits(20, 32, 0x80000000u).bits(53, 2, 2)},
         [](U, U, U) { return 0u; }, kFloatExact},
        {"FMUL32I sat", {asm_top(0x1e00).rd(5).ra(2).bits(20, 32, fu(3.0f)).bits(55, 1, 1)},
         [](U a, U, U) { return fu(sat(fa(a) * 3.0f)); }, kFloatExact},
        {"FFMA", {alu(0x5980).rc(4)}, [](U a, U b, U c) { return fu(std::fmaf(fa(a), fa(b), fa(c))); }, kFloatExact,
         [](U a, U b, U c) { return unfused(fa(a), fa(b), fa(c)); }},
        {"FFMA -B -C", {alu(0x5980).rc(4).bits(48, 2, 3)},
         [](U a, U b, U c) { return fu(std::fmaf(fa(a), -fa(b), -fa(c))); }, kFloatExact,
         [](U a, U b, U c) { return unfused(fa(a), -fa(b), -fa(c)); }},
        {"FFMA FMZ", {alu(0x5980).rc(4).bits(53, 2, 2)},
         [](U a, U b, U c) { return fa(a) == 0.0f || fa(b) == 0.0f ? c : fu(std::fmaf(fa(a), fa(b), fa(c))); }, kFloatExact,
         [](U a, U b, U c) { return fa(a) == 0.0f || fa(b) == 0.0f ? c : unfused(fa(a), fa(b), fa(c)); }},
        {"FFMA imm", {alu_imm(0x3280, 0x40000).rc(4)},
         [](U a, U, U c) { return fu(std::fmaf(fa(a), 2.0f, fa(c))); }, kFloatExact},
        {"FFMA32I", {asm_top(0x0c00).rd(5).ra(2).bits(20, 32, fu(-3.0f))},
         [](U a, U, U c) { return fu(std::fmaf(fa(a), -3.0f, fa(c))); }, kFloatExact,
         [](U a, U, U c) { return unfused(fa(a), -3.0f, fa(c)); }},
        {"FMNMX min", {alu(0x5c60).bits(39, 3, 7)}, [](U a, U b, U) { return fu(nv_min(fa(a), fa(b))); }, kFloatExact},
        {"FMNMX max", {alu(0x5c60).bits(39, 3, 7).bits(42, 1, 1)},
         [](U a, U b, U) { return fu(nv_max(fa(a), fa(b))); }, kFloatExact},
        {"RRO", {alu(0x5c90).bits(45, 1, 1)}, [](U, U b, U) { return fu(-fa(b)); }, kFloatExact},
        {"FSWZADD", {alu(0x50f8).bits(28, 8, 0x1b)}, [](U a, U b, U) { return fu(fa(a) + fa(b)); }, kFloatExact},
        {"FCMP lt", {alu(0x5ba0).rc(4).bits(48, 4, 1)}, [](U a, U b, U c) { return fa(c) < 0.0f ? a : b; }},
        {"FSET gt 1.0", {alu(0x5800).bits(48, 4, 4).bits(39, 3, 7).bits(52, 1, 1)},
         [](U a, U b, U) { return fa(a) > fa(b) ? 0x3f800000u : 0u; }},
        {"FSET ne mask", {alu(0x5800).bits(48, 4, 5).bits(39, 3, 7)},
         [](U a, U b, U) { return fcmp(5, fa(a), fa(b)) ? ~0u : 0u; }},
    };
    // Every compare test, into p0 and its complement p1.
    static const char* const kNames[16] = {"FSETP 0", "FSETP 1", "FSETP 2", "FSETP 3", "FSETP 4", "FSETP 5",
                                           "FSETP 6", "FSETP 7", "FSETP 8", "FSETP 9", "FSETP 10", "FSETP 11",
                                           "FSETP 12", "FSETP 13", "FSETP 14", "FSETP 15"};
    // Each test writes p0 and its complement p1, which alu_p2r reads back: 1 means the test held
    // and 2 means it did not.
    for (U t = 0; t < 16; t++)
        cases.push_back({kNames[t], {alu(0x5bb0).bits(48, 4, t).bits(3, 3, 0).bits(0, 3, 1).bits(39, 3, 7), alu_p2r()},
                         [t](U a, U b, U) { return fcmp(t, fa(a), fa(b)) ? 1u : 2u; }});
    // Two dispatches: lavapipe's compile of all of them at once outlasts the wait.
    std::vector<AluCase> compares(cases.begin() + 22, cases.end());
    // The hard-coded 22 must match the fixed case list above; adding a fixed case means changing
    // both uses.
    cases.resize(22);
    alu_run(cases, float_operands());
    alu_run(compares, float_operands());
}

// The variable must be set before alu_run translates the programs, and is removed afterwards so
// later tests get the rule again.
TEST(TranslatorFloatExec, MultiplyByZeroSwitchedOff) {
    // With the rule switched off a zero factor times infinity is NaN again.
    setenv("QUINTREL_NO_FMZ", "1", 1);
    // Both models are plain IEEE arithmetic, so a zero times an infinity yields NaN and a zero
    // factor no longer returns C.
    std::vector<AluCase> cases = {
        {"FMUL FMZ off", {alu(0x5c68).bits(44, 2, 2)}, [](U a, U b, U) { return fu(fa(a) * fa(b)); }, kFloatExact},
        {"FFMA FMZ off", {alu(0x5980).rc(4).bits(53, 2, 2)},
         [](U a, U b, U c) { return fu(std::fmaf(fa(a), fa(b), fa(c))); }, kFloatExact,
         [](U a, U b, U c) { return unfused(fa(a), fa(b), fa(c)); }},
    };
    alu_run(cases, float_operands());
    unsetenv("QUINTREL_NO_FMZ");
}

// The mapper gives positive operands from 0.01 to about 100.01, keeping lg2, rsq and rcp finite.
TEST(TranslatorFloatExec, MultifunctionUnitWithinTolerance) {
    AluOperands ops = alu_operands({fu(1.0f), fu(0.5f), fu(2.0f), fu(4.0f), fu(0.25f), fu(3.0f), fu(10.0f)},
                                   [](U r) { return fu(0.01f + (float)(r % 100000) / 1000.0f); });
    // Builds the multifunction-unit word with its function selector in the 4 bits at bit 20.
    auto mufu = [](U fn) { return alu(0x5080).bits(20, 4, fn); };
    std::vector<AluCase> cases = {
        {"MUFU cos", {mufu(0)}, [](U a, U, U) { return fu(std::cos(fa(a))); }, kTolerance},
        {"MUFU sin", {mufu(1)}, [](U a, U, U) { return fu(std::sin(fa(a))); }, kTolerance},
        {"MUFU ex2", {mufu(2)}, [](U a, U, U) { return fu(std::exp2(std::fmin(fa(a), 60.0f))); }, kTolerance},
        {"MUFU lg2", {mufu(3)}, [](U a, U, U) { return fu(std::log2(fa(a))); }, kTolerance},
        {"MUFU rcp", {mufu(4)}, [](U a, U, U) { return fu(1.0f / fa(a)); }, kTolerance},
        {"MUFU rsq", {mufu(5)}, [](U a, U, U) { return fu(1.0f / std::sqrt(fa(a))); }, kTolerance},
        {"MUFU sqrt -|A|", {mufu(8).bits(46, 1, 1)}, [](U a, U, U) { return fu(std::sqrt(std::fabs(fa(a)))); }, kTolerance},
    };
    // Clamps A to at most 60 in every lane, matching the ex2 model's fmin, so 2^A stays finite for
    // all cases sharing these operands.
    for (U l = 0; l < kAluLanes; l++) ops.a[l] = fu(std::fmin(fa(ops.a[l]), 60.0f));
    // Runs with a tolerance of 2e-5 in place of exact comparison.
    alu_run(cases, ops, 2e-5f);
}

// Half-pair models compute in float from the unpacked halves and round to half once in hpack,
// which matches per-lane half arithmetic with a single rounding.
TEST(TranslatorFloatExec, HalfPairs) {
    std::vector<AluCase> cases = {
        {"HADD2", {alu(0x5d10)}, [](U a, U b, U c) {
             // Passes c as the old destination; mode 0 overwrites both halves, so c does not
             // affect the result.
             H2 x = hx(a, 0), y = hx(b, 0); return hpack({x.x + y.x, x.y + y.y}, 0, c); }, kHalfPairExact},
        {"HADD2 -B sel hi/lo merge 2", {alu(0x5d10).bits(31, 1, 1).bits(47, 2, 3).bits(28, 2, 2).bits(49, 2, 2)},
         [](U a, U b, U c) { H2 x = hx(a, 3), y = hx(b, 2); return hpack({x.x - y.x, x.y - y.y}, 2, c); }, kHalfPairExact},
        {"HMUL2 -A |B| sat", {alu(0x5d08).bits(31, 1, 1).bits(30, 1, 1).bits(32, 1, 1)},
         [](U a, U b, U c) { H2 x = hx(a, 0), y = hx(b, 0);
             // Saturates each lane before packing, so a negative product becomes +0 in both
             // halves.
             return hpack({sat(-x.x * std::fabs(y.x)), sat(-x.y * std::fabs(y.y))}, 0, c); }, kHalfPairExact},
        {"HMUL2 f32 merge 1", {alu(0x5d08).bits(28, 2, 1).bits(49, 2, 1)},
         [](U a, U b, U c) { H2 x = hx(a, 0); return hpack({x.x * fa(b), x.y * fa(b)}, 1, c); }, kFloatExact},
        {"HADD2 32I", {asm_top(0x2c00).rd(5).ra(2).bits(20, 32, f2h(0.5f) | f2h(-1.0f) << 16)},
         [](U a, U, U c) { H2 x = hx(a, 0); return hpack({x.x + 0.5f, x.y - 1.0f}, 0, c); }, kHalfPairExact},
        {"HMUL2 imm", {asm_top(0x7800).rd(5).ra(2).bits(20, 10, f2h(2.0f) >> 6).bits(30, 9, f2h(3.0f) >> 6)},
         [](U a, U, U c) { H2 x = hx(a, 0); return hpack({x.x * 2.0f, x.y * 3.0f}, 0, c); }, kHalfPairExact},
        {"HFMA2", {alu(0x5d00).rc(4)},
         [](U a, U b, U c) { H2 x = hx(a, 0), y = hx(b, 0), z = hx(c, 0);
             // The fused model rounds twice, first to float in fmaf and then to half in hpack.
             return hpack({std::fmaf(x.x, y.x, z.x), std::fmaf(x.y, y.y, z.y)}, 0, c); }, kHalfPairExact,
         [](U a, U b, U c) { H2 x = hx(a, 0), y = hx(b, 0), z = hx(c, 0);
             // Passes the unfused float result through fa so hpack sees the product-rounded value.
             return hpack({fa(unfused(x.x, y.x, z.x)), fa(unfused(x.y, y.y, z.y))}, 0, c); }},
        {"HFMA2 -C merge 3", {alu(0x5d00).rc(4).bits(30, 1, 1).bits(49, 2, 3)},
         [](U a, U b, U c) { H2 x = hx(a, 0), y = hx(b, 0), z = hx(c, 0);
             // Mode 3 keeps the low half of the old register and replaces only the high half.
             return hpack({std::fmaf(x.x, y.x, -z.x), std::fmaf(x.y, y.y, -z.y)}, 3, c); }, kHalfPairExact,
         [](U a, U b, U c) { H2 x = hx(a, 0), y = hx(b, 0), z = hx(c, 0);
             // This is the unfused counterpart of the merge-3 model, with the same negated C.
             return hpack({fa(unfused(x.x, y.x, -z.x)), fa(unfused(x.y, y.y, -z.y))}, 3, c); }},
        {"HFMA2 32I (C is the old Rd)", {asm_top(0x2800).rd(5).ra(2).bits(20, 32, f2h(2.0f) | f2h(0.5f) << 16)},
         [](U a, U, U c) { H2 x = hx(a, 0), z = hx(c, 0);
             // C is the old destination register, read as a half pair.
             return hpack({std::fmaf(x.x, 2.0f, z.x), std::fmaf(x.y, 0.5f, z.y)}, 0, c); }, kHalfPairExact,
         [](U a, U, U c) { H2 x = hx(a, 0), z = hx(c, 0);
             return hpack({fa(unfused(x.x, 2.0f, z.x)), fa(unfused(x.y, 0.5f, z.y))}, 0, c); }},
        {"HSETP2 lt", {alu(0x5d20).bits(35, 4, 1).bits(3, 3, 0).bits(0, 3, 1).bits(39, 3, 7), alu_p2r()},
         [](U a, U b, U) { H2 x = hx(a, 0), y = hx(b, 0); return (x.x < y.x ? 1u : 0u) | (x.y < y.y ? 2u : 0u); }},
        {"HSETP2 ne and-both", {alu(0x5d20).bits(35, 4, 13).bits(49, 1, 1).bits(3, 3, 0).bits(0, 3, 1).bits(39, 3, 7), alu_p2r()},
         [](U a, U b, U) { H2 x = hx(a, 0), y = hx(b, 0);
             // Both lanes must pass the test; p1 gets the complement of the combined result.
             bool l = fcmp(13, x.x, y.x) && fcmp(13, x.y, y.y); return (l ? 1u : 0u) | (!l ? 2u : 0u); }},
        {"HSET2 ge", {alu(0x5d18).bits(35, 4, 6).bits(39, 3, 7)},
         [](U a, U b, U) { H2 x = hx(a, 0), y = hx(b, 0); return (x.x >= y.x ? 0xffffu : 0u) | (x.y >= y.y ? 0xffff0000u : 0u); }},
        {"HSET2 eq 1.0", {alu(0x5d18).bits(35, 4, 2).bits(39, 3, 7).bits(49, 1, 1)},
         [](U a, U b, U) { H2 x = hx(a, 0), y = hx(b, 0); return (x.x == y.x ? 0x3c00u : 0u) | (x.y == y.y ? 0x3c000000u : 0u); }},
    };
    // All half cases share one dispatch over half_operands.
    alu_run(cases, half_operands());
}
