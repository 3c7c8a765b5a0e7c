// The least answers of the renderer operations the NVN layer calls, until the
// renderer implements them: each does only what its callers rely on and
// counts its calls, so that tests of the NVN layer can see what was asked.
#include "nvn/vulkan/vk_least_answers.h"

#include <atomic>

#include "nvn/host_texture.h"

namespace {
struct VkLeastState {
    std::atomic<uint64_t> write_hints{0};
    std::atomic<uint64_t> last_hint_address{0};
    std::atomic<uint64_t> last_hint_size{0};
    std::atomic<uint64_t> textures_released{0};
};
constinit VkLeastState g_vk_least;
}  // namespace

// The renderer finds changed guest memory by itself; the hint is only counted.
void vk_guest_write_hint(uint64_t address, uint64_t size) {
    g_vk_least.last_hint_address.store(address, std::memory_order_relaxed);
    g_vk_least.last_hint_size.store(size, std::memory_order_relaxed);
    g_vk_least.write_hints.fetch_add(1, std::memory_order_relaxed);
}

// No backend textures are made yet: the slot is only cleared.
void vk_texture_release(HostTexture* texture) {
    if (texture) texture->backend = nullptr;
    g_vk_least.textures_released.fetch_add(1, std::memory_order_relaxed);
}

VkLeastCounts vk_least_counts() {
    VkLeastCounts c;
    c.write_hints = g_vk_least.write_hints.load();
    c.last_hint_address = g_vk_least.last_hint_address.load();
    c.last_hint_size = g_vk_least.last_hint_size.load();
    c.textures_released = g_vk_least.textures_released.load();
    return c;
}
