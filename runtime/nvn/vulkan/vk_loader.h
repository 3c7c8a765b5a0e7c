// The Vulkan loader library, opened once per process at run time.
#pragma once

// 1 when the loader is loaded (also on later calls), 0 when it is missing.
int vk_loader_probe();
// The loader's library handle for resolving Vulkan entry points; null until
// vk_loader_probe succeeded.
void* vk_loader_handle();
