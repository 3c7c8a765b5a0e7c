// The play statistics' cost on the presenting thread: a frame of the three
// updates without a save, and a frame whose updates have all three files
// saved (the saver thread writes them: playtime.txt, history.txt with a
// full day table and heat map, character.txt, each a synced temporary
// renamed over the file). Goal: a frame with a save under 1 ms (counter
// max_frame_us is the longest one measured). BM_StatsSave is what the
// saver (or an exit handler) pays for the three files.
#include <sys/stat.h>
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "bench_folder.h"
#include "menu/play_stats.h"
#include "platform/plat.h"

namespace {

std::atomic<uint64_t> g_mono{1000000000ull};
int64_t g_wall = 1781092800;  // 2026-06-10 12:00 UTC
uint64_t bench_mono() { return g_mono.load(); }
int64_t bench_wall() { return g_wall; }

// A temporary data folder with statistics of 30 days and a heat map; removed
// at the end.
struct Folder {
    std::string path, back;
    Folder() {
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd)) back = cwd;
        path = std::string(bench_folder()) + "/data";
        if (mkdir(path.c_str(), 0755) != 0 || chdir(path.c_str()) != 0) return;
        setenv("TZ", "UTC", 1);
        play_stats_set_clock({bench_mono, bench_wall});
        // Thirty days of play before today, with every hour of the week.
        for (int d = 30; d >= 1; d--) {
            g_wall = 1781092800 - (int64_t)d * 86400 + (d % 24) * 3600 - 43200;
            playtime_update(false);
            for (int i = 0; i < 8; i++) {
                g_mono += 250000000ull;
                playtime_update(true);
                history_update(d % 5);
                character_time_update(d % 4);
            }
        }
        g_wall = 1781092800;
    }
    ~Folder() {
        if (path.empty()) return;
        // Waits for a write the saver has begun; what it is still asked for
        // is then already saved.
        playtime_save();
        history_save();
        character_time_save();
        if (!back.empty() && chdir(back.c_str()) != 0) return;
        plat_remove_tree(path.c_str());
    }
};

void frame() {
    playtime_update(true);
    history_update(2);
    character_time_update(1);
}

// The first frame in the folder; false (the bench skipped) without one.
bool started(benchmark::State& state, const Folder& folder) {
    if (folder.path.empty()) {
        state.SkipWithError("no temporary folder");
        return false;
    }
    frame();
    return true;
}

void BM_StatsFrame(benchmark::State& state) {
    Folder folder;
    if (!started(state, folder)) return;
    for (auto _ : state) {
        g_mono += 16666667ull;  // 60 frames a second; a save is due every 3600 frames
        frame();
    }
}
BENCHMARK(BM_StatsFrame);

void BM_StatsFrameWithSave(benchmark::State& state) {
    Folder folder;
    if (!started(state, folder)) return;
    double longest = 0;
    for (auto _ : state) {
        g_mono += 61000000000ull;  // a minute since the last save: all three files are written
        auto start = std::chrono::steady_clock::now();
        frame();
        double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
        if (us > longest) longest = us;
    }
    state.counters["max_frame_us"] = longest;
}
BENCHMARK(BM_StatsFrameWithSave)->Iterations(200);

void BM_StatsSave(benchmark::State& state) {
    Folder folder;
    if (!started(state, folder)) return;
    for (auto _ : state) {
        state.PauseTiming();
        g_mono += 16666667ull;
        frame();  // something to save
        state.ResumeTiming();
        playtime_save();
        history_save();
        character_time_save();
    }
}
BENCHMARK(BM_StatsSave)->Iterations(200);

}  // namespace
