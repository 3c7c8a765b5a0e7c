/*
 * These tests check which web links may be opened and how they are opened. plat_link_allowed
 * judges a URL against an exact host list. plat_open_link repeats that check, then runs xdg-open
 * found through PATH, and plat_find_program does the PATH search. The tests write a shell script
 * named xdg-open into a temporary bin folder and put that folder first in PATH, then read back
 * what the script recorded. Each test saves PATH beforehand and restores it afterwards.
 */
#include "platform/plat_link.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/plat.h"
#include "support/test_files.h"

namespace {

const char* const kHosts[] = {"gamebanana.com", "www.youtube.com"};

// The cases show the scheme is matched case-insensitively, and only https passes. User info,
// ports, backslashes, leading dashes, spaces, control bytes and non-ASCII bytes all fail. The
// 23-character prefix puts the length limit between 2023 (allowed) and 2053 (rejected) characters.
TEST(PlatLink, WhichLinksAreAllowed) {
    struct Case {
        std::string url;
        bool allowed;
    } cases[] = {
        {"https://gamebanana.com/mods/123", true},
        {"HTTPS://GameBanana.com", true},
        {"https://www.youtube.com/watch?v=abc&t=5", true},
        {"https://gamebanana.com?x=1", true},
        {"https://gamebanana.com#top", true},
        {"http://gamebanana.com/mods/1", false},
        {"https://youtube.com/watch", false},
        {"https://evil.example/", false},
        {"https://gamebanana.com.evil.example/", false},
        {"https://evil.example@gamebanana.com/", false},
        {"https://gamebanana.com@evil.example/", false},
        {"https://gamebanana.com\\@evil.example/", false},
        {"https://gamebanana.com:8443/", false},
        {"-https://gamebanana.com/", false},
        {"--help", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"https://", false},
        {"https:///mods", false},
        {"https://gamebanana.com/a b", false},
        {"https://gamebanana.com/\n--new-window", false},
        {"https://gamebanana.com/\xc3\xa9", false},
        {"https://gamebanana.com/" + std::string(2030, 'a'), false},
        {"https://gamebanana.com/" + std::string(2000, 'a'), true},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(plat_link_allowed(c.url.c_str(), kHosts, 2), c.allowed) << c.url;
    // A null URL is refused, and so is any URL when the host list has zero entries.
    EXPECT_FALSE(plat_link_allowed(nullptr, kHosts, 2));
    EXPECT_FALSE(plat_link_allowed("https://gamebanana.com/", kHosts, 0));
}

// Waits (at most 10 s) until the file holds a line; its content.
std::string wait_for_lines(const std::string& path) {
    // Polls up to 1000 times at 10 ms each. It returns as soon as the file is non-empty and ends
    // in a newline. Otherwise it returns the last text read, which may be empty.
    std::string text;
    for (int i = 0; i < 1000; i++) {
        if (read_file(path, &text) && !text.empty() && text.back() == '\n') return text;
        usleep(10000);
    }
    return text;
}

// A stand-in xdg-open that writes each argument it gets on a line of
// "opened" beside it.
struct FakeOpener {
    TempDir dir;
    // PATH is captured when the object is built, so the destructor restores it whatever the test
    // sets. An unset PATH comes back as an empty one.
    std::string saved_path = getenv("PATH") ? getenv("PATH") : "";
    FakeOpener() {
        write_file(dir / "bin/xdg-open",
                   "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"" + dir / "opened" + "\"\n");
        chmod((dir / "bin/xdg-open").c_str(), 0755);
    }
    ~FakeOpener() { setenv("PATH", saved_path.c_str(), 1); }
};

TEST(PlatLink, OpensAnAllowedLinkAsOneArgument) {
    FakeOpener fake;
    setenv("PATH", (fake.dir.path + "/bin:/usr/bin:/bin").c_str(), 1);
    // Neither rejected call may reach the script. The file holding exactly one line at the end
    // proves this.
    EXPECT_FALSE(plat_open_link("https://evil.example/", kHosts, 2));
    EXPECT_FALSE(plat_open_link("--help", kHosts, 2));
    // The URL holds $( ), ; and &, which a shell would expand or split. Getting it back as one
    // unchanged line shows it was passed as a single argument.
    const char* url = "https://gamebanana.com/mods/42?a=1&b=$(id);x";
    ASSERT_TRUE(plat_open_link(url, kHosts, 2));
    EXPECT_EQ(wait_for_lines(fake.dir / "opened"), std::string(url) + "\n");
}

// The browser xdg-open starts must outlive the program: it runs in a session
// of its own, and the children killed at exit do not include it.
TEST(PlatLink, TheBrowserOutlivesTheProgram) {
    TempDir dir;
    std::string saved_path = getenv("PATH") ? getenv("PATH") : "";
    // The script starts a background sh that writes its pid and then execs sleep, so the pid stays
    // the sleep's. It waits for that file to be non-empty, then renames it, so wait_for_lines
    // never reads a half-written number.
    write_file(dir / "bin/xdg-open", "#!/bin/sh\nsh -c 'echo $$ > \"$0\"; exec sleep 30' \"" + dir / "browser.tmp" +
                                         "\" &\nwhile [ ! -s \"" + dir / "browser.tmp" + "\" ]; do sleep 0.01; done\nmv \"" +
                                         dir / "browser.tmp" + "\" \"" + dir / "browser" + "\"\n");
    chmod((dir / "bin/xdg-open").c_str(), 0755);
    setenv("PATH", (dir.path + "/bin:/usr/bin:/bin").c_str(), 1);
    ASSERT_TRUE(plat_open_link("https://gamebanana.com/", kHosts, 2));
    setenv("PATH", saved_path.c_str(), 1);
    pid_t browser = (pid_t)atoi(wait_for_lines(dir / "browser").c_str());
    ASSERT_GT(browser, 0);
    // A different session id from the test's own shows the browser was detached into its own
    // session.
    EXPECT_NE(getsid(browser), getsid(0));
    plat_kill_children();
    // Signal 0 only tests whether the process still exists. The SIGKILL after it removes the
    // sleep.
    EXPECT_EQ(kill(browser, 0), 0) << "the browser was killed with the program's children";
    kill(browser, SIGKILL);
}

// The working directory is the script's folder. A relative entry ("bin"), an empty entry before
// one (":bin"), or a missing folder must never find the script.
TEST(PlatLink, XdgOpenIsLookedForInFullFoldersOfPathOnly) {
    FakeOpener fake;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(fake.dir.path.c_str()), 0);
    for (const char* path : {"bin", ":bin", "/nonexistent"}) {
        setenv("PATH", path, 1);
        EXPECT_FALSE(plat_open_link("https://gamebanana.com/", kHosts, 2)) << path;
    }
    ASSERT_EQ(chdir(cwd), 0);
    // No "opened" file means the script never ran for any of the three PATH values.
    EXPECT_FALSE(exists(fake.dir / "opened"));
    setenv("PATH", "", 1);
    char found[64];
    EXPECT_FALSE(plat_find_program("sh", found, sizeof found));
    setenv("PATH", "/nonexistent:/bin", 1);
    ASSERT_TRUE(plat_find_program("sh", found, sizeof found));
    EXPECT_STREQ(found, "/bin/sh");
    // A name that already holds a slash is not searched for.
    EXPECT_FALSE(plat_find_program("/bin/sh", found, sizeof found));
    // "/bin/sh" needs 8 bytes with its terminator, which is more than 5.
    EXPECT_FALSE(plat_find_program("sh", found, 5));  // "/bin/sh" does not fit
}

}  // namespace
