// The windowless lavapipe device for a bench, started in a temporary
// working folder: the renderer's shader and pipeline caches are written
// below the working folder. The
// renderer's exit step ends the process before atexit handlers would run,
// so such a bench runs through bench_main, which removes the folder once
// the benchmarks are done; the exit step's cache save then finds no folder
// to write into.
#pragma once

#include <benchmark/benchmark.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "cpu/guest_context.h"
#include "nvn/vulkan/device/vk_device.h"
#include "platform/plat.h"

inline char* bench_work_folder_path() {
    static char folder[64] = "/tmp/corvale-bench-XXXXXX";
    return folder;
}

// Made and entered on the first call.
inline void bench_work_folder() {
    static const bool made = [] {
        char* folder = bench_work_folder_path();
        if (!mkdtemp(folder) || chdir(folder) != 0) abort();
        return true;
    }();
    (void)made;
}

// The device over the reserved guest range, in the working folder; made on
// the first call, and the bench stops when there is none.
inline void bench_device_up() {
    static const bool up = [] {
        bench_work_folder();
        setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 1);
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        if (!plat_reserve_guest(GUEST_RANGE_START, GUEST_RANGE_END)) abort();
        vk_init_windowless();
        return g_vk.dev != nullptr;
    }();
    if (!up) abort();
}

inline int bench_main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const char* folder = bench_work_folder_path();
    if (folder[strlen(folder) - 1] != 'X')
        nftw(
            folder, [](const char* path, const struct stat*, int, struct FTW*) { return remove(path); }, 16,
            FTW_DEPTH | FTW_PHYS);
    return 0;
}
