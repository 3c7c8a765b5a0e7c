/*
 * Runs rt_log in child processes started by run_test_child and checks what the child wrote to
 * stderr, which comes back in r.err. The constructor picks the scenario from the child mode before
 * main runs and ends the child with _exit, so the child never reaches the tests. The checks cover
 * four things: the RAVOVE_LOG_TIME prefix starting at zero, no prefix without it, the
 * 4095-character line cut (the prefix counts inside it), and whether lines from eight threads stay
 * whole when stderr is a pipe and when it is a file.
 */
#include "diag/log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "support/exit_status.h"
#include "support/test_child.h"
#include "support/test_files.h"

namespace {

constexpr int kThreads = 8;
constexpr int kLinesPerThread = 400;

// The fill of line seq of thread t: its length varies up to almost the whole
// line limit, and its letter tells the threads apart.
int fill_len(int t, int seq) {
    // Ranges over 0 to 3999, e.g. t=1, seq=5: 5*977+131 = 5016, and 5016 % 4000 = 1016. The "[tN]
    // NNNNN " prefix adds 11 characters, so even the longest line (4010 characters plus newline)
    // stays under the cut, which check_thread_lines relies on when it demands the exact fill
    // length.
    return (seq * 977 + t * 131) % 4000;
}

void* writer(void* arg) {
    int t = (int)(intptr_t)arg;
    // Not NUL-terminated: the %.* precision at the call stops the read at fill_len bytes.
    char mine[4096];
    memset(mine, 'a' + t, sizeof mine);
    for (int i = 0; i < kLinesPerThread; i++)
        rt_log("[t%d] %05d %.*s\n", t, i, fill_len(t, i), mine);
    return nullptr;
}

// Child scenarios: each runs in a fresh process and ends it.
__attribute__((constructor)) void log_child_main() {
    const char* mode = test_child_mode();
    if (!mode) return;
    if (!strcmp(mode, "two_lines")) {
        rt_log("[log] first\n");
        usleep(20000);
        rt_log("[log] second %d\n", 2);
        _exit(0);
    }
    if (!strcmp(mode, "long_lines")) {
        static char text[6000];
        // The lengths straddle the cut: below it, one under it, at it and past it. text holds 5000
        // characters plus the terminator.
        for (int len : {10, 4094, 4095, 5000}) {
            memset(text, 'x', (size_t)len);
            text[len] = 0;
            rt_log("%s\n", text);
        }
        _exit(0);
    }
    if (!strcmp(mode, "threads")) {
        pthread_t th[kThreads];
        for (int t = 0; t < kThreads; t++)
            pthread_create(&th[t], nullptr, writer, (void*)(intptr_t)t);
        for (int t = 0; t < kThreads; t++) pthread_join(th[t], nullptr);
        _exit(0);
    }
}

TEST(Log, TimePrefixStartsAtZeroOnTheFirstLine) {
    TestChildResult r = run_test_child("two_lines", {"RAVOVE_LOG_TIME=1"});
    ASSERT_TRUE(exited_with(r.status)) << r.err;
    size_t nl = r.err.find('\n');
    ASSERT_NE(nl, std::string::npos) << r.err;
    EXPECT_EQ(r.err.substr(0, nl + 1), "   0.000 [log] first\n");
    std::string second = r.err.substr(nl + 1);
    // "%8.3f " then the text; at least the 20 ms slept between the lines.
    ASSERT_EQ(second.size(), 9u + strlen("[log] second 2\n")) << second;
    EXPECT_EQ(second.substr(9), "[log] second 2\n");
    EXPECT_EQ(second[8], ' ');
    double secs = atof(second.substr(0, 8).c_str());
    EXPECT_GE(secs, 0.019);
    EXPECT_EQ(second.substr(0, 8).find_first_not_of(" 0123456789."), std::string::npos);
}

TEST(Log, NoPrefixWithoutTheSwitch) {
    TestChildResult r = run_test_child("two_lines", {});
    ASSERT_TRUE(exited_with(r.status)) << r.err;
    EXPECT_EQ(r.err, "[log] first\n[log] second 2\n");
}

TEST(Log, LinesAreCutAt4095Characters) {
    TestChildResult r = run_test_child("long_lines", {});
    ASSERT_TRUE(exited_with(r.status));
    // 10 and 4094 characters keep their newline; 4095 and 5000 are cut to
    // 4095 characters and lose it, so the next line follows directly.
    std::string expect = std::string(10, 'x') + "\n" + std::string(4094, 'x') + "\n" +
                         std::string(4095, 'x') + std::string(4095, 'x');
    EXPECT_EQ(r.err.size(), expect.size());
    EXPECT_TRUE(r.err == expect);
}

TEST(Log, TimePrefixCountsInsideTheLimit) {
    TestChildResult r = run_test_child("long_lines", {"RAVOVE_LOG_TIME=1"});
    ASSERT_TRUE(exited_with(r.status));
    // Each line: 9 characters of prefix, then the text, cut to 4095 in all.
    std::string expect = "   0.000 " + std::string(10, 'x') + "\n";
    ASSERT_EQ(r.err.compare(0, expect.size(), expect), 0);
    // With the 9-character prefix, the 4094, 4095 and 5000 lines all exceed 4095 (4094+9+1 =
    // 4104), so each is cut to exactly 4095 and loses its newline.
    EXPECT_EQ(r.err.size(), expect.size() + 3 * 4095u);
}

void check_thread_lines(const std::string& out) {
    std::set<std::pair<int, int>> seen;
    size_t pos = 0;
    int lines = 0;
    while (pos < out.size()) {
        size_t nl = out.find('\n', pos);
        ASSERT_NE(nl, std::string::npos) << "unterminated tail at " << pos;
        std::string line = out.substr(pos, nl - pos);
        pos = nl + 1;
        lines++;
        int t = -1, seq = -1, off = 0;
        // %n is not counted in sscanf's result, so 2 means both numbers matched, and off is where
        // the fill begins.
        ASSERT_EQ(sscanf(line.c_str(), "[t%d] %05d %n", &t, &seq, &off), 2) << line.substr(0, 40);
        ASSERT_TRUE(t >= 0 && t < kThreads && seq >= 0 && seq < kLinesPerThread) << line.substr(0, 40);
        std::string fill = line.substr((size_t)off);
        ASSERT_EQ(fill.size(), (size_t)fill_len(t, seq)) << "thread " << t << " line " << seq;
        ASSERT_EQ(fill.find_first_not_of((char)('a' + t)), std::string::npos)
            << "thread " << t << " line " << seq << " holds another thread's text";
        // The set catches a line written twice. The count after the loop catches lost lines.
        ASSERT_TRUE(seen.insert({t, seq}).second) << "line twice: " << t << " " << seq;
    }
    EXPECT_EQ(lines, kThreads * kLinesPerThread);
}

TEST(Log, ConcurrentLinesStayWholeInAPipe) {
    TestChildResult r = run_test_child("threads", {});
    ASSERT_TRUE(exited_with(r.status));
    check_thread_lines(r.err);
}

TEST(Log, ConcurrentLinesStayWholeInAFile) {
    TempDir t;
    // Same check, but the child's stderr goes to a file path instead of a pipe.
    TestChildResult r = run_test_child("threads", {}, (t / "stderr.txt").c_str());
    ASSERT_TRUE(exited_with(r.status));
    check_thread_lines(r.err);
}

}  // namespace
