#include "diag/fnprof.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <sstream>
#include <string>
#include <vector>

#include "cpu/guest_context.h"
#include "diag/log.h"
#include "support/exit_status.h"
#include "support/test_child.h"
#include "support/test_files.h"

namespace {

// ---- What the child processes run ----

// What the generated code does at the entry of every recompiled function.
void guest_entry(uint64_t fn, uint64_t lr, uint64_t x0) {
    if (__atomic_load_n(&g_fnprof, __ATOMIC_RELAXED)) fnprof_hit(fn, lr, x0);
}

constexpr int kCountThreads = 8;
constexpr int kCountFunctions = 40;
constexpr int kCountUnit = 25;

// Functions 0-19 all hash to the same slot (their addresses differ only in
// bits that the hash drops or folds away); the others are spread out.
uint64_t count_fn(int k) {
    if (k < 20) return 0x7100000000ULL + ((uint64_t)k << 20) + (k % 2 ? 0x100000000ULL : 0);
    return 0x7000001000ULL + (uint64_t)k * 4;
}

pthread_barrier_t g_start;

void* count_worker(void* arg) {
    int t = (int)(intptr_t)arg;
    pthread_barrier_wait(&g_start);
    // Function k is entered (k + 1) * kCountUnit times by every thread, in an
    // order that differs between threads.
    for (int round = 0; round < kCountFunctions * kCountUnit; round++) {
        for (int i = 0; i < kCountFunctions; i++) {
            int k = (i + t * 7) % kCountFunctions;
            if (round < (k + 1) * kCountUnit) guest_entry(count_fn(k), 0x7000000010ULL, (uint64_t)t);
        }
    }
    return nullptr;
}

void child_count() {
    fnprof_init();
    if (!g_fnprof) _exit(10);
    pthread_barrier_init(&g_start, nullptr, kCountThreads);
    pthread_t th[kCountThreads];
    for (int t = 0; t < kCountThreads; t++) pthread_create(&th[t], nullptr, count_worker, (void*)(intptr_t)t);
    for (int t = 0; t < kCountThreads; t++) pthread_join(th[t], nullptr);
    for (uint64_t frame = 0; frame <= 6; frame++) fnprof_frame(frame);
    // After the window nothing is counted and nothing is written again.
    guest_entry(count_fn(0), 0, 0);
    fnprof_frame(5);
    _exit(g_fnprof ? 11 : 0);
}

constexpr uint64_t kFnA = 0x7000002000ULL;
constexpr uint64_t kFnB = 0x7000003000ULL;
constexpr uint64_t kFnC = 0x7000004000ULL;

// Start-up work, then per presented frame: the frame step, then one entry of
// A and two of B.
void child_frames() {
    if (chdir(getenv("FNPROF_TEST_DIR")) != 0) _exit(12);
    fnprof_init();
    fprintf(stderr, "armed=%d\n", g_fnprof);
    guest_entry(kFnC, 0, 0);
    for (uint64_t frame = 0; frame < 8; frame++) {
        fnprof_frame(frame);
        guest_entry(kFnA, 0, 0);
        guest_entry(kFnB, 0, 0);
        guest_entry(kFnB, 0, 0);
    }
    _exit(0);
}

void ring_calls(uint64_t base, int n) {
    for (int i = 1; i <= n; i++) guest_entry(base + (uint64_t)i, 0x100 + (uint64_t)i, 0x200 + (uint64_t)i);
}

void* ring_other_thread(void*) {
    ring_calls(0x7000000000ULL, 2);
    call_ring_dump();
    return nullptr;
}

// FNPROF_TEST_CALLS entries on the main thread, two on another thread which
// prints its ring, then the main thread's ring.
void child_ring() {
    fnprof_init();
    fprintf(stderr, "armed=%d\n", g_fnprof);
    ring_calls(0, atoi(getenv("FNPROF_TEST_CALLS")));
    pthread_t th;
    pthread_create(&th, nullptr, ring_other_thread, nullptr);
    pthread_join(th, nullptr);
    call_ring_dump();
    for (uint64_t frame = 0; frame < 4; frame++) fnprof_frame(frame);
    _exit(0);
}

// With the ring on, the window variable is looked up on every entry: entries
// made while it is unset are not counted.
void child_ring_counts() {
    fnprof_init();
    guest_entry(kFnA, 0, 0);
    guest_entry(kFnA, 0, 0);
    setenv("QUINTREL_FNPROF", "0:1", 1);
    guest_entry(kFnB, 0, 0);
    guest_entry(kFnB, 0, 0);
    fnprof_frame(0);
    fnprof_frame(1);
    _exit(0);
}

constexpr uint64_t kObject = GUEST_HLE_HEAP_BASE + 0x10000;

void* trigger_worker(void*) {
    pthread_barrier_wait(&g_start);
    for (int i = 0; i < 5; i++) {
        fnprof_hit(0x7100000040ULL, 0x5555, kObject);
        fnprof_hit(0x7100000080ULL, 0x6666, 0x10);
        fnprof_hit(0x7100000100ULL, 0x7777, kObject + 0x800);
        fnprof_hit(0x7100000200ULL, 0x8888, kObject);
    }
    return nullptr;
}

void child_triggers() {
    // A guest object: its vtable pointer, the word after it, and the vtable's
    // entry at +0x100. The page is ours unless the runtime reserved the range.
    void* m = mmap(reinterpret_cast<void*>(kObject), 0x1000, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (m == MAP_FAILED && errno != EEXIST) _exit(13);
    auto word = [](uint64_t addr) { return reinterpret_cast<uint64_t*>(addr); };
    *word(kObject) = kObject + 0x200;
    *word(kObject + 8) = 0x1234;
    *word(kObject + 0x300) = 0x5678;
    *word(kObject + 0x800) = 0x42;
    *word(kObject + 0x808) = 0x99;
    pthread_barrier_init(&g_start, nullptr, 4);
    pthread_t th[4];
    for (auto& t : th) pthread_create(&t, nullptr, trigger_worker, nullptr);
    for (auto& t : th) pthread_join(t, nullptr);
    _exit(0);
}

void child_crash() {
    fnprof_init();
    ring_calls(0x7000000000ULL, 3);
    rt_log("FATAL: test\n");
    rt_fatal();
}

__attribute__((constructor)) void fnprof_child_main() {
    const char* mode = test_child_mode();
    if (!mode) return;
    if (!strcmp(mode, "count")) child_count();
    if (!strcmp(mode, "frames")) child_frames();
    if (!strcmp(mode, "ring")) child_ring();
    if (!strcmp(mode, "ring_counts")) child_ring_counts();
    if (!strcmp(mode, "triggers")) child_triggers();
    if (!strcmp(mode, "crash")) child_crash();
}

// ---- The tests ----

std::string hexline(uint64_t fn, uint64_t count) {
    char buf[64];
    snprintf(buf, sizeof buf, "%llx %llu\n", (unsigned long long)fn, (unsigned long long)count);
    return buf;
}

TEST(Fnprof, ConcurrentHitsAreCountedExactlyAndWrittenByCount) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    std::string out = dir.path + "/profile.txt";
    TestChildResult r = run_test_child("count", {"QUINTREL_FNPROF=0:5", "QUINTREL_FNPROF_OUT=" + out});
    ASSERT_TRUE(exited_with(r.status)) << r.status << "\n" << r.err;

    std::string want;
    for (int k = kCountFunctions - 1; k >= 0; k--)
        want += hexline(count_fn(k), (uint64_t)kCountThreads * (k + 1) * kCountUnit);
    std::string got;
    ASSERT_TRUE(read_file(out, &got));
    EXPECT_EQ(got, want);
    EXPECT_EQ(r.err, "[fnprof] on at frame 0\n[fnprof] 40 functions, written " + out + " (frames 0-5)\n");
}

struct FramesCase {
    const char* window;   // QUINTREL_FNPROF, or null
    int armed;            // g_fnprof after fnprof_init
    const char* file;     // expected build/fnprof.txt, or null when none is written
    const char* log;      // expected log lines
};

TEST(Fnprof, CountingWindowOverPresentedFrames) {
    const std::string a2 = hexline(kFnA, 2), b4 = hexline(kFnB, 4);
    const std::string from0 = hexline(kFnB, 2) + hexline(kFnA, 1) + hexline(kFnC, 1);
    const std::string mid = b4 + a2;
    const FramesCase cases[] = {
        // Armed from the start: counts the start-up work and frame 0.
        {"0:1", 1, from0.c_str(),
         "[fnprof] on at frame 0\n[fnprof] 3 functions, written build/fnprof.txt (frames 0-1)\n"},
        {"2:4", 0, mid.c_str(),
         "[fnprof] on at frame 2\n[fnprof] 2 functions, written build/fnprof.txt (frames 2-4)\n"},
        // Equal frames: on and written in the same frame step, nothing counted.
        {"3:3", 0, "", "[fnprof] on at frame 3\n[fnprof] 0 functions, written build/fnprof.txt (frames 3-3)\n"},
        {"2", 0, nullptr, ""},
        {"x:4", 0, nullptr, ""},
        {"-1:-1", 0, nullptr, ""},
        {nullptr, 0, nullptr, ""},
    };
    for (const FramesCase& c : cases) {
        SCOPED_TRACE(c.window ? c.window : "(unset)");
        TempDir dir;
        ASSERT_FALSE(dir.path.empty());
        std::vector<std::string> env = {"FNPROF_TEST_DIR=" + dir.path};
        if (c.window) env.push_back(std::string("QUINTREL_FNPROF=") + c.window);
        TestChildResult r = run_test_child("frames", env);
        ASSERT_TRUE(exited_with(r.status)) << r.err;
        EXPECT_EQ(r.err, "armed=" + std::to_string(c.armed) + "\n" + c.log);
        std::string got;
        bool written = read_file(dir.path + "/build/fnprof.txt", &got);
        EXPECT_EQ(written, c.file != nullptr);
        if (written && c.file) {
            EXPECT_EQ(got, c.file);
        }
    }
}

TEST(Fnprof, UnwritableProfileIsReportedNotClaimed) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    std::string out = dir.path + "/missing/profile.txt";
    TestChildResult r = run_test_child("frames", {"FNPROF_TEST_DIR=" + dir.path, "QUINTREL_FNPROF=1:2",
                                                  "QUINTREL_FNPROF_OUT=" + out});
    ASSERT_TRUE(exited_with(r.status)) << r.err;
    EXPECT_EQ(r.err, "armed=0\n[fnprof] on at frame 1\n[fnprof] cannot write " + out +
                         ": No such file or directory\n");
}

std::string ring_lines(uint64_t base, int from, int to) {
    std::string s;
    char buf[128];
    for (int i = from; i <= to; i++) {
        snprintf(buf, sizeof buf, "  f_%llx from %x x0=%x\n", (unsigned long long)(base + (uint64_t)i), 0x100 + i,
                 0x200 + i);
        s += buf;
    }
    return s;
}

struct RingCase {
    const char* size;  // RAVOVE_CALL_RING
    int calls;         // entries on the main thread
    int shown_from;    // first entry the main thread's ring shows; 0 when it has no ring
};

TEST(Fnprof, CallRingKeepsTheLastCallsOfEachThread) {
    const RingCase cases[] = {
        {"4", 6, 3},
        {"4", 3, 1},
        {"1", 3, 3},
        {"100000", 65541, 6},  // capped at 65536 entries
        {"0", 3, 0},
        {"-7", 3, 0},
        {"abc", 3, 0},
    };
    for (const RingCase& c : cases) {
        SCOPED_TRACE(std::string(c.size) + " with " + std::to_string(c.calls) + " calls");
        TempDir dir;
        ASSERT_FALSE(dir.path.empty());
        std::string out = dir.path + "/profile.txt";
        TestChildResult r = run_test_child("ring", {std::string("RAVOVE_CALL_RING=") + c.size,
                                                    "FNPROF_TEST_CALLS=" + std::to_string(c.calls),
                                                    "QUINTREL_FNPROF_OUT=" + out});
        ASSERT_TRUE(exited_with(r.status)) << r.err.substr(0, 2000);
        std::string want = "armed=1\n";
        if (c.shown_from) {
            int shown = c.calls - c.shown_from + 1;
            int other_from = c.size == std::string("1") ? 2 : 1;  // the other thread made 2 calls
            want += "last " + std::to_string(3 - other_from) + " guest calls on this thread (oldest first):\n" +
                    ring_lines(0x7000000000ULL, other_from, 2);
            want += "last " + std::to_string(shown) + " guest calls on this thread (oldest first):\n" +
                    ring_lines(0, c.shown_from, c.calls);
        }
        EXPECT_TRUE(r.err == want) << r.err.substr(0, 2000);
        // Only the ring is on: no window, no file.
        struct stat st;
        EXPECT_NE(stat(out.c_str(), &st), 0);
    }
}

TEST(Fnprof, WithTheRingOnOnlyEntriesMadeWhileTheWindowIsSetAreCounted) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    std::string out = dir.path + "/profile.txt";
    TestChildResult r = run_test_child("ring_counts", {"RAVOVE_CALL_RING=4", "QUINTREL_FNPROF_OUT=" + out});
    ASSERT_TRUE(exited_with(r.status)) << r.err;
    std::string got;
    ASSERT_TRUE(read_file(out, &got));
    EXPECT_EQ(got, hexline(kFnB, 2));
}

TEST(Fnprof, TriggersFireOncePerListing) {
    TestChildResult r = run_test_child(
        "triggers", {"QUINTREL_FNPROF_BT=7100000040, 7100000080,,0x7100000040 zz\t7100000100 1234567890abcdef0"});
    ASSERT_TRUE(exited_with(r.status)) << r.err;
    // Each firing prints a host backtrace ("  #<n> ..." lines) after its line.
    std::vector<std::string> lines;
    int backtraces = 0;
    std::stringstream ss(r.err);
    for (std::string l; std::getline(ss, l);) {
        if (l.rfind("  #", 0) == 0) {
            if (l.rfind("  #0 ", 0) == 0) backtraces++;
            continue;
        }
        lines.push_back(l);
    }
    EXPECT_EQ(backtraces, 4);
    std::sort(lines.begin(), lines.end());
    char obj[256], other[256];
    snprintf(obj, sizeof obj,
             "[fnprof-bt] 7100000040 entered from guest lr 5555 x0 %llx (vtable %llx, +0x100 5678, [x0+8] 1234):",
             (unsigned long long)kObject, (unsigned long long)(kObject + 0x200));
    snprintf(other, sizeof other,
             "[fnprof-bt] 7100000100 entered from guest lr 7777 x0 %llx (vtable 42, +0x100 0, [x0+8] 99):",
             (unsigned long long)(kObject + 0x800));
    std::vector<std::string> want = {
        obj,  // listed twice: fires twice
        obj,
        "[fnprof-bt] 7100000080 entered from guest lr 6666 x0 10 (vtable 0, +0x100 0, [x0+8] 0):",
        other,
        "[fnprof] QUINTREL_FNPROF_BT: skipping \"1234567890abcdef0\"",
        "[fnprof] QUINTREL_FNPROF_BT: skipping \"zz\"",
    };
    std::sort(want.begin(), want.end());
    EXPECT_EQ(lines, want);
}

TEST(Fnprof, CrashReportEndsWithTheThreadsRing) {
    TestChildResult r = run_test_child("crash", {"RAVOVE_CALL_RING=2"});
    ASSERT_TRUE(WIFSIGNALED(r.status)) << r.err;
    EXPECT_EQ(WTERMSIG(r.status), SIGABRT);
    const std::string ring = "last 2 guest calls on this thread (oldest first):\n" + ring_lines(0x7000000000ULL, 2, 3);
    size_t backtrace = r.err.find("host backtrace");
    size_t at = r.err.find(ring);
    ASSERT_NE(backtrace, std::string::npos) << r.err;
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_LT(backtrace, at);
}

}  // namespace
