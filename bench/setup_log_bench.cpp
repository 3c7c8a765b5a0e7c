// What following a setup tool's log costs the runner: a tool (python3) writes
// 200,000 log lines over 20 s ($SETUP_LOG_BENCH_SECONDS for another span),
// with a progress line every 1,000, while setup_run_tool follows it; the
// counter is the CPU time of the runner's thread (start, wake-ups, reads,
// parsing). The reference is one `cat` of the finished log into /dev/null
// (its CPU time as a child), and one pass of the reader over the finished
// file in this process. Reading on from the last offset reads each byte once;
// re-reading the whole file at every wake-up would grow with the square of
// the log's length. What is left above one pass is mostly the wake-ups, each
// of which costs about as much as reading a tenth of a megabyte.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench_folder.h"
#include "platform/plat.h"
#include "platform/plat_names.h"
#include "setup/setup_runner.h"
#include "setup/setup_tool_log.h"

namespace {

constexpr int kLines = 200000;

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

double children_cpu_seconds() {
    rusage u;
    getrusage(RUSAGE_CHILDREN, &u);
    return (double)(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (double)(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_RunnerFollowsToolLog(benchmark::State& state) {
    Files& f = files();
    const char* span = getenv("SETUP_LOG_BENCH_SECONDS");
    std::string seconds = span && *span ? span : "20";
    std::string lines = std::to_string(kLines);
    for (auto _ : state) {
        setup_runner_prepare("/nonexistent");
        const char* argv[] = {PLAT_PYTHON, f.script.c_str(), lines.c_str(), seconds.c_str(), nullptr};
        double before = thread_cpu_seconds();
        bool ok = setup_run_tool(0, argv, f.log.c_str(), 0.0f, 0.2f);
        double cpu = thread_cpu_seconds() - before;
        if (!ok) {
            state.SkipWithError("the writer failed");
            break;
        }
        state.SetIterationTime(cpu);
    }
    state.counters["log_MB"] = (double)(kLines * 58) / 1e6;
}
BENCHMARK(BM_RunnerFollowsToolLog)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// One cat of the finished log (warm in the page cache).
void BM_CatFinishedLog(benchmark::State& state) {
    const Files& f = finished_log();
    for (auto _ : state) {
        double before = children_cpu_seconds();
        pid_t pid = fork();
        if (pid == 0) {
            int out = open("/dev/null", O_WRONLY);
            dup2(out, 1);
            execl("/bin/cat", "cat", f.log.c_str(), (char*)nullptr);
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("cat failed");
            break;
        }
        state.SetIterationTime(children_cpu_seconds() - before);
    }
}
BENCHMARK(BM_CatFinishedLog)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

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
