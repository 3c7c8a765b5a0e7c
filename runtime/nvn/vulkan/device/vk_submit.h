// Submissions to the one queue, numbered from 1; the timeline semaphore's
// value is the number of the last one the GPU finished. Each submission uses
// the command buffer of its slot in a small ring, begun on first use.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>

// The current slot's command buffer, begun when it was not yet.
VkCommandBuffer vk_cmd_main();
// Ends and submits the current slot's command buffer (an empty one when
// nothing was recorded) under the queue mutex: waits on wait (0 none) at the
// colour-output stage, signals signal (0 none) and the timeline with the new
// number, which it returns.
uint64_t vk_submit(VkSemaphore wait, VkSemaphore signal);
// The number the next submission will get.
uint64_t vk_next_submission();
// The number of the last submission the GPU has finished.
uint64_t vk_completed_submission();
// Waits until the GPU finished submission n (0 returns at once) or timeout_ns
// passed; false on time-out. A lost device is fatal, reported first.
bool vk_wait_submission(uint64_t n, uint64_t timeout_ns = UINT64_MAX);
