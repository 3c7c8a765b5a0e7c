// Reading "tarvo-courses.bin", which is outside input, and the counted
// blocks the cache keeps its courses and played keys in.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "online/search_keys.h"
#include "online/search_records.h"

constexpr uint32_t kSearchFirstCapacity = 4096;  // course arrays grow by doubling from here

// The cache's courses and played keys live in counted blocks, so that a save
// holds a reference instead of a copy; a block is never changed while another
// holder references it (writers copy it first).
struct SearchBlock {
    std::atomic<uint32_t> refs;
    uint32_t capacity;  // items the block holds
};
static_assert(sizeof(SearchBlock) == 8, "items follow the block at 8 bytes");
SearchBlock* search_block_new(uint32_t capacity, size_t item_size);
void search_block_release(SearchBlock* block);
inline SearchCourse* search_block_courses(SearchBlock* b) { return (SearchCourse*)(b + 1); }
inline CourseIdKey* search_block_keys(SearchBlock* b) { return (CourseIdKey*)(b + 1); }

// What a file holds for the given domain and maker code (keys null when its
// played keys were not taken).
struct SearchCacheImage {
    SearchBlock* courses;
    size_t count;
    SearchBlock* keys;
    size_t key_count;
    int64_t last_read;
};
// Reads a cache file from fd (its size from fstat). False when the file is
// not taken (nothing is then allocated). Counts are checked against the
// file's size before anything is allocated; ids and codes must be
// terminated; bytes outside their range are made plain (style and theme 255,
// flags 0 or 1, generation 0); played keys are sorted and repeats dropped,
// and taken only for the same non-empty maker code and when they read whole.
bool search_cache_read(int fd, const char* domain, const char* code, SearchCacheImage* out);
void search_cache_image_free(SearchCacheImage* image);
