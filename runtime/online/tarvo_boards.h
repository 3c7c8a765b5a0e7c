// The player's positions on the course server's nine leaderboards: the
// leaderboards tool (tarvo_leaderboards.py, run under Python) writes
// "tarvo-boards.txt", which is read while the tool runs and once more when it
// ends, and copies of the record go to the menu.
//
// The file: a first line "<hash> <unix time>" (the FNV-1a-64 hash of domain
// and token in hex, as in tarvo-maker.txt, and when it was written), then per
// board "<name> <rank> <value>": rank "-" none, "?" unknown, "~" pending, else
// a position of digits; a missing value counts 0.
#pragma once

#include <cstdint>

constexpr int kTarvoBoards = 9;

struct TarvoLeaderboards {
    uint8_t loaded;
    uint8_t busy;
    int32_t rank[kTarvoBoards];  // 0 no entry, -1 unknown, -2 pending, else the position
    uint32_t value[kTarvoBoards];
};

// The boards in record order.
extern const char* const kTarvoBoardNames[kTarvoBoards];

// A running tool is killed once this much time passed on the monotonic
// clock; what it wrote before counts.
constexpr uint64_t kTarvoBoardsLimitNs = 600ull * 1000000000ull;

// Parses "tarvo-boards.txt" in the data folder into out (loaded and busy
// untouched): the file's age in seconds (0 when not positive), or -1 when
// there is no file, its first line does not parse or its hash is not the
// current account's.
int64_t tarvo_boards_read(TarvoLeaderboards* out);

// A copy of the record; the first call of the process reads the file (when a
// domain is set).
void tarvo_boards_get(TarvoLeaderboards* out);

// Whether the tool can run: Python and the tool's script are installed.
bool tarvo_boards_tool_found();

// Starts the tool on a detached thread when a domain is set, the boards are
// not busy and the server counts as available.
void tarvo_boards_refresh();

// Marks the boards busy when they are not; false when they were. The thread
// that runs tarvo_boards_thread after a true answer owns the mark (and must
// clear it with tarvo_boards_unmark when it cannot start).
bool tarvo_boards_mark();
void tarvo_boards_unmark();

// Runs the tool once and publishes what it writes; clears the busy mark and
// logs "[tarvo] leaderboards: read" or "no answer".
void tarvo_boards_thread();

// What the tool run reads time from and sleeps with between its reads of the
// file (0.5 s); tests put their own in (null: the platform's).
struct TarvoBoardsClock {
    uint64_t (*now_ns)();
    void (*sleep_ns)(uint64_t ns);
};
void tarvo_boards_clock_set(const TarvoBoardsClock* clock);
