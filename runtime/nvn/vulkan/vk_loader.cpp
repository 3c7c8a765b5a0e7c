#include "nvn/vulkan/vk_loader.h"

#include <atomic>
#include <dlfcn.h>

#include "platform/plat_names.h"

namespace {
struct VkLoaderState {
    std::atomic<void*> handle{nullptr};
};
VkLoaderState g_vk_loader;
}  // namespace

int vk_loader_probe() {
    if (g_vk_loader.handle.load(std::memory_order_acquire)) return 1;
    void* h = dlopen(PLAT_VULKAN_LOADER, RTLD_NOW | RTLD_LOCAL);
    if (!h) return 0;
    void* expected = nullptr;
    // Two first calls at once: keep one handle, drop the extra reference.
    if (!g_vk_loader.handle.compare_exchange_strong(expected, h, std::memory_order_acq_rel)) dlclose(h);
    return 1;
}

void* vk_loader_handle() {
    return g_vk_loader.handle.load(std::memory_order_acquire);
}
