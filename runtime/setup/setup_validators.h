// The setup's verdicts on the paths a player chose (a game source, prod.keys,
// the firmware folder, the course-server configuration), the build id of an
// executable module, and the cache that keeps a redrawn screen from checking
// a path more than once per 2 seconds. The validators may run on any thread;
// the cache runs them on a worker of its own.
//
// Every path is opened so that a FIFO or device can never block a check, and
// folder listings are bounded. Nothing a keys file holds ever reaches a result.
#pragma once

#include <cstddef>
#include <cstdint>

struct SetupCheckLine {
    int32_t kind;  // 0 good ("OK  ..."), 1 warning ("!  ..."), 2 a plain note
    char* text;    // heap
};

struct SetupCheckResult {
    uint8_t ok;
    uint8_t warning;
    uint8_t checking;  // the cache's first run of the path has not ended yet
    char summary[512];
    SetupCheckLine* lines;  // heap, owned by the result
    uint32_t line_count;
};

// Fills a zeroed result (validators never fail: problems are the summary).
typedef void (*SetupValidator)(const char* path, SetupCheckResult* result);

void setup_check_game_source(const char* path, SetupCheckResult* result);
void setup_check_prod_keys(const char* path, SetupCheckResult* result);
void setup_check_firmware(const char* path, SetupCheckResult* result);
void setup_check_tarvo_config(const char* path, SetupCheckResult* result);

// The build id of an executable module as lowercase hex (trailing zero bytes
// dropped) into out (at least 65 bytes); false with empty text when the file
// is not a module or its id is all zero.
bool nso_build_id_hex(const char* path, char* out, size_t size);

// Results own their line texts.
void setup_result_add_line(SetupCheckResult* r, int32_t kind, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
void setup_result_copy(SetupCheckResult* dst, const SetupCheckResult* src);
void setup_result_clear(SetupCheckResult* r);  // frees the lines and zeroes it

// The screen's way to run a validator, without waiting for it: the key is the
// letter followed by the path. A miss, or a hit whose last run was asked for
// more than 2 seconds before (on now_seconds, the caller's clock), asks the
// cache's worker thread to run the validator; the caller's result is cleared
// and filled with a copy of the last run's result, or, before the first run
// has ended, "checking..." with checking set (not ok). At most 65 entries: a
// miss with more than 64 first empties the cache.
void setup_check_cached(char letter, const char* path, SetupValidator fn, SetupCheckResult* out,
                        double now_seconds);
// Waits until every run asked for has ended; false when that took more than
// max_seconds.
bool setup_checks_wait(double max_seconds);
