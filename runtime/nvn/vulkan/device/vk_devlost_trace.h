// The device-loss trace: a ring of the last GPU operations the renderer
// recorded (submissions, texture uploads, ...), logged when the device is
// lost. It is on when QUINTREL_VK_DEVLOST_TRACE is a number of 1 or more
// (read once); off, nothing is kept.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>

// QUINTREL_VK_DEVLOST_TRACE as a number (read once; 0 when unset). At 2 the
// renderer also finishes every pass and texture copy on the GPU before the
// next begins, so the ring's last entry is the one that lost the device.
int vk_devlost_level();
// Appends one entry (cut at 127 characters) when the trace is on.
void vk_devlost_trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The entry of one copy into a texture image: its extent and level.
void vk_trace_upload(VkImage image, uint32_t width, uint32_t height, uint32_t level);
// Logs the last 256 entries at most, oldest first, when the trace is on.
void vk_devlost_dump();
