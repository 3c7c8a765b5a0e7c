// Number conversions: F2I, I2F, F2F and I2I, with their clamps.
#include <cstdio>

#include "nvn/translator/translator_state.h"

namespace {
// Indexed by the two-bit rounding field at bits 39-40.
const char* const kRound[4] = {"rint", "floor", "ceil", "trunc"};

// abs (bit 49) and neg (bit 45) around a value. out: 400 bytes.
const char* sign_mods(uint64_t w, const char* v, char* out) {
    // Bits 49 (abs) and 45 (neg) apply to every conversion. When both are set, abs comes first and
    // the result is negated.
    bool abs = shader_bits(w, 49, 1), neg = shader_bits(w, 45, 1);
    if (abs && neg) snprintf(out, 400, "(-abs(%s))", v);
    else if (abs) snprintf(out, 400, "abs(%s)", v);
    else if (neg) snprintf(out, 400, "(-%s)", v);
    else snprintf(out, 400, "%s", v);
    return out;
}

// The float source of F2I and F2F: a half of operand B or the single word.
// An immediate B is a float (the top 20 bits of the word).
const char* float_source(TranslatorState* s, uint64_t w, char* out) {
    char b[96], v[200];
    shader_emit_operand_b(s, w, true, b);
    // Size field 1 at bits 10-11 means a half source, and bit 41 picks the upper half (shift 16)
    // or the lower half (shift 0).
    if (shader_bits(w, 10, 2) == 1) snprintf(v, sizeof v, "h2f((%s >> %uu) & 0xFFFFu)", b, shader_bits(w, 41, 1) ? 16u : 0u);
    else snprintf(v, sizeof v, "as_type<float>(%s)", b);
    return sign_mods(w, v, out);
}

// The integer source of I2F and I2I (an int expression, or uint for an
// unsigned 32-bit I2F source). i2i: the I2I spelling of the sub-word forms.
const char* int_source(TranslatorState* s, uint64_t w, bool i2i, char* out) {
    char b[96];
    shader_emit_operand_b(s, w, false, b);
    bool sgn = shader_bits(w, 13, 1);
    // Bits 41-42 pick the byte where the sub-word starts. For example, selector 2 shifts by 16.
    int shift = 8 * (int)shader_bits(w, 41, 2);
    switch (shader_bits(w, 10, 2)) {
    case 1:
        // The short or char cast sign-extends. For example, 0xff80 read as a signed 16-bit value
        // becomes -128, while unsigned it stays 65408.
        if (i2i) snprintf(out, 200, sgn ? "int(short((%s >> %d) & 0xFFFFu))" : "int((%s >> %d) & 0xFFFFu)", b, shift);
        else snprintf(out, 200, sgn ? "int(short((%s >> %d) & 0xFFFF))" : "((%s >> %d) & 0xFFFFu)", b, shift);
        break;
    case 0:
        if (i2i) snprintf(out, 200, sgn ? "int(char((%s >> %d) & 0xFFu))" : "int((%s >> %d) & 0xFFu)", b, shift);
        else snprintf(out, 200, sgn ? "int(char((%s >> %d) & 0xFF))" : "((%s >> %d) & 0xFFu)", b, shift);
        break;
    default:
        // An unsigned 32-bit I2F source stays uint, so float() converts 0xffffffff to about 4.29e9
        // rather than -1.
        snprintf(out, 200, i2i || sgn ? "int(%s)" : "%s", b);
        break;
    }
    return out;
}

void decode_f2i(TranslatorState* s, uint64_t w) {
    char src[400], e[1200];
    float_source(s, w, src);
    const char* fn = kRound[shader_bits(w, 39, 2)];
    bool sgn = shader_bits(w, 12, 1);
    const char* fmt;
    // The upper clamp bounds are the largest floats below 2^31 and 2^32, so the integer cast
    // cannot overflow. Destination size 1 clamps to the 16-bit range instead.
    if (shader_bits(w, 8, 2) == 1)
        fmt = sgn ? "uint(int(clamp(%s(%s), -32768.0f, 32767.0f)))" : "uint(clamp(%s(%s), 0.0f, 65535.0f))";
    else
        fmt = sgn ? "uint(int(clamp(%s(%s), -2147483648.0f, 2147483520.0f)))" : "uint(clamp(%s(%s), 0.0f, 4294967040.0f))";
    char conv[700];
    snprintf(conv, sizeof conv, fmt, fn, src);
    // NaN converts to 0 (clamp alone leaves it undefined).
    snprintf(e, sizeof e, "(isnan(%s) ? 0u : %s)", src, conv);
    shader_emit_result(s, shader_bits(w, 0, 8), e);
}

void decode_i2f(TranslatorState* s, uint64_t w) {
    char src[200], f[220], v[400], e[500];
    int_source(s, w, false, src);
    snprintf(f, sizeof f, "float(%s)", src);
    sign_mods(w, f, v);
    // A 16-bit destination packs the value into the low half, with zero in the upper half.
    snprintf(e, sizeof e, shader_bits(w, 8, 2) == 1 ? "(packHalf2x16(vec2(%s, 0.0f)))" : "as_type<uint>(%s)", v);
    shader_emit_result(s, shader_bits(w, 0, 8), e);
}

void decode_f2f(TranslatorState* s, uint64_t w) {
    char src[400], v[420], e[500];
    float_source(s, w, src);
    // Bit 42 enables rounding with the mode from bits 39-40; without it, the value passes through
    // unrounded.
    if (shader_bits(w, 42, 1)) snprintf(v, sizeof v, "%s(%s)", kRound[shader_bits(w, 39, 2)], src);
    else snprintf(v, sizeof v, "%s", src);
    bool sat = shader_bits(w, 50, 1);
    if (shader_bits(w, 8, 2) == 1)
        snprintf(e, sizeof e, sat ? "(packHalf2x16(vec2(saturate(%s), 0.0f)))" : "(packHalf2x16(vec2(%s, 0.0f)))", v);
    else
        snprintf(e, sizeof e, sat ? "as_type<uint>(saturate(%s))" : "as_type<uint>(%s)", v);
    shader_emit_result(s, shader_bits(w, 0, 8), e);
}
}  // namespace

bool shader_decode_convert(TranslatorState* s, uint64_t w) {
    // Each conversion is recognised in its three operand forms through shader_three_forms; a word
    // matching none returns false so the decoder can try later families.
    if (shader_three_forms(w, 0x5cb0, 0xfff8)) decode_f2i(s, w);
    else if (shader_three_forms(w, 0x5cb8, 0xfff8)) decode_i2f(s, w);
    else if (shader_three_forms(w, 0x5ca8, 0xfff8)) decode_f2f(s, w);
    else return false;
    return true;
}

bool shader_decode_i2i(TranslatorState* s, uint64_t w) {
    if (!shader_three_forms(w, 0x5ce0, 0xfff8)) return false;
    char src[200], v[400], e[500];
    int_source(s, w, true, src);
    sign_mods(w, src, v);
    bool sat = shader_bits(w, 50, 1), sgn = shader_bits(w, 12, 1);
    // A sub-word destination is masked when not saturating and clamped when saturating. For
    // example, 300 into an unsigned byte gives 44 masked and 255 saturated.
    switch (shader_bits(w, 8, 2)) {
    case 1:
        snprintf(e, sizeof e, !sat ? "(uint(%s) & 0xFFFFu)" : sgn ? "uint(clamp(%s, -32768, 32767))" : "uint(clamp(%s, 0, 65535))", v);
        break;
    case 0:
        snprintf(e, sizeof e, !sat ? "(uint(%s) & 0xFFu)" : sgn ? "uint(clamp(%s, -128, 127))" : "uint(clamp(%s, 0, 255))", v);
        break;
    default:
        snprintf(e, sizeof e, "uint(%s)", v);
        break;
    }
    shader_emit_result(s, shader_bits(w, 0, 8), e);
    // Bit 47 also sets the zero and sign condition flags from the converted value, and marks the
    // condition codes as used so they get declared.
    if (shader_bits(w, 47, 1)) {
        s->uses_cc = 1;
        text_append(&s->body, "    { uint ccv = %s; ccz = ccv == 0u; ccs = int(ccv) < 0; }\n", e);
    }
    return true;
}
