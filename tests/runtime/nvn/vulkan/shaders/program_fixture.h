// Shader code blocks as the game keeps them (the magic, the stage's header
// word at byte 48, the program header and the code), assembled with the
// translator's test assembler so that they translate.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "runtime/nvn/translator/shader_asm.h"

namespace program_fixture {

inline std::string block(int stage, const std::vector<AsmIns>& code, const AsmHeader& h = {}) {
    std::string s = asm_program(stage, code, h);
    static const uint32_t kHeader[3] = {1 | 3 << 5 | 1 << 10, 2 | 3 << 5 | 5 << 10, 1 | 3 << 5 | 4 << 10};
    uint32_t magic = 0x12345678;
    memcpy(&s[0], &magic, 4);
    memcpy(&s[48], &kHeader[stage], 4);
    return s;
}

// A vertex program: position from attribute 0, generic output 0 from a
// constant whose offset makes each variant's text its own.
inline std::string vertex(uint32_t variant) {
    return block(0, {asm_ald(0, 0x80, 4), asm_ast(0, 0x70, 4), asm_ldc(4, 1, 0x10 * variant), asm_ast(4, 0x80)});
}
// A vertex program that reads attributes 0 (position) and 1 (generic output 0).
inline std::string vertex_two_inputs() {
    return block(0, {asm_ald(0, 0x80, 4), asm_ast(0, 0x70, 4), asm_ald(4, 0x90, 4), asm_ast(4, 0x80, 4)});
}
// A vertex program the translator refuses (an unknown instruction).
inline std::string vertex_broken() { return block(0, {asm_ald(0, 0x80, 4), AsmIns{0xfe00000000070000ull, -1}}); }
// A fragment program writing colour target 0 from its input 0.
inline std::string fragment(uint32_t variant) {
    AsmHeader h;
    h.colour_mask = 0xf;
    return block(1, {asm_ipa(0, 0x80 + 4 * (variant % 4), 0)}, h);
}
// A compute program: one constant read.
inline std::string compute() { return asm_program(5, {asm_ldc(1, 0, 0)}); }

}  // namespace program_fixture
