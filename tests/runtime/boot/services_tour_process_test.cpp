// The fixture game's own requests to the system services, through the runtime
// program booted headless: a tour of every service with one checked answer
// each, and a counter in the save data that survives a reboot.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

#include "support/runtime_run.h"
#include "support/test_files.h"
#include "support/test_output.h"

namespace {

// The main thread's priorities that pick the fixture game's modes (main.c).
constexpr uint8_t kTourPriority = 47;
constexpr uint8_t kSavePriority = 48;

TEST(ServicesTourProcess, EveryServiceAnswersTheGame) {
    std::string root = make_root();
    std::string game = make_game(root, kTourPriority);
    int64_t before = (int64_t)time(nullptr);
    RuntimeRun r = run_runtime(root, {game}, {});
    int64_t after = (int64_t)time(nullptr);
    std::string log = r.log();
    EXPECT_TRUE(r.exited_with(0)) << "status " << r.status << "\n" << log;
    expect_in_order(log,
                    {
                        "main thread: prio 47, stack 0x40000\n",
                        "[guest] tour acc:u0 users=1\n",
                        "[guest] tour appletOE message=15\n",  // the focus message of the start
                        "[guest] tour apm config=92220008\n",
                        "[lm] fixture tour\n",
                        "[guest] tour lm logged=38\n",
                        "[guest] tour time:u now=",
                        "[guest] tour set languages=15 first=ja last=es-419\n",
                        "[guest] tour hid styles=31\n",
                        "[guest] tour friend:u cache=1\n",
                        "[guest] tour pctl restricted=0\n",
                        "[guest] tour aoc:u count=0\n",
                        "[ldn] initialized (no radio: networks never found)\n",
                        "[guest] tour ldn:u state=1\n",
                        "[mii] the database holds the default Mii\n",
                        "[guest] tour mii:e count=1\n",
                        "[guest] tour done\n",
                        "[guest] tour nifm:u address=100007f\n",  // the bytes 7F 00 00 01
                        "[guest] tour nsd:u environment=lp1\n",
                        "[sfdnsres] gethostbyname \"localhost\": 127.0.0.1\n",
                        "[guest] tour sfdnsres status=0 bytes=26 address=7f000001\n",  // 01 00 00 7F
                        "ExitProcess\n",
                    },
                    "tour");
    // The user clock is the host's clock in seconds.
    const std::string key = "[guest] tour time:u now=";
    size_t at = log.find(key);
    ASSERT_NE(at, std::string::npos) << log;
    int64_t now = strtoll(log.c_str() + at + key.size(), nullptr, 10);
    EXPECT_GE(now, before) << log;
    EXPECT_LE(now, after) << log;
    // Nothing fell through to a stub or failed.
    EXPECT_EQ(log.find("(ok)"), std::string::npos) << log;
    EXPECT_EQ(log.find("STUB"), std::string::npos) << log;
    EXPECT_EQ(log.find("FATAL"), std::string::npos) << log;
    remove_root(root);
}

// Both boots wrote their count.
bool second_boot_wrote(const std::string& log) { return count_of(log, "[guest] save wrote ") >= 2; }

std::string u64_bytes(uint64_t v) {
    std::string s(8, '\0');
    memcpy(&s[0], &v, 8);
    return s;
}

TEST(ServicesTourProcess, TheSaveCounterSurvivesAReboot) {
    struct Case {
        const char* name;
        bool existing;     // a counter file before the first boot
        uint64_t initial;  // its value
        uint64_t first;    // the count each boot reads
        uint64_t second;
    };
    const Case cases[] = {
        {"no save yet", false, 0, 0, 1},
        {"a save from before", true, 41, 41, 42},
    };
    for (const Case& c : cases) {
        std::string root = make_root();
        std::string game = make_game(root, kSavePriority);
        // The data folder is the program's current folder; save data of the
        // game's first save lives in its "save/save_0".
        std::string folder = root + "/data/save/save_0";
        if (c.existing) {
            mkdir((root + "/data/save").c_str(), 0755);
            mkdir(folder.c_str(), 0755);
            write_file(folder + "/count", u64_bytes(c.initial));
        }
        // The reboot comes at frame 90 (16 ms each headless), long after the
        // first boot's few requests even on a loaded machine.
        RuntimeRun r = run_runtime(root, {game}, {"QUINTREL_REBOOT_AT=90:boot"}, second_boot_wrote);
        std::string log = r.log();
        // The game stays after its write: the test ended it.
        ASSERT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGKILL)
            << c.name << ": status " << r.status << "\n" << log;
        std::string first = std::to_string(c.first), second = std::to_string(c.second);
        expect_in_order(log,
                        {
                            "main thread: prio 48, stack 0x40000\n",
                            "[sm] GetService fsp-srv\n",
                            "[guest] save count " + first + "\n",
                            "[guest] save wrote " + second + "\n",
                            "[reboot] requested (boot)\n",
                            "[reboot] game torn down in ",
                            "main thread: prio 48, stack 0x40000\n",
                            "[guest] save count " + second + "\n",
                            "[guest] save wrote " + std::to_string(c.second + 1) + "\n",
                        },
                        c.name);
        EXPECT_EQ(count_of(log, "[guest] save count "), 2) << c.name << "\n" << log;
        EXPECT_EQ(r.file("data/save/save_0/count"), u64_bytes(c.second + 1)) << c.name;
        EXPECT_EQ(log.find("FATAL"), std::string::npos) << c.name << "\n" << log;
        remove_root(root);
    }
}

}  // namespace
