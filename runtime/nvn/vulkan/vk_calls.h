// The renderer's operations that the NVN layer calls.
//
// Until the renderer's own parts provide them, vk_least_answers.cpp gives the
// least answer of each and records what it was given; a renderer part that
// implements one of them takes it out of that file.
#pragma once

#include <cstdint>

struct HostTexture;

// Waits in 1 ms steps until the main thread finished the renderer's device
// and window, then logs "[vk] <gpu>, swapchain <w>x<h>"; called once per
// process by nvnDeviceInitialize (nvn/vulkan/device/vk_device.cpp).
void vk_wait_device_ready();

// The CPU wrote [address, address + size) of guest memory.
void vk_guest_write_hint(uint64_t address, uint64_t size);

// Drops the renderer's backend texture of a host texture record about to be
// freed and clears the record's backend slot.
void vk_texture_release(HostTexture* texture);
