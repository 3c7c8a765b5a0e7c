// A small assembler for the console GPU's shader code, for tests: encodes
// instructions from their fields, lays them out in bundles of three behind a
// scheduling word, and wraps them into a program with the 128-byte header of
// the graphics stages, ending with EXIT and a branch to itself.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// Base words: the opcode bits, guard PT, RZ in the register fields an
// instruction does not use, and the "always" condition of the branches.
struct AsmOpcode {
    const char* name;
    uint64_t base;
};
inline constexpr AsmOpcode kAsmOpcodes[] = {
    {"KIL", 0xe33000000007000full},   {"EXIT", 0xe30000000007000full},
    {"BRA", 0xe24000000007000full},   {"BRX", 0xe25000000007000full},
    {"SSY", 0xe290000000000000ull},   {"PBK", 0xe2a0000000000000ull},
    {"PCNT", 0xe2b0000000000000ull},  {"SYNC", 0xf0f800000007000full},
    {"BRK", 0xe34000000007000full},   {"CONT", 0xe35000000007000full},
    {"NOP", 0x50b0000000070f00ull},   {"MEMBAR", 0xef98000000070000ull},
    {"DEPBAR", 0xf0f0000000070000ull}, {"IPA", 0xe000000000070000ull},
    {"LDC", 0xef94000000070000ull},   {"AST", 0xeff0000000070000ull},
    {"ALD", 0xefd8000000070000ull},
};

// One instruction word under construction. Branch targets name instruction
// indices of the program and are resolved when the program is laid out.
struct AsmIns {
    uint64_t w = 0;
    int target = -1;

    AsmIns& bits(int lo, int width, uint64_t v) {
        uint64_t mask = (width == 64 ? ~0ull : ((1ull << width) - 1)) << lo;
        w = (w & ~mask) | ((v << lo) & mask);
        return *this;
    }
    AsmIns& rd(uint32_t r) { return bits(0, 8, r); }
    AsmIns& ra(uint32_t r) { return bits(8, 8, r); }
    AsmIns& rb(uint32_t r) { return bits(20, 8, r); }
    AsmIns& rc(uint32_t r) { return bits(39, 8, r); }
    // Guard predicate: @p (negated: @!p); 7 is PT.
    AsmIns& guard(uint32_t p, bool negated = false) { return bits(16, 3, p).bits(19, 1, negated); }
    AsmIns& to(int instruction) { target = instruction; return *this; }
    // Signed 24-bit branch offset of bits 20-43 (when no target is set).
    AsmIns& offset(int32_t off) { return bits(20, 24, (uint32_t)off); }
    // The 20-bit immediate of operand B: bits 20-38 and bit 56 as its top bit.
    AsmIns& imm20(uint32_t v) { return bits(20, 19, v).bits(56, 1, v >> 19); }
    // Constant-buffer operand: bank bits 34-38, word index bits 20-33.
    AsmIns& cbuf_operand(uint32_t bank, uint32_t word) { return bits(34, 5, bank).bits(20, 14, word); }
};

inline AsmIns asm_op(const char* name) {
    for (const AsmOpcode& op : kAsmOpcodes)
        if (strcmp(op.name, name) == 0) return AsmIns{op.base, -1};
    return AsmIns{~0ull, -1};  // no such opcode: decodes as an unknown instruction
}

// Any instruction by its opcode bits (bits 48-63), guard PT, every other
// field zero: the caller sets the fields.
inline AsmIns asm_top(uint32_t top16) { return AsmIns{(uint64_t)top16 << 48 | 7ull << 16, -1}; }

// LDC Rd, c[bank][offset + Ra]; wide: two registers.
inline AsmIns asm_ldc(uint32_t rd, uint32_t bank, uint32_t offset, uint32_t ra = 255, bool wide = false) {
    return asm_op("LDC").rd(rd).ra(ra).bits(36, 5, bank).bits(20, 16, offset).bits(48, 3, wide ? 5 : 4);
}
// ALD / AST of count registers from / to the attribute byte address.
inline AsmIns asm_ald(uint32_t rd, uint32_t addr, uint32_t count = 1) {
    return asm_op("ALD").rd(rd).ra(255).bits(20, 10, addr).bits(47, 2, count - 1);
}
inline AsmIns asm_ast(uint32_t rs, uint32_t addr, uint32_t count = 1) {
    return asm_op("AST").rd(rs).ra(255).bits(20, 10, addr).bits(47, 2, count - 1);
}
// IPA Rd, a[addr] in mode 0 pass, 1 multiply (by Rb), 2 constant, 3 sc.
inline AsmIns asm_ipa(uint32_t rd, uint32_t addr, uint32_t mode, uint32_t rb = 255, bool sat = false) {
    return asm_op("IPA").rd(rd).ra(255).bits(28, 10, addr).bits(54, 2, mode).rb(rb).bits(51, 1, sat);
}

constexpr uint64_t kAsmSchedWord = 0x001f8000fc0007e0ull;

// Byte pc of instruction index i (three instructions per bundle of four words).
inline uint32_t asm_pc(size_t i) { return (uint32_t)(8 * (4 * (i / 3) + 1 + i % 3)); }

struct AsmHeader {
    uint32_t colour_mask = 0;    // fragment: bits 4t..4t+3 per render target
    bool writes_depth = false;
    uint8_t gs_topology = 0;
    uint32_t gs_max_vertices = 0;
};

// The instruction words in bundles, EXIT and the self-branch appended, padded
// with NOP; branch targets resolved.
inline std::vector<uint64_t> asm_words(std::vector<AsmIns> code, bool end = true) {
    if (end) {
        code.push_back(asm_op("EXIT"));
        code.push_back(asm_op("BRA").offset(-8));
    }
    while (code.size() % 3) code.push_back(asm_op("NOP"));
    std::vector<uint64_t> words;
    for (size_t i = 0; i < code.size(); i++) {
        if (i % 3 == 0) words.push_back(kAsmSchedWord);
        AsmIns ins = code[i];
        if (ins.target >= 0) ins.offset((int32_t)asm_pc((size_t)ins.target) - (int32_t)asm_pc(i) - 8);
        words.push_back(ins.w);
    }
    return words;
}

// A whole program as bytes: the header (not for compute) then the words.
inline std::string asm_program(int32_t stage, const std::vector<AsmIns>& code, const AsmHeader& h = {},
                               bool end = true) {
    std::string bytes;
    if (stage != 5) {
        bytes.assign(128, '\0');
        memcpy(&bytes[120], &h.colour_mask, 4);
        uint32_t depth = h.writes_depth ? 2u : 0u;
        memcpy(&bytes[124], &depth, 4);
        bytes[63] = (char)(h.gs_topology & 0xf);
        memcpy(&bytes[64], &h.gs_max_vertices, 4);
    }
    for (uint64_t w : asm_words(code, end)) bytes.append((const char*)&w, 8);
    return bytes;
}
