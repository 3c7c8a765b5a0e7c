// The queue calls of vk_calls.h through the back-end in use.
#include "nvn/vulkan/vk_backend.h"

#include <atomic>

#include "nvn/vulkan/device/vk_submit.h"
#include "nvn/vulkan/exec/vk_exec.h"
#include "nvn/vulkan/vk_calls.h"

namespace {
// Starts at the null table at compile time (constinit), so calls made before vk_queue_backend_use,
// even during static initialisation, reach the null back-end.
constinit std::atomic<const VkQueueBackend*> g_queue_backend{&vk_null_queue_backend};

// The acquire load pairs with the release store in vk_queue_backend_use, and each forwarder below
// reloads the pointer on every call, so a switch of table applies from the next call on.
const VkQueueBackend& backend() { return *g_queue_backend.load(std::memory_order_acquire); }
}  // namespace

const VkQueueBackend vk_device_queue_backend = {vk_exec_list, vk_device_fence_value, vk_device_sync_wait,
                                                vk_device_queue_finish, vk_device_flush_and_wait};

void vk_queue_backend_use(const VkQueueBackend* b) { g_queue_backend.store(b, std::memory_order_release); }

void vk_execute(uint64_t handle) { backend().execute(handle); }
uint64_t vk_fence_value() { return backend().fence_value(); }
void vk_sync_wait(uint64_t n) { backend().sync_wait(n); }
void vk_queue_finish() { backend().queue_finish(); }
void vk_flush_and_wait() { backend().flush_and_wait(); }
