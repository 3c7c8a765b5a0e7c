// GPU time of the menu overlay on lavapipe at 1280 x 720, measured with
// timestamps around the recorded work: the present pass alone (a 1280 x 720
// picture into a 1280 x 720 target) and the overlay of the menu itself, open
// on its first page as a player opens it, drawn over the same target. The
// counter "x_present" gives the overlay as a ratio to the present pass, both
// timed alternately in the same run. Goal: under 2x.
//
// The menu's CPU side at 1280 x 720 (the frame builds its draw data; nothing
// records it): the overlay frame with the menu open on its first page, the
// early return with nothing shown, and the event filter with the queue on a
// stream of mouse motion. Goal: the open frame under 1 ms of CPU. The
// settings file, the mods folder and the renderer's caches live in one
// temporary working folder, removed when the benchmarks are done (also when
// a filter ran only some of them). Every bench first brings up the device
// and the GUI as the GPU part needs them, and measures its own reference,
// so that each gives the same figures alone, in any order or interleaved.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "menu/ui/menu_fonts.h"
#include "menu/ui/ui_vk.h"
#include "bench_device.h"
#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/device/vk_frame.h"
#include "nvn/vulkan/device/vk_submit.h"
#include "nvn/vulkan/present/vk_post.h"
#include "config/settings.h"
#include "menu/menu.h"
#include "menu/menu_input.h"
#include "menu/ui/menu_mods_shots.h"
#include "menu/ui/menu_overlay.h"
#include "mods/usermods.h"
#include "platform/plat_input.h"

namespace {

constexpr uint32_t kW = 1280, kH = 720;

// The working folder, entered, with the settings file in it; before any
// benchmark touches the menu.
void work_folder() {
    static const bool made = [] {
        bench_folder_enter();
        std::string ini = std::string(bench_folder()) + "/qarn.ini";
        setenv("QUINTREL_SETTINGS", ini.c_str(), 1);
        return true;
    }();
    (void)made;
}

struct Gpu {
    VkQueryPool pool = VK_NULL_HANDLE;
    ImGuiContext* ctx = nullptr;
    MenuFonts fonts = {};
    Gpu() {
        work_folder();
        setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 0);
        vk_init_windowless();
        VkQueryPoolCreateInfo qi = {VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
        qi.queryType = VK_QUERY_TYPE_TIMESTAMP;
        qi.queryCount = 2;
        VK_CHECK(vkCreateQueryPool(g_vk.dev, &qi, NULL, &pool));
        ctx = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2((float)kW, (float)kH);
        io.DeltaTime = 1.0f / 60.0f;
        menu_fonts_build(1.0f, &fonts);
        if (!ui_vk_init()) abort();
    }
    ~Gpu() {
        ui_vk_shutdown();
        ImGui::DestroyContext(ctx);
    }
};
Gpu& gpu() {
    static Gpu g;
    return g;
}

void layout(VkCommandBuffer cmd, VkImage image, VkImageLayout from, VkImageLayout to) {
    vk_color_image_barrier(cmd, image, from, to, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT,
                           VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                           VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT);
}

// The game's picture: noise, so the present pass reads real texels.
PostImage* picture() {
    PostImage* in = vk_post_image(VK_POST_HISTORY0, kW, kH, VK_FORMAT_R8G8B8A8_UNORM);
    std::vector<uint8_t> px((size_t)kW * kH * 4);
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

// Records the work between two timestamps, submits, waits: GPU nanoseconds.
template <class F>
double timed(PostImage* target, bool overlay_layout, F work) {
    Gpu& g = gpu();
    VkCommandBuffer cmd = vk_cmd_main();
    if (overlay_layout) layout(cmd, target->image, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    vkCmdResetQueryPool(cmd, g.pool, 0, 2);
    g_vkd.vkCmdWriteTimestamp2(cmd, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, g.pool, 0);
    work(cmd);
    g_vkd.vkCmdWriteTimestamp2(cmd, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, g.pool, 1);
    if (overlay_layout) layout(cmd, target->image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_GENERAL);
    vk_wait_submission(vk_submit_plain());
    uint64_t t[2] = {0, 0};
    VK_CHECK(vkGetQueryPoolResults(g_vk.dev, g.pool, 0, 2, sizeof t, t, sizeof t[0], VK_QUERY_RESULT_64_BIT));
    return double(t[1] - t[0]) * g_vk.props.limits.timestampPeriod;
}

// The work's GPU nanoseconds as each iteration's time, with the reference
// work timed just before it in the same iteration: returns the ratio of
// their sums. Both run once before, so that their pipelines are made outside
// the measurement.
template <class R, class F>
double timed_against(benchmark::State& state, PostImage* target, bool ref_overlay, R ref, F work) {
    timed(target, ref_overlay, ref);
    timed(target, true, work);
    double total = 0, ref_total = 0;
    for (auto _ : state) {
        ref_total += timed(target, ref_overlay, ref);
        double ns = timed(target, true, work);
        state.SetIterationTime(ns / 1e9);
        total += ns;
    }
    return ref_total > 0 ? total / ref_total : 0;
}

// The game's picture presented into the target, and the target the overlay draws on.
struct Scene {
    PostImage* in;
    PostImage* target;
    PresentParams params = {{0, 0, 0, 0}, {0, 0, 1, 1}};
    Scene() {
        in = picture();
        target = vk_post_image(VK_POST_HISTORY0 + 1, kW, kH, VK_FORMAT_B8G8R8A8_UNORM);
        vk_present_into(vk_cmd_main(), in->view, target, params);  // the game's picture under the overlay
    }
    void present(VkCommandBuffer cmd) { vk_present_into(cmd, in->view, target, params); }
    void overlay(VkCommandBuffer cmd, ImDrawData* dd) {
        VkOverlayTarget t = {cmd, target->image, target->view, target->format, kW, kH};
        ui_vk_render(dd, t);
    }
};

void BM_PresentPass(benchmark::State& state) {
    gpu();
    Scene sc;
    auto work = [&](VkCommandBuffer cmd) { sc.present(cmd); };
    timed(sc.target, false, work);
    for (auto _ : state) state.SetIterationTime(timed(sc.target, false, work) / 1e9);
}
BENCHMARK(BM_PresentPass)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

namespace cpu {

// The overlay's own GUI context becomes the current one: the GPU part's is
// put back after each of these.
void BM_MenuFrameOpen(benchmark::State& state) {
    gpu();
    ImGuiContext* before = ImGui::GetCurrentContext();
    menu_set_open(true);
    menu_frame_build(1280, 720);  // the context and fonts, made once
    for (auto _ : state) benchmark::DoNotOptimize(menu_frame_build(1280, 720));
    menu_set_open(false);
    ImGui::SetCurrentContext(before);
}
BENCHMARK(BM_MenuFrameOpen)->Unit(benchmark::kMicrosecond);

void BM_MenuFrameNothingShown(benchmark::State& state) {
    gpu();
    ImGuiContext* before = ImGui::GetCurrentContext();
    menu_set_open(false);
    for (auto _ : state) benchmark::DoNotOptimize(menu_frame_build(1280, 720));
    ImGui::SetCurrentContext(before);
}
BENCHMARK(BM_MenuFrameNothingShown);

void BM_FilterMotion(benchmark::State& state) {
    gpu();
    menu_set_open(true);
    PlatEvent e{};
    e.type = PLAT_EVENT_MOUSE_MOTION;
    e.motion = {1, 0, 10, 20, 0, 0};
    for (auto _ : state) {
        for (int i = 0; i < 100; i++) {
            e.motion.x = (float)i;
            menu_handle_sdl_event(e);
        }
        MenuInputEvent* taken = nullptr;
        menu_input_take(&taken);
        free(taken);
    }
    state.SetItemsProcessed(state.iterations() * 100);
    menu_set_open(false);
}
BENCHMARK(BM_FilterMotion);

}  // namespace cpu

// The pages against the General page, each with the menu open on it at
// 1280 x 720: the CPU time of building the overlay frame, and the GPU time
// of drawing that frame's overlay over the game's picture (counter
// "x_general": the ratio to the General page; for the CPU, of this thread's
// CPU time). The Mods page lists 100 installed mods in five categories, with
// 32 screenshots (640 x 360) in its picture cache and the pointer over the
// list, so the row under it shows its screenshot (and once with the pointer
// off the window). Goal: each page within 1.5x of the General page with the
// pointer over its rows.
namespace pages {

constexpr int kGeneral = 5, kMods = 2, kStats = 4;

// Once: the mods folder (in the GPU part's temporary folder, the current
// one) and a mod-hosting address that refuses at once, so that no request
// leaves the machine.
void mods_folder() {
    static bool made = false;
    if (made) return;
    made = true;
    setenv("RAVOVE_GAMEBANANA_URL", "https://127.0.0.1:9", 1);
    const char* categories[] = {"Skins", "UI", "Music", "Stages", ""};
    for (int i = 0; i < 100; i++) {
        std::string dir = "mods/mod" + std::to_string(i);
        std::string romfs = dir + "/romfs/Layout";
        std::string mk = "mkdir -p -- " + romfs;
        if (system(mk.c_str()) != 0) abort();
        if (FILE* f = fopen((romfs + "/file" + std::to_string(i % 7) + ".szs").c_str(), "w")) fclose(f);
        if (FILE* f = fopen((dir + "/mod.info").c_str(), "w")) {
            fprintf(f, "name=Mod number %d\nauthor=maker %d\ncategory=%s\ngamebanana=%d\n", i, i % 9, categories[i % 5],
                    i + 1);
            fclose(f);
        }
    }
    usermods_reload();
}

// The pointer moves by a pixel, as a player's hand does (the GUI hovers only
// under a pointer that moved since a row took the focus): over the page's
// rows, or on the darkened display left of the menu window.
void wiggle(bool on_list) {
    static float dx = 0;
    dx = dx == 0 ? 1 : 0;
    PlatEvent e{};
    e.type = PLAT_EVENT_MOUSE_MOTION;
    e.motion = {1, 0, (on_list ? 300 : 5) + dx, on_list ? 430.0f : 360.0f, 0, 0};
    menu_handle_sdl_event(e);
}

// Opens the menu on the tab and lets it settle; the Mods page's pictures are
// made on its first opening.
void open_on(int tab, bool on_list) {
    menu_set_open(false);
    setenv("QUINTREL_MENU_TAB", std::to_string(tab).c_str(), 1);
    menu_force_open();
    unsetenv("QUINTREL_MENU_TAB");
    for (int i = 0; i < 4; i++) {
        wiggle(on_list);
        menu_frame_build(kW, kH);
    }
    static bool shots = false;
    if (tab == kMods && !shots) {
        shots = true;
        std::vector<uint8_t> px((size_t)640 * 360 * 4);
        for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t((i * 2654435761u) >> 24);
        for (int id = 1; id <= 32; id++) mods_shot_add(id, 0, px.data(), 640, 360);
        vk_wait_submission(vk_submit_plain());

    }
}

// This thread's CPU nanoseconds (the machine's other load left out).
double thread_cpu_ns() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (double)t.tv_sec * 1e9 + (double)t.tv_nsec;
}

// The menu's CPU time per frame on a page, over n frames after it settled.
double page_cpu_ns(int tab, bool on_list, int frames) {
    open_on(tab, on_list);
    double start = thread_cpu_ns();
    for (int i = 0; i < frames; i++) {
        wiggle(on_list);
        benchmark::DoNotOptimize(menu_frame_build(kW, kH));
    }
    return (thread_cpu_ns() - start) / frames;
}

// The CPU time of the page's frame; "x_general" against the General page's,
// measured in the same run over 200 frames.
void BM_PageCpu(benchmark::State& state) {
    ImGuiContext* before = ImGui::GetCurrentContext();
    gpu();
    mods_folder();
    int tab = (int)state.range(0);
    bool on_list = state.range(1) != 0;
    double general = page_cpu_ns(kGeneral, true, 200);
    open_on(tab, on_list);
    double start = thread_cpu_ns();
    for (auto _ : state) {
        wiggle(on_list);
        benchmark::DoNotOptimize(menu_frame_build(kW, kH));
    }
    double per = (thread_cpu_ns() - start) / double(state.iterations());
    state.counters["x_general"] = per / general;
    state.counters["pictures"] = mods_shot_count();
    menu_set_open(false);
    ImGui::SetCurrentContext(before);
}
// Second argument: 1 the pointer over the rows, 0 off the menu window.
void page_args(benchmark::internal::Benchmark* b) {
    b->Args({kGeneral, 1})->Args({kStats, 1})->Args({kMods, 1})->Args({kMods, 0});
}
BENCHMARK(BM_PageCpu)->Apply(page_args)->Unit(benchmark::kMicrosecond);

// A frame's draw data kept past the next frame.
struct KeptFrame {
    ImDrawData data;
    ImVector<ImDrawList*> lists;
    explicit KeptFrame(const ImDrawData* dd) : data(*dd) {
        for (int i = 0; i < dd->CmdListsCount; i++) lists.push_back(dd->CmdLists[i]->CloneOutput());
        data.CmdLists = lists.Data;
    }
    ~KeptFrame() {
        for (ImDrawList* l : lists) IM_DELETE(l);
    }
};

// Draws other than the font atlas's: the pictures.
int pictures_drawn(const ImDrawData* dd) {
    int pictures = 0;
    for (int i = 0; i < dd->CmdListsCount; i++)
        for (const ImDrawCmd& c : dd->CmdLists[i]->CmdBuffer)
            pictures += c.TextureId != ImGui::GetIO().Fonts->TexID ? 1 : 0;
    return pictures;
}

// The menu as a player opens it, on its first page, against the present
// pass of the same picture (counter "x_present"). Opened on that page by
// name and with the pointer off the window: a plain re-opening would show
// the page and pointer the benchmarks before left.
void BM_MenuOverlay(benchmark::State& state) {
    ImGuiContext* before = ImGui::GetCurrentContext();
    gpu();
    Scene sc;
    open_on(kGeneral, false);
    ImDrawData* dd = menu_frame_build(kW, kH);
    if (!dd) abort();
    state.counters["x_present"] = timed_against(
        state, sc.target, false, [&](VkCommandBuffer cmd) { sc.present(cmd); },
        [&](VkCommandBuffer cmd) { sc.overlay(cmd, dd); });
    state.counters["vertices"] = dd->TotalVtxCount;
    menu_set_open(false);
    ImGui::SetCurrentContext(before);
}
BENCHMARK(BM_MenuOverlay)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// The GPU time of the page's overlay; "x_general" against the General
// page's, timed alternately in the same run.
void BM_PageGpu(benchmark::State& state) {
    ImGuiContext* before = ImGui::GetCurrentContext();
    gpu();
    mods_folder();
    int tab = (int)state.range(0);
    bool on_list = state.range(1) != 0;
    Scene sc;
    open_on(kGeneral, true);
    wiggle(true);
    ImDrawData* general_dd = menu_frame_build(kW, kH);
    if (!general_dd) abort();
    KeptFrame general(general_dd);
    open_on(tab, on_list);
    wiggle(on_list);
    ImDrawData* dd = menu_frame_build(kW, kH);
    if (!dd) abort();
    state.counters["x_general"] = timed_against(
        state, sc.target, true, [&](VkCommandBuffer cmd) { sc.overlay(cmd, &general.data); },
        [&](VkCommandBuffer cmd) { sc.overlay(cmd, dd); });
    state.counters["vertices"] = dd->TotalVtxCount;
    state.counters["pictures_drawn"] = pictures_drawn(dd);
    menu_set_open(false);
    ImGui::SetCurrentContext(before);
}
BENCHMARK(BM_PageGpu)->Apply(page_args)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace pages

int main(int argc, char** argv) { return bench_main(argc, argv); }
