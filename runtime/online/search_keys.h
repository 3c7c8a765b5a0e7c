// Course keys: the number of a course or maker id, the hash index that finds
// a cached course by its key, and sorted key lists.
#pragma once

#include <cstddef>
#include <cstdint>

typedef uint64_t CourseIdKey;

// 1, then 5 bits for each symbol of "0123456789BCDFGHJKLMNPQRSTVWXY" ('-'
// skipped); 0 for any other character or unless exactly 9 symbols were taken.
CourseIdKey course_id_key(const char* id);

struct CourseIndexEntry {
    CourseIdKey key;  // 0: empty
    uint32_t course;
};

// Open addressing over a power-of-two table, linear probing.
struct CourseIndex {
    CourseIndexEntry* entries;
    size_t capacity;
};

// The smallest power of two from 1024 that is at least twice count plus 4098.
size_t course_index_capacity(size_t count);
// True when one more course (count is the number before it) still leaves two
// free entries a course; else the index must be rebuilt first.
bool course_index_room(const CourseIndex* index, size_t count);
// Rebuilds the index over the keys of count courses (laid out stride bytes
// apart, each starting with its zero-terminated id); the first of equal keys
// wins. False when memory runs out (the index is then empty).
bool course_index_build(CourseIndex* index, const void* courses, size_t stride, size_t count);
// The course number stored for key, or -1.
int64_t course_index_find(const CourseIndex* index, CourseIdKey key);
// Adds key (not present yet) with its course number.
void course_index_insert(CourseIndex* index, CourseIdKey key, uint32_t course);
void course_index_free(CourseIndex* index);

// Sorts keys ascending and drops repeats and zeros: the count kept.
size_t course_keys_normalize(CourseIdKey* keys, size_t count);
// Binary search in ascending keys.
bool course_keys_contain(const CourseIdKey* keys, size_t count, CourseIdKey key);
