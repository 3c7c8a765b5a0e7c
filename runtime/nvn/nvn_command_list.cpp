#include "nvn/nvn_command_list.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <unordered_map>

#include "diag/log.h"
#include "platform/env_settings.h"

namespace {

constexpr uint64_t kListMin = 65536;  // also the smallest list handed over at sealing
constexpr uint64_t kBuckets = 65536;
constexpr uint64_t kFreeRing = 65536;
constexpr uint64_t kFreeAfter = 20001;  // seals a retired list waits before a drain frees it
constexpr uint64_t kLookBehindPages = 16;
constexpr int kClasses = 40;  // list buffers of 64 KiB << class
constexpr uint64_t kPoolBytes = 64ull << 20;     // freed buffers kept for reuse
constexpr uint64_t kWaitingBytes = 64ull << 20;  // retired lists kept beyond this are freed oldest first

struct Sealed {
    uint64_t size;      // bytes of records
    uint64_t capacity;  // bytes of the block: a power of two from 64 KiB, or size for a copied list
};

struct RetireEntry {
    uint64_t start, end;
    uint8_t* list;
    RetireEntry* next;
};

struct FreeSlot {
    uint8_t* list;
    uint64_t serial;
    uint64_t bytes;
};

struct ListState {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;  // nvn_list_lock
    uint64_t serial = 0;                               // nvn_list_serial
    RetireEntry* buckets[kBuckets] = {};               // CommandListRetireMap
    FreeSlot ring[kFreeRing] = {};                     // CommandListFreeRing
    uint64_t ring_write = 0, ring_read = 0;
    uint64_t ring_bytes = 0;  // blocks of the lists waiting in the free ring
    // Every sealed list not yet freed, with its length: the handles the game
    // passes back are looked up here before anything reads them.
    std::unordered_map<uint64_t, Sealed> sealed;
    // Freed list buffers kept for the next recordings, one chain per size
    // class linked through their first 8 bytes: a reused buffer's pages are
    // already mapped, where a fresh one faults on every first write.
    uint8_t* pool[kClasses] = {};
    uint64_t pool_bytes = 0;
    uint64_t reused = 0;
    uint64_t holds = 0;  // executions reading lists: nothing retired is freed meanwhile
};
ListState g_lists;

bool log_cmdmem() {
    static const bool on = env_get("QUINTREL_LOG_CMDMEM") != nullptr;
    return on;
}

[[noreturn]] void out_of_memory() {
    rt_log("FATAL: nvn: out of host memory recording a command list\n");
    rt_fatal();
}

int class_of(uint64_t capacity) { return __builtin_ctzll(capacity / kListMin); }

// Under the lock.
uint8_t* pool_take(uint64_t capacity) {
    int c = class_of(capacity);
    uint8_t* block = g_lists.pool[c];
    if (!block) return nullptr;
    memcpy(&g_lists.pool[c], block, sizeof(uint8_t*));  // the next free block
    g_lists.pool_bytes -= capacity;
    g_lists.reused++;
    return block;
}

// Under the lock. Keeps at most kPoolBytes; copied lists (not a class size)
// are freed.
void pool_give(uint8_t* block, uint64_t capacity) {
    if (!block) return;
    if (capacity < kListMin || (capacity & (capacity - 1)) != 0 || g_lists.pool_bytes + capacity > kPoolBytes) {
        free(block);
        return;
    }
    int c = class_of(capacity);
    memcpy(block, &g_lists.pool[c], sizeof block);
    g_lists.pool[c] = block;
    g_lists.pool_bytes += capacity;
}

// A list buffer of a class capacity: a pooled one or a new one.
uint8_t* block_take(uint64_t capacity) {
    pthread_mutex_lock(&g_lists.lock);
    uint8_t* block = pool_take(capacity);
    pthread_mutex_unlock(&g_lists.lock);
    if (!block) block = (uint8_t*)malloc(capacity);
    if (!block) out_of_memory();
    return block;
}

void block_give(uint8_t* block, uint64_t capacity) {
    pthread_mutex_lock(&g_lists.lock);
    pool_give(block, capacity);
    pthread_mutex_unlock(&g_lists.lock);
}

uint64_t class_capacity(uint64_t size) {
    uint64_t capacity = kListMin;
    while (capacity < size) capacity *= 2;
    return capacity;
}

}  // namespace

void nvn_cmd_reserve(HostCommandBuffer* cb, uint64_t size) {
    const uint64_t used = nvn_cmd_used(cb);
    if (used + size <= nvn_cmd_capacity(cb)) return;
    if (used + size > (kListMin << (kClasses - 1))) out_of_memory();
    uint64_t capacity = class_capacity(used + size);
    uint8_t* list = block_take(capacity);
    if (used) memcpy(list, cb->list, used);
    block_give(cb->list, nvn_cmd_capacity(cb));
    cb->list = list;
    cb->end = list + used;
    cb->limit = list + capacity;
}

namespace {

uint64_t bucket_of(uint64_t page) { return (page * 31153) % kBuckets; }

// Under the lock: the oldest list of the free ring goes.
void free_oldest() {
    FreeSlot& slot = g_lists.ring[g_lists.ring_read % kFreeRing];
    g_lists.sealed.erase((uint64_t)(uintptr_t)slot.list);
    g_lists.ring_bytes -= slot.bytes;
    pool_give(slot.list, slot.bytes);
    g_lists.ring_read++;
}

void retire(uint8_t* list, uint64_t serial) {
    if (g_lists.ring_write - g_lists.ring_read == kFreeRing) free_oldest();
    uint64_t bytes = g_lists.sealed.find((uint64_t)(uintptr_t)list)->second.capacity;
    g_lists.ring[g_lists.ring_write % kFreeRing] = {list, serial, bytes};
    g_lists.ring_write++;
    g_lists.ring_bytes += bytes;
}

// Frees the lists that waited kFreeAfter seals (with drain_old) and the
// oldest while the waiting ones hold more than kWaitingBytes, unless an
// execution is reading lists.
void drain(uint64_t serial, bool drain_old) {
    while (g_lists.holds == 0 && g_lists.ring_read < g_lists.ring_write) {
        const FreeSlot& slot = g_lists.ring[g_lists.ring_read % kFreeRing];
        if (g_lists.ring_bytes <= kWaitingBytes && (!drain_old || serial - slot.serial < kFreeAfter)) break;
        free_oldest();
    }
}

// Retires every live list filed under the pages [start page - 16, end page]
// whose guest range overlaps [start, end), then files the new list.
void file_by_range(uint8_t* list, uint64_t start, uint64_t end, uint64_t serial) {
    uint64_t p0 = start >= 0x110000 ? (start >> 16) - kLookBehindPages : 0;
    for (uint64_t page = p0; page <= (end - 1) >> 16; page++) {
        RetireEntry** link = &g_lists.buckets[bucket_of(page)];
        while (RetireEntry* e = *link) {
            if (e->start < end && (e->start >> 16) == page && start < e->end) {
                *link = e->next;
                retire(e->list, serial);
                free(e);
            } else {
                link = &e->next;
            }
        }
    }
    drain(serial, true);
    RetireEntry* e = (RetireEntry*)malloc(sizeof(RetireEntry));
    if (!e) out_of_memory();
    *e = {start, end, list, g_lists.buckets[bucket_of(start >> 16)]};
    g_lists.buckets[bucket_of(start >> 16)] = e;
}

}  // namespace

static uint64_t simulated_used(uint64_t count, uint64_t unit, uint64_t size) {
    uint64_t cap = size > 64 ? size - 64 : 0;
    uint64_t used = count > UINT64_MAX / unit ? UINT64_MAX : count * unit;
    return used < cap ? used : cap;
}

uint64_t nvn_cmd_command_used(const HostCommandBuffer* cb) {
    return simulated_used(nvn_cmd_consumed(cb) - cb->command_mark, 16, cb->command_size);
}
uint64_t nvn_cmd_control_used(const HostCommandBuffer* cb) {
    return simulated_used(cb->records - cb->control_mark, 4, cb->control_size);
}

void nvn_cmd_begin(HostCommandBuffer* cb) {
    cb->recording = 1;
    cb->end = cb->list;
    cb->guest_start = cb->command_base + nvn_cmd_command_used(cb);
    nvn_cmd_reserve(cb, NVN_RECORD_HEADER);
    memset(cb->list, 0, NVN_RECORD_HEADER);
    HostCommandRecord* r = (HostCommandRecord*)cb->list;
    r->opcode = NVN_OP_BARRIER;
    r->size = NVN_RECORD_HEADER;
    cb->end = cb->list + NVN_RECORD_HEADER;
    cb->records++;
    cb->passed++;
}

uint64_t nvn_cmd_seal(HostCommandBuffer* cb) {
    nvn_cmd_append(cb, NVN_OP_END, 0);
    cb->recording = 0;
    uint64_t start = cb->guest_start;
    uint64_t end = cb->command_base + nvn_cmd_command_used(cb);

    // A large list keeps the recording's buffer and the command buffer takes
    // another of the same size; a small one is copied into a block of its own
    // (cheap, and it holds no more memory than its records).
    // The command buffer keeps its bytes of records (counted on in the new
    // buffer until the next recording opens).
    const uint64_t used = nvn_cmd_used(cb), capacity = nvn_cmd_capacity(cb);
    uint8_t* list;
    Sealed sealed = {used, used};
    pthread_mutex_lock(&g_lists.lock);
    if (used >= kListMin) {
        list = cb->list;
        sealed.capacity = capacity;
        cb->list = pool_take(capacity);
    } else {
        list = nullptr;
    }
    pthread_mutex_unlock(&g_lists.lock);
    if (!cb->list) {
        cb->list = (uint8_t*)malloc(capacity);
        if (!cb->list) out_of_memory();
    }
    if (!list) {
        list = (uint8_t*)malloc(used);
        if (!list) out_of_memory();
        memcpy(list, cb->list, used);
    }
    cb->end = cb->list + used;
    cb->limit = cb->list + capacity;

    pthread_mutex_lock(&g_lists.lock);
    uint64_t serial = ++g_lists.serial;
    g_lists.sealed[(uint64_t)(uintptr_t)list] = sealed;
    if (end > start) {
        file_by_range(list, start, end, serial);
    } else {
        uint64_t slot = cb->ended_counter % NVN_ENDED_RING;
        if (cb->ended[slot]) retire(cb->ended[slot], serial);
        cb->ended[slot] = list;
        cb->ended_counter++;
        drain(serial, false);
    }
    pthread_mutex_unlock(&g_lists.lock);
    if (log_cmdmem())
        rt_log("[cmdmem] end cb %llx list %p: guest %llx..%llx, %llu bytes\n", (unsigned long long)cb->guest_object,
               (void*)list, (unsigned long long)start, (unsigned long long)end, (unsigned long long)used);
    return (uint64_t)(uintptr_t)list;
}

const uint8_t* nvn_list_find(uint64_t handle, uint64_t* size) {
    pthread_mutex_lock(&g_lists.lock);
    auto it = g_lists.sealed.find(handle);
    *size = it == g_lists.sealed.end() ? 0 : it->second.size;
    pthread_mutex_unlock(&g_lists.lock);
    return *size ? (const uint8_t*)(uintptr_t)handle : nullptr;
}

const HostCommandRecord* nvn_list_record(const uint8_t* list, uint64_t size, uint64_t offset) {
    if (offset > size || size - offset < NVN_RECORD_HEADER) return nullptr;
    const HostCommandRecord* r = (const HostCommandRecord*)(list + offset);
    if (r->size < NVN_RECORD_HEADER || (r->size & 7) != 0 || r->size > size - offset) return nullptr;
    return r;
}

void nvn_cmd_release(HostCommandBuffer* cb) {
    block_give(cb->list, nvn_cmd_capacity(cb));
    cb->list = nullptr;
    cb->end = nullptr;
    cb->limit = nullptr;
}

void nvn_list_hold() {
    pthread_mutex_lock(&g_lists.lock);
    g_lists.holds++;
    pthread_mutex_unlock(&g_lists.lock);
}

void nvn_list_release() {
    pthread_mutex_lock(&g_lists.lock);
    if (--g_lists.holds == 0) drain(g_lists.serial, true);
    pthread_mutex_unlock(&g_lists.lock);
}

NvnListStats nvn_list_stats() {
    pthread_mutex_lock(&g_lists.lock);
    NvnListStats s = {g_lists.serial,     g_lists.sealed.size(), g_lists.ring_write, g_lists.ring_read,
                      g_lists.ring_bytes, g_lists.pool_bytes,    g_lists.reused};
    pthread_mutex_unlock(&g_lists.lock);
    return s;
}
