// The decoder: predicate guards, unknown encodings, the control-flow
// instructions and the conversion of predicated forward branches into if
// blocks.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "glsl_gate.h"
#include "shader_asm.h"
#include "support/test_child.h"

namespace {
// Lets tests feed any 64-bit encoding, including ones the assembler helpers do not build.
AsmIns raw(uint64_t w) { return AsmIns{w, -1}; }
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The body of main between the frame's opening and its end.
std::string body_of(const std::string& text) {
    // Skip 14 is the length of "switch (pc) {\n". A program with no branch targets is emitted in a
    // do/while frame instead, and for that frame the skip is 7.
    size_t from = text.find("switch (pc) {\n");
    size_t skip = 14;
    if (from == std::string::npos) {
        from = text.find("  do {\n");
        skip = 7;
    }
    // If no end marker is found, npos makes substr take the rest of the text. An empty string is
    // returned only when neither frame opening exists.
    size_t to = text.find("    exit_now = true; break;\n  default:", from);
    if (to == std::string::npos) to = text.find("  } while (false);", from);
    return from == std::string::npos ? "" : text.substr(from + skip, to - from - skip);
}
}  // namespace

// Every single-instruction body ends with the frame's "    break;\n". That is why the expected
// bodies have it appended at the comparison below.
TEST(TranslatorDecode, PredicateGuards) {
    struct Case {
        AsmIns ins;
        // An instruction guarded by negated PT never runs, so the instruction emits nothing. An
        // unguarded instruction emits no if block.
        const char* body;
    } cases[] = {
        {asm_ldc(1, 0, 0).guard(7, true), ""},
        {asm_ldc(1, 0, 0), "    r1 = cb0[0][0];\n"},
        {asm_ldc(1, 0, 0).guard(2), "  if (p2) {\n    r1 = cb0[0][0];\n  }\n"},
        {asm_ldc(1, 0, 0).guard(5, true), "  if (!p5) {\n    r1 = cb0[0][0];\n  }\n"},
        {asm_op("NOP").guard(3), "  if (p3) {\n  }\n"},
    };
    for (const Case& c : cases) {
        Translated t(asm_program(kShaderStageCompute, {c.ins}), kShaderStageCompute);
        ASSERT_TRUE(t.ok()) << t->error;
        EXPECT_EQ(body_of(t.text()), std::string(c.body) + "    break;\n") << t.text();
    }
    // SSY, PBK and PCNT are never guarded, not even by negated PT.
    Translated ssy(asm_program(kShaderStageCompute, {asm_op("SSY").to(1).guard(7, true), asm_op("SYNC")}),
                   kShaderStageCompute);
    ASSERT_TRUE(ssy.ok());
    // The SSY at pc 8 pushes its target 16 unconditionally, and 16 still becomes a case label.
    EXPECT_TRUE(has(ssy.text(), "  case 8u:\n    if (ssy_n < 16u) ssy[ssy_n++] = 16u;\n  case 16u:\n"));
}

// Each word follows a NOP at 8, so the error names address 0x10.
TEST(TranslatorDecode, UnknownEncodingsFail) {
    const uint64_t words[] = {
        0xe24000000007002full,  // BRA with a constant-buffer target (bit 5)
        0xe00000000007010aull,  // IPA with bit 38 clear and Ra not RZ
        0xe26000000007000full,  // CAL
        0xe32000000007000full,  // RET
        0xef48000000070000ull,  // LDS
        0x7e00000000070000ull,  // HSETP2 immediate form: the half-pair family answers no
    };
    for (uint64_t w : words) {
        Translated t(asm_program(kShaderStageFragment, {asm_op("NOP"), raw(w)}), kShaderStageFragment);
        EXPECT_FALSE(t.ok());
        char expect[64];
        snprintf(expect, sizeof expect, "unknown instruction %016llx at 0x10", (unsigned long long)w);
        EXPECT_STREQ(t->error, expect);
    }
}

// Each expected text need only appear somewhere in the output. In these texts the indices 0, 1, 2,
// 3, 4 map to 8, 16, 24, 40, 48, skipping 32. BRX's step applies the same rule: it moves t past
// any address whose bits 3–4 are zero.
TEST(TranslatorDecode, ControlFlowText) {
    struct Case {
        std::vector<AsmIns> code;
        // The BRX case computes 24 (its pc 16 plus 8) + r3 + the offset. A branch to index 1 of a
        // one-instruction program lands on 16, where the code exits. An empty program uses the
        // do/while frame.
        const char* text;
    } cases[] = {
        {{asm_op("BRA").to(2), asm_op("NOP"), asm_op("NOP")}, "    pc = 24u; continue;\n"},
        {{asm_op("PBK").to(3), asm_op("BRK")}, "    if (pbk_n < 16u) pbk[pbk_n++] = 40u;\n"},
        {{asm_op("PBK").to(3), asm_op("BRK")},
         "    if (pbk_n == 0u) { exit_now = true; break; } pc = pbk[--pbk_n]; continue;\n"},
        {{asm_op("PCNT").to(0), asm_op("CONT")}, "    if (pcnt_n < 16u) pcnt[pcnt_n++] = 8u;\n"},
        {{asm_op("PCNT").to(0), asm_op("CONT")},
         "    if (pcnt_n == 0u) { exit_now = true; break; } pc = pcnt[pcnt_n - 1u]; continue;\n"},
        {{asm_op("SSY").to(2), asm_op("SYNC")},
         "    if (ssy_n == 0u) { exit_now = true; break; } pc = ssy[--ssy_n]; continue;\n"},
        // BRX at pc 16 through r3 with offset -0x10.
        {{asm_ldc(3, 0, 0), asm_op("BRX").ra(3).offset(-0x10)},
         "    { uint t = 24u + r3 + 0xfffffff0u; if (((t >> 3) & 3u) == 0u) t += 8u; pc = t; continue; }\n"},
        {{asm_op("BRA").to(1)}, "  case 16u:\n    exit_now = true; break;\n"},
        {{}, "  do {\n    break;\n  } while (false);\n"},
    };
    for (const Case& c : cases) {
        Translated t(asm_program(kShaderStageCompute, c.code), kShaderStageCompute);
        ASSERT_TRUE(t.ok()) << t->error;
        EXPECT_TRUE(has(t.text(), c.text)) << c.text << "\n" << t.text();
    }
    // BRX makes every instruction a case.
    Translated brx(asm_program(kShaderStageCompute, {asm_op("BRX").ra(1)}), kShaderStageCompute);
    EXPECT_TRUE(has(brx.text(), "  case 8u:\n") && has(brx.text(), "  case 16u:\n"));
    // The prologue holds the three 16-entry return stacks and an iteration bound of 100000 on the
    // dispatch loop.
    EXPECT_TRUE(has(brx.text(), "  uint pc = 8u; uint ssy[16]; uint ssy_n = 0u; uint pbk[16]; uint pbk_n = 0u; "
                                "uint pcnt[16]; uint pcnt_n = 0u;\n  bool exit_now = false;\n"
                                "  for (uint guard = 0u; guard < 100000u; guard++) {\n  switch (pc) {\n"));
}

TEST(TranslatorDecode, KillInEachStage) {
    Translated frag(asm_program(kShaderStageFragment, {asm_op("KIL")}), kShaderStageFragment);
    EXPECT_TRUE(has(frag.text(), "    discard;\n"));
    EXPECT_EQ(frag->uses_discard, 1);
    Translated vert(asm_program(kShaderStageVertex, {asm_op("KIL")}), kShaderStageVertex);
    EXPECT_TRUE(has(vert.text(), "    /* kil */\n"));
    EXPECT_EQ(vert->uses_discard, 1);
    // The variable is set only around this one translation and unset at once, so later tests
    // translate with discard on. The test relies on this switch being read at translation time.
    // uses_discard stays 1 even when no discard is emitted.
    setenv("QUINTREL_NO_DISCARD", "1", 1);
    Translated off(asm_program(kShaderStageFragment, {asm_op("KIL")}), kShaderStageFragment);
    unsetenv("QUINTREL_NO_DISCARD");
    EXPECT_FALSE(has(off.text(), "discard"));
    EXPECT_EQ(off->uses_discard, 1);
}

// The BRA sits at pc 16 and targets 48. The ldc instructions at 24 and 40 go into the block, which
// is closed just before case 48.
TEST(TranslatorDecode, ForwardBranchesBecomeIfBlocks) {
    // @p0 BRA over two instructions (no target in between): an if block on
    // the inverted predicate, closed before the target's case label.
    std::vector<AsmIns> skip = {asm_op("PBK").to(5), asm_op("BRA").to(4).guard(0), asm_ldc(1, 0, 0),
                                asm_ldc(2, 0, 4), asm_ldc(3, 0, 8), asm_op("BRK")};
    Translated t(asm_program(kShaderStageCompute, skip), kShaderStageCompute);
    ASSERT_TRUE(t.ok()) << t->error;
    EXPECT_TRUE(has(t.text(), "  if (!p0) {\n    r1 = cb0[0][0];\n    r2 = cb0[0][1];\n  }\n  case 48u:\n    r3 = cb0[0][2];\n"))
        << t.text();
    // Taken on !p1: the block runs on p1.
    skip[1] = asm_op("BRA").to(4).guard(1, true);
    Translated neg(asm_program(kShaderStageCompute, skip), kShaderStageCompute);
    EXPECT_TRUE(has(neg.text(), "  if (p1) {\n    r1 = cb0[0][0];\n"));
    // Two branches to the same end nest.
    Translated two(asm_program(kShaderStageCompute, {asm_op("PBK").to(5), asm_op("BRA").to(4).guard(0),
                                                     asm_op("BRA").to(4).guard(1), asm_ldc(1, 0, 0),
                                                     asm_ldc(3, 0, 8), asm_op("BRK")}),
                   kShaderStageCompute);
    // One if per branch, with the first branch outermost, and both are closed before the shared
    // target.
    EXPECT_TRUE(has(two.text(), "  if (!p0) {\n  if (!p1) {\n    r1 = cb0[0][0];\n  }\n  }\n  case 48u:\n"));

    // Each kept case leaves the branch as a jump. PBK's target at 40 lies inside the skipped
    // range. An unconditional branch has no predicate to invert. Backward targets and a target at
    // the very next word are also left as jumps.
    struct Kept {
        const char* what;
        std::vector<AsmIns> code;
        const char* text;
    } kept[] = {
        {"a target in between", {asm_op("PBK").to(3), asm_op("BRA").to(4).guard(0), asm_ldc(1, 0, 0), asm_op("BRK"),
                                 asm_ldc(2, 0, 0)},
         "  if (p0) {\n    pc = 48u; continue;\n  }\n"},
        {"unconditional", {asm_op("BRA").to(3), asm_ldc(1, 0, 0), asm_ldc(2, 0, 0), asm_ldc(3, 0, 0)},
         "    pc = 40u; continue;\n"},
        {"backward", {asm_ldc(1, 0, 0), asm_op("BRA").to(0).guard(2)}, "  if (p2) {\n    pc = 8u; continue;\n  }\n"},
        {"to the next word", {asm_op("BRA").to(1).guard(2), asm_ldc(1, 0, 0)},
         "  if (p2) {\n    pc = 16u; continue;\n  }\n"},
    };
    for (const Kept& k : kept) {
        Translated d(asm_program(kShaderStageCompute, k.code), kShaderStageCompute);
        ASSERT_TRUE(d.ok()) << k.what << ": " << d->error;
        EXPECT_TRUE(has(d.text(), k.text)) << k.what << "\n" << d.text();
    }
}

// Switches read once per process are tried in fresh child processes.
__attribute__((constructor)) void decode_child_main() {
    // Runs before main in every process, so it does nothing unless a child mode is set. _exit ends
    // the child without running the test runner.
    const char* mode = test_child_mode();
    if (!mode) return;
    // PBK at 8, the BRA at 16 targets 40, the ldc at 24 is skipped, and BRK is at 40.
    std::string code = asm_program(kShaderStageCompute, {asm_op("PBK").to(4), asm_op("BRA").to(3).guard(0),
                                                        asm_ldc(1, 0, 0), asm_op("BRK")});
    ShaderTranslateOptions o = default_options();
    ShaderTranslation* t = shader_translate(code.data(), code.size(), kShaderStageCompute, &o);
    bool ok = false;
    if (t && t->text) {
        if (!strcmp(mode, "no_bra_if")) ok = has(t->text, "  if (p0) {\n    pc = 40u; continue;\n  }\n");
        if (!strcmp(mode, "save_msl"))
            ok = has(t->text, "  case 8u:\n    // pc 8: e2a0000002000000\n") &&
                 has(t->text, "    // pc 10: e24000000100000f\n  if (!p0) {\n");
        std::string err;
        // The mode's text check must pass, and so must a SPIR-V compile. Any other mode leaves ok
        // false and exits 1.
        ok = ok && !glsl_to_spirv(t->text, kShaderStageCompute, &err).empty();
        // The error and text go to standard error, which the parent shows from r.err on failure.
        if (!ok) fprintf(stderr, "%s\n%s", err.c_str(), t->text);
    }
    _exit(ok ? 0 : 1);
}

TEST(TranslatorDecode, EnvironmentSwitches) {
    // Each child gets only its own variable, so the two switches are tried apart.
    TestChildResult r = run_test_child("no_bra_if", {"QUINTREL_NO_BRA_IF=1"});
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.err;
    r = run_test_child("save_msl", {"QUINTREL_SAVE_MSL=1"});
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.err;
}
