/*
 * These tests exercise the file-pick dialogs with FakeZenity, whose answer() sets the text the
 * dialog prints and its exit code. One path calls plat_file_pick_start and then polls
 * plat_file_pick_take, which answers RUNNING until an end state, hands that state over once and
 * then answers NONE. The other path calls plat_file_pick_show, whose callback gets each chosen
 * path and then a null path marking the end. The arguments the dialog received are read back from
 * the args file, one per line.
 */
#include "platform/plat_file_pick.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/fake_zenity.h"
#include "support/test_files.h"

namespace {

// Takes the answer, waiting (at most 10 s) while the dialog runs.
PlatPickState wait_answer(char* path, size_t size) {
    PlatPickState s = PLAT_PICK_RUNNING;
    // The poll gives up after 1000 tries of 10 ms, about 10 s. Since s starts as RUNNING, a
    // timeout returns RUNNING.
    for (int i = 0; i < 1000 && (s = plat_file_pick_take(path, size)) == PLAT_PICK_RUNNING; i++) usleep(10000);
    return s;
}

TEST(PlatFilePick, Answers) {
    FakeZenity z;
    std::string file = z.dir / "tarvo-config.json";
    write_file(file, "{}");
    make_folder(z.dir / "folder");
    ASSERT_EQ(mkfifo((z.dir / "fifo").c_str(), 0600), 0);
    // Only exit code 0 with exactly one absolute path to a regular file, ended by a newline, gives
    // CHOSEN. Exit code 1 means cancelled, and every other answer fails with an empty path.
    struct Case {
        std::string answer;
        int code;
        PlatPickState state;
        std::string path;
    } cases[] = {
        {file + "\n", 0, PLAT_PICK_CHOSEN, file},
        {"", 1, PLAT_PICK_CANCELLED, ""},
        {file + "\n", 5, PLAT_PICK_FAILED, ""},
        {z.dir / "folder\n", 0, PLAT_PICK_FAILED, ""},
        {z.dir / "fifo\n", 0, PLAT_PICK_FAILED, ""},
        {z.dir / "missing.json\n", 0, PLAT_PICK_FAILED, ""},
        {file + "\n" + file + "\n", 0, PLAT_PICK_FAILED, ""},
        {file, 0, PLAT_PICK_FAILED, ""},
        {"tarvo-config.json\n", 0, PLAT_PICK_FAILED, ""},
        {"/" + std::string(5000, 'a') + "\n", 0, PLAT_PICK_FAILED, ""},
        {"", 0, PLAT_PICK_FAILED, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer.substr(0, 80));
        z.answer(c.answer, c.code);
        ASSERT_TRUE(plat_file_pick_start("Pick a config", "TARVO config", "*.json"));
        // The buffer starts as "junk", so an empty result proves take cleared it.
        char path[4096] = "junk";
        EXPECT_EQ(wait_answer(path, sizeof path), c.state);
        EXPECT_EQ(path, c.path);
        EXPECT_EQ(plat_file_pick_take(path, sizeof path), PLAT_PICK_NONE);  // handed over once
    }
    // Only the last run's arguments remain. The filter gets a second "All files | *" entry after
    // the one asked for.
    EXPECT_EQ(read_file(z.dir / "args"),
              "--file-selection\n--title=Pick a config\n--file-filter=TARVO config | *.json\n"
              "--file-filter=All files | *\n");
}

TEST(PlatFilePick, OneDialogAtATimeAndAPathThatDoesNotFit) {
    FakeZenity z;
    std::string file = z.dir / "tarvo-config.json";
    write_file(file, "{}");
    z.answer(file + "\n", 0);
    ASSERT_EQ(mkfifo((z.dir / "gate").c_str(), 0600), 0);
    ASSERT_TRUE(plat_file_pick_start("a", "b", "*"));
    // A second start is refused while the first dialog is still running.
    EXPECT_FALSE(plat_file_pick_start("a", "b", "*"));
    // Eight bytes cannot hold the chosen path, so the pick ends FAILED with an empty string.
    char path[8];
    EXPECT_EQ(plat_file_pick_take(path, sizeof path), PLAT_PICK_RUNNING);
    // The stand-in waits for this line (its end of the FIFO opens when it runs).
    int gate = -1;
    // Opening a FIFO's write end with O_NONBLOCK fails until a reader has it open. The test
    // retries for up to 10 s while the dialog starts.
    for (int i = 0; i < 1000 && (gate = open((z.dir / "gate").c_str(), O_WRONLY | O_NONBLOCK)) < 0; i++)
        usleep(10000);
    ASSERT_GE(gate, 0);
    // The newline lets the waiting dialog go on and answer.
    ASSERT_EQ(write(gate, "\n", 1), 1);
    close(gate);
    EXPECT_EQ(wait_answer(path, sizeof path), PLAT_PICK_FAILED);
    EXPECT_STREQ(path, "");
}

// What a dialog of plat_file_pick_show handed over, and that it ended.
struct Chosen {
    // The lock guards paths and ended, which the callback writes from another thread while the
    // test waits.
    std::mutex lock;
    std::condition_variable ended_cv;
    std::vector<std::string> paths;
    bool ended = false;
};

// A non-null path is appended, and a null path marks the end. Every call notifies, so the waiting
// test wakes.
void on_chosen(void* ctx, const char* path) {
    Chosen* c = (Chosen*)ctx;
    std::lock_guard<std::mutex> hold(c->lock);
    if (path) c->paths.push_back(path);
    else c->ended = true;
    c->ended_cv.notify_all();
}

TEST(PlatFilePick, DialogsOfSeveralEntriesAndFolders) {
    FakeZenity z;
    std::string a = z.dir / "a.nsp", b = z.dir / "b b.xci", dump = z.dir / "dump", other = z.dir / "other";
    write_file(a, "x");
    write_file(b, "x");
    make_folder(dump);
    make_folder(other);
    struct Case {
        const char* name;
        bool folders, multiple;
        std::string answer;
        int code;
        std::vector<std::string> paths;
        std::string args;
    } cases[] = {
        {"two files", false, true, a + "\n" + b + "\n", 0, {a, b},
         "--file-selection\n--title=Game files\n--multiple\n--separator=\n\n--filename=" + z.dir.path +
             "/\n--file-filter=Game files | *.nsp *.xci\n--file-filter=All files | *\n"},
        {"two folders", true, true, dump + "\n" + other + "\n", 0, {dump, other},
         "--file-selection\n--title=Game files\n--directory\n--multiple\n--separator=\n\n--filename=" +
             z.dir.path + "/\n"},
        {"one folder", true, false, dump + "\n", 0, {dump},
         "--file-selection\n--title=Game files\n--directory\n--filename=" + z.dir.path + "/\n"},
        {"a folder where files are picked", false, true, a + "\n" + dump + "\n", 0, {}, ""},
        {"a file where folders are picked", true, true, a + "\n", 0, {}, ""},
        {"a relative entry", false, true, "a.nsp\n", 0, {}, ""},
        {"an empty line", false, true, a + "\n\n" + b + "\n", 0, {}, ""},
        {"cancelled", false, true, "", 1, {}, ""},
        {"failed", false, true, a + "\n", 5, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        z.answer(c.answer, c.code);
        Chosen got;
        // The field order is the title, the start folder, the filter name, the patterns, folders
        // and multiple. The start folder shows up as --filename with a trailing slash.
        PlatPickRequest r = {"Game files", z.dir.path.c_str(), "Game files", "*.nsp *.xci", c.folders, c.multiple};
        ASSERT_TRUE(plat_file_pick_show(r, on_chosen, &got));
        std::unique_lock<std::mutex> hold(got.lock);
        // The test waits up to 20 s for the closing null call. The predicate guards against
        // spurious wakeups.
        ASSERT_TRUE(got.ended_cv.wait_for(hold, std::chrono::seconds(20), [&] { return got.ended; }));
        // One bad entry rejects the whole answer. The file a in "a folder where files are picked"
        // is not reported either.
        EXPECT_EQ(got.paths, c.paths);
        // Cases with an empty args string do not check the arguments.
        if (!c.args.empty()) EXPECT_EQ(read_file(z.dir / "args"), c.args);
    }
}

TEST(PlatFilePick, NoDialogWithoutZenityOrADisplay) {
    FakeZenity z;
    EXPECT_TRUE(plat_file_pick_available());
    // With CI set, no dialog is available.
    setenv("CI", "true", 1);
    EXPECT_FALSE(plat_file_pick_available());
    EXPECT_FALSE(plat_file_pick_start("a", "b", "*"));
    Chosen got;
    EXPECT_FALSE(plat_file_pick_show(PlatPickRequest{"a", nullptr, nullptr, nullptr, false, false}, on_chosen, &got));
    unsetenv("CI");
    // With a PATH that holds no zenity, dialogs are unavailable again.
    setenv("PATH", "/nonexistent", 1);
    EXPECT_FALSE(plat_file_pick_available());
    EXPECT_FALSE(plat_file_pick_start("a", "b", "*"));
    char path[8];
    // Take answers NONE because no start succeeded.
    EXPECT_EQ(plat_file_pick_take(path, sizeof path), PLAT_PICK_NONE);
}

}  // namespace
