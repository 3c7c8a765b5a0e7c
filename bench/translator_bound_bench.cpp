// The renderer's compile (shaderc at its default level, the SPIR-V cache
// missed) of the largest programs the translator takes, one form each: the
// longest program of the form that translates, found by halving. Goal: each
// compiles in a few seconds. Works in a temporary data folder.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

#include "bench_folder.h"
#include "nvn/translator/shader_translate.h"
#include "nvn/vulkan/shaders/vk_spirv.h"
#include "tests/runtime/nvn/translator/shader_asm.h"

namespace {

AsmIns add_one() { return asm_top(0x1c00).rd(5).ra(5).bits(20, 32, 1); }

// The forms: n instructions of each kind.
std::vector<AsmIns> form(int which, int n) {
    std::vector<AsmIns> code;
    switch (which) {
    case 0:  // predicated branches in a row, all to one target
        for (int k = 0; k < n; k++) code.push_back(asm_op("BRA").to(n).guard(0));
        break;
    case 1:  // predicated branches, each to the one after next: every one a case
        for (int k = 0; k < n; k++) code.push_back(asm_op("BRA").to(k + 2).guard(0));
        code.push_back(add_one());
        break;
    case 2:  // one indirect branch, then instructions that are all cases
        code.push_back(asm_op("BRX").ra(2).guard(0));
        for (int k = 0; k < n; k++) code.push_back(add_one());
        break;
    case 3:  // guarded instructions
        for (int k = 0; k < n; k++) code.push_back(add_one().guard(0));
        break;
    default:  // straight code: the text's bound
        for (int k = 0; k < n; k++) code.push_back(add_one());
        break;
    }
    code.push_back(add_one());
    return code;
}

char* translate(int which, int n) {
    std::string program = asm_program(kShaderStageCompute, form(which, n));
    ShaderTranslateOptions o{};
    o.glsl = 1;
    o.subgroup_stages = kShaderSubgroupStagesDefault;
    ShaderTranslation* t = shader_translate(program.data(), program.size(), kShaderStageCompute, &o);
    char* text = t->text;
    t->text = nullptr;
    shader_translation_free(t);
    return text;
}

// The text of the longest program of the form the translator takes.
std::string longest(int which, int* n_out) {
    int lo = 1, hi = 49000;
    while (hi - lo > 1) {
        int mid = (lo + hi) / 2;
        char* text = translate(which, mid);
        (text ? lo : hi) = mid;
        free(text);
    }
    char* text = translate(which, lo);
    std::string s = text ? text : "";
    free(text);
    *n_out = lo;
    return s;
}

void BM_CompileAtTheBound(benchmark::State& state) {
    bench_folder_enter();  // the SPIR-V cache's folder
    int n = 0;
    std::string text = longest((int)state.range(0), &n);
    if (text.empty()) state.SkipWithError("nothing translated");
    uint64_t i = 0;
    for (auto _ : state) {
        std::string unique = text + "// " + std::to_string(i++) + "\n";  // a new cache name each time
        size_t words = 0;
        uint32_t* w = vk_glsl_to_spirv(unique.c_str(), VK_STAGE_COMPUTE, "bound", &words);
        if (!w) state.SkipWithError("no module");
        free(w);
    }
    state.counters["instructions"] = n;
    state.counters["text_bytes"] = (double)text.size();
}
BENCHMARK(BM_CompileAtTheBound)
    ->ArgName("form")
    ->DenseRange(0, 4)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
