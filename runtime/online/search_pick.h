// The course search's pick: one course drawn uniformly among the cached
// courses the filter accepts, checked with the course server (details, or
// gone), up to 12 draws; the menu polls the state.
#pragma once

#include <cstdint>

#include "online/search_cache.h"

struct SearchPickResult {
    char id[12];
    char title[100];
    char maker[64];
    uint8_t style, theme, tag1, tag2;
    uint32_t clears, plays, tries, upload_time;
    int64_t created;  // Unix seconds, 0 when unknown
    uint8_t details_valid;  // the details request answered
};

enum SearchPickState : int { PICK_IDLE = 0, PICK_RUNNING = 1, PICK_FOUND = 2, PICK_NO_MATCH = 3, PICK_FAILED = 4 };

// Starts a pick with a copy of the filter, unless one runs.
void search_pick(const SearchFilter* filter);
// The pick's state; the result is copied when a course was found, the text always.
int search_pick_result(SearchPickResult* out, char text[96]);

// A "%d-%d-%dT%d:%d:%d" date and time (UTC) as Unix seconds; 0 unless all six
// numbers read and lie in their ranges (years 1970-9999).
int64_t search_created_time(const char* text);
