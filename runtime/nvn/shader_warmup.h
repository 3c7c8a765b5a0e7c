// Shader warm-up: finds the game's shader programs in its files ahead of the
// first draw that needs them, and queues every program the game binds, so the
// renderer's compile-ahead thread can translate and compile them early. Also
// the three progress values the menu shows.
#pragma once

#include <cstddef>
#include <cstdint>

// One program handed to the scan's callback or kept in the capture queue.
struct WarmupProgram {
    int32_t type;              // 2 a program (vertex, fragment, maybe geometry); 0 loose vertex; 1 loose fragment
    const uint8_t* code[3];    // vertex, fragment, geometry (null when absent)
    uint64_t size[3];
    const char* name;          // "file:member:member", or "(set by the game)" for captures
    int32_t priority_class;    // the file's class; -1 a file served first; -2 a capture
    void* owner;               // the block holding a capture's code copies, else null
    double queued_ms;          // monotonic ms a capture was queued, else 0
};

struct ShaderWarmupStats {
    int32_t files_read;
    int32_t archives_walked;
    int32_t loose_blocks;
    int32_t container_programs;
    int32_t duplicates_skipped;
    int32_t files_served_first;
    double elapsed_ms;
};

struct ShaderWarmupCandidate {
    char* path;              // relative to the scan root; null once scanned
    int32_t priority_class;
    int64_t size;
};

struct ShaderWarmupProgress {
    int32_t value[3];  // their meaning is the compile-ahead thread's
};

// Called on the scanning thread for every new program; the record and its code
// are valid only during the call. False stops the scan.
typedef bool (*WarmupCallback)(const WarmupProgram* program, void* data);

// Scans every listed file below root (lower priority class first, then path
// order), serving files the game opens meanwhile first. True when it ran to
// its end, false when *stop (may be null) or the callback stopped it. stats
// (may be null) is zeroed first. One scan at a time.
bool shader_warmup_scan(const char* root, WarmupCallback callback, void* data, const int32_t* stop,
                        ShaderWarmupStats* stats);

// A game file path (leading "/" dropped) or a pattern with "*" that the running
// scan serves next; ignored while no scan runs. Keeps the newest 32.
void shader_warmup_note_open(const char* path);

// Whole-path match where "*" matches any run of characters (none included).
bool shader_warmup_match(const char* pattern, const char* path);

// Which stage a shader code block starting at p is: 0 vertex, 1 fragment,
// 2 geometry, -1 none (also when fewer than 136 bytes are available).
int shader_blob_stage(const uint8_t* p, size_t available);

// The capture queue of programs the game binds (capture is off at start).
void shader_warmup_capture_enable(bool on);
// Queues a copy of a program with vertex and fragment code, once per process
// by its code. The code pointers are guest addresses: a piece that does not
// lie inside the guest range drops the capture.
void shader_warmup_capture(const uint8_t* vertex, const uint8_t* fragment, const uint8_t* geometry,
                           uint64_t vertex_size, uint64_t fragment_size, uint64_t geometry_size);
// Waits up to wait_ms (once) for a capture when the queue is empty; then with
// a negative max_age_ms takes the oldest, else the newest when it is at most
// max_age_ms old. Null when there is none to take.
WarmupProgram* shader_warmup_pop(uint32_t wait_ms, double max_age_ms);
void shader_warmup_entry_free(WarmupProgram* program);
// How many captures were dropped because 4096 were waiting.
uint64_t shader_warmup_dropped();

void shader_warmup_progress_set(int32_t a, int32_t b, int32_t c);
ShaderWarmupProgress shader_warmup_progress_get();

// The player's "ahead_fast" setting.
bool shader_warmup_ahead_fast();
