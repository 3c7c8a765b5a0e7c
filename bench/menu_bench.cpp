// The menu's CPU side without a GPU (no device: the frame builds its draw
// data and nothing records it), at 1280 x 720: the overlay frame with the
// menu open, the early return with nothing shown, and the event filter with
// the queue on a stream of mouse motion. Goal: the open frame under 1 ms of
// CPU. The settings file lives in a temporary folder, removed at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "config/settings.h"
#include "menu/menu.h"
#include "menu/menu_input.h"
#include "menu/ui/menu_overlay.h"
#include "platform/plat_input.h"

namespace {

struct Folder {
    std::string path, ini;
    Folder() {
        char tmpl[] = "/tmp/corvale-menu-bench-XXXXXX";
        if (mkdtemp(tmpl)) path = tmpl;
        ini = path + "/qarn.ini";
        setenv("QUINTREL_SETTINGS", ini.c_str(), 1);
    }
    ~Folder() {
        unlink(ini.c_str());
        rmdir(path.c_str());
    }
};
Folder g_folder;

void BM_MenuFrameOpen(benchmark::State& state) {
    menu_set_open(true);
    menu_frame_build(1280, 720);  // the context and fonts, made once
    for (auto _ : state) benchmark::DoNotOptimize(menu_frame_build(1280, 720));
    menu_set_open(false);
}
BENCHMARK(BM_MenuFrameOpen)->Unit(benchmark::kMicrosecond);

void BM_MenuFrameNothingShown(benchmark::State& state) {
    menu_set_open(false);
    for (auto _ : state) benchmark::DoNotOptimize(menu_frame_build(1280, 720));
}
BENCHMARK(BM_MenuFrameNothingShown);

void BM_FilterMotion(benchmark::State& state) {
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

}  // namespace
