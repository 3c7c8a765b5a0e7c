// Stand-ins for the entry points the executor calls that the draw path and
// the texture work provide: each logs once and does nothing. They are weak,
// so the real definitions replace them as soon as they are built; each is
// deleted here when its real one lands.
#include <atomic>

#include "diag/log.h"
#include "nvn/vulkan/exec/vk_exec.h"

namespace {
void once(std::atomic<uint8_t>* logged, const char* what) {
    g_vk_exec.pending_skips++;
    if (!logged->exchange(1)) rt_log("[vk] %s is not built yet: skipped\n", what);
}
std::atomic<uint8_t> g_clear_logged;
}  // namespace

__attribute__((weak)) void vk_clear_by_draw(int32_t, uint32_t, const void*, uint32_t, bool, float, bool, uint32_t,
                                            uint32_t) {
    once(&g_clear_logged, "clear by drawing");
}
