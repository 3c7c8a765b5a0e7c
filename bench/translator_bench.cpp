// Translation of a 4,096-instruction program of mixed control flow, guarded
// blocks, constant-buffer and attribute traffic, against shaderc's compile of
// the text it produced (the cost the renderer pays next). Goal: translation
// at most 10% of the compile.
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
    while (code.size() + 8 <= 4096 - 2) {
        int at = (int)code.size();
        uint32_t r = (uint32_t)(at / 8) % 200;
        code.push_back(asm_op("SSY").to(at + 7));
        code.push_back(asm_op("BRA").to(at + 4).guard((uint32_t)(at / 8) % 7));
        code.push_back(asm_ldc(r, (uint32_t)(at / 8) % 4, (uint32_t)(at % 4096) * 4));
        code.push_back(asm_ldc(r + 1, 1, 0x20, r));
        code.push_back(asm_ald(r + 2, 0x80 + 16 * ((uint32_t)(at / 8) % 16), 2));
        code.push_back(asm_ast(r, 0x80 + 16 * ((uint32_t)(at / 8) % 8), 4));
        code.push_back(asm_op("SYNC"));
        code.push_back(asm_op("NOP"));
    }
    return asm_program(kShaderStageVertex, code);
}

ShaderTranslateOptions options() {
    ShaderTranslateOptions o{};
    o.glsl = 1;
    return o;
}

void BM_Translate(benchmark::State& state) {
    std::string code = mixed_program();
    ShaderTranslateOptions o = options();
    for (auto _ : state) {
        ShaderTranslation* t = shader_translate(code.data(), code.size(), kShaderStageVertex, &o);
        if (!t->text) state.SkipWithError(t->error);
        benchmark::DoNotOptimize(t->text);
        shader_translation_free(t);
    }
}
BENCHMARK(BM_Translate)->Unit(benchmark::kMillisecond);

void BM_ShadercCompile(benchmark::State& state) {
    std::string code = mixed_program();
    ShaderTranslateOptions o = options();
    ShaderTranslation* t = shader_translate(code.data(), code.size(), kShaderStageVertex, &o);
    std::string text = t->text ? t->text : "";
    shader_translation_free(t);
    shaderc_compiler_t compiler = shaderc_compiler_initialize();
    shaderc_compile_options_t opts = shaderc_compile_options_initialize();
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
    state.counters["text_bytes"] = (double)text.size();
}
BENCHMARK(BM_ShadercCompile)->Unit(benchmark::kMillisecond);
}  // namespace
