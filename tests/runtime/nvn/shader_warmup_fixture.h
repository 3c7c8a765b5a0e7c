// Shader code blocks and shader containers for the warm-up scanner tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/le_bytes.h"

namespace warmup_test {


// A code block of the stage (0 vertex, 1 fragment, 2 geometry): the magic,
// eleven zero words, the program header, then body bytes from the seed.
inline std::string code_block(int stage, uint32_t seed, size_t size = 256) {
    std::string s(size, 0);
    put32(s, 0, 0x12345678);
    static const uint32_t kHeader[3] = {1 | 3 << 5 | 1 << 10, 2 | 3 << 5 | 5 << 10, 1 | 3 << 5 | 4 << 10};
    put32(s, 48, kHeader[stage]);
    for (size_t i = 52; i < size; i++) s[i] = (char)("qrst"[(i / 16) % 4] + (seed * 7 + i / 64) % 5);
    put32(s, 52, seed);
    return s;
}

// A container ("BNSH" ... "grsc") with one program per entry of programs:
// vertex and fragment code and, when the third is not empty, geometry code.
inline std::string container(const std::vector<std::vector<std::string>>& programs) {
    std::string c(160, 0);
    memcpy(&c[0], "BNSH\0\0\0\0", 8);
    memcpy(&c[96], "grsc", 4);
    put32(c, 124, (uint32_t)programs.size());
    put64(c, 128, 160);
    c.resize(160 + 64 * programs.size());
    for (size_t v = 0; v < programs.size(); v++) {
        uint64_t program = c.size();
        put64(c, 160 + 64 * v + 16, program);
        c.resize(program + 56);
        static const size_t kStageField[3] = {8, 40, 32};  // vertex, fragment, geometry
        for (int k = 0; k < 3; k++) {
            const std::string& code = programs[v][k];
            if (code.empty()) continue;
            uint64_t stage = c.size();
            c.resize(stage + 32);
            put64(c, program + kStageField[k], stage);
            // Off the 256-byte steps, so the loose-block search does not see it.
            uint64_t code_at = (c.size() + 255) / 256 * 256 + 8;
            c.resize(code_at);
            c += code;
            put64(c, stage + 16, code_at);
            put32(c, stage + 24, (uint32_t)code.size());
        }
    }
    c.resize((c.size() + 7) / 8 * 8);
    put32(c, 28, (uint32_t)c.size());
    return c;
}

}  // namespace warmup_test
