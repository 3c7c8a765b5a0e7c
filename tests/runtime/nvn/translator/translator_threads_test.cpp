// Several threads translate at once (the renderer's worker and its
// compile-ahead thread do): every result equals the one made alone. Also run
// under ThreadSanitizer.
#include <gtest/gtest.h>

#include <thread>

#include "glsl_gate.h"
#include "shader_asm.h"

// Translates four programs once each on one thread to record reference outputs, then has four
// threads translate them 25 times each and counts every output that differs from its reference.
// The programs are a vertex, a fragment and two compute programs, the last built to fail. A
// failure is rendered as "error: " plus the message, so a failing translation is compared the same
// way as a successful one. Each thread keeps its own mismatch count, and the counts are checked
// only after every thread has joined.
TEST(TranslatorThreads, TranslationsAtOnceMatchTranslationsAlone) {
    AsmHeader h;
    h.colour_mask = 0xff;
    struct Program {
        int32_t stage;
        std::string code;
    } programs[] = {
        {kShaderStageVertex, asm_program(kShaderStageVertex, {asm_ald(0, 0x80, 4), asm_ast(0, 0x70, 4),
                                                              asm_ldc(5, 1, 0x40, 3), asm_ast(5, 0x90)})},
        {kShaderStageFragment, asm_program(kShaderStageFragment, {asm_ipa(0, 0x84, 0), asm_op("SSY").to(4),
                                                                  asm_op("BRA").to(3).guard(1), asm_ldc(1, 2, 8),
                                                                  asm_op("SYNC"), asm_op("KIL").guard(2)}, h)},
        {kShaderStageCompute, asm_program(kShaderStageCompute, {asm_ldc(1, 0, 0), asm_op("BRX").ra(1),
                                                                asm_op("PCNT").to(2), asm_op("CONT")})},
        // A failing one: its error must not leak into the others.
        {kShaderStageCompute, asm_program(kShaderStageCompute, {asm_ldc(1, 0, 0), AsmIns{0xfe00000000070000ull, -1}})},
    };
    // Reference outputs, in the same order as programs, so alone[i] is the expected text for
    // programs[i].
    std::vector<std::string> alone;
    for (const Program& p : programs) {
        Translated t(p.code, p.stage);  // through the compile gate once
        alone.push_back(t.ok() ? t.text() : std::string("error: ") + t->error);
    }
    // Pins the reference for the failing program, so the threaded rounds must reproduce this exact
    // error rather than whatever the single run produced.
    EXPECT_EQ(alone[3], "error: unknown instruction fe00000000070000 at 0x10");
    constexpr int kThreads = 4, kRounds = 25;
    // One counter per thread, written only by that thread and read only after join, so the
    // counters need no lock.
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int n = 0; n < kThreads; n++) {
        threads.emplace_back([&, n] {
            // Each thread has its own options object, so only the translator's internal state is
            // shared between threads.
            ShaderTranslateOptions o = default_options();
            for (int round = 0; round < kRounds; round++) {
                // Staggers the work: in round 0 thread n takes program n, in round 1 thread 3
                // takes program 0, so all four programs are in flight in every round; the modulus
                // assumes exactly four programs.
                size_t i = (size_t)(n + round) % 4;
                ShaderTranslation* t = shader_translate(programs[i].code.data(), programs[i].code.size(),
                                                        programs[i].stage, &o);
                std::string got = t->text ? std::string(t->text) : std::string("error: ") + t->error;
                if (got != alone[i]) mismatches[n]++;
                shader_translation_free(t);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    for (int n = 0; n < kThreads; n++) EXPECT_EQ(mismatches[n], 0) << "thread " << n;
}
