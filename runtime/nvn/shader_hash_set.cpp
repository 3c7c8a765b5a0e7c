/*
 * Keeps nonzero 64-bit hashes in an open-addressed table. Insert first regrows into a doubled,
 * zeroed table when fewer than count + 2 slots would stay empty, then probes linearly from hash &
 * (capacity - 1). Free zeroes the set so it can be used again.
 */
#include "nvn/shader_hash_set.h"

#include <cstdlib>

namespace {

void place(uint64_t* slots, uint64_t capacity, uint64_t hash) {
    uint64_t i = hash & (capacity - 1);
    while (slots[i] != 0) i = (i + 1) & (capacity - 1);
    slots[i] = hash;
}

}  // namespace

bool shader_hash_set_insert(ShaderHashSet* set, uint64_t hash) {
    if (hash == 0) hash = 1;
    // With capacity 4096, a count of 2047 needs 4096 and does not grow. A count of 2048 needs
    // 4098, so the table regrows to 8192.
    if (set->capacity < 2 * set->count + 2) {
        uint64_t capacity = set->capacity ? set->capacity * 2 : 4096;
        uint64_t* slots = (uint64_t*)calloc(capacity, sizeof(uint64_t));
        if (!slots) return true;
        for (uint64_t i = 0; i < set->capacity; i++)
            if (set->slots[i]) place(slots, capacity, set->slots[i]);
        free(set->slots);
        set->slots = slots;
        set->capacity = capacity;
    }
    uint64_t i = hash & (set->capacity - 1);
    while (set->slots[i] != 0) {
        if (set->slots[i] == hash) return false;
        i = (i + 1) & (set->capacity - 1);
    }
    set->slots[i] = hash;
    set->count++;
    return true;
}

void shader_hash_set_free(ShaderHashSet* set) {
    free(set->slots);
    set->slots = nullptr;
    set->capacity = 0;
    set->count = 0;
}
