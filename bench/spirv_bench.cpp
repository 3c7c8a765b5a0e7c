// The SPIR-V cache against a shaderc compile of one translated vertex
// program (attribute loads and stores, 512 instructions). Goal: a cache hit
// at least 20 times faster than a compile. Works in a temporary data folder.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

#include "bench_folder.h"
#include "nvn/translator/shader_translate.h"
#include "nvn/vulkan/shaders/vk_spirv.h"
#include "tests/runtime/nvn/translator/shader_asm.h"

namespace {

std::string translated_text() {
    std::vector<AsmIns> code;
    for (uint32_t i = 0; code.size() + 2 <= 510; ++i) {
        uint32_t r = i % 200;
        code.push_back(asm_ald(r, 0x80 + 16 * (i % 16), 2));
        code.push_back(asm_ast(r, 0x80 + 16 * (i % 8), 4));
    }
    std::string program = asm_program(kShaderStageVertex, code);
    ShaderTranslateOptions o{};
    o.glsl = 1;
    o.subgroup_stages = kShaderSubgroupStagesDefault;
    o.gmem_window_size = 1u << 20;
    ShaderTranslation* t = shader_translate(program.data(), program.size(), kShaderStageVertex, &o);
    std::string text = t->text ? t->text : "";
    shader_translation_free(t);
    return text;
}

// A data folder of the benchmark's own, below the bench's folder.
struct DataFolder {
    std::string path = std::string(bench_folder()) + "/data-XXXXXX";
    DataFolder() {
        if (!mkdtemp(path.data()) || chdir(path.c_str()) != 0) abort();
    }
    ~DataFolder() {
        std::string rm = std::string("rm -rf -- ") + path;
        if (system(rm.c_str()) != 0) abort();
    }
};

void BM_CacheHit(benchmark::State& state) {
    DataFolder folder;
    std::string text = translated_text();
    size_t n = 0;
    free(vk_glsl_to_spirv(text.c_str(), VK_STAGE_VERTEX, "vs", &n));
    uint64_t compiles = vk_shaderc_compiles();
    for (auto _ : state) {
        uint32_t* w = vk_glsl_to_spirv(text.c_str(), VK_STAGE_VERTEX, "vs", &n);
        if (!w) state.SkipWithError("no module");
        free(w);
    }
    if (vk_shaderc_compiles() != compiles) state.SkipWithError("the cache missed");
}
BENCHMARK(BM_CacheHit)->Unit(benchmark::kMicrosecond);

void BM_CompileAndStore(benchmark::State& state) {
    DataFolder folder;
    std::string text = translated_text();
    uint64_t i = 0;
    for (auto _ : state) {
        std::string unique = text + "// " + std::to_string(i++) + "\n";  // a new cache name each time
        size_t n = 0;
        uint32_t* w = vk_glsl_to_spirv(unique.c_str(), VK_STAGE_VERTEX, "vs", &n);
        if (!w) state.SkipWithError("no module");
        free(w);
    }
}
BENCHMARK(BM_CompileAndStore)->Unit(benchmark::kMicrosecond);

}  // namespace
