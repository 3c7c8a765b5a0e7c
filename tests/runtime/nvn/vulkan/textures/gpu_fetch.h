// Reads what the device samples from an image: a compute shader fetches every
// texel of level 0, layer 0 (texelFetch, no filtering) into a buffer of vec4.
// Runs on the windowless device (vk_init_windowless) and waits for the GPU.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <vector>

// The texels as four 32-bit floats each, row-major; empty when the view is
// null. width and height: the extent to fetch.
std::vector<float> gpu_fetch_texels(VkImageView view, uint32_t width, uint32_t height);

// A 2D image of the format with the bytes copied into level 0 (whole blocks,
// row-major), in GENERAL layout, and its view; both freed by the destructor
// after the device is idle.
struct GpuTestImage {
    VkImage image = VK_NULL_HANDLE;
    void* allocation = nullptr;
    VkImageView view = VK_NULL_HANDLE;
    GpuTestImage(VkFormat format, uint32_t width, uint32_t height, const void* bytes, uint64_t size);
    ~GpuTestImage();
    GpuTestImage(const GpuTestImage&) = delete;
    GpuTestImage& operator=(const GpuTestImage&) = delete;
};

// A half float's value as a float (exact).
float half_to_float(uint16_t h);
