// What the least answers of vk_calls.h were asked, for the NVN layer's tests.
#pragma once

#include <cstdint>
#include <vector>

#include "nvn/vulkan/vk_calls.h"

struct VkLeastCounts {
    uint64_t executes;          // vk_execute calls
    uint64_t submissions;       // executes of live lists: the submission numbers handed out
    uint64_t queue_finishes;
    uint64_t sync_waits;
    uint64_t last_sync_wait;    // the number of the latest vk_sync_wait
    uint64_t flushes;           // vk_flush_and_wait calls
    uint64_t repeats;           // vk_present_repeat_last calls
};
VkLeastCounts vk_least_counts();

// The null back-end (nvn/vulkan/vk_backend.h), in use while no renderer
// device exists (the NVN layer's tests). Its vk_execute: the
// handle is kept and counted, each live list counts as one submission and its
// fence records signal their syncs with that number.
void vk_least_execute(uint64_t handle);
// The handles vk_execute was given, oldest first (the latest 4096).
std::vector<uint64_t> vk_least_executed();
// The fence value and GPU waits while no renderer device exists (the NVN
// layer's tests): counted, waiting through the stand-in below.
uint64_t vk_least_fence_value();
enum VkLeastWait { VK_LEAST_SYNC_WAIT, VK_LEAST_QUEUE_FINISH, VK_LEAST_FLUSH };
void vk_least_gpu_wait(VkLeastWait kind, uint64_t n);
// A test's stand-in for the GPU wait of vk_sync_wait, vk_queue_finish and
// vk_flush_and_wait (n is the wait's number, 0 for the latter two); null: none.
void vk_least_set_wait(void (*wait)(uint64_t n));
