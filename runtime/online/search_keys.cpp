/*
 * Turns course ids into nonzero 64-bit keys and keeps them in an open-addressing table of course
 * positions, plus sorted key lists searched by binary search. The index is built in one pass over
 * a course array. Between rebuilds, course_index_insert adds one course at a time while
 * course_index_room allows it, which keeps more than half the slots empty so every probe reaches
 * an empty slot.
 */
#include "online/search_keys.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/plat.h"

namespace {

constexpr uint64_t kIndexMultiplier = 0x9e3779b97f4a7c15ull;

// The symbol's number in "0123456789BCDFGHJKLMNPQRSTVWXY", -1 for others.
int8_t symbol_table[256];
// Filled once during static initialisation; every byte outside the alphabet stays -1.
bool symbol_table_made = [] {
    memset(symbol_table, -1, sizeof symbol_table);
    const char* abc = "0123456789BCDFGHJKLMNPQRSTVWXY";
    for (int i = 0; abc[i]; i++) symbol_table[(unsigned char)abc[i]] = (int8_t)i;
    return true;
}();

// Takes the bits from 20 upward of the multiplied key, masked to the power-of-two capacity.
size_t home_slot(const CourseIndex* index, CourseIdKey key) {
    return (size_t)((key * kIndexMultiplier) >> 20) & (index->capacity - 1);
}

}  // namespace

// Example: "000-000-001" gives 1 shifted left by 45 bits plus 1, which is 35184372088833. The
// leading 1 keeps even an all-zero id nonzero, and a tenth symbol returns 0 at once.
CourseIdKey course_id_key(const char* id) {
    uint64_t key = 1;
    int taken = 0;
    for (const unsigned char* p = (const unsigned char*)id; *p; p++) {
        if (*p == '-') continue;
        int v = symbol_table[*p];
        if (v < 0 || ++taken > 9) return 0;
        key = (key << 5) + (uint64_t)v;
    }
    return taken == 9 ? key : 0;
}

size_t course_index_capacity(size_t count) {
    // Example: 0 courses want 4098 and get 8192; 999999 courses want 2004096 and get 2097152.
    size_t want = count * 2 + 4098, cap = 1024;
    while (cap < want) cap *= 2;
    return cap;
}

bool course_index_room(const CourseIndex* index, size_t count) {
    // Example: with capacity 8192, one more course still fits while count is at most 4094.
    return index->entries && index->capacity >= (count + 1) * 2 + 2;
}

bool course_index_build(CourseIndex* index, const void* courses, size_t stride, size_t count) {
    course_index_free(index);
    size_t cap = course_index_capacity(count);
    index->entries = (CourseIndexEntry*)calloc(cap, sizeof(CourseIndexEntry));
    if (!index->entries) return false;
    index->capacity = cap;
    plat_huge_pages_hint(index->entries, cap * sizeof(CourseIndexEntry));
    // The slots of a full index lie all over a table far larger than the
    // caches: the home slots of a batch are fetched ahead while the batch's
    // keys are made, so the batch then waits for memory once, not per course.
    constexpr size_t kBatch = 32;
    CourseIdKey keys[kBatch];
    size_t homes[kBatch];
    size_t mask = cap - 1;
    const char* at = (const char*)courses;
    for (size_t first = 0; first < count; first += kBatch) {
        size_t n = count - first < kBatch ? count - first : kBatch;
        for (size_t j = 0; j < n; j++, at += stride) {
            keys[j] = course_id_key(at);
            homes[j] = home_slot(index, keys[j]);
            __builtin_prefetch(&index->entries[homes[j]], 1);
        }
        for (size_t j = 0; j < n; j++) {
            // Ids that give no key are left out, so such courses are never found through the
            // index.
            if (!keys[j]) continue;
            size_t s = homes[j];
            while (index->entries[s].key && index->entries[s].key != keys[j]) s = (s + 1) & mask;
            if (!index->entries[s].key) index->entries[s] = {keys[j], (uint32_t)(first + j)};  // else an equal key came first
        }
    }
    return true;
}

int64_t course_index_find(const CourseIndex* index, CourseIdKey key) {
    if (!index->entries || !key) return -1;
    size_t mask = index->capacity - 1;
    for (size_t s = home_slot(index, key);; s = (s + 1) & mask) {
        const CourseIndexEntry& e = index->entries[s];
        if (e.key == key) return e.course;
        if (e.key == 0) return -1;
    }
}

void course_index_insert(CourseIndex* index, CourseIdKey key, uint32_t course) {
    size_t mask = index->capacity - 1;
    size_t s = home_slot(index, key);
    while (index->entries[s].key) s = (s + 1) & mask;
    index->entries[s] = {key, course};
}

void course_index_free(CourseIndex* index) {
    free(index->entries);
    index->entries = nullptr;
    index->capacity = 0;
}

// Example: {5, 0, 3, 5} sorts to {0, 3, 5, 5} and keeps {3, 5}, returning 2; zeros sort first and
// are dropped.
size_t course_keys_normalize(CourseIdKey* keys, size_t count) {
    std::sort(keys, keys + count);
    size_t n = 0;
    for (size_t i = 0; i < count; i++)
        if (keys[i] && (n == 0 || keys[n - 1] != keys[i])) keys[n++] = keys[i];
    return n;
}

bool course_keys_contain(const CourseIdKey* keys, size_t count, CourseIdKey key) {
    return std::binary_search(keys, keys + count, key);
}
