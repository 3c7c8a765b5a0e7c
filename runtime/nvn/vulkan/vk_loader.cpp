#include "nvn/vulkan/vk_loader.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>

#include "platform/plat_names.h"

namespace {
struct VkLoaderState {
    std::atomic<void*> handle{nullptr};
};
VkLoaderState g_vk_loader;

[[noreturn]] void missing(const char* name, const char* why) {
    fprintf(stderr, "FATAL: Vulkan: %s is missing (%s %s)\n", name, PLAT_VULKAN_LOADER, why);
    fflush(stderr);
    // Its one FATAL line says why: the crash hooks must not report the abort again.
    signal(SIGABRT, SIG_DFL);
    abort();
}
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

void* vk_loader_resolve(const char* name) {
    if (!vk_loader_probe()) missing(name, "not found");
    void* fn = dlsym(vk_loader_handle(), name);
    if (!fn) missing(name, "too old");
    return fn;
}

void* vk_loader_slot(std::atomic<void*>* slot, const char* name) {
    void* fn = slot->load(std::memory_order_acquire);
    if (fn) return fn;
    // Two threads racing here resolve the same address; both stores agree.
    fn = vk_loader_resolve(name);
    slot->store(fn, std::memory_order_release);
    return fn;
}
