// The course search's cache: every course of the server's list (32 bytes a
// course, found by its key through a hash index) and the player's played
// keys, kept across runs in "tarvo-courses.bin"; the filter test, and the
// decisions when to read the list in full, when to top it up and when to
// save. One mutex guards it; the list workers, the played read and the pick
// reach it only through the calls below, each of which takes the mutex for a
// short while (never across a network request).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "online/search_cache_file.h"
#include "online/search_keys.h"
#include "online/search_records.h"

struct SearchFilter {
    uint8_t uncleared_only;
    uint8_t flags;  // bit 0: only courses never played
    int32_t style;  // -1 any
    int32_t theme;  // -1 any
    int32_t tag;    // below 1 any
    int32_t clear_condition;  // 0 any, 1 without, 2 with
    uint32_t min_tries, max_tries, min_time, max_time;  // 0: no bound
};

struct SearchStatus {
    uint8_t online;  // the account is known
    uint8_t list_loading;  // a full read runs
    uint8_t played_loading;
    uint8_t played_ready;
    int32_t count;
    char message[96];  // the last list read's error, empty when none
};

// Starts the preload thread: up to 120 rounds a second apart of the first
// load and refresh decisions, until the played read was started once.
void search_preload();
// False when the course server is off or has no domain; else runs the load
// and refresh decisions and fills out.
bool search_status(SearchStatus* out);
// The menu's refresh button: a full list read unless one runs, and a full
// played read unless one runs.
void search_refresh();
// The courses the filter accepts.
uint32_t search_count_matches(const SearchFilter* filter);

// Writes the cache (when it has courses, no full read runs and the account
// is known): a snapshot taken under the mutex, written outside it to a
// temporary file of its own, synced and renamed over "tarvo-courses.bin"; a
// snapshot older than one already written is dropped.
void search_save_cache();

// The filter test, with the played keys: call with the search lock held
// (search_lock_run) or from the cache's own calls.
bool search_match(const SearchCourse* course, const SearchFilter* filter);

// For the list workers (online/search_workers.h). A read is identified by its
// fetch generation; any newer read, and a change of account, make it stale.
uint32_t search_fetch_generation();
// Merges one page of courses when gen is current: false when it is not.
// merged and news count what was taken and what was new.
bool search_merge_page(uint32_t gen, const SearchCourse* page, size_t n, size_t* merged, size_t* news);
// The sixth failed page of read gen: the status text, when gen is current.
void search_list_failed(uint32_t gen, const char* text);
// A worker of read gen is done. After the last one of the current read:
// prune after a full read without error, times, the log line and the save.
void search_list_worker_done(uint32_t gen);

// For the played read: whether it is a top-up, with a copy of the current
// keys (freed by the caller), and its own generation.
void search_played_begin(uint32_t* gen, CourseIdKey** keys, size_t* count, bool* topup);
// The played read ended: with ok the sorted keys (taken over) replace the
// played keys when gen is current; else the old ones stay.
void search_played_finished(uint32_t gen, CourseIdKey* keys, size_t count, bool topup, bool ok);
bool search_played_ready();

// For the pick: one course drawn uniformly among the matches by reservoir
// sampling with the caller's xorshift64 state (under the mutex): its
// position, a copy and the fetch generation; false when none matches.
bool search_draw(const SearchFilter* filter, uint64_t* rng, size_t* position, SearchCourse* out, uint32_t* gen);
// After a pick's check: when the generation is unchanged and the course at
// position still has this id, marks it removed or stores its clears.
void search_mark(uint32_t gen, size_t position, const char* id, bool removed, uint32_t clears);

// Starts a detached thread; false when it cannot start.
bool search_thread_start(void* (*fn)(void*), void* arg);
// The monotonic clock all refresh times use (null: the platform's).
void search_clock_set(uint64_t (*now_ns)());
