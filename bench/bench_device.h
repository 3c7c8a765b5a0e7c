// The windowless lavapipe device for a bench, started in the bench's
// temporary folder (bench_folder.h) as its working folder: the renderer's
// shader and pipeline caches are written below it. The renderer's exit step
// ends the process before atexit handlers would run, so such a bench runs
// through bench_main; the exit step's cache save then finds no folder to
// write into.
#pragma once

#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "bench_folder.h"
#include "cpu/guest_context.h"
#include "nvn/vulkan/device/vk_device.h"
#include "platform/plat.h"

// The device over the reserved guest range, in the working folder; made on
// the first call, and the bench stops when there is none.
inline void bench_device_up() {
    static const bool up = [] {
        bench_folder_enter();
        setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 1);
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        if (!plat_reserve_guest(GUEST_RANGE_START, GUEST_RANGE_END)) abort();
        vk_init_windowless();
        return g_vk.dev != nullptr;
    }();
    if (!up) abort();
}
