/*
 * Runs caller-owned jobs on detached worker threads through one FIFO per pool, and keeps
 * process-wide compile bookkeeping. Workers and waiters race on each job's state with a
 * compare-exchange from queued to running, so only one of them runs it. run_claimed counts the run
 * in g_pending, whose lock and condition also guard the done transition that shader_jobs_wait,
 * shader_pending_drain and shader_idle_ms observe. A fixed 4096-slot map, under its own lock,
 * links keys to jobs. The prefetch statistics are reset under the pending lock and logged every
 * 600 frames and at exit.
 */
#include "nvn/shader_jobs.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "diag/log.h"
#include "platform/env_settings.h"
#include "platform/plat.h"

// Singly linked FIFO through ShaderJob::next. Head and tail are both null when it is empty, and
// lock guards them and the links.
struct ShaderJobPool {
    pthread_mutex_t lock;
    pthread_cond_t cond;
    ShaderJob* head;
    ShaderJob* tail;
};

ShaderPrefetchStats g_shader_prefetch_stats;

namespace {
constexpr uint32_t kMapSlots = 4096;
constexpr uint32_t kMapMaxKeys = kMapSlots - 1;
constexpr int kReportedMax = 64;

// count is the number of compiles in flight, from pool jobs and from shader_pending_begin/end.
// stamp_ms is the time of its last change. reported holds the objects already logged for a wait
// over 2 s.
struct ShaderPendingState {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
    int32_t count = 0;
    double stamp_ms = 0;
    const void* reported[kReportedMax] = {};
    int reported_count = 0;
};
ShaderPendingState g_pending;

// Linear-probing map where key 0 marks an empty slot. The kMapMaxKeys cap keeps at least one slot
// empty.
struct ShaderJobMapState {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    uint64_t keys[kMapSlots] = {};
    ShaderJob* jobs[kMapSlots] = {};
    uint32_t count = 0;
};
ShaderJobMapState g_map;

struct ShaderEnvState {
    std::atomic<int> compile_mode{-1};
    std::atomic<long> log_waits_ms{-1};
    std::atomic<long> cont_delay_ms{-1};
    std::atomic<bool> exit_print{false};
};
ShaderEnvState g_env;

double now_ms() { return (double)plat_now_ns() / 1e6; }

// Parses the variable in base 10; unset, empty or negative values become 0. The cache therefore
// never holds -1 again after the first store.
long env_long(std::atomic<long>& cache, const char* name) {
    long v = cache.load(std::memory_order_relaxed);
    if (v < 0) {
        const char* s = env_get(name);
        v = s && *s ? strtol(s, nullptr, 10) : 0;
        if (v < 0) v = 0;
        cache.store(v, std::memory_order_relaxed);
    }
    return v;
}

// Steps 3 to 5 of a worker: counts the job in flight, runs it, marks it done.
void run_claimed(ShaderJob* job) {
    ShaderPendingState& p = g_pending;
    pthread_mutex_lock(&p.lock);
    // Counting before fn runs keeps shader_idle_ms at 0 and shader_pending_drain waiting for the
    // whole run.
    p.count++;
    p.stamp_ms = now_ms();
    pthread_mutex_unlock(&p.lock);
    job->fn(job->arg);
    pthread_mutex_lock(&p.lock);
    // Done is stored under the pending lock before the broadcast, so a waiter that checks state
    // under that lock cannot miss the wakeup.
    job->state.exchange(kShaderJobDone);
    p.count--;
    p.stamp_ms = now_ms();
    pthread_cond_broadcast(&p.cond);
    pthread_mutex_unlock(&p.lock);
}

void* shader_jobs_worker(void* data) {
    ShaderJobPool* pool = (ShaderJobPool*)data;
    for (;;) {
        pthread_mutex_lock(&pool->lock);
        while (!pool->head) pthread_cond_wait(&pool->cond, &pool->lock);
        ShaderJob* job = pool->head;
        pool->head = job->next;
        // Emptying the queue clears tail too, so the next submit links from head.
        if (!pool->head) pool->tail = nullptr;
        job->next = nullptr;
        pthread_mutex_unlock(&pool->lock);
        int32_t queued = kShaderJobQueued;
        if (!job->state.compare_exchange_strong(queued, kShaderJobRunning)) continue;  // a waiter took it
        run_claimed(job);
    }
    return nullptr;
}

// Folds high bits into low ones before the modulo. For example, key 0x20000001 gives (1 ^
// 0x20000001) % 4096 = 0.
uint32_t map_home(uint64_t key) { return (uint32_t)(((key >> 29) ^ key) % kMapSlots); }

void print_stats() {
    const ShaderPrefetchStats& s = g_shader_prefetch_stats;
    rt_log("[shader] prefetch: scanned %llu draws / %llu submits (%.1f ms), started %llu programs + %llu "
           "pipelines ahead, waits %llu (%.0f ms total, worst %.0f ms), unforeseen %llu\n",
           (unsigned long long)s.draws_scanned, (unsigned long long)s.submits_scanned,
           (double)s.lookahead_ns / 1000000.0, (unsigned long long)s.programs_ahead,
           (unsigned long long)s.pipelines_ahead, (unsigned long long)s.waits, s.wait_total_ms, s.wait_worst_ms,
           (unsigned long long)s.unforeseen);
}
}  // namespace

int shader_compile_mode() {
    int mode = g_env.compile_mode.load(std::memory_order_relaxed);
    if (mode < 0) {
        // QUINTREL_ASYNC_SHADERS wins when both are set. Only a non-null result from env_get
        // counts, whatever the value.
        mode = env_get("QUINTREL_ASYNC_SHADERS") ? 2 : env_get("QUINTREL_NO_SHADER_PREFETCH") ? 1 : 0;
        g_env.compile_mode.store(mode, std::memory_order_relaxed);
    }
    return mode;
}

ShaderJobPool* shader_jobs_create(int threads) {
    // calloc leaves head and tail null, which is an empty queue.
    ShaderJobPool* pool = (ShaderJobPool*)calloc(1, sizeof(ShaderJobPool));
    if (!pool) {
        rt_log("FATAL: out of memory for a shader job pool\n");
        rt_fatal();
    }
    pthread_mutex_init(&pool->lock, nullptr);
    pthread_cond_init(&pool->cond, nullptr);
    for (int i = 0; i < threads; i++) {
        pthread_t t;
        // A pool without a running thread still finishes every job waited for.
        if (pthread_create(&t, nullptr, shader_jobs_worker, pool) == 0) {
            pthread_setname_np(t, "shader-jobs");
            pthread_detach(t);
        }
    }
    return pool;
}

void shader_jobs_submit(ShaderJobPool* pool, ShaderJob* job, void (*fn)(void*), void* arg) {
    job->fn = fn;
    job->arg = arg;
    job->next = nullptr;
    // The job is marked queued before it becomes visible in the queue, so a worker's
    // compare-exchange finds it queued.
    job->state.store(kShaderJobQueued);
    pthread_mutex_lock(&pool->lock);
    if (pool->tail)
        pool->tail->next = job;
    else
        pool->head = job;
    pool->tail = job;
    // One signal wakes one worker for the one job added.
    pthread_cond_signal(&pool->cond);
    pthread_mutex_unlock(&pool->lock);
}

void shader_jobs_wait(ShaderJobPool* pool, ShaderJob* job) {
    // A job already done returns without locking and is not counted as a wait.
    if (job->state.load() == kShaderJobDone) return;
    double start = now_ms();
    int32_t queued = kShaderJobQueued;
    // Winning queued to running here means no worker runs it. A worker that pops it later sees
    // running and drops it.
    if (job->state.compare_exchange_strong(queued, kShaderJobRunning)) {
        // Still queued: take it out of the queue and run it here.
        pthread_mutex_lock(&pool->lock);
        ShaderJob* prev = nullptr;
        // The job may be missing from the list if a worker popped it but lost the race. The search
        // then finds nothing.
        for (ShaderJob* j = pool->head; j; prev = j, j = j->next) {
            if (j != job) continue;
            if (prev)
                prev->next = j->next;
            else
                pool->head = j->next;
            // Removing the last element moves tail back to its predecessor, or to null when it was
            // the only one.
            if (pool->tail == j) pool->tail = prev;
            break;
        }
        job->next = nullptr;
        pthread_mutex_unlock(&pool->lock);
        run_claimed(job);
        // The pending lock is held on both paths because shader_wait_note requires it.
        pthread_mutex_lock(&g_pending.lock);
    } else {
        pthread_mutex_lock(&g_pending.lock);
        while (job->state.load() != kShaderJobDone) pthread_cond_wait(&g_pending.cond, &g_pending.lock);
    }
    shader_wait_note(now_ms() - start, job, "job");
    pthread_mutex_unlock(&g_pending.lock);
}

void shader_pending_begin() {
    pthread_mutex_lock(&g_pending.lock);
    g_pending.count++;
    g_pending.stamp_ms = now_ms();
    pthread_mutex_unlock(&g_pending.lock);
}

void shader_pending_end(std::atomic<int32_t>* flag, int32_t value) {
    pthread_mutex_lock(&g_pending.lock);
    flag->exchange(value);
    g_pending.count--;
    g_pending.stamp_ms = now_ms();
    pthread_cond_broadcast(&g_pending.cond);
    pthread_mutex_unlock(&g_pending.lock);
}

double shader_idle_ms() {
    pthread_mutex_lock(&g_pending.lock);
    // For example, count 0, a last change at 1000 ms and now at 1250 ms give 250.
    double idle = g_pending.count != 0 ? 0.0 : now_ms() - g_pending.stamp_ms;
    pthread_mutex_unlock(&g_pending.lock);
    return idle;
}

void shader_pending_drain() {
    pthread_mutex_lock(&g_pending.lock);
    while (g_pending.count > 0) pthread_cond_wait(&g_pending.cond, &g_pending.lock);
    pthread_mutex_unlock(&g_pending.lock);
}

void shader_pending_lock() { pthread_mutex_lock(&g_pending.lock); }
void shader_pending_unlock() { pthread_mutex_unlock(&g_pending.lock); }

// Every wait goes into the totals. A wait over 2000 ms is logged once per remembered object. Once
// 64 objects are remembered, each long wait by an unremembered object is logged every time.
void shader_wait_note(double ms, const void* object, const char* label) {
    ShaderPendingState& p = g_pending;
    ShaderPrefetchStats& s = g_shader_prefetch_stats;
    s.waits++;
    s.wait_total_ms += ms;
    if (ms > s.wait_worst_ms) s.wait_worst_ms = ms;
    long log_at = env_long(g_env.log_waits_ms, "QUINTREL_LOG_WAITS");
    // A QUINTREL_LOG_WAITS of 50 logs each wait of 50 ms or more; unset or 0 logs none here.
    if (log_at > 0 && ms >= (double)log_at) rt_log("[shader] a draw waited %.0f ms for its %s\n", ms, label);
    if (ms <= 2000.0) return;
    for (int i = 0; i < p.reported_count; i++)
        if (p.reported[i] == object) return;
    if (p.reported_count < kReportedMax) p.reported[p.reported_count++] = object;
    rt_log("[shader] waited %.0f ms for %s\n", ms, label);
}

ShaderJob* shader_job_map_put(uint64_t key, ShaderJob* job) {
    ShaderJobMapState& m = g_map;
    if (key == 0) return job;  // 0 marks an empty slot: never stored
    pthread_mutex_lock(&m.lock);
    uint32_t i = map_home(key);
    // Visits each slot at most once. Meeting the key returns its stored job, and meeting an empty
    // slot stores the job unless 4095 keys are present.
    for (uint32_t probes = 0; probes < kMapSlots; probes++, i = (i + 1) % kMapSlots) {
        if (m.keys[i] == key) {
            ShaderJob* found = m.jobs[i];
            pthread_mutex_unlock(&m.lock);
            return found;
        }
        if (m.keys[i] == 0) {
            // The cap keeps one slot empty, which take's shifting loop needs in order to stop.
            if (m.count < kMapMaxKeys) {
                m.keys[i] = key;
                m.jobs[i] = job;
                m.count++;
            }
            break;
        }
    }
    pthread_mutex_unlock(&m.lock);
    return job;
}

ShaderJob* shader_job_map_take(uint64_t key) {
    ShaderJobMapState& m = g_map;
    if (key == 0) return nullptr;
    pthread_mutex_lock(&m.lock);
    uint32_t i = map_home(key);
    ShaderJob* found = nullptr;
    // The search can stop at an empty slot because deletion shifts entries back and never leaves a
    // gap inside a run.
    for (uint32_t probes = 0; probes < kMapSlots && m.keys[i] != 0; probes++, i = (i + 1) % kMapSlots) {
        if (m.keys[i] != key) continue;
        found = m.jobs[i];
        // Backward-shift deletion: later entries of the run whose home lies
        // cyclically at or before the hole move into it.
        uint32_t hole = i;
        for (uint32_t j = (hole + 1) % kMapSlots; m.keys[j] != 0; j = (j + 1) % kMapSlots) {
            uint32_t home = map_home(m.keys[j]);
            // Distances wrap modulo 4096. For example, an entry at j=5 with home 4093 is 8 from
            // home, and the hole at 3 is 2 back, so 8 >= 2 moves the entry into slot 3.
            if ((j - home) % kMapSlots >= (j - hole) % kMapSlots) {
                m.keys[hole] = m.keys[j];
                m.jobs[hole] = m.jobs[j];
                hole = j;
            }
        }
        m.keys[hole] = 0;
        m.jobs[hole] = nullptr;
        m.count--;
        break;
    }
    pthread_mutex_unlock(&m.lock);
    return found;
}

// Slots are emptied even when destroy is null. destroy runs while the map lock is held, so calling
// the map from it would relock a non-recursive mutex.
void shader_job_map_clear(void (*destroy)(ShaderJob* job)) {
    ShaderJobMapState& m = g_map;
    pthread_mutex_lock(&m.lock);
    for (uint32_t i = 0; i < kMapSlots; i++) {
        if (m.keys[i] != 0 && destroy) destroy(m.jobs[i]);
        m.keys[i] = 0;
        m.jobs[i] = nullptr;
    }
    m.count = 0;
    pthread_mutex_unlock(&m.lock);
}

void shader_debug_cont_delay() {
    long ms = env_long(g_env.cont_delay_ms, "QUINTREL_DEBUG_CONT_DELAY_MS");
    if (ms <= 0) return;
    // Splits milliseconds into seconds and nanoseconds: 1500 gives {1, 500000000}.
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000};
    // On EINTR, nanosleep stores the remaining time in t, so the loop sleeps only what is left.
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

void shader_prefetch_stats_tick(uint64_t frame) {
    // The exchange registers print_stats with atexit on the first call only.
    if (!g_env.exit_print.exchange(true)) atexit(print_stats);
    if (frame == 0 || frame % 600 != 0) return;
    print_stats();
    pthread_mutex_lock(&g_pending.lock);
    // Resetting after each line makes every periodic line cover the last 600 frames.
    g_shader_prefetch_stats = ShaderPrefetchStats{};
    pthread_mutex_unlock(&g_pending.lock);
}
