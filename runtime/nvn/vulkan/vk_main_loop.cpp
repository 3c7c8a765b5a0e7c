// The host main loop on the main thread, the renderer's reboot steps and its
// exit handler.
#include <SDL2/SDL.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "diag/fatal.h"
#include "diag/log.h"
#include "game/boot_state.h"
#include "nvn/shader_jobs.h"
#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/device/vk_frame.h"
#include "nvn/vulkan/device/vk_host_loop.h"
#include "nvn/vulkan/device/vk_pipeline_cache.h"
#include "nvn/vulkan/exec/vk_exec.h"
#include "nvn/vulkan/textures/vk_texture.h"
#include "nvn/vulkan/vk_boot.h"
#include "nvn/vulkan/vk_present.h"
#include "platform/plat.h"
#include "platform/plat_input.h"
#include "services/input/host_input.h"

namespace {

constexpr uint32_t kEventWaitMs = 16;
constexpr uint64_t kHeadlessFrameNs = 16000000;

struct VkHostLoopState {
    std::atomic<uint8_t> exit_registered{0};
    uint8_t drained = 0;  // the exit step ran: the GPU is idle and the queue is held for good
    std::atomic<uint32_t> fault_reports{0};
    float forced_hz = -1.0f;  // QUINTREL_FORCE_DISPLAY_HZ, read once (0 = none)
};
VkHostLoopState g_host;

constexpr float kBlack[4] = {0.0f, 0.0f, 0.0f, 1.0f};

[[noreturn]] void window_closed() {
    rt_log("window closed\n");
    plat_exit(0);
}

// Waits for the present thread and, under the queue mutex, for the GPU.
void device_idle() {
    vk_present_wait_idle();
    vk_queue_lock();
    VkResult r = vkDeviceWaitIdle(g_vk.dev);
    vk_queue_unlock();
    VK_CHECK(r);
}

// The first step of an exit through plat_exit, before any exit handler: the
// compiles in flight finish, the present thread and the GPU go idle, and the
// queue stays locked until the process is gone, so a thread that still
// submits or presents waits there. A software driver compiles shaders for
// the draws it runs on its own queue thread; the handlers it (or its
// compiler) registered after ours tear that compiler down, and they must
// find the thread idle.
void vk_exit_drain(int) {
    static int trace = getenv("QUINTREL_VK_TRACE") ? 1 : 0;
    if (!g_vk.dev || vk_locks_held_here() || fatal_in_progress_here()) return;
    if (trace) rt_log("[vk] exit: draining the renderer\n");
    shader_pending_drain();
    vk_present_wait_idle();
    vk_queue_lock();
    VK_CHECK(vkDeviceWaitIdle(g_vk.dev));
    g_host.drained = 1;
}

void vk_atexit(int status, void*) {
    static int trace = getenv("QUINTREL_VK_TRACE") ? 1 : 0;
    // An exit from inside a submit or present would wait on itself: no GPU
    // steps then. After the drain the GPU is idle and the queue is this
    // thread's.
    if (g_vk.dev && (g_host.drained || !vk_locks_held_here()) && !fatal_in_progress_here()) {
        if (!g_host.drained) {
            if (trace) rt_log("[vk] exit: waiting for the GPU\n");
            device_idle();
        }
        if (trace) rt_log("[vk] exit: saving the pipeline cache\n");
        vk_pipeline_cache_save();
    }
    if (trace) rt_log("[vk] exit: terminating\n");
    // No handler after this one runs: the child process groups go here.
    plat_kill_children();
    fflush(stdout);
    fflush(stderr);
    plat_kill_self(status);
}

// A window event: a quit ends the process; the others go to the input code
// unless its filter drops them.
void window_event(const PlatEvent& e) {
    if (e.type == PLAT_EVENT_QUIT) window_closed();
    if (!input_event_blocked(e)) input_handle_event(e);
}

// A display-less pass: 16 ms, counted as a frame while the game presents none.
void headless_pass() {
    PlatEvent e;
    while (plat_event_poll(&e)) window_event(e);
    struct timespec wait = {0, (long)kHeadlessFrameNs};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &wait, &wait) == EINTR) {
    }
    if (!vk_game_presents()) vk_frame_steps();
}

void window_pass() {
    PlatEvent e;
    for (bool got = plat_event_wait(&e, kEventWaitMs); got; got = plat_event_poll(&e)) window_event(e);
    g_vk.display_hz.store(vk_display_hz(g_vk.window));
}

}  // namespace

void vk_exit_register() {
    if (g_host.exit_registered.exchange(1)) return;
    plat_exit_handler_add(vk_atexit);
    plat_exit_step_add(vk_exit_drain);
}

int32_t vk_main_loop() {
    vk_init();
    g_vk.device_ready.exchange(1);
    while (reboot_pending() == 0) {
        if (g_vk.window)
            window_pass();
        else
            headless_pass();
    }
    return reboot_pending();
}

void vk_present_blank() {
    if (!g_vk.dev || !g_vk.window) return;
    if (vk_frame_begin(kBlack)) vk_frame_end(nullptr, 0);
}

void vk_reboot_release() {
    if (!g_vk.dev) return;
    device_idle();
    vk_exec_reset();
    g_vk.last_texture = nullptr;
    vk_textures_release_all();
}

void vk_after_guest_reset() {}

float vk_display_hz(SDL_Window* window) {
    if (g_host.forced_hz < 0) {
        const char* v = getenv("QUINTREL_FORCE_DISPLAY_HZ");
        float hz = v ? strtof(v, nullptr) : 0.0f;
        g_host.forced_hz = hz > 0 ? hz : 0.0f;
    }
    if (g_host.forced_hz > 0) return g_host.forced_hz;
    if (!window) return 0.0f;
    int display = SDL_GetWindowDisplayIndex(window);
    SDL_DisplayMode mode;
    if (display < 0 || SDL_GetCurrentDisplayMode(display, &mode) != 0) return 0.0f;
    return (float)mode.refresh_rate;
}

void vk_report_device_fault() {
    if (g_host.fault_reports.fetch_add(1) != 0 || !g_vk.has_device_fault) return;
    auto info_fn = (PFN_vkGetDeviceFaultInfoEXT)vkGetDeviceProcAddr(g_vk.dev, "vkGetDeviceFaultInfoEXT");
    if (!info_fn) return;
    VkDeviceFaultCountsEXT counts = {VK_STRUCTURE_TYPE_DEVICE_FAULT_COUNTS_EXT};
    if (info_fn(g_vk.dev, &counts, nullptr) < 0) {
        rt_log("[vk] device fault: no info\n");
        return;
    }
    constexpr uint32_t kMax = 16;
    VkDeviceFaultAddressInfoEXT addrs[kMax] = {};
    VkDeviceFaultVendorInfoEXT vendors[kMax] = {};
    counts.addressInfoCount = counts.addressInfoCount < kMax ? counts.addressInfoCount : kMax;
    counts.vendorInfoCount = counts.vendorInfoCount < kMax ? counts.vendorInfoCount : kMax;
    counts.vendorBinarySize = 0;
    VkDeviceFaultInfoEXT info = {VK_STRUCTURE_TYPE_DEVICE_FAULT_INFO_EXT};
    info.pAddressInfos = addrs;
    info.pVendorInfos = vendors;
    if (info_fn(g_vk.dev, &counts, &info) < 0) {
        rt_log("[vk] device fault: no info\n");
        return;
    }
    static const char* const kTypes[] = {"none",       "read invalid", "write invalid", "execute invalid",
                                         "ip unknown", "ip invalid",   "ip valid"};
    rt_log("[vk] device fault: %s\n", info.description);
    for (uint32_t i = 0; i < counts.addressInfoCount; i++) {
        uint32_t t = (uint32_t)addrs[i].addressType;
        rt_log("[vk]   address %s %#llx (precision %#llx)\n", t < 7 ? kTypes[t] : "?",
               (unsigned long long)addrs[i].reportedAddress, (unsigned long long)addrs[i].addressPrecision);
    }
    for (uint32_t i = 0; i < counts.vendorInfoCount; i++)
        rt_log("[vk]   vendor: %s (code %#llx data %#llx)\n", vendors[i].description,
               (unsigned long long)vendors[i].vendorFaultCode, (unsigned long long)vendors[i].vendorFaultData);
}
