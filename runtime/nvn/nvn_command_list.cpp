#include "nvn/nvn_command_list.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <unordered_map>

#include "diag/log.h"
#include "platform/env_settings.h"

namespace {

constexpr uint64_t kListMin = 65536;
constexpr uint64_t kBuckets = 65536;
constexpr uint64_t kFreeRing = 65536;
constexpr uint64_t kFreeAfter = 20001;  // seals a retired list waits before a drain frees it
constexpr uint64_t kLookBehindPages = 16;

struct RetireEntry {
    uint64_t start, end;
    uint8_t* list;
    RetireEntry* next;
};

struct FreeSlot {
    uint8_t* list;
    uint64_t serial;
};

struct ListState {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;  // nvn_list_lock
    uint64_t serial = 0;                               // nvn_list_serial
    RetireEntry* buckets[kBuckets] = {};               // CommandListRetireMap
    FreeSlot ring[kFreeRing] = {};                     // CommandListFreeRing
    uint64_t ring_write = 0, ring_read = 0;
    // Every sealed list not yet freed, with its length: the handles the game
    // passes back are looked up here before anything reads them.
    std::unordered_map<uint64_t, uint64_t> sealed;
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

void reserve(HostCommandBuffer* cb, uint64_t size) {
    if (cb->used + size <= cb->capacity) return;
    uint64_t capacity = 2 * (cb->used + size);
    if (capacity < kListMin) capacity = kListMin;
    uint8_t* list = (uint8_t*)realloc(cb->list, capacity);
    if (!list) out_of_memory();
    cb->list = list;
    cb->capacity = capacity;
}

uint64_t bucket_of(uint64_t page) { return (page * 31153) % kBuckets; }

// Under the lock.
void free_list(uint8_t* list) {
    g_lists.sealed.erase((uint64_t)(uintptr_t)list);
    free(list);
}

void retire(uint8_t* list, uint64_t serial) {
    if (g_lists.ring_write - g_lists.ring_read == kFreeRing) {
        free_list(g_lists.ring[g_lists.ring_read % kFreeRing].list);
        g_lists.ring_read++;
    }
    g_lists.ring[g_lists.ring_write % kFreeRing] = {list, serial};
    g_lists.ring_write++;
}

void drain(uint64_t serial) {
    while (g_lists.ring_read < g_lists.ring_write) {
        FreeSlot& slot = g_lists.ring[g_lists.ring_read % kFreeRing];
        if (serial - slot.serial < kFreeAfter) break;
        free_list(slot.list);
        g_lists.ring_read++;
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
    drain(serial);
    RetireEntry* e = (RetireEntry*)malloc(sizeof(RetireEntry));
    if (!e) out_of_memory();
    *e = {start, end, list, g_lists.buckets[bucket_of(start >> 16)]};
    g_lists.buckets[bucket_of(start >> 16)] = e;
}

}  // namespace

HostCommandRecord* nvn_cmd_append(HostCommandBuffer* cb, uint32_t opcode, uint64_t payload) {
    uint64_t size = nvn_record_size(payload);
    reserve(cb, size);
    HostCommandRecord* r = (HostCommandRecord*)(cb->list + cb->used);
    memset(r, 0, sizeof *r);
    r->opcode = opcode;
    r->size = (uint32_t)size;
    cb->used += size;
    cb->records++;
    if (nvn_op_consumes(opcode)) cb->consumed++;
    return r;
}

static uint64_t simulated_used(uint64_t count, uint64_t unit, uint64_t size) {
    uint64_t cap = size > 64 ? size - 64 : 0;
    uint64_t used = count > UINT64_MAX / unit ? UINT64_MAX : count * unit;
    return used < cap ? used : cap;
}

uint64_t nvn_cmd_command_used(const HostCommandBuffer* cb) {
    return simulated_used(cb->consumed - cb->command_mark, 16, cb->command_size);
}
uint64_t nvn_cmd_control_used(const HostCommandBuffer* cb) {
    return simulated_used(cb->records - cb->control_mark, 4, cb->control_size);
}

void nvn_cmd_begin(HostCommandBuffer* cb) {
    cb->recording = 1;
    cb->used = 0;
    cb->guest_start = cb->command_base + nvn_cmd_command_used(cb);
    if (cb->capacity < NVN_RECORD_HEADER) {
        free(cb->list);
        cb->list = (uint8_t*)malloc(kListMin);
        if (!cb->list) out_of_memory();
        cb->capacity = kListMin;
    }
    memset(cb->list, 0, NVN_RECORD_HEADER);
    HostCommandRecord* r = (HostCommandRecord*)cb->list;
    r->opcode = NVN_OP_BARRIER;
    r->size = NVN_RECORD_HEADER;
    cb->used = NVN_RECORD_HEADER;
    cb->records++;
}

uint64_t nvn_cmd_seal(HostCommandBuffer* cb) {
    nvn_cmd_append(cb, NVN_OP_END, 0);
    cb->recording = 0;
    uint8_t* list = (uint8_t*)malloc(cb->used);
    if (!list) out_of_memory();
    memcpy(list, cb->list, cb->used);
    uint64_t start = cb->guest_start;
    uint64_t end = cb->command_base + nvn_cmd_command_used(cb);

    pthread_mutex_lock(&g_lists.lock);
    uint64_t serial = ++g_lists.serial;
    g_lists.sealed[(uint64_t)(uintptr_t)list] = cb->used;
    if (end > start) {
        file_by_range(list, start, end, serial);
    } else {
        uint64_t slot = cb->ended_counter % NVN_ENDED_RING;
        if (cb->ended[slot]) retire(cb->ended[slot], serial);
        cb->ended[slot] = list;
        cb->ended_counter++;
    }
    pthread_mutex_unlock(&g_lists.lock);
    if (log_cmdmem())
        rt_log("[cmdmem] end cb %llx list %p: guest %llx..%llx, %llu bytes\n", (unsigned long long)cb->guest_object,
               (void*)list, (unsigned long long)start, (unsigned long long)end, (unsigned long long)cb->used);
    return (uint64_t)(uintptr_t)list;
}

const uint8_t* nvn_list_find(uint64_t handle, uint64_t* size) {
    pthread_mutex_lock(&g_lists.lock);
    auto it = g_lists.sealed.find(handle);
    *size = it == g_lists.sealed.end() ? 0 : it->second;
    pthread_mutex_unlock(&g_lists.lock);
    return *size ? (const uint8_t*)(uintptr_t)handle : nullptr;
}

const HostCommandRecord* nvn_list_record(const uint8_t* list, uint64_t size, uint64_t offset) {
    if (offset > size || size - offset < NVN_RECORD_HEADER) return nullptr;
    const HostCommandRecord* r = (const HostCommandRecord*)(list + offset);
    if (r->size < NVN_RECORD_HEADER || (r->size & 7) != 0 || r->size > size - offset) return nullptr;
    return r;
}

NvnListStats nvn_list_stats() {
    pthread_mutex_lock(&g_lists.lock);
    NvnListStats s = {g_lists.serial, g_lists.sealed.size(), g_lists.ring_write, g_lists.ring_read};
    pthread_mutex_unlock(&g_lists.lock);
    return s;
}
