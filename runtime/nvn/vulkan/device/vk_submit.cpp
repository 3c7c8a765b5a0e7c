#include "nvn/vulkan/device/vk_submit.h"

#include <atomic>

#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/device/vk_frame.h"

namespace {

constexpr uint32_t kSlots = 4;

struct VkSubmitState {
    VkCommandBuffer cmd[kSlots];
    uint8_t begun;                     // the current slot's buffer is recording
    std::atomic<uint64_t> submitted;   // submissions made so far
};
constinit VkSubmitState g_submit = {};

}  // namespace

VkCommandBuffer vk_cmd_main() {
    VkSubmitState& s = g_submit;
    uint64_t next = s.submitted.load() + 1;
    uint32_t slot = (uint32_t)(next % kSlots);
    if (!s.cmd[slot]) {
        VkCommandBufferAllocateInfo ai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
        ai.commandPool = g_vk.pool;
        ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        ai.commandBufferCount = 1;
        VK_CHECK(vkAllocateCommandBuffers(g_vk.dev, &ai, &s.cmd[slot]));
    }
    if (!s.begun) {
        // The slot's buffer was last submitted kSlots submissions ago.
        if (next > kSlots) vk_wait_submission(next - kSlots);
        VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
        bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        VK_CHECK(vkBeginCommandBuffer(s.cmd[slot], &bi));
        s.begun = 1;
    }
    return s.cmd[slot];
}

uint64_t vk_submit(VkSemaphore wait, VkSemaphore signal) {
    VkSubmitState& s = g_submit;
    VkCommandBuffer cmd = vk_cmd_main();
    VK_CHECK(vkEndCommandBuffer(cmd));
    s.begun = 0;
    uint64_t n = s.submitted.load() + 1;
    VkSemaphoreSubmitInfo waits = {VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO};
    waits.semaphore = wait;
    waits.stageMask = VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
    VkSemaphoreSubmitInfo signals[2] = {{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO},
                                        {VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO}};
    signals[0].semaphore = g_vk.timeline;
    signals[0].value = n;
    signals[0].stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    signals[1].semaphore = signal;
    signals[1].stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    VkCommandBufferSubmitInfo cbi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO};
    cbi.commandBuffer = cmd;
    VkSubmitInfo2 si = {VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
    si.waitSemaphoreInfoCount = wait ? 1 : 0;
    si.pWaitSemaphoreInfos = &waits;
    si.commandBufferInfoCount = 1;
    si.pCommandBufferInfos = &cbi;
    si.signalSemaphoreInfoCount = signal ? 2 : 1;
    si.pSignalSemaphoreInfos = signals;
    vk_queue_lock();
    VkResult r = g_vkd.vkQueueSubmit2(g_vk.queue, 1, &si, VK_NULL_HANDLE);
    if (r == VK_SUCCESS) s.submitted.store(n);
    vk_queue_unlock();
    VK_CHECK(r);
    return n;
}

uint64_t vk_next_submission() { return g_submit.submitted.load() + 1; }

uint64_t vk_completed_submission() {
    uint64_t v = 0;
    VK_CHECK(g_vkd.vkGetSemaphoreCounterValue(g_vk.dev, g_vk.timeline, &v));
    return v;
}

bool vk_wait_submission(uint64_t n, uint64_t timeout_ns) {
    if (n == 0) return true;
    VkSemaphoreWaitInfo wi = {VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO};
    wi.semaphoreCount = 1;
    wi.pSemaphores = &g_vk.timeline;
    wi.pValues = &n;
    VkResult r = g_vkd.vkWaitSemaphores(g_vk.dev, &wi, timeout_ns);
    if (r == VK_TIMEOUT) return false;
    VK_CHECK(r);
    return true;
}
