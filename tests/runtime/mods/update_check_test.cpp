// The release check: version ranks, the switches, and real curl against a
// fixture API host in a private network.
#include "mods/update_check.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "platform/plat.h"
#include "runtime/net/https_server.h"
#include "support/net_namespace.h"
#include "support/test_child.h"
#include "support/test_files.h"

namespace {

TEST(UpdateCheck, Ranks) {
    int64_t own = update_release_rank("v0.6.1");
    EXPECT_EQ(own, (((0ll << 24) + (6 << 12) + 1) << 1) + 1);
    struct Case {
        const char* tag;
        bool newer;
    } cases[] = {{"v0.6.1", false}, {"v0.6.2", true},  {"0.7.0", true},        {"v0.6.1-hotfix", false},
                 {"v0.6.0", false}, {"v0.7.0-rc1", true}, {"v0.4096.0", false}, {"v0.6.4096", false},
                 {"v-1.0.0", false}, {"latest", false}, {"", false},          {"v1.2", false}};
    for (const Case& c : cases) EXPECT_EQ(update_release_rank(c.tag) > own, c.newer) << c.tag;
    EXPECT_GT(update_release_rank("0.7.0"), update_release_rank("0.7.0-rc1"));
    EXPECT_GT(update_release_rank("0.7.0-rc1"), update_release_rank("0.6.9"));
    EXPECT_EQ(update_release_rank("v0.4096.0"), -1);
}

// Runs the check in a fresh process in dir (the data folder) and waits for
// it; the answer is 10 + (1 when a newer tag was stored), 2 when it did not
// start, 3 when it did not end in time. The tag goes to "tag.txt".
int check_in_child(const std::string& dir) {
    if (chdir(dir.c_str()) != 0) return 1;
    update_check_start();
    if (!update_check_started()) return 2;
    for (int i = 0; i < 3000 && !update_check_finished(); i++) usleep(10000);
    if (!update_check_finished()) return 3;
    char tag[256];
    bool newer = update_latest_tag(tag, sizeof tag);
    if (newer) write_file(dir + "/tag.txt", tag);
    return 10 + (newer ? 1 : 0);
}

TEST(UpdateCheck, SwitchesAndGivenTags) {
    TempDir dir;
    const std::string long_zero = "update_check=" + std::string(5000, '0') + "\n";
    struct Case {
        const char* tags;  // RAVOVE_UPDATE_TAGS, or null
        bool no_check;     // RAVOVE_NO_UPDATE_CHECK
        const char* ini;   // launcher.ini, or null
        int code;
        const char* log;
    } cases[] = {
        {"v0.7.0", true, nullptr, 11, "[update] latest release v0.7.0 (rank "},
        {"v0.6.1", false, nullptr, 10, "not newer, nothing to say"},
        {"v9.9.9\x1b[2J", false, nullptr, 11, "latest release v9.9.9?[2J (rank "},
        {nullptr, true, nullptr, 2, "[update] check off: RAVOVE_NO_UPDATE_CHECK is set\n"},
        {"v0.7.0", false, "# x\n update_check = 0\n", 2, "[update] check off: \"Check for updates\" is turned off\n"},
        {"v0.7.0", false, "update_check=yes\n", 2, "is turned off"},
        {"v0.7.0", false, "update_check=1\n", 11, "[launcher] a newer release is out: v0.7.0 (this is v0.6.1): https://"},
        // A value far longer than any number: read in its first characters.
        {"v0.7.0", false, long_zero.c_str(), 2, "is turned off"},
    };
    for (const Case& c : cases) {
        unlink((dir / "launcher.ini").c_str());
        if (c.ini) write_file(dir / "launcher.ini", c.ini);
        ForkedChild child = run_forked([&] {
            if (c.tags) setenv("RAVOVE_UPDATE_TAGS", c.tags, 1);
            else unsetenv("RAVOVE_UPDATE_TAGS");
            if (c.no_check) setenv("RAVOVE_NO_UPDATE_CHECK", "1", 1);
            else unsetenv("RAVOVE_NO_UPDATE_CHECK");
            return check_in_child(dir.path);
        });
        EXPECT_EQ(child.code, c.code) << (c.tags ? c.tags : "-") << child.out;
        EXPECT_NE(child.out.find(c.log), std::string::npos) << child.out;
    }
    // A FIFO named launcher.ini is no setting (the check stays on), and
    // reading it never waits for a writer.
    unlink((dir / "launcher.ini").c_str());
    ASSERT_EQ(mkfifo((dir / "launcher.ini").c_str(), 0644), 0);
    ForkedChild fifo = run_forked([&] {
        setenv("RAVOVE_UPDATE_TAGS", "v0.7.0", 1);
        unsetenv("RAVOVE_NO_UPDATE_CHECK");
        return check_in_child(dir.path);
    });
    EXPECT_EQ(fifo.code, 11) << fifo.out;
}

// The menu's switch: launcher.ini keeps its other lines, and turning the
// check on starts it when it was off at start-up.
TEST(UpdateCheck, TheMenuSwitchWritesLauncherIni) {
    TempDir dir;
    write_file(dir / "launcher.ini", "# kept\nfullscreen=1\n update_check = 1\nupdate_check=1");
    ForkedChild child = run_forked([&] {
        setenv("RAVOVE_UPDATE_TAGS", "v0.7.0", 1);
        if (chdir(dir.path.c_str()) != 0) return 1;
        if (!update_check_set_enabled(false) || update_check_enabled()) return 2;
        if (read_file("launcher.ini") != "# kept\nfullscreen=1\nupdate_check=0\n") return 3;
        update_check_start();
        if (update_check_started()) return 4;
        if (!update_check_set_enabled(true) || !update_check_enabled() || !update_check_started()) return 5;
        for (int i = 0; i < 3000 && !update_check_finished(); i++) usleep(10000);
        return read_file("launcher.ini") == "# kept\nfullscreen=1\nupdate_check=1\n" ? 0 : 6;
    });
    EXPECT_EQ(child.code, 0) << child.out;
    EXPECT_NE(child.out.find("[update] latest release v0.7.0"), std::string::npos) << child.out;
    // A launcher.ini that cannot be replaced (a folder with something in it
    // at the temporary's name stays): the switch reports it.
    write_file(dir / "launcher.ini.tmp/kept", "kept");
    ForkedChild locked = run_forked([&] {
        if (chdir(dir.path.c_str()) != 0) return 1;
        return update_check_set_enabled(false) ? 2 : 0;
    });
    unlink((dir / "launcher.ini.tmp/kept").c_str());
    rmdir((dir / "launcher.ini.tmp").c_str());
    EXPECT_EQ(locked.code, 0) << locked.out;
    EXPECT_NE(locked.out.find("[update] cannot write launcher.ini\n"), std::string::npos) << locked.out;
}

// The switch rewrites launcher.ini keeping every other line whole, however
// large the file or long its lines; a file it cannot read whole stays as it
// was. The switch is read from the file once, not at every look.
TEST(UpdateCheck, TheSwitchKeepsEveryOtherLine) {
    TempDir dir;
    std::string games;
    for (int i = 0; i < 2000; i++) games += "game=/games/folder number " + std::to_string(i) + "/with a longer name\n";
    ASSERT_GT(games.size(), 96000u);
    const std::string tail = "keys=/k/prod.keys\nfirmware=/fw\ntarvo=/t/tarvo-config.json\n";
    const std::string long_line = "# " + std::string(4197, 'c') + "update_check=1 inside a comment\n";
    struct Case {
        const char* name;
        std::string before, after;
    } cases[] = {
        {"a 96 KB file", games + "update_check=1\n" + tail, games + tail + "update_check=0\n"},
        {"a line longer than 4200 characters", long_line + "update_check = 1\r\n" + tail, long_line + tail + "update_check=0\n"},
        {"no line end at the end", "keys=/k", "keys=/k\nupdate_check=0\n"},
    };
    for (const Case& c : cases) {
        write_file(dir / "launcher.ini", c.before);
        ForkedChild child = run_forked([&] {
            setenv("RAVOVE_NO_UPDATE_CHECK", "1", 1);
            if (chdir(dir.path.c_str()) != 0) return 1;
            return update_check_set_enabled(false) ? 0 : 2;
        });
        EXPECT_EQ(child.code, 0) << c.name << child.out;
        std::string got = read_file(dir / "launcher.ini");
        EXPECT_EQ(got.size(), c.after.size()) << c.name;
        EXPECT_TRUE(got == c.after) << c.name;
    }
    // Larger than the 16 MiB read: refused, said, and left as it was.
    write_file(dir / "launcher.ini", "keys=/k\n");
    ASSERT_EQ(truncate((dir / "launcher.ini").c_str(), 17 << 20), 0);
    ForkedChild big = run_forked([&] {
        if (chdir(dir.path.c_str()) != 0) return 1;
        return update_check_set_enabled(false) ? 2 : 0;
    });
    EXPECT_EQ(big.code, 0) << big.out;
    EXPECT_NE(big.out.find("[update] launcher.ini is not rewritten: it could not be read whole (larger than 16 MiB)"),
              std::string::npos)
        << big.out;
    struct stat st;
    ASSERT_EQ(stat((dir / "launcher.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 17 << 20);
    // Read once: a change of the file after the first look is not seen.
    write_file(dir / "launcher.ini", "update_check=0\n");
    ForkedChild once = run_forked([&] {
        if (chdir(dir.path.c_str()) != 0) return 1;
        if (update_check_enabled()) return 2;
        write_file("launcher.ini", "update_check=1\n");
        return update_check_enabled() ? 3 : 0;
    });
    EXPECT_EQ(once.code, 0) << once.out;
}

// The setup screen's switch is saved with the screen's other edits: noted
// here, it is taken as stored without writing launcher.ini, and turning it on
// starts the check the file had switched off.
TEST(UpdateCheck, TheSetupScreensSwitchIsTakenWithoutAWrite) {
    TempDir dir;
    write_file(dir / "launcher.ini", "update_check=0\n");
    ForkedChild child = run_forked([&] {
        setenv("RAVOVE_UPDATE_TAGS", "v0.7.0", 1);
        if (chdir(dir.path.c_str()) != 0) return 1;
        update_check_start();
        if (update_check_started() || update_check_enabled()) return 2;
        update_check_switch_noted(true);
        if (!update_check_enabled() || !update_check_started()) return 3;
        if (read_file("launcher.ini") != "update_check=0\n") return 6;
        for (int i = 0; i < 3000 && !update_check_finished(); i++) usleep(10000);
        update_check_switch_noted(false);
        if (update_check_enabled()) return 4;
        return read_file("launcher.ini") == "update_check=0\n" ? 0 : 5;
    });
    EXPECT_EQ(child.code, 0) << child.out;
    EXPECT_NE(child.out.find("[update] latest release v0.7.0"), std::string::npos) << child.out;
}

// Another writer holds launcher.ini's temporary and saves while the switch
// waits for it (its save comes back on later frames): the switch reads the
// file once it has the lock, and what the other saved stays.
TEST(UpdateCheck, TheSwitchKeepsWhatAnotherWriterSavedWhileItWaited) {
    TempDir dir;
    write_file(dir / "launcher.ini", "game=/before\nupdate_check=1\n");
    const std::string tmp = dir / "launcher.ini.tmp";
    int held = open(tmp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    // The other writer's save: its bytes into the temporary it holds, renamed
    // over launcher.ini, and the lock let go; while the switch waits.
    std::thread other([&] {
        usleep(300000);
        const char text[] = "game=/before\ngame=/theirs\nupdate_check=1\n";
        EXPECT_EQ(write(held, text, sizeof text - 1), (ssize_t)(sizeof text - 1));
        EXPECT_EQ(rename(tmp.c_str(), (dir / "launcher.ini").c_str()), 0);
        close(held);
    });
    ForkedChild child = run_forked([&] {
        alarm(60);
        setenv("RAVOVE_NO_UPDATE_CHECK", "1", 1);
        if (chdir(dir.path.c_str()) != 0) return 1;
        if (update_check_set_enabled(false)) return 0;
        for (int frame = 0; frame < 6000 && !update_check_switch_step(plat_now_ns()); frame++) usleep(10000);
        return update_check_switch_step(plat_now_ns()) ? 0 : 2;
    });
    other.join();
    EXPECT_EQ(child.code, 0) << child.out;
    EXPECT_EQ(read_file(dir / "launcher.ini"), "game=/before\ngame=/theirs\nupdate_check=0\n");
}

// The menu's switch, turned on the game's frame while another writer holds
// launcher.ini: the frame's try comes back without waiting for it, the
// switch answers as set, a try is not due again at once, and once the other
// lets go the next try that is due saves it.
TEST(UpdateCheck, AHeldLauncherIniNeitherHoldsTheSwitchsFrameNorLosesIt) {
    TempDir dir;
    write_file(dir / "launcher.ini", "game=/before\nupdate_check=1\n");
    ForkedChild child = run_forked([&] {
        alarm(60);
        setenv("RAVOVE_NO_UPDATE_CHECK", "1", 1);
        CHILD_CHECK(chdir(dir.path.c_str()) == 0);
        int held = open("launcher.ini.tmp", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        CHILD_CHECK(held >= 0);
        CHILD_CHECK(flock(held, LOCK_EX) == 0);  // another open file: as another process's lock
        // A save off the frame waits 10 s for another writer; the frame's
        // comes back long before that, however loaded the machine.
        const uint64_t begin = plat_now_ns(), s = 1000000000ull;
        CHILD_CHECK(!update_check_set_enabled(false));
        CHILD_CHECK(plat_now_ns() - begin < 5 * s);
        CHILD_CHECK(!update_check_enabled());
        CHILD_CHECK(!update_check_switch_step(begin));       // not due yet
        CHILD_CHECK(!update_check_switch_step(begin + 10 * s));  // due, and still held
        CHILD_CHECK(read_file("launcher.ini") == "game=/before\nupdate_check=1\n");
        close(held);
        CHILD_CHECK(!update_check_switch_step(begin + 10 * s + s / 4));  // not due again yet
        CHILD_CHECK(read_file("launcher.ini") == "game=/before\nupdate_check=1\n");
        CHILD_CHECK(update_check_switch_step(begin + 11 * s));
        CHILD_CHECK(!update_check_enabled());
        CHILD_CHECK(update_check_switch_step(begin + 12 * s));  // nothing left to save
        return 0;
    });
    EXPECT_EQ(child.code, 0) << child.out;
    EXPECT_EQ(read_file(dir / "launcher.ini"), "game=/before\nupdate_check=0\n");
    EXPECT_NE(child.out.find("[update] launcher.ini is being written by another program: saved later\n"),
              std::string::npos)
        << child.out;
    EXPECT_NE(child.out.find("[update] launcher.ini saved after 2 failed tries\n"), std::string::npos) << child.out;
}

// In a private network: api.github.com is 127.0.0.1 through a bind-mounted
// hosts file, the fixture serves the API on port 443 with a certificate of
// the test CA, which curl trusts through CURL_CA_BUNDLE.
TEST(UpdateCheck, RealCurlAgainstAFixtureHost) {
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
    // Under clang 14's ThreadSanitizer the forked child stops at an internal
    // check ("tsan_rtl.cpp:234 !thr->slot") once the check starts curl.
    GTEST_SKIP() << "ThreadSanitizer cannot follow curl started from the forked child";
#endif
#endif
    TestCerts certs("api.github.com");
    ASSERT_TRUE(certs.ok);
    TempDir dir;
    write_file(dir / "hosts", "127.0.0.1 localhost api.github.com\n");
    struct Case {
        int status;
        std::string body;
        bool hide_curl;
        int code;
        const char* log;
    } cases[] = {
        {200, "{\"tag_name\": \"v0.8.0\", \"name\": \"x\"}", false, 11, "latest release v0.8.0 (rank"},
        {200, "{\"name\": \"no tag\"}", false, 10, "[update] the answer has no tag_name\n"},
        {200, "{\"tag_name\": 5}", false, 10, "[update] could not read the tag_name\n"},
        {500, "{}", false, 10, "[update] no answer from GitHub: curl failed (curl exit 22)\n"},
        {200, "{}", true, 10, "[update] no answer from GitHub: curl not found (curl exit -1)\n"},
    };
    for (const Case& c : cases) {
        ForkedChild child = run_forked([&] {
            if (!enter_net_namespace((dir / "hosts").c_str())) return 77;
            if (c.hide_curl && !namespace_bind("/dev/null", "/usr/bin/curl")) return 1;
            HttpsServer server(certs.dir / "server.pem", certs.dir / "server.key", c.status, c.body, 443);
            if (server.port != 443) return 2;
            setenv("CURL_CA_BUNDLE", (certs.dir / "ca.pem").c_str(), 1);
            unsetenv("RAVOVE_UPDATE_TAGS");
            unsetenv("RAVOVE_NO_UPDATE_CHECK");
            return check_in_child(dir.path);
        });
        if (child.code == 77) GTEST_SKIP() << "the system refuses namespaces";
        EXPECT_EQ(child.code, c.code) << child.out;
        EXPECT_NE(child.out.find(c.log), std::string::npos) << child.out;
        EXPECT_FALSE(exists(dir / "cache/latest-release.json"));
        if (c.code == 11) {
            EXPECT_EQ(read_file(dir / "tag.txt"), "v0.8.0");
        }
    }
}

}  // namespace
