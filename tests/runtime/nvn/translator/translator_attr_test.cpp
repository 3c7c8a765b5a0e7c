// Attribute loads and stores, interpolation modes, constant-buffer reads and
// the operand forms.
#include <gtest/gtest.h>

#include <cstdlib>

#include "glsl_gate.h"
#include "nvn/translator/translator_state.h"
#include "shader_asm.h"

namespace {
// The tests match emitted lines as substrings of the whole translation, so order and surrounding
// text do not matter.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A work record for calling the emitters directly.
struct State {
    // s->options and s->result point at the members o and t, so they are valid only while this
    // State lives.
    ShaderTranslateOptions o = default_options();
    ShaderTranslation t{};
    TranslatorState* s;
    explicit State(int32_t stage) {
        // calloc zeroes every field, so only the stage, options, result and an ipa_mode of -1 need
        // setting.
        s = (TranslatorState*)calloc(1, sizeof(TranslatorState));
        s->stage = stage;
        s->options = &o;
        s->result = &t;
        s->ipa_mode = -1;
    }
    ~State() {
        // The body text is freed before the state that holds it.
        text_free(&s->body);
        free(s);
    }
    // Empty before anything is emitted, since data is read only when non-null.
    std::string body() const { return s->body.data ? std::string(s->body.data, s->body.length) : ""; }
};
}  // namespace

// Vertex kind 2 for input 1 declares a1 as uvec4 while a2 stays vec4. Addresses 0x2fc and 0x2f8
// read the vertex and instance index, and 0x3fc reads as zero. A count of 4 expands into four
// component lines.
TEST(TranslatorAttr, VertexLoadsAndStores) {
    ShaderTranslateOptions o = default_options();
    o.vertex_input_kind[1] = 2;
    Translated t(asm_program(kShaderStageVertex, {asm_ald(4, 0x84), asm_ald(8, 0x90, 4), asm_ald(1, 0x2fc),
                                                  asm_ald(2, 0x2f8), asm_ald(3, 0x3fc), asm_ald(255, 0xa0),
                                                  asm_ast(8, 0x70, 4), asm_ast(4, 0xa4), asm_ast(1, 0x6c),
                                                  asm_ast(2, 0x2e0), asm_ast(255, 0x80)}),
                 kShaderStageVertex, &o);
    ASSERT_TRUE(t.ok()) << t->error;
    std::string g = t.text();
    const char* lines[] = {
        "    r4 = as_u(a0[1]);\n",
        "    r8 = as_u(a1[0]);\n    r9 = as_u(a1[1]);\n    r10 = as_u(a1[2]);\n    r11 = as_u(a1[3]);\n",
        "    r1 = uint(gl_VertexIndex);\n", "    r2 = uint(gl_InstanceIndex);\n", "    r3 = 0u /* attr 0x3fc */;\n",
        ("    gl_Position[0] = as_f(r8);\n    gl_Position[1] = as_f(r9);\n    gl_Position[2] = as_f(r10);\n"
         "    gl_Position[3] = as_f(r11);\n"),
        "    v2[1] = as_f(r4);\n", "    gl_PointSize = as_f(r1);\n", "    /* store attr 0x2e0 */\n", "    v0[0] = as_f(0u);\n",
        "layout(location = 1) in uvec4 a1;\n", "layout(location = 2) in vec4 a2;\n", "layout(location = 2) out vec4 v2;\n",
    };
    for (const char* l : lines) EXPECT_TRUE(has(g, l)) << l << g;
    // A load into RZ appends nothing but still reads the attribute.
    EXPECT_EQ(t->input_mask, 0x7u);
    // 0x5 is outputs 0 and 2 (v0 at 0x80, v2 at 0xa4); 0x70 and 0x6c are position and point size,
    // not numbered outputs.
    EXPECT_EQ(t->output_mask, 0x5u);
    // The AST to 0x6c writes gl_PointSize, which sets this flag.
    EXPECT_EQ(t->writes_point_size, 1);
}

// 0x70/0x74 undo the render scale from gl_FragCoord. Mode 0 multiplies by gl_FragCoord.w, and mode
// 1 also multiplies by Rb unless Rb is RZ, which gives the plain value. Modes 2 and 3 read the
// input plainly. The unfed attribute 2 reads 0 for x and the bits of 1.0f for w.
TEST(TranslatorAttr, FragmentInterpolation) {
    ShaderTranslateOptions o = default_options();
    o.previous_stage_outputs = 0x1b;  // 0, 1, 3, 4; attribute 2 is not fed
    AsmHeader h;
    h.colour_mask = 0xf;
    struct Case {
        AsmIns ins;
        const char* text;
    } cases[] = {
        {asm_ipa(1, 0x74, 0), "    r1 = as_u((gl_FragCoord[1] - rscale[0][3]) / rscale[0][1]);\n"},
        {asm_ipa(1, 0x70, 0), "    r1 = as_u((gl_FragCoord[0] - rscale[0][2]) / rscale[0][0]);\n"},
        {asm_ipa(1, 0x7c, 0), "    r1 = as_u(gl_FragCoord[3]);\n"},
        {asm_ipa(1, 0x84, 0), "    r1 = as_u(v0[1] * gl_FragCoord.w);\n"},
        {asm_ipa(1, 0x98, 1, 7), "    r1 = as_u(v1[2] * gl_FragCoord.w * as_f(r7));\n"},
        {asm_ipa(1, 0x98, 1), "    r1 = as_u(v1[2]);\n"},
        {asm_ipa(1, 0xb0, 2), "    r1 = as_u(v3[0]);\n"},
        {asm_ipa(1, 0xc0, 3), "    r1 = as_u(v4[0]);\n"},
        {asm_ipa(1, 0xa0, 0), "    r1 = 0u;\n"},
        {asm_ipa(1, 0xac, 0), "    r1 = 0x3f800000u;\n"},
        {asm_ipa(1, 0x3fc, 0), "    r1 = (gl_FrontFacing ? 0xFFFFFFFFu : 0u);\n"},
        {asm_ipa(1, 0x2e4, 0), "    r1 = as_u(gl_PointCoord[1]);\n"},
        {asm_ipa(1, 0x300, 0), "    r1 = 0u /* attr 0x300 */;\n"},
        {asm_ipa(1, 0x84, 0, 255, true), "    r1 = as_u(v0[1] * gl_FragCoord.w);\n    r1 = as_u(saturate(as_f(r1)));\n"},
        {asm_ald(1, 0x84), "    r1 = as_u(v0[1]);\n"},
        {asm_ast(1, 0x84), "    /* store attr 0x84 */\n"},
    };
    // Each case gets its own single-instruction program and a fresh translation.
    for (const Case& c : cases) {
        Translated t(asm_program(kShaderStageFragment, {c.ins}, h), kShaderStageFragment, &o);
        ASSERT_TRUE(t.ok()) << t->error;
        EXPECT_TRUE(has(t.text(), c.text)) << c.text << t.text();
    }
    // Masks: constant mode makes the input flat; the rscale forms need the table.
    Translated t(asm_program(kShaderStageFragment, {asm_ipa(1, 0x74, 0), asm_ipa(2, 0xb0, 2), asm_ipa(3, 0x84, 0),
                                                    asm_ipa(4, 0xa0, 0), asm_ipa(255, 0x90, 0)}, h),
                 kShaderStageFragment, &o);
    // 0xb is inputs 0, 1 and 3. Attribute 2 at 0xa0 is unfed and stays out, while the IPA into RZ
    // from 0x90 still marks input 1.
    EXPECT_EQ(t->input_mask, 0xbu);
    EXPECT_EQ(t->uses_render_scale, 1);
    EXPECT_TRUE(has(t.text(), "layout(location = 3) flat in vec4 v3;\n"));
    EXPECT_TRUE(has(t.text(), "layout(location = 0) in vec4 v0;\n"));
    EXPECT_TRUE(has(t.text(), "uniform RScale { vec4 rscale[65]; }"));
    // The flipped x position.
    o.flip_x = 1;
    Translated f(asm_program(kShaderStageFragment, {asm_ipa(1, 0x70, 0)}, h), kShaderStageFragment, &o);
    // Flipping mirrors x as rscale[65][0] minus the unscaled coordinate, which grows the block
    // from 65 to 66 vec4s.
    EXPECT_TRUE(has(f.text(), "    r1 = as_u(rscale[65][0] - (gl_FragCoord[0] - rscale[0][2]) / rscale[0][0]);\n"));
    EXPECT_TRUE(has(f.text(), "uniform RScale { vec4 rscale[66]; }"));
    // Indexed attributes fail.
    Translated idx(asm_program(kShaderStageFragment, {asm_ipa(1, 0x84, 0).bits(38, 1, 1)}, h), kShaderStageFragment, &o);
    EXPECT_STREQ(idx->error, "ipa idx");
    // An ALD whose Ra is a register rather than RZ is indexed too and fails the same way.
    Translated ald(asm_program(kShaderStageFragment, {asm_ald(1, 0x84).ra(2)}, h), kShaderStageFragment, &o);
    EXPECT_STREQ(ald->error, "indexed ld a[]");
}

// Calls the emitters directly. In geometry, loads read vso and stores write gout; 0x78 and 0x74
// are position components, and 0x94 and 0xa8 are attributes 1 and 2. The store to 0x6c emits no
// line.
TEST(TranslatorAttr, GeometryAndComputeAttributes) {
    State g(kShaderStageGeometry);
    shader_emit_attr_load(g.s, 1, 0x78);
    shader_emit_attr_load(g.s, 2, 0x94);
    shader_emit_attr_store(g.s, 3, 0x74);
    shader_emit_attr_store(g.s, 4, 0xa8);
    shader_emit_attr_store(g.s, 5, 0x6c);
    EXPECT_EQ(g.body(), "    r1 = as_type<uint>(vso.pos[2]);\n    r2 = as_type<uint>(vso.v1[1]);\n"
                        "    gout.pos[1] = as_type<float>(r3);\n    gout.v2[2] = as_type<float>(r4);\n");
    // Only the generic attribute 1 sets an input bit and attribute 2 an output bit; position
    // accesses set neither.
    EXPECT_EQ(g.s->input_mask, 0x2u);
    EXPECT_EQ(g.s->output_mask, 0x4u);
    EXPECT_EQ(g.t.writes_point_size, 0);
    State c(kShaderStageCompute);
    shader_emit_attr_load(c.s, 1, 0x84);
    shader_emit_attr_store(c.s, 2, 0x6c);
    EXPECT_EQ(c.body(), "    r1 = 0u /* attr 0x84 */;\n    /* store attr 0x6c */\n");
    // In compute the 0x6c store leaves only a comment in the body yet still sets
    // writes_point_size.
    EXPECT_EQ(c.t.writes_point_size, 1);
}

// Byte offset 0x104 is vec4 16 (0x104 / 16), word 1 ((0x104 % 16) / 4), giving cb3[16][1]. Offset
// 0xfff0 with a register prints as 4294967280u, which is 0xfffffff0, so the 16-bit offset is
// sign-extended to -16. When a wide indexed load has Ra equal to Rd, r3 is emitted before r2, so
// the index is read before it is overwritten.
TEST(TranslatorAttr, ConstantBufferReads) {
    struct Case {
        AsmIns ins;
        const char* text;
    } cases[] = {
        {asm_ldc(4, 3, 0x104), "    r4 = cb3[16][1];\n"},
        {asm_ldc(1, 3, 16, 5), "    r1 = cbr(cb3, (r5) + 16u);\n"},
        {asm_ldc(1, 3, 0xfff0, 5), "    r1 = cbr(cb3, (r5) + 4294967280u);\n"},
        {asm_ldc(2, 1, 8, 255, true), "    r2 = cb1[0][2];\n    r3 = cb1[0][3];\n"},
        {asm_ldc(2, 1, 8, 2, true), "    r3 = cbr(cb1, (r2) + 12u);\n    r2 = cbr(cb1, (r2) + 8u);\n"},
        {asm_ldc(254, 1, 0, 255, true), "    r254 = cb1[0][0];\n    break;\n"},
    };
    for (const Case& c : cases) {
        Translated t(asm_program(kShaderStageCompute, {c.ins}), kShaderStageCompute);
        ASSERT_TRUE(t.ok()) << t->error;
        std::string g = t.text();
        EXPECT_TRUE(has(g, c.text)) << c.text << g;
    }
    // Banks 3, 2 and 0 give cbuf_mask 0xd, and only the register-indexed bank 2 sets
    // cbuf_indexed_mask 0x4. Bank 3 is read up to vec4 16, which is 272 bytes, and records 512
    // bytes, matching cb3[32]. The indexed bank 2 is given the full 0x10000 bytes.
    Translated t(asm_program(kShaderStageVertex, {asm_ldc(4, 3, 0x104), asm_ldc(1, 2, 16, 5), asm_ldc(6, 0, 0xfffc)}),
                 kShaderStageVertex);
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->cbuf_mask, 0xdu);
    EXPECT_EQ(t->cbuf_indexed_mask, 0x4u);
    EXPECT_EQ(t->cbuf_bytes[3], 512u);
    EXPECT_EQ(t->cbuf_bytes[2], 0x10000u);
    // A read of the bank's last word asks for the whole 64 KiB, not more.
    EXPECT_EQ(t->cbuf_bytes[0], 0x10000u);
    EXPECT_TRUE(has(t.text(), "uniform CB0 { uvec4 cb0[4096]; };"));
    EXPECT_TRUE(has(t.text(), "uniform CB3 { uvec4 cb3[32]; };"));
    EXPECT_TRUE(has(t.text(), "uniform CB2 { uvec4 cb2[4096]; };"));

    // Banks 18 to 31 exist in the encoding but not in the records: the
    // translation fails before any table is touched.
    for (uint32_t bank : {18u, 31u}) {
        // Bank 18 is the first value past the records, and 31 is the largest the 5-bit bank field
        // holds.
        Translated bad(asm_program(kShaderStageCompute, {asm_ldc(1, bank, 0x20)}), kShaderStageCompute);
        EXPECT_FALSE(bad.ok());
        EXPECT_STREQ(bad->error, "cbuf index out of range");
        EXPECT_EQ(bad->cbuf_mask, 0u);
    }
}

// A direct read records one past the vec4 it reads (16 gives 17). An indexed read sets
// cbuf_indexed_mask but leaves that count alone. Bank 17 is accepted, while bank 20 returns "0u",
// sets failed and adds no mask bit.
TEST(TranslatorAttr, ConstantBufferWordRecording) {
    State s(kShaderStageFragment);
    char out[96];
    EXPECT_STREQ(shader_emit_cbuf_ref(s.s, 3, 0x104, nullptr, out), "cb3[16][1]");
    EXPECT_EQ(s.t.cbuf_bytes[3], 512u);
    EXPECT_EQ(s.s->cbuf_direct_vec4[3], 17u);
    EXPECT_STREQ(shader_emit_cbuf_ref(s.s, 3, 16, "r5", out), "cbr(cb3, (r5) + 16u)");
    EXPECT_EQ(s.t.cbuf_indexed_mask, 8u);
    EXPECT_EQ(s.s->cbuf_direct_vec4[3], 17u);
    EXPECT_STREQ(shader_emit_cbuf_ref(s.s, 17, 0, nullptr, out), "cb17[0][0]");
    EXPECT_EQ(s.t.cbuf_mask, (1u << 3) | (1u << 17));
    EXPECT_STREQ(shader_emit_cbuf_ref(s.s, 20, 0, nullptr, out), "0u");
    EXPECT_TRUE(s.s->failed);
    EXPECT_EQ(s.t.cbuf_mask, (1u << 3) | (1u << 17));
}

// The top nibble selects operand B: 0x4 a bank word, 0x5 a register with RZ printed as 0u, and 0x3
// a 20-bit immediate. A float immediate fills the high bits (0x3f800 gives 0x3f800000u, 0x80000
// gives only the sign bit). An integer immediate is sign-extended from bit 19 (0xfffff gives
// 0xffffffffu, 0x7ffff stays 0x0007ffffu).
TEST(TranslatorAttr, OperandForms) {
    struct Case {
        uint64_t word;
        bool is_float;
        const char* text;
    } cases[] = {
        {0x4000000000000000ull | AsmIns{}.cbuf_operand(2, 0x41).w, false, "cb2[16][1]"},
        {0x5000000000000000ull | AsmIns{}.rb(9).w, false, "r9"},
        {0x5000000000000000ull | AsmIns{}.rb(255).w, false, "0u"},
        {0x3000000000000000ull | AsmIns{}.imm20(0x3f800).w, true, "0x3f800000u"},
        {0x3000000000000000ull | AsmIns{}.imm20(0xfffff).w, false, "0xffffffffu"},
        {0x3000000000000000ull | AsmIns{}.imm20(0x7ffff).w, false, "0x0007ffffu"},
        {0x3000000000000000ull | AsmIns{}.imm20(0x80000).w, true, "0x80000000u"},
    };
    for (const Case& c : cases) {
        State s(kShaderStageCompute);
        char out[96];
        EXPECT_STREQ(shader_emit_operand_b(s.s, c.word, c.is_float, out), c.text);
    }
    State s(kShaderStageCompute);
    char b_buf[96], c_buf[96];
    const char* b = nullptr;
    // Register-constant form (opcode byte 0x51): B is Rc, C the bank word.
    uint64_t rc_form = 0x5100000000000000ull | AsmIns{}.rc(6).cbuf_operand(1, 5).w;
    EXPECT_STREQ(shader_emit_ffma_operands(s.s, rc_form, c_buf, &b, b_buf), "cb1[1][1]");
    EXPECT_STREQ(b, "r6");
    // Register form (0x59): B is Rb, C is Rc.
    uint64_t reg_form = 0x5980000000000000ull | AsmIns{}.rb(2).rc(3).w;
    EXPECT_STREQ(shader_emit_ffma_operands(s.s, reg_form, c_buf, &b, b_buf), "r3");
    EXPECT_STREQ(b, "r2");
    // Constant form (0x49): B is the bank word, C is Rc.
    uint64_t cb_form = 0x4980000000000000ull | AsmIns{}.rc(255).cbuf_operand(0, 2).w;
    EXPECT_STREQ(shader_emit_ffma_operands(s.s, cb_form, c_buf, &b, b_buf), "0u");
    EXPECT_STREQ(b, "cb0[0][2]");
    // Each register read marks reg_used, but RZ never does. The bank reads set bits 0 and 1,
    // giving cbuf_mask 3.
    EXPECT_TRUE(s.s->reg_used[6] && s.s->reg_used[2] && s.s->reg_used[3] && !s.s->reg_used[255]);
    EXPECT_EQ(s.t.cbuf_mask, 3u);
}
