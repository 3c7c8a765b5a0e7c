// Submissions to the one queue, numbered from 1; the timeline semaphore's
// value is the number of the last one the GPU finished. Work is recorded into
// the command buffers of the current slot of a ring of 8 (an upload buffer
// that runs first and the main one); the transient upload ring, the readback
// buffer and per-slot descriptor sets live beside them. One thread records at
// a time; the fence, sync-wait and finish calls answer any thread.
#pragma once

#include <vulkan/vulkan.h>

#include <atomic>
#include <cstdint>

#include "nvn/vulkan/device/vk_alloc.h"
#include "nvn/vulkan/vk_calls.h"

constexpr uint32_t VK_SUBMIT_SLOTS = 8;
constexpr uint64_t VK_RING_CHUNK = 64ull << 20;
// Larger ring requests are dropped (counted) instead of made: a guest-sized
// request of gigabytes would not fit the device anyway.
constexpr uint64_t VK_RING_MAX = 256ull << 20;

struct SubmitSlot;

// Changes when the main command buffer begins and when a recorder other than
// the draw path (the frame, post-processing and menu passes) marks that it
// records graphics state into it: the draw path's state filter keeps what it
// recorded across its passes only while the number stays the same.
uint64_t vk_cmd_state_epoch();
void vk_cmd_state_foreign();
// The current slot's upload command buffer (runs before main in the same
// submission), begun with a full barrier when it was not yet.
VkCommandBuffer vk_cmd_upload();
// All writes before it are visible to all reads and writes after it.
void vk_cmd_full_barrier(VkCommandBuffer cb);
// Ends and submits the current slot's command buffers (upload, then main):
// waits on acquire (0 none) at the colour-output stage, signals the timeline
// with the new number and done (0 none). Nothing recorded and no semaphores:
// nothing is submitted. Returns the number of the latest submission.
uint64_t vk_submit(VkSemaphore acquire, VkSemaphore done);
inline uint64_t vk_submit_plain() { return vk_submit(VK_NULL_HANDLE, VK_NULL_HANDLE); }
// The index of the current slot.
uint32_t vk_slot_index();
// The number the submission being recorded will get (submitted + 1).
uint64_t vk_next_submission();
// Submissions handed to the queue so far. Read per draw, so read in place.
extern std::atomic<uint64_t> g_vk_submitted;
inline uint64_t vk_submitted() { return g_vk_submitted.load(); }
// The main command buffer of the submission being recorded, once begun:
// that submission's number beside it (stale once it was submitted).
struct VkMainCmd {
    uint64_t number;
    VkCommandBuffer cb;
};
extern VkMainCmd g_vk_main_cmd;
VkCommandBuffer vk_cmd_main_begin();
// The current slot's main command buffer, begun when it was not yet. Asked
// for per draw: the begun one is read in place.
inline VkCommandBuffer vk_cmd_main() {
    if (g_vk_main_cmd.number == vk_submitted() + 1) [[likely]] return g_vk_main_cmd.cb;
    return vk_cmd_main_begin();
}
// The number of the last submission the GPU has finished.
uint64_t vk_completed_submission();
// How long any wait for the GPU lasts before it gives up: a hung GPU must
// not hang the game thread, an exit or a reboot.
constexpr uint64_t VK_GPU_WAIT_NS = 10000000000ull;
// Waits until the GPU finished submission n (0 returns at once), at most
// timeout_ns: then it logs "[vk] GPU did not finish submission <n> within
// <s> s (device lost?)" and returns false, and the caller goes on as if the
// work were done. The wait is booked under the thread's wait reason. A lost
// device is fatal, reported first.
bool vk_wait_submission(uint64_t n, uint64_t timeout_ns = VK_GPU_WAIT_NS);
// How long the GPU may take to finish a submission that something must wait
// for before it is destroyed, reused or presented: past it the device is lost.
constexpr uint64_t VK_GPU_LOST_NS = 60000000000ull;
// Waits until the GPU finished submission n, past a wait that gave up (both
// booked under the thread's wait reason): a submission still unfinished
// VK_GPU_LOST_NS after the wait began is a lost device, and the process
// ends with "FATAL: GPU did not finish submission <n> within 60 s (device
// lost)". For waits whose caller then destroys or reuses what the GPU may
// still use.
void vk_wait_submission_or_lost(uint64_t n);
// That FATAL line for submission n, then the fatal stop.
[[noreturn]] void vk_gpu_lost(uint64_t n);
// With the queue mutex held: waits for every submission made (as
// vk_wait_submission_or_lost, under "device idle"), then for the whole
// device.
VkResult vk_device_wait_idle();
// The reason the calling thread's next wait is booked under (a static text).
void vk_wait_reason(const char* reason);
// The calling thread is the present thread: its waits are booked by reason
// but left out of the game's wait time (VkSubmitStats::gpu_wait_ns).
void vk_waits_of_present_thread();
// The time the calling thread spent in GPU waits so far.
uint64_t vk_thread_wait_ns();

// The current slot, claimed for the coming submission: when the ring came
// round it first waits (vk_wait_submission_or_lost, reason "ring slot") for
// the slot's last submission.
SubmitSlot* vk_ring_slot();
// One descriptor set of the layout from the current slot's pools (reset when
// the slot is reused).
VkDescriptorSet vk_descriptor_set_alloc(VkDescriptorSetLayout layout);
// Changes whenever a set allocated before may no longer be bound: a new slot
// was claimed (its pools were reset, and a set of an earlier submission
// would be freed when its slot comes round, while a later one might still
// read it) or vk_descriptor_sets_forget was called. A set may be kept and
// bound again while this answers the value it had at its allocation.
extern std::atomic<uint64_t> g_vk_set_epoch;
inline uint64_t vk_descriptor_epoch() { return g_vk_set_epoch.load(std::memory_order_relaxed); }
// Sets allocated so far are not to be bound again (their layouts are about
// to be destroyed). Any thread.
void vk_descriptor_sets_forget();

struct RingSpan {
    VkBuffer buffer;  // VK_NULL_HANDLE: the request was dropped
    uint64_t offset;
    uint8_t* host;
};
// Transient bytes, valid until the GPU finished the coming submission. The
// alignment is a power of two, at least 16. Requests above VK_RING_MAX are
// dropped: the span is empty and the drop counted.
RingSpan vk_ring_alloc(uint64_t size, uint64_t alignment);
// vk_ring_alloc with the bytes copied in; a size of 0 gives 16 bytes.
RingSpan vk_ring_upload(const void* bytes, uint64_t size, uint64_t alignment);
// The readback buffer (offset 0), at least size bytes; a smaller one it
// replaces is freed once the GPU passed every submission that may use it
// (vk_defer_buffer_free).
RingSpan vk_readback_buffer(uint64_t size);
// A buffer the work recorded so far may use: destroyed once the GPU finished
// the submission being recorded. At most 16 wait: a 17th first waits for the
// oldest one's submission (as vk_wait_submission_or_lost, reason "readback").
// 17 in one submission is fatal.
void vk_defer_buffer_free(VkBuffer buffer, VmaAllocation allocation);

// Guest fences on the device (its back-end of nvn/vulkan/vk_backend.h; the
// rest of the renderer calls them as vk_fence_value and the others of
// nvn/vulkan/vk_calls.h): the value to store (submitted + 1 while work is
// recorded), a wait for one, the wait for everything submitted, and a
// submission of the recorded work followed by the wait for it.
uint64_t vk_device_fence_value();
void vk_device_sync_wait(uint64_t value);
void vk_device_queue_finish();
void vk_device_flush_and_wait();

struct VkWaitRow {
    const char* reason;
    uint64_t total_ns;
    uint64_t count;
};
constexpr int VK_WAIT_ROWS = 12;
// Copies the wait rows out; clear empties them.
void vk_wait_rows(VkWaitRow* out, bool clear);

struct VkSubmitStats {
    uint64_t submissions;     // since start
    uint64_t ring_bytes;      // bytes handed out by the ring
    uint64_t ring_chunks;     // chunks made
    uint64_t ring_dropped;    // requests above VK_RING_MAX
    uint64_t gpu_wait_ns;     // time the game's threads spent in GPU waits (not the present thread)
    uint64_t deferred_frees;  // buffers freed after their last submission
    uint64_t gpu_ns;          // with profiling: GPU time of finished submissions
    uint64_t submit_ns;       // with profiling: time spent handing submissions to the queue
};
VkSubmitStats vk_submit_stats();
