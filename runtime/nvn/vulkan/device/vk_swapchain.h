// The game window's swapchain: made at start-up, rebuilt on resize and after
// out-of-date results, destroyed with the surface when the surface is lost.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>

// (Re)creates the swapchain for the current window size.
void vk_swapchain_create();
// Waits until the present hand-off slot is free and the device is idle, then
// vk_swapchain_create.
void vk_swapchain_rebuild();
// Waits as vk_swapchain_rebuild does, then destroys views, swapchain and surface.
void vk_swapchain_destroy();
// After a surface loss: a new surface and swapchain; false while there is none.
bool vk_surface_recreate();

// ---- Choices, kept apart so they can be checked alone ----
// B8G8R8A8_UNORM with sRGB-nonlinear colour space; else the first entry when
// it is B8G8R8A8_UNORM; else R8G8B8A8_UNORM sRGB-nonlinear; else the first
// entry (B8G8R8A8_UNORM when the list is empty).
VkSurfaceFormatKHR vk_sc_pick_format(const VkSurfaceFormatKHR* formats, uint32_t count);
// max(min + 1, 3), lowered to a non-zero max, capped at 8.
uint32_t vk_sc_image_count(const VkSurfaceCapabilitiesKHR& caps);
// Mailbox unless want (QUINTREL_VK_PRESENT, may be null) says "immediate" or
// another word (FIFO); FIFO when the choice is not offered.
VkPresentModeKHR vk_sc_present_mode(const char* want, const VkPresentModeKHR* modes, uint32_t count);
// The current extent, or the window's pixel size when the surface leaves it
// to the swapchain (width 0xFFFFFFFF).
VkExtent2D vk_sc_extent(const VkSurfaceCapabilitiesKHR& caps, int window_w, int window_h);
