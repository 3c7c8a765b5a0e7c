// The device pipeline cache and its file "cache/vk_pipelines.bin" in the data
// folder (the current directory): the driver's data exactly as it hands it
// out, loaded at start-up and saved at exit.
#pragma once

#include <vulkan/vulkan.h>

#include <cstddef>
#include <cstdint>

// The largest file the loader reads; a bigger one is treated as missing.
constexpr uint64_t VK_PIPELINE_CACHE_FILE_MAX = 256ull << 20;

// Creates g_vk.pcache from the file when its standard header names this
// device (vendor, device, cache UUID), else empty; data the driver rejects
// leaves it empty too (both logged; taken data logs its size). A failure of
// the empty creation is fatal.
void vk_pipeline_cache_load();
// Writes the driver's data through "cache/vk_pipelines.bin.tmp", replacing
// the file in one rename only when every byte was written. Returns whether
// the driver's size query succeeded.
bool vk_pipeline_cache_save();
// Whether data starts with a version-one pipeline-cache header for the device.
bool vk_pipeline_cache_header_ok(const void* data, size_t size, const VkPhysicalDeviceProperties& props);
