// Start-up's own rules, on real files in a temporary folder: the command line,
// the test environment file, the main thread's parameters from the program
// metadata, the test-reboot schedule, the build progress lines, the restart's
// argument list and a pending clean rebuild.
#include "boot/boot_loop.h"
#include "boot/startup.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "config/data_root.h"
#include "loader/game_library.h"
#include "support/in_the_way.h"
#include "support/test_child.h"
#include "support/test_output.h"
#include "support/test_files.h"

namespace {

// Puts the current folder back at the end of a test that moves into a
// temporary one (which is deleted by then).
struct KeepCwd {
    char cwd[PATH_MAX];
    KeepCwd() { EXPECT_NE(getcwd(cwd, sizeof cwd), nullptr); }
    ~KeepCwd() { EXPECT_EQ(chdir(cwd), 0); }
};

TEST(StartupArgs, GameFolderAndFlags) {
    TempDir tmp;
    std::string dir = tmp.path;
    char real[PATH_MAX];
    ASSERT_NE(realpath(dir.c_str(), real), nullptr);
    std::string other = dir + "/other";
    ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
    // A relative spelling of the existing folder, to see it made absolute.
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);

    struct Case {
        const char* name;
        std::vector<const char*> args;
        std::string game_dir;
        bool setup;
    };
    const Case cases[] = {
        {"no arguments", {}, "extracted", false},
        {"setup, existing folder, play", {"--setup", "other", "--play"}, std::string(real) + "/other", true},
        {"play alone", {"--play"}, "extracted", false},
        {"unknown options are skipped", {"-x", "--fullscreen"}, "extracted", false},
        {"a missing folder is used as given", {"no-such-game"}, "no-such-game", false},
        {"a later folder replaces an earlier one", {"other", "no-such-game"}, "no-such-game", false},
        {"and the other way round", {"no-such-game", "other"}, std::string(real) + "/other", false},
    };
    for (const Case& c : cases) {
        std::vector<char*> argv = {(char*)"corvale-runtime"};
        for (const char* a : c.args) argv.push_back((char*)a);
        argv.push_back(nullptr);
        StartupArgs out;
        startup_parse_args((int)argv.size() - 1, argv.data(), &out);
        EXPECT_EQ(out.game_dir, c.game_dir) << c.name;
        EXPECT_EQ(out.setup, c.setup) << c.name;
    }
    ASSERT_EQ(chdir(cwd), 0);
}

TEST(StartupTestEnv, LinesSetVariables) {
    TempDir tmp;
    std::string dir = tmp.path;
    std::string path = dir + "/ravove-test.env";
    const char* names[] = {"CORVALE_T_PLAIN", "CORVALE_T_TWO", "CORVALE_T_CR", "CORVALE_T_HASH", "#CORVALE_T_HASH",
                           "CORVALE_T_NOEQ", "CORVALE_T_EMPTY"};
    for (const char* n : names) unsetenv(n);
    write_file(path,
               "# comment=ignored\n"
               "#CORVALE_T_HASH=1\n"
               "=CORVALE_T_LEADING\n"
               "CORVALE_T_PLAIN=one\n"
               "CORVALE_T_TWO=a=b\n"
               "CORVALE_T_NOEQ\n"
               "CORVALE_T_CR=crlf\r\n"
               "CORVALE_T_EMPTY=\n"
               "\n");
    int set = 0;
    std::string err = stderr_of([&] { set = startup_test_env_load(path.c_str()); });
    EXPECT_EQ(set, 4);
    EXPECT_STREQ(getenv("CORVALE_T_PLAIN"), "one");
    EXPECT_STREQ(getenv("CORVALE_T_TWO"), "a=b");
    EXPECT_STREQ(getenv("CORVALE_T_CR"), "crlf");
    EXPECT_STREQ(getenv("CORVALE_T_EMPTY"), "");
    EXPECT_EQ(getenv("CORVALE_T_NOEQ"), nullptr);
    EXPECT_EQ(getenv("#CORVALE_T_HASH"), nullptr);
    EXPECT_EQ(getenv(""), nullptr);
    EXPECT_NE(err.find("[main] recomp-test.env: CORVALE_T_TWO set\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("LEADING"), std::string::npos) << err;
    // No file: nothing set, nothing said.
    EXPECT_EQ(startup_test_env_load((dir + "/none.env").c_str()), 0);
}

TEST(StartupNpdm, MainThreadParameters) {
    TempDir tmp;
    std::string dir = tmp.path;
    std::string meta(128, '\0');
    memcpy(&meta[0], "META", 4);
    meta[0x0E] = 49;
    uint32_t stack = 0x40000;
    memcpy(&meta[0x1C], &stack, 4);
    std::string not_meta = meta;
    memcpy(&not_meta[0], "ATEM", 4);
    struct Case {
        const char* name;
        std::string bytes;  // the file's content; "-" for no file
        int32_t priority;
        uint32_t stack;
    };
    const Case cases[] = {
        {"whole header", meta + std::string(64, 'x'), 49, 0x40000},
        {"exactly 128 bytes", meta, 49, 0x40000},
        {"shorter than 128 bytes", meta.substr(0, 127), 44, 0x100000},
        {"not META", not_meta, 44, 0x100000},
        {"no file", "-", 44, 0x100000},
    };
    int i = 0;
    for (const Case& c : cases) {
        std::string path = dir + "/main" + std::to_string(i++) + ".npdm";
        if (c.bytes != "-") write_file(path, c.bytes);
        MainThreadParams p = npdm_main_thread_params(path.c_str());
        EXPECT_EQ(p.priority, c.priority) << c.name;
        EXPECT_EQ(p.stack_size, c.stack) << c.name;
    }
}

// The title id comes from the access-control part of the program metadata,
// else from the configuration value.
TEST(StartupNpdm, TitleId) {
    TempDir tmp;
    std::string meta(0x200, '\0');
    memcpy(&meta[0], "META", 4);
    uint32_t aci_offset = 0x100, aci_size = 0x40;
    memcpy(&meta[0x70], &aci_offset, 4);
    memcpy(&meta[0x74], &aci_size, 4);
    memcpy(&meta[0x100], "ACI0", 4);
    uint64_t id = 0x0100ABCD12340000ull;
    memcpy(&meta[0x110], &id, 8);
    std::string no_aci = meta;
    memcpy(&no_aci[0x100], "ACID", 4);
    std::string outside = meta;
    aci_offset = 0x1F0;  // runs past the end of the file
    memcpy(&outside[0x70], &aci_offset, 4);
    struct Case {
        const char* name;
        std::string bytes;  // "-" for no file
        const char* setting;  // QUINTREL_TITLE_ID, or null for unset
        uint64_t want;
    } cases[] = {
        {"from the metadata", meta, "0100000000099999", id},
        {"no access-control part", no_aci, "0100000000099999", 0x0100000000099999ull},
        {"part outside the file", outside, nullptr, 0},
        {"no file", "-", "0x0100000000011111", 0x0100000000011111ull},
        {"setting not a number", "-", "01000000zz", 0},
    };
    int i = 0;
    for (const Case& c : cases) {
        std::string path = tmp.path + "/title" + std::to_string(i++) + ".npdm";
        if (c.bytes != "-") write_file(path, c.bytes);
        if (c.setting) setenv("QUINTREL_TITLE_ID", c.setting, 1);
        else unsetenv("QUINTREL_TITLE_ID");
        EXPECT_EQ(npdm_title_id(path.c_str()), c.want) << c.name;
    }
    unsetenv("QUINTREL_TITLE_ID");
}

// The boot loop reads its reboot list once per process and keeps its pending
// reboot: the steps run in a forked copy of this process that has done
// neither, so the test also holds when it runs again.
TEST(StartupRebootAt, TwoEntries) {
    struct Step {
        uint64_t frame;
        int32_t pending;  // after the check
        const char* logged;  // the line, or null for none
    };
    const Step steps[] = {
        {1, REBOOT_NONE, nullptr},
        {299, REBOOT_NONE, nullptr},
        {300, REBOOT_BOOT, "[reboot] requested (boot)\n"},
        {301, REBOOT_BOOT, nullptr},
        {599, REBOOT_BOOT, nullptr},
        {650, REBOOT_START_SCREEN, "[reboot] requested (start screen)\n"},
        {900, REBOOT_START_SCREEN, nullptr},
    };
    std::string want;
    for (const Step& s : steps)
        want += "frame " + std::to_string(s.frame) + "\n" + (s.logged ? s.logged : "") + "pending " +
                std::to_string(s.pending) + "\n";
    ForkedChild c = run_forked([&] {
        setenv("QUINTREL_REBOOT_AT", "300:boot,600:title", 1);
        for (const Step& s : steps) {
            fprintf(stderr, "frame %llu\n", (unsigned long long)s.frame);
            reboot_at_check(s.frame);
            fprintf(stderr, "pending %d\n", reboot_pending());
        }
        return 0;
    });
    EXPECT_EQ(c.code, 0);
    EXPECT_EQ(c.out, want);
}

TEST(StartupGamebuild, ProgressEveryFivePercent) {
    // The last logged percentage lives for the process: a forked copy logs.
    ForkedChild c = run_forked([] {
        const float fractions[] = {0.0f, 0.02f, 0.049f, 0.05f, 0.099f, 0.10f, 0.5f, 0.52f, 1.0f};
        for (float f : fractions) gamebuild_progress_log(f, "step");
        return 0;
    });
    std::string err = c.out;
    EXPECT_EQ(err,
              "[gamebuild] 0% step\n"
              "[gamebuild] 5% step\n"
              "[gamebuild] 10% step\n"
              "[gamebuild] 50% step\n"
              "[gamebuild] 100% step\n");
}

TEST(StartupRestart, ArgumentList) {
    std::vector<std::string> given = {"/some/old/path", "--setup", "/games/x", "--play", "-v"};
    for (int i = 0; i < 70; i++) given.push_back("a" + std::to_string(i));
    std::vector<char*> argv;
    for (std::string& s : given) argv.push_back(s.data());
    argv.push_back(nullptr);
    const char* out[RESTART_ARGS_MAX + 2];
    char path[PATH_MAX];
    restart_args_build((int)argv.size() - 1, argv.data(), out, path, sizeof path);
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = 0;
    EXPECT_STREQ(out[0], self);
    EXPECT_STREQ(out[1], "/games/x");
    EXPECT_STREQ(out[2], "-v");
    EXPECT_STREQ(out[3], "a0");
    EXPECT_STREQ(out[RESTART_ARGS_MAX], "a56");  // 59 kept: /games/x, -v, a0..a56
    EXPECT_EQ(out[RESTART_ARGS_MAX + 1], nullptr);
}

TEST(StartupCleanRebuild, DeletesTheBuiltGameCode) {
    KeepCwd keep;
    TempDir tmp;
    std::string root = tmp.path;
    setenv("QUINTREL_DATA_ROOT", root.c_str(), 1);
    data_root_init();  // enters the data folder
    std::string game = std::string(data_root_path()) + "/extracted";
    ASSERT_EQ(mkdir(game.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((game + "/.objcache").c_str(), 0755), 0);
    write_file(game + "/.objcache/f.o", "o");
    write_file(game + "/" GAMELIB_NAME, "lib");
    write_file(game + "/" GAMELIB_ID_NAME, "id");
    write_file(game + "/.gamebuild", "state");
    write_file(game + "/keep.txt", "kept");

    EXPECT_FALSE(startup_clean_rebuild_pending(game.c_str()));  // no flag: nothing happens
    EXPECT_TRUE(exists(game + "/" GAMELIB_NAME));

    write_file("clean-rebuild.flag", "");
    std::string err = stderr_of([&] { EXPECT_TRUE(startup_clean_rebuild_pending(game.c_str())); });
    EXPECT_FALSE(exists("clean-rebuild.flag"));
    for (const char* item : kCleanRebuildItems) EXPECT_FALSE(exists(game + "/" + item)) << item;
    EXPECT_TRUE(exists(game + "/keep.txt"));
    EXPECT_NE(err.find("[rebuild] the compiled game code and its build cache were deleted: the setup screen "
                       "builds it again\n"),
              std::string::npos)
        << err;

    // A game folder elsewhere is never touched: the flag goes, the files stay.
    TempDir outside_tmp;
    std::string outside = outside_tmp.path;
    write_file(outside + "/" GAMELIB_NAME, "lib");
    write_file("clean-rebuild.flag", "");
    err = stderr_of([&] { EXPECT_TRUE(startup_clean_rebuild_pending(outside.c_str())); });
    EXPECT_TRUE(exists(outside + "/" GAMELIB_NAME));
    EXPECT_NE(err.find("could not all be deleted"), std::string::npos) << err;
    unsetenv("QUINTREL_DATA_ROOT");
}

// Whatever stands at the flag's name is replaced, never waited on or
// written through: the request still ends in the flag and the restart.
TEST(StartupCleanRebuild, WhatStandsAtTheFlagNeverHoldsTheRequestUp) {
    KeepCwd keep;
    TempDir tmp;
    ASSERT_EQ(chdir(tmp.path.c_str()), 0);
    for (const InTheWay& c : kInTheWay) {
        SCOPED_TRACE(c.what);
        put_in_the_way(c, "clean-rebuild.flag", "outside");
        ForkedChild child = run_bounded([] {
            clean_rebuild_request();
            return reboot_pending() == REBOOT_START_SCREEN ? 0 : 1;
        });
        EXPECT_EQ(child.code, 0) << child.out;
        EXPECT_NE(child.out.find("[rebuild] clean rebuild of the game code requested: restarting\n"),
                  std::string::npos)
            << child.out;
        expect_not_written_through(c, "clean-rebuild.flag", "outside");
        EXPECT_TRUE(exists("clean-rebuild.flag"));
    }
}

TEST(StartupCleanRebuild, RequestWritesTheFlagAndAsksForTheStartScreen) {
    KeepCwd keep;
    TempDir tmp;
    std::string root = tmp.path;
    ASSERT_EQ(chdir(root.c_str()), 0);
    // In a forked copy, so that this process keeps no pending reboot.
    ForkedChild c = run_forked([] {
        clean_rebuild_request();
        fprintf(stderr, "pending %d\n", reboot_pending());
        return 0;
    });
    EXPECT_TRUE(exists(root + "/clean-rebuild.flag"));
    EXPECT_EQ(c.out,
              "[rebuild] clean rebuild of the game code requested: restarting\n"
              "[reboot] requested (start screen)\n"
              "pending " + std::to_string(REBOOT_START_SCREEN) + "\n");
}

}  // namespace
