// The leaderboards: the boards file read with its bounds, and runs of a
// stand-in tool (tests/runtime/online/leaderboards_stand_in.py, found where the
// developer layout keeps the tool) that writes line by line, ends with 0 or 1
// or hangs past the time limit, under a fake clock whose sleeps let the test
// step in between the tool's lines.
#include "online/tarvo_boards.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "config/data_root.h"
#include "config/json.h"
#include "online/tarvo_account.h"
#include "online/tarvo_config.h"
#include "online/tarvo_played.h"
#include "online/tarvo_startup.h"
#include "runtime/net/https_server.h"
#include "runtime/online/tarvo_account_fixture.h"
#include "support/net_namespace.h"
#include "support/test_child.h"
#include "support/test_files.h"
#include "support/test_output.h"

namespace {

constexpr uint64_t kSecond = 1000000000ull;

std::string account_line(long long written) {
    TarvoConfig c;
    tarvo_config_copy(&c);
    char head[64];
    snprintf(head, sizeof head, "%llx %lld\n", (unsigned long long)tarvo_account_hash(c.domain, c.token), written);
    return head;
}

TEST(TarvoBoards, FileReadWithItsBounds) {
    Account account;
    long long now = (long long)time(nullptr);
    std::string good = account_line(now - 100);
    std::string longline = "weekly 5 5" + std::string(100, ' ') + "clears 9 9\n";
    struct Case {
        const char* what;
        std::string text;  // empty: no file
        int64_t age_min, age_max;
        std::vector<int32_t> rank;
        std::vector<uint32_t> value;
    } cases[] = {
        {"no file", "", -1, -1, {}, {}},
        {"another account", "123abc " + std::to_string(now) + "\nweekly 1 1\n", -1, -1, {}, {}},
        {"header without a time", account_line(now).substr(0, 16) + "\nweekly 1 1\n", -1, -1, {}, {}},
        {"header with more", account_line(now).substr(0, account_line(now).size() - 1) + " x\n", -1, -1, {}, {}},
        {"the four rank forms",
         good + "weekly 12 340\nalltime ~\nclears - 5\nfirst ? 1\nrecord 007 4294967295\n",
         99,
         200,
         {12, -2, 0, -1, 7, 0, 0, 0, 0},
         {340, 0, 5, 1, 4294967295u, 0, 0, 0, 0}},
        {"lines out of bounds are skipped",
         good + "weekly 0 1\nalltime 2147483648 1\nclears -3 1\nfirst 4 4294967296\nrecord 5 x\n"
                "bogus 1 1\nendless0\nendless1 1 1 1\nendless2 +3 1\nendless3 3 -1\n",
         99,
         200,
         {0, 0, 0, 0, 0, 0, 1, 0, 0},
         {0, 0, 0, 0, 0, 0, 1, 0, 0}},
        {"a long line is one line",
         good + longline + "alltime 3 3\n",
         99,
         200,
         {5, 3, 0, 0, 0, 0, 0, 0, 0},
         {5, 3, 0, 0, 0, 0, 0, 0, 0}},
        {"written in the future",
         account_line(now + 1000) + "endless3 2 2\n",
         0,
         0,
         {0, 0, 0, 0, 0, 0, 0, 0, 2},
         {0, 0, 0, 0, 0, 0, 0, 0, 2}},
    };
    for (const Case& c : cases) {
        unlink("tarvo-boards.txt");
        if (!c.text.empty()) write_file("tarvo-boards.txt", c.text);
        TarvoLeaderboards got;
        memset(&got, 0x5A, sizeof got);
        int64_t age = tarvo_boards_read(&got);
        EXPECT_GE(age, c.age_min) << c.what;
        EXPECT_LE(age, c.age_max) << c.what;
        if (c.rank.empty()) continue;
        EXPECT_EQ(got.loaded, 0x5A) << c.what;  // left to the caller
        EXPECT_EQ(std::vector<int32_t>(got.rank, got.rank + kTarvoBoards), c.rank) << c.what;
        EXPECT_EQ(std::vector<uint32_t>(got.value, got.value + kTarvoBoards), c.value) << c.what;
    }
}

// The fake clock of a tool run: each sleep really waits a moment, moves time
// on by the next step and runs the test's action for that sleep.
struct FakeRun {
    uint64_t now = 5000 * kSecond;
    std::vector<uint64_t> steps;  // fake time added by each sleep (the last one repeats)
    std::vector<std::function<void()>> actions;
    size_t sleeps = 0;
};
FakeRun* g_run;
uint64_t run_now() { return g_run->now; }
void run_sleep(uint64_t) {
    usleep(2000);
    size_t i = g_run->sleeps++;
    if (i < g_run->actions.size() && g_run->actions[i]) g_run->actions[i]();
    g_run->now += g_run->steps[std::min(i, g_run->steps.size() - 1)];
}
const TarvoBoardsClock kRunClock = {run_now, run_sleep};

bool wait_for(const std::string& path) {
    for (int i = 0; i < 20000; i++) {
        if (access(path.c_str(), F_OK) == 0) return true;
        usleep(1000);
    }
    return false;
}

// A data folder with the stand-in as the developer layout's tool, the
// server switched on for a domain (not reached: the server is never asked).
struct ToolFolder {
    TempDir dir;
    std::string talk;
    explicit ToolFolder(const char* mode, const char* exit_code = "0") : talk(dir / "talk") {
        mkdir(talk.c_str(), 0700);
        std::string games = dir / "games";
        mkdir(games.c_str(), 0700);
        mkdir((games + "/qarn").c_str(), 0700);
        std::string tool;
        read_file(std::string(CORVALE_SOURCE_DIR) + "/tests/runtime/online/leaderboards_stand_in.py", &tool);
        write_file(games + "/qarn/tarvo_leaderboards.py", tool);
        write_file(dir / "tarvo-config.json",
                   std::string("{\"domain\": \"srv.example\", \"token\": \"") + kTestToken + "\"}");
        setenv("STAND_IN_DIR", talk.c_str(), 1);
        setenv("STAND_IN_MODE", mode, 1);
        setenv("STAND_IN_EXIT", exit_code, 1);
        unsetenv("RAVOVE_TARVO_CONFIG");
        setenv("QUINTREL_DATA_ROOT", dir.path.c_str(), 1);
    }
    // In the forked child: the start folder and the data folder.
    void enter() {
        CHILD_CHECK(chdir(dir.path.c_str()) == 0);
        data_root_init();
        stderr_of([] { CHILD_CHECK(tarvo_config_boot()); });
    }
};

TarvoLeaderboards boards_now() {
    TarvoLeaderboards b;
    tarvo_boards_get(&b);
    return b;
}

// What the tool was given: absolute paths (nothing that starts with "-" but
// the flags), Python isolated, no token anywhere.
void check_tool_args(const std::string& talk, bool with_counts) {
    std::string text;
    CHILD_CHECK(read_file(talk + "/args.json", &text));
    JsonNode* root = json_parse(text.data(), text.size());
    CHILD_CHECK(root);
    const JsonNode* argv = json_get(root, "argv");
    std::vector<std::string> args;
    for (const JsonNode* a = argv ? argv->first_child : nullptr; a; a = a->next) args.push_back(json_string(a, ""));
    CHILD_CHECK(args.size() == (with_counts ? 9u : 5u));
    CHILD_CHECK(args[1] == "--config" && args[3] == "--out");
    for (size_t i : {0, 2, 4}) CHILD_CHECK(args[i][0] == '/');
    CHILD_CHECK(args[4].size() > 17 && args[4].substr(args[4].size() - 17) == "/tarvo-boards.txt");
    if (with_counts) {
        CHILD_CHECK(args[5] == "--first-clears" && args[6] == "2");
        CHILD_CHECK(args[7] == "--world-records" && args[8] == "0");
    }
    CHILD_CHECK(json_number(json_get(root, "isolated"), 0) == 1);
    CHILD_CHECK(text.find(kTestToken) == std::string::npos);
    json_free(root);
}

TEST(TarvoBoards, ToolLinesArePublishedWhileItRunsAndItsEndDecides) {
    for (const char* code : {"0", "1"}) {
        ToolFolder folder("lines", code);
        ForkedChild child = run_forked([&] {
            folder.enter();
            FakeRun run;
            g_run = &run;
            run.steps = {1 * kSecond};
            run.actions = {
                [&] { CHILD_CHECK(wait_for(folder.talk + "/1.done")); },
                [&] {
                    // The first line was read after the first sleep: shown, still busy.
                    TarvoLeaderboards b = boards_now();
                    CHILD_CHECK(b.loaded == 1 && b.busy == 1);
                    CHILD_CHECK(b.rank[0] == 12 && b.value[0] == 340);
                    write_file(folder.talk + "/go", "");
                    CHILD_CHECK(wait_for(folder.talk + "/5.done"));
                },
            };
            tarvo_boards_clock_set(&kRunClock);
            boards_now();  // the first call's read of the file (there is none yet)
            CHILD_CHECK(tarvo_boards_mark());
            std::string log = stderr_of([] { tarvo_boards_thread(); });
            TarvoLeaderboards b = boards_now();
            CHILD_CHECK(b.busy == 0 && b.loaded == 1);
            CHILD_CHECK(b.rank[0] == 12);
            if (code[0] == '0') {
                CHILD_CHECK(log.find("[tarvo] leaderboards: read\n") != std::string::npos);
                CHILD_CHECK(b.rank[1] == -2 && b.rank[2] == 0 && b.value[2] == 5 && b.rank[3] == -1 && b.rank[4] == 7);
            } else {
                CHILD_CHECK(log.find("[tarvo] leaderboards: no answer\n") != std::string::npos);
            }
            check_tool_args(folder.talk, false);
            CHILD_CHECK(tarvo_boards_mark());  // the mark was cleared
            return 0;
        });
        EXPECT_EQ(child.code, 0) << "exit " << code << "\n" << child.out;
    }
}

// The time limit on the monotonic clock: a file read at 599.5 s is shown, one
// read at 600 s is not, and the tool is killed then.
TEST(TarvoBoards, ToolPastTheLimitIsKilledAndLaterLinesAreNotShown) {
    ToolFolder folder("hang");
    ForkedChild child = run_forked([&] {
        folder.enter();
        FakeRun run;
        g_run = &run;
        run.steps = {599 * kSecond + kSecond / 2, kSecond / 2};
        run.actions = {
            [&] { CHILD_CHECK(wait_for(folder.talk + "/1.done")); },
            [&] {
                write_file(folder.talk + "/go", "");
                CHILD_CHECK(wait_for(folder.talk + "/2.done"));
            },
        };
        tarvo_boards_clock_set(&kRunClock);
        boards_now();  // the first call's read of the file (there is none yet)
        CHILD_CHECK(tarvo_boards_mark());
        std::string log = stderr_of([] { tarvo_boards_thread(); });
        CHILD_CHECK(log.find("[tarvo] leaderboards: no answer\n") != std::string::npos);
        CHILD_CHECK(run.sleeps == 2);
        TarvoLeaderboards b = boards_now();
        CHILD_CHECK(b.busy == 0 && b.loaded == 1);
        CHILD_CHECK(b.rank[0] == 12 && b.rank[1] == 0);  // "alltime ~" came at 600 s
        std::string text;
        CHILD_CHECK(read_file(folder.talk + "/args.json", &text));
        size_t at = text.find("\"pid\": ");
        CHILD_CHECK(at != std::string::npos);
        pid_t pid = (pid_t)atoi(text.c_str() + at + 7);
        CHILD_CHECK(pid > 0 && kill(pid, 0) == -1 && errno == ESRCH);
        return 0;
    });
    EXPECT_EQ(child.code, 0) << child.out;
}

TEST(TarvoBoards, FileOfAnotherAccountIsNeverShown) {
    ToolFolder folder("foreign");
    ForkedChild child = run_forked([&] {
        folder.enter();
        FakeRun run;
        g_run = &run;
        run.steps = {kSecond};
        run.actions = {[&] { write_file(folder.talk + "/go", ""); }};
        tarvo_boards_clock_set(&kRunClock);
        boards_now();  // the first call's read of the file (there is none yet)
        CHILD_CHECK(tarvo_boards_mark());
        std::string log = stderr_of([] { tarvo_boards_thread(); });
        CHILD_CHECK(log.find("[tarvo] leaderboards: no answer\n") != std::string::npos);
        TarvoLeaderboards b = boards_now();
        CHILD_CHECK(b.loaded == 0 && b.busy == 0 && b.rank[0] == 0);
        return 0;
    });
    EXPECT_EQ(child.code, 0) << child.out;
}

// After a profile was read the tool gets the player's first clears and
// world records; a missing tool is "no answer".
TEST(TarvoBoards, ToolGetsTheCountsAfterAProfileAndNothingWithoutTool) {
    TestCerts certs;
    ASSERT_TRUE(certs.ok);
    ToolFolder folder("lines");
    ForkedChild child = run_forked([&] {
        if (!enter_net_namespace()) return 77;
        HttpsServer server(certs.dir / "server.pem", certs.dir / "server.key", 200, profile_json("AAAA"), 443);
        CHILD_CHECK(server.port == 443);
        setenv("RAVOVE_HTTPS_CA", (certs.dir / "ca.pem").c_str(), 1);
        setenv("RAVOVE_HTTPS_NO_SYSTEM_ROOTS", "1", 1);
        write_file(folder.dir / "tarvo-config.json",
                   std::string("{\"domain\": \"localhost\", \"token\": \"") + kTestToken + "\"}");
        folder.enter();
        {
            std::lock_guard<std::mutex> hold(tarvo_account_lock());
            CHILD_CHECK(tarvo_maker_learn("K7P-2QX-9ZZ"));
        }
        TarvoPlayedStats stats = {};
        stderr_of([&] {
            for (int i = 0; i < 2000 && !stats.have_profile; i++) {
                tarvo_played_stats(&stats);
                usleep(5000);
            }
        });
        CHILD_CHECK(stats.have_profile && stats.first_clears == 2 && stats.world_records == 0);
        FakeRun run;
        g_run = &run;
        run.steps = {kSecond};
        run.actions = {[&] { write_file(folder.talk + "/go", ""); }};
        tarvo_boards_clock_set(&kRunClock);
        boards_now();  // the first call's read of the file (there is none yet)
        CHILD_CHECK(tarvo_boards_mark());
        std::string log = stderr_of([] { tarvo_boards_thread(); });
        CHILD_CHECK(log.find("[tarvo] leaderboards: read\n") != std::string::npos);
        check_tool_args(folder.talk, true);

        unlink((folder.dir / "games/qarn/tarvo_leaderboards.py").c_str());
        unlink((folder.talk + "/args.json").c_str());
        CHILD_CHECK(tarvo_boards_mark());
        log = stderr_of([] { tarvo_boards_thread(); });
        CHILD_CHECK(log.find("[tarvo] leaderboards: no answer\n") != std::string::npos);
        CHILD_CHECK(access((folder.talk + "/args.json").c_str(), F_OK) != 0);
        return 0;
    });
    if (child.code == 77) GTEST_SKIP() << "the system refuses namespaces";
    EXPECT_EQ(child.code, 0) << child.out;
}

// The start-up thread once the server answers: it asks for the statistics
// until the profile is there, then runs the tool once and leaves the boards
// idle; a second start while it runs starts nothing.
TEST(TarvoBoards, StartUpThreadReadsTheProfileThenTheBoards) {
    TestCerts certs;
    ASSERT_TRUE(certs.ok);
    ToolFolder folder("lines");
    write_file(folder.talk + "/go", "");
    ForkedChild child = run_forked([&] {
        if (!enter_net_namespace()) return 77;
        HttpsServer server(certs.dir / "server.pem", certs.dir / "server.key", 200, profile_json("AAAA"), 443);
        CHILD_CHECK(server.port == 443);
        setenv("RAVOVE_HTTPS_CA", (certs.dir / "ca.pem").c_str(), 1);
        setenv("RAVOVE_HTTPS_NO_SYSTEM_ROOTS", "1", 1);
        setenv("RAVOVE_PRETEND_ONLINE", "1", 1);
        write_file(folder.dir / "tarvo-config.json",
                   std::string("{\"domain\": \"localhost\", \"token\": \"") + kTestToken + "\"}");
        folder.enter();
        {
            std::lock_guard<std::mutex> hold(tarvo_account_lock());
            CHILD_CHECK(tarvo_maker_learn("K7P-2QX-9ZZ"));
        }
        boards_now();
        std::string log = stderr_of([&] {
            tarvo_startup_boards();
            CHILD_CHECK(!tarvo_boards_mark());  // busy: the thread owns the mark
            tarvo_startup_boards();             // starts nothing
            TarvoLeaderboards b = boards_now();
            for (int i = 0; i < 3000 && (b.busy || !b.loaded); i++) {
                usleep(10000);
                b = boards_now();
            }
        });
        TarvoLeaderboards b = boards_now();
        CHILD_CHECK(b.loaded == 1 && b.busy == 0 && b.rank[4] == 7);
        CHILD_CHECK(count_of(log, "[tarvo] leaderboards: read\n") == 1);
        check_tool_args(folder.talk, true);
        return 0;
    });
    if (child.code == 77) GTEST_SKIP() << "the system refuses namespaces";
    EXPECT_EQ(child.code, 0) << child.out;
}

}  // namespace
