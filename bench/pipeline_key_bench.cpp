// The per-draw cost of building a pipeline key from the shadow state and
// looking it up in the pipeline table.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "nvn/host_texture.h"
#include "nvn/vulkan/exec/vk_shadow_state.h"
#include "nvn/vulkan/shaders/vk_pipelines.h"
#include "nvn/vulkan/shaders/vk_programs.h"

namespace {

// A draw's state: one colour target, two attributes from one stream, and a
// program reading both attributes and writing target 0 (never translated:
// a pipeline made for it fails at once, without a device).
struct KeyFixture {
    ShadowRenderState s;
    HostTexture target = {};
    ShaderTranslation vs = {}, fs = {};
    VkProgram* program;
    KeyFixture() {
        vk_state_defaults(&s);
        target.format = 37;
        target.samples = 1;
        s.targets.color[0] = &target;
        s.targets.color_count = 1;
        s.attrib_count = 2;
        s.attribs[0].bits = 46;
        s.attribs[1].bits = 37 | 16u << 13;
        s.stream_count = 1;
        s.streams[0] = {32, 0};
        vk_state_touch(&s);
        vs.input_mask = 3;
        fs.output_mask = 0xf;
        program = (VkProgram*)calloc(1, sizeof(VkProgram));
        program->tr[0] = &vs;
        program->tr[1] = &fs;
    }
    ~KeyFixture() { free(program); }
};

// A draw's pipeline key from the shadow state and its table lookup (a miss
// in an empty table: the probe stops at the first free slot).
void BM_PipelineKeyAndLookup(benchmark::State& state) {
    KeyFixture f;
    for (auto _ : state) {
        PassLayout pass = vk_pass_layout(&f.s);
        PipelineKey key = vk_pipeline_key(&f.s, &pass, f.program, 2);
        benchmark::DoNotOptimize(vk_pipeline_find(&key, vk_pipeline_hash(&key)));
    }
}
BENCHMARK(BM_PipelineKeyAndLookup)->Unit(benchmark::kNanosecond);

// A draw's pipeline when nothing the key is made of changed since the last
// draw (the common case): the key's inputs compared, the last record kept.
// The reference is the key built and compared with the last key found, as
// each draw did before.
void BM_PipelineForDrawKept(benchmark::State& state) {
    setenv("QUINTREL_NO_SHADER_PREFETCH", "1", 1);  // records made inline
    KeyFixture f;
    PassLayout pass = vk_pass_layout(&f.s);
    const PipelineKey* key = nullptr;
    bool missed = false;
    if (!vk_pipeline_for_draw(&f.s, &pass, f.program, 2, &key, &missed)) {
        state.SkipWithError("no pipeline record");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(vk_pipeline_for_draw(&f.s, &pass, f.program, 2, &key, &missed));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_PipelineForDrawKept)->Unit(benchmark::kNanosecond);

void BM_PipelineKeyBuiltAndCompared(benchmark::State& state) {
    setenv("QUINTREL_NO_SHADER_PREFETCH", "1", 1);
    KeyFixture f;
    PassLayout pass = vk_pass_layout(&f.s);
    PipelineKey first = vk_pipeline_key(&f.s, &pass, f.program, 2);
    bool unforeseen = false;
    if (!vk_pipeline_obtain(&first, &unforeseen)) {
        state.SkipWithError("no pipeline record");
        return;
    }
    for (auto _ : state) {
        PipelineKey key = vk_pipeline_key(&f.s, &pass, f.program, 2);
        benchmark::DoNotOptimize(vk_pipeline_lookup(&key));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_PipelineKeyBuiltAndCompared)->Unit(benchmark::kNanosecond);

}  // namespace
