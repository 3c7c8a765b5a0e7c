// The data folder: its three sources and write test run in a copy of this
// program placed in a temporary folder (the program folder is part of the
// choice); resource_find and game_file_delete on real files and links.
#include "config/data_root.h"

#include <gtest/gtest.h>

#include <climits>
#include <dirent.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "loader/game_library.h"
#include "support/in_the_way.h"
#include "support/test_files.h"

namespace {

// ---- The child side: a copy of this program started with CORVALE_PATHS_CHILD set ----
//
// It runs data_root_init and prints what it found on standard output:
//   data=<data folder> dev=<0|1> cwd=<current folder>
//   find <shipped>|<dev> -> <path or "no">      for each query in CORVALE_PATHS_FIND
//   candidate <path>                            for the game library's candidates
std::string opt(const char* s) { return strcmp(s, "-") == 0 ? std::string() : s; }

// Runs before main in every start of this program, the gtest run included, and returns at once
// unless CORVALE_PATHS_CHILD is set. When it is set, this function answers for the whole process
// and ends it, so gtest's main never runs in the child.
__attribute__((constructor)) void paths_child_main() {
    if (!getenv("CORVALE_PATHS_CHILD")) return;
    // Everything printed below is read after data_root_init. The tests expect cwd to equal the
    // data folder, so the init also changes the current folder.
    data_root_init();
    char cwd[PATH_MAX];
    // The tests compare this first line exactly. A failed getcwd prints "?" so that the line is
    // still written.
    printf("data=%s dev=%d cwd=%s\n", data_root_path(), data_root_is_dev_layout() ? 1 : 0,
           getcwd(cwd, sizeof cwd) ? cwd : "?");
    if (const char* finds = getenv("CORVALE_PATHS_FIND")) {
        std::string all = finds;
        size_t pos = 0;
        // The queries are separated by ';' and each is split at '|'. For example,
        // "res.txt|tool;-|tool" gives shipped "res.txt" with dev "tool", then shipped "-" with dev
        // "tool".
        while (pos < all.size()) {
            size_t end = all.find(';', pos);
            if (end == std::string::npos) end = all.size();
            std::string q = all.substr(pos, end - pos);
            pos = end + 1;
            size_t bar = q.find('|');
            // opt turns "-" into an empty string, which is then passed as nullptr. This lets a
            // test ask with no shipped name or with no dev name.
            std::string shipped = opt(q.substr(0, bar).c_str()), dev = opt(q.substr(bar + 1).c_str());
            char out[PATH_MAX];
            bool found = resource_find(shipped.empty() ? nullptr : shipped.c_str(),
                                       dev.empty() ? nullptr : dev.c_str(), out, sizeof out);
            // The query is echoed as written, "-" included, so the expected lines can be built
            // from the query text.
            printf("find %s -> %s\n", q.c_str(), found ? out : "no");
        }
    }
    if (const char* game = getenv("CORVALE_PATHS_GAME_DIR")) {
        // There are three slots, and n tells how many gamelib_candidates filled. Only those are
        // printed, in order.
        char cands[3][GAMELIB_PATH_MAX];
        int n = gamelib_candidates(game, cands);
        for (int i = 0; i < n; i++) printf("candidate %s\n", cands[i]);
    }
    // _exit does not flush stdio buffers, so the output is flushed first. Without this flush the
    // parent would read nothing.
    fflush(stdout);
    // _exit ends the child here, so no gtest main, test or static destructor runs in it.
    _exit(0);
}

// ---- The parent side ----

void make_dir(const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0755), 0) << p; }

// This test program at <dir>/prog/bin/corvale-runtime.
std::string copy_program(const TempDir& dir) {
    // Each test gets its own copy of the program because the program's folder takes part in the
    // choice of data folder and in resource_find's places.
    std::string to = dir / "prog/bin/corvale-runtime";
    make_folder(dir / "prog/bin");
    place_program(to);
    return to;
}

// code is the exit status, or 128 plus the signal number when the child was killed by a signal.
struct ProgramRun {
    int code;
    std::string out, err;
};

// Reads until end of file, which comes only when every write end of the pipe is closed, and then
// closes the read end.
std::string drain(int fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, (size_t)n);
    close(fd);
    return s;
}

// Starts the program copy in folder cwd with extra environment settings
// ("NAME=value"; "NAME=" alone removes NAME).
ProgramRun run_program(const std::string& program, const std::string& cwd, const std::vector<std::string>& env) {
    int out[2], err[2];
    // If a pipe cannot be made, the result is code -1 with no output, which no expected exit code
    // matches.
    if (pipe(out) != 0 || pipe(err) != 0) return ProgramRun{-1, "", ""};
    pid_t pid = fork();
    if (pid == 0) {
        // From here on, whatever the child prints on stdout and stderr reaches the parent's pipes.
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        close(out[0]);
        close(err[0]);
        // The parent's own settings are cleared so that they cannot pick the data folder or the
        // game library for the child.
        unsetenv("QUINTREL_DATA_ROOT");
        unsetenv("QUINTREL_GAME_LIB");
        unsetenv("CI");
        setenv("CI", "1", 1);  // never a dialog
        setenv("CORVALE_PATHS_CHILD", "1", 1);
        // The test's settings are applied after the defaults, so they win. "QUINTREL_DATA_ROOT="
        // has '=' as its last character (eq + 1 == size) and removes the name.
        // "QUINTREL_DATA_ROOT=/x" sets it.
        for (const std::string& e : env) {
            size_t eq = e.find('=');
            if (eq + 1 == e.size()) unsetenv(e.substr(0, eq).c_str());
            else setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
        }
        // Exit codes 97 and 98 mark a failed chdir and a failed exec, so they cannot be confused
        // with the program's own codes 0 and 1.
        if (chdir(cwd.c_str()) != 0) _exit(97);
        alarm(60);  // kept across the exec: a start that hangs ends
        // Only argv[0] is passed. It is the constructor above, through CORVALE_PATHS_CHILD, that
        // turns the new program into the child side.
        execl(program.c_str(), program.c_str(), (char*)nullptr);
        _exit(98);
    }
    // The parent closes its copies of the write ends. Otherwise drain would never see end of file
    // and would wait forever.
    close(out[1]);
    close(err[1]);
    ProgramRun r;
    r.out = drain(out[0]);
    r.err = drain(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // For example, a child ended by the alarm's SIGALRM gives 128 plus that signal's number, which
    // is never 0 or 1.
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

// This is the tail of the fatal message that follows the folder path. The unusable-folder test
// looks for the path and this tail together on stderr.
const char* kWriteFailure =
    "\n\nIt keeps game files, saves and settings next to the program. Move the \"corvale\" folder "
    "somewhere you can write to (e.g. Documents or Desktop, not Program Files) and start it again.\n";

}  // namespace

// a/b/c does not exist yet, and the init must make all three levels. It then moves into the
// folder, logs it on stderr, and leaves no .write_test probe behind.
TEST(DataRoot, EnvironmentFolderIsCreatedThreeLevelsDeep) {
    TempDir dir;
    std::string prog = copy_program(dir);
    make_dir(dir / "start");
    make_dir(dir / "start/extracted");  // the environment wins over the developer layout
    std::string want = dir / "a/b/c";
    ProgramRun r = run_program(prog, dir / "start", {"QUINTREL_DATA_ROOT=" + want});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "data=" + want + " dev=0 cwd=" + want + "\n");
    EXPECT_NE(r.err.find("[paths] data: " + want + "\n"), std::string::npos) << r.err;
    EXPECT_FALSE(exists(want + "/.write_test"));
}

// Whatever stands at the write test's probe is replaced, never waited on or
// written through: the start goes on in the folder.
TEST(DataRoot, WhatStandsAtTheWriteProbeNeverHoldsTheStartUp) {
    // Each kInTheWay case is put at the probe's name in turn. The start must still end with code 0
    // in the folder, must not write through to dir/outside, and must leave no probe.
    TempDir dir;
    std::string prog = copy_program(dir);
    std::string want = dir / "data", probe = want + "/.write_test";
    for (const InTheWay& c : kInTheWay) {
        SCOPED_TRACE(c.what);
        put_in_the_way(c, probe, dir / "outside");
        ProgramRun r = run_program(prog, dir.path, {"QUINTREL_DATA_ROOT=" + want});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, "data=" + want + " dev=0 cwd=" + want + "\n") << r.err;
        expect_not_written_through(c, probe, dir / "outside");
        EXPECT_FALSE(exists(probe));
    }
}

// A folder with things in it at the probe's name cannot be removed, but says
// nothing about the data folder: the start goes on, the folder keeps what it
// holds, and no other probe is left behind.
TEST(DataRoot, AFolderWithThingsInItAtTheProbeNeverStopsTheStart) {
    // This folder is not empty, so it cannot be removed, and no write failure may be reported.
    TempDir dir;
    std::string prog = copy_program(dir);
    std::string want = dir / "data";
    write_file(want + "/.write_test/kept", "kept");
    ProgramRun r = run_program(prog, dir.path, {"QUINTREL_DATA_ROOT=" + want});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "data=" + want + " dev=0 cwd=" + want + "\n") << r.err;
    EXPECT_EQ(r.err.find("can't write"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(want + "/.write_test/kept"), "kept");
    // After the start, the data folder must hold .write_test and nothing else. A probe made under
    // another name and left behind would show up in this list.
    std::vector<std::string> names;
    if (DIR* d = opendir(want.c_str())) {
        while (dirent* e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
        closedir(d);
    }
    EXPECT_EQ(names, std::vector<std::string>{".write_test"});
}

// With QUINTREL_DATA_ROOT removed and an extracted folder in the start folder, the start folder
// becomes the data folder and dev is 1.
TEST(DataRoot, StartFolderWithExtractedIsTheDeveloperLayout) {
    TempDir dir;
    std::string prog = copy_program(dir);
    make_dir(dir / "start");
    make_dir(dir / "start/extracted");
    ProgramRun r = run_program(prog, dir / "start", {"QUINTREL_DATA_ROOT="});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "data=" + (dir / "start") + " dev=1 cwd=" + (dir / "start") + "\n");
}

// Here extracted is a plain file. It does not count as the developer layout, so the data folder
// falls back to the program's folder, dir/prog/bin.
TEST(DataRoot, OtherwiseTheProgramFolder) {
    TempDir dir;
    std::string prog = copy_program(dir);
    make_dir(dir / "start");
    write_file(dir / "start/extracted", "a file, not a folder");
    ProgramRun r = run_program(prog, dir / "start", {"QUINTREL_DATA_ROOT="});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "data=" + (dir / "prog/bin") + " dev=0 cwd=" + (dir / "prog/bin") + "\n");
}

// Both roots must end the program with code 1 before anything reaches stdout. /proc/self exists
// but takes no new files. plain/data passes through a regular file.
TEST(DataRoot, UnusableFolderEndsTheProgramWithTheMessage) {
    TempDir dir;
    std::string prog = copy_program(dir);
    write_file(dir / "plain", "x");
    // An existing folder nobody can create files in, and a path through a file.
    const std::string cases[] = {"/proc/self", dir / "plain/data"};
    for (const std::string& root : cases) {
        ProgramRun r = run_program(prog, dir.path, {"QUINTREL_DATA_ROOT=" + root});
        EXPECT_EQ(r.code, 1) << root;
        EXPECT_EQ(r.out, "") << root;
        EXPECT_NE(r.err.find("corvale can't write to its folder:\n" + root + kWriteFailure), std::string::npos)
            << r.err;
    }
}

// The root is built from dir.path plus pieces of "/" and 99 'd's, each 100 bytes, until it passes
// 1100 bytes. It must be refused whole.
TEST(DataRoot, AFolderLongerThanThePathBufferIsRefusedNotCut) {
    TempDir dir;
    std::string prog = copy_program(dir);
    // Past 1,100 bytes in folders of 100: the first 1,023 bytes would make a
    // usable folder.
    std::string root = dir.path;
    while (root.size() < 1100) root += "/" + std::string(99, 'd');
    ProgramRun r = run_program(prog, dir.path, {"QUINTREL_DATA_ROOT=" + root});
    EXPECT_NE(r.code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("FATAL: QUINTREL_DATA_ROOT is longer than 1023 bytes"), std::string::npos) << r.err;
    struct stat st;
    // stat of the first 1023 bytes must fail. This shows that no folder was made from a cut-down
    // path.
    EXPECT_NE(stat(root.substr(0, 1023).c_str(), &st), 0) << "the cut folder was made";
}

// The placed files lead to these results. A shipped name is looked for in bin before
// bin/../Resources, so both.txt is found in bin and res.txt in Resources, and the dev name is not
// used when the shipped name is found. A dev name is looked for in the start folder before bin/..
// and never in bin itself. The start folder still counts after the init has moved the current
// folder to data.
TEST(DataRoot, ResourceFindLooksInItsFourPlacesInOrder) {
    TempDir dir;
    std::string prog = copy_program(dir);
    make_dir(dir / "start");
    make_dir(dir / "prog/Resources");
    write_file(dir / "prog/bin/both.txt", "");
    write_file(dir / "prog/Resources/both.txt", "");
    write_file(dir / "prog/Resources/res.txt", "");
    write_file(dir / "start/tool", "");
    write_file(dir / "prog/tool", "");
    write_file(dir / "prog/devonly", "");
    write_file(dir / "prog/bin/bin-only", "");
    make_dir(dir / "data");
    // Three queries cover the empty cases: an empty query, a name found nowhere, and a query with
    // both sides "-". Each must print "no".
    ProgramRun r = run_program(prog, dir / "start",
                        {"QUINTREL_DATA_ROOT=" + (dir / "data"),
                         "CORVALE_PATHS_FIND=both.txt|-;res.txt|tool;-|tool;-|devonly;-|bin-only;"
                         "missing|missing;-|-"});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string bin = dir / "prog/bin";
    const std::string want = "data=" + (dir / "data") + " dev=0 cwd=" + (dir / "data") + "\n" +
                             "find both.txt|- -> " + bin + "/both.txt\n" +
                             "find res.txt|tool -> " + bin + "/../Resources/res.txt\n" +
                             "find -|tool -> " + (dir / "start/tool") + "\n" +
                             "find -|devonly -> " + bin + "/../devonly\n" +
                             "find -|bin-only -> no\n" +
                             "find missing|missing -> no\n" +
                             "find -|- -> no\n";
    EXPECT_EQ(r.out, want);
}

// The candidates come in this order: first the QUINTREL_GAME_LIB value, then the library in the
// program's folder, then the game folder argument joined with GAMELIB_NAME. find is used because
// the data line comes first in the output.
TEST(DataRoot, GameLibraryCandidatesInOrder) {
    TempDir dir;
    std::string prog = copy_program(dir);
    write_file(dir / "prog/bin/" GAMELIB_NAME, "");
    ProgramRun r = run_program(prog, dir.path,
                        {"QUINTREL_DATA_ROOT=" + (dir / "data"), "QUINTREL_GAME_LIB=/opt/mine.so",
                         "CORVALE_PATHS_GAME_DIR=extracted"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("candidate /opt/mine.so\ncandidate " + (dir / "prog/bin/" GAMELIB_NAME) +
                         "\ncandidate extracted/" GAMELIB_NAME "\n"),
              std::string::npos)
        << r.out;
}

// ---- game_file_delete, in this process with a data folder of its own ----

class GameFileDelete : public ::testing::Test {
protected:
    // This fixture runs in the test process itself. setenv stays in effect for the rest of the
    // process, and data_root_init makes data the current folder, which the relative "extracted"
    // below relies on.
    TempDir dir;
    std::string data, game, outside;
    void SetUp() override {
        data = dir / "data";
        game = data + "/extracted";
        outside = dir / "outside";
        make_dir(data);
        make_dir(game);
        make_dir(outside);
        write_file(outside + "/precious", "keep me");
        setenv("QUINTREL_DATA_ROOT", data.c_str(), 1);
        data_root_init();
        ASSERT_STREQ(data_root_path(), data.c_str());
    }
};

// .objcache holds a nested folder with a file, and it must go whole. .gamebuild never exists here,
// and a missing item still counts as deleted.
TEST_F(GameFileDelete, DeletesAppCreatedFilesAndFolders) {
    write_file(game + "/" GAMELIB_NAME, "lib");
    write_file(game + "/" GAMELIB_ID_NAME, "id");
    make_dir(game + "/.objcache");
    make_dir(game + "/.objcache/deep");
    write_file(game + "/.objcache/deep/a.o", "o");
    const char* items[] = {GAMELIB_ID_NAME, GAMELIB_NAME, ".objcache", ".gamebuild"};
    for (const char* item : items) {
        EXPECT_TRUE(game_file_delete(game.c_str(), item)) << item;
        EXPECT_FALSE(exists(game + "/" + item)) << item;
    }
    // The same folder named relative to the data folder (the current folder).
    write_file(game + "/romfs.bin", "r");
    // The relative name is resolved against the current folder, which is the data folder after
    // SetUp's init.
    EXPECT_TRUE(game_file_delete("extracted", "romfs.bin"));
    EXPECT_FALSE(exists(game + "/romfs.bin"));
}

TEST_F(GameFileDelete, RefusesItemsNotOnTheList) {
    // The refused names are "..", ".", a name with a slash, the empty name and names not on the
    // list. Each gets exactly one refusal line, and the game folder stays.
    const char* items[] = {"save", "..", ".", "romfs/..", "../outside", "", "qarngame.dll"};
    for (const char* item : items) {
        testing::internal::CaptureStderr();
        EXPECT_FALSE(game_file_delete(game.c_str(), item)) << item;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, "[paths] refusing to delete " + game + "/" + item +
                           " (not app-created game files in the data root)\n");
    }
    EXPECT_TRUE(exists(game));
}

// Folders outside data, data itself, game/.., and links that lead to the real game folder from
// outside data or from inside it are all refused. Both romfs.bin files stay.
TEST_F(GameFileDelete, RefusesGameFoldersOutsideTheDataFolder) {
    make_dir(outside + "/extracted");
    write_file(outside + "/extracted/romfs.bin", "r");
    write_file(game + "/romfs.bin", "r");
    ASSERT_EQ(symlink(game.c_str(), (dir / "link-to-game").c_str()), 0);
    ASSERT_EQ(symlink(game.c_str(), (data + "/extracted2").c_str()), 0);
    const std::string folders[] = {outside + "/extracted", outside, data, dir / "link-to-game",
                                   data + "/extracted2", game + "/..", "/tmp"};
    for (const std::string& f : folders) {
        testing::internal::CaptureStderr();
        EXPECT_FALSE(game_file_delete(f.c_str(), "romfs.bin")) << f;
        EXPECT_NE(testing::internal::GetCapturedStderr().find("(not app-created game files in the data root)"),
                  std::string::npos);
    }
    EXPECT_TRUE(exists(outside + "/extracted/romfs.bin"));
    EXPECT_TRUE(exists(game + "/romfs.bin"));
}

// .extract was never made, and the call still succeeds.
TEST_F(GameFileDelete, MissingItemIsAlreadyGone) {
    EXPECT_TRUE(game_file_delete(game.c_str(), ".extract"));
}

// Three links stand at item names: one to a folder, one to a file and one dangling. Each is
// refused with "(a link)" and stays in place, and the file it points to is not touched.
TEST_F(GameFileDelete, NeverFollowsOrDeletesALink) {
    ASSERT_EQ(symlink(outside.c_str(), (game + "/romfs").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/precious").c_str(), (game + "/romfs.bin").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/nothing").c_str(), (game + "/exefs").c_str()), 0);  // dangling
    const char* items[] = {"romfs", "romfs.bin", "exefs"};
    for (const char* item : items) {
        testing::internal::CaptureStderr();
        EXPECT_FALSE(game_file_delete(game.c_str(), item)) << item;
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "[paths] refusing to delete " + game + "/" + item + " (a link)\n");
        EXPECT_TRUE(exists(game + "/" + item)) << item;
    }
    EXPECT_TRUE(exists(outside + "/precious"));
}

// The link inside the folder is removed as a link, without going into dir/outside, so precious
// survives the whole folder being deleted.
TEST_F(GameFileDelete, AFolderWithALinkInsideLosesTheLinkNotItsTarget) {
    make_dir(game + "/nso_raw");
    write_file(game + "/nso_raw/main", "m");
    ASSERT_EQ(symlink(outside.c_str(), (game + "/nso_raw/out").c_str()), 0);
    EXPECT_TRUE(game_file_delete(game.c_str(), "nso_raw"));
    EXPECT_FALSE(exists(game + "/nso_raw"));
    EXPECT_TRUE(exists(outside + "/precious"));
}
