// Attribute loads and stores, constant-buffer words and the operand forms of
// ALU instructions, with the bookkeeping that lets the GLSL output declare
// exactly what the program names.
#include <cstdio>

#include "nvn/translator/translator_state.h"

namespace {
// Register 255 reads as the constant 0u in shader_reg, and every emitter here skips a destination
// of kRZ or above, so writes to it produce no text.
constexpr uint32_t kRZ = 255;

// Generic attributes fill 0x80 to 0x27f: 32 slots of 16 bytes, so the slot number n is 0 to 31 and
// always fits one bit of the 32-bit input and output masks.
bool is_generic(uint32_t addr) { return addr >= 0x80 && addr < 0x280; }
// Position takes the 16 bytes just below the generic slots, one 4-byte word per component.
bool is_position(uint32_t addr) { return addr >= 0x70 && addr < 0x80; }

// Text of an attribute read (no destination yet), into out (128 bytes).
void attr_read_text(TranslatorState* s, uint32_t addr, char* out) {
    // Address bits 2-3 pick the component and bits 4 and up the slot. For example, 0x94 gives c =
    // 1 and n = 1. For an address outside the generic range n is meaningless, and it is only used
    // after is_generic has passed.
    uint32_t c = (addr >> 2) & 3;
    uint32_t n = (addr - 0x80) >> 4;
    const ShaderTranslateOptions* o = s->options;
    switch (s->stage) {
    case kShaderStageVertex:
        if (is_generic(addr)) {
            s->input_mask |= 1u << n;
            snprintf(out, 128, "as_type<uint>(in.a%u[%u])", n, c);
            return;
        }
        if (addr == 0x2fc) { snprintf(out, 128, "vid"); return; }
        if (addr == 0x2f8) { snprintf(out, 128, "iid"); return; }
        break;
    case kShaderStageFragment:
        if (is_position(addr)) {
            if (c == 0 && o->flip_x) {
                s->uses_render_scale = 1;
                // With flip_x set, x is computed as rscale[65][0] minus the
                // offset-and-scale-corrected value, and the render-scale flag is set so the output
                // declares rscale.
                snprintf(out, 128, "as_type<uint>(rscale[65][0] - (in.pos[0] - rscale[0][2]) / rscale[0][0])");
            } else if (c <= 1) {
                s->uses_render_scale = 1;
                // For x and y, the offset in rscale[0][c+2] is subtracted and the result divided
                // by the scale in rscale[0][c]. For example, c = 1 gives (in.pos[1] -
                // rscale[0][3]) / rscale[0][1].
                snprintf(out, 128, "as_type<uint>((in.pos[%u] - rscale[0][%u]) / rscale[0][%u])", c, c + 2, c);
            } else {
                // The z and w components pass through unscaled.
                snprintf(out, 128, "as_type<uint>(in.pos[%u])", c);
            }
            return;
        }
        if (is_generic(addr)) {
            // Once the previous stage's outputs are known (a nonzero mask, or GLSL output), a slot
            // it does not write reads as a constant: 0 for x, y and z, and the bits of 1.0f for w.
            // Because input_mask is not set, the input is never declared.
            if ((o->previous_stage_outputs != 0 || o->glsl) && !((o->previous_stage_outputs >> n) & 1)) {
                snprintf(out, 128, c == 3 ? "0x3f800000u" : "0u");
                return;
            }
            s->input_mask |= 1u << n;
            // Mode 0 multiplies by in.pos.w. Mode 1 with a real multiplier register also
            // multiplies by that register. Any other mode, including the -1 that shader_decode_ipa
            // restores after its load, reads the varying as is.
            if (s->ipa_mode == 0) {
                snprintf(out, 128, "as_type<uint>(in.v%u[%u] * in.pos.w)", n, c);
            } else if (s->ipa_mode == 1 && s->ipa_multiplier_reg != kRZ) {
                char r[8];
                snprintf(out, 128, "as_type<uint>(in.v%u[%u] * in.pos.w * as_type<float>(%s))", n, c,
                         shader_reg(s, s->ipa_multiplier_reg, r));
            } else {
                snprintf(out, 128, "as_type<uint>(in.v%u[%u])", n, c);
            }
            return;
        }
        // A boolean system value is spelled as all ones for true and zero for false.
        if (addr == 0x3fc) { snprintf(out, 128, "(front_facing ? 0xFFFFFFFFu : 0u)"); return; }
        if (addr == 0x2e0 || addr == 0x2e4) {
            // Address bit 2 picks the coordinate: 0x2e0 reads point_coord[0] and 0x2e4 reads
            // point_coord[1].
            snprintf(out, 128, "as_type<uint>(point_coord[%u])", (addr >> 2) & 1);
            return;
        }
        break;
    case kShaderStageGeometry:
        if (is_position(addr)) { snprintf(out, 128, "as_type<uint>(vso.pos[%u])", c); return; }
        if (is_generic(addr)) {
            s->input_mask |= 1u << n;
            snprintf(out, 128, "as_type<uint>(vso.v%u[%u])", n, c);
            return;
        }
        break;
    default:
        break;
    }
    // An address no stage handles reads as zero, with the address left in a comment; the
    // translation does not fail.
    snprintf(out, 128, "0u /* attr %#x */", addr);
}

// Records a read of bank at byte offset; false (and a failed translation) for
// a bank the records do not hold.
bool record_cbuf(TranslatorState* s, uint32_t bank, int64_t offset) {
    // Banks at or above kShaderCbufBanks have no record slot, so the read fails the translation
    // rather than indexing past the arrays.
    if (bank >= kShaderCbufBanks) {
        translator_error(s, "cbuf index out of range");
        return false;
    }
    ShaderTranslation* t = s->result;
    t->cbuf_mask |= 1u << bank;
    // A bank holds at most 64 KiB: a read near its end must not ask the
    // renderer for more (nor declare more rows than a uniform block may have).
    if ((int64_t)t->cbuf_bytes[bank] < offset + 16) {
        // The size needed to cover the 16-byte row at offset is rounded up to a multiple of 256,
        // and the recorded size only ever grows. For example, offset 0x204 gives 0x214 + 255,
        // which masks to 768 bytes.
        int64_t bytes = (offset + 16 + 255) & ~255ll;
        t->cbuf_bytes[bank] = (uint32_t)(bytes > kShaderCbufBankBytes ? kShaderCbufBankBytes : bytes);
    }
    return true;
}

// The constant-buffer form of an operand: bank bits 34-38, word bits 20-33.
const char* cbuf_operand(TranslatorState* s, uint64_t w, char* out) {
    // The word index is scaled to a byte offset, so word 3 reads byte 12 of the bank.
    uint32_t bank = (w >> 34) & 0x1f;
    uint32_t word = (w >> 20) & 0x3fff;
    return shader_emit_cbuf_ref(s, bank, 4ll * word, nullptr, out);
}
}  // namespace

// The read text is built before the destination check, so a load into RZ still records its input
// in input_mask and keeps it declared.
void shader_emit_attr_load(TranslatorState* s, uint32_t dest, uint32_t addr) {
    char text[128];
    attr_read_text(s, addr, text);
    if (dest >= kRZ) return;
    char r[8];
    text_append(&s->body, "    %s = %s;\n", shader_reg(s, dest, r), text);
}

// Stages other than vertex and geometry only record what was written (the slot mask and the
// point-size flag) and leave a comment in the text.
void shader_emit_attr_store(TranslatorState* s, uint32_t src, uint32_t addr) {
    char r[8];
    const char* value = shader_reg(s, src, r);
    uint32_t c = (addr >> 2) & 3;
    uint32_t n = (addr - 0x80) >> 4;
    if (s->stage != kShaderStageVertex && s->stage != kShaderStageGeometry) {
        if (is_generic(addr)) s->output_mask |= 1u << n;
        if (addr == 0x6c) s->result->writes_point_size = 1;
        text_append(&s->body, "    /* store attr %#x */\n", addr);
        return;
    }
    const char* block = s->stage == kShaderStageVertex ? "out" : "gout";
    if (is_position(addr)) {
        text_append(&s->body, "    %s.pos[%u] = as_type<float>(%s);\n", block, c, value);
    } else if (is_generic(addr)) {
        s->output_mask |= 1u << n;
        text_append(&s->body, "    %s.v%u[%u] = as_type<float>(%s);\n", block, n, c, value);
    } else if (addr == 0x6c) {
        if (s->stage == kShaderStageVertex) {
            s->result->writes_point_size = 1;
            text_append(&s->body, "    out.psize = as_type<float>(%s);\n", value);
        }
    } else {
        text_append(&s->body, "    /* store attr %#x */\n", addr);
    }
}

const char* shader_emit_cbuf_ref(TranslatorState* s, uint32_t bank, int64_t offset, const char* index,
                                 char* out) {
    // On a rejected bank, translator_error has already failed the translation; "0u" only keeps the
    // expression well formed.
    if (!record_cbuf(s, bank, offset)) {
        snprintf(out, 96, "0u");
        return out;
    }
    // An indexed read marks the bank as indexed and goes through cbr. The offset is cast to uint32
    // and added with unsigned wraparound, so an offset of -4 becomes 0xfffffffc and still
    // subtracts 4 from the index.
    if (index) {
        s->result->cbuf_indexed_mask |= 1u << bank;
        snprintf(out, 96, "cbr(%s%u, (%s) + %uu)", "cb", bank, index, (uint32_t)offset);
        return out;
    }
    // A direct read raises the bank's declared vec4 row count to cover its row. For example,
    // offset 0x24 is row 2, so the count becomes at least 3.
    if (offset >= 0 && (uint64_t)offset / 16 >= s->cbuf_direct_vec4[bank])
        s->cbuf_direct_vec4[bank] = (uint32_t)(offset / 16 + 1);
    // The byte offset splits into a vec4 row and a word within it. For example, 0x24 in bank 0
    // becomes cb0[2][1].
    snprintf(out, 96, "%s%u[%lld][%lld]", "cb", bank, (long long)(offset >> 4), (long long)((offset >> 2) & 3));
    return out;
}

const char* shader_emit_operand_b(TranslatorState* s, uint64_t w, bool is_float, char* out) {
    // The top four bits choose the B form: 4 is a constant-buffer word, 5 is a register, and every
    // other value is a 20-bit immediate.
    uint32_t form = (uint32_t)(w >> 60);
    if (form == 4) return cbuf_operand(s, w, out);
    if (form == 5) {
        char r[8];
        snprintf(out, 96, "%s", shader_reg(s, (w >> 20) & 0xff, r));
        return out;
    }
    // Bits 20-38 give the low 19 bits and bit 56 becomes bit 19. A float immediate is the top 20
    // bits of the word, so 0x3f800 becomes 0x3f800000. An integer immediate is sign-extended from
    // bit 19, so 0x80001 becomes 0xfff80001.
    uint32_t imm = (uint32_t)((w >> 20) & 0x7ffff) | (uint32_t)((w >> 56) & 1) << 19;
    uint32_t value = is_float ? imm << 12 : (imm & 0x80000 ? imm | 0xfff00000u : imm);
    snprintf(out, 96, "0x%08xu", value);
    return out;
}

// When bits 59-63 equal 0x0a and bits 56-58 are nonzero, the constant-buffer word is C and
// register rc is B. Otherwise B is decoded as usual and C is rc. Either way, C's text is returned
// and B's is stored through b_text.
const char* shader_emit_ffma_operands(TranslatorState* s, uint64_t w, char* c_out, const char** b_text,
                                      char* b_out) {
    uint32_t rc = (w >> 39) & 0xff;
    char r[8];
    if (((w >> 59) & 0x1f) == 0x0a && ((w >> 56) & 7) != 0) {
        snprintf(b_out, 96, "%s", shader_reg(s, rc, r));
        *b_text = b_out;
        return cbuf_operand(s, w, c_out);
    }
    *b_text = shader_emit_operand_b(s, w, true, b_out);
    snprintf(c_out, 96, "%s", shader_reg(s, rc, r));
    return c_out;
}

// The 16-bit offset is taken as signed only for an indexed read, so 0xfffc means -4 after a
// register but byte 65532 on its own.
void shader_decode_ldc(TranslatorState* s, uint64_t w, uint32_t) {
    uint32_t rd = w & 0xff, ra = (w >> 8) & 0xff;
    uint32_t bank = (w >> 36) & 0x1f;
    int64_t offset = (w >> 20) & 0xffff;
    char index[8];
    const char* index_text = nullptr;
    if (ra != kRZ) {
        if (offset >= 0x8000) offset -= 0x10000;
        index_text = shader_reg(s, ra, index);
    }
    // Size field 5 reads two consecutive words into rd and rd+1; every other size reads one word.
    uint32_t count = ((w >> 48) & 7) == 5 ? 2 : 1;
    // A 64-bit read indexed by its own destination loads the second word first.
    bool reverse = count == 2 && ra == rd;
    for (uint32_t step = 0; step < count; step++) {
        uint32_t k = reverse ? count - 1 - step : step;
        char text[96], r[8];
        shader_emit_cbuf_ref(s, bank, offset + 4 * k, index_text, text);
        // Destinations that run into RZ are dropped, but the read is still recorded.
        if (rd + k < kRZ) text_append(&s->body, "    %s = %s;\n", shader_reg(s, rd + k, r), text);
    }
    // An indexed read can reach any word, so the bank is declared at its full size whatever
    // offsets were recorded.
    if (index_text && bank < kShaderCbufBanks) s->result->cbuf_bytes[bank] = kShaderCbufBankBytes;
}

// An indexed ALD reports an error but still emits the unindexed loads. Bits 47-48 give one to four
// words, loaded from consecutive addresses into consecutive registers.
void shader_decode_ald(TranslatorState* s, uint64_t w, uint32_t) {
    uint32_t rd = w & 0xff, ra = (w >> 8) & 0xff;
    if (ra != kRZ) translator_error(s, "indexed ld a[]");
    uint32_t addr = (w >> 20) & 0x3ff;
    uint32_t count = ((w >> 47) & 3) + 1;
    for (uint32_t k = 0; k < count; k++) shader_emit_attr_load(s, rd + k, addr + 4 * k);
}

// Uses the same count field as ALD, storing registers rd through rd+count-1 to consecutive
// attribute words.
void shader_decode_ast(TranslatorState* s, uint64_t w, uint32_t) {
    uint32_t rd = w & 0xff;
    uint32_t addr = (w >> 20) & 0x3ff;
    uint32_t count = ((w >> 47) & 3) + 1;
    for (uint32_t k = 0; k < count; k++) shader_emit_attr_store(s, rd + k, addr + 4 * k);
}

// The interpolation mode and multiplier register live in the state only for the length of this
// load; attr_read_text reads them there.
void shader_decode_ipa(TranslatorState* s, uint64_t w, uint32_t) {
    uint32_t rd = w & 0xff;
    if ((w >> 38) & 1) translator_error(s, "ipa idx");
    uint32_t addr = (w >> 28) & 0x3ff;
    s->ipa_mode = (int32_t)((w >> 54) & 3);
    s->ipa_multiplier_reg = (w >> 20) & 0xff;
    // Mode 2 marks a generic slot flat in flat_mask, and attr_read_text then reads it without the
    // w multiply.
    if (s->ipa_mode == 2 && is_generic(addr)) s->flat_mask |= 1u << ((addr - 0x80) / 16);
    shader_emit_attr_load(s, rd, addr);
    // The mode is reset so that a later attribute load outside IPA does not pick up this
    // instruction's interpolation.
    s->ipa_mode = -1;
    // Bit 51 saturates the loaded value in place.
    if (((w >> 51) & 1) && rd != kRZ)
        text_append(&s->body, "    r%u = as_type<uint>(saturate(as_type<float>(r%u)));\n", rd, rd);
}
