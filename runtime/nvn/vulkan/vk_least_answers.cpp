// The least answers of the renderer operations the NVN layer calls, until the
// renderer implements them: each does only what its callers rely on and
// counts its calls, so that tests of the NVN layer can see what was asked.
#include "nvn/vulkan/vk_least_answers.h"

#include <pthread.h>

#include <atomic>

#include "diag/log.h"
#include "nvn/host_texture.h"
#include "nvn/nvn_command_list.h"
#include "nvn/nvn_sync.h"
#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/exec/vk_exec.h"
#include "nvn/vulkan/vk_backend.h"
#include "nvn/vulkan/vk_present.h"

namespace {
// Counters for vk_least_counts; executed is a ring indexed by the executes count modulo 4096,
// written and read only under executed_lock.
struct VkLeastState {
    std::atomic<uint64_t> executes{0};
    std::atomic<uint64_t> submissions{0};
    std::atomic<uint64_t> queue_finishes{0};
    std::atomic<uint64_t> sync_waits{0};
    std::atomic<uint64_t> last_sync_wait{0};
    std::atomic<uint64_t> flushes{0};
    std::atomic<void (*)(uint64_t)> wait{nullptr};
    pthread_mutex_t executed_lock = PTHREAD_MUTEX_INITIALIZER;
    uint64_t executed[4096] = {};  // a ring of the latest handles
};
constinit VkLeastState g_vk_least;

void gpu_wait(uint64_t n) {
    // The hook is loaded once, so a concurrent vk_least_set_wait cannot clear it between the check
    // and the call.
    if (void (*wait)(uint64_t) = g_vk_least.wait.load()) wait(n);
}
}  // namespace

// Each live list is one submission; its fences get that submission's number.
void vk_least_execute(uint64_t handle) {
    pthread_mutex_lock(&g_vk_least.executed_lock);
    // The count is taken under the lock so that vk_least_executed never sees a count whose slot is
    // unwritten; the 4097th call (index 4096) overwrites slot 0.
    uint64_t index = g_vk_least.executes.fetch_add(1);
    g_vk_least.executed[index % 4096] = handle;
    pthread_mutex_unlock(&g_vk_least.executed_lock);
    uint64_t size = 0;
    const uint8_t* list = nvn_list_find(handle, &size);
    // A handle without a list is still recorded and counted but gets no submission number.
    if (!list) return;
    // Numbers start at 1: the first live list gets 1, which vk_least_fence_value then reports.
    uint64_t submission = g_vk_least.submissions.fetch_add(1) + 1;
    // Steps by each record's size until no record is left or an END record is met; fence records
    // signal their sync with this submission's number.
    for (uint64_t at = 0; const HostCommandRecord* r = nvn_list_record(list, size, at); at += r->size) {
        if (r->opcode == NVN_OP_FENCE_SYNC) nvn_sync_signal(r->x[0], submission);
        if (r->opcode == NVN_OP_END) break;
    }
    vk_exec_log_list(list, size);
}


// Zero until a live list has been executed.
uint64_t vk_least_fence_value() { return g_vk_least.submissions.load(); }

void vk_least_gpu_wait(VkLeastWait kind, uint64_t n) {
    if (kind == VK_LEAST_SYNC_WAIT) {
        g_vk_least.last_sync_wait.store(n);
        g_vk_least.sync_waits.fetch_add(1);
        if (n) gpu_wait(n);
        return;
    }
    (kind == VK_LEAST_FLUSH ? g_vk_least.flushes : g_vk_least.queue_finishes).fetch_add(1);
    gpu_wait(0);
}

std::vector<uint64_t> vk_least_executed() {
    pthread_mutex_lock(&g_vk_least.executed_lock);
    uint64_t end = g_vk_least.executes.load();
    std::vector<uint64_t> out;
    // After 5000 executes this copies indices 904 to 4999, the latest 4096 with the oldest first.
    for (uint64_t i = end > 4096 ? end - 4096 : 0; i < end; i++) out.push_back(g_vk_least.executed[i % 4096]);
    pthread_mutex_unlock(&g_vk_least.executed_lock);
    return out;
}

void vk_least_set_wait(void (*wait)(uint64_t n)) { g_vk_least.wait.store(wait); }

const VkQueueBackend vk_null_queue_backend = {
    vk_least_execute,
    vk_least_fence_value,
    [](uint64_t n) { vk_least_gpu_wait(VK_LEAST_SYNC_WAIT, n); },
    [] { vk_least_gpu_wait(VK_LEAST_QUEUE_FINISH, 0); },
    [] { vk_least_gpu_wait(VK_LEAST_FLUSH, 0); },
};

// Each counter is loaded on its own, so a snapshot taken during calls may mix moments.
VkLeastCounts vk_least_counts() {
    VkLeastCounts c;
    c.executes = g_vk_least.executes.load();
    c.submissions = g_vk_least.submissions.load();
    c.queue_finishes = g_vk_least.queue_finishes.load();
    c.sync_waits = g_vk_least.sync_waits.load();
    c.last_sync_wait = g_vk_least.last_sync_wait.load();
    c.flushes = g_vk_least.flushes.load();
    c.repeats = vk_present_repeats();
    return c;
}
