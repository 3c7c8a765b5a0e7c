// The nvnQueue, nvnSync and nvnEvent entries. Submits run at once on the
// submitting guest thread through the renderer; a sync stands for one
// renderer submission; an event is a 32-bit value in memory-pool storage.
//
// Command handles come from the game: a submit hands the renderer only
// handles that are live sealed lists (others are logged and skipped), and the
// guest waits give the emulated core away while they block.
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>

#include "cpu/registry.h"
#include "diag/log.h"
#include "kernel/kernel.h"
#include "nvn/nvn_command_list.h"
#include "nvn/nvn_guest.h"
#include "nvn/nvn_memory.h"
#include "nvn/nvn_queue.h"
#include "nvn/nvn_sync.h"
#include "nvn/vulkan/vk_calls.h"
#include "platform/env_settings.h"

namespace {

// More handles than a game submits at once.
constexpr int32_t kSubmitMax = 65536;
// Caps the "not a command handle" log lines per process. forged_logged keeps counting past the
// cap.
constexpr int kForgedLogged = 32;

// sync_waits grows only while log_sync is set, and it numbers the waits for that log.
struct QueueState {
    std::atomic<uint64_t> sync_waits{0};
    std::atomic<int> forged_logged{0};
    // Submissions run one at a time (and one at a time with presents): the
    // renderer's bound-state shadow, the prefetch walk's copy of it and the
    // recording slot are one per process.
    std::mutex submit_lock;
};
constinit QueueState g_queue;

// ---- queue builder ----

GuestQueueBuilder* builder_of(const char* entry, GuestContext* ctx) {
    return nvn_guest<GuestQueueBuilder>(entry, ctx->x[0]);
}

// Zeroes every field first. As a result device, flags, memory and memory_size default to 0.
void qb_set_defaults(GuestContext* ctx) {
    GuestQueueBuilder* b = builder_of(__func__, ctx);
    if (!b) return;
    memset(b, 0, sizeof *b);
    b->command_memory_size = 0x10000;
    b->compute_memory_size = 0x40000;
    b->control_memory_size = 0x4000;
    b->flush_threshold = 0x8000;
    b->priority = 1;
}
void qb_set_device(GuestContext* ctx) {
    if (GuestQueueBuilder* b = builder_of(__func__, ctx)) b->device = ctx->x[1];
}
// Stores the low 32 bits of x1 into the chosen field.
template <uint32_t GuestQueueBuilder::*field>
void qb_set_u32(GuestContext* ctx) {
    if (GuestQueueBuilder* b = builder_of(__func__, ctx)) b->*field = (uint32_t)ctx->x[1];
}
void qb_set_memory(GuestContext* ctx) {
    GuestQueueBuilder* b = builder_of(__func__, ctx);
    if (!b) return;
    b->memory = ctx->x[1];
    b->memory_size = ctx->x[2];
}
// A builder outside guest memory answers 0, which looks the same as a stored 0.
template <class T, T GuestQueueBuilder::*field>
void qb_get(GuestContext* ctx) {
    GuestQueueBuilder* b = builder_of(__func__, ctx);
    ctx->x[0] = b ? (uint64_t)(b->*field) : 0;
}
// Writes the field to the guest u32 at x1. It always answers 1, even when the builder is unknown
// and nothing was written.
template <uint32_t GuestQueueBuilder::*field>
void qb_get_out(GuestContext* ctx) {
    GuestQueueBuilder* b = builder_of(__func__, ctx);
    if (b) nvn_out_u32(__func__, ctx->x[1], b->*field);
    ctx->x[0] = 1;
}

// The queue's switches, read from the environment once, on first use.
struct QueueSwitches {
    bool trace_calls;  // QUINTREL_TRACE_CALLS: every submitted handle
    bool log_sync;     // QUINTREL_LOG_SYNC: every 60th sync wait
    bool sync_flush;   // QUINTREL_SYNC_FLUSH: a sync wait flushes and waits for everything submitted
    bool sync_all;     // QUINTREL_SYNC_ALL: a sync wait finishes the queue
};
// The static is built once on first use, in a thread-safe way. Changing the environment later has
// no effect.
const QueueSwitches& queue_switches() {
    static const QueueSwitches s = {env_get("QUINTREL_TRACE_CALLS") != nullptr,
                                    env_get("QUINTREL_LOG_SYNC") != nullptr,
                                    env_get("QUINTREL_SYNC_FLUSH") != nullptr,
                                    env_get("QUINTREL_SYNC_ALL") != nullptr};
    return s;
}

// ---- queue ----

void q_submit(GuestContext* ctx) {
    // The count is read as signed 32 bits and clamped to 0..kSubmitMax. For example, x1 =
    // 0xFFFFFFFF gives -1 and then 0, and 100000 gives 65536.
    int32_t count = (int32_t)ctx->x[1];
    int32_t n = count < 0 ? 0 : count > kSubmitMax ? kSubmitMax : count;
    // The extra slot makes even n == 0 allocate a real buffer. If allocation fails, the call
    // returns without submitting and without writing x0.
    uint64_t* handles = (uint64_t*)calloc((size_t)n + 1, 8);
    if (!handles) return;
    // If the whole n*8-byte array at x2 is not guest memory, n becomes 0. Nothing is executed, but
    // the lock below is still taken.
    const void* array = n ? nvn_guest_block(__func__, ctx->x[2], (uint64_t)n * 8) : nullptr;
    if (array) memcpy(handles, array, (size_t)n * 8);
    else n = 0;
    if (queue_switches().trace_calls && count > 0)
        for (int32_t i = 0; i < n; i++)
            rt_log("[trace] Submit %d/%d handle %llx\n", i, count, (unsigned long long)handles[i]);
    // Only sealed lists reach the renderer: anything else becomes a null handle.
    for (int32_t i = 0; i < n; i++) {
        uint64_t size = 0;
        // A nonzero handle that nvn_list_find does not know becomes 0, and execution skips it. The
        // size that nvn_list_find writes is unused here. Zero handles pass through unchanged.
        if (handles[i] && !nvn_list_find(handles[i], &size)) {
            if (g_queue.forged_logged.fetch_add(1) < kForgedLogged)
                rt_log("[nvn] SubmitCommands: %llx is not a command handle, skipped\n",
                       (unsigned long long)handles[i]);
            handles[i] = 0;
        }
    }
    {
        // A thread that has to wait gives its core away meanwhile, so the
        // holder (or a thread the holder waits for) can run.
        std::unique_lock<std::mutex> hold(g_queue.submit_lock, std::try_to_lock);
        // When the lock is free, it is taken without giving the core away. Otherwise the core is
        // released before blocking and taken back only once the lock is held.
        if (!hold.owns_lock()) {
            kernel_core_release();
            hold.lock();
            kernel_core_acquire();
        }
        // Between hold and release, vk_prefetch sees the whole array, null entries included. Each
        // nonzero handle then executes in order, followed by the prefetch check.
        nvn_list_hold();
        vk_prefetch(handles, n);
        for (int32_t i = 0; i < n; i++)
            if (handles[i]) vk_execute(handles[i]);
        vk_prefetch_verify();
        nvn_list_release();
    }
    // The handles are freed only after the lock's scope has ended.
    free(handles);
}

// Gives the core away while vk_queue_finish blocks, so other guest threads can run.
void q_finish(GuestContext*) {
    kernel_core_release();
    vk_queue_finish();
    kernel_core_acquire();
}

// The sync is x1. It is marked set and takes the current fence value as its serial, which
// sync_wait later waits for. nvn_sync_record makes a record if the object has none yet.
void q_fence_sync(GuestContext* ctx) {
    HostSync* s = nvn_sync_record(__func__, ctx->x[1]);
    if (!s) return;
    s->set.store(1);
    s->serial.store(vk_fence_value());
}

// Canned answers for entries that need no work. GetMemorySize answers 0x10000 whatever the builder
// holds.
void q_answer_queue_memory(GuestContext* ctx) { ctx->x[0] = 0x10000; }
void q_answer_one(GuestContext* ctx) { ctx->x[0] = 1; }
void q_answer_zero(GuestContext* ctx) { ctx->x[0] = 0; }
void q_nothing(GuestContext*) {}

// ---- sync ----

void sync_initialize(GuestContext* ctx) {
    // On any failure the half-made record is freed and the call answers 0. nvn_sync_record can
    // still attach a record later on demand.
    HostSync* s = (HostSync*)calloc(1, sizeof(HostSync));
    if (!s || !nvn_record_attach(__func__, ctx->x[0], s)) {
        free(s);
        ctx->x[0] = 0;
        return;
    }
    ctx->x[0] = 1;
}

// The record is detached before it is freed, so no later lookup finds freed memory.
void sync_finalize(GuestContext* ctx) {
    HostSync* s = nvn_record<HostSync>(__func__, ctx->x[0]);
    if (!s) return;
    nvn_record_detach(__func__, ctx->x[0], s);
    free(s);
}

// sync_flush takes precedence over sync_all, and either replaces the wait on this sync's own
// serial. A serial of 0 means the sync was never fenced, so nothing waits. The call always answers
// 0.
void sync_wait(GuestContext* ctx) {
    const QueueSwitches& sw = queue_switches();
    bool flush = sw.sync_flush, all = sw.sync_all;
    if (sw.log_sync) {
        uint64_t before = g_queue.sync_waits.fetch_add(1);
        // The count before the increment is tested. Waits #1, #61 and #121 are logged, and x30
        // shows the caller.
        if (before % 60 == 0)
            rt_log("[nvn] SyncWait #%llu (lr %llx)\n", (unsigned long long)(before + 1),
                   (unsigned long long)ctx->x[30]);
    }
    if (flush || all) {
        kernel_core_release();
        if (flush) vk_flush_and_wait();
        else vk_queue_finish();
        kernel_core_acquire();
    } else if (HostSync* s = nvn_sync_record(__func__, ctx->x[0])) {
        uint64_t serial = s->serial.load();
        if (serial) {
            kernel_core_release();
            vk_sync_wait(serial);
            kernel_core_acquire();
        }
    }
    ctx->x[0] = 0;
}

// ---- events ----

void eb_set_defaults(GuestContext* ctx) {
    if (GuestEventBuilder* b = nvn_guest<GuestEventBuilder>(__func__, ctx->x[0])) *b = {};
}
void eb_set_storage(GuestContext* ctx) {
    // x1 is the pool and x2 the offset.
    if (GuestEventBuilder* b = nvn_guest<GuestEventBuilder>(__func__, ctx->x[0])) *b = {ctx->x[1], ctx->x[2]};
}
template <uint64_t GuestEventBuilder::*field>
void eb_get(GuestContext* ctx) {
    GuestEventBuilder* b = nvn_guest<GuestEventBuilder>(__func__, ctx->x[0]);
    ctx->x[0] = b ? b->*field : 0;
}

void event_initialize(GuestContext* ctx) {
    GuestEvent* e = nvn_guest<GuestEvent>(__func__, ctx->x[0]);
    GuestEventBuilder* b = nvn_guest<GuestEventBuilder>(__func__, ctx->x[1]);
    if (!e || !b) {
        ctx->x[0] = 0;
        return;
    }
    // The address is resolved once, at initialize. Later changes to the builder are not followed.
    e->address = nvn_pool_address(__func__, b->pool, b->offset, nullptr);
    e->pool = b->pool;
    e->offset = b->offset;
    ctx->x[0] = 1;
}

// Null when the event or the address it stores is not guest memory.
uint32_t* event_value(const char* entry, uint64_t event) {
    GuestEvent* e = nvn_guest<GuestEvent>(entry, event);
    return e ? nvn_guest<uint32_t>(entry, e->address) : nullptr;
}
void event_get_value(GuestContext* ctx) {
    uint32_t* v = event_value(__func__, ctx->x[0]);
    ctx->x[0] = v ? *v : 0;
}
void event_signal(GuestContext* ctx) {
    // The new value comes from the low 32 bits of x2.
    if (uint32_t* v = event_value(__func__, ctx->x[0])) *v = (uint32_t)ctx->x[2];
}
template <uint64_t GuestEvent::*field>
void event_get(GuestContext* ctx) {
    GuestEvent* e = nvn_guest<GuestEvent>(__func__, ctx->x[0]);
    ctx->x[0] = e ? e->*field : 0;
}

}  // namespace

// This is the same mutex that q_submit takes, so presents and submissions exclude each other.
void nvn_recording_lock() { g_queue.submit_lock.lock(); }

void nvn_recording_unlock() { g_queue.submit_lock.unlock(); }

// A null or unreadable object gives null. Otherwise it returns the existing record, or makes and
// attaches one. A sync that is fenced or signalled before nvnSyncInitialize still gets a record.
HostSync* nvn_sync_record(const char* entry, uint64_t sync_object) {
    if (!sync_object || !nvn_guest<HostSync*>(entry, sync_object)) return nullptr;
    HostSync* s = nvn_record<HostSync>(entry, sync_object);
    if (s) return s;
    s = (HostSync*)calloc(1, sizeof(HostSync));
    if (!s) return nullptr;
    if (!nvn_record_attach(entry, sync_object, s)) {
        free(s);
        return nullptr;
    }
    return s;
}

// sync_wait later blocks on this serial.
void nvn_sync_signal(uint64_t sync_object, uint64_t serial) {
    if (HostSync* s = nvn_sync_record(__func__, sync_object)) {
        s->set.store(1);
        s->serial.store(serial);
    }
}

HLE_BINDING("nvnQueueBuilderSetDefaults", qb_set_defaults);
HLE_BINDING("nvnQueueBuilderSetDevice", qb_set_device);
HLE_BINDING("nvnQueueBuilderSetFlags", qb_set_u32<&GuestQueueBuilder::flags>);
HLE_BINDING("nvnQueueBuilderSetCommandMemorySize", qb_set_u32<&GuestQueueBuilder::command_memory_size>);
HLE_BINDING("nvnQueueBuilderSetComputeMemorySize", qb_set_u32<&GuestQueueBuilder::compute_memory_size>);
HLE_BINDING("nvnQueueBuilderSetControlMemorySize", qb_set_u32<&GuestQueueBuilder::control_memory_size>);
HLE_BINDING("nvnQueueBuilderSetCommandFlushThreshold", qb_set_u32<&GuestQueueBuilder::flush_threshold>);
HLE_BINDING("nvnQueueBuilderSetQueuePriority", qb_set_u32<&GuestQueueBuilder::priority>);
HLE_BINDING("nvnQueueBuilderSetQueueMemory", qb_set_memory);
HLE_BINDING("nvnQueueBuilderGetDevice", (qb_get<uint64_t, &GuestQueueBuilder::device>));
HLE_BINDING("nvnQueueBuilderGetFlags", (qb_get<uint32_t, &GuestQueueBuilder::flags>));
HLE_BINDING("nvnQueueBuilderGetQueuePriority", (qb_get<uint32_t, &GuestQueueBuilder::priority>));
HLE_BINDING("nvnQueueBuilderGetQueueMemorySize", (qb_get<uint64_t, &GuestQueueBuilder::memory_size>));
HLE_BINDING("nvnQueueBuilderGetMemory", (qb_get<uint64_t, &GuestQueueBuilder::memory>));
HLE_BINDING("nvnQueueBuilderGetCommandMemorySize", qb_get_out<&GuestQueueBuilder::command_memory_size>);
HLE_BINDING("nvnQueueBuilderGetComputeMemorySize", qb_get_out<&GuestQueueBuilder::compute_memory_size>);
HLE_BINDING("nvnQueueBuilderGetControlMemorySize", qb_get_out<&GuestQueueBuilder::control_memory_size>);
HLE_BINDING("nvnQueueBuilderGetCommandFlushThreshold", qb_get_out<&GuestQueueBuilder::flush_threshold>);
HLE_BINDING("nvnQueueBuilderGetMemorySize", q_answer_queue_memory);

HLE_BINDING("nvnQueueInitialize", q_answer_one);
HLE_BINDING("nvnQueueSubmitCommands", q_submit);
HLE_BINDING("nvnQueueFinish", q_finish);
HLE_BINDING("nvnQueueFenceSync", q_fence_sync);
// Answers 1 without waiting.
HLE_BINDING("nvnQueueWaitSync", q_answer_one);
HLE_BINDING("nvnQueueGetError", q_answer_zero);
HLE_BINDING("nvnQueueGetTotalCommandMemoryUsed", q_answer_zero);
HLE_BINDING("nvnQueueGetTotalControlMemoryUsed", q_answer_zero);
HLE_BINDING("nvnQueueGetTotalComputeMemoryUsed", q_answer_zero);
HLE_BINDING("nvnQueueFinalize", q_nothing);
HLE_BINDING("nvnQueueSetDebugLabel", q_nothing);
HLE_BINDING("nvnQueueFlush", q_nothing);
HLE_BINDING("nvnQueueResetMemoryUsageCounts", q_nothing);

HLE_BINDING("nvnSyncInitialize", sync_initialize);
HLE_BINDING("nvnSyncFinalize", sync_finalize);
HLE_BINDING("nvnSyncWait", sync_wait);
HLE_BINDING("nvnSyncCreateGLSync", q_answer_zero);
HLE_BINDING("nvnSyncInitializeFromFencedGLSync", q_answer_zero);
HLE_BINDING("nvnSyncSetDebugLabel", q_nothing);

HLE_BINDING("nvnEventBuilderSetDefaults", eb_set_defaults);
HLE_BINDING("nvnEventBuilderSetStorage", eb_set_storage);
// GetStorage answers the pool, the same as GetMemoryPool.
HLE_BINDING("nvnEventBuilderGetStorage", eb_get<&GuestEventBuilder::pool>);
HLE_BINDING("nvnEventBuilderGetMemoryPool", eb_get<&GuestEventBuilder::pool>);
HLE_BINDING("nvnEventBuilderGetMemoryOffset", eb_get<&GuestEventBuilder::offset>);
HLE_BINDING("nvnEventInitialize", event_initialize);
HLE_BINDING("nvnEventGetValue", event_get_value);
HLE_BINDING("nvnEventSignal", event_signal);
HLE_BINDING("nvnEventGetMemoryPool", event_get<&GuestEvent::pool>);
HLE_BINDING("nvnEventGetMemoryOffset", event_get<&GuestEvent::offset>);
HLE_BINDING("nvnEventFinalize", q_nothing);
