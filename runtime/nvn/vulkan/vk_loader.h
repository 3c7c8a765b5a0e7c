// The Vulkan loader library, opened at run time (the program never links it),
// and the lookup behind the program's own vk* entry points (vk_entry_points.cpp).
#pragma once

#include <atomic>

// 1 when the loader is loaded (also on later calls), 0 when it is missing.
int vk_loader_probe();
// The loader's library handle for resolving Vulkan entry points; null until
// vk_loader_probe succeeded.
void* vk_loader_handle();
// The loader's export of that name, loading the library first when needed.
// A missing library or name prints "FATAL: Vulkan: <name> is missing (<loader>
// not found|too old)" to standard error and aborts the process.
void* vk_loader_resolve(const char* name);
// The slot's entry point, resolved by name on the first call and kept in the
// slot from then on.
void* vk_loader_slot(std::atomic<void*>* slot, const char* name);
