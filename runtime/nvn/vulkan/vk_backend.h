// The renderer's side of the NVN queue (vk_execute, the fence value and the
// GPU waits of vk_calls.h) as a table: the device's, chosen once the device
// is made, and until then the null back-end (vk_least_answers.cpp), which
// answers the NVN layer's own tests that run without a device. The device's
// code has no branch for a missing device.
#pragma once

#include <cstdint>

struct VkQueueBackend {
    void (*execute)(uint64_t handle);
    uint64_t (*fence_value)();
    void (*sync_wait)(uint64_t n);
    void (*queue_finish)();
    void (*flush_and_wait)();
};

extern const VkQueueBackend vk_null_queue_backend;
extern const VkQueueBackend vk_device_queue_backend;

// Called once the device exists (nvn/vulkan/device/vk_device.cpp).
void vk_queue_backend_use(const VkQueueBackend* backend);
