// The check of an unchanged 4 MiB texture (the sampled hash of about 4096
// bytes, or nothing read when the write tracking answers) against the full
// content hash of the same texture.
#include <benchmark/benchmark.h>

#include <vector>

#include "nvn/vulkan/textures/tex_change.h"

namespace {

constexpr size_t kSize = 4 << 20;

std::vector<uint8_t> texture() {
    std::vector<uint8_t> t(kSize);
    for (size_t i = 0; i < kSize; ++i) t[i] = uint8_t(i * 2654435761u >> 13);
    return t;
}

void BM_UnchangedTextureCheck(benchmark::State& state) {
    std::vector<uint8_t> t = texture();
    TexChangeState st = {};
    TexRehashBudget budget = {};
    TextureUploadStats stats = {};
    TexCheckInput in = {t.data(), kSize, 0, 0, false, false, nullptr, nullptr};
    tex_change_check(&st, &budget, in, &stats);
    uint64_t frame = 0;
    for (auto _ : state) {
        frame += 8;                 // a frame on which this texture is examined
        st.full_hash_frame = frame;  // and no periodic re-hash is due
        in.frame = frame;
        benchmark::DoNotOptimize(tex_change_check(&st, &budget, in, &stats));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}
BENCHMARK(BM_UnchangedTextureCheck);

// The same check when the write tracking answers "unchanged": no byte is read.
TexPagesAnswer unchanged(void*) { return TEX_PAGES_UNCHANGED; }

void BM_TrackedUnchangedTextureCheck(benchmark::State& state) {
    std::vector<uint8_t> t = texture();
    TexChangeState st = {};
    TexRehashBudget budget = {};
    TextureUploadStats stats = {};
    TexCheckInput in = {t.data(), kSize, 0, 0, false, false, unchanged, nullptr};
    tex_change_check(&st, &budget, in, &stats);
    uint64_t frame = 0;
    for (auto _ : state) {
        frame += 8;
        st.full_hash_frame = frame;
        in.frame = frame;
        benchmark::DoNotOptimize(tex_change_check(&st, &budget, in, &stats));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}
BENCHMARK(BM_TrackedUnchangedTextureCheck);

void BM_FullContentHash(benchmark::State& state) {
    std::vector<uint8_t> t = texture();
    for (auto _ : state) benchmark::DoNotOptimize(tex_content_hash(t.data(), kSize));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}
BENCHMARK(BM_FullContentHash);

}  // namespace
