#include "nvn/vulkan/vk_present.h"

#include <pthread.h>

#include <atomic>

#include "boot/boot_loop.h"
#include "diag/fnprof.h"
#include "game/hooks.h"
#include "nvn/vulkan/device/vk_device.h"
#include "nvn/nvn_window.h"
#include "nvn/shader_jobs.h"
#include "nvn/vulkan/device/vk_frame.h"
#include "services/input/scripted_input.h"

namespace {
struct VkPresentState {
    // The main loop's paced frames and the game's presents never count at once.
    pthread_mutex_t steps_lock = PTHREAD_MUTEX_INITIALIZER;
    std::atomic<uint8_t> game_presents{0};
};
VkPresentState g_present;

constexpr float kBlack[4] = {0.0f, 0.0f, 0.0f, 1.0f};
}  // namespace

void vk_frame_steps() {
    pthread_mutex_lock(&g_present.steps_lock);
    shader_prefetch_stats_tick(g_vk.frame_number.load());
    uint64_t frame = g_vk.frame_number.fetch_add(1) + 1;
    g_vk.frame_stamp.fetch_add(1);
    input_frame_tick(frame);
    fnprof_frame(frame);
    hook_frame_done(frame);
    reboot_at_check(frame);
    hook_frame_end();
    pthread_mutex_unlock(&g_present.steps_lock);
}

bool vk_game_presents() { return g_present.game_presents.load() != 0; }

void vk_present_texture(HostTexture* tex) {
    if (present_drop_frame.load()) return;  // a fast-forwarded present shows nothing
    g_present.game_presents.store(1);
    g_vk.last_texture = tex;
    if (g_vk.window && vk_frame_begin(kBlack)) vk_frame_end(nullptr, 0);
    vk_frame_steps();
}
