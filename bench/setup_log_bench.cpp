// What following a setup tool's log costs the runner: a tool (python3) writes
// 200,000 log lines over 20 s ($SETUP_LOG_BENCH_SECONDS for another span),
// with a progress line every 1,000, while setup_run_tool follows it; the time
// is the CPU time of the runner's thread (start, wake-ups, reads, parsing).
// The reference follows the same log at the same time on a thread of its
// own, in the plainest way that does the same work: it sleeps the runner's
// read gap, reads on from where it stopped and feeds the same reader, until
// the runner is done. Both wake about as often, read the same bytes as they
// come and parse them alike, so what the runner costs above the reference is
// its own machinery (the tool's start, the watch on the log, the tool's end
// and a cancel). A wake-up is the dearest part of both: on a machine where
// one costs a hundred microseconds, it outweighs reading a tenth of a
// megabyte. One pass of the reader over the finished log shows what the
// bytes alone cost.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "bench_folder.h"
#include "platform/plat.h"
#include "platform/plat_names.h"
#include "setup/setup_runner.h"
#include "setup/setup_tool_log.h"

namespace {

constexpr int kLines = 200000;
constexpr int kReadGapMs = 250;  // the runner's gap between reads of a busy tool's log
constexpr size_t kReadChunk = 64 * 1024;

struct Files {
    std::string dir, script, log;
    Files() {
        dir = bench_folder();
        script = dir + "/writer.py";
        log = dir + "/tool.log";
        FILE* f = fopen(script.c_str(), "w");
        if (!f) return;
        fputs("import sys, time\n"
              "lines, seconds = int(sys.argv[1]), float(sys.argv[2])\n"
              "batches = 2000\n"
              "start = time.monotonic()\n"
              "n = 0\n"
              "for b in range(batches):\n"
              "    out = []\n"
              "    for i in range(lines // batches):\n"
              "        n += 1\n"
              "        out.append('@progress %.4f\\n' % (n / lines) if n % 1000 == 0 else\n"
              "                   'compiling unit %06d of the game code: ok, nothing to say\\n' % n)\n"
              "    sys.stdout.write(''.join(out))\n"
              "    sys.stdout.flush()\n"
              "    delay = start + seconds * (b + 1) / batches - time.monotonic()\n"
              "    if delay > 0:\n"
              "        time.sleep(delay)\n",
              f);
        fclose(f);
    }
    ~Files() {
        unlink(script.c_str());
        unlink(log.c_str());
        rmdir(dir.c_str());
    }
};

Files& files() {
    static Files f;
    return f;
}

// The finished log for the benches that read it: the one the runner bench
// left, or, when it did not run first (a filter, a shuffled order), the
// writer's whole output written at once.
const Files& finished_log() {
    Files& f = files();
    if (access(f.log.c_str(), R_OK) == 0) return f;
    pid_t pid = fork();
    if (pid == 0) {
        int out = open(f.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out < 0 || dup2(out, 1) < 0) _exit(127);
        std::string lines = std::to_string(kLines);
        execl(PLAT_PYTHON, PLAT_PYTHON, f.script.c_str(), lines.c_str(), "0", (char*)nullptr);
        _exit(127);
    }
    int status = 0;
    if (pid > 0) waitpid(pid, &status, 0);
    return f;
}

double thread_cpu_seconds() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

// The reference: follows the log the runner follows, at the same time.
struct PlainFollower {
    std::string path;
    std::atomic<bool> done{false};  // the runner has returned
    double cpu = 0;
    uint64_t bytes = 0;
    int wakes = 0;
};

void plain_progress(void* ctx, const SetupToolEvent* e) {
    if (e->kind == kToolEventProgress) ((std::atomic<float>*)ctx)->store(e->fraction);
}

void plain_follow(PlainFollower* p) {
    double before = thread_cpu_seconds();
    static thread_local char buf[kReadChunk];
    SetupToolLog* log = (SetupToolLog*)malloc(sizeof(SetupToolLog));
    if (!log) abort();
    setup_tool_log_init(log);
    std::atomic<float> progress{0.0f};
    int fd = -1;
    for (;;) {
        bool last = p->done.load();  // one more read after the runner is done
        if (fd < 0) fd = open(p->path.c_str(), O_RDONLY | O_CLOEXEC);
        ssize_t n;
        while (fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0)
            setup_tool_log_feed(log, buf, (size_t)n, plain_progress, &progress);
        if (last) break;
        poll(nullptr, 0, kReadGapMs);
        p->wakes++;
    }
    setup_tool_log_finish(log);
    if (fd >= 0) close(fd);
    p->bytes = log->consumed;
    free(log);
    p->cpu = thread_cpu_seconds() - before;
}

void BM_RunnerFollowsToolLog(benchmark::State& state) {
    Files& f = files();
    const char* span = getenv("SETUP_LOG_BENCH_SECONDS");
    std::string seconds = span && *span ? span : "20";
    std::string lines = std::to_string(kLines);
    for (auto _ : state) {
        // The reference opens the log once the tool's start has made it anew.
        unlink(f.log.c_str());
        PlainFollower plain;
        plain.path = f.log;
        std::thread reference(plain_follow, &plain);
        setup_runner_prepare("/nonexistent");
        const char* argv[] = {PLAT_PYTHON, f.script.c_str(), lines.c_str(), seconds.c_str(), nullptr};
        double before = thread_cpu_seconds();
        bool ok = setup_run_tool(0, argv, f.log.c_str(), 0.0f, 0.2f);
        double cpu = thread_cpu_seconds() - before;
        plain.done.store(true);
        reference.join();
        struct stat st;
        if (!ok || stat(f.log.c_str(), &st) != 0) {
            state.SkipWithError("the writer failed");
            break;
        }
        if (plain.bytes != (uint64_t)st.st_size) {
            state.SkipWithError("the reference did not read the whole log");
            break;
        }
        state.SetIterationTime(cpu);
        state.counters["plain_ms"] = plain.cpu * 1e3;
        state.counters["vs_plain"] = cpu / plain.cpu;
        state.counters["plain_wakes"] = plain.wakes;
        state.counters["log_MB"] = (double)st.st_size / 1e6;
    }
}
BENCHMARK(BM_RunnerFollowsToolLog)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// One pass of the protocol reader over the finished log in this process.
void BM_ReaderOnePass(benchmark::State& state) {
    const Files& f = finished_log();
    static char buf[64 * 1024];
    static SetupToolLog log;
    for (auto _ : state) {
        double before = thread_cpu_seconds();
        int fd = open(f.log.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return state.SkipWithError("no log");
        setup_tool_log_init(&log);
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) setup_tool_log_feed(&log, buf, (size_t)n, nullptr, nullptr);
        close(fd);
        if (log.consumed == 0) {
            state.SkipWithError("no log");
            break;
        }
        state.SetIterationTime(thread_cpu_seconds() - before);
    }
}
BENCHMARK(BM_ReaderOnePass)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
