// The registry of live host records, one set per kind. A guest NVN object
// names its record by a pointer in its first 8 bytes, which the game can
// overwrite: every read of such a pointer is checked here before the host
// touches the record.
#include <pthread.h>

#include <atomic>
#include <cstdlib>

#include "diag/log.h"
#include "nvn/nvn_guest.h"
#include "platform/plat.h"

namespace {

// Open addressing with linear probing over pointer values; 0 is an empty
// slot and 1 a removed one (records are at least 8-byte aligned).
constexpr uintptr_t kEmpty = 0, kRemoved = 1;
constexpr uint32_t kFirstCapacity = 64;

struct RecordSet {
    uintptr_t* slots;
    uint32_t capacity;  // a power of two, or 0 before the first entry
    uint32_t count;     // live entries
    uint32_t used;      // live and removed slots
};

struct NvnRecordsState {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    RecordSet kinds[NVN_RECORD_KINDS] = {};
    // Unknown pointers already logged, per kind; at most NVN_REFUSALS_LOGGED each.
    RecordSet reported[NVN_RECORD_KINDS] = {};
    uint32_t reported_count[NVN_RECORD_KINDS] = {};
};
NvnRecordsState g_records;

const char* const kKindNames[NVN_RECORD_KINDS] = {"command buffer", "sync", "memory pool", "window", "texture",
                                                   "sampler", "texture pool", "sampler pool", "program"};

uint32_t slot_of(uintptr_t p, uint32_t capacity) {
    uint64_t h = (uint64_t)p * 0x9e3779b97f4a7c15ull;
    return (uint32_t)(h >> 32) & (capacity - 1);
}

bool set_contains(const RecordSet* set, uintptr_t p) {
    if (set->capacity == 0) return false;
    for (uint32_t i = slot_of(p, set->capacity), n = 0; n < set->capacity; i = (i + 1) & (set->capacity - 1), n++) {
        if (set->slots[i] == p) return true;
        if (set->slots[i] == kEmpty) return false;
    }
    return false;
}

void set_rehash(RecordSet* set, uint32_t capacity) {
    uintptr_t* slots = (uintptr_t*)calloc(capacity, sizeof(uintptr_t));
    if (!slots) {
        rt_log("FATAL: nvn: out of host memory for the record registry\n");
        rt_fatal();
    }
    for (uint32_t i = 0; i < set->capacity; i++) {
        uintptr_t p = set->slots[i];
        if (p == kEmpty || p == kRemoved) continue;
        uint32_t j = slot_of(p, capacity);
        while (slots[j] != kEmpty) j = (j + 1) & (capacity - 1);
        slots[j] = p;
    }
    free(set->slots);
    set->slots = slots;
    set->capacity = capacity;
    set->used = set->count;
}

void set_insert(RecordSet* set, uintptr_t p) {
    if (set_contains(set, p)) return;
    // At most three quarters of the slots in use, removed ones included.
    if ((uint64_t)(set->used + 1) * 4 > (uint64_t)set->capacity * 3) {
        uint32_t capacity = set->capacity ? set->capacity : kFirstCapacity;
        while ((uint64_t)(set->count + 1) * 2 > capacity) capacity *= 2;
        set_rehash(set, capacity);
    }
    uint32_t i = slot_of(p, set->capacity);
    while (set->slots[i] != kEmpty && set->slots[i] != kRemoved) i = (i + 1) & (set->capacity - 1);
    if (set->slots[i] == kEmpty) set->used++;
    set->slots[i] = p;
    set->count++;
}

void set_erase(RecordSet* set, uintptr_t p) {
    if (set->capacity == 0) return;
    for (uint32_t i = slot_of(p, set->capacity), n = 0; n < set->capacity; i = (i + 1) & (set->capacity - 1), n++) {
        if (set->slots[i] == kEmpty) return;
        if (set->slots[i] == p) {
            set->slots[i] = kRemoved;
            set->count--;
            return;
        }
    }
}

}  // namespace

// Records forgotten so far, plus 1: a thread's memo of the last record it
// found live holds while this has not moved, and an empty memo (0) never does.
std::atomic<uint64_t> g_nvn_records_forgotten{1};
constinit thread_local NvnLiveMemo t_nvn_live[NVN_RECORD_KINDS] __attribute__((tls_model("local-exec"))) = {};

void nvn_record_enter(NvnRecordKind kind, const void* record) {
    if (!record || kind >= NVN_RECORD_KINDS) return;
    pthread_mutex_lock(&g_records.lock);
    set_insert(&g_records.kinds[kind], (uintptr_t)record);
    // A new record at an address that was once reported is logged again if it goes bad.
    set_erase(&g_records.reported[kind], (uintptr_t)record);
    pthread_mutex_unlock(&g_records.lock);
}

void nvn_record_forget(NvnRecordKind kind, const void* record) {
    if (!record || kind >= NVN_RECORD_KINDS) return;
    pthread_mutex_lock(&g_records.lock);
    set_erase(&g_records.kinds[kind], (uintptr_t)record);
    g_nvn_records_forgotten.fetch_add(1, std::memory_order_release);
    pthread_mutex_unlock(&g_records.lock);
}

bool nvn_record_live(NvnRecordKind kind, const void* record) {
    if (!record || kind >= NVN_RECORD_KINDS) return false;
    pthread_mutex_lock(&g_records.lock);
    bool live = set_contains(&g_records.kinds[kind], (uintptr_t)record);
    pthread_mutex_unlock(&g_records.lock);
    return live;
}

namespace {

// The last few records a thread found live under the lock, per kind, kept by
// the memo's rules: a game that switches among a few objects of a kind (its
// programs) finds them here without the registry's lock.
constexpr uint32_t kRecent = 4;
struct RecentRecords {
    NvnLiveMemo found[kRecent];
    uint32_t next;  // the slot the next find takes
};
constinit thread_local RecentRecords t_recent[NVN_RECORD_KINDS] = {};

// The recent record the object still names while nothing was forgotten since;
// it becomes the memo's. Every kept object lies in the reservation, so its
// first word is read without a range check.
void* recent_record(NvnRecordKind kind, uint64_t object) {
    const uint64_t forgotten = g_nvn_records_forgotten.load(std::memory_order_acquire);
    for (const NvnLiveMemo& m : t_recent[kind].found) {
        if (m.forgotten == forgotten && m.object == object && *(const uintptr_t*)(uintptr_t)object == m.record) {
            t_nvn_live[kind] = m;
            return (void*)m.record;
        }
    }
    return nullptr;
}

void* record_lookup(const char* entry, NvnRecordKind kind, uint64_t object, void* record) {
    const uintptr_t p = (uintptr_t)record;
    pthread_mutex_lock(&g_records.lock);
    bool live = set_contains(&g_records.kinds[kind], p);
    // Objects outside the reservation (registered blocks may go away) are not
    // remembered: the memo is emptied.
    if (live) {
        const bool kept = object != 0 && plat_reserved_contains(object, sizeof(void*));
        t_nvn_live[kind] =
            kept ? NvnLiveMemo{object, p, g_nvn_records_forgotten.load(std::memory_order_relaxed)} : NvnLiveMemo{};
        if (kept) {
            RecentRecords& recent = t_recent[kind];
            recent.found[recent.next++ % kRecent] = t_nvn_live[kind];
        }
    }
    bool log = false;
    if (!live && g_records.reported_count[kind] < NVN_REFUSALS_LOGGED && !set_contains(&g_records.reported[kind], p)) {
        set_insert(&g_records.reported[kind], p);
        g_records.reported_count[kind]++;
        log = true;
    }
    pthread_mutex_unlock(&g_records.lock);
    if (log)
        rt_log("[nvn] %s: object %llx names %llx, which is no live %s record; the call answers as for a null object\n",
               entry, (unsigned long long)object, (unsigned long long)p, kKindNames[kind]);
    return live ? record : nullptr;
}

}  // namespace

void* nvn_record_load_slow(const char* entry, NvnRecordKind kind, uint64_t object) {
    if (object == 0 || kind >= NVN_RECORD_KINDS) return nullptr;
    if (void* record = recent_record(kind, object)) return record;
    // Outside the reservation the object may lie in a registered host block.
    void* const* slot = nvn_guest<void*>(entry, object);
    void* record = slot ? *slot : nullptr;
    return record ? record_lookup(entry, kind, object, record) : nullptr;
}

bool nvn_record_store(const char* entry, uint64_t object, const void* record) {
    const void** slot = nvn_guest<const void*>(entry, object);
    if (!slot) return false;
    *slot = record;
    return true;
}
