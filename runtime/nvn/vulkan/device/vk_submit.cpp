#include "nvn/vulkan/device/vk_submit.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "diag/log.h"
#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/device/vk_devlost_trace.h"
#include "nvn/vulkan/device/vk_frame.h"
#include "nvn/vulkan/draw/vk_heap_import.h"
#include "nvn/vulkan/exec/vk_counters.h"
#include "nvn/vulkan/exec/vk_exec.h"
#include "nvn/vulkan/exec/vk_gpuprof.h"
#include "nvn/vulkan/exec/vk_page_tracking.h"
#include "nvn/vulkan/exec/vk_render_stats.h"
#include "nvn/vulkan/textures/vk_texture.h"
#include "platform/env_settings.h"
#include "platform/plat.h"

struct SubmitSlot {
    VkCommandBuffer main;
    VkCommandBuffer upload;
    std::atomic<uint8_t> main_begun;  // read by vk_fence_value on other threads
    std::atomic<uint8_t> upload_begun;
    uint64_t number;  // the submission it is claimed for (0 = never used)
    VkDescriptorPool pools[16];
    int32_t npools;
    int32_t pool;  // in use
    uint8_t timed;  // with profiling: its start timestamp was written
};

std::atomic<uint64_t> g_vk_submitted;
std::atomic<uint64_t> g_vk_set_epoch{1};
VkMainCmd g_vk_main_cmd;

namespace {

constexpr int kMaxChunks = 64;
constexpr int kMaxDeferred = 16;

struct RingChunk {
    VkBuffer buf;
    VmaAllocation mem;
    uint8_t* mapped;
    uint64_t size;
    uint64_t used;
    uint64_t last;  // the last submission that uses it
};

struct DeferredBuffer {
    VkBuffer buf;
    VmaAllocation mem;
    uint64_t after;  // freed once the GPU finished this submission
};

struct VkSubmitState {
    SubmitSlot slots[VK_SUBMIT_SLOTS];
    uint32_t index;
    // The submission count (g_vk_submitted) is written under `lock` and
    // broadcast on `submitted_cv`.
    pthread_mutex_t lock;
    pthread_cond_t submitted_cv;
    std::atomic<long> recorder;      // thread id that began the recorded work
    std::atomic<uint8_t> recording;  // the current slot holds work not yet submitted
    // The highest submission a wait saw finished: the ring starts a chunk
    // over once every submission that used it is below.
    std::atomic<uint64_t> finished;
    RingChunk chunks[kMaxChunks];
    int nchunks;
    int current;  // -1 none
    VkBuffer rb_buf;
    VmaAllocation rb_mem;
    uint8_t* rb_mapped;
    uint64_t rb_size;
    DeferredBuffer deferred[kMaxDeferred];
    int ndeferred;
    pthread_mutex_t wait_lock;
    VkWaitRow rows[VK_WAIT_ROWS];
    std::atomic<uint64_t> submissions, ring_bytes, ring_dropped, gpu_wait_ns, deferred_frees;
    // With profiling: two timestamps per slot (start, end) and the totals.
    VkQueryPool time_pool;
    bool time_pool_failed;
    std::atomic<uint64_t> gpu_ns, submit_ns;
};
VkSubmitState g_submit = {.index = 0,
                          .lock = PTHREAD_MUTEX_INITIALIZER,
                          .current = -1,
                          .wait_lock = PTHREAD_MUTEX_INITIALIZER};
pthread_once_t g_cv_once = PTHREAD_ONCE_INIT;

thread_local const char* t_wait_reason;
thread_local bool t_present_thread;
thread_local uint64_t t_wait_ns;  // this thread's waits so far

std::atomic<uint64_t> g_state_epoch{1};

long thread_id() { return (long)syscall(SYS_gettid); }

// The condition variable uses the monotonic clock for its time-outs.
void cv_init() {
    pthread_condattr_t a;
    pthread_condattr_init(&a);
    pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
    pthread_cond_init(&g_submit.submitted_cv, &a);
    pthread_condattr_destroy(&a);
}

void cmd_begin(VkCommandBuffer* cb, std::atomic<uint8_t>* begun) {
    if (begun->load(std::memory_order_relaxed)) return;
    if (!*cb) {
        VkCommandBufferAllocateInfo ai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
        ai.commandPool = g_vk.pool;
        ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        ai.commandBufferCount = 1;
        VK_CHECK(vkAllocateCommandBuffers(g_vk.dev, &ai, cb));
    }
    VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    VK_CHECK(vkBeginCommandBuffer(*cb, &bi));
    g_submit.recorder.store(thread_id());
    begun->store(1);
    g_submit.recording.store(1);
}

void book_wait(uint64_t ns) {
    const char* reason = t_wait_reason ? t_wait_reason : "other";
    t_wait_reason = nullptr;
    t_wait_ns += ns;
    if (!t_present_thread) g_submit.gpu_wait_ns.fetch_add(ns, std::memory_order_relaxed);
    pthread_mutex_lock(&g_submit.wait_lock);
    for (VkWaitRow& r : g_submit.rows) {
        if (r.reason && r.reason != reason) continue;
        r.reason = reason;
        r.total_ns += ns;
        r.count++;
        break;
    }
    pthread_mutex_unlock(&g_submit.wait_lock);
}

void free_finished_deferred() {
    VkSubmitState& s = g_submit;
    if (!s.ndeferred) return;
    uint64_t done = vk_completed_submission();
    int kept = 0;
    for (int i = 0; i < s.ndeferred; i++) {
        if (s.deferred[i].after <= done) {
            vmaDestroyBuffer(g_vk.vma, s.deferred[i].buf, s.deferred[i].mem);
            s.deferred_frees.fetch_add(1, std::memory_order_relaxed);
        } else {
            s.deferred[kept++] = s.deferred[i];
        }
    }
    s.ndeferred = kept;
}

VkDescriptorPool pool_create() {
    static const VkDescriptorPoolSize sizes[] = {
        {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 32768},         {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 32768},
        {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 4096},
        {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 32768}, {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1024},
        {VK_DESCRIPTOR_TYPE_SAMPLER, 1024},
    };
    VkDescriptorPoolCreateInfo ci = {VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    ci.maxSets = 8192;
    ci.poolSizeCount = sizeof sizes / sizeof sizes[0];
    ci.pPoolSizes = sizes;
    VkDescriptorPool p = VK_NULL_HANDLE;
    VK_CHECK(vkCreateDescriptorPool(g_vk.dev, &ci, nullptr, &p));
    return p;
}

RingChunk* chunk_make(uint64_t size) {
    VkSubmitState& s = g_submit;
    if (s.nchunks == kMaxChunks) {
        rt_log("FATAL: transient ring: %d chunks in use\n", kMaxChunks);
        rt_fatal();
    }
    static const bool sysmem = env_get("QUINTREL_VK_RING_SYSMEM") != nullptr;
    RingChunk* c = &s.chunks[s.nchunks];
    VkBufferCreateInfo bi = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bi.size = size;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
               VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
               VK_BUFFER_USAGE_INDEX_BUFFER_BIT | VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
    VmaAllocationCreateInfo ai;
    ai.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT;
    ai.usage = sysmem ? VMA_MEMORY_USAGE_AUTO_PREFER_HOST : VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    VmaAllocationInfo info = {};
    VK_CHECK(vmaCreateBuffer(g_vk.vma, &bi, &ai, &c->buf, &c->mem, &info));
    if (s.nchunks == 0) {
        VkPhysicalDeviceMemoryProperties mp;
        vkGetPhysicalDeviceMemoryProperties(g_vk.phys, &mp);
        VkMemoryPropertyFlags f = mp.memoryTypes[info.memoryType].propertyFlags;
        rt_log("[vk] transient ring: memory type %u (%s%s%s)\n", info.memoryType,
               (f & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT) ? "device-local " : "system memory ",
               (f & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) ? "host-visible " : "",
               (f & VK_MEMORY_PROPERTY_HOST_CACHED_BIT) ? "cached" : "");
    }
    c->mapped = (uint8_t*)info.pMappedData;
    c->size = size;
    c->used = 0;
    c->last = 0;
    s.nchunks++;
    return c;
}

// With profiling: the start timestamp of the slot's submission.
void time_start(SubmitSlot* s, uint32_t slot) {
    VkSubmitState& st = g_submit;
    if (!vk_profiling() || st.time_pool_failed) return;
    if (!st.time_pool) {
        VkQueryPoolCreateInfo ci = {VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
        ci.queryType = VK_QUERY_TYPE_TIMESTAMP;
        ci.queryCount = 2 * VK_SUBMIT_SLOTS;
        if (vkCreateQueryPool(g_vk.dev, &ci, nullptr, &st.time_pool) != VK_SUCCESS) {
            st.time_pool = VK_NULL_HANDLE;
            st.time_pool_failed = true;
            return;
        }
    }
    vkCmdResetQueryPool(s->main, st.time_pool, 2 * slot, 2);
    g_vkd.vkCmdWriteTimestamp2(s->main, VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT, st.time_pool, 2 * slot);
    s->timed = 1;
}

// A finished slot's GPU time goes to the profile.
void time_collect(SubmitSlot* s, uint32_t slot) {
    if (!s->timed) return;
    s->timed = 0;
    uint64_t t[2];
    if (vkGetQueryPoolResults(g_vk.dev, g_submit.time_pool, 2 * slot, 2, sizeof t, t, 8, VK_QUERY_RESULT_64_BIT) !=
            VK_SUCCESS ||
        t[1] <= t[0])
        return;
    g_submit.gpu_ns.fetch_add((uint64_t)((double)(t[1] - t[0]) * g_vk.props.limits.timestampPeriod),
                              std::memory_order_relaxed);
}

// The first use of a slot's main command buffer in its submission: begun,
// with the submission's counters and timing.
void main_begin(SubmitSlot* s) {
    cmd_begin(&s->main, &s->main_begun);
    vk_cmd_state_foreign();
    vk_counters_slot_prepare(g_submit.index, s->number);
    vk_gpuprof_mark(s->main, "(submission start; includes GPU idle before it)");
    time_start(s, g_submit.index);
}

// A slot taken for the coming submission: its last submission finished and
// its descriptor pools reset. Out of line, as every draw asks for the slot
// several times and only the first ask in a submission lands here. The slot
// is never taken while the GPU may still run its last submission (its
// command buffers and descriptor sets are that submission's).
[[gnu::noinline]] SubmitSlot* slot_claim(SubmitSlot* s, uint64_t next) {
    vk_wait_reason("ring slot");
    vk_wait_submission_or_lost(s->number);
    vk_counters_collect(s->number);
    time_collect(s, g_submit.index);
    for (int32_t i = 0; i < s->npools; i++) VK_CHECK(vkResetDescriptorPool(g_vk.dev, s->pools[i], 0));
    g_vk_set_epoch.fetch_add(1, std::memory_order_relaxed);
    s->pool = 0;
    s->number = next;
    s->main_begun.store(0);
    s->upload_begun.store(0);
    return s;
}

}  // namespace

VkCommandBuffer vk_cmd_main_begin() {
    SubmitSlot* s = vk_ring_slot();
    if (!s->main_begun.load(std::memory_order_relaxed)) main_begin(s);
    g_vk_main_cmd = {s->number, s->main};
    return s->main;
}

uint64_t vk_cmd_state_epoch() { return g_state_epoch.load(std::memory_order_relaxed); }

void vk_cmd_state_foreign() { g_state_epoch.fetch_add(1, std::memory_order_relaxed); }

VkCommandBuffer vk_cmd_upload() {
    SubmitSlot* s = vk_ring_slot();
    if (!s->upload_begun.load(std::memory_order_relaxed)) {
        cmd_begin(&s->upload, &s->upload_begun);
        vk_cmd_full_barrier(s->upload);
    }
    return s->upload;
}

void vk_cmd_full_barrier(VkCommandBuffer cb) {
    VkMemoryBarrier2 mb = {VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
    mb.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    mb.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
    mb.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    mb.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    VkDependencyInfo di = {VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    di.memoryBarrierCount = 1;
    di.pMemoryBarriers = &mb;
    g_vkd.vkCmdPipelineBarrier2(cb, &di);
}

SubmitSlot* vk_ring_slot() {
    VkSubmitState& st = g_submit;
    SubmitSlot* s = &st.slots[st.index];
    uint64_t next = g_vk_submitted.load() + 1;
    if (s->number == next) [[likely]] return s;
    return slot_claim(s, next);
}

VkDescriptorSet vk_descriptor_set_alloc(VkDescriptorSetLayout layout) {
    SubmitSlot* s = vk_ring_slot();
    VkDescriptorSetAllocateInfo ai = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    ai.descriptorSetCount = 1;
    ai.pSetLayouts = &layout;
    for (;; s->pool++) {
        if (s->pool == s->npools) {
            if (s->npools == 16) {
                rt_log("FATAL: descriptor pools exhausted\n");
                rt_fatal();
            }
            s->pools[s->npools++] = pool_create();
        }
        ai.descriptorPool = s->pools[s->pool];
        VkDescriptorSet set = VK_NULL_HANDLE;
        if (vkAllocateDescriptorSets(g_vk.dev, &ai, &set) == VK_SUCCESS) return set;
    }
}

void vk_descriptor_sets_forget() { g_vk_set_epoch.fetch_add(1, std::memory_order_relaxed); }

uint64_t vk_submit(VkSemaphore acquire, VkSemaphore done) {
    pthread_once(&g_cv_once, cv_init);
    VkSubmitState& st = g_submit;
    // The open pass ends first: on debug frames its read-backs submit and
    // wait on their own, before this submission takes its slot.
    vk_pass_end(0);
    SubmitSlot* s = vk_ring_slot();
    if (!s->main_begun.load() && !s->upload_begun.load() && !acquire && !done) return g_vk_submitted.load();
    // Cache entries the recorded draws read are refreshed first, in the
    // upload command buffer that runs before the main one.
    vk_vcache_sync_pages(vk_heap_buffer());
    VkCommandBufferSubmitInfo cbs[2] = {{VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO},
                                        {VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO}};
    uint32_t ncb = 0;
    if (s->upload_begun.load()) {
        vk_cmd_full_barrier(s->upload);
        VK_CHECK(vkEndCommandBuffer(s->upload));
        cbs[ncb++].commandBuffer = s->upload;
    }
    VkCommandBuffer main = vk_cmd_main();
    if (s->timed)
        g_vkd.vkCmdWriteTimestamp2(main, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, st.time_pool, 2 * st.index + 1);
    VK_CHECK(vkEndCommandBuffer(main));
    cbs[ncb++].commandBuffer = s->main;
    uint64_t n = g_vk_submitted.load() + 1;
    VkSemaphoreSubmitInfo wait = {VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO};
    wait.semaphore = acquire;
    wait.stageMask = VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
    VkSemaphoreSubmitInfo signals[2] = {{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO},
                                        {VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO}};
    signals[0].semaphore = g_vk.timeline;
    signals[0].value = n;
    signals[0].stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    signals[1].semaphore = done;
    signals[1].stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    VkSubmitInfo2 si = {VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
    si.waitSemaphoreInfoCount = acquire ? 1 : 0;
    si.pWaitSemaphoreInfos = &wait;
    si.commandBufferInfoCount = ncb;
    si.pCommandBufferInfos = cbs;
    si.signalSemaphoreInfoCount = done ? 2 : 1;
    si.pSignalSemaphoreInfos = signals;
    vk_devlost_trace("submit %llu", (unsigned long long)n);
    const uint64_t t0 = vk_profiling() ? plat_now_ns() : 0;
    vk_queue_lock();
    VkResult r = g_vkd.vkQueueSubmit2(g_vk.queue, 1, &si, VK_NULL_HANDLE);
    vk_queue_unlock();
    if (t0) st.submit_ns.fetch_add(plat_now_ns() - t0, std::memory_order_relaxed);
    VK_CHECK(r);
    pthread_mutex_lock(&st.lock);
    s->main_begun.store(0);
    s->upload_begun.store(0);
    st.recording.store(0);
    g_vk_submitted.store(n);
    pthread_cond_broadcast(&st.submitted_cv);
    pthread_mutex_unlock(&st.lock);
    st.submissions.fetch_add(1, std::memory_order_relaxed);
    st.index = (st.index + 1) % VK_SUBMIT_SLOTS;
    free_finished_deferred();
    vk_deferred_free_run();
    return n;
}

uint32_t vk_slot_index() { return g_submit.index; }

uint64_t vk_next_submission() { return g_vk_submitted.load() + 1; }

uint64_t vk_completed_submission() {
    uint64_t v = 0;
    VK_CHECK(g_vkd.vkGetSemaphoreCounterValue(g_vk.dev, g_vk.timeline, &v));
    return v;
}

void vk_wait_reason(const char* reason) { t_wait_reason = reason; }

void vk_waits_of_present_thread() { t_present_thread = true; }

uint64_t vk_thread_wait_ns() { return t_wait_ns; }

VkResult vk_device_wait_idle() {
    vk_wait_reason("device idle");
    vk_wait_submission_or_lost(vk_submitted());
    return vkDeviceWaitIdle(g_vk.dev);
}

void vk_wait_submission_or_lost(uint64_t n) {
    const char* reason = t_wait_reason;
    if (vk_wait_submission(n)) return;
    t_wait_reason = reason;
    if (!vk_wait_submission(n, VK_GPU_LOST_NS - VK_GPU_WAIT_NS)) vk_gpu_lost(n);
}

void vk_gpu_lost(uint64_t n) {
    rt_log("FATAL: GPU did not finish submission %llu within %llu s (device lost)\n", (unsigned long long)n,
           (unsigned long long)(VK_GPU_LOST_NS / 1000000000ull));
    rt_fatal();
}

bool vk_wait_submission(uint64_t n, uint64_t timeout_ns) {
    if (n == 0) {
        t_wait_reason = nullptr;
        return true;
    }
    VkSemaphoreWaitInfo wi = {VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO};
    wi.semaphoreCount = 1;
    wi.pSemaphores = &g_vk.timeline;
    wi.pValues = &n;
    uint64_t start = plat_now_ns();
    VkResult r = g_vkd.vkWaitSemaphores(g_vk.dev, &wi, timeout_ns);
    book_wait(plat_now_ns() - start);
    if (r == VK_TIMEOUT) {
        rt_log("[vk] GPU did not finish submission %llu within %g s (device lost?)\n", (unsigned long long)n,
               (double)timeout_ns / 1e9);
        return false;
    }
    VK_CHECK(r);
    uint64_t seen = g_submit.finished.load(std::memory_order_relaxed);
    while (seen < n && !g_submit.finished.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
    }
    vk_counters_collect(n);
    return true;
}

namespace {

// The span when the current chunk has no room: a finished chunk large
// enough, else a new one.
__attribute__((noinline)) RingSpan ring_take_chunk(uint64_t size) {
    VkSubmitState& s = g_submit;
    if (size > VK_RING_MAX) {
        s.ring_dropped.fetch_add(1, std::memory_order_relaxed);
        return {};
    }
    RingChunk* c = nullptr;
    uint64_t done = vk_completed_submission();
    for (int i = 0; i < s.nchunks && !c; i++)
        if (i != s.current && s.chunks[i].last <= done && s.chunks[i].size >= size) c = &s.chunks[i];
    if (!c) c = chunk_make(size > VK_RING_CHUNK ? size : VK_RING_CHUNK);
    s.current = (int)(c - s.chunks);
    c->used = size;
    c->last = vk_next_submission();
    s.ring_bytes.store(s.ring_bytes.load(std::memory_order_relaxed) + size, std::memory_order_relaxed);
    return {c->buf, 0, c->mapped};
}

// Small enough to be inlined into both callers, so that an upload's span is
// built in place: the common case is one more span in the current chunk.
// Once the GPU finished every submission that used the current chunk (the
// work recorded since used none of it), the chunk starts over, so that the
// uploads after a wait go to lines still in the cache rather than to the
// rest of a cold chunk.
inline RingSpan ring_take(uint64_t size, uint64_t alignment) {
    VkSubmitState& s = g_submit;
    if (alignment < 16) alignment = 16;
    if (s.current < 0) return ring_take_chunk(size);
    RingChunk* c = &s.chunks[s.current];
    const uint64_t used = c->last <= s.finished.load(std::memory_order_relaxed) ? 0 : c->used;
    const uint64_t offset = (used + alignment - 1) & ~(alignment - 1);
    if (offset + size > c->size || size > VK_RING_MAX) return ring_take_chunk(size);
    c->used = offset + size;
    c->last = g_vk_submitted.load() + 1;  // vk_next_submission
    // One thread records at a time: a plain add, read by the statistics.
    s.ring_bytes.store(s.ring_bytes.load(std::memory_order_relaxed) + size, std::memory_order_relaxed);
    return {c->buf, offset, c->mapped + offset};
}

}  // namespace

RingSpan vk_ring_alloc(uint64_t size, uint64_t alignment) { return ring_take(size, alignment); }

RingSpan vk_ring_upload(const void* bytes, uint64_t size, uint64_t alignment) {
    if (size == 0) return ring_take(16, alignment);
    RingSpan span = ring_take(size, alignment);
    if (span.host) memcpy(span.host, bytes, size);
    return span;
}

void vk_defer_buffer_free(VkBuffer buffer, VmaAllocation allocation) {
    VkSubmitState& s = g_submit;
    if (s.ndeferred == kMaxDeferred) {
        // The buffers wait in the order they were handed over: when the
        // oldest waits for the work being recorded, so do all of them.
        const uint64_t oldest = s.deferred[0].after;
        if (oldest > g_vk_submitted.load()) {
            rt_log("FATAL: more than %d buffers replaced in one submission\n", kMaxDeferred);
            rt_fatal();
        }
        vk_wait_reason("readback");
        vk_wait_submission_or_lost(oldest);
        free_finished_deferred();
    }
    s.deferred[s.ndeferred++] = {buffer, allocation, vk_next_submission()};
}

RingSpan vk_readback_buffer(uint64_t size) {
    VkSubmitState& s = g_submit;
    if (s.rb_size < size) {
        // A copy into the old buffer may be recorded and not yet submitted.
        if (s.rb_buf) vk_defer_buffer_free(s.rb_buf, s.rb_mem);
        uint64_t rounded = (size + (16ull << 20) - 1) & ~((16ull << 20) - 1);
        VkBufferCreateInfo bi = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
        bi.size = rounded;
        bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        VmaAllocationCreateInfo ai;
        ai.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT;
        ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST;
        VmaAllocationInfo info = {};
        VK_CHECK(vmaCreateBuffer(g_vk.vma, &bi, &ai, &s.rb_buf, &s.rb_mem, &info));
        s.rb_mapped = (uint8_t*)info.pMappedData;
        s.rb_size = rounded;
    }
    return {s.rb_buf, 0, s.rb_mapped};
}

uint64_t vk_device_fence_value() {
    VkSubmitState& st = g_submit;
    pthread_mutex_lock(&st.lock);
    uint64_t value = g_vk_submitted.load() + st.recording.load();
    pthread_mutex_unlock(&st.lock);
    return value;
}

// A fence whose work is still being recorded: the recording thread submits it
// itself; another thread waits (at most 10 s) for the recorder to submit it,
// then for the GPU.
void vk_device_sync_wait(uint64_t value) {
    if (!value) return;
    pthread_once(&g_cv_once, cv_init);
    VkSubmitState& st = g_submit;
    const char* reason = "SyncWait";
    if (value > g_vk_submitted.load()) {
        reason = "SyncWait (fence not submitted yet)";
        if (st.recorder.load() == thread_id()) {
            vk_submit_plain();
        } else {
            struct timespec deadline;
            clock_gettime(CLOCK_MONOTONIC, &deadline);
            deadline.tv_sec += VK_GPU_WAIT_NS / 1000000000ull;
            pthread_mutex_lock(&st.lock);
            int r = 0;
            while (g_vk_submitted.load() < value && r == 0)
                r = pthread_cond_timedwait(&st.submitted_cv, &st.lock, &deadline);
            pthread_mutex_unlock(&st.lock);
            if (g_vk_submitted.load() < value)
                rt_log("[vk] SyncWait: submission %llu not made within 10 s; waiting for %llu\n",
                       (unsigned long long)value, (unsigned long long)g_vk_submitted.load());
        }
    }
    uint64_t submitted = g_vk_submitted.load();
    vk_wait_reason(reason);
    vk_wait_submission(value < submitted ? value : submitted);
}

void vk_device_queue_finish() {
    vk_wait_reason("QueueFinish / sync all");
    vk_wait_submission(g_vk_submitted.load());
}

void vk_device_flush_and_wait() {
    // The submission may wait for its ring slot under a reason of its own.
    const char* reason = t_wait_reason ? t_wait_reason : "flush";
    vk_submit_plain();
    vk_wait_reason(reason);
    vk_wait_submission(g_vk_submitted.load());
    vk_pages_read_clear();
}

void vk_wait_rows(VkWaitRow* out, bool clear) {
    pthread_mutex_lock(&g_submit.wait_lock);
    memcpy(out, g_submit.rows, sizeof g_submit.rows);
    if (clear) memset(g_submit.rows, 0, sizeof g_submit.rows);
    pthread_mutex_unlock(&g_submit.wait_lock);
}

VkSubmitStats vk_submit_stats() {
    VkSubmitState& s = g_submit;
    VkSubmitStats out;
    out.submissions = s.submissions.load();
    out.ring_bytes = s.ring_bytes.load();
    out.ring_chunks = (uint64_t)s.nchunks;
    out.ring_dropped = s.ring_dropped.load();
    out.gpu_wait_ns = s.gpu_wait_ns.load();
    out.deferred_frees = s.deferred_frees.load();
    out.gpu_ns = s.gpu_ns.load();
    out.submit_ns = s.submit_ns.load();
    return out;
}
