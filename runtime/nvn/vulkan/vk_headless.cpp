// The renderer's side of the boot loop for a build without a window: the
// event loop paces itself at 16 ms and counts each pass as a presented frame,
// with the presenter's per-frame steps (the function profiler's window, the
// frame hooks, the test-reboot check) and the scripted input's frame tick, so
// that frame-driven automation works headless.
#include "nvn/vulkan/vk_boot.h"

#include <atomic>
#include <cerrno>
#include <ctime>

#include "boot/boot_loop.h"
#include "diag/fnprof.h"
#include "game/hooks.h"
#include "platform/plat.h"
#include "services/input/scripted_input.h"

namespace {
constexpr uint64_t kFrameNs = 16000000;

struct VkHeadlessState {
    std::atomic<uint64_t> frames{0};
};
constinit VkHeadlessState g_vk_headless;
}  // namespace

int32_t vk_main_loop() {
    for (;;) {
        int32_t kind = reboot_pending();
        if (kind != 0) return kind;
        struct timespec wait = {0, (long)kFrameNs};
        while (clock_nanosleep(CLOCK_MONOTONIC, 0, &wait, &wait) == EINTR) {}
        uint64_t frame = g_vk_headless.frames.fetch_add(1) + 1;
        input_frame_tick(frame);
        fnprof_frame(frame);
        hook_frame_done(frame);
        reboot_at_check(frame);
        hook_frame_end();
    }
}

void vk_present_blank() {}
void vk_reboot_release() {}
void vk_after_guest_reset() {}

uint64_t vk_frame_number() { return g_vk_headless.frames.load(); }
