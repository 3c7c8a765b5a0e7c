// Building "tarvo-courses.bin" images for the course-search tests.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "online/search_keys.h"
#include "online/search_records.h"

// The id is copied with snprintf, so one longer than the field is cut and still ends in a zero;
// every other field stays 0.
inline SearchCourse make_course(const char* id, uint8_t style = 0, uint8_t theme = 0, uint32_t clears = 0) {
    SearchCourse c = {};
    snprintf(c.id, sizeof c.id, "%s", id);
    c.style = style;
    c.theme = theme;
    c.clears = clears;
    return c;
}

// The header comes first, then courses and keys as raw memory; a count or key_count other than
// UINT32_MAX replaces the header's number without changing the bytes that follow, so a test can
// make counts disagree with the file's length.
inline std::string cache_image(const std::vector<SearchCourse>& courses, const std::vector<CourseIdKey>& keys,
                               const char* domain, const char* maker, int64_t last_read,
                               uint32_t count = UINT32_MAX, uint32_t key_count = UINT32_MAX) {
    SearchCacheHeader h = {};
    memcpy(h.magic, "SRC1", 4);
    h.count = count == UINT32_MAX ? (uint32_t)courses.size() : count;
    h.played_count = key_count == UINT32_MAX ? (uint32_t)keys.size() : key_count;
    h.last_read = last_read;
    snprintf(h.domain, sizeof h.domain, "%s", domain);
    snprintf(h.maker, sizeof h.maker, "%s", maker);
    std::string out((const char*)&h, sizeof h);
    out.append((const char*)courses.data(), courses.size() * sizeof(SearchCourse));
    out.append((const char*)keys.data(), keys.size() * sizeof(CourseIdKey));
    return out;
}
