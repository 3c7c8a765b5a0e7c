// The per-draw cost of building a pipeline key from the shadow state and
// looking it up in the pipeline table.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "nvn/host_texture.h"
#include "nvn/vulkan/exec/vk_shadow_state.h"
#include "nvn/vulkan/shaders/vk_pipelines.h"
#include "nvn/vulkan/shaders/vk_programs.h"

namespace {

// A draw's pipeline key from the shadow state and its table lookup (a miss
// in an empty table: the probe stops at the first free slot).
void BM_PipelineKeyAndLookup(benchmark::State& state) {
    ShadowRenderState s;
    vk_state_defaults(&s);
    static HostTexture target = {};
    target.format = 37;
    target.samples = 1;
    s.targets.color[0] = &target;
    s.targets.color_count = 1;
    s.attrib_count = 2;
    s.attribs[0].bits = 46;
    s.attribs[1].bits = 37 | 16u << 13;
    s.stream_count = 1;
    s.streams[0] = {32, 0};
    ShaderTranslation vs = {}, fs = {};
    vs.input_mask = 3;
    fs.output_mask = 0xf;
    VkProgram* program = (VkProgram*)calloc(1, sizeof(VkProgram));
    program->tr[0] = &vs;
    program->tr[1] = &fs;
    for (auto _ : state) {
        PassLayout pass = vk_pass_layout(&s);
        PipelineKey key = vk_pipeline_key(&s, &pass, program, 2);
        benchmark::DoNotOptimize(vk_pipeline_find(&key, vk_pipeline_hash(&key)));
    }
    free(program);
}
BENCHMARK(BM_PipelineKeyAndLookup)->Unit(benchmark::kNanosecond);

}  // namespace
