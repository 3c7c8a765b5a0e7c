// Taking a course the course search found to the game: the game is driven to
// its Course ID prompt (B pressed three times, a tap on the prompt's button)
// while its presents are fast-forwarded and its sound is muted, and the id
// waits in a queue that the software keyboard empties when the prompt opens.
#pragma once

#include <cstddef>
#include <cstdint>

// Where the game keeps the object that says which screen shows: a pointer at
// this guest address to an object whose u32 at +828 is 1 on the online
// course screen (the supported release's layout).
constexpr uint64_t kTakeScreenObject = 0x7002A390D8ull;
constexpr uint64_t kTakeScreenValue = 828;

// A queued id is handed out while fewer than this many nanoseconds passed
// since it was queued.
constexpr uint64_t kTakeQueueAgeNs = 900ull * 1000000000ull;

// True for a course id of exactly 9 symbols (digits and capital letters),
// written plain or as XXX-XXX-XXX.
bool search_course_id_valid(const char* id);

// Starts the sequence for a valid course id; false with a short text for the
// menu when it cannot (the game is not on its online course screen, a
// sequence runs already, the id is not a course id, no thread).
bool search_take_to_game(const char* course_id, char* text, size_t text_size);

// For the software keyboard when the game asks for a course id: the queued
// id when it is younger than kTakeQueueAgeNs; every call empties the queue.
bool search_queued_course_id(char out[12]);
// Queues a valid id with the current time; null (or an invalid id) empties
// the queue.
void search_queue_course_id(const char* id);

// The running flag, with the sequence's progress (0-1) while it runs.
bool search_take_progress(float* progress);
bool search_take_running();

// What the sequence reads time and frames from and sleeps with; tests put
// their own in (null: the platform's clock and the presented-frame count).
struct SearchTakeClock {
    uint64_t (*now_ns)();
    void (*sleep_ns)(uint64_t ns);
    uint64_t (*frame_number)();
};
void search_take_clock_set(const SearchTakeClock* clock);

// Reset hook: empties the queue and ends a running sequence at its next
// check (the game it was driving is gone).
void search_take_reset();
