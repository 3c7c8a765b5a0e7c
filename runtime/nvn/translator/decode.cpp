// The instruction decoder: the predicate guard, the ordered table of
// encodings, and the control-flow instructions of the switch frame.
//
// The switch frame keeps three 16-entry stacks (ssy, pbk, pcnt). Their pushes
// and pops are checked in the text: a push onto a full stack is dropped and a
// pop from an empty one ends the program, so the GLSL never indexes them out
// of bounds.
#include <cstdio>
#include <cstdlib>

#include "nvn/translator/translator_state.h"
#include "platform/env_settings.h"

namespace {
using Decoder = void (*)(TranslatorState* s, uint64_t w, uint32_t pc);
using Matcher = bool (*)(uint64_t w, int32_t stage);
// A family that answers itself whether the word is one of its instructions
// (and then has appended its text).
using Family = bool (*)(TranslatorState* s, uint64_t w);

struct Encoding {
    uint16_t mask;
    uint16_t value;
    Matcher match;  // when set, decides instead of mask and value
    Decoder decode;
    Family family;  // when set, tried in place of the three above
};

uint32_t top16(uint64_t w) { return (uint32_t)(w >> 48); }

void append_target(TranslatorState* s, const char* fmt, uint64_t w, uint32_t pc) {
    text_append(&s->body, fmt, (uint32_t)shader_branch_target(w, pc));
}

void decode_kil(TranslatorState* s, uint64_t, uint32_t) {
    s->result->uses_discard = 1;
    if (env_get("QUINTREL_NO_DISCARD")) return;
    text_append(&s->body, s->stage == kShaderStageFragment ? "    discard;\n" : "    /* kil */\n");
}

void decode_exit(TranslatorState* s, uint64_t, uint32_t) {
    text_append(&s->body, s->has_targets ? "    exit_now = true; break;\n" : "    break;\n");
}

void decode_bra(TranslatorState* s, uint64_t w, uint32_t pc) {
    append_target(s, "    pc = %uu; continue;\n", w, pc);
}
void decode_ssy(TranslatorState* s, uint64_t w, uint32_t pc) {
    append_target(s, "    if (ssy_n < 16u) ssy[ssy_n++] = %uu;\n", w, pc);
}
void decode_pbk(TranslatorState* s, uint64_t w, uint32_t pc) {
    append_target(s, "    if (pbk_n < 16u) pbk[pbk_n++] = %uu;\n", w, pc);
}
void decode_pcnt(TranslatorState* s, uint64_t w, uint32_t pc) {
    append_target(s, "    if (pcnt_n < 16u) pcnt[pcnt_n++] = %uu;\n", w, pc);
}
void decode_sync(TranslatorState* s, uint64_t, uint32_t) {
    text_append(&s->body, "    if (ssy_n == 0u) { exit_now = true; break; } pc = ssy[--ssy_n]; continue;\n");
}
void decode_brk(TranslatorState* s, uint64_t, uint32_t) {
    text_append(&s->body, "    if (pbk_n == 0u) { exit_now = true; break; } pc = pbk[--pbk_n]; continue;\n");
}
void decode_cont(TranslatorState* s, uint64_t, uint32_t) {
    // The entry stays on its stack.
    text_append(&s->body, "    if (pcnt_n == 0u) { exit_now = true; break; } pc = pcnt[pcnt_n - 1u]; continue;\n");
}

void decode_brx(TranslatorState* s, uint64_t w, uint32_t pc) {
    char ra[8];
    int64_t offset = (int64_t)((w >> 20) & 0xffffff);
    if (offset & 0x800000) offset -= 0x1000000;
    text_append(&s->body,
                "    { uint t = %uu + %s + 0x%08xu; if (((t >> 3) & 3u) == 0u) t += 8u; pc = t; continue; }\n",
                pc + 8, shader_reg(s, (w >> 8) & 0xff, ra), (uint32_t)offset);
}

void decode_nothing(TranslatorState*, uint64_t, uint32_t) {}

void decode_tex(TranslatorState* s, uint64_t w, uint32_t) { shader_emit_tex(s, w, false); }
void decode_tex_b(TranslatorState* s, uint64_t w, uint32_t) { shader_emit_tex(s, w, true); }
void decode_texs(TranslatorState* s, uint64_t w, uint32_t) { shader_emit_texs(s, w, false); }
void decode_tlds(TranslatorState* s, uint64_t w, uint32_t) { shader_emit_texs(s, w, true); }
void decode_tld4(TranslatorState* s, uint64_t w, uint32_t) { shader_emit_tld4(s, w); }
void decode_tmml(TranslatorState* s, uint64_t w, uint32_t) { shader_emit_tmml(s, w); }
bool decode_float(TranslatorState* s, uint64_t w) { return shader_decode_float(s, w, s->pc); }
bool decode_half(TranslatorState* s, uint64_t w) { return shader_emit_half_op(s, w) != 0; }

bool match_bra(uint64_t w, int32_t) { return (top16(w) & 0xfff0) == 0xe240 && !(w & 0x20); }
bool match_ipa(uint64_t w, int32_t) {
    return (w >> 56) == 0xe0 && (((w >> 38) & 1) || ((w >> 8) & 0xff) == 0xff);
}

// Tested in this order; the first match decides. Where encodings overlap the
// order is what makes them right (the geometry-only cases, for instance, come
// before every other case of the same bits).
const Encoding kEncodings[] = {
    {0xfff0, 0xe330, nullptr, decode_kil},
    {0xfff0, 0xe300, nullptr, decode_exit},
    {0, 0, match_bra, decode_bra},
    {0xfff0, 0xe290, nullptr, decode_ssy},
    {0xfff0, 0xe2a0, nullptr, decode_pbk},
    {0xfff0, 0xe2b0, nullptr, decode_pcnt},
    {0xfff8, 0xf0f8, nullptr, decode_sync},
    {0xfff0, 0xe350, nullptr, decode_cont},
    {0xfff0, 0xe340, nullptr, decode_brk},
    {0xfff8, 0xef98, nullptr, decode_nothing},  // MEMBAR
    {0xfff8, 0xf0f0, nullptr, decode_nothing},  // DEPBAR
    {0xfff8, 0x50b0, nullptr, decode_nothing},  // NOP
    {0, 0, match_ipa, shader_decode_ipa},
    {0xfff8, 0xef90, nullptr, shader_decode_ldc},
    {0xfff8, 0xeff0, nullptr, shader_decode_ast},
    {0xfff8, 0xefd8, nullptr, shader_decode_ald},
    {0xf600, 0xd200, nullptr, decode_tlds},
    {0xf600, 0xd000, nullptr, decode_texs},
    {0, 0, nullptr, nullptr, shader_decode_geometry},
    {0xfff8, 0xdf58, nullptr, decode_tmml},
    {0xfc00, 0xc800, nullptr, decode_tld4},
    {0xfc38, 0xc038, nullptr, decode_tex},
    {0xfff8, 0xdeb8, nullptr, decode_tex_b},
    {0xfff8, 0xdf48, nullptr, shader_decode_txq},
    {0, 0, nullptr, nullptr, decode_float},  // RRO and MUFU first; FSWZADD overlaps nothing before it
    {0, 0, nullptr, nullptr, shader_decode_move},
    {0, 0, nullptr, nullptr, shader_decode_convert},
    {0, 0, nullptr, nullptr, shader_decode_integer},
    {0xfff8, 0xf0c8, nullptr, shader_decode_s2r},
    {0, 0, nullptr, nullptr, shader_decode_pset},
    {0, 0, nullptr, nullptr, shader_decode_integer_late},
    {0, 0, nullptr, nullptr, shader_decode_i2i},
    {0, 0, nullptr, nullptr, shader_decode_permute_shift},
    {0xfff8, 0xeed0, nullptr, shader_decode_gmem},
    {0xfff8, 0xeed8, nullptr, shader_decode_gmem},
    {0, 0, nullptr, nullptr, decode_half},
    {0, 0, nullptr, nullptr, shader_decode_icmp},
    {0xfff8, 0xef10, nullptr, shader_decode_shfl},
    {0xfff8, 0xef40, nullptr, shader_decode_lmem},
    {0xfff8, 0xef50, nullptr, shader_decode_lmem},
    {0, 0, nullptr, nullptr, shader_decode_r2p_p2r},
    {0xfff0, 0xe250, nullptr, decode_brx},
    {0, 0, nullptr, nullptr, shader_decode_cc},
};

bool never_guarded(uint64_t w) {
    uint32_t op = top16(w) & 0xfff0;
    return op == 0xe290 || op == 0xe2a0 || op == 0xe2b0;
}
}  // namespace

const char* shader_reg(TranslatorState* s, uint32_t reg, char* buf) {
    if (reg >= 255) return "0u";
    s->reg_used[reg] = 1;
    snprintf(buf, 8, "r%u", reg);
    return buf;
}

const char* shader_pred(TranslatorState* s, uint32_t pred, bool negated, char* buf) {
    if (pred == 7) return negated ? "false" : "true";
    s->pred_used[pred] = 1;
    snprintf(buf, 8, "%sp%u", negated ? "!" : "", pred);
    return buf;
}

void translate_instruction(TranslatorState* s, uint64_t w, uint32_t pc) {
    uint32_t pred = (w >> 16) & 7;
    bool negated = (w >> 19) & 1;
    bool guarded = false;
    if (!never_guarded(w)) {
        if (pred == 7 && negated) return;
        if (pred != 7) {
            char buf[8];
            text_append(&s->body, "  if (%s) {\n", shader_pred(s, pred, negated, buf));
            guarded = true;
        }
    }
    bool found = false;
    s->pc = pc;
    for (const Encoding& e : kEncodings) {
        if (e.family) {
            found = e.family(s, w);
        } else if (e.match ? e.match(w, s->stage) : (top16(w) & e.mask) == e.value) {
            e.decode(s, w, pc);
            found = true;
        }
        if (found) break;
    }
    if (!found) {
        translator_error(s, "unknown instruction %016llx at %#x", (unsigned long long)w, pc);
    }
    if (guarded) text_append(&s->body, "  }\n");
}
