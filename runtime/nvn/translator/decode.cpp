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

namespace {
using Decoder = void (*)(TranslatorState* s, uint64_t w, uint32_t pc);
using Matcher = bool (*)(uint64_t w, int32_t stage);

struct Encoding {
    uint16_t mask;
    uint16_t value;
    Matcher match;  // when set, decides instead of mask and value
    Decoder decode;
};

uint32_t top16(uint64_t w) { return (uint32_t)(w >> 48); }

void append_target(TranslatorState* s, const char* fmt, uint64_t w, uint32_t pc) {
    text_append(&s->body, fmt, (uint32_t)shader_branch_target(w, pc));
}

void decode_kil(TranslatorState* s, uint64_t, uint32_t) {
    s->result->uses_discard = 1;
    if (getenv("QUINTREL_NO_DISCARD")) return;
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
    {0xfff0, 0xe250, nullptr, decode_brx},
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
    const Encoding* found = nullptr;
    for (const Encoding& e : kEncodings) {
        if (e.match ? e.match(w, s->stage) : (top16(w) & e.mask) == e.value) {
            found = &e;
            break;
        }
    }
    if (found) {
        found->decode(s, w, pc);
    } else {
        translator_error(s, "unknown instruction %016llx at %#x", (unsigned long long)w, pc);
    }
    if (guarded) text_append(&s->body, "  }\n");
}
