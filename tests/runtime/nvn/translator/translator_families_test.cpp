// Translation results of the instruction families that the execution tests
// cannot run: the geometry-stage output instructions, the failures with their
// messages, the subgroup and stage rules, and the FSETP tolerance sequence.
#include <gtest/gtest.h>

#include <string>

#include "glsl_gate.h"
#include "shader_asm.h"

namespace {
// True when what occurs anywhere in text; the tests match emitted lines exactly, including their
// four-space indent and newlines.
bool has(const std::string& text, const char* what) { return text.find(what) != std::string::npos; }
}  // namespace

// A geometry program whose header gives a topology and a vertex limit; its output words must
// translate, build to SPIR-V and yield gs_emit_count 2.
TEST(TranslatorFamilies, GeometryOutputInstructions) {
    AsmHeader h;
    h.gs_topology = 1;
    h.gs_max_vertices = 4;
    ShaderTranslateOptions o = default_options();
    o.previous_stage_outputs = 1;
    Translated t(asm_program(kShaderStageGeometry,
                             {asm_ald(0, 0x70, 4), asm_ast(0, 0x70, 4), asm_top(0xefd0).rd(4).ra(0),
                              asm_top(0x5f00).rd(5), asm_top(0x50f0).bits(3, 3, 1).bits(0, 3, 2),
                              asm_top(0xfbe0).rd(6).bits(39, 2, 3), asm_top(0xf6e0).rd(255).bits(39, 1, 1)}, h),
                 kShaderStageGeometry, &o);
    ASSERT_TRUE(t.ok()) << t->error;
    EXPECT_FALSE(t.spirv.empty());
    EXPECT_EQ(t->gs_emit_count, 2);
    // The word with rd 6 and 3 in the two bits at 39 must emit, end the primitive and then zero
    // r6, in that order.
    EXPECT_TRUE(has(t.text(), "    gs_emit();\n    EndPrimitive();\n    r6 = 0u;\n"));
    EXPECT_TRUE(has(t.text(), "    r4 = r0;\n"));
    EXPECT_TRUE(has(t.text(), "    p1 = false;\n    p2 = true;\n"));
    // Outside the geometry stage the same words are unknown.
    Translated v(asm_program(kShaderStageVertex, {asm_top(0xfbe0).rd(6).bits(39, 1, 1)}), kShaderStageVertex);
    EXPECT_TRUE(has(v->error, "unknown instruction"));
}

TEST(TranslatorFamilies, ShufflesFollowTheDeviceStages) {
    // One shuffle word is reused in each stage; with default options the vertex stage takes it,
    // and its text is a copy of r2 into r1 with p4 set true.
    AsmIns shfl = asm_top(0xef10).rd(1).ra(2).bits(28, 1, 1).bits(20, 5, 3).bits(48, 3, 4);
    Translated vs(asm_program(kShaderStageVertex, {shfl}), kShaderStageVertex);
    ASSERT_TRUE(vs.ok()) << vs->error;
    EXPECT_TRUE(has(vs.text(), "    r1 = r2;\n    p4 = true;\n"));
    AsmHeader h;
    h.gs_topology = 1;
    h.gs_max_vertices = 1;
    Translated gs(asm_program(kShaderStageGeometry, {shfl, asm_top(0xfbe0).rd(255).bits(39, 1, 1)}, h),
                  kShaderStageGeometry);
    // Default options give the geometry stage no subgroup operations, so the same word fails; the
    // number in the message is the stage value.
    EXPECT_FALSE(gs.ok());
    EXPECT_STREQ(gs->error, "shfl: the device has no subgroup operations in stage 2");
    ShaderTranslateOptions compute_only = default_options();
    // subgroup_stages is a bit mask indexed by stage, so only compute keeps its bit and the
    // fragment program is refused as stage 1.
    compute_only.subgroup_stages = 1u << kShaderStageCompute;
    Translated fs(asm_program(kShaderStageFragment, {shfl}, AsmHeader{0xf}), kShaderStageFragment, &compute_only);
    EXPECT_STREQ(fs->error, "shfl: the device has no subgroup operations in stage 1");
}

TEST(TranslatorFamilies, FailuresNameTheirCause) {
    struct Case {
        AsmIns ins;
        const char* error;
    } cases[] = {
        {asm_top(0x5080).rd(0).ra(1).bits(20, 4, 6), "mufu 6"},
        {asm_top(0x5c00).rd(0).ra(1).rb(2).bits(40, 1, 1), "bfe brev"},
        {asm_top(0x5bc0).rd(0).ra(1).rb(2).bits(48, 4, 1), "prmt mode"},
        {asm_top(0x5098).rd(0), "cset"},
        {asm_top(0x50a0).bits(8, 5, 7), "csetp test 7"},
        {asm_top(0x5cf0).ra(1).rb(2).bits(40, 1, 1), "r2p cc"},
        {asm_top(0x7e00).rd(0), "unknown instruction 7e00000000070000 at 0x8"},
    };
    for (const Case& c : cases) {
        // Each word stands alone in a compute program, which has no header: word 0 is a scheduling
        // word, so the instruction sits at pc 0x8, as the last message shows.
        Translated t(asm_program(kShaderStageCompute, {c.ins}), kShaderStageCompute);
        EXPECT_STREQ(t->error, c.error);
    }
}

TEST(TranslatorFamilies, FsetpToleranceOnlyInItsSequence) {
    // The two words 24 and 16 bytes before the FSETP (at pc 40: the
    // scheduling word at 32 counts in the distance).
    AsmIns a{0x5080000000470808ull}, b{0x51a1048c01e70809ull}, fsetp{0x5bb1838000470947ull};
    // Layout: scheduling word at 0, NOP 8, a 16, b 24, scheduling word 32, fsetp 40; b is 16 and a
    // 24 bytes back, so the factor appears.
    Translated seq(asm_program(kShaderStageCompute, {asm_op("NOP"), a, b, fsetp}), kShaderStageCompute);
    ASSERT_TRUE(seq.ok()) << seq->error;
    EXPECT_TRUE(has(seq.text(), "* 0.001f"));
    // With a replaced by a NOP, b alone precedes the FSETP and the factor must not appear: the
    // match needs both words.
    Translated alone(asm_program(kShaderStageCompute, {asm_op("NOP"), asm_op("NOP"), b, fsetp}), kShaderStageCompute);
    ASSERT_TRUE(alone.ok()) << alone->error;
    EXPECT_FALSE(has(alone.text(), "* 0.001f"));
}
