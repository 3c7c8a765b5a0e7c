// Shader job pools and compile bookkeeping: worker pools running caller-owned
// jobs in FIFO order (a thread that needs a still-queued job runs it itself),
// the count of compiles in flight, a map from 64-bit keys to jobs, and the
// look-ahead and wait statistics with their periodic log line. What the jobs
// do, and which keys they use, is the renderer's.
#pragma once

#include <atomic>
#include <cstdint>
#include <pthread.h>

// 2: QUINTREL_ASYNC_SHADERS; 1: QUINTREL_NO_SHADER_PREFETCH; 0: look-ahead
// and worker pools. Read once per process.
int shader_compile_mode();

enum ShaderJobState : int32_t { kShaderJobQueued = 1, kShaderJobRunning = 2, kShaderJobDone = 3 };

struct ShaderJob {
    void (*fn)(void* arg);
    void* arg;
    ShaderJob* next;              // the pool's queue
    std::atomic<int32_t> state;   // ShaderJobState; 0 before the first submit
};

struct ShaderJobPool;

// A pool with that many worker threads, for the life of the process.
ShaderJobPool* shader_jobs_create(int threads);
// Queues the job (which the caller owns and keeps alive until it is done).
void shader_jobs_submit(ShaderJobPool* pool, ShaderJob* job, void (*fn)(void*), void* arg);
// Returns once the job is done: runs it on this thread while it is still
// queued, else waits for its worker. The wait is counted in the statistics.
void shader_jobs_wait(ShaderJobPool* pool, ShaderJob* job);

// A compile the renderer runs outside the pools counts as in flight.
void shader_pending_begin();
// Stores value into *flag (atomically), then ends the compile.
void shader_pending_end(std::atomic<int32_t>* flag, int32_t value);
// 0 while any compile is in flight, else milliseconds since the last change.
double shader_idle_ms();
// Waits until no compile is in flight.
void shader_pending_drain();

// Key (not 0) to job, 4096 slots, at most 4095 keys.
// Put: the job already stored for the key, else stores and returns job (a
// full map stores nothing and still returns job).
ShaderJob* shader_job_map_put(uint64_t key, ShaderJob* job);
// Removes the key; its job, or null.
ShaderJob* shader_job_map_take(uint64_t key);
// Calls destroy (when given) on every stored job and empties the map.
void shader_job_map_clear(void (*destroy)(ShaderJob* job));

// The renderer's look-ahead statistics; the wait fields are filled here.
struct ShaderPrefetchStats {
    uint64_t draws_scanned;
    uint64_t submits_scanned;
    uint64_t lookahead_ns;
    uint64_t programs_ahead;
    uint64_t pipelines_ahead;
    uint64_t waits;
    uint64_t unforeseen;
    double wait_total_ms;
    double wait_worst_ms;
};
extern ShaderPrefetchStats g_shader_prefetch_stats;

// Counts a wait of ms for an object (a job, a program, a pipeline) and logs
// long ones (QUINTREL_LOG_WAITS; over 2 s once per object, for 64 objects).
// The caller holds the pending lock: use shader_pending_lock/unlock.
void shader_wait_note(double ms, const void* object, const char* label);
void shader_pending_lock();
void shader_pending_unlock();

// Sleeps QUINTREL_DEBUG_CONT_DELAY_MS before a compile continues.
void shader_debug_cont_delay();
// Once per presented frame: the statistics line every 600 frames (and at exit).
void shader_prefetch_stats_tick(uint64_t frame);
