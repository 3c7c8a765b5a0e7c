// The launcher in a temporary layout: a copy of this test program stands in
// for corvale_data/corvale-runtime and, in the mode its environment names,
// records its arguments and working folder, ends with a code or a signal, or
// waits for a forwarded signal. Last, the launcher assembled in dist/ boots
// the fixture game.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/plat_names.h"
#include "setup/setup_values.h"
#include "support/runtime_run.h"
#include "support/setup_fixtures.h"
#include "support/test_child.h"
#include "support/test_files.h"
#include "support/test_output.h"
#include "support/xvfb.h"

extern char** environ;

namespace {

void record_signal(int sig) {
    const char* out = getenv("LAUNCH_OUT");
    int fd = open(out, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    char text[16];
    int n = snprintf(text, sizeof text, "signal %d", sig);
    if (fd >= 0) {
        // A failed write exits with 2, which matches no expected code, so the case fails rather
        // than passing silently.
        if (write(fd, text, (size_t)n) < 0) _exit(2);
        close(fd);
    }
    _exit(40 + sig);
}

// The runtime's stand-in.
int runtime_stand_in() {
    // Without a mode this returns 0 and the program goes on as the ordinary test binary.
    const char* mode = test_child_mode();
    if (!mode) return 0;
    if (strcmp(mode, "record") == 0) {
        std::string text;
        // /proc/self/cmdline holds argv as strings that each end in a NUL, for example "path\0a
        // b\0". The tests build the same form, so empty arguments and embedded blanks are compared
        // exactly. The loop reads until 0, because the list can be longer than one read.
        int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
        char buf[65536];
        ssize_t n;
        while (fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0) text.append(buf, (size_t)n);
        if (fd >= 0) close(fd);
        char cwd[PATH_MAX];
        // The working folder is added after the arguments, with "?" if getcwd fails, so a wrong
        // folder shows up in the same comparison.
        text += std::string("cwd=") + (getcwd(cwd, sizeof cwd) ? cwd : "?");
        write_file(getenv("LAUNCH_OUT"), text);
        // _exit skips gtest and static destructors; the exit code comes from LAUNCH_CODE, for
        // example 7 in the "exit 7" case.
        _exit(atoi(getenv("LAUNCH_CODE")));
    }
    if (strcmp(mode, "segv") == 0) {
        // The default disposition is restored, so raise really kills the process with SIGSEGV.
        // _exit(3) is reached only if it does not.
        signal(SIGSEGV, SIG_DFL);
        raise(SIGSEGV);
        _exit(3);
    }
    if (strcmp(mode, "wait") == 0) {
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, record_signal);
        write_file(std::string(getenv("LAUNCH_OUT")) + ".ready", "");
        for (int i = 0; i < 6000; i++) usleep(10000);
        _exit(4);
    }
    return 0;
}
// A static initializer runs before main. A copy of this binary placed as corvale-runtime therefore
// acts out its mode and ends before gtest parses any argument, even "--gtest_list_tests".
const int g_stand_in = runtime_stand_in();

struct Launch {
    // Also stays -1 when the pipe cannot be made or the spawn fails.
    int code = -1;  // the exit code; -1 when a signal ended the launcher
    std::string err;
};

// Starts the launcher at path with the arguments; CI set, the mode and extra
// "NAME=value" entries in its environment. sig, when not 0, goes to the
// launcher once the stand-in is ready.
Launch launch(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env,
              int sig = 0, const std::string& ready = "") {
    // Inherited CORVALE_TEST_CHILD, DISPLAY and CI entries are dropped, so a mode or display comes
    // only from the env argument. CI=1 is then always added. strncmp is nonzero when the entry
    // does not start with the prefix.
    std::vector<std::string> envs;
    for (char** e = environ; *e; e++)
        if (strncmp(*e, "CORVALE_TEST_CHILD=", 19) && strncmp(*e, "DISPLAY=", 8) && strncmp(*e, "CI=", 3))
            envs.push_back(*e);
    envs.push_back("CI=1");
    for (const std::string& e : env) envs.push_back(e);
    std::vector<char*> envp, argv;
    // envp and argv point into envs and copy, which are not resized afterwards, so those pointers
    // stay valid through posix_spawn.
    for (std::string& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = path;
    argv.push_back(program.data());
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    Launch r;
    // Both ends close on exec; only the dup2'd stderr copy in the child survives. The read loop
    // then ends once every process that holds that stderr has exited.
    if (pipe2(fds, O_CLOEXEC) != 0) return r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDERR_FILENO);
    pid_t pid;
    int e = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // The parent's write end must be closed here, or read below would never see end of file.
    close(fds[1]);
    if (e != 0) {
        close(fds[0]);
        ADD_FAILURE() << "cannot start " << program;
        return r;
    }
    if (sig) {
        int i = 0;
        while (!exists(ready) && i++ < 1000) usleep(10000);
        EXPECT_TRUE(exists(ready));
        kill(pid, sig);
    }
    char buf[4096];
    ssize_t n;
    // The pipe is drained before waitpid, so a chatty child cannot block on a full pipe. EINTR
    // retries instead of ending the read.
    while ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) r.err.append(buf, (size_t)n);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A launcher killed by a signal gives -1. The crash case therefore needs the launcher itself
    // to exit with 128 + SIGSEGV.
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// tmp/corvale-launcher next to tmp/corvale_data/corvale-runtime (this program).
std::string make_layout(const TempDir& tmp) {
    make_folder(tmp.path + "/corvale_data");
    place_program(tmp.path + "/corvale-launcher", CORVALE_LAUNCHER_PROGRAM);
    // The runtime is placed inside corvale_data; the launcher is expected to find it there and
    // start it in that folder.
    place_program(tmp.path + "/corvale_data/corvale-runtime");
    return tmp.path + "/corvale-launcher";
}

TEST(Launcher, ArgumentsArriveUnchangedInTheDataFolder) {
    TempDir tmp;
    ASSERT_FALSE(tmp.path.empty());
    const std::string launcher = make_layout(tmp);
    const std::string out = tmp.path + "/record.txt";
    // The cases cover an empty list, spaces, quotes, an empty argument, shell metacharacters,
    // non-ASCII bytes and flags that gtest or a launcher might claim. Each must arrive byte for
    // byte.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--setup", "my game"},
        {"a b", "\"quoted\"", "", "-x", "--", " leading blank", "tab\there", "back\\slash", "$(id) `id` ;|&"},
        {"\xc3\xbc\xc3\xb1\xc3\xaf", "-", "--gtest_list_tests"},
    };
    for (const std::vector<std::string>& args : cases) {
        SCOPED_TRACE(args.size());
        // The old record is removed, so a previous case's file cannot satisfy this one.
        unlink(out.c_str());
        Launch r = launch(launcher, args, {"CORVALE_TEST_CHILD=record", "LAUNCH_OUT=" + out, "LAUNCH_CODE=0"});
        EXPECT_EQ(r.code, 0) << r.err;
        // argv[0] must be the runtime's full path, followed by each argument and the data folder
        // as working folder.
        std::string want = tmp.path + "/corvale_data/corvale-runtime";
        want.push_back('\0');
        for (const std::string& a : args) {
            want += a;
            want.push_back('\0');
        }
        want += "cwd=" + tmp.path + "/corvale_data";
        EXPECT_EQ(read_file(out), want);
    }
}

TEST(Launcher, ExitCodesAndSignalsPassThrough) {
    TempDir tmp;
    ASSERT_FALSE(tmp.path.empty());
    const std::string launcher = make_layout(tmp);
    const std::string out = tmp.path + "/record.txt";
    struct Case {
        const char* name;
        std::vector<std::string> env;
        int sig;  // sent to the launcher once the stand-in waits
        int code;
        std::string recorded;  // what the stand-in wrote ("" when not checked)
    };
    // Plain exit codes pass through as they are; a crash becomes 128 + SIGSEGV. Forwarded signals
    // show up as 40 + the signal and as the text recorded by the handler.
    const Case cases[] = {
        {"exit 7", {"CORVALE_TEST_CHILD=record", "LAUNCH_CODE=7"}, 0, 7, ""},
        {"exit 0", {"CORVALE_TEST_CHILD=record", "LAUNCH_CODE=0"}, 0, 0, ""},
        {"a crash", {"CORVALE_TEST_CHILD=segv"}, 0, 128 + SIGSEGV, ""},
        {"SIGINT forwarded", {"CORVALE_TEST_CHILD=wait"}, SIGINT, 40 + SIGINT, "signal 2"},
        {"SIGTERM forwarded", {"CORVALE_TEST_CHILD=wait"}, SIGTERM, 40 + SIGTERM, "signal 15"},
        {"SIGHUP forwarded", {"CORVALE_TEST_CHILD=wait"}, SIGHUP, 40 + SIGHUP, "signal 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(out.c_str());
        unlink((out + ".ready").c_str());
        std::vector<std::string> env = c.env;
        env.push_back("LAUNCH_OUT=" + out);
        Launch r = launch(launcher, {}, env, c.sig, out + ".ready");
        EXPECT_EQ(r.code, c.code) << r.err;
        if (!c.recorded.empty()) {
            EXPECT_EQ(read_file(out), c.recorded);
        }
    }
}

TEST(Launcher, MissingOrBrokenRuntimeIsReported) {
    // This message is expected whenever no usable runtime file is there, including when a folder
    // sits at its path.
    const std::string missing =
        "corvale: The \"corvale_data\" folder next to this program is missing.\n\nKeep this program and its "
        "\"corvale_data\" folder together.\n";
    struct Case {
        const char* name;
        void (*arrange)(const std::string& root);
        std::string err;  // the start of standard error
    };
    const Case cases[] = {
        {"no data folder", [](const std::string& root) { rmdir((root + "/corvale_data").c_str()); }, missing},
        {"no runtime", [](const std::string&) {}, missing},
        {"a folder for the runtime",
         [](const std::string& root) { make_folder(root + "/corvale_data/corvale-runtime"); }, missing},
        {"a runtime that is not executable",
         [](const std::string& root) {
             // The file exists but has no execute bit, so the launcher gets past the missing-file
             // message and reports a start failure.
             write_file(root + "/corvale_data/corvale-runtime", "#!/bin/sh\nexit 0\n");
             chmod((root + "/corvale_data/corvale-runtime").c_str(), 0644);
         },
         "corvale: cannot start "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        ASSERT_FALSE(tmp.path.empty());
        // The data folder is made first, so the "no data folder" case has something to remove.
        make_folder(tmp.path + "/corvale_data");
        place_program(tmp.path + "/corvale-launcher", CORVALE_LAUNCHER_PROGRAM);
        c.arrange(tmp.path);
        Launch r = launch(tmp.path + "/corvale-launcher", {"x"}, {});
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err.compare(0, c.err.size(), c.err), 0) << r.err;
        // Only a failed start adds the second line; the missing-folder message stands alone.
        if (c.err != missing) {
            EXPECT_NE(r.err.find("corvale: corvale could not start.\n"), std::string::npos) << r.err;
        }
    }
}

TEST(Launcher, StartedThroughALink) {
    TempDir tmp, elsewhere;
    ASSERT_FALSE(tmp.path.empty());
    ASSERT_FALSE(elsewhere.path.empty());
    const std::string launcher = make_layout(tmp);
    const std::string link = elsewhere.path + "/play";
    // The launcher is started through a link in another folder. The runtime path and working
    // folder expected below are under tmp, so the launcher must follow the link to its real
    // location.
    ASSERT_EQ(symlink(launcher.c_str(), link.c_str()), 0);
    const std::string out = tmp.path + "/record.txt";
    Launch r = launch(link, {"one"}, {"CORVALE_TEST_CHILD=record", "LAUNCH_OUT=" + out, "LAUNCH_CODE=5"});
    EXPECT_EQ(r.code, 5) << r.err;
    std::string want = tmp.path + "/corvale_data/corvale-runtime";
    want.push_back('\0');
    want += "one";
    want.push_back('\0');
    want += "cwd=" + tmp.path + "/corvale_data";
    EXPECT_EQ(read_file(out), want);
}

TEST(Launcher, DistBootsTheFixtureGame) {
    const std::string root = make_root();
    // The log check ties the 44 given here to "main thread: prio 44".
    const std::string game = make_game(root, 44, "data/extracted");
    place_program(root + "/dist/corvale-launcher", CORVALE_DIST_DIR "/corvale-launcher");
    make_folder(root + "/dist/corvale_data");
    place_program(root + "/dist/corvale_data/corvale-runtime", CORVALE_DIST_DIR "/corvale_data/corvale-runtime");
    Launch r = launch(root + "/dist/corvale-launcher", {"--play", game},
                      {"QUINTREL_DATA_ROOT=" + root + "/data", "HOME=" + root, "XDG_DATA_HOME=" + root + "/xdg",
                       "SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy", "RAVOVE_NO_UPDATE_CHECK=1"});
    // The log is read from corvale_log beside the launcher in dist/.
    std::string log = read_file(root + "/dist/corvale_log/corvale.log");
    EXPECT_EQ(r.code, 0) << r.err << log;
    ASSERT_NO_FATAL_FAILURE(expect_in_order(log, {"main thread: prio 44", "[guest] fixture: done\n"}, "log"));
    remove_root(root);
}

// What dist/ holds beside the programs: the icon, the menu font and the
// fonts' licences, and the game-code builder's inputs that are ours.
const char* const kDistData[] = {"icon.png",
                                 "Baloo2-SemiBold.ttf",
                                 "Baloo2-OFL.txt",
                                 "PressStart2P-OFL.txt",
                                 "gamelib-src/cpu.h",
                                 "gamelib-src/gamelib_entry.c",
                                 "gamelib-src/hle_symbols.txt"};

// dist/ as the player unpacks it, with the outside tools put where the
// player puts them: the setup tools' stand-ins in corvale_data/tools/games/qarn
// and the generator's at corvale_data/tools/gen.py. From an empty data folder
// the automatic setup lays the game out, builds its code from dist's own
// gamelib-src/ (nothing else holds the builder's inputs) and boots it; the
// menu, opened at the game's second frame, takes the shipped font.
TEST(Launcher, DistSetsUpBuildsAndBootsTheGame) {
    // The shipped files are checked before any layout is built, so a missing entry names itself.
    for (const char* name : kDistData)
        ASSERT_TRUE(exists(std::string(CORVALE_DIST_DIR "/corvale_data/") + name)) << name << " is not in dist/";
    for (const char* licence : {"Baloo2-OFL.txt", "PressStart2P-OFL.txt"})
        EXPECT_NE(read_file(std::string(CORVALE_DIST_DIR "/corvale_data/") + licence).find("SIL Open Font License"),
                  std::string::npos)
            << licence;
    Xvfb x;
    ASSERT_FALSE(x.display.empty());
    const std::string root = make_root();
    const std::string data = root + "/dist/corvale_data";
    // Three kDistData entries live under gamelib-src/, so that folder is made before the copies.
    make_folder(data + "/gamelib-src");
    place_program(root + "/dist/corvale-launcher", CORVALE_DIST_DIR "/corvale-launcher");
    place_program(data + "/corvale-runtime", CORVALE_DIST_DIR "/corvale_data/corvale-runtime");
    for (const char* name : kDistData) copy_file(std::string(CORVALE_DIST_DIR "/corvale_data/") + name, data + "/" + name);
    make_folder(data + "/tools/games/qarn");
    for (const char* t : {"setup.py", "sysdata.py"})
        ASSERT_EQ(symlink((std::string(CORVALE_SETUP_STANDINS) + "/" + t).c_str(),
                          (data + "/tools/games/qarn/" + t).c_str()),
                  0);
    copy_file(CORVALE_SOURCE_DIR "/tests/fixtures/gen/gen.py", data + "/tools/gen.py");
    make_game_dump(root + "/own/dump", kGameBuildIdSupported);
    // These are the files and the key file that RAVOVE_LAUNCHER_AUTO points the automatic setup
    // at.
    write_file(root + "/own/prod.keys", "header_key = 00\nmaster_key_00 = 00\n");
    write_file(root + "/own/firmware/a.nca", "");
    write_file(root + "/own/tarvo-config.json", tarvo_config_json("tarvo.example.net", "abcdefghijklmnopqrstuv"));
    // RAVOVE_LAUNCHER_AUTO lists "name=path" fields split by "|", one each for game, keys,
    // firmware and tarvo. QUINTREL_MENU_AT=2 opens the menu at the second frame, as the test
    // expects.
    std::vector<std::string> env = {
        "QUINTREL_DATA_ROOT=" + root + "/data", "HOME=" + root, "XDG_DATA_HOME=" + root + "/xdg",
        "DISPLAY=" + x.display, "SDL_VIDEODRIVER=x11", "SDL_AUDIODRIVER=dummy", "QUINTREL_WINDOW=1280x720",
        "RAVOVE_NO_UPDATE_CHECK=1", "RAVOVE_NO_TARVO_LOOKUP=1", "QUINTREL_MENU_AT=2",
        "SETUP_STANDIN_PRIORITY=51",  // the fixture's graphics mode: it presents frames
        std::string("SETUP_STANDIN_ELFS=") + CORVALE_FIXTURE_MODULES,
        std::string("SETUP_STANDIN_BUILD_ID=") + kGameBuildIdSupported,
        "GEN_FIXTURE_DIR=" CORVALE_SOURCE_DIR "/tests/fixtures/gamelib", "GEN_MAIN=units=0", "GEN_SDK=units=0",
        "RAVOVE_LAUNCHER_AUTO=game=" + root + "/own/dump|keys=" + root + "/own/prod.keys|firmware=" + root +
            "/own/firmware|tarvo=" + root + "/own/tarvo-config.json"};
    // The GPU settings from a list that ends in a null pointer are appended.
    for (const char* const* e = gpu_test_env_entries(); *e; e++) env.push_back(*e);
    Launch r = launch(root + "/dist/corvale-launcher", {root + "/data/extracted"}, env);
    std::string log = read_file(root + "/dist/corvale_log/corvale.log");
    EXPECT_EQ(r.code, 0) << r.err << log;
    EXPECT_EQ(log.find("FATAL"), std::string::npos) << log;
    // The log must show setup, the build by gen.py, the start, the shipped menu font and the
    // guest's end, in that order.
    ASSERT_NO_FATAL_FAILURE(expect_in_order(
        log,
        {"[launcher] setting up the game files from 1 source(s)\n",
         "[gamebuild] generator " + std::string(PLAT_PYTHON) + " " + data + "/tools/gen.py, ",
         "[gamebuild] done in ", "[launcher] ready: starting the game\n", "[menu] font " + data + "/Baloo2-SemiBold.ttf\n",
         "[guest] gfx done\n"},
        "log"));
    remove_root(root);
}

}  // namespace
