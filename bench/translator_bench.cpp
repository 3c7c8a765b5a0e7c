// Translation of 4,096-instruction programs against shaderc's compile of the
// text they produce (the cost the renderer pays next): one of mixed control
// flow, guarded blocks, constant-buffer and attribute traffic, one that uses
// every instruction family. Goal: translation at most 10% of the compile.
#include <benchmark/benchmark.h>
#include <shaderc/shaderc.h>

#include <cstring>

#include "nvn/translator/shader_translate.h"
#include "tests/runtime/nvn/translator/shader_asm.h"

namespace {
// Blocks of eight: an SSY/SYNC region around a predicated forward branch (an
// if block), direct, indexed and attribute loads, an attribute store and a
// PBK/BRK exit.
std::string mixed_program() {
    std::vector<AsmIns> code;
    // A block is added only while eight more fit within 4094 instructions: 511 blocks (8 × 511 =
    // 4088) are made, since a 512th would end at 4096.
    while (code.size() + 8 <= 4096 - 2) {
        int at = (int)code.size();
        // The register moves with the block number, wrapping at 200; for example, the block at
        // 1608 is block 201 and uses r = 1.
        uint32_t r = (uint32_t)(at / 8) % 200;
        // The SSY target is the block's NOP at at + 7, just after its SYNC.
        code.push_back(asm_op("SSY").to(at + 7));
        // Jumps to the attribute load at at + 4, skipping the two constant loads when predicate
        // (block number mod 7) holds.
        code.push_back(asm_op("BRA").to(at + 4).guard((uint32_t)(at / 8) % 7));
        // Since at is below 4096, the offset is simply at × 4, in one of four banks chosen by
        // block number.
        code.push_back(asm_ldc(r, (uint32_t)(at / 8) % 4, (uint32_t)(at % 4096) * 4));
        code.push_back(asm_ldc(r + 1, 1, 0x20, r));
        code.push_back(asm_ald(r + 2, 0x80 + 16 * ((uint32_t)(at / 8) % 16), 2));
        // Stores cycle over 8 attribute slots while loads cycle over 16, so the two do not always
        // share a slot.
        code.push_back(asm_ast(r, 0x80 + 16 * ((uint32_t)(at / 8) % 8), 4));
        code.push_back(asm_op("SYNC"));
        code.push_back(asm_op("NOP"));
    }
    return asm_program(kShaderStageVertex, code);
}

// Blocks of the arithmetic, conversion, predicate, memory, special, half-pair
// and texture families, the registers moving with the block.
std::string families_program() {
    std::vector<AsmIns> code;
    // Three source registers follow the destination, and rc is r rounded down to a multiple of 4;
    // for example, r = 7 gives rd 7, ra 8, rb 9 and rc 4.
    auto reg3 = [](uint32_t top, uint32_t r) { return asm_top(top).rd(r).ra(r + 1).rb(r + 2).rc(r & 0xfc); };
    // 29 opcodes, each given the reg3 operands; with the 19 hand-built instructions below, each
    // block holds 48.
    const uint32_t kTops[] = {0x5c58, 0x5c68, 0x5980, 0x5c60, 0x5c98, 0x5ca0, 0x5c10, 0x5cc0, 0x5c18, 0x5c20,
                              0x5c48, 0x5c28, 0x5c40, 0x5be0, 0x5c00, 0x5bf0, 0x5b00, 0x5c30, 0x5c08, 0x5c38,
                              0x5bc0, 0x5bf8, 0x5cf8, 0x5d10, 0x5d08, 0x5d00, 0x5d18, 0x5b40, 0x5ba0};
    // Blocks of 48 are added while one more fits within 4094: 85 blocks, 4080 instructions.
    while (code.size() + 48 <= 4096 - 2) {
        // code.size() is a multiple of 48 here, so r is the block number modulo 200.
        uint32_t r = (uint32_t)(code.size() / 48) % 200;
        for (uint32_t top : kTops) code.push_back(reg3(top, r));
        code.push_back(asm_top(0x5bb0).ra(r).rb(r + 1).bits(48, 4, 13).bits(3, 3, 0).bits(0, 3, 1).bits(39, 3, 7));
        code.push_back(asm_top(0x5b60).ra(r).rb(r + 2).bits(49, 3, 3).bits(3, 3, 2).bits(0, 3, 7).bits(39, 3, 7));
        code.push_back(asm_top(0x5d20).ra(r).rb(r + 1).bits(35, 4, 5).bits(3, 3, 3).bits(0, 3, 4).bits(39, 3, 7));
        code.push_back(asm_top(0x5cb0).rd(r).rb(r + 1).bits(8, 2, 2).bits(10, 2, 2).bits(12, 2, 3));
        code.push_back(asm_top(0x5cb8).rd(r + 1).rb(r + 2).bits(8, 2, 2).bits(10, 2, 1).bits(13, 1, 1));
        code.push_back(asm_top(0x5ca8).rd(r + 2).rb(r + 3).bits(8, 2, 1).bits(10, 2, 2).bits(42, 1, 1));
        code.push_back(asm_top(0x5ce0).rd(r + 3).rb(r).bits(8, 2, 0).bits(10, 2, 2).bits(50, 1, 1));
        code.push_back(asm_top(0x5090).bits(12, 3, 0).bits(29, 3, 1).bits(39, 3, 2).bits(3, 3, 5).bits(0, 3, 7));
        code.push_back(asm_top(0x5ce8).rd(r).ra(r).rb(r + 1));
        code.push_back(asm_top(0x5080).rd(r + 1).ra(r).bits(20, 4, (uint32_t)(code.size() % 6)));
        code.push_back(asm_top(0xeed4).rd(r).ra(r + 1).bits(20, 24, 16).bits(48, 3, 5));
        code.push_back(asm_top(0xeedc).rd(r + 2).ra(r + 1).bits(20, 24, 32));
        code.push_back(asm_top(0xef44).rd(r + 3).ra(r).bits(20, 24, 8));
        code.push_back(asm_top(0xef54).rd(r + 3).ra(r).bits(20, 24, 12));
        code.push_back(asm_top(0xc038).rd(r).ra(r + 1).rb(255).bits(29, 2, 1).bits(31, 4, 0xf).bits(36, 13, r % 8));
        code.push_back(asm_top(0xd200).rd(r).ra(r + 1).rb(r + 2).bits(28, 8, 255).bits(36, 13, 9).bits(53, 4, 2)
                           .bits(50, 3, 4).bits(59, 1, 1));
        code.push_back(asm_top(0xdf48).rd(r + 2).ra(255).bits(22, 6, 1).bits(31, 4, 3).bits(36, 13, 9));
        code.push_back(asm_top(0xf0c8).rd(r + 3).bits(20, 8, 0x21));
        code.push_back(asm_top(0xef10).rd(r).ra(r + 1).bits(28, 1, 1).bits(20, 5, 1));
    }
    return asm_program(kShaderStageVertex, code);
}

// Both benches translate with the same options, so the compiled text is exactly what BM_Translate
// produced.
ShaderTranslateOptions options() {
    ShaderTranslateOptions o{};
    o.glsl = 1;
    o.subgroup_stages = kShaderSubgroupStagesDefault;
    o.gmem_window_size = 1u << 20;
    return o;
}

// The program is built once, outside the timed loop; only the translation and its free are timed.
void BM_Translate(benchmark::State& state, std::string (*program)()) {
    std::string code = program();
    ShaderTranslateOptions o = options();
    for (auto _ : state) {
        ShaderTranslation* t = shader_translate(code.data(), code.size(), kShaderStageVertex, &o);
        // A failed translation has no text; its error message becomes the skip reason.
        if (!t->text) state.SkipWithError(t->error);
        benchmark::DoNotOptimize(t->text);
        shader_translation_free(t);
    }
}
// The capture name labels the result as the mixed or the families program.
BENCHMARK_CAPTURE(BM_Translate, mixed, mixed_program)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Translate, families, families_program)->Unit(benchmark::kMillisecond);

void BM_ShadercCompile(benchmark::State& state, std::string (*program)()) {
    std::string code = program();
    ShaderTranslateOptions o = options();
    // Translated once before timing; on failure the text is empty and the compile below reports
    // the error.
    ShaderTranslation* t = shader_translate(code.data(), code.size(), kShaderStageVertex, &o);
    std::string text = t->text ? t->text : "";
    shader_translation_free(t);
    shaderc_compiler_t compiler = shaderc_compiler_initialize();
    shaderc_compile_options_t opts = shaderc_compile_options_initialize();
    // Compiles for a Vulkan 1.3 target environment, as a vertex shader with entry point main.
    shaderc_compile_options_set_target_env(opts, shaderc_target_env_vulkan, shaderc_env_version_vulkan_1_3);
    for (auto _ : state) {
        shaderc_compilation_result_t r = shaderc_compile_into_spv(compiler, text.data(), text.size(),
                                                                  shaderc_vertex_shader, "bench", "main", opts);
        if (shaderc_result_get_compilation_status(r) != shaderc_compilation_status_success)
            state.SkipWithError(shaderc_result_get_error_message(r));
        shaderc_result_release(r);
    }
    shaderc_compile_options_release(opts);
    shaderc_compiler_release(compiler);
    // The text size is reported so compile time can be read against how much text the translator
    // produced.
    state.counters["text_bytes"] = (double)text.size();
}
BENCHMARK_CAPTURE(BM_ShadercCompile, mixed, mixed_program)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ShadercCompile, families, families_program)->Unit(benchmark::kMillisecond);
}  // namespace
