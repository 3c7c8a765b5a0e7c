/*
 * Runs the window frame from acquire to present. vk_frame_begin picks an acquire slot, waits for
 * the present slot to drain, acquires a swapchain image, moves it to colour-attachment layout and
 * opens a rendering pass on the main command buffer. vk_frame_end closes the pass and can copy the
 * image into a mapped readback buffer. It then submits and either hands the image to a detached
 * present thread through the single PresentHandoff slot or presents it at once. The present thread
 * waits for the previous window frame, sleeps until the target time, presents and clears
 * `pending`, which vk_present_wait_idle waits on. The queue and present mutexes are counted per
 * thread, and frames given a PNG path wait for their submission and are written out with
 * stb_image_write.
 */
#include "nvn/vulkan/device/vk_frame.h"

#include <SDL2/SDL_vulkan.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "diag/log.h"
#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/device/vk_submit.h"
#include "nvn/vulkan/device/vk_swapchain.h"
#include "platform/env_settings.h"
#include "platform/plat.h"

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-function"
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

namespace {

constexpr uint64_t kMinFrameGapNs = 8333333;
// The present thread waits at most this long (1 s) for the previous window frame. After that it
// presents at the target time without moving it.
constexpr uint64_t kPresentWaitNs = 1000000000;

struct ReadbackBuffer {
    VkBuffer buffer;
    VmaAllocation allocation;
    void* mapped;
    VkDeviceSize size;
};

// Shared by the game and present threads. The mutexes and the condition variable are statically
// initialised, so locking works before anything else has started.
struct VkFrameState {
    pthread_mutex_t queue_lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_t present_lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t present_cond = PTHREAD_COND_INITIALIZER;
    int present_thread = -1;  // -1 not started yet, 1 running, 0 could not start
    int trace = -1;           // QUINTREL_VK_TRACE, read once
    ReadbackBuffer readback = {};
};
VkFrameState g_frame;

// Locks of the renderer this thread holds (queue and present mutex).
thread_local int t_locks_held = 0;

// Each lock taken also raises the thread's count, so vk_locks_held_here can see it. Unlocking
// lowers the count first.
void present_lock() {
    pthread_mutex_lock(&g_frame.present_lock);
    t_locks_held++;
}
void present_unlock() {
    t_locks_held--;
    pthread_mutex_unlock(&g_frame.present_lock);
}

void image_barrier(VkCommandBuffer cmd, VkImage image, VkImageLayout from, VkImageLayout to) {
    // A coarse full barrier: every earlier write on any stage is made visible to every later read
    // or write. It covers whatever last used the image.
    vk_color_image_barrier(cmd, image, from, to, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT,
                           VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                           VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT);
}

// A host-visible buffer of at least size bytes, kept mapped for reading frames
// back. The one it replaces goes once the GPU is done with it: a frame's wait
// for its copy may have given up.
ReadbackBuffer& readback_buffer(VkDeviceSize size) {
    ReadbackBuffer& rb = g_frame.readback;
    // A buffer that is already big enough is reused as is. Otherwise the old one goes to deferred
    // free, because a PNG frame whose wait gave up may still have its copy in flight.
    if (rb.size >= size) return rb;
    if (rb.buffer) vk_defer_buffer_free(rb.buffer, rb.allocation);
    rb = {};
    VkBufferCreateInfo bi = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bi.size = size;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    VmaAllocationCreateInfo ai = {};
    ai.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT;
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST;
    ai.requiredFlags = VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;  // read without invalidating
    VmaAllocationInfo info;
    VK_CHECK(vmaCreateBuffer(g_vk.vma, &bi, &ai, &rb.buffer, &rb.allocation, &info));
    rb.mapped = info.pMappedData;
    rb.size = size;
    return rb;
}

// Present results that call for a new swapchain never fail the frame.
void present_result(VkResult r, bool on_present_thread) {
    // On the present thread, no rebuild happens there. It only sets rebuild_requested, which
    // vk_frame_begin consumes before its next acquire, and a lost surface is handled the same way.
    // Off that thread, the swapchain is rebuilt at once, and a lost surface is recreated.
    if (r == VK_SUBOPTIMAL_KHR || r == VK_ERROR_OUT_OF_DATE_KHR || (on_present_thread && r == VK_ERROR_SURFACE_LOST_KHR)) {
        if (on_present_thread)
            g_vk.rebuild_requested.store(1);
        else
            vk_swapchain_rebuild();
        return;
    }
    if (r == VK_ERROR_SURFACE_LOST_KHR) {
        vk_surface_recreate();
        return;
    }
    // Any other error is fatal through vk_check.
    VK_CHECK(r);
}

// Presents the image of a frame once the GPU finished work before it, a
// minute at most (vk_wait_submission_or_lost). A software driver's present
// waits on the host for the frame's own work, inside the queue mutex and with
// no time-out, where a GPU that never finishes would hold every submission
// and wait behind it for good: there the frame's own submission is waited
// for first (the present would wait for it anyway). A hardware driver's
// present leaves that wait to the GPU: there the previous window frame must
// have finished, which keeps the game's next frame running beside this
// one's GPU work.
VkResult queue_present(VkSwapchainKHR sc, uint32_t index, VkSemaphore wait, uint64_t submission, uint64_t prev) {
    vk_wait_reason("present");
    vk_wait_submission_or_lost(g_vk.props.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU ? submission : prev);
    VkPresentInfoKHR pi = {VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
    pi.waitSemaphoreCount = 1;
    pi.pWaitSemaphores = &wait;
    pi.swapchainCount = 1;
    pi.pSwapchains = &sc;
    pi.pImageIndices = &index;
    // Present and submission share one queue, so the present goes under the queue mutex.
    vk_queue_lock();
    VkResult r = vkQueuePresentKHR(g_vk.queue, &pi);
    vk_queue_unlock();
    return r;
}

void* present_thread_main(void*) {
    VkFrameState& s = g_frame;
    vk_waits_of_present_thread();
    present_lock();
    for (;;) {
        while (!g_vk.present.pending) pthread_cond_wait(&s.present_cond, &s.present_lock);
        // A copy is taken so the lock can be dropped during the wait and sleep. `pending` stays 1
        // until presented, so vk_present_wait_idle keeps waiting and the game cannot refill the
        // slot.
        PresentHandoff h = g_vk.present;  // pending stays 1 until presented
        present_unlock();
        uint64_t target = h.target_ns;
        vk_wait_reason("present");
        // Only when the previous window frame finishes within the 1 s wait is the target moved.
        // vk_present_deadline then keeps it at least kMinFrameGapNs after now.
        if (h.after_submission && vk_wait_submission(h.after_submission, kPresentWaitNs))
            target = vk_present_deadline(target, plat_now_ns());
        if (plat_now_ns() < target) plat_sleep_until_ns(target);
        present_result(queue_present(h.swapchain, h.image_index, h.wait_sem, h.submission, h.after_submission), true);
        present_lock();
        // The broadcast wakes vk_present_wait_idle in the game thread.
        g_vk.present.pending = 0;
        pthread_cond_broadcast(&s.present_cond);
    }
    return nullptr;
}

void present_thread_start() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // The thread is detached and never joined. It loops for the life of the process.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    int e = pthread_create(&t, &attr, present_thread_main, nullptr);
    pthread_attr_destroy(&attr);
    // If creation fails, present_thread stays 0 and vk_frame_end presents every later frame
    // itself.
    g_frame.present_thread = e == 0 ? 1 : 0;
    if (e != 0) rt_log("[vk] no present thread: the real frame is presented at once\n");
}

bool trace_on() {
    // Read once, on the first call. The trace is on when the variable is set at all, whatever its
    // value.
    if (g_frame.trace < 0) g_frame.trace = env_get("QUINTREL_VK_TRACE") ? 1 : 0;
    return g_frame.trace == 1;
}

}  // namespace

void vk_queue_lock() {
    pthread_mutex_lock(&g_frame.queue_lock);
    t_locks_held++;
}

void vk_queue_unlock() {
    t_locks_held--;
    pthread_mutex_unlock(&g_frame.queue_lock);
}

bool vk_locks_held_here() { return t_locks_held > 0; }

void vk_present_wait_idle() {
    // The deadline uses CLOCK_MONOTONIC, the same clock that is passed to pthread_cond_clockwait.
    // Only whole seconds of VK_GPU_LOST_NS are added.
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += VK_GPU_LOST_NS / 1000000000ull;
    present_lock();
    int r = 0;
    while (g_vk.present.pending && r != ETIMEDOUT)
        r = pthread_cond_clockwait(&g_frame.present_cond, &g_frame.present_lock, CLOCK_MONOTONIC, &deadline);
    // If the slot is still pending at the deadline, it is reported: through vk_gpu_lost when the
    // GPU has not reached that submission, and then always as fatal.
    const uint64_t stuck = g_vk.present.pending ? g_vk.present.submission : 0;
    present_unlock();
    if (!stuck) return;
    if (vk_completed_submission() < stuck) vk_gpu_lost(stuck);
    rt_log("FATAL: the frame of submission %llu was not presented within %llu s\n", (unsigned long long)stuck,
           (unsigned long long)(VK_GPU_LOST_NS / 1000000000ull));
    rt_fatal();
}

uint64_t vk_present_deadline(uint64_t target, uint64_t now) {
    // With target = 100 ms and now = 95 ms, 95 + 8.33 > 100, so it returns 103.33 ms. With now =
    // 80 ms it returns the target, 100 ms.
    return now + kMinFrameGapNs > target ? now + kMinFrameGapNs : target;
}

void vk_frame_pass_begin(const float* clear) {
    VkRenderingAttachmentInfo color = {VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    color.imageView = g_vk.sc_views[g_vk.image_index];
    color.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    // A null clear loads what is already in the image. vk_frame_pass_resume relies on this to keep
    // earlier drawing.
    color.loadOp = clear ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_LOAD;
    color.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    if (clear) memcpy(color.clearValue.color.float32, clear, sizeof(float) * 4);
    VkRenderingInfo ri = {VK_STRUCTURE_TYPE_RENDERING_INFO};
    // Render area, viewport and scissor all span the whole swapchain extent, with depth range
    // 0..1.
    ri.renderArea = {{0, 0}, {g_vk.sc_width, g_vk.sc_height}};
    ri.layerCount = 1;
    ri.colorAttachmentCount = 1;
    ri.pColorAttachments = &color;
    VkCommandBuffer cmd = vk_cmd_main();
    vk_cmd_state_foreign();
    g_vkd.vkCmdBeginRendering(cmd, &ri);
    VkViewport vp = {0, 0, (float)g_vk.sc_width, (float)g_vk.sc_height, 0.0f, 1.0f};
    VkRect2D sc = {{0, 0}, {g_vk.sc_width, g_vk.sc_height}};
    vkCmdSetViewport(cmd, 0, 1, &vp);
    vkCmdSetScissor(cmd, 0, 1, &sc);
}

VkCommandBuffer vk_frame_cmd() { return vk_cmd_main(); }

VkFormat vk_target_format() { return (VkFormat)g_vk.sc_format; }

void vk_frame_pass_end() {
    // Both calls act only while a frame is open. End leaves the main command buffer outside
    // rendering, and resume reopens the same image with LOAD.
    if (g_vk.frame_open) g_vkd.vkCmdEndRendering(vk_cmd_main());
}

void vk_frame_pass_resume() {
    if (g_vk.frame_open) vk_frame_pass_begin(nullptr);
}

bool vk_frame_begin(const float clear[4]) {
    // Cleared first so that every early false leaves no frame open. A later vk_frame_end then
    // returns at once.
    g_vk.frame_open = 0;
    if (!g_vk.window) return false;
    int w = 0, h = 0;
    SDL_Vulkan_GetDrawableSize(g_vk.window, &w, &h);
    // A minimised window reports a zero size, and the frame is skipped.
    if (w <= 0 || h <= 0) return false;
    if (!g_vk.surface && !vk_surface_recreate()) return false;
    if (g_vk.rebuild_requested.exchange(0)) vk_swapchain_rebuild();
    // The swapchain is rebuilt when the drawable size differs. A rebuild that fails leaves
    // swapchain at 0, which ends the frame at the next check.
    if (!g_vk.swapchain || (uint32_t)w != g_vk.sc_width || (uint32_t)h != g_vk.sc_height) vk_swapchain_rebuild();
    if (!g_vk.swapchain) return false;
    if (trace_on()) rt_log("[vk] frame begin %dx%d (swapchain %ux%u)\n", w, h, g_vk.sc_width, g_vk.sc_height);

    // Slots rotate over 3; after slot 2 comes (2 + 1) % 3 = 0. Each slot's semaphore is made on
    // first use.
    uint32_t slot = g_vk.acquire_slot = (g_vk.acquire_slot + 1) % VK_ACQUIRE_SLOTS;
    if (!g_vk.acquire_sems[slot]) g_vk.acquire_sems[slot] = vk_semaphore_create();
    // Waiting for the present slot here means it is free by the time vk_frame_end fills it.
    vk_present_wait_idle();
    // The submission that last waited on this slot's semaphore is done with it.
    vk_wait_submission_or_lost(g_vk.slot_submission[slot]);

    uint32_t index = 0;
    // Out-of-date and surface-lost results get one retry after the repair. The retried result goes
    // through the same checks below.
    VkResult r = vkAcquireNextImageKHR(g_vk.dev, g_vk.swapchain, VK_GPU_WAIT_NS, g_vk.acquire_sems[slot], VK_NULL_HANDLE, &index);
    if (r == VK_ERROR_OUT_OF_DATE_KHR) {
        vk_swapchain_rebuild();
        if (!g_vk.swapchain) return false;
        r = vkAcquireNextImageKHR(g_vk.dev, g_vk.swapchain, VK_GPU_WAIT_NS, g_vk.acquire_sems[slot], VK_NULL_HANDLE, &index);
    } else if (r == VK_ERROR_SURFACE_LOST_KHR) {
        if (!vk_surface_recreate()) return false;
        r = vkAcquireNextImageKHR(g_vk.dev, g_vk.swapchain, VK_GPU_WAIT_NS, g_vk.acquire_sems[slot], VK_NULL_HANDLE, &index);
    }
    if (r == VK_ERROR_DEVICE_LOST) VK_CHECK(r);
    if (r == VK_TIMEOUT) {
        rt_log("[vk] no swapchain image within 10 s: frame dropped\n");
        return false;
    }
    if (r != VK_SUCCESS && r != VK_SUBOPTIMAL_KHR) {
        rt_log("[vk] acquire failed: %d\n", (int)r);
        return false;
    }
    // sc_images, sc_views and render_done are indexed by this value, so an index at or past
    // sc_count is fatal.
    if (index >= g_vk.sc_count) {
        rt_log("FATAL: the driver handed out swapchain image %u of %u\n", index, g_vk.sc_count);
        rt_fatal();
    }
    g_vk.image_index = index;
    g_vk.acquire_sem = g_vk.acquire_sems[slot];
    g_vk.frame_target = nullptr;
    VkCommandBuffer cmd = vk_cmd_main();
    // Moving from UNDEFINED means the image's earlier contents are not kept.
    image_barrier(cmd, g_vk.sc_images[index], VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    vk_frame_pass_begin(clear);
    g_vk.frame_open = 1;
    return true;
}

void vk_frame_end(const char* png_path, uint64_t target_ns) {
    // Returns at once without an open frame or while frame_target is set.
    if (!g_vk.frame_open || g_vk.frame_target) return;
    // A target of 0 presents directly, so the slot is drained first rather than racing the present
    // thread.
    if (target_ns == 0) vk_present_wait_idle();
    VkCommandBuffer cmd = vk_cmd_main();
    g_vkd.vkCmdEndRendering(cmd);
    VkImage image = g_vk.sc_images[g_vk.image_index];
    uint32_t w = g_vk.sc_width, h = g_vk.sc_height;
    ReadbackBuffer* rb = nullptr;
    if (png_path) {
        // The buffer takes 4 bytes per pixel: 1280x720 needs 3,686,400 bytes. The copy is tightly
        // packed.
        rb = &readback_buffer((VkDeviceSize)w * h * 4);
        image_barrier(cmd, image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        VkBufferImageCopy region = {};
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageExtent = {w, h, 1};
        vkCmdCopyImageToBuffer(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, rb->buffer, 1, &region);
        // The image goes back to colour-attachment layout, so the move to present layout below
        // starts from the same layout on both paths.
        image_barrier(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    }
    image_barrier(cmd, image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);
    // Each swapchain image has one render-done semaphore, made on first use. The submit waits on
    // the acquire semaphore and signals this one, and the present then waits on it.
    VkSemaphore& done = g_vk.render_done[g_vk.image_index];
    if (!done) done = vk_semaphore_create();
    uint64_t n = vk_submit(g_vk.acquire_sem, done);
    // The next vk_frame_begin that picks this slot waits for this submission before reusing its
    // acquire semaphore.
    g_vk.slot_submission[g_vk.acquire_slot] = n;
    uint64_t prev = g_vk.last_frame_submission;
    g_vk.last_frame_submission = n;

    // The present thread is started on the first timed frame only.
    if (target_ns && g_frame.present_thread < 0) present_thread_start();
    if (target_ns && g_frame.present_thread == 1) {
        present_lock();
        // Fields in order: pending, image index, wait semaphore, swapchain, target, the previous
        // window frame's submission, then this frame's own.
        g_vk.present = {1, g_vk.image_index, done, g_vk.swapchain, target_ns, prev, n};
        pthread_cond_broadcast(&g_frame.present_cond);
        present_unlock();
    } else {
        present_result(queue_present(g_vk.swapchain, g_vk.image_index, done, n, prev), false);
    }
    g_vk.frame_open = 0;

    if (png_path) {
        // The submission must finish before the mapped memory is read. The memory is
        // host-coherent, so no invalidate is needed.
        vk_wait_submission(n);
        uint8_t* px = (uint8_t*)rb->mapped;
        // For BGRA formats, the first and third bytes are swapped into RGBA order, and alpha is
        // forced to 255 so the PNG is opaque.
        bool bgra = g_vk.sc_format == VK_FORMAT_B8G8R8A8_UNORM || g_vk.sc_format == VK_FORMAT_B8G8R8A8_SRGB;
        for (uint64_t i = 0; i < (uint64_t)w * h; i++) {
            uint8_t* p = px + i * 4;
            if (bgra) {
                uint8_t t = p[0];
                p[0] = p[2];
                p[2] = t;
            }
            p[3] = 255;
        }
        vk_save_png(png_path, px, w, h);
    }
}

void vk_frame_end_now(const char* png_path) { vk_frame_end(png_path, 0); }

bool vk_save_png(const char* path, const uint8_t* rgba, uint32_t width, uint32_t height) {
    // The default names ("build/...") are relative to the working folder,
    // which need not have their folders (the README's layout works in
    // build/runtime); the line names the picture by its full path.
    char full[4096];
    char cwd[2048];
    // A relative path gets the working folder in front. If getcwd fails or the result does not
    // fit, the path is used as given.
    int n = path[0] != '/' && getcwd(cwd, sizeof cwd) ? snprintf(full, sizeof full, "%s/%s", cwd, path) : -1;
    if (n < 0 || (size_t)n >= sizeof full) snprintf(full, sizeof full, "%s", path);
    // Each '/' after the first character is cut in turn to make that parent folder. For
    // "/a/b/c.png" this makes "/a" and then "/a/b".
    for (char* p = full + 1; *p; p++) {
        if (*p != '/') continue;
        *p = 0;
        mkdir(full, 0755);  // an existing folder is fine; other failures show up below
        *p = '/';
    }
    // errno is cleared so that a failure which does not set it is reported as "write failed".
    errno = 0;
    if (stbi_write_png(full, (int)width, (int)height, 4, rgba, (int)(width * 4))) {
        rt_log("[vk] saved %s (%ux%u)\n", full, width, height);
        return true;
    }
    rt_log("[vk] saving %s failed: %s\n", full, errno ? strerror(errno) : "write failed");
    return false;
}

// Atomic loads, so any thread may read these.
uint64_t vk_frame_number() { return g_vk.frame_number.load(); }
uint64_t vk_frame_stamp() { return g_vk.frame_stamp.load(); }

void vk_color_image_barrier(VkCommandBuffer cmd, VkImage image, VkImageLayout from, VkImageLayout to,
                            VkPipelineStageFlags2 src_stage, VkAccessFlags2 src_access,
                            VkPipelineStageFlags2 dst_stage, VkAccessFlags2 dst_access) {
    VkImageMemoryBarrier2 b = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
    b.srcStageMask = src_stage;
    b.srcAccessMask = src_access;
    b.dstStageMask = dst_stage;
    b.dstAccessMask = dst_access;
    b.oldLayout = from;
    b.newLayout = to;
    // The queue families are ignored, so there is no ownership transfer. The barrier covers only
    // mip level 0 and layer 0 of the colour aspect.
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkDependencyInfo di = {VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    di.imageMemoryBarrierCount = 1;
    di.pImageMemoryBarriers = &b;
    g_vkd.vkCmdPipelineBarrier2(cmd, &di);
}
