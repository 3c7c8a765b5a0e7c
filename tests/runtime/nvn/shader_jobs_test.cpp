/*
 * Tests a shader job pool, its job map, and its wait and statistics logging. A job submitted to a
 * pool waits in a queue for a worker thread, but a thread that waits on a job still queued runs it
 * itself, and a thread that waits on a running job blocks until the job is done. Gate holds a
 * worker busy so that later jobs stay queued, and Record notes which job ran in which order and on
 * which thread. The map is checked against std::unordered_map. Child processes cover what depends
 * on the environment or on process exit.
 */
#include "nvn/shader_jobs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "support/exit_status.h"
#include "support/test_child.h"
#include "support/test_output.h"

namespace {

// A job that blocks until released, so a test decides when the worker is busy.
struct Gate {
    // Counts how many threads have entered gate_job; wait_entered expects exactly one.
    std::atomic<int> entered{0};
    std::atomic<bool> open{false};
};
// Holds whichever thread runs it, polling every 100 µs, until open is set.
void gate_job(void* arg) {
    Gate* g = (Gate*)arg;
    g->entered++;
    while (!g->open.load()) usleep(100);
}

// The atomic next lets concurrent record_job calls each claim their own slot; the tests here fill
// at most 4 of the 16.
struct Record {
    std::atomic<int> next{0};
    int order[16];
    pid_t tid[16];
};
struct Step {
    Record* rec;
    int id;
};
// The fetch-increment picks the slot, and the thread id shows whether the waiting thread or a
// worker ran the job.
void record_job(void* arg) {
    Step* s = (Step*)arg;
    int at = s->rec->next++;
    s->rec->order[at] = s->id;
    s->rec->tid[at] = gettid();
}

// Polls for up to 20000 × 100 µs, about 2 s. A failed ASSERT here ends only this helper, not the
// test that called it.
void wait_entered(const Gate& g) {
    for (int i = 0; i < 20000 && g.entered.load() == 0; i++) usleep(100);
    ASSERT_EQ(g.entered.load(), 1);
}

}  // namespace

TEST(ShaderJobs, WorkersRunJobsInOrderAndAWaiterRunsAQueuedJobItself) {
    // With a single worker, gating it keeps every later job in the queue.
    ShaderJobPool* pool = shader_jobs_create(1);
    Gate gate;
    ShaderJob busy{};
    shader_jobs_submit(pool, &busy, gate_job, &gate);
    wait_entered(gate);  // the one worker is held
    Record rec;
    Step steps[4];
    ShaderJob jobs[4]{};
    for (int i = 0; i < 4; i++) {
        steps[i] = {&rec, i};
        shader_jobs_submit(pool, &jobs[i], record_job, &steps[i]);
    }
    // Job 2 is still queued: the waiting thread runs it at once, while the worker is busy.
    shader_jobs_wait(pool, &jobs[2]);
    // The job is done, and it ran once, on the waiting thread itself rather than on the worker.
    EXPECT_EQ(jobs[2].state.load(), kShaderJobDone);
    ASSERT_EQ(rec.next.load(), 1);
    EXPECT_EQ(rec.order[0], 2);
    EXPECT_EQ(rec.tid[0], gettid());
    gate.open = true;
    // A bounded poll while the worker runs jobs 0, 1 and 3 after the gate opens; the waits that
    // follow block for anything still left.
    for (int i = 0; i < 20000 && rec.next.load() < 4; i++) usleep(100);  // left to the worker
    for (ShaderJob& j : jobs) shader_jobs_wait(pool, &j);
    // The worker found the rest in their order, job 2 gone from its queue.
    ASSERT_EQ(rec.next.load(), 4);
    EXPECT_EQ(rec.order[1], 0);
    EXPECT_EQ(rec.order[2], 1);
    EXPECT_EQ(rec.order[3], 3);
    for (int i = 1; i < 4; i++) EXPECT_NE(rec.tid[i], gettid());
    // The gated job finished once the gate opened, so this wait returns.
    shader_jobs_wait(pool, &busy);
    shader_pending_drain();
    EXPECT_GE(shader_idle_ms(), 0.0);
}

TEST(ShaderJobs, WaitingOnARunningJobBlocksUntilItIsDone) {
    // One of the two workers takes the gated job; the other stays idle.
    ShaderJobPool* pool = shader_jobs_create(2);
    Gate gate;
    ShaderJob job{};
    shader_jobs_submit(pool, &job, gate_job, &gate);
    wait_entered(gate);
    // While any job runs, the idle time reads 0.
    EXPECT_EQ(shader_idle_ms(), 0.0);  // a job is running
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        shader_jobs_wait(pool, &job);
        returned = true;
    });
    // Gives the waiter 20 ms, in which it must not return early.
    usleep(20000);
    EXPECT_FALSE(returned.load());
    gate.open = true;
    waiter.join();
    EXPECT_TRUE(returned.load());
    // Waiting on a running job did not run it a second time.
    EXPECT_EQ(gate.entered.load(), 1);  // run once, by its worker
    shader_pending_drain();
    // Idle time is measured from the last change in the pool, so it grows across the 5 ms sleep.
    double idle = shader_idle_ms();
    usleep(5000);
    EXPECT_GT(shader_idle_ms(), idle);  // grows from the last change
}

TEST(ShaderJobs, APoolWithoutThreadsStillFinishesWhatIsWaitedFor) {
    // With no workers, only shader_jobs_wait runs jobs.
    ShaderJobPool* pool = shader_jobs_create(0);
    Record rec;
    Step step{&rec, 7};
    ShaderJob job{};
    shader_jobs_submit(pool, &job, record_job, &step);
    shader_jobs_wait(pool, &job);
    ASSERT_EQ(rec.next.load(), 1);
    EXPECT_EQ(rec.order[0], 7);
    shader_jobs_wait(pool, &job);  // done: returns at once
    EXPECT_EQ(rec.next.load(), 1);
}

TEST(ShaderJobs, ManyThreadsWaitingOnSharedJobsRunEachOnce) {
    // Waiter t waits on jobs t, t+2, t+4, and so on, so every job is waited on by two threads
    // while three workers also race for it; each must still run exactly once.
    ShaderJobPool* pool = shader_jobs_create(3);
    constexpr int kJobs = 400;
    std::vector<ShaderJob> jobs(kJobs);
    std::vector<std::atomic<int>> runs(kJobs);
    struct Arg {
        std::atomic<int>* counter;
    };
    std::vector<Arg> args(kJobs);
    for (int i = 0; i < kJobs; i++) {
        args[i].counter = &runs[i];
        shader_jobs_submit(pool, &jobs[i], [](void* a) { ((Arg*)a)->counter->fetch_add(1); }, &args[i]);
    }
    std::vector<std::thread> waiters;
    for (int t = 0; t < 4; t++)
        waiters.emplace_back([&, t] {
            for (int i = t; i < kJobs; i += 2) shader_jobs_wait(pool, &jobs[i]);
        });
    for (std::thread& w : waiters) w.join();
    for (int i = 0; i < kJobs; i++) shader_jobs_wait(pool, &jobs[i]);
    for (int i = 0; i < kJobs; i++) EXPECT_EQ(runs[i].load(), 1) << i;
}

// The map against std::unordered_map over random puts and takes, with keys
// crowded into few home slots so that probing and backward shifts happen.
TEST(ShaderJobs, JobMapBehavesLikeAMap) {
    // Clearing with a null callback empties the map left by any earlier test.
    shader_job_map_clear(nullptr);
    std::mt19937_64 rng(20261214);
    std::unordered_map<uint64_t, ShaderJob*> model;
    std::vector<ShaderJob> pool(64);
    for (int step = 0; step < 200000; step++) {
        // Keys differing only above bit 29 and in a few low bits: many share a home.
        uint64_t key = ((rng() % 40) << 29) | (rng() % 48) | 1;
        ShaderJob* job = &pool[rng() % pool.size()];
        // About two steps in three are puts.
        if (rng() % 3) {
            auto it = model.find(key);
            // A put returns the job already stored for the key, or the new job when the key is
            // absent.
            ShaderJob* want = it != model.end() ? it->second : job;
            if (it == model.end()) model[key] = job;
            ASSERT_EQ(shader_job_map_put(key, job), want) << step;
        } else {
            auto it = model.find(key);
            // A take removes the key and returns its job, or null when the key is absent.
            ShaderJob* want = it != model.end() ? it->second : nullptr;
            if (it != model.end()) model.erase(it);
            ASSERT_EQ(shader_job_map_take(key), want) << step;
        }
    }
    int destroyed = 0;
    // The callback is a lambda without captures, so it reaches the counter through a static.
    static int* counter;
    counter = &destroyed;
    shader_job_map_clear([](ShaderJob*) { (*counter)++; });
    // Clearing calls the callback once for each stored entry.
    EXPECT_EQ(destroyed, (int)model.size());
    EXPECT_EQ(shader_job_map_take(((uint64_t)3 << 29) | 1), nullptr);
}

TEST(ShaderJobs, AFullJobMapStoresNoMore) {
    shader_job_map_clear(nullptr);
    ShaderJob a{}, b{};
    // After keys 1 through 4095 are stored, the map accepts no new key.
    for (uint64_t k = 1; k <= 4095; k++) ASSERT_EQ(shader_job_map_put(k, &a), &a);
    // A put that cannot store still returns the new job, yet a take then finds nothing.
    EXPECT_EQ(shader_job_map_put(5000, &b), &b);  // as if stored
    EXPECT_EQ(shader_job_map_take(5000), nullptr);
    EXPECT_EQ(shader_job_map_put(17, &b), &a);    // a stored key keeps its job
    EXPECT_EQ(shader_job_map_put(0, &b), &b);     // 0 is never a key
    EXPECT_EQ(shader_job_map_take(0), nullptr);
    shader_job_map_clear(nullptr);
    EXPECT_EQ(shader_job_map_take(17), nullptr);
}

namespace {
// Runs before main in every process; it acts only in a child that run_test_child started in a
// named mode, which then exits before any test runs.
[[maybe_unused]] const int g_child = [] {
    const char* mode = test_child_mode();
    if (!mode) return 0;
    std::string m = mode;
    if (m == "waits") {
        static int obj_a, obj_b;
        shader_pending_lock();
        shader_wait_note(6, &obj_a, "job");
        shader_wait_note(4, &obj_a, "job");
        shader_wait_note(2500, &obj_a, "job");
        shader_wait_note(2600, &obj_a, "job");  // the same object: not reported again
        shader_wait_note(2100, &obj_b, "pipeline");
        shader_pending_unlock();
        // All five notes count as waits: worst 2600, total 6+4+2500+2600+2100 = 7210.
        fprintf(stderr, "waits=%llu worst=%.0f total=%.0f\n", (unsigned long long)g_shader_prefetch_stats.waits,
                g_shader_prefetch_stats.wait_worst_ms, g_shader_prefetch_stats.wait_total_ms);
        _exit(0);
    }
    if (m == "stats") {
        g_shader_prefetch_stats.draws_scanned = 12;
        // Ticks frames 0 through 1300; the draw count drops to 5 right after the tick at 600.
        for (uint64_t f = 0; f <= 1300; f++) {
            shader_prefetch_stats_tick(f);
            if (f == 600) g_shader_prefetch_stats.draws_scanned = 5;
        }
        // exit rather than _exit lets the exit handler run and print the last line.
        exit(0);  // the exit handler prints once more
    }
    if (m == "modes") {
        fprintf(stderr, "mode=%d\n", shader_compile_mode());
        _exit(0);
    }
    return 0;
}();
}  // namespace

TEST(ShaderJobs, LongWaitsAreLoggedOncePerObject) {
    // With a threshold of 5 ms, the 6 ms wait is logged and the 4 ms wait is not.
    TestChildResult r = run_test_child("waits", {"QUINTREL_LOG_WAITS=5"});
    ASSERT_TRUE(exited_with(r.status)) << r.err;
    EXPECT_EQ(count_of(r.err, "[shader] a draw waited 6 ms for its job\n"), 1) << r.err;
    EXPECT_EQ(count_of(r.err, "[shader] a draw waited 4 ms"), 0) << r.err;
    EXPECT_EQ(count_of(r.err, "[shader] waited 2500 ms for job\n"), 1) << r.err;
    EXPECT_EQ(count_of(r.err, "[shader] waited 2600 ms"), 0) << r.err;
    EXPECT_EQ(count_of(r.err, "[shader] waited 2100 ms for pipeline\n"), 1) << r.err;
    EXPECT_NE(r.err.find("waits=5 worst=2600 total=7210\n"), std::string::npos) << r.err;
}

TEST(ShaderJobs, StatisticsLineEvery600FramesAndAtExit) {
    TestChildResult r = run_test_child("stats", {});
    ASSERT_TRUE(exited_with(r.status)) << r.err;
    const std::string line = "[shader] prefetch: scanned ";
    // One line each at frames 600 and 1200, and one at exit.
    EXPECT_EQ(count_of(r.err, line), 3) << r.err;  // frames 600, 1200 and the exit
    EXPECT_NE(r.err.find(line + "12 draws / 0 submits (0.0 ms), started 0 programs + 0 pipelines ahead, "
                                "waits 0 (0 ms total, worst 0 ms), unforeseen 0\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(line + "5 draws"), std::string::npos) << r.err;   // after the reset at 600
    EXPECT_EQ(count_of(r.err, line + "0 draws"), 1) << r.err;              // reset at 1200, printed at exit
}

TEST(ShaderJobs, CompileModeFromTheEnvironment) {
    struct Case {
        std::vector<std::string> env;
        const char* want;
    } cases[] = {
        {{}, "mode=0\n"},
        {{"QUINTREL_NO_SHADER_PREFETCH=1"}, "mode=1\n"},
        {{"QUINTREL_ASYNC_SHADERS=1"}, "mode=2\n"},
        {{"QUINTREL_ASYNC_SHADERS=1", "QUINTREL_NO_SHADER_PREFETCH=1"}, "mode=2\n"},
    };
    for (const Case& c : cases) {
        // Each case starts a fresh child with only that case's environment; when both variables
        // are set, async mode wins.
        TestChildResult r = run_test_child("modes", c.env);
        EXPECT_NE(r.err.find(c.want), std::string::npos) << r.err;
    }
}
