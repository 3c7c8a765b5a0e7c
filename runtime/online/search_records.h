// The course search's binary layouts: one cached course (the same 32 bytes
// in memory and in "tarvo-courses.bin") and the file's header. Little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

struct SearchCourse {
    char id[12];            // "XXX-XXX-XXX" and a zero byte
    uint8_t style;          // 0-4 in the game's style order, 255 for any other value
    uint8_t theme;          // 0-9 (kSearchThemes), 255 for any other value
    uint8_t tag1, tag2;     // the server's tag numbers
    uint8_t has_condition;  // 0 or 1
    uint8_t removed;        // the server answered that the course is gone
    uint8_t generation;     // the generation byte of the read that last saw it (0 when loaded)
    uint8_t zero;
    uint32_t clears;
    uint32_t tries;
    uint32_t upload_time;  // the server's clear-check time of the course
};
static_assert(sizeof(SearchCourse) == 32, "a course is 32 bytes");
static_assert(offsetof(SearchCourse, style) == 12 && offsetof(SearchCourse, theme) == 13, "course layout");
static_assert(offsetof(SearchCourse, tag1) == 14 && offsetof(SearchCourse, has_condition) == 16, "course layout");
static_assert(offsetof(SearchCourse, removed) == 17 && offsetof(SearchCourse, generation) == 18, "course layout");
static_assert(offsetof(SearchCourse, clears) == 20 && offsetof(SearchCourse, tries) == 24, "course layout");
static_assert(offsetof(SearchCourse, upload_time) == 28, "course layout");

// "tarvo-courses.bin": this header, count courses, then played_count keys
// (u64, ascending).
struct SearchCacheHeader {
    char magic[4];  // "SRC1"
    uint32_t count;
    uint32_t played_count;
    uint32_t zero0;
    int64_t last_read;  // Unix time of the last completed list read
    char domain[64];    // the server the list belongs to, zero-terminated
    char maker[12];     // the maker code the played keys belong to, zero-terminated
    uint32_t zero1;
};
static_assert(sizeof(SearchCacheHeader) == 104, "the file header is 104 bytes");
static_assert(offsetof(SearchCacheHeader, count) == 4 && offsetof(SearchCacheHeader, played_count) == 8, "header");
static_assert(offsetof(SearchCacheHeader, last_read) == 16 && offsetof(SearchCacheHeader, domain) == 24, "header");
static_assert(offsetof(SearchCacheHeader, maker) == 88 && offsetof(SearchCacheHeader, zero1) == 100, "header");

constexpr uint32_t kSearchCoursesMax = 999999;      // the most courses a file (and the cache) holds
constexpr uint32_t kSearchPlayedMax = 10000000 - 1;  // the most played keys a file holds

// The ten theme names of the server's answers, in theme order.
extern const char* const kSearchThemes[10];
