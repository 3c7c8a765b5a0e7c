// The host main loop on the main thread, the renderer's reboot steps and its
// exit handler.
#include <SDL2/SDL.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <unistd.h>

#include "config/data_root.h"
#include "diag/fatal.h"
#include "diag/log.h"
#include "game/boot_state.h"
#include "nvn/shader_jobs.h"
#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/device/vk_frame.h"
#include "nvn/vulkan/device/vk_submit.h"
#include "nvn/vulkan/device/vk_host_loop.h"
#include "nvn/vulkan/device/vk_pipeline_cache.h"
#include "nvn/vulkan/exec/vk_exec.h"
#include "nvn/vulkan/textures/vk_texture.h"
#include "nvn/vulkan/vk_boot.h"
#include "nvn/vulkan/vk_present.h"
#include "platform/env_settings.h"
#include "platform/plat.h"
#include "platform/plat_input.h"
#include "services/input/host_input.h"

namespace {

constexpr uint32_t kEventWaitMs = 16;
constexpr uint64_t kHeadlessFrameNs = 16000000;
// How long an exit waits for the renderer's start (window, device, swapchain).
constexpr auto kStartWait = std::chrono::seconds(10);

// The renderer's start as an exit sees it: an exit on a game thread while
// the main thread is still inside SDL, the window system or the driver would
// run their teardown under its feet.
enum VkStart : uint8_t { START_NOT_BEGUN, START_RUNNING, START_DONE, START_CANCELLED };

struct VkHostLoopState {
    std::atomic<uint8_t> exit_registered{0};
    std::mutex start_mutex;
    std::condition_variable start_cv;
    uint8_t start = START_NOT_BEGUN;  // VkStart, under start_mutex
    pid_t starter = 0;                // the thread running the start
    uint8_t drained = 0;  // the exit step ran: the GPU is idle and the queue is held for good
    std::atomic<uint32_t> fault_reports{0};
    float forced_hz = -1.0f;  // QUINTREL_FORCE_DISPLAY_HZ, read once (0 = none)
    std::atomic<bool (*)(const PlatEvent&)> menu_filter{nullptr};
    std::atomic<void (*)(uint32_t)> menu_sync{nullptr};
};
VkHostLoopState g_host;

constexpr float kBlack[4] = {0.0f, 0.0f, 0.0f, 1.0f};

[[noreturn]] void window_closed() {
    rt_log("window closed\n");
    plat_exit(0);
}

// Waits for the present thread and, under the queue mutex, for the GPU; with
// bounded, a GPU that does not finish the submissions within a minute is a
// lost device (a reboot). An exit that did not go through
// plat_exit (a return from main) runs after the driver's own exit handlers
// have stopped its threads: only the device-wide wait still works then.
void device_idle(bool bounded) {
    vk_present_wait_idle();
    vk_queue_lock();
    VkResult r = bounded ? vk_device_wait_idle() : vkDeviceWaitIdle(g_vk.dev);
    vk_queue_unlock();
    VK_CHECK(r);
}

// An exit before the renderer's start cancels it; one during the start waits
// for its end (at most kStartWait), unless it runs on the starting thread.
void start_settle() {
    std::unique_lock<std::mutex> lock(g_host.start_mutex);
    if (g_host.start == START_NOT_BEGUN) {
        g_host.start = START_CANCELLED;
        return;
    }
    if (g_host.start != START_RUNNING || g_host.starter == gettid()) return;
    if (!g_host.start_cv.wait_for(lock, kStartWait, [] { return g_host.start == START_DONE; }))
        rt_log("[vk] exit: the renderer's start did not end within 10 s\n");
}

// False when an exit cancelled the start: the process is ending.
bool start_begin() {
    std::lock_guard<std::mutex> lock(g_host.start_mutex);
    if (g_host.start == START_CANCELLED) return false;
    if (g_host.start == START_NOT_BEGUN) {
        g_host.start = START_RUNNING;
        g_host.starter = gettid();
    }
    return true;
}

void start_end() {
    std::lock_guard<std::mutex> lock(g_host.start_mutex);
    g_host.start = START_DONE;
    g_host.start_cv.notify_all();
}

// A fatal report on another thread ends the process with its own status: an
// exit must not end it first with a clean one.
void fatal_report_wait() {
    if (!fatal_in_progress() || fatal_in_progress_here()) return;
    for (;;) pause();
}

// The first step of an exit through plat_exit, before any exit handler: the
// compiles in flight finish, the present thread and the GPU go idle (a GPU
// that does not within a minute ends the process as a lost device), and the
// queue stays locked until the process is gone, so a thread that still
// submits or presents waits there. A software driver compiles shaders for
// the draws it runs on its own queue thread; the handlers it (or its
// compiler) registered after ours tear that compiler down, and they must
// find the thread idle.
void vk_exit_drain(int) {
    static int trace = env_get("QUINTREL_VK_TRACE") ? 1 : 0;
    start_settle();
    fatal_report_wait();
    if (!g_vk.dev || vk_locks_held_here() || fatal_in_progress_here()) return;
    if (trace) rt_log("[vk] exit: draining the renderer\n");
    shader_pending_drain();
    vk_present_wait_idle();
    vk_queue_lock();
    VK_CHECK(vk_device_wait_idle());
    g_host.drained = 1;
}

void vk_atexit(int status, void*) {
    static int trace = env_get("QUINTREL_VK_TRACE") ? 1 : 0;
    fatal_report_wait();
    // An exit from inside a submit or present would wait on itself: no GPU
    // steps then. After the drain the GPU is idle and the queue is this
    // thread's.
    if (g_vk.dev && (g_host.drained || !vk_locks_held_here()) && !fatal_in_progress_here()) {
        if (!g_host.drained) {
            if (trace) rt_log("[vk] exit: waiting for the GPU\n");
            device_idle(false);
        }
        // The cache file belongs to the data folder: a process that never
        // chose one (a test program) leaves nothing in its current folder.
        if (data_root_path()[0]) {
            if (trace) rt_log("[vk] exit: saving the pipeline cache\n");
            vk_pipeline_cache_save();
        }
    }
    rt_log_terminal("corvale: %llu frames presented, exit status %d\n", (unsigned long long)vk_frame_number(), status);
    if (trace) rt_log("[vk] exit: terminating\n");
    // No handler after this one runs: the child process groups go here.
    plat_kill_children();
    fflush(stdout);
    fflush(stderr);
    plat_kill_self(status);
}

// A window event: a quit ends the process; the others go to the input code
// unless its filter drops them or the menu takes them.
void window_event(const PlatEvent& e) {
    if (e.type == PLAT_EVENT_QUIT) window_closed();
    if (input_event_blocked(e)) return;
    bool (*menu)(const PlatEvent&) = g_host.menu_filter.load();
    if (menu && menu(e)) return;
    input_handle_event(e);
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
    if (void (*sync)(uint32_t) = g_host.menu_sync.load()) sync(SDL_GetWindowID(g_vk.window));
    g_vk.display_hz.store(vk_display_hz(g_vk.window));
}

}  // namespace

void vk_exit_register() {
    if (g_host.exit_registered.exchange(1)) return;
    plat_exit_handler_add(vk_atexit);
    plat_exit_step_add(vk_exit_drain);
}

void vk_start_guard() { vk_exit_register(); }

void vk_host_loop_menu_hooks(bool (*filter)(const PlatEvent&), void (*sync)(uint32_t)) {
    g_host.menu_filter.store(filter);
    g_host.menu_sync.store(sync);
}

int32_t vk_main_loop() {
    if (!start_begin()) {
        // An exit came first and ends the process.
        for (;;) pause();
    }
    vk_init();
    start_end();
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
    device_idle(true);
    vk_exec_reset();
    g_vk.last_texture = nullptr;
    vk_textures_release_all();
}

void vk_after_guest_reset() {}

float vk_display_hz(SDL_Window* window) {
    if (g_host.forced_hz < 0) {
        const char* v = env_get("QUINTREL_FORCE_DISPLAY_HZ");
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
