// The test assembler against words encoded by hand from the instruction fields.
#include <gtest/gtest.h>

#include "shader_asm.h"

TEST(ShaderAsm, EncodesHandWrittenWords) {
    struct Case {
        AsmIns ins;
        uint64_t word;
    } cases[] = {
        {asm_op("EXIT"), 0xe30000000007000full},
        // Branch to itself: offset field 0xfffff8 (-8), guard PT.
        {asm_op("BRA").offset(-8), 0xe2400fffff87000full},
        // @!p2 BRA +0x20
        {asm_op("BRA").offset(0x20).guard(2, true), 0xe2400000020a000full},
        {asm_op("NOP").guard(3), 0x50b0000000030f00ull},
        // LDC r4, c[3][0x104]: bank bits 36-40, offset bits 20-35, 32-bit size 4 in bits 48-50.
        {asm_ldc(4, 3, 0x104), 0xef9400301047ff04ull},
        // ALD r4, a[0x84] (one register), Ra RZ.
        {asm_ald(4, 0x84), 0xefd800000847ff04ull},
        // IPA r1, a[0x80] constant mode, multiplier RZ.
        {asm_ipa(1, 0x80, 2), 0xe08000080ff7ff01ull},
        // Float immediate 0x3F800 as operand B (bits 20-38, top bit 56).
        {AsmIns{}.imm20(0x3f800), 0x0000003f80000000ull},
        {AsmIns{}.imm20(0xfffff), 0x0100007ffff00000ull},
        {AsmIns{}.cbuf_operand(3, 0x41), 0x0000000c04100000ull},
    };
    for (const Case& c : cases) EXPECT_EQ(c.ins.w, c.word) << std::hex << c.word;
}

TEST(ShaderAsm, LaysOutBundlesAndResolvesTargets) {
    // Instruction 0 branches to instruction 4 (the second instruction of the
    // second bundle): pc 8 to pc 48, offset 48 - 8 - 8 = 32.
    std::vector<uint64_t> w = asm_words({asm_op("BRA").to(4), asm_op("NOP"), asm_op("NOP"), asm_op("NOP"),
                                         asm_op("NOP")});
    // 5 instructions + EXIT + self-branch = 7, padded to 9, in 3 bundles.
    ASSERT_EQ(w.size(), 12u);
    EXPECT_EQ(w[0], kAsmSchedWord);
    EXPECT_EQ(w[4], kAsmSchedWord);
    EXPECT_EQ(w[1], asm_op("BRA").offset(32).w);
    EXPECT_EQ(w[7], asm_op("EXIT").w);
    EXPECT_EQ(w[9], 0xe2400fffff87000full);
    EXPECT_EQ(w[11], asm_op("NOP").w);
    EXPECT_EQ(asm_pc(0), 8u);
    EXPECT_EQ(asm_pc(3), 40u);
}

TEST(ShaderAsm, WritesTheGraphicsHeader) {
    AsmHeader h;
    h.colour_mask = 0xf;
    h.writes_depth = true;
    std::string p = asm_program(1, {}, h);
    ASSERT_EQ(p.size(), 128u + 4 * 8);
    EXPECT_EQ((uint8_t)p[120], 0xf);
    EXPECT_EQ((uint8_t)p[124], 2);
    EXPECT_EQ(asm_program(5, {}).size(), 4u * 8);
}
