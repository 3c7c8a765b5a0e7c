// GPU time of the present pass and the post effects on lavapipe at
// 1280 x 720, measured with timestamps around each recorded chain: the
// present pass alone (into 1920 x 1080), SMAA before it, FSR 1 to
// 1920 x 1080 before it, and frame generation's passes for one in-between
// frame. The counters "x_present" give each as a ratio to the present pass.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bench_folder.h"
#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/device/vk_submit.h"
#include "nvn/vulkan/present/framegen.h"
#include "nvn/vulkan/present/vk_post.h"

namespace {

// Input is 1280 x 720 and the present target is 1920 x 1080, so FSR scales by 1280 / 1920 = 720 /
// 1080 ≈ 0.667 on each axis.
constexpr uint32_t kW = 1280, kH = 720, kOutW = 1920, kOutH = 1080;

// Built once through gpu(): a windowless device plus a two-slot timestamp pool. present_ns holds
// BM_Present's mean. Ratios only appear for benchmarks that run after it, which is why it is
// registered first.
struct Gpu {
    VkQueryPool pool = VK_NULL_HANDLE;
    double present_ns = 0;
    Gpu() {
        bench_folder_enter();  // the shader cache's folder
        // The last argument 0 keeps any VK_ICD_FILENAMES already set; lavapipe is only the
        // default.
        setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 0);
        vk_init_windowless();
        VkQueryPoolCreateInfo qi{};
        qi.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
        qi.queryType = VK_QUERY_TYPE_TIMESTAMP;
        qi.queryCount = 2;
        VK_CHECK(vkCreateQueryPool(g_vk.dev, &qi, NULL, &pool));
    }
};
Gpu& gpu() {
    static Gpu g;
    return g;
}

// Fills history image 0 with varied bytes, uploads them through the ring and records the copy on
// the main command buffer behind a full barrier. The copy is only recorded, so it is submitted
// with the first timed chain, which is the warm-up in run.
PostImage* input() {
    PostImage* in = vk_history_image(0, kW, kH);
    std::vector<uint8_t> px((size_t)kW * kH * 4);
    // Varied bytes keep edge detection and sharpening from seeing a flat image.
    for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t((i * 2654435761u) >> 24);
    RingSpan span = vk_ring_upload(px.data(), px.size(), 16);
    VkCommandBuffer cmd = vk_cmd_main();
    VkBufferImageCopy region = {};
    region.bufferOffset = span.offset;
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {kW, kH, 1};
    vk_cmd_full_barrier(cmd);
    vkCmdCopyBufferToImage(cmd, span.buffer, in->image, VK_IMAGE_LAYOUT_GENERAL, 1, &region);
    return in;
}

// Records chain between two timestamps, submits, waits: GPU nanoseconds.
template <class F>
double timed(F chain) {
    // Both timestamps use the all-commands stage, so the difference covers everything recorded
    // between them, including any copy already queued.
    Gpu& g = gpu();
    VkCommandBuffer cmd = vk_cmd_main();
    vkCmdResetQueryPool(cmd, g.pool, 0, 2);
    g_vkd.vkCmdWriteTimestamp2(cmd, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, g.pool, 0);
    chain(cmd);
    g_vkd.vkCmdWriteTimestamp2(cmd, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, g.pool, 1);
    // The wait must finish before the query is read; otherwise the results could still be
    // unavailable.
    vk_wait_submission(vk_submit_plain());
    uint64_t t[2] = {0, 0};
    VK_CHECK(vkGetQueryPoolResults(g_vk.dev, g.pool, 0, 2, sizeof t, t, sizeof t[0], VK_QUERY_RESULT_64_BIT));
    // Ticks times timestampPeriod (ns per tick) gives nanoseconds; for example 2,000,000 ticks at
    // 0.5 gives 1 ms.
    return double(t[1] - t[0]) * g_vk.props.limits.timestampPeriod;
}

void present_pass(VkCommandBuffer cmd, VkImageView view) {
    PostImage* target = vk_post_image(VK_POST_HISTORY0 + 1, kOutW, kOutH, VK_FORMAT_R8G8B8A8_UNORM);
    PresentParams params = {{0, 0, 0, 0}, {0, 0, 1, 1}};
    vk_present_into(cmd, view, target, params);
}

void smaa(VkCommandBuffer cmd, PostImage* in) {
    const VkFormat f = VK_FORMAT_R8G8B8A8_UNORM;
    // Texel size and image size: 1/1280, 1/720, 1280, 720.
    PostParams pc = {{1.0f / kW, 1.0f / kH, (float)kW, (float)kH}, {0, 0, 0, 0}};
    PostImage* e = vk_post_image(VK_POST_SMAA_EDGES, kW, kH, f);
    PostImage* w = vk_post_image(VK_POST_SMAA_WEIGHTS, kW, kH, f);
    PostImage* o = vk_post_image(VK_POST_SMAA_OUT, kW, kH, f);
    // Edges come from the input, weights from the edges plus the two lookup textures, and the
    // blend combines the input and the weights before presenting.
    vk_post_pass(cmd, "smaa_edge.frag", &in->view, 1, e, pc, true);
    VkImageView wi[3] = {e->view, vk_smaa_lookup_texture(0), vk_smaa_lookup_texture(1)};
    vk_post_pass(cmd, "smaa_weight.frag", wi, 3, w, pc, true);
    VkImageView bi[2] = {in->view, w->view};
    vk_post_pass(cmd, "smaa_blend.frag", bi, 2, o, pc, false);
    present_pass(cmd, o->view);
}

void fsr(VkCommandBuffer cmd, PostImage* in) {
    const VkFormat f = VK_FORMAT_R8G8B8A8_UNORM;
    float sx = float(kW) / kOutW, sy = float(kH) / kOutH;
    // The offsets are 0.5 * 0.667 - 0.5 ≈ -0.167 on each axis, paired with the 1280 x 720 source
    // size.
    PostParams easu = {{sx, sy, 0.5f * sx - 0.5f, 0.5f * sy - 0.5f}, {(float)kW, (float)kH, 0, 0}};
    PostImage* e = vk_post_image(VK_POST_EASU_OUT, kOutW, kOutH, f);
    vk_post_pass(cmd, "easu.frag", &in->view, 1, e, easu, false);
    PostParams rcas = {{0.8705506f, 0, 0, 0}, {(float)kOutW, (float)kOutH, 0, 0}};
    PostImage* r = vk_post_image(VK_POST_RCAS_OUT, kOutW, kOutH, f);
    vk_post_pass(cmd, "rcas.frag", &e->view, 1, r, rcas, false);
    present_pass(cmd, r->view);
}

// which selects the chain: 0 present alone, 1 SMAA, 2 FSR, 3 frame generation between history
// images 0 and 1 at the midpoint.
void run(benchmark::State& state, int which) {
    Gpu& g = gpu();
    PostImage* in = input();
    auto chain = [&](VkCommandBuffer cmd) {
        if (which == 0) present_pass(cmd, in->view);
        if (which == 1) smaa(cmd, in);
        if (which == 2) fsr(cmd, in);
        if (which == 3) {
            PostImage* cur = vk_history_image(1, kW, kH);
            PostImage* out = vk_post_image(VK_POST_SMAA_OUT, kW, kH, VK_FORMAT_R8G8B8A8_UNORM);
            vk_framegen_into(cmd, in, cur, 0.5f, true, out);
        }
    };
    // The first run builds pipelines and images and submits the input copy, so none of that is
    // counted.
    timed(chain);  // pipelines and images made outside the measurement
    double total = 0;
    int n = 0;
    for (auto _ : state) {
        double ns = timed(chain);
        // The reported time is the GPU interval, not wall time around submit and wait.
        state.SetIterationTime(ns / 1e9);
        total += ns;
        ++n;
    }
    // n is zero only if no iteration ran, and that guards the division.
    double mean = n ? total / n : 0;
    if (which == 0) g.present_ns = mean;
    // For example 3.2 ms against a 1.6 ms present gives 2.0; BM_Present itself reports 1.0.
    if (g.present_ns > 0) state.counters["x_present"] = mean / g.present_ns;
}

void BM_Present(benchmark::State& s) { run(s, 0); }
void BM_SmaaThenPresent(benchmark::State& s) { run(s, 1); }
void BM_FsrTo1080ThenPresent(benchmark::State& s) { run(s, 2); }
void BM_FrameGeneration(benchmark::State& s) { run(s, 3); }
BENCHMARK(BM_Present)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_SmaaThenPresent)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_FsrTo1080ThenPresent)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_FrameGeneration)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) { return bench_main(argc, argv); }
