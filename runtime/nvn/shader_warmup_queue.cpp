// The capture queue of programs the game binds, and the warm-up's progress
// values.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "config/settings.h"
#include "nvn/shader_hash_set.h"
#include "nvn/shader_warmup.h"
#include "platform/plat.h"

namespace {

// The queue holds at most 4096 captured programs; when it is full, capture frees the oldest entry
// and counts it in dropped instead of refusing the new one.
constexpr int QUEUE_MAX = 4096;
constexpr uint64_t CAPTURE_HASH_SEED = 0x789E9E398D40991Full;
constexpr uint64_t FNV_PRIME = 0x100000001b3ull;
const char* const kCapturedName = "(set by the game)";

// items is kept in arrival order with the oldest at index 0. items, count, seen and dropped are
// touched only while lock is held. capture_on and progress are atomics read and written without
// the lock.
struct WarmupQueue {
    std::mutex lock;
    std::condition_variable ready;
    WarmupProgram* items[QUEUE_MAX];
    int count;
    ShaderHashSet seen;
    uint64_t dropped;
    std::atomic<int32_t> capture_on{0};
    // Each of the three values is stored separately, so a reader that races with
    // shader_warmup_progress_set may see some old values and some new ones.
    std::atomic<int32_t> progress[3];
};

WarmupQueue g_queue;

double now_ms() { return (double)plat_now_ns() / 1e6; }

// Takes item i out of the queue (the caller holds the lock).
WarmupProgram* take(int i) {
    WarmupQueue& q = g_queue;
    WarmupProgram* p = q.items[i];
    memmove(&q.items[i], &q.items[i + 1], (size_t)(q.count - i - 1) * sizeof(WarmupProgram*));
    q.count--;
    return p;
}

// A piece of code is absent (null) or lies inside the guest range.
bool code_ok(const uint8_t* code, uint64_t size) {
    return !code || plat_guest_range_contains((uint64_t)(uintptr_t)code, size);
}

}  // namespace

void shader_warmup_capture_enable(bool on) { g_queue.capture_on.store(on ? 1 : 0); }

void shader_warmup_capture(const uint8_t* vertex, const uint8_t* fragment, const uint8_t* geometry,
                           uint64_t vertex_size, uint64_t fragment_size, uint64_t geometry_size) {
    WarmupQueue& q = g_queue;
    // Vertex and fragment code are both required; geometry is optional.
    if (q.capture_on.load() == 0 || !vertex || !fragment) return;
    if (!code_ok(vertex, vertex_size) || !code_ok(fragment, fragment_size) || !code_ok(geometry, geometry_size))
        return;
    // A null geometry pointer with a nonzero size must add nothing to the hash, the total or the
    // copy.
    if (!geometry) geometry_size = 0;
    // FNV-1a runs through the stages in turn, with a stage tag mixed in between them: 2 before
    // fragment, and 3 before geometry or 0 when it is absent.
    uint64_t h = shader_fnv1a(CAPTURE_HASH_SEED, vertex, vertex_size);
    h = (h ^ 2) * FNV_PRIME;
    h = shader_fnv1a(h, fragment, fragment_size);
    h = (h ^ (geometry ? 3 : 0)) * FNV_PRIME;
    h = shader_fnv1a(h, geometry, geometry_size);
    // Checking and recording the hash under the lock means two threads binding the same program
    // queue it only once. Nothing here clears seen, so a program popped or dropped is not captured
    // again. A program whose allocation fails below is not captured again either.
    q.lock.lock();
    bool fresh = shader_hash_set_insert(&q.seen, h);
    q.lock.unlock();
    if (!fresh) return;
    uint64_t total = vertex_size + fragment_size + geometry_size;
    WarmupProgram* p = (WarmupProgram*)calloc(1, sizeof(WarmupProgram));
    // All stage code goes back to back into one block. For example, sizes 100, 200 and 0 give a
    // 300-byte block with fragment at offset 100. Asking for 1 byte when the total is 0 means a
    // null result can only be a failure.
    uint8_t* block = (uint8_t*)malloc(total ? total : 1);
    if (!p || !block) {
        free(p);
        free(block);
        return;
    }
    const uint8_t* code[3] = {vertex, fragment, geometry};
    uint64_t size[3] = {vertex_size, fragment_size, geometry_size};
    uint64_t at = 0;
    for (int k = 0; k < 3; k++) {
        if (!code[k]) continue;
        memcpy(block + at, code[k], size[k]);
        p->code[k] = block + at;
        p->size[k] = size[k];
        at += size[k];
    }
    p->type = 2;
    p->name = kCapturedName;
    p->priority_class = -2;
    // The code pointers point into owner, and shader_warmup_entry_free releases owner together
    // with the program.
    p->owner = block;
    p->queued_ms = now_ms();
    q.lock.lock();
    if (q.count == QUEUE_MAX) {
        shader_warmup_entry_free(take(0));
        q.dropped++;
    }
    q.items[q.count++] = p;
    q.lock.unlock();
    // Wakes any shader_warmup_pop that is waiting on an empty queue.
    q.ready.notify_all();
}

// wait_ms is cast to int32, so values of 2^31 and above do not wait at all. With a negative
// max_age_ms the oldest entry is returned. Otherwise the newest entry is returned, but only if it
// is at most max_age_ms old. For example, if the newest entry was queued 50 ms ago and max_age_ms
// is 30, the result is null and the entry stays queued.
WarmupProgram* shader_warmup_pop(uint32_t wait_ms, double max_age_ms) {
    WarmupQueue& q = g_queue;
    std::unique_lock<std::mutex> hold(q.lock);
    if (q.count == 0 && (int32_t)wait_ms > 0)
        q.ready.wait_for(hold, std::chrono::milliseconds((int32_t)wait_ms));
    if (q.count == 0) return nullptr;
    if (max_age_ms < 0) return take(0);
    WarmupProgram* newest = q.items[q.count - 1];
    if (now_ms() - newest->queued_ms > max_age_ms) return nullptr;
    return take(q.count - 1);
}

void shader_warmup_entry_free(WarmupProgram* program) {
    if (!program) return;
    free(program->owner);
    free(program);
}

uint64_t shader_warmup_dropped() {
    WarmupQueue& q = g_queue;
    q.lock.lock();
    uint64_t n = q.dropped;
    q.lock.unlock();
    return n;
}

// exchange is used here only as a store; the previous values are discarded.
void shader_warmup_progress_set(int32_t a, int32_t b, int32_t c) {
    g_queue.progress[0].exchange(a);
    g_queue.progress[1].exchange(b);
    g_queue.progress[2].exchange(c);
}

ShaderWarmupProgress shader_warmup_progress_get() {
    return {{g_queue.progress[0].load(), g_queue.progress[1].load(), g_queue.progress[2].load()}};
}

bool shader_warmup_ahead_fast() { return settings_ahead_fast(); }
