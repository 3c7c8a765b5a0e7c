// The setup runner against the stand-in setup tools (python3 scripts beside
// this file, started for real with their knobs in $SETUP_STANDIN), in a
// temporary data folder: the steps and their skip rules, the log protocol's
// failures, progress shares, cancelling, and the build's job counts.
#include "setup/setup_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <csignal>
#include <sched.h>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "config/data_root.h"
#include "loader/game_library.h"
#include "online/tarvo_config.h"
#include "platform/plat.h"
#include "setup/launcher_ini.h"
#include "setup/setup_child.h"
#include "setup/setup_decision.h"
#include "setup/setup_values.h"
#include "support/exit_status.h"
#include "support/setup_fixtures.h"
#include "support/test_child.h"
#include "support/test_files.h"

namespace {

// A data folder with the stand-in tools where the runner looks for them, a
// firmware folder and a keys file, and the game folder "game" holding only
// the fixture game library (the builder is not part of these tests).
struct DataFolder {
    TempDir tmp;
    std::string game;
    explicit DataFolder(bool with_tools = true) {
        game = tmp / "game";
        make_folder(game);
        copy_file(std::string(CORVALE_FIXTURE_GAMELIB_DIR) + "/" GAMELIB_NAME, game + "/" GAMELIB_NAME);
        copy_file(std::string(CORVALE_FIXTURE_GAMELIB_DIR) + "/" GAMELIB_ID_NAME, game + "/" GAMELIB_ID_NAME);
        if (with_tools) {
            make_folder(tmp / "games/qarn");
            for (const char* t : {"setup.py", "sysdata.py"})
                EXPECT_EQ(symlink((std::string(CORVALE_SETUP_STANDINS) + "/" + t).c_str(),
                                  (tmp / ("games/qarn/" + std::string(t))).c_str()),
                          0);
        }
        write_file(tmp / "own/prod.keys", "header_key = 00\nmaster_key_00 = 00\n");
        write_file(tmp / "own/firmware/a.nca", "");
        make_folder(tmp / "own/dump folder");
        EXPECT_EQ(chdir(tmp.path.c_str()), 0);
        setenv("QUINTREL_DATA_ROOT", tmp.path.c_str(), 1);
        data_root_init();
        setenv("SETUP_STANDIN_ELFS", CORVALE_FIXTURE_MODULES, 1);
        setenv("SETUP_STANDIN_BUILD_ID", kGameBuildIdSupported, 1);
        unsetenv("SETUP_STANDIN");
        choose({"own/dump folder"});
    }
    ~DataFolder() {
        unsetenv("QUINTREL_DATA_ROOT");
        unsetenv("SETUP_STANDIN");
        if (chdir("/") != 0) ADD_FAILURE();
    }
    // launcher.ini with these sources (relative ones below the data folder),
    // the keys and the firmware.
    void choose(const std::vector<std::string>& sources) {
        launcher_ini_load();
        launcher_ini_clear_sources();
        for (const std::string& s : sources) EXPECT_TRUE(launcher_ini_add_source(s.c_str()));
        EXPECT_TRUE(launcher_ini_set_path(kIniKeys, "own/prod.keys"));
        EXPECT_TRUE(launcher_ini_set_path(kIniFirmware, (tmp / "own/firmware").c_str()));
        EXPECT_TRUE(launcher_ini_save());
    }
};

struct Outcome {
    int32_t state;
    int32_t steps[kSetupSteps];
    std::string texts[kSetupSteps];
    std::string title, hint, details;
    std::vector<std::string> log;  // "<kind> <text>"
    bool logged(const std::string& line) const {
        for (const std::string& l : log)
            if (l == line) return true;
        return false;
    }
};

Outcome outcome() {
    SetupRunnerView v;
    setup_runner_copy(&v);
    Outcome o;
    o.state = setup_runner_state();
    for (int i = 0; i < kSetupSteps; i++) {
        o.steps[i] = v.steps[i].state;
        o.texts[i] = v.steps[i].text;
    }
    o.title = v.error_title;
    o.hint = v.error_hint;
    o.details = v.error_details;
    for (uint32_t i = 0; i < v.log_count; i++) o.log.push_back(std::to_string(v.log[i].kind) + " " + v.log[i].text);
    setup_runner_view_free(&v);
    return o;
}

// One whole run on this thread, as the runner's thread does it.
Outcome run(const DataFolder& d, const char* knobs = nullptr) {
    if (knobs) setenv("SETUP_STANDIN", knobs, 1);
    else unsetenv("SETUP_STANDIN");
    setup_runner_prepare(d.game.c_str());
    setup_runner_thread();
    return outcome();
}

std::string with_title(const char* prefix) { return std::string(prefix) + kGameTitle + " 3.0.3"; }

// Where a shipped file belongs: beside this program, as beside the runtime.
std::string shipped(const std::string& name) {
    char exe[4096];
    EXPECT_TRUE(plat_exe_path(exe, sizeof exe));
    std::string dir = exe;
    return dir.substr(0, dir.rfind('/')) + "/" + name;
}

// The hint for a missing setup tool: the full path it belongs at.
std::string tool_hint(const char* name) {
    return std::string("Put ") + name + " at " + shipped(std::string("tools/games/qarn/") + name) + ".";
}

TEST(SetupRunner, SetsUpFromNothingThenSkipsWhatIsThere) {
    DataFolder d;
    Outcome o = run(d);
    ASSERT_EQ(o.state, kSetupDone) << o.title;
    EXPECT_EQ(o.steps[0], kStepDone);
    EXPECT_EQ(o.texts[0], with_title(""));
    EXPECT_EQ(o.steps[1], kStepDone);
    EXPECT_EQ(o.texts[1], "shared fonts and system data copied");
    EXPECT_EQ(o.steps[2], kStepAlreadyDone);
    EXPECT_EQ(o.texts[2], "already built");
    EXPECT_FLOAT_EQ(setup_runner_progress(), 1.0f);
    EXPECT_TRUE(setup_game_dump_ok(d.game.c_str()));
    EXPECT_TRUE(exists(d.tmp / "fonts/.cjk-checked"));
    // The tool's lines became the runner's log; paths reached it absolute.
    EXPECT_TRUE(o.logged("1 Check and lay out your game files"));
    EXPECT_TRUE(o.logged("0 Reading your game files"));
    EXPECT_TRUE(o.logged("0 source: " + (d.tmp / "own/dump folder")));
    EXPECT_TRUE(o.logged("2 " + with_title("")));
    EXPECT_TRUE(o.logged("0 firmware: " + (d.tmp / "own/firmware")));

    // Everything there: no tool is looked for (they are gone now).
    ASSERT_EQ(unlink((d.tmp / "games/qarn/setup.py").c_str()), 0);
    ASSERT_EQ(unlink((d.tmp / "games/qarn/sysdata.py").c_str()), 0);
    o = run(d);
    ASSERT_EQ(o.state, kSetupDone) << o.title;
    EXPECT_EQ(o.steps[0], kStepAlreadyDone);
    EXPECT_EQ(o.texts[0], with_title("already set up: "));
    EXPECT_EQ(o.steps[1], kStepAlreadyDone);
    EXPECT_EQ(o.texts[1], "already there");

    // A new source: the game files are laid out again, so their tool is
    // needed (not the one for the fonts, which are there).
    make_folder(d.tmp / "own/update \"quoted\" \\ folder");
    d.choose({"own/dump folder", "own/update \"quoted\" \\ folder"});
    o = run(d);
    EXPECT_EQ(o.state, kSetupError);
    EXPECT_EQ(o.steps[0], kStepFailed);
    EXPECT_EQ(o.title, "The setup tools aren't there (tools/games/qarn/setup.py is missing)");
    EXPECT_EQ(o.hint, tool_hint("setup.py"));
    for (const char* t : {"setup.py", "sysdata.py"})
        ASSERT_EQ(symlink((std::string(CORVALE_SETUP_STANDINS) + "/" + t).c_str(),
                          (d.tmp / ("games/qarn/" + std::string(t))).c_str()),
                  0);
    o = run(d);
    ASSERT_EQ(o.state, kSetupDone) << o.title;
    EXPECT_EQ(o.steps[0], kStepDone);
    EXPECT_EQ(o.steps[1], kStepAlreadyDone);  // the fonts are there
    // Both sources are named now, quotes and backslashes escaped: nothing to do.
    o = run(d);
    EXPECT_EQ(o.steps[0], kStepAlreadyDone);
}

// Missing tools are named on the first step that needs one; the hint says
// only where each one goes.
TEST(SetupRunner, MissingToolsAreBookedOnTheStepThatNeedsThem) {
    struct Case {
        const char* name;
        bool dump_there;
        const char* remove;
        int step;
        const char* title;
    };
    const Case cases[] = {
        {"setup tool", false, "games/qarn/setup.py", 0,
         "The setup tools aren't there (tools/games/qarn/setup.py is missing)"},
        {"system-data tool, game files due", false, "games/qarn/sysdata.py", 0,
         "The setup tools aren't there (tools/games/qarn/sysdata.py is missing)"},
        {"system-data tool, only fonts due", true, "games/qarn/sysdata.py", 1,
         "The setup tools aren't there (tools/games/qarn/sysdata.py is missing)"},
    };
    for (const Case& c : cases) {
        DataFolder d;
        if (c.dump_there) make_game_dump(d.game, kGameBuildIdSupported);
        ASSERT_EQ(unlink((d.tmp / c.remove).c_str()), 0);
        Outcome o = run(d);
        EXPECT_EQ(o.state, kSetupError) << c.name;
        EXPECT_EQ(o.steps[c.step], kStepFailed) << c.name;
        EXPECT_EQ(o.title, c.title) << c.name;
        EXPECT_EQ(o.hint, tool_hint(strrchr(c.remove, '/') + 1)) << c.name;
        EXPECT_EQ(o.details, "") << c.name;
    }
    // No game library and no code generator: where the generator goes.
    DataFolder d;
    make_game_dump(d.game, kGameBuildIdSupported);
    ASSERT_EQ(unlink((d.game + "/" GAMELIB_NAME).c_str()), 0);
    Outcome o = run(d);
    EXPECT_EQ(o.state, kSetupError);
    EXPECT_EQ(o.steps[2], kStepFailed);
    EXPECT_EQ(o.title, "The recompiler isn't there (tools/gen.py is missing)");
    EXPECT_EQ(o.hint, "Put gen.py at " + shipped("tools/gen.py") + ".");
}

// The runner in a program layout of its own (root/bin/setup_runner_test, the
// data folder root): prints each step's state, the title and the hint. With
// SETUP_TEST_ONE_CPU set it may run on one CPU only.
[[noreturn]] void child_missing_tools() {
    if (getenv("SETUP_TEST_ONE_CPU")) {
        cpu_set_t own, one;
        CHILD_CHECK(sched_getaffinity(0, sizeof own, &own) == 0);
        CPU_ZERO(&one);
        for (int i = 0; i < CPU_SETSIZE; i++)
            if (CPU_ISSET(i, &own)) {
                CPU_SET(i, &one);
                break;
            }
        CHILD_CHECK(sched_setaffinity(0, sizeof one, &one) == 0);
    }
    data_root_init();
    char rebuild[4096];
    setup_builder_missing_text(rebuild, sizeof rebuild);
    setup_runner_prepare(getenv("SETUP_TEST_GAME"));
    setup_runner_thread();
    Outcome o = outcome();
    fprintf(stderr, "steps %d %d %d\ntitle %s\nhint %s\nrebuild %s\n", o.steps[0], o.steps[1], o.steps[2],
            o.title.c_str(), o.hint.c_str(), rebuild);
    fflush(stderr);
    _exit(0);
}

// One press names every missing tool, each where it belongs: the setup
// tools and the generator go beside the program, the builder's own files
// come with corvale's download (a missing SDK symbol list is named as
// itself, not as the generator). The menu's rebuild row is told the same of
// the builder's inputs alone. With everything there, the build starts as
// many compilers as the process may use CPUs.
TEST(SetupRunner, OnePressNamesEveryMissingTool) {
    DataFolder d;
    ASSERT_EQ(run(d).state, kSetupDone);
    const std::string bin = d.tmp / "bin";
    place_program(bin + "/setup_runner_test");
    place_builder_inputs(CORVALE_SOURCE_DIR, d.tmp.path);
    ASSERT_EQ(unlink((d.game + "/" GAMELIB_NAME).c_str()), 0);
    auto run_child = [&](std::vector<std::string> env = {}) {
        env.push_back("SETUP_TEST_GAME=" + d.game);
        TestChildResult r = run_test_child("missing-tools", env, nullptr, (bin + "/setup_runner_test").c_str());
        EXPECT_TRUE(exited_with(r.status)) << r.err;
        return r.err;
    };
    const std::string font = d.tmp / "fonts/nintendo_ext_003.bfttf";

    // The game files and the fonts due, both setup tools, the generator and
    // the SDK symbol list missing.
    make_folder(d.tmp / "own/update");
    d.choose({"own/dump folder", "own/update"});
    ASSERT_EQ(rename(font.c_str(), (font + ".kept").c_str()), 0);
    for (const char* gone : {"games/qarn/setup.py", "games/qarn/sysdata.py", "tools/gen.py", "games/qarn/hle_symbols.txt"})
        ASSERT_EQ(unlink((d.tmp / gone).c_str()), 0) << gone;
    std::string out = run_child();
    EXPECT_NE(out.find("steps " + std::to_string(kStepFailed) + " " + std::to_string(kStepPending) + " " +
                       std::to_string(kStepPending) + "\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\ntitle The setup tools aren't there (tools/games/qarn/setup.py, tools/games/qarn/sysdata.py, "
                       "tools/gen.py and gamelib-src/hle_symbols.txt are missing)\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\nhint Put setup.py at " + bin + "/tools/games/qarn/setup.py, sysdata.py at " + bin +
                       "/tools/games/qarn/sysdata.py and gen.py at " + bin +
                       "/tools/gen.py. Download corvale again and unpack all of it: it brings hle_symbols.txt (" +
                       bin + "/gamelib-src/hle_symbols.txt).\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\nrebuild The game code can't be built here (tools/gen.py and gamelib-src/hle_symbols.txt "
                       "are missing). Put gen.py at " + bin +
                       "/tools/gen.py. Download corvale again and unpack all of it: it brings hle_symbols.txt (" +
                       bin + "/gamelib-src/hle_symbols.txt). See the README.\n"),
              std::string::npos)
        << out;

    // The game files and fonts there again, the generator back: the build
    // names the symbol list alone.
    d.choose({"own/dump folder"});
    ASSERT_EQ(rename((font + ".kept").c_str(), font.c_str()), 0);
    copy_file(std::string(CORVALE_SOURCE_DIR) + "/tests/fixtures/gen/gen.py", d.tmp / "tools/gen.py");
    out = run_child();
    EXPECT_NE(out.find("steps " + std::to_string(kStepAlreadyDone) + " " + std::to_string(kStepAlreadyDone) + " " +
                       std::to_string(kStepFailed) + "\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\ntitle The recompiler isn't there (gamelib-src/hle_symbols.txt is missing)\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\nhint Download corvale again and unpack all of it: it brings hle_symbols.txt (" + bin +
                       "/gamelib-src/hle_symbols.txt).\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\nrebuild The game code can't be built here (gamelib-src/hle_symbols.txt is missing). "
                       "Download corvale again and unpack all of it: it brings hle_symbols.txt (" +
                       bin + "/gamelib-src/hle_symbols.txt). See the README.\n"),
              std::string::npos)
        << out;

    // Everything there, the process allowed one CPU: one compiler at a time
    // (the stand-in generators then fail at once).
    write_file(d.tmp / "games/qarn/hle_symbols.txt", "nnMain\n");
    out = run_child({"SETUP_TEST_ONE_CPU=1", "GEN_MAIN=exit=1,quiet=1", "GEN_SDK=exit=1,quiet=1"});
    EXPECT_NE(out.find("[launcher] recompiling the game code (1 jobs)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\nrebuild \n"), std::string::npos) << out;
}

TEST(SetupRunner, ToolFailuresAndTheLogProtocol) {
    struct Case {
        const char* name;
        const char* knobs;
        const char* source;  // below own/, made as a file when it has a dot
        int32_t state;
        int step;  // the failed step
        const char* title;
        const char* hint;
    };
    const char* const kDefaultHint = "The log has the details.";
    const Case cases[] = {
        {"an error line with a title and a hint", "error=2,exit=1", "dump folder", kSetupError, 0,
         "The keys don't fit this game", "Choose the prod.keys of your own console."},
        {"an error line with a title only", "error=1,exit=1", "dump folder", kSetupError, 0, "The title alone",
         kDefaultHint},
        {"an error line without tabs", "error=0,exit=1", "dump folder", kSetupError, 0, "It stopped with an error",
         kDefaultHint},
        {"exit 3 without an error line", "exit=3", "dump folder", kSetupError, 0, "last words of the tool",
         kDefaultHint},
        {"exit 0 with an error line", "error=2", "dump folder", kSetupError, 0, "The keys don't fit this game",
         "Choose the prod.keys of your own console."},
        {"the system-data tool fails", "only=sysdata,exit=2", "dump folder", kSetupError, 1,
         "last words of the tool", kDefaultHint},
        {"CR LF line ends", "crlf,error=2,exit=1", "dump folder", kSetupError, 0, "The keys don't fit this game",
         "Choose the prod.keys of your own console."},
        {"a byte at a time", "drip,error=1", "dump folder", kSetupError, 0, "The title alone", kDefaultHint},
        {"10 MB of output first", "flood,error=1", "dump folder", kSetupError, 0, "The title alone", kDefaultHint},
        {"an NSP without hactool", "", "game.nsp", kSetupError, 0, "hactool is needed for game.nsp",
         "Put hactool next to corvale, or choose the folder with the decrypted game."},
        {"everything fine, CR LF and dripping", "crlf,drip", "dump folder", kSetupDone, -1, "", ""},
    };
    for (const Case& c : cases) {
        DataFolder d;
        if (strchr(c.source, '.')) write_file(d.tmp / ("own/" + std::string(c.source)), "PFS0");
        d.choose({std::string("own/") + c.source});
        Outcome o = run(d, c.knobs);
        EXPECT_EQ(o.state, c.state) << c.name;
        EXPECT_EQ(o.title, c.title) << c.name;
        EXPECT_EQ(o.hint, c.hint) << c.name;
        if (c.step < 0) continue;
        EXPECT_EQ(o.steps[c.step], kStepFailed) << c.name;
        const std::string log = d.tmp / (c.step == 0 ? "logs/setup.log" : "logs/sysdata.log");
        EXPECT_EQ(o.details, log) << c.name;
        EXPECT_TRUE(o.logged("3 " + std::string(c.title))) << c.name;
        EXPECT_TRUE(o.logged("0 Details: " + log)) << c.name;
        // The step's status came through however the lines were cut.
        EXPECT_TRUE(o.logged(c.step == 0 ? "0 Reading your game files" : "0 Reading the firmware")) << c.name;
    }
}

TEST(SetupRunner, AHalfLineIsReadOnceWhenFinished) {
    DataFolder d;
    Outcome o = run(d, "only=setup,half");
    ASSERT_EQ(o.state, kSetupDone) << o.title;
    int whole = 0, parts = 0;
    for (const std::string& l : o.log) {
        if (l == "0 half a line, finished later") whole++;
        else if (l.find("half") != std::string::npos) parts++;
    }
    EXPECT_EQ(whole, 1);
    EXPECT_EQ(parts, 0);
}

// The tool stops after its progress line until the test has seen the share.
TEST(SetupRunner, ProgressLinesFillTheStepsShare) {
    struct Case {
        const char* knobs_tool;
        bool dump_there;
        float expected;
    };
    const Case cases[] = {{"setup", false, 0.10f}, {"sysdata", true, 0.225f}};
    for (const Case& c : cases) {
        DataFolder d;
        if (c.dump_there) make_game_dump(d.game, kGameBuildIdSupported);
        const std::string go = d.tmp / "go";
        setenv("SETUP_STANDIN", ("only=" + std::string(c.knobs_tool) + ",wait=" + go).c_str(), 1);
        setup_runner_prepare(d.game.c_str());
        std::thread runner([] { setup_runner_thread(); });
        float seen = -1;
        for (int i = 0; i < 6000 && seen != c.expected; i++) {
            seen = setup_runner_progress();
            if (seen != c.expected) usleep(10000);
        }
        EXPECT_FLOAT_EQ(seen, c.expected) << c.knobs_tool;
        write_file(go, "");
        runner.join();
        EXPECT_EQ(setup_runner_state(), kSetupDone) << c.knobs_tool;
    }
}

TEST(SetupRunner, CancelKillsTheToolsProcessGroupWithoutAnErrorPage) {
    DataFolder d;
    const std::string pidfile = d.tmp / "tool.pid";
    setenv("SETUP_STANDIN", ("hang,pidfile=" + pidfile).c_str(), 1);
    ASSERT_TRUE(setup_runner_start(d.game.c_str()));
    EXPECT_FALSE(setup_runner_start(d.game.c_str()));  // one run at a time
    std::string pids;
    for (int i = 0; i < 3000 && pids.empty(); i++) {
        pids = read_file(pidfile);
        if (pids.empty()) usleep(10000);
    }
    ASSERT_FALSE(pids.empty()) << "the stand-in never started";
    pid_t group = (pid_t)atoi(pids.substr(pids.find(' ') + 1).c_str());
    ASSERT_GT(group, 1);
    EXPECT_EQ(group, (pid_t)atoi(pids.c_str()));  // the tool leads a group of its own
    setup_runner_cancel();
    // The whole group goes: the tool and its grandchild.
    bool gone = false;
    for (int i = 0; i < 3000 && !gone; i++) {
        gone = kill(-group, 0) != 0 && errno == ESRCH;
        if (!gone) usleep(10000);
    }
    EXPECT_TRUE(gone);
    // The run's thread ends by itself, without an error page.
    for (int i = 0; i < 3000 && setup_runner_busy(); i++) usleep(10000);
    EXPECT_FALSE(setup_runner_busy());
    Outcome o = outcome();
    EXPECT_TRUE(setup_runner_cancelled());
    EXPECT_NE(o.state, kSetupError);
    EXPECT_EQ(o.title, "");
}

TEST(SetupRunner, BuildJobsFromCoresAndMemory) {
    struct Case {
        int cores;
        uint64_t gib;
        const char* env;
        int jobs, jobs_after;
    };
    const Case cases[] = {
        {8, 16, nullptr, 8, 8}, {8, 8, nullptr, 2, 5}, {8, 6, nullptr, 1, 3}, {8, 2, nullptr, 1, 1},
        {4, 64, nullptr, 4, 4}, {8, 8, "12", 12, 5},   {8, 8, "0", 2, 5},     {8, 8, "many", 2, 5},
    };
    for (const Case& c : cases) {
        int jobs = -1, after = -1;
        setup_build_jobs(c.cores, c.gib * 1024 + 512, c.env, &jobs, &after);
        EXPECT_EQ(jobs, c.jobs) << c.cores << " cores, " << c.gib << " GiB, " << (c.env ? c.env : "-");
        EXPECT_EQ(after, c.jobs_after) << c.cores << " cores, " << c.gib << " GiB";
    }
}

TEST(SetupRunner, ChildEnvironmentReplacesByName) {
    setenv("SETUP_ENV_TEST_A", "old", 1);
    setenv("SETUP_ENV_TEST_AB", "kept", 1);
    const char* overrides[] = {"SETUP_ENV_TEST_A=new", "SETUP_ENV_TEST_C=added"};
    char** env = setup_env_build(overrides, 2);
    std::vector<std::string> mine;
    for (char** p = env; *p; p++)
        if (strncmp(*p, "SETUP_ENV_TEST_", 15) == 0) mine.push_back(*p);
    setup_env_free(env);
    std::sort(mine.begin(), mine.end());
    EXPECT_EQ(mine, (std::vector<std::string>{"SETUP_ENV_TEST_A=new", "SETUP_ENV_TEST_AB=kept",
                                              "SETUP_ENV_TEST_C=added"}));
    EXPECT_STREQ(getenv("SETUP_ENV_TEST_A"), "old");  // this process's own stays as it was
}

// The configuration chosen in launcher.ini reaches the tools as the variable
// the process itself never gets (in a fresh process: the path is adopted once
// per process, and a forked copy could not start the spawner's thread under
// ThreadSanitizer).
void child_adopted_config() {
    const char* dir = getenv("SETUP_TEST_DIR");
    CHILD_CHECK(dir != nullptr);
    unsetenv("RAVOVE_TARVO_CONFIG");
    CHILD_CHECK(tarvo_config_path_adopt("/own/account.json"));
    CHILD_CHECK(!tarvo_config_path_adopt("/other.json"));
    CHILD_CHECK(strcmp(tarvo_config_path(), "/own/account.json") == 0);
    const std::string out = std::string(dir) + "/env.txt";
    const char* argv[] = {"/usr/bin/env", nullptr};
    PlatProcess* p = setup_spawn(argv, out.c_str());
    CHILD_CHECK(p && plat_child_exit(p, true) == 0);
    CHILD_CHECK(read_file(out).find("\nRAVOVE_TARVO_CONFIG=/own/account.json\n") != std::string::npos ||
                read_file(out).rfind("RAVOVE_TARVO_CONFIG=/own/account.json\n", 0) == 0);
    CHILD_CHECK(getenv("RAVOVE_TARVO_CONFIG") == nullptr);
    fprintf(stderr, "adopted ok\n");
    fflush(stderr);
    _exit(0);
}

[[maybe_unused]] const bool g_child_started = [] {
    const char* mode = test_child_mode();
    if (mode && strcmp(mode, "adopted-config") == 0) child_adopted_config();
    if (mode && strcmp(mode, "missing-tools") == 0) child_missing_tools();
    return mode != nullptr;
}();

TEST(SetupRunner, ChildrenGetTheAdoptedConfigurationPath) {
    TempDir tmp;
    TestChildResult r = run_test_child("adopted-config", {"SETUP_TEST_DIR=" + tmp.path});
    EXPECT_TRUE(exited_with(r.status)) << r.err;
    EXPECT_NE(r.err.find("adopted ok\n"), std::string::npos) << r.err;
}

}  // namespace
