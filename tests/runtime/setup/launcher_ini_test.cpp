// launcher.ini read and written through the record, in a temporary current
// folder: the written form, what a read keeps and drops, and values refused.
#include "setup/launcher_ini.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/in_the_way.h"
#include "support/test_child.h"
#include "support/test_files.h"

namespace {

struct InCurrentFolder {
    TempDir tmp;
    InCurrentFolder() { EXPECT_EQ(chdir(tmp.path.c_str()), 0); }
    ~InCurrentFolder() {
        if (chdir("/") != 0) ADD_FAILURE();
    }
};

struct Loaded {
    std::vector<std::string> sources;
    std::string keys, firmware, tarvo;
    int update_check;
};

Loaded load(const std::string& text) {
    write_file("launcher.ini", text);
    launcher_ini_load();
    LauncherIni ini;
    launcher_ini_copy(&ini);
    Loaded out;
    for (uint32_t i = 0; i < ini.source_count; i++) out.sources.push_back(ini.sources[i]);
    out.keys = ini.keys;
    out.firmware = ini.firmware;
    out.tarvo = ini.tarvo;
    out.update_check = ini.update_check;
    launcher_ini_free(&ini);
    return out;
}

TEST(LauncherIni, WritesTheFixedFormAndReadsItBack) {
    InCurrentFolder here;
    launcher_ini_load();  // no file: the defaults
    ASSERT_TRUE(launcher_ini_add_source("/games/one.nsp"));
    ASSERT_TRUE(launcher_ini_add_source("/games/two folder"));
    ASSERT_TRUE(launcher_ini_set_path(kIniKeys, "/keys/prod.keys"));
    ASSERT_TRUE(launcher_ini_set_path(kIniFirmware, "/fw"));
    ASSERT_TRUE(launcher_ini_set_path(kIniTarvo, "/t/tarvo-config.json"));
    launcher_ini_set_update_check(false);
    ASSERT_TRUE(launcher_ini_save());
    EXPECT_EQ(read_file("launcher.ini"),
              "# corvale setup screen: where your own files are (paths only)\n"
              "game=/games/one.nsp\ngame=/games/two folder\nkeys=/keys/prod.keys\nfirmware=/fw\n"
              "tarvo=/t/tarvo-config.json\nupdate_check=0\n");
    EXPECT_FALSE(exists("launcher.ini.tmp"));
    launcher_ini_load();
    LauncherIni ini;
    launcher_ini_copy(&ini);
    ASSERT_EQ(ini.source_count, 2u);
    EXPECT_STREQ(ini.sources[1], "/games/two folder");
    EXPECT_STREQ(ini.tarvo, "/t/tarvo-config.json");
    EXPECT_EQ(ini.update_check, 0);
    launcher_ini_free(&ini);
    // Removing a source keeps the order of the rest.
    ASSERT_TRUE(launcher_ini_remove_source(0));
    EXPECT_FALSE(launcher_ini_remove_source(5));
    EXPECT_FALSE(launcher_ini_remove_source(1));  // one past the last
    ASSERT_TRUE(launcher_ini_save());
    EXPECT_EQ(load(read_file("launcher.ini")).sources, std::vector<std::string>{"/games/two folder"});
}

TEST(LauncherIni, ReadsWhatTheFileHolds) {
    InCurrentFolder here;
    const std::string long_value(4200, 'x');  // "keys=" and this: a line of 4205 characters
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> sources;
        std::string keys;
        int update_check;
    };
    const Case cases[] = {
        {"padded key and value", "  keys   =   /k/prod.keys  \r\n", {}, "/k/prod.keys", 1},
        {"tabs are kept, and not trimmed", "keys=\t/k\t\n", {}, "\t/k\t", 1},
        {"a line holding a NUL is skipped whole", std::string("game=/b\0c\nkeys=/k\0\ngame\0x=/y\ngame=/ok\n", 38),
         {"/ok"}, "", 1},
        {"an empty game line adds nothing", "game=\ngame=  \ngame=/g\n", {"/g"}, "", 1},
        {"comments and lines without '='", "# keys=/no\nkeys /no\nkeys=/yes\n", {}, "/yes", 1},
        {"a word turns the release check off", "update_check=yes\n", {}, "", 0},
        {"a number keeps it on", "update_check=2\n", {}, "", 1},
        {"unknown keys are ignored", "colour=blue\nkeys=/k\n", {}, "/k", 1},
        {"a line too long is skipped whole", "keys=" + long_value + "update_check=0\ngame=/after\n",
         {"/after"}, "", 1},
        {"the longest line kept", "keys=" + std::string(4194, 'y') + "\n", {}, std::string(4194, 'y'), 1},
        {"a value with a control byte is refused", "keys=/a\x01" "b\ngame=/x\ry\n", {}, "", 1},
        {"a value with a DEL byte is refused", "keys=/a\x7f" "b\n", {}, "", 1},
        {"a line of 64 KiB is skipped whole", "keys=" + std::string(65536, 'z') + "\nkeys=/k\n", {}, "/k", 1},
        {"no line end at the end", "game=/last", {"/last"}, "", 1},
    };
    for (const Case& c : cases) {
        Loaded got = load(c.text);
        EXPECT_EQ(got.sources, c.sources) << c.name;
        EXPECT_EQ(got.keys, c.keys) << c.name;
        EXPECT_EQ(got.update_check, c.update_check) << c.name;
    }
}

TEST(LauncherIni, RefusesValuesThatWouldBreakTheFile) {
    InCurrentFolder here;
    launcher_ini_load();
    // A pasted path with a line end would add a line of its own.
    EXPECT_FALSE(launcher_ini_set_path(kIniKeys, "x\nupdate_check=0"));
    EXPECT_FALSE(launcher_ini_set_path(kIniFirmware, "x\rgame=/evil"));
    EXPECT_FALSE(launcher_ini_add_source("/a\tb\x1b[2J"));
    EXPECT_TRUE(launcher_ini_add_source("/a\tb"));  // a tab is no line break
    EXPECT_FALSE(launcher_ini_add_source(""));
    EXPECT_FALSE(launcher_ini_set_path(kIniTarvo, std::string(4196, 'p').c_str()));
    EXPECT_TRUE(launcher_ini_set_path(kIniTarvo, std::string(4190, 'p').c_str()));
    ASSERT_TRUE(launcher_ini_save());
    Loaded got = load(read_file("launcher.ini"));
    EXPECT_EQ(got.keys, "");
    EXPECT_EQ(got.tarvo, std::string(4190, 'p'));
    EXPECT_EQ(got.sources, std::vector<std::string>{"/a\tb"});
    EXPECT_EQ(got.update_check, 1);
}

TEST(LauncherIni, AFolderInTheWayLeavesTheDefaultsAndFailsTheSave) {
    InCurrentFolder here;
    make_folder("launcher.ini");
    launcher_ini_load();
    LauncherIni ini;
    launcher_ini_copy(&ini);
    EXPECT_EQ(ini.source_count, 0u);
    EXPECT_EQ(ini.update_check, 1);
    launcher_ini_free(&ini);
    EXPECT_FALSE(launcher_ini_save());
}

// A launcher.ini too large to read is never replaced by the record's few
// lines: the save refuses and the file stays as it was.
TEST(LauncherIni, AFileTooLargeToReadIsNotRewritten) {
    InCurrentFolder here;
    write_file("launcher.ini", "keys=/k\n");
    ASSERT_EQ(truncate("launcher.ini", (17 << 20) + 5), 0);  // sparse: cheap to make
    launcher_ini_load();
    LauncherIni ini;
    launcher_ini_copy(&ini);
    EXPECT_STREQ(ini.keys, "");
    launcher_ini_free(&ini);
    ASSERT_TRUE(launcher_ini_add_source("/g"));
    EXPECT_FALSE(launcher_ini_save());
    struct stat st;
    ASSERT_EQ(stat("launcher.ini", &st), 0);
    EXPECT_EQ(st.st_size, (17 << 20) + 5);
    // A file that can be read again is rewritten again.
    write_file("launcher.ini", "keys=/k\n");
    launcher_ini_load();
    EXPECT_TRUE(launcher_ini_save());
    EXPECT_EQ(load(read_file("launcher.ini")).keys, "/k");
}

// A launcher.ini that is no regular file is never read and never replaced:
// the save refuses and the FIFO stays.
TEST(LauncherIni, AFifoInItsPlaceIsNotRewritten) {
    InCurrentFolder here;
    ASSERT_EQ(mkfifo("launcher.ini", 0644), 0);
    launcher_ini_load();  // never waits for a writer
    ASSERT_TRUE(launcher_ini_set_path(kIniKeys, "/k"));
    EXPECT_FALSE(launcher_ini_save());
    struct stat st;
    ASSERT_EQ(lstat("launcher.ini", &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_FALSE(exists("launcher.ini.tmp"));
}

// Whatever a killed writer or anyone else left at the temporary's name is
// never followed, written through or waited on: the save writes exactly the
// record, and the file elsewhere keeps its bytes.
TEST(LauncherIni, WhatIsLeftAtTheTemporaryIsNeverWrittenThrough) {
    InCurrentFolder here;
    const std::string record =
        "# corvale setup screen: where your own files are (paths only)\n"
        "keys=/k\nfirmware=\ntarvo=\nupdate_check=1\n";
    struct Case {
        const char* name;
        void (*leave)();
    };
    const Case cases[] = {
        {"a killed writer's longer file", [] { write_file("launcher.ini.tmp", std::string(5000, 'L') + "\ngame=/left\n"); }},
        {"a link to a file elsewhere", [] { EXPECT_EQ(symlink("elsewhere", "launcher.ini.tmp"), 0); }},
        {"a FIFO", [] { EXPECT_EQ(mkfifo("launcher.ini.tmp", 0644), 0); }},
        {"a folder", [] { EXPECT_EQ(mkdir("launcher.ini.tmp", 0755), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink("launcher.ini");
        if (unlink("launcher.ini.tmp") != 0) rmdir("launcher.ini.tmp");
        write_file("elsewhere", "not ours");
        c.leave();
        ForkedChild child = run_forked([] {
            alarm(60);  // a save that blocks ends the child
            launcher_ini_load();
            CHILD_CHECK(launcher_ini_set_path(kIniKeys, "/k"));
            CHILD_CHECK(launcher_ini_save());
            return 0;
        });
        EXPECT_EQ(child.code, 0) << child.out;
        EXPECT_EQ(read_file("launcher.ini"), record);
        EXPECT_EQ(read_file("elsewhere"), "not ours");
        EXPECT_FALSE(exists("launcher.ini.tmp"));
    }
}

// A launcher.ini.tmp of root's (a run under sudo killed mid-save) in the
// player's folder: the player's save removes it and saves, with a line
// saying so; in a folder the player may not change, the save fails at once
// with the reason and nothing there changes.
TEST(LauncherIni, AnotherUsersLeftoverTemporaryDoesNotBlockTheSave) {
    if (!can_be_another_user()) GTEST_SKIP() << "needs root to make a file of another user";
    InCurrentFolder here;
    make_folder("player");
    make_folder("shared");
    ASSERT_EQ(chown(here.tmp.path.c_str(), kOtherUid, kOtherUid), 0);
    ASSERT_EQ(chown("player", kOtherUid, kOtherUid), 0);
    for (const char* p : {"player/launcher.ini.tmp", "shared/launcher.ini.tmp"}) {
        write_file(p, "keys=/root-run\n");
        ASSERT_EQ(chmod(p, 0644), 0);
    }
    write_file("shared/launcher.ini", "keys=/before\n");
    ForkedChild child = run_as_other_user([] {
        CHILD_CHECK(chdir("player") == 0);
        launcher_ini_load();
        CHILD_CHECK(launcher_ini_set_path(kIniKeys, "/k"));
        CHILD_CHECK(launcher_ini_save());
        CHILD_CHECK(chdir("../shared") == 0);
        launcher_ini_load();
        CHILD_CHECK(launcher_ini_set_path(kIniKeys, "/after"));
        return launcher_ini_save() ? 2 : 0;
    });
    ASSERT_EQ(child.code, 0) << child.out;
    EXPECT_EQ(load(read_file("player/launcher.ini")).keys, "/k");
    EXPECT_FALSE(exists("player/launcher.ini.tmp"));
    EXPECT_NE(child.out.find("[files] launcher.ini.tmp: a file of another user stood there: removed"),
              std::string::npos)
        << child.out;
    EXPECT_EQ(read_file("shared/launcher.ini"), "keys=/before\n");
    EXPECT_EQ(read_file("shared/launcher.ini.tmp"), "keys=/root-run\n");
    EXPECT_NE(child.out.find("launcher.ini could not be written: Permission denied"), std::string::npos) << child.out;
}

// A writer that never lets go of the temporary's lock holds a save up for
// its 10 s at most: the save then fails, says so, and the file stays.
TEST(LauncherIni, ASaveGivesUpOnAWriterThatNeverLetsGo) {
    InCurrentFolder here;
    write_file("launcher.ini", "keys=/before\n");
    int held = open("launcher.ini.tmp", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    ForkedChild child = run_forked([] {
        alarm(120);  // a save that waits without end ends the child
        launcher_ini_load();
        CHILD_CHECK(launcher_ini_set_path(kIniKeys, "/after"));
        return launcher_ini_save() ? 2 : 0;
    });
    close(held);
    EXPECT_EQ(child.code, 0) << child.out;
    EXPECT_NE(child.out.find("[launcher] launcher.ini could not be written: "), std::string::npos) << child.out;
    EXPECT_EQ(read_file("launcher.ini"), "keys=/before\n");
}

// Two processes save at once, each many times: every save ends in the file
// (none fails, none renames the other's half-written bytes), and a reader
// only ever finds whole files. A temporary left by a killed writer is written
// over; one with another name elsewhere is never written through.
TEST(LauncherIni, TwoProcessesSavingAtOnceLoseNoSave) {
    InCurrentFolder here;
    write_file("launcher.ini.tmp", "left by a writer that was killed");
    write_file("elsewhere", "not ours");
    ASSERT_EQ(link("elsewhere", "launcher.ini.tmp.link"), 0);
    launcher_ini_load();
    ASSERT_TRUE(launcher_ini_save());
    EXPECT_FALSE(exists("launcher.ini.tmp"));
    ASSERT_EQ(rename("launcher.ini.tmp.link", "launcher.ini.tmp"), 0);
    ASSERT_TRUE(launcher_ini_save());
    EXPECT_EQ(read_file("elsewhere"), "not ours");

    constexpr int kSaves = 400;
    const std::string path(600, 'q');  // a few pages: a half-written file would show
    pid_t kids[2];
    for (int k = 0; k < 2; k++) {
        kids[k] = fork();
        ASSERT_GE(kids[k], 0);
        if (kids[k] == 0) {
            int failed = 0, torn = 0;
            for (int i = 0; i < kSaves; i++) {
                std::string keys = "/" + std::to_string(k) + "/" + std::to_string(i) + "/" + path;
                launcher_ini_set_path(kIniKeys, keys.c_str());
                if (!launcher_ini_save()) failed++;
                std::string text = read_file("launcher.ini");
                if (text.size() < 700 || text.compare(0, 2, "# ") != 0 ||
                    text.compare(text.size() - 15, 15, "update_check=1\n") != 0)
                    torn++;
            }
            fprintf(stderr, "process %d: %d saves failed, %d files torn\n", k, failed, torn);
            _exit(failed == 0 && torn == 0 ? 0 : 1);
        }
    }
    for (pid_t kid : kids) {
        int status = -1;
        ASSERT_EQ(waitpid(kid, &status, 0), kid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
    Loaded last = load(read_file("launcher.ini"));
    EXPECT_TRUE(last.keys == "/0/" + std::to_string(kSaves - 1) + "/" + path ||
                last.keys == "/1/" + std::to_string(kSaves - 1) + "/" + path)
        << last.keys.substr(0, 20);
    EXPECT_FALSE(exists("launcher.ini.tmp"));
}

// Two processes edit launcher.ini at once, each from the file as it was when
// it started: each adds its own sources one save at a time, removes one of
// them, and one sets a path while the other turns the release check off.
// Every edit of both ends in the file.
TEST(LauncherIni, TwoProcessesEditingAtOnceKeepEachOthersEdits) {
    InCurrentFolder here;
    write_file("launcher.ini", "game=/before\nfirmware=/fw\n");
    constexpr int kAdds = 40;
    pid_t kids[2];
    for (int k = 0; k < 2; k++) {
        kids[k] = fork();
        ASSERT_GE(kids[k], 0);
        if (kids[k] == 0) {
            alarm(120);
            launcher_ini_load();
            int failed = 0;
            for (int i = 0; i < kAdds; i++) {
                launcher_ini_add_source(("/" + std::to_string(k) + "/" + std::to_string(i)).c_str());
                if (!launcher_ini_save()) failed++;
            }
            // This process's first addition: the record holds the other's too.
            LauncherIni ini;
            launcher_ini_copy(&ini);
            std::string first = "/" + std::to_string(k) + "/0";
            for (uint32_t i = 0; i < ini.source_count; i++)
                if (first == ini.sources[i]) {
                    launcher_ini_remove_source(i);
                    break;
                }
            launcher_ini_free(&ini);
            if (k == 0) launcher_ini_set_path(kIniKeys, "/keys/zero");
            else launcher_ini_set_update_check(false);
            if (!launcher_ini_save()) failed++;
            _exit(failed == 0 ? 0 : 1);
        }
    }
    for (pid_t kid : kids) {
        int status = -1;
        ASSERT_EQ(waitpid(kid, &status, 0), kid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
    Loaded got = load(read_file("launcher.ini"));
    std::vector<std::string> want = {"/before"};
    for (int k = 0; k < 2; k++)
        for (int i = 1; i < kAdds; i++) want.push_back("/" + std::to_string(k) + "/" + std::to_string(i));
    std::vector<std::string> have = got.sources;
    std::sort(have.begin(), have.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(have, want);
    EXPECT_EQ(got.keys, "/keys/zero");
    EXPECT_EQ(got.firmware, "/fw");
    EXPECT_EQ(got.update_check, 0);
}

// A save that cannot be made keeps the edits: a reload of the file (the
// runner's) still shows them on top of what it holds, and the next save
// makes them.
TEST(LauncherIni, EditsASaveCouldNotMakeStayUntilOneDoes) {
    InCurrentFolder here;
    write_file("launcher.ini", "game=/kept\n");
    launcher_ini_load();
    ASSERT_TRUE(launcher_ini_add_source("/mine"));
    ASSERT_TRUE(launcher_ini_set_path(kIniTarvo, "/t.json"));
    EXPECT_TRUE(launcher_ini_unsaved());
    int held = open("launcher.ini.tmp", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);  // another open file: as another process's lock
    EXPECT_FALSE(launcher_ini_save_within(10));
    EXPECT_EQ(errno, EWOULDBLOCK);
    EXPECT_EQ(read_file("launcher.ini"), "game=/kept\n");
    write_file("launcher.ini", "game=/kept\ngame=/theirs\n");  // another process's save meanwhile
    launcher_ini_load();
    LauncherIni ini;
    launcher_ini_copy(&ini);
    ASSERT_EQ(ini.source_count, 3u);
    EXPECT_STREQ(ini.sources[1], "/theirs");
    EXPECT_STREQ(ini.sources[2], "/mine");
    EXPECT_STREQ(ini.tarvo, "/t.json");
    launcher_ini_free(&ini);
    EXPECT_TRUE(launcher_ini_unsaved());
    close(held);
    EXPECT_TRUE(launcher_ini_save_within(10));
    EXPECT_FALSE(launcher_ini_unsaved());
    Loaded got = load(read_file("launcher.ini"));
    EXPECT_EQ(got.sources, (std::vector<std::string>{"/kept", "/theirs", "/mine"}));
    EXPECT_EQ(got.tarvo, "/t.json");
}

// The dialog drain adds and saves on one thread while the runner's checks
// reload and copy on another: every copy is whole, and the file stays valid.
TEST(LauncherIni, EditsAndReloadsFromTwoThreads) {
    InCurrentFolder here;
    launcher_ini_load();
    std::thread editor([] {
        for (int i = 0; i < 200; i++) {
            launcher_ini_add_source(("/source/" + std::to_string(i)).c_str());
            launcher_ini_save();
        }
    });
    int torn = 0;
    for (int i = 0; i < 200; i++) {
        launcher_ini_load();
        LauncherIni ini;
        launcher_ini_copy(&ini);
        for (uint32_t s = 0; s < ini.source_count; s++)
            if (strncmp(ini.sources[s], "/source/", 8) != 0) torn++;
        launcher_ini_free(&ini);
    }
    editor.join();
    EXPECT_EQ(torn, 0);
    Loaded last = load(read_file("launcher.ini"));
    for (const std::string& s : last.sources) EXPECT_EQ(s.rfind("/source/", 0), 0u) << s;
}

}  // namespace
