// The course search's background reads: the list workers that read the
// server's course list page by page into the cache, and the played read.
#pragma once

#include <cstdint>

// Starts the workers of list read gen (detached; each shares the read's page
// counter, page limit and failure count): the number that started. Each one
// reports its end with search_list_worker_done. A top-up stops at its first
// page without a new course.
uint32_t search_workers_start(uint32_t gen, uint32_t workers, bool topup);
// Starts the played read for the maker code (detached); false when it cannot start.
bool search_played_read_start(const char* code);
