// The installed-mods table on real folders: mods.ini and mod.info read and
// written, hostile lines and linked folders kept away from deletes, the crash
// guard across two processes, and removals and replacements that wait for the
// next boot while the running one may still read a mod's files.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mods/usermods.h"
#include "platform/plat.h"
#include "support/in_the_way.h"
#include "support/test_child.h"
#include "support/test_files.h"

namespace {

// Each test works in a folder of its own as the data folder.
struct DataFolder {
    TempDir dir;
    std::string old;
    DataFolder() {
        char buf[4096];
        old = getcwd(buf, sizeof buf) ? buf : "/";
        EXPECT_EQ(chdir(dir.path.c_str()), 0);
    }
    ~DataFolder() { EXPECT_EQ(chdir(old.c_str()), 0); }
};

std::vector<std::string> table() {
    std::vector<std::string> out;
    for (int32_t i = 0; i < usermods_count(); i++) {
        UserMod m;
        EXPECT_TRUE(usermods_get(i, &m));
        out.push_back(std::string(m.folder) + (m.on ? "=1" : "=0"));
    }
    return out;
}

int32_t index_of(const char* folder) {
    for (int32_t i = 0; i < usermods_count(); i++) {
        UserMod m;
        usermods_get(i, &m);
        if (!strcmp(m.folder, folder)) return i;
    }
    return -1;
}

// The table is read once per program start (the crash guard looks at its
// file then) and a boot's applied set lives as long as the program: a test
// about what a new start sees runs in a fresh copy of this program of its
// own, whatever ran before it in this one. True in the test program, which
// then only checks the copy's result; false in the copy, which runs the test.
bool ran_in_fresh_program() {
    if (getenv("USERMODS_TEST_FRESH")) return false;
    const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string("--gtest_filter=") + t->test_suite_name() + "." + t->name();
    setenv("USERMODS_TEST_FRESH", "1", 1);
    ProgramResult r = run_program({"/proc/self/exe", filter});
    unsetenv("USERMODS_TEST_FRESH");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test."), std::string::npos) << r.out;
    return true;
}

const char* kHeader =
    "# The installed mods, in order (a later one's files win); 1 = on. The Mods tab writes this.\n";

TEST(UserMods, FolderNameRules) {
    struct Case {
        std::string name;
        bool ok;
    } cases[] = {
        {"gb123-cool-mod-2", true}, {"My Mod (v2)", true},   {"", false},          {".hidden", false},
        {"..", false},              {"a..b", false},         {"a/b", false},       {"a\\b", false},
        {"tab\there", false},       {"del\x7f", false},      {std::string(95, 'm'), true},
        {std::string(96, 'm'), false},
    };
    for (const auto& c : cases) EXPECT_EQ(usermods_folder_ok(c.name.c_str()), c.ok) << c.name;
}

// mods.ini order and state, folders on disk added off and sorted, and lines
// naming anything but a plain folder under mods/ dropped: removing every mod
// afterwards deletes nothing outside.
TEST(UserMods, ModsIniTableAndHostileLines) {
    DataFolder d;
    for (const char* f : {"a", "b", "c"}) make_folder("mods/" + std::string(f) + "/romfs");
    write_file("outside/keep.txt", "keep");
    write_file("mods/a/inner/keep.txt", "keep");
    make_folder("victim");
    write_file("victim/keep.txt", "keep");
    ASSERT_EQ(symlink((d.dir.path + "/victim").c_str(), "mods/linked"), 0);
    std::string long_name(200, 'x');
    make_folder("mods/" + long_name.substr(0, 95));  // the cut name exists: a cut would match it
    write_file("mods/plainfile", "not a folder");
    write_file("mods/mods.ini", "b=1\n#a=1\na=0\n../outside=1\na/inner=1\n" + long_name +
                                    "=1\nlinked=1\n.hidden=1\nb=0\nnoequals\n" + std::string(600, 'y') + "c=1\n");
    usermods_reload();
    std::vector<std::string> want = {"b=1", "a=0", "c=0", long_name.substr(0, 95) + "=0"};
    EXPECT_EQ(table(), want);
    EXPECT_EQ(read_file("mods/mods.ini"),
              std::string(kHeader) + "b=1\na=0\nc=0\n" + long_name.substr(0, 95) + "=0\n");
    while (usermods_count() > 0) usermods_remove(0);
    EXPECT_EQ(read_file("outside/keep.txt"), "keep");
    EXPECT_EQ(read_file("victim/keep.txt"), "keep");
    EXPECT_TRUE(exists("mods/linked"));
    EXPECT_FALSE(exists("mods/a"));
    EXPECT_EQ(read_file("mods/mods.ini"), kHeader);
}

// Whatever stands at the temporaries of mods.ini and of the crash record
// (the fatal path's write) is replaced, never waited on or written through:
// the boot that finds a new mod folder and the crash record both end.
TEST(UserMods, WhatStandsAtItsTemporariesNeverHoldsItUp) {
    DataFolder d;
    make_folder("mods/a/romfs");
    make_folder("mods/b/romfs");
    for (const char* name : {"mods/mods.ini.tmp", "mods/.crashed.tmp"}) {
        for (const InTheWay& c : kInTheWay) {
            SCOPED_TRACE(std::string(name) + ": " + c.what);
            write_file("mods/mods.ini", "a=1\n");  // b is new
            unlink("mods/.crashed");
            put_in_the_way(c, name, "outside");
            ForkedChild child = run_bounded([] {
                usermods_reload();
                char list[64];
                usermods_romfs_list(list, sizeof list);
                usermods_write_crashed();
                return 0;
            });
            EXPECT_EQ(child.code, 0) << child.out;
            expect_not_written_through(c, name, "outside");
            // (A folder at mods.ini.tmp was listed as a mod before it was removed.)
            EXPECT_EQ(read_file("mods/mods.ini").rfind(std::string(kHeader) + "a=1\nb=0\n", 0), 0u);
            EXPECT_EQ(read_file("mods/.crashed"), "a\n");
            EXPECT_FALSE(exists(name));
        }
    }
}

TEST(UserMods, ModInfoFields) {
    DataFolder d;
    struct Case {
        std::string lines;
        const char* name;
        const char* license;
        const char* description;
        int32_t site_id;
    } cases[] = {
        {"license=<b>CC</b> BY\ndescription=a\\nb\n", "m", "CC BY", "a\nb", 0},
        {"name=\nauthor=x\n", "m", "", "", 0},
        {"name=First\nname=Second\ngamebanana=77\r\n", "Second", "", "", 77},
        {"description=back\\slash\nnoequals\nunknown=1\n", "m", "", "back\\slash", 0},
        {"name=" + std::string(3000, 'z') + "\nname=Short\n", "Short", "", "", 0},
    };
    for (const auto& c : cases) {
        plat_remove_tree("mods");
        write_file("mods/m/mod.info", c.lines);
        usermods_reload();
        UserMod m;
        ASSERT_TRUE(usermods_get(0, &m));
        EXPECT_STREQ(m.info.name, c.name) << c.lines;
        EXPECT_STREQ(m.info.license, c.license) << c.lines;
        EXPECT_STREQ(m.info.description, c.description) << c.lines;
        EXPECT_EQ(m.info.site_id, c.site_id) << c.lines;
    }
    // Written and read back: line breaks survive, carriage returns do not.
    ModInfo in = {};
    strcpy(in.name, "Cool Mod! 2");
    strcpy(in.author, "someone");
    strcpy(in.description, "line one\r\nline two");
    in.site_id = 123;
    make_folder("mods/w");
    ASSERT_TRUE(usermods_write_info("mods/w", &in, "Red"));
    EXPECT_EQ(read_file("mods/w/mod.info"),
              "name=Cool Mod! 2 (Red)\nauthor=someone\ndescription=line one\\nline two\ngamebanana=123\n");
    usermods_reload();
    UserMod m;
    ASSERT_TRUE(usermods_get(index_of("w"), &m));
    EXPECT_STREQ(m.info.description, "line one\nline two");
    EXPECT_EQ(m.info.site_id, 123);
    EXPECT_FALSE(exists("mods/w/mod.info.tmp"));
}

TEST(UserMods, OnOffConflictsAndMoves) {
    DataFolder d;
    write_file("mods/a/romfs/Layout/x.szs", "a");
    write_file("mods/b/romfs/Layout/x.szs", "b");
    write_file("mods/c/romfs/Other/y.szs", "c");
    write_file("mods/a/mod.info", "name=Mod A\n");
    usermods_reload();
    ASSERT_EQ(table(), (std::vector<std::string>{"a=0", "b=0", "c=0"}));
    char text[200];
    usermods_set_on(0, 1, text, sizeof text);
    EXPECT_STREQ(text, "");
    usermods_set_on(2, 1, text, sizeof text);
    usermods_set_on(1, 1, text, sizeof text);
    EXPECT_STREQ(text, "Mod A");
    EXPECT_EQ(table(), (std::vector<std::string>{"a=0", "b=1", "c=1"}));
    EXPECT_EQ(usermods_conflicts(0, text, sizeof text), 1);
    EXPECT_STREQ(text, "b");
    EXPECT_EQ(usermods_conflicts(2, text, sizeof text), 0);

    struct stat before, after;
    ASSERT_EQ(stat("mods/mods.ini", &before), 0);
    usermods_move(0, -1);
    usermods_move(2, 1);
    ASSERT_EQ(stat("mods/mods.ini", &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);  // not rewritten
    usermods_move(2, -1);
    EXPECT_EQ(table(), (std::vector<std::string>{"a=0", "c=1", "b=1"}));
    EXPECT_EQ(read_file("mods/mods.ini"), std::string(kHeader) + "a=0\nc=1\nb=1\n");
}

// The applied set of a boot: the overlay lines, the change test (a same-size
// edit counts), and what a crash records for the next start.
TEST(UserMods, AppliedSetChangesAndCrashGuard) {
    if (ran_in_fresh_program()) return;
    DataFolder d;
    write_file("mods/a/romfs/f.bin", "aaaa");
    write_file("mods/b/romfs/g.bin", "bb");
    make_folder("mods/c");  // no romfs: listed, changes nothing
    write_file("mods/b/mod.info", "name=Mod B\n");
    write_file("mods/mods.ini", "a=1\nb=1\nc=1\n");
    pid_t pid = fork();
    if (pid == 0) {
        // The run that dies.
        char list[256];
        uint64_t n = usermods_romfs_list(list, sizeof list);
        bool ok = n == strlen(list) && !strcmp(list, "mods/a/romfs\nmods/b/romfs\n") && !usermods_changed() &&
                  usermods_applied("a") && !usermods_applied("c");
        usermods_set_on(0, 0, nullptr, 0);
        ok = ok && usermods_changed();
        usermods_set_on(0, 1, nullptr, 0);
        ok = ok && !usermods_changed();
        usermods_write_crashed();
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file("mods/.crashed"), "a\nb\n");
    // The next start.
    EXPECT_STREQ(usermods_crash_disabled(), "a, Mod B");
    EXPECT_FALSE(exists("mods/.crashed"));
    EXPECT_EQ(table(), (std::vector<std::string>{"a=0", "b=0", "c=1"}));
    usermods_set_on(0, 1, nullptr, 0);
    char list[64];
    usermods_romfs_list(list, sizeof list);
    EXPECT_STREQ(list, "mods/a/romfs\n");
    EXPECT_FALSE(usermods_changed());
    // Same size, new bytes: seen once the table is read again.
    struct timespec later[2] = {{0, UTIME_OMIT}, {2000000000, 0}};
    write_file("mods/a/romfs/f.bin", "AAAA");
    ASSERT_EQ(utimensat(AT_FDCWD, "mods/a/romfs/f.bin", later, 0), 0);
    usermods_reload();
    EXPECT_TRUE(usermods_changed());
    // A list too small for a line stops there but still records every mod applied.
    usermods_set_on(1, 1, nullptr, 0);
    usermods_romfs_list(list, 20);
    EXPECT_STREQ(list, "mods/a/romfs\n");
    EXPECT_TRUE(usermods_applied("b"));
    char path[128];
    ASSERT_TRUE(usermods_find_file("g.bin", path, sizeof path));
    EXPECT_STREQ(path, "mods/b/romfs/g.bin");
    EXPECT_FALSE(usermods_find_file("missing.bin", path, sizeof path));
}

// Folders the running boot applied stay until the next boot; others go now. A
// failed replacement keeps the old folder.
TEST(UserMods, RemovalAndReplacementWaitForTheNextBoot) {
    if (ran_in_fresh_program()) return;
    DataFolder d;
    write_file("mods/live/romfs/f.bin", "old");
    write_file("mods/idle/romfs/f.bin", "old idle");
    write_file("mods/mods.ini", "live=1\nidle=0\n");
    char list[256];
    usermods_romfs_list(list, sizeof list);
    ASSERT_STREQ(list, "mods/live/romfs\n");

    // A new version of each.
    write_file("mods/.download/new-live/romfs/f.bin", "new");
    write_file("mods/.download/new-idle/romfs/f.bin", "new idle");
    ASSERT_TRUE(usermods_place("mods/.download/new-live", "live"));
    ASSERT_TRUE(usermods_place("mods/.download/new-idle", "idle"));
    EXPECT_EQ(read_file("mods/live/romfs/f.bin"), "old");  // this boot may still read it
    EXPECT_EQ(read_file("mods/idle/romfs/f.bin"), "new idle");
    EXPECT_FALSE(usermods_place("mods/.download/missing", "idle"));
    EXPECT_EQ(read_file("mods/idle/romfs/f.bin"), "new idle");
    EXPECT_FALSE(usermods_place("mods/.download/new-live", "../escape"));

    // Removing both: the idle one goes now, the live one stays on disk but
    // leaves the table, also across a reload.
    EXPECT_TRUE(usermods_remove(index_of("idle")));
    EXPECT_FALSE(exists("mods/idle"));
    EXPECT_TRUE(usermods_remove(index_of("live")));
    EXPECT_EQ(read_file("mods/live/romfs/f.bin"), "old");
    usermods_reload();
    EXPECT_EQ(usermods_count(), 0);

    // The next boot deletes it; the replacement that waited went with the removal.
    usermods_romfs_list(list, sizeof list);
    EXPECT_STREQ(list, "");
    EXPECT_FALSE(exists("mods/live"));
    EXPECT_FALSE(exists("mods/.next"));

    // A replacement alone is put in at the next boot, keeping on/off state.
    write_file("mods/keep/romfs/f.bin", "v1");
    usermods_reload();
    usermods_set_on(index_of("keep"), 1, nullptr, 0);
    usermods_romfs_list(list, sizeof list);
    write_file("mods/.download/v2/romfs/f.bin", "v2");
    ASSERT_TRUE(usermods_place("mods/.download/v2", "keep"));
    EXPECT_EQ(read_file("mods/keep/romfs/f.bin"), "v1");
    usermods_romfs_list(list, sizeof list);
    EXPECT_STREQ(list, "mods/keep/romfs\n");
    EXPECT_EQ(read_file("mods/keep/romfs/f.bin"), "v2");
    EXPECT_FALSE(exists("mods/.next"));
}

}  // namespace
