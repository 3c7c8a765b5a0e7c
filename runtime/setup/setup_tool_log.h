// The protocol between the setup runner and the setup tools: lines in the
// tool's log file, among them keyword lines ("@step ", "@progress ", "@found ",
// "@error "). The reader is fed the file's bytes as they come, in any pieces;
// it acts only on complete lines (LF, a CR before it dropped), so any split of
// the same bytes gives the same events. Pure code: it is also built alone for
// its fuzz target.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t kToolLineMax = 4096;   // bytes of a line kept; the rest is dropped
inline constexpr size_t kToolTextMax = 300;    // a status, title or detail text
inline constexpr size_t kToolHintMax = 1000;   // an error's hint

inline constexpr const char* kToolErrorTitle = "It stopped with an error";
inline constexpr const char* kToolErrorHint = "The log has the details.";

enum SetupToolEventKind : int32_t {
    kToolEventStep = 0,      // text: the step's status line
    kToolEventProgress = 1,  // fraction in 0..1
    kToolEventFound = 2,     // text: a detail line
};

struct SetupToolEvent {
    int32_t kind;
    float fraction;
    const char* text;  // valid during the callback only
};

typedef void (*SetupToolEventFn)(void* ctx, const SetupToolEvent* event);

struct SetupToolLog {
    char line[kToolLineMax + 1];  // the line not yet ended
    size_t line_len;
    uint64_t consumed;            // bytes fed so far
    char last_line[kToolTextMax + 1];  // the last non-empty line (made clean by finish)
    size_t last_len;
    bool error_seen;
    char error_title[kToolTextMax + 1];
    char error_hint[kToolHintMax + 1];
};

void setup_tool_log_init(SetupToolLog* log);
// Hands each complete line in bytes (after what was fed before) to the
// protocol; step, progress and found lines reach fn.
void setup_tool_log_feed(SetupToolLog* log, const char* bytes, size_t size, SetupToolEventFn fn, void* ctx);
// At the tool's end: a last line without its LF still counts as the log's
// last line (never as a keyword line).
void setup_tool_log_finish(SetupToolLog* log);
