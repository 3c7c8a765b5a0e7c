// What the translator's parts share while one translation runs: the work
// record, the text buffer, the error path, the decoder and the emitters.
#pragma once

#include <cstdint>

#include "nvn/translator/shader_translate.h"

// Growing text; failed is set when memory ran out (the text is then cut).
struct TextBuffer {
    char* data;
    size_t length;
    size_t capacity;
    uint8_t failed;
};

// printf-style append; grows to twice the needed size when it does not fit.
void text_append(TextBuffer* b, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Appends n bytes as they are.
void text_put(TextBuffer* b, const char* bytes, size_t n);
void text_free(TextBuffer* b);

struct TranslatorState {
    const uint8_t* words;  // the instruction words, after the header
    uint32_t word_count;
    uint32_t code_length;  // words of code (the extent)
    int32_t stage;
    const ShaderTranslateOptions* options;
    ShaderTranslation* result;
    TextBuffer body;
    uint8_t reg_used[256];
    uint8_t pred_used[7];
    uint32_t input_mask;
    uint32_t output_mask;
    uint8_t uses_cc;
    uint8_t uses_lmem;
    uint8_t uses_render_scale;
    uint8_t writes_gmem;
    uint32_t flat_mask;
    uint32_t colour_mask;
    uint8_t writes_depth;
    uint16_t texture_slot_of_handle[8192];  // handle word index -> slot + 1
    uint8_t texture_type_open[64];          // the slot was made by a size query
    uint32_t pc;                            // byte pc of the instruction being decoded
    uint8_t uses_lane;                      // the fragment stage reads its subgroup lane
    uint8_t failed;
    uint8_t has_targets;
    int32_t ipa_mode;            // -1 outside an interpolation instruction
    uint32_t ipa_multiplier_reg;
    uint32_t cbuf_direct_vec4[kShaderCbufBanks];
    uint32_t gs_max_vertices;
    uint32_t gs_topology;
};

// Records the first error and fails the translation; later calls do nothing.
void translator_error(TranslatorState* s, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Appends the text of one instruction word at byte pc to the body.
void translate_instruction(TranslatorState* s, uint64_t word, uint32_t pc);

// The branch target of a BRA, SSY, PBK, PCNT word at pc: pc + 8 + the signed
// 24-bit offset, moved past a scheduling word it lands on. May be negative.
int64_t shader_branch_target(uint64_t word, uint32_t pc);

// "r%d" of a register (marked used), or "0u" for RZ (255). buf holds 8 bytes.
const char* shader_reg(TranslatorState* s, uint32_t reg, char* buf);
// "%sp%d" of a predicate (marked used), "true"/"false" for PT. buf holds 8 bytes.
const char* shader_pred(TranslatorState* s, uint32_t pred, bool negated, char* buf);

// Attributes, constant buffers and operands.
void shader_emit_attr_load(TranslatorState* s, uint32_t dest, uint32_t addr);
void shader_emit_attr_store(TranslatorState* s, uint32_t src, uint32_t addr);
// Text of one 32-bit word of bank at byte offset, read through index (null:
// a fixed offset). out holds at least 96 bytes.
const char* shader_emit_cbuf_ref(TranslatorState* s, uint32_t bank, int64_t offset,
                                 const char* index, char* out);
// Operand B of the register, constant-buffer and immediate forms. out: 96 bytes.
const char* shader_emit_operand_b(TranslatorState* s, uint64_t word, bool is_float, char* out);
// FFMA: returns operand C's text (in c_out) and stores operand B's (in b_out).
const char* shader_emit_ffma_operands(TranslatorState* s, uint64_t word, char* c_out,
                                      const char** b_text, char* b_out);

// Instruction word helpers shared by the families.
inline uint32_t shader_bits(uint64_t w, int lo, int width) { return (uint32_t)((w >> lo) & ((1ull << width) - 1)); }
// The register, constant-buffer and immediate forms of an opcode given by its
// register-form value (0x5cXX, or 0x5bX0 for twelve-bit opcodes).
inline bool shader_three_forms(uint64_t w, uint32_t reg_value, uint32_t mask) {
    uint32_t top = (uint32_t)(w >> 48);
    uint32_t imm = ((reg_value & 0xff00) == 0x5c00 ? 0x3800u : 0x3600u) | (reg_value & 0xff);
    return (top & mask) == reg_value || (top & mask) == reg_value - 0x1000 || (top & mask & 0xfeff) == imm;
}
// "as_type<float>(%s)" of a text with the sign modifiers applied. out: 128 bytes.
const char* shader_float_operand(const char* text, bool neg, bool abs, char* out);
// The register result line "    r%d = %s;\n" (nothing for RZ).
void shader_emit_result(TranslatorState* s, uint32_t rd, const char* expr);
// The predicate block of the set-predicate instructions: cmp combined with P
// (bits 39-41, negated by 42) by the operator of bits 45-46 into the
// predicates of bits 3-5 (cmp) and 0-2 (!cmp).
void shader_emit_predicate_block(TranslatorState* s, uint64_t w, const char* cmp);
// The combining operator of a two-bit field.
const char* shader_combine_op(uint32_t field);

// Compares and half-precision pairs.
void shader_emit_fcmp(TextBuffer* out, uint32_t test, const char* a, const char* b);
void shader_emit_icmp(TextBuffer* out, uint32_t test, const char* a, const char* b, bool is_signed);
int shader_emit_half_op(TranslatorState* s, uint64_t w);

// Texture slots and texture instructions.
int shader_texture_slot(TranslatorState* s, uint32_t handle, int type, bool depth_compare, bool array);
void shader_emit_tex(TranslatorState* s, uint64_t w, bool bindless);
void shader_emit_texs(TranslatorState* s, uint64_t w, bool tlds);
void shader_emit_tld4(TranslatorState* s, uint64_t w);
void shader_emit_tmml(TranslatorState* s, uint64_t w);

// Family decoders: each answers whether the word is one of its instructions
// (and then has appended its text).
bool shader_decode_float(TranslatorState* s, uint64_t w, uint32_t pc);
bool shader_decode_move(TranslatorState* s, uint64_t w);
bool shader_decode_integer(TranslatorState* s, uint64_t w);
bool shader_decode_integer_late(TranslatorState* s, uint64_t w);  // FLO, POPC, IMUL, IMUL32I
bool shader_decode_permute_shift(TranslatorState* s, uint64_t w);  // PRMT, SHF
bool shader_decode_icmp(TranslatorState* s, uint64_t w);
bool shader_decode_convert(TranslatorState* s, uint64_t w);  // F2I, I2F, F2F
bool shader_decode_i2i(TranslatorState* s, uint64_t w);
bool shader_decode_pset(TranslatorState* s, uint64_t w);
bool shader_decode_r2p_p2r(TranslatorState* s, uint64_t w);
bool shader_decode_cc(TranslatorState* s, uint64_t w);  // BAR, CSET, CSETP
void shader_decode_s2r(TranslatorState* s, uint64_t w, uint32_t pc);
void shader_decode_shfl(TranslatorState* s, uint64_t w, uint32_t pc);
void shader_decode_gmem(TranslatorState* s, uint64_t w, uint32_t pc);
void shader_decode_lmem(TranslatorState* s, uint64_t w, uint32_t pc);
void shader_decode_txq(TranslatorState* s, uint64_t w, uint32_t pc);
bool shader_decode_geometry(TranslatorState* s, uint64_t w);

// The instructions of the attribute and constant-buffer family.
void shader_decode_ipa(TranslatorState* s, uint64_t word, uint32_t pc);
void shader_decode_ldc(TranslatorState* s, uint64_t word, uint32_t pc);
void shader_decode_ald(TranslatorState* s, uint64_t word, uint32_t pc);
void shader_decode_ast(TranslatorState* s, uint64_t word, uint32_t pc);

// Phase two: rewrites the body into GLSL and assembles the whole shader into
// the result. Fails through translator_error.
void shader_glsl_output(TranslatorState* s);
// The support functions every shader starts with.
extern const char kShaderGlslPrelude[];
