// The game-code builder on real files: the generator's stand-in
// (tests/fixtures/gen/gen.py, at tools/gen.py in the start folder), the
// system compiler behind a recording wrapper and a copy of this program in
// <root>/bin, which runs each build as a child process so that its log
// folder is <root>/corvale_log.
#include "setup/gamebuild.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <pthread.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "config/data_root.h"
#include "cpu/registry.h"
#include "diag/log.h"
#include "loader/game_library.h"
#include "platform/plat.h"
#include "platform/plat_names.h"
#include "support/runtime_run.h"
#include "support/in_the_way.h"
#include "support/setup_fixtures.h"
#include "support/test_child.h"
#include "support/test_files.h"
#include "support/test_output.h"

namespace {

// Root of the source tree, from which fixtures and the builder's inputs are copied.
const std::string kSource = CORVALE_SOURCE_DIR;

// ---- The child: one build, its progress on standard error ----

bool process_gone(const std::string& pid) {
    // A pid counts as gone when its stat file cannot be read, or when its state letter is 'Z', a
    // zombie waiting to be reaped. The letter sits two characters after the last ')', and rfind is
    // used because the name in parentheses may itself contain ')': for "123 (cc) Z", close + 2
    // points at Z.
    std::string stat = read_file("/proc/" + pid + "/stat");
    if (stat.empty()) return true;
    size_t close = stat.rfind(')');
    return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
}

// Writes one line per progress report, which run_build parses.
void child_progress(float f, const char* text) { fprintf(stderr, "progress %.6f %s\n", f, text); }

// Reads its options from the environment: GB_JOBS (default 2), GB_JOBS_AFTER (default 0) and
// whether GB_KEEP is set at all. With GB_REFUSE set, gamebuild_kill_children runs before the
// build, and the "generator does not start" case expects that.
bool child_build() {
    data_root_init();
    GamebuildOptions o = {};
    o.progress = child_progress;
    o.jobs = atoi(getenv("GB_JOBS") ? getenv("GB_JOBS") : "2");
    o.jobs_after_generation = atoi(getenv("GB_JOBS_AFTER") ? getenv("GB_JOBS_AFTER") : "0");
    o.keep_object_cache = getenv("GB_KEEP") != nullptr;
    if (getenv("GB_REFUSE")) gamebuild_kill_children();
    char err[512];
    bool ok = gamebuild_run(getenv("GB_GAME"), &o, err, sizeof err);
    // Every process the build started has ended when it returns: none runs
    // on (or writes its log) behind the screen that shows the result.
    std::ifstream pids(getenv("GEN_PIDS") ? getenv("GEN_PIDS") : "");
    std::string pid;
    while (std::getline(pids, pid)) {
        // Lines starting with "hang " label which compile hangs; they are not pids.
        if (pid.empty() || pid.rfind("hang ", 0) == 0) continue;
        bool gone = false;
        // Waits up to 1000 × 10 ms, ten seconds, for each pid to end before reporting it.
        for (int i = 0; i < 1000 && !(gone = process_gone(pid)); i++) usleep(10000);  // a killed one's end
        if (!gone) fprintf(stderr, "process %s left running by the build\n", pid.c_str());
    }
    // A success gives "result 1 " with nothing after it, so run_build reads an empty error text.
    fprintf(stderr, "result %d %s\n", ok ? 1 : 0, ok ? "" : err);
    return ok;
}

void* build_thread(void*) {
    child_build();
    return nullptr;
}

// A build on another thread ended from the main thread once the hanging
// compiler and its child run: by a closed window (plat_exit) or a fatal stop.
[[noreturn]] void child_end_mid_build(bool fatal) {
    // Starts the build on a thread and waits up to 2000 × 10 ms for the compiler wrapper to write
    // a "hang " line, meaning the hanging compile has begun. It then ends the whole process from
    // the main thread while the build is still running. If the line never comes, it ends the
    // process anyway once the wait runs out.
    pthread_t t;
    pthread_create(&t, nullptr, build_thread, nullptr);
    const char* pids = getenv("CCWRAP_PIDS");
    for (int i = 0; i < 2000; i++) {
        std::string text = read_file(pids);
        if (text.find("hang ") != std::string::npos) break;
        usleep(10000);
    }
    if (fatal) {
        rt_log("FATAL: stopped in the middle of a build\n");
        rt_fatal();
    }
    rt_log("window closed\n");
    plat_exit(0);
}

// Called during static initialization. With GB_BOUND set, a 60-second alarm ends a build that
// hangs, rather than the test that waits on it. The build mode exits 0 or 1, and the other two
// modes never return.
int run_child_mode() {
    const char* mode = test_child_mode();
    if (!mode) return 0;
    if (getenv("GB_BOUND")) alarm(60);  // a build that hangs ends
    if (strcmp(mode, "build") == 0) _exit(child_build() ? 0 : 1);
    if (strcmp(mode, "exit") == 0) child_end_mid_build(false);
    if (strcmp(mode, "fatal") == 0) child_end_mid_build(true);
    return 0;
}
const int g_child = run_child_mode();

// ---- The parent's side ----

struct Layout {
    std::string root, game;
    std::string cc_log() const { return root + "/cc.log"; }
    std::string pids() const { return root + "/pids.txt"; }
};

void copy_exec(const std::string& from, const std::string& to) {
    copy_file(from, to);
    chmod(to.c_str(), 0755);
}

// The builder's inputs and a recording compiler wrapper below root, a game folder
// root/<folder> with both modules, and this program in root/bin.
Layout make_layout(const std::string& root, const char* folder = "extracted") {
    // The game folder gets two small module files; the generator fixture decides what to make of
    // them.
    Layout l{root, root + "/" + folder};
    place_builder_inputs(kSource, root);
    copy_exec(kSource + "/tests/fixtures/gen/ccwrap.sh", root + "/tools/ccwrap.sh");
    write_file(l.game + "/exefs/main", "NSO0 main");
    write_file(l.game + "/exefs/sdk", "NSO0 sdk");
    place_program(root + "/bin/gamebuild_test");
    return l;
}

struct Progress {
    float value;
    std::string text;
};

// hits and units stay -1 when the log has no cache summary line.
struct BuildRun {
    bool ok = false;
    std::string err;  // the text in the caller's buffer
    std::string out;  // the log
    std::vector<Progress> progress;
    int hits = -1, units = -1;
};

// Runs in the root folder with the wrapper's log and its .started folder removed first, so
// compiled() and most_at_once() see only this build.
BuildRun run_build(const Layout& l, std::vector<std::string> env, const char* mode = "build") {
    EXPECT_EQ(chdir(l.root.c_str()), 0);
    unlink(l.cc_log().c_str());
    plat_remove_tree((l.cc_log() + ".started").c_str());
    // These point the child at the data root, the game and the recording compiler wrapper. The
    // wrapper and the generator both write their pids to the same file.
    env.push_back("QUINTREL_DATA_ROOT=" + l.root);
    env.push_back("GB_GAME=" + l.game);
    env.push_back("QUINTREL_GAMEBUILD_CC=" + l.root + "/tools/ccwrap.sh");
    env.push_back("CCWRAP_LOG=" + l.cc_log());
    env.push_back("CCWRAP_PIDS=" + l.pids());
    env.push_back("GEN_PIDS=" + l.pids());
    env.push_back("CI=1");
    // The tools' temporary files, for the tests that look at what is left.
    make_folder(l.root + "/tmp");
    env.push_back("TMPDIR=" + l.root + "/tmp");
    // Runs the copy of this program in root/bin, so that its log folder is under root.
    TestChildResult c = run_test_child(mode, env, nullptr, (l.root + "/bin/gamebuild_test").c_str());
    BuildRun r;
    r.out = c.err;
    EXPECT_EQ(r.out.find("left running by the build"), std::string::npos) << r.out;
    // The last "result " line wins. Nine is the length of "result 1 ", so "result 0 the game code
    // didn't link" gives that error text.
    size_t at = r.out.rfind("result ");
    if (at != std::string::npos) {
        r.ok = r.out.compare(at, 9, "result 1 ") == 0;
        size_t end = r.out.find('\n', at);
        r.err = r.out.substr(at + 9, end - at - 9);
    }
    // Only lines that begin with "progress " count; a match in the middle of a line is skipped.
    // The value is read by strtof and the text is everything after the first blank.
    for (size_t p = r.out.find("progress "); p != std::string::npos; p = r.out.find("progress ", p + 1)) {
        if (p > 0 && r.out[p - 1] != '\n') continue;
        size_t end = r.out.find('\n', p);
        std::string line = r.out.substr(p + 9, end - p - 9);
        size_t blank = line.find(' ');
        r.progress.push_back({strtof(line.c_str(), nullptr), line.substr(blank + 1)});
    }
    // Reads "(H of U" from the parenthesis that opens the summary, for example "(3 of 7 objects
    // from the cache)".
    size_t f = r.out.find(" objects from the cache)");
    if (f != std::string::npos) {
        size_t open = r.out.rfind('(', f);
        sscanf(r.out.c_str() + open, "(%d of %d", &r.hits, &r.units);
    }
    return r;
}

// The units the wrapper compiled, in the order they started.
std::vector<std::string> compiled(const Layout& l) {
    // Lines that begin with "start " name a unit as its compile begins; the 6 characters of that
    // prefix are removed.
    std::vector<std::string> out;
    std::ifstream in(l.cc_log());
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("start ", 0) == 0) out.push_back(line.substr(6));
    return out;
}

// The most compilers that ran at once.
int most_at_once(const Layout& l) {
    // Replays start and end lines as a counter: start, start, end, start peaks at 2. This depends
    // on the wrapper writing its lines in the order they happen.
    std::ifstream in(l.cc_log());
    std::string line;
    int now = 0, most = 0;
    while (std::getline(in, line)) {
        if (line.rfind("start ", 0) == 0) most = std::max(most, ++now);
        if (line.rfind("end ", 0) == 0) now--;
    }
    return most;
}

// Progress must never fall and must stay within 0 to 1, under one of the three phase texts. A
// successful build ends at exactly 1.0 on "Finishing...".
void expect_progress_sound(const BuildRun& r) {
    ASSERT_FALSE(r.progress.empty()) << r.out;
    for (size_t i = 1; i < r.progress.size(); i++)
        ASSERT_GE(r.progress[i].value, r.progress[i - 1].value) << "progress fell at " << i << "\n" << r.out;
    for (const Progress& p : r.progress) {
        EXPECT_TRUE(p.text == "Reading the game code..." || p.text == "Recompiling..." || p.text == "Finishing...")
            << p.text;
        EXPECT_GE(p.value, 0.0f);
        EXPECT_LE(p.value, 1.0f);
    }
    if (r.ok) {
        EXPECT_EQ(r.progress.back().value, 1.0f);
        EXPECT_EQ(r.progress.back().text, "Finishing...");
    }
}

// Every process the wrapper and the generator started (a hang's own child
// too) has ended.
void expect_no_process_left(const Layout& l) {
    // Orphans are reaped by init, so each pid gets up to ten seconds to vanish before it counts as
    // a survivor.
    std::ifstream in(l.pids());
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line.rfind("hang ", 0) == 0) continue;
        bool gone = false;
        for (int i = 0; i < 1000 && !(gone = process_gone(line)); i++) usleep(10000);  // reaped by init
        EXPECT_TRUE(gone) << "process " << line << " survived";
    }
}

// The identity file holds the build id and the CPU level chosen by gamelib_cpu_has_v3.
std::string id_line() {
    return std::string(GAMELIB_BUILD_ID) + (gamelib_cpu_has_v3() ? " x86-64-v3\n" : " x86-64-v2\n");
}

// Sorted names without dot entries; a missing folder gives an empty list.
std::vector<std::string> folder_names(const std::string& dir) {
    std::vector<std::string> out;
    DIR* d = opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') out.push_back(e->d_name);
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

// ---- Builds that succeed ----

TEST(Gamebuild, FixtureFolderBuildsAndTheBootLoopBootsIt) {
    TempDir tmp;
    ASSERT_FALSE(tmp.path.empty());
    Layout l = make_layout(tmp.path);
    // The cache is on but GB_KEEP is unset, so .objcache must be gone afterwards.
    BuildRun r = run_build(l, {"GEN_FIXTURE_DIR=" + kSource + "/tests/fixtures/gamelib"});
    ASSERT_TRUE(r.ok) << r.out;
    expect_progress_sound(r);
    EXPECT_EQ(read_file(l.game + "/" GAMELIB_ID_NAME), id_line());
    EXPECT_TRUE(exists(l.game + "/" GAMELIB_NAME));
    EXPECT_FALSE(exists(l.game + "/.gamebuild"));
    EXPECT_FALSE(exists(l.game + "/.objcache"));  // not kept
    EXPECT_TRUE(exists(l.root + "/tools/gamelib_entry.c"));
    // entry, main's fixture unit and 3 fillers, sdk's 3 fillers, two tables
    EXPECT_EQ(r.units, 10) << r.out;
    EXPECT_NE(r.out.find("[gamebuild] generator /usr/bin/python3 " + l.root + "/tools/gen.py, compiler " + l.root +
                         "/tools/ccwrap.sh, 2 jobs (2 once the generators are done), object cache on\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("[gamebuild] done in "), std::string::npos) << r.out;
    std::string log = read_file(l.root + "/corvale_log/gamebuild.log");
    EXPECT_NE(log.find("==== generator main\n"), std::string::npos) << log;
    // gamebuild.log holds each generator's own section and its last progress line.
    EXPECT_NE(log.find(": progress 4/4 files 4\n"), std::string::npos) << log;
}

TEST(Gamebuild, BootLoopBuildsAMissingLibraryAndBootsIt) {
    // The runtime program in root/bin, its data folder root/data and the
    // fixture game as root/data/extracted without its library; the builder's
    // inputs below the start folder root.
    const std::string root = make_root();
    // Priority 44 shows up again in the main-thread log line. With the library and its identity
    // file deleted, the runtime has to build before it boots.
    const std::string game = make_game(root, 44, "data/extracted");
    ASSERT_EQ(unlink((game + "/" GAMELIB_NAME).c_str()), 0);
    ASSERT_EQ(unlink((game + "/" GAMELIB_ID_NAME).c_str()), 0);
    place_builder_inputs(kSource, root);
    RuntimeRun r = run_runtime(root, {"--play", game}, {"GEN_FIXTURE_DIR=" + kSource + "/tests/fixtures/gamelib"});
    std::string log = r.log();
    EXPECT_TRUE(r.exited_with(0)) << "status " << r.status << "\n" << log;
    const std::vector<std::string> steps = {
        "[gamebuild] first launch: building the game code from ",
        "[gamebuild] done in ",
        "[gamebuild] done\n",
        "main thread: prio 44, stack 0x40000\n",
        "[guest] fixture: second thread\n",
        "[guest] fixture: done\n",
    };
    // The build must finish and log "done" before the guest's first thread starts.
    ASSERT_NO_FATAL_FAILURE(expect_in_order(log, steps, "log"));
    EXPECT_EQ(log.find("FATAL"), std::string::npos) << log;
    EXPECT_EQ(read_file(game + "/" GAMELIB_ID_NAME), id_line());
    remove_root(root);
}

TEST(Gamebuild, SchedulingAndProgress) {
    TempDir tmp;
    ASSERT_FALSE(tmp.path.empty());
    Layout l = make_layout(tmp.path);
    // The generator creates this file when it is done, and the wrapper holds the entry unit until
    // then.
    const std::string ready = l.root + "/main-ready";
    // Where many compilers run at once only their number matters: the
    // numbered units get copies of one object without symbols.
    write_file(l.root + "/empty.c", "static int unused;\n");
    ASSERT_EQ(run_program({"cc", "-c", l.root + "/empty.c", "-o", l.root + "/empty.o"}).status, 0);
    const std::string fake = "CCWRAP_FAKE=" + l.root + "/empty.o";
    struct Case {
        const char* name;
        std::vector<std::string> env;
        int jobs, jobs_after;
        int units;                          // units of the build (-1: not checked)
        std::vector<std::string> order;     // main's numbered units in compile order (empty: not checked)
        int most;                           // most compilers at once (-1: not checked)
    };
    // Each build has its main and sdk units plus the entry unit and two tables: 5 + 0 + 3 = 8, 6 +
    // 2 + 3 = 11, 66 + 3 = 69. By size, 9000, 9000, 6000, 3000, 3000 gives 001, 004, 003, 000,
    // 002, with ties in the order the units were added.
    const Case cases[] = {
        {"a count of 5 twice adds 000-004 once", {"GEN_MAIN=units=5,repeat=1", "GEN_SDK=units=0"}, 2, 0, 8, {}, -1},
        {"largest first, ties in the order added",
         {"GEN_MAIN=sizes=3000:9000:3000:6000:9000,late=1,done=" + ready, "GEN_SDK=units=0",
          "CCWRAP_WAIT=gamelib_entry:" + ready},
         1, 0, 8, {"main_001", "main_004", "main_003", "main_000", "main_002"}, 1},
        {"jobs 0 runs one compiler", {"GEN_MAIN=units=6", "GEN_SDK=units=2"}, 0, 0, 11, {}, 1},
        {"jobs 200 runs 64", {"GEN_MAIN=units=66,size=100", "GEN_SDK=units=0", "CCWRAP_HOLD=64", fake}, 200, 0, 69, {}, 64},
        {"jobs_after takes over once both generators are done",
         {"GEN_MAIN=units=8,size=200", "GEN_SDK=units=0", "CCWRAP_HOLD=4", fake}, 1, 4, 11, {}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(ready.c_str());
        std::vector<std::string> env = c.env;
        env.push_back("GB_JOBS=" + std::to_string(c.jobs));
        env.push_back("GB_JOBS_AFTER=" + std::to_string(c.jobs_after));
        // The cache is off, so every unit is compiled and the counts above hold.
        env.push_back("RAVOVE_NO_OBJCACHE=1");
        BuildRun r = run_build(l, env);
        ASSERT_TRUE(r.ok) << r.out;
        expect_progress_sound(r);
        EXPECT_EQ(r.units, c.units) << r.out;
        if (!c.order.empty()) {
            std::vector<std::string> order;
            for (const std::string& u : compiled(l))
                if (u.rfind("main_0", 0) == 0) order.push_back(u);
            EXPECT_EQ(order, c.order);
        }
        if (c.most >= 0) {
            EXPECT_EQ(most_at_once(l), c.most);
        }
    }
}

TEST(Gamebuild, SilentGeneratorsCreepUnderOneTwentieth) {
    TempDir tmp;
    ASSERT_FALSE(tmp.path.empty());
    Layout l = make_layout(tmp.path);
    // Both generators stay silent at first, so early progress can only come from elapsed time.
    BuildRun r = run_build(l, {"GEN_MAIN=silent=1500,units=1", "GEN_SDK=silent=1500,units=1", "RAVOVE_NO_OBJCACHE=1"});
    ASSERT_TRUE(r.ok) << r.out;
    expect_progress_sound(r);
    // The first ten passes (half a second) come before either generator
    // has written a line: time alone moves them, below 0.05.
    ASSERT_GT(r.progress.size(), 10u);
    // The first ten readings must rise with time alone while staying under 0.05, in the reading
    // phase.
    for (size_t i = 0; i < 10; i++) {
        EXPECT_LT(r.progress[i].value, 0.05f) << i;
        EXPECT_EQ(r.progress[i].text, "Reading the game code...");
    }
    EXPECT_GT(r.progress[9].value, r.progress[0].value);
    EXPECT_GT(r.progress[9].value, 0.0f);
}

TEST(Gamebuild, ForcedArchitecture) {
    TempDir tmp;
    ASSERT_FALSE(tmp.path.empty());
    Layout l = make_layout(tmp.path);
    BuildRun r = run_build(l, {"QUINTREL_GENARCH=-march=x86-64-v2", "GEN_MAIN=units=1", "GEN_SDK=units=0"});
    ASSERT_TRUE(r.ok) << r.out;
    EXPECT_EQ(read_file(l.game + "/" GAMELIB_ID_NAME), GAMELIB_BUILD_ID " forced\n");
    EXPECT_NE(r.out.find("(QUINTREL_GENARCH override)\n"), std::string::npos) << r.out;

    // The same override, read through gamebuild_cflags, must appear exactly once in the flag list.
    // Without it, the CPU test picks the level, and -fPIC is present once.
    setenv("QUINTREL_GENARCH", "-march=x86-64-v2", 1);
    const char* flags[64];
    int n = gamebuild_cflags(flags, 64);
    EXPECT_EQ(std::count_if(flags, flags + n, [](const char* f) { return strcmp(f, "-march=x86-64-v2") == 0; }), 1);
    unsetenv("QUINTREL_GENARCH");
    n = gamebuild_cflags(flags, 64);
    const char* want = gamelib_cpu_has_v3() ? "-march=x86-64-v3" : "-march=x86-64-v2";
    EXPECT_EQ(std::count_if(flags, flags + n, [&](const char* f) { return strcmp(f, want) == 0; }), 1);
    EXPECT_EQ(std::count_if(flags, flags + n, [](const char* f) { return strcmp(f, "-fPIC") == 0; }), 1);
}

TEST(Gamebuild, CpuTestAgreesWithProcCpuinfo) {
    std::string info = read_file("/proc/cpuinfo");
    size_t at = info.find("\nflags\t");
    ASSERT_NE(at, std::string::npos);
    // The trailing blank lets the last flag match the " name " pattern the same way the others do.
    std::string line = info.substr(at, info.find('\n', at + 1) - at) + " ";
    bool v3 = true;
    // Level v3 requires all five flags; a single missing one makes v3 false.
    for (const char* f : {" avx ", " avx2 ", " fma ", " bmi2 ", " xsave "}) v3 = v3 && line.find(f) != std::string::npos;
    EXPECT_EQ(gamelib_cpu_has_v3(), v3) << line;
}

// ---- The object cache ----

TEST(Gamebuild, CacheKeysMatchTheModel) {
    TempDir tmp;
    ASSERT_FALSE(tmp.path.empty());
    // The same bytes through the builder's key and through a Python model of it.
    std::string bytes;
    // A fixed pattern of 70000 bytes, longer than 4096, so hashing runs past the prefixes taken
    // below.
    for (int i = 0; i < 70000; i++) bytes.push_back((char)((i * 7919) >> 3));
    write_file(tmp.path + "/data.bin", bytes);
    ASSERT_EQ(chdir(tmp.path.c_str()), 0);
    // The model keeps two 64-bit lanes, one xor-then-multiply and one add-then-multiply followed
    // by a shift-xor, and prints them as 32 hex digits. Its last line expects gamebuild_hash_file
    // to add the file's bytes followed by their length as 8 little-endian bytes.
    const char* model =
        "import sys\n"
        "M = (1 << 64) - 1\n"
        "def key(data):\n"
        "    a, b = 0xcbf29ce484222325, 0x9e3779b97f4a7c15\n"
        "    for c in data:\n"
        "        a = ((a ^ c) * 0x100000001b3) & M\n"
        "        b = ((b + c + 1) * 0xff51afd7ed558ccd) & M\n"
        "        b ^= b >> 29\n"
        "    return '%016x%016x' % (a, b)\n"
        "data = open(sys.argv[1], 'rb').read()\n"
        "for n in (0, 1, 2, 4096, len(data)):\n"
        "    print(key(data[:n]))\n"
        "print(key(b'-O1\\0-fPIC\\0' + data + len(data).to_bytes(8, 'little')))\n";
    write_file(tmp.path + "/model.py", model);
    ProgramResult py = run_program({PLAT_PYTHON, tmp.path + "/model.py", tmp.path + "/data.bin"});
    ASSERT_EQ(py.status, 0);
    std::string mine;
    for (size_t n : {(size_t)0, (size_t)1, (size_t)2, (size_t)4096, bytes.size()}) {
        GamebuildKey k;
        gamebuild_key_init(&k);
        gamebuild_key_add(&k, bytes.data(), n);
        char text[33];
        gamebuild_key_text(&k, text);
        mine += std::string(text) + "\n";
    }
    GamebuildKey k;
    gamebuild_key_init(&k);
    // Ten bytes, so both embedded terminators are included in the key.
    gamebuild_key_add(&k, "-O1\0-fPIC\0", 10);
    ASSERT_TRUE(gamebuild_hash_file(&k, (tmp.path + "/data.bin").c_str()));
    char text[33];
    gamebuild_key_text(&k, text);
    mine += std::string(text) + "\n";
    EXPECT_EQ(mine, py.out);
    GamebuildKey missing;
    gamebuild_key_init(&missing);
    // A missing file makes gamebuild_hash_file return false.
    EXPECT_FALSE(gamebuild_hash_file(&missing, (tmp.path + "/none.c").c_str()));
}

std::vector<std::string> cache_objects(const Layout& l) {
    std::vector<std::string> out;
    for (const std::string& n : folder_names(l.game + "/.objcache"))
        if (n != "manifest.txt") out.push_back(n);
    return out;
}

// The largest cached object: main_002's, the largest unit of the cache tests.
std::string biggest_object(const Layout& l) {
    std::string biggest;
    long long size = -1;
    for (const std::string& n : cache_objects(l)) {
        struct stat st;
        if (stat((l.game + "/.objcache/" + n).c_str(), &st) == 0 && st.st_size > size) {
            size = st.st_size;
            biggest = l.game + "/.objcache/" + n;
        }
    }
    return biggest;
}

TEST(Gamebuild, CacheRecompilesExactlyWhatChanged) {
    TempDir tmp;
    ASSERT_FALSE(tmp.path.empty());
    Layout l = make_layout(tmp.path);
    // GB_KEEP keeps the cache between builds; main has three units and sdk one.
    const std::vector<std::string> base = {"GB_KEEP=1", "GEN_SDK=units=1,size=500"};
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> env = base;
        env.insert(env.end(), more.begin(), more.end());
        return env;
    };
    const std::vector<std::string> all = {"gamelib_entry", "main_000", "main_001", "main_002",
                                          "main_table",    "sdk_000",  "sdk_table"};
    const std::string main_sizes = "GEN_MAIN=sizes=900:1800:2700";
    // The first build misses every time and compiles all seven units.
    BuildRun first = run_build(l, with({main_sizes}));
    ASSERT_TRUE(first.ok) << first.out;
    std::vector<std::string> got = compiled(l);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, all);
    EXPECT_EQ(first.hits, 0);

    struct Case {
        const char* name;
        std::vector<std::string> env;
        void (*before)(const Layout& l);
        std::vector<std::string> compiles;  // sorted
    };
    // The entry unit is never cached. "Back to the first source" compiles main_001 again because
    // the kept cache holds only the last build's objects. A changed flag, header, compiler
    // identity or reported version invalidates everything, while a damaged object costs only its
    // own unit unless the linker cannot name it.
    const Case cases[] = {
        {"nothing changed", {main_sizes}, nullptr, {"gamelib_entry"}},
        {"a source changed", {"GEN_MAIN=sizes=900:2200:2700"}, nullptr, {"gamelib_entry", "main_001"}},
        {"back to the first source", {main_sizes}, nullptr, {"gamelib_entry", "main_001"}},  // trimmed away
        {"a flag changed", {main_sizes, "RAVOVE_GAMEBUILD_CFLAGS=-DEXTRA=1"}, nullptr, all},
        {"the guest CPU header changed", {main_sizes},
         [](const Layout& l) {
             write_file(l.root + "/runtime/cpu.h", read_file(l.root + "/runtime/cpu.h") + "/* changed */\n");
         },
         all},
        // A unit may include any header below the include folder.
        {"another header changed", {main_sizes},
         [](const Layout& l) {
             write_file(l.root + "/runtime/mods/tarvo_header.h",
                        read_file(l.root + "/runtime/mods/tarvo_header.h") + "/* changed */\n");
         },
         all},
        {"a header was added", {main_sizes},
         [](const Layout& l) { write_file(l.root + "/runtime/mods/new_header.h", "#define NEW 1\n"); }, all},
        {"the compiler changed", {main_sizes},
         [](const Layout& l) {
             write_file(l.root + "/tools/ccwrap.sh", read_file(l.root + "/tools/ccwrap.sh") + "# changed\n");
         },
         all},
        // Each part of the compiler's identity alone: its size, its time,
        // the file a link to it resolves to, the version it reports.
        {"the compiler grew, its time kept", {main_sizes},
         [](const Layout& l) {
             const std::string cc = l.root + "/tools/ccwrap.sh";
             struct stat st;
             ASSERT_EQ(stat(cc.c_str(), &st), 0);
             write_file(cc, read_file(cc) + "# grown\n");
             const struct timespec times[2] = {st.st_atim, st.st_mtim};
             ASSERT_EQ(utimensat(AT_FDCWD, cc.c_str(), times, 0), 0);
         },
         all},
        {"the compiler changed, its size kept", {main_sizes},
         [](const Layout& l) {
             const std::string cc = l.root + "/tools/ccwrap.sh";
             std::string text = read_file(cc);
             size_t at = text.find("# grown");
             ASSERT_NE(at, std::string::npos);
             text.replace(at, 7, "# Grown");
             write_file(cc, text);
         },
         all},
        {"the compiler is another file with the same bytes and time", {main_sizes},
         [](const Layout& l) {
             const std::string cc = l.root + "/tools/ccwrap.sh", other = l.root + "/tools/ccwrap-other.sh";
             struct stat st;
             ASSERT_EQ(stat(cc.c_str(), &st), 0);
             copy_exec(cc, other);
             const struct timespec times[2] = {st.st_atim, st.st_mtim};
             ASSERT_EQ(utimensat(AT_FDCWD, other.c_str(), times, 0), 0);
             ASSERT_EQ(unlink(cc.c_str()), 0);
             ASSERT_EQ(symlink(other.c_str(), cc.c_str()), 0);
         },
         all},
        {"the compiler reports another version", {main_sizes, "CCWRAP_VERSION=99.9.9"}, nullptr, all},
        {"its own version again", {main_sizes}, nullptr, all},
        {"an empty object misses", {main_sizes},
         [](const Layout& l) { write_file(biggest_object(l), ""); },
         {"gamelib_entry", "main_002"}},
        {"an object that is not one misses", {main_sizes},
         [](const Layout& l) {
             std::string path = biggest_object(l);
             write_file(path, std::string(read_file(path).size(), 'x'));
         },
         {"gamelib_entry", "main_002"}},
        // Whole ELF header, damaged body: taken from the cache, it fails the
        // link, leaves the cache and is compiled again. The linker names a
        // cut object; when it names none, every object from the cache goes.
        {"a cut object is compiled again", {main_sizes},
         [](const Layout& l) {
             std::string path = biggest_object(l);
             std::string bytes = read_file(path);
             write_file(path, bytes.substr(0, bytes.size() / 2));
         },
         {"gamelib_entry", "main_002"}},
        {"a damaged object the linker does not name", {main_sizes},
         [](const Layout& l) {
             std::string path = biggest_object(l);
             std::string bytes = read_file(path);
             write_file(path, bytes.substr(0, 64) + std::string(bytes.size() - 64, '\xa5'));
         },
         all},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The before hooks change the tree cumulatively; each case runs against the state the
        // previous one left.
        if (c.before) c.before(l);
        BuildRun r = run_build(l, with(c.env));
        ASSERT_TRUE(r.ok) << r.out;
        got = compiled(l);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, c.compiles);
        EXPECT_EQ(r.units, (int)all.size());
        // Hits are the seven units minus those compiled: with only the entry unit compiled, 6.
        EXPECT_EQ(r.hits, (int)(all.size() - c.compiles.size())) << r.out;
        EXPECT_NE(r.out.find("(" + std::to_string(r.hits) + " of 7 objects from the cache)"), std::string::npos);
        // The kept cache holds this build's objects and nothing else; the
        // manifest names them, never the entry unit.
        std::vector<std::string> objects = cache_objects(l);
        EXPECT_EQ(objects.size(), all.size() - 1);
        std::string manifest = read_file(l.game + "/.objcache/manifest.txt");
        std::string listed;
        for (const std::string& o : objects) {
            // Each object is named by its 32-hex-digit key plus ".o", 34 characters.
            ASSERT_EQ(o.size(), 34u) << o;
            EXPECT_EQ(o.substr(32), ".o");
            EXPECT_NE(manifest.find(o.substr(0, 32) + "\n"), std::string::npos) << o;
        }
        // One 33-byte manifest line, key plus newline, per cached object: 6 objects make 198
        // bytes.
        EXPECT_EQ(manifest.size(), 33 * objects.size());
        EXPECT_TRUE(exists(l.root + "/tools/gamelib_entry.c"));
        EXPECT_EQ(read_file(l.game + "/" GAMELIB_ID_NAME), id_line());
    }
}

TEST(Gamebuild, CacheSwitchesAndManifestLines) {
    TempDir tmp;
    ASSERT_FALSE(tmp.path.empty());
    Layout l = make_layout(tmp.path);
    const std::vector<std::string> gens = {"GEN_MAIN=units=2", "GEN_SDK=units=0"};
    struct Case {
        const char* name;
        const char* env;  // "NAME=value" or null
        bool on;          // the cache was used
        bool kept;        // and is there afterwards
    };
    // RAVOVE_NO_OBJCACHE turns the cache off for any value but "0". RAVOVE_KEEP_OBJCACHE keeps it
    // only when it is "1".
    const Case cases[] = {
        {"RAVOVE_NO_OBJCACHE=0 leaves it on", "RAVOVE_NO_OBJCACHE=0", true, false},
        {"RAVOVE_NO_OBJCACHE=1 turns it off", "RAVOVE_NO_OBJCACHE=1", false, false},
        {"RAVOVE_NO_OBJCACHE=yes turns it off", "RAVOVE_NO_OBJCACHE=yes", false, false},
        {"RAVOVE_KEEP_OBJCACHE=1 keeps it", "RAVOVE_KEEP_OBJCACHE=1", true, true},
        {"RAVOVE_KEEP_OBJCACHE=0 does not", "RAVOVE_KEEP_OBJCACHE=0", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> env = gens;
        env.push_back(c.env);
        BuildRun r = run_build(l, env);
        ASSERT_TRUE(r.ok) << r.out;
        EXPECT_NE(r.out.find(std::string("object cache ") + (c.on ? "on\n" : "off\n")), std::string::npos) << r.out;
        EXPECT_EQ(exists(l.game + "/.objcache"), c.kept);
    }
    // Manifest lines name files to delete: only keys do. A line that climbs
    // out of the cache, a name with upper case and overlong lines are left.
    write_file(l.game + "/victim.o", "keep");
    // An upper-case name is not a key, so this object must survive even though the manifest lists
    // it.
    write_file(l.game + "/.objcache/ABCDEF0123456789ABCDEF0123456789.o", "keep");
    write_file(l.game + "/.objcache/0123456789abcdef0123456789abcdef.o", "old");
    // Only a line of exactly 32 lowercase hex digits names an object to delete, with a trailing
    // carriage return allowed. "../victim", the upper-case line, the empty line and the
    // 500-character line delete nothing.
    write_file(l.game + "/.objcache/manifest.txt",
               "../victim\r\nABCDEF0123456789ABCDEF0123456789\n\n0123456789abcdef0123456789abcdef\r\n" +
                   std::string(500, 'a') + "\n");
    std::vector<std::string> env = gens;
    env.push_back("RAVOVE_KEEP_OBJCACHE=1");
    BuildRun r = run_build(l, env);
    ASSERT_TRUE(r.ok) << r.out;
    EXPECT_EQ(read_file(l.game + "/victim.o"), "keep");
    EXPECT_EQ(read_file(l.game + "/.objcache/ABCDEF0123456789ABCDEF0123456789.o"), "keep");
    EXPECT_FALSE(exists(l.game + "/.objcache/0123456789abcdef0123456789abcdef.o"));
    EXPECT_FALSE(exists(l.game + "/.objcache/manifest.txt.tmp"));
}

// The key covers every header below the include folder; a folder with more
// headers than the builder counts (8192) could change unseen, so the cache
// is off there.
TEST(Gamebuild, CacheIsOffWhenTheHeadersCannotAllBeCounted) {
    TempDir tmp;
    ASSERT_FALSE(tmp.path.empty());
    Layout l = make_layout(tmp.path);
    int headers = 4;  // the fixture's own: cpu.h, cpu/guest_context.h, loader/game_library.h, mods/tarvo_header.h
    struct Case {
        int headers;
        bool on;
    };
    // The header count carries over from one case to the next: files are added up to 8191 total
    // (cache on), then one more makes 8192 (cache off).
    for (const Case& c : {Case{8191, true}, Case{8192, false}}) {
        SCOPED_TRACE(c.headers);
        for (; headers < c.headers; headers++)
            write_file(l.root + "/runtime/many/h" + std::to_string(headers) + ".h", "");
        plat_remove_tree((l.game + "/.objcache").c_str());
        BuildRun r = run_build(l, {"GEN_MAIN=units=1", "GEN_SDK=units=0", "GB_KEEP=1"});
        ASSERT_TRUE(r.ok) << r.out;
        EXPECT_NE(r.out.find(std::string("object cache ") + (c.on ? "on\n" : "off\n")), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("8192 or more headers in " + l.root + "/runtime: the object cache is off\n") ==
                      std::string::npos,
                  c.on)
            << r.out;
        EXPECT_EQ(exists(l.game + "/.objcache"), c.on);
    }
}

// ---- Failures ----

TEST(Gamebuild, FailuresEndCleanlyWithTheirTexts) {
    TempDir tmp;
    ASSERT_FALSE(tmp.path.empty());
    Layout l = make_layout(tmp.path);
    // A game folder other than "extracted", whose library is a folder the
    // builder may not delete: the install cannot rename over it.
    Layout other = make_layout(tmp.path, "other");
    // A folder with content stands at the library's name, so installing the library cannot rename
    // over it.
    write_file(other.game + "/" GAMELIB_NAME "/inside", "x");
    // The first case deletes the entry source, so it is copied back before every case.
    const std::string entry = l.root + "/tools/gamelib_entry.c";
    struct Case {
        const char* name;
        const Layout* layout;
        std::vector<std::string> env;
        void (*before)(const Layout& l);
        const char* err;
        std::string log_line;  // "" when the build must log nothing
        const char* tail;      // text gamebuild.log must keep ("": none is written; null: not checked)
    };
    // An empty log_line means no "[gamebuild]" line at all. An empty tail means gamebuild.log has
    // no "====" section, and a null tail leaves the log unchecked. %G stands for the case's game
    // folder.
    const Case cases[] = {
        {"a required input missing", &l, {}, [](const Layout& l) { unlink((l.root + "/tools/gamelib_entry.c").c_str()); },
         "the game code builder is missing from this copy of corvale", "", ""},
        {"the generator does not start", &l, {"GB_REFUSE=1"}, nullptr, "the game code builder didn't start",
         "[gamebuild] failed in ", ""},
        {"a module is missing", &l, {}, [](const Layout& l) { unlink((l.game + "/exefs/main").c_str()); },
         "the game code couldn't be prepared (main: error: no module at %G/exefs/main)",
         "[gamebuild] generator (main) failed: error: no module at %G/exefs/main\n", "==== generator main\n"},
        {"the generator runs out of memory", &l, {"GEN_SDK=memory=1"}, nullptr,
         "the computer ran out of memory preparing the game code (it needs about 4 GB of free memory: close other "
         "programs and try again)",
         "[gamebuild] generator (sdk) failed: MemoryError\n", "MemoryError\n"},
        {"the generator fails without output", &l, {"GEN_MAIN=units=0,exit=3,quiet=1"}, nullptr,
         "the game code couldn't be prepared (main: no output)", "[gamebuild] generator (main) failed: no output\n",
         nullptr},
        {"a reported unit is missing", &l, {"GEN_MAIN=units=1,over=1"}, nullptr,
         "the game code couldn't be prepared (main: main_001.c is missing)",
         "[gamebuild] generator (main) failed: main_001.c is missing\n", "==== generator main\n"},
        {"a count beyond belief", &l, {"GEN_MAIN=units=1,count=2000000000"}, nullptr,
         "the game code couldn't be prepared (main: 2000000000 files reported)",
         "[gamebuild] generator (main) failed: it reported 2000000000 files\n", "==== generator main\n"},
        {"a compile fails while another hangs", &l,
         {"GEN_MAIN=sizes=500:4000:8000", "GEN_SDK=units=0", "CCWRAP_FAIL=main_000", "CCWRAP_HANG=main_002",
          "GB_JOBS=3"},
         nullptr, "the game code didn't compile",
         "[gamebuild] compiling %G/.gamebuild/main/main_000.c failed: error: main_000 broke\n",
         "==== %G/.gamebuild/main/main_000.c\nerror: main_000 broke\n"},
        {"the link fails", &l, {"CCWRAP_LINK_FAIL=1"}, nullptr, "the game code didn't link",
         "[gamebuild] linking failed: ld: cannot link\n", "==== link\nld: cannot link\n"},
        {"the library cannot be renamed into place", &other, {"GEN_MAIN=units=1", "GEN_SDK=units=0"}, nullptr,
         "the game code couldn't be saved", "[paths] refusing to delete %G/.gamebuild", "==== generator main\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Layout& at = *c.layout;
        auto fill = [&](std::string s) {
            for (size_t p; (p = s.find("%G")) != std::string::npos;) s.replace(p, 2, at.game);
            return s;
        };
        copy_file(kSource + "/tools/gamelib_entry.c", entry);
        write_file(at.game + "/exefs/main", "NSO0 main");
        unlink(at.pids().c_str());
        unlink((at.root + "/corvale_log/gamebuild.log").c_str());
        if (c.before) c.before(at);
        BuildRun r = run_build(at, c.env);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.err, fill(c.err)) << r.out;
        if (c.log_line.empty()) {
            EXPECT_EQ(r.out.find("[gamebuild]"), std::string::npos) << r.out;
        } else {
            EXPECT_NE(r.out.find(fill(c.log_line)), std::string::npos) << r.out;
        }
        std::string log = read_file(at.root + "/corvale_log/gamebuild.log");
        // The log is deleted before each case, so its sections come only from this build.
        if (c.tail && !*c.tail) {
            EXPECT_EQ(log.find("===="), std::string::npos) << log;
        } else if (c.tail) {
            EXPECT_NE(log.find(fill(c.tail)), std::string::npos) << log;
        }
        // In the main layout nothing from the failed build remains. In the other one, the folder
        // that blocked the install is left as it was.
        if (&at == &l) {
            EXPECT_FALSE(exists(at.game + "/" GAMELIB_NAME));
            EXPECT_FALSE(exists(at.game + "/" GAMELIB_ID_NAME));
            EXPECT_FALSE(exists(at.game + "/.gamebuild"));
        } else {
            EXPECT_TRUE(exists(at.game + "/" GAMELIB_NAME "/inside"));
            EXPECT_FALSE(exists(at.game + "/" GAMELIB_ID_NAME));
        }
        expect_no_process_left(at);
        // Killed compiles must not leave temporary files under TMPDIR.
        EXPECT_EQ(folder_names(at.root + "/tmp"), std::vector<std::string>{});  // killed compiles leave nothing
    }
}

TEST(Gamebuild, LinkFileEscapesQuotesAndBackslashes) {
    TempDir tmp;
    ASSERT_FALSE(tmp.path.empty());
    // The root path contains quotes and a backslash, so the build succeeds only if the link file
    // escapes them.
    Layout l = make_layout(tmp.path + "/a \"quoted\" \\ folder");
    BuildRun r = run_build(l, {"GEN_MAIN=units=2", "GEN_SDK=units=1"});
    ASSERT_TRUE(r.ok) << r.out;
    EXPECT_EQ(read_file(l.game + "/" GAMELIB_ID_NAME), id_line());
}

// Whatever stands at the names the builder writes that outlast its work
// folder (the identity file's and the kept cache's manifest's temporaries,
// the build log) is replaced, never waited on or written through: the build
// ends and succeeds.
TEST(Gamebuild, WhatStandsAtItsOwnNamesNeverHoldsTheBuildUp) {
    TempDir tmp;
    ASSERT_FALSE(tmp.path.empty());
    Layout l = make_layout(tmp.path);
    // These names outlast the work folder: the identity file's temporary, the kept manifest's
    // temporary and the build log.
    const std::string names[] = {l.game + "/" GAMELIB_ID_NAME ".tmp", l.game + "/.objcache/manifest.txt.tmp",
                                 l.root + "/corvale_log/gamebuild.log"};
    for (const InTheWay& c : kInTheWay) {
        SCOPED_TRACE(c.what);
        for (int i = 0; i < 3; i++) put_in_the_way(c, names[i], l.root + "/outside" + std::to_string(i));
        // GB_BOUND arms the child's 60-second alarm, so something at these names that blocks the
        // build fails the run instead of hanging it.
        BuildRun r = run_build(l, {"GEN_MAIN=units=1", "GEN_SDK=units=0", "GB_KEEP=1", "GB_BOUND=1"});
        EXPECT_TRUE(r.ok) << r.out;
        EXPECT_EQ(read_file(l.game + "/" GAMELIB_ID_NAME), id_line());
        bool log = false;
        for (int i = 0; i < 3; i++) {
            SCOPED_TRACE(names[i]);
            bool file = expect_not_written_through(c, names[i], l.root + "/outside" + std::to_string(i));
            if (i == 2) log = file;
        }
        EXPECT_FALSE(exists(names[0]));
        EXPECT_FALSE(exists(names[1]));
        // Whatever expect_not_written_through reports for the log name must be true, and that log
        // must hold this build's generator section.
        ASSERT_TRUE(log);
        EXPECT_NE(read_file(names[2]).find("==== generator main"), std::string::npos);
    }
}

// The shipped layout: the generator in tools/ and the builder's own inputs in
// gamelib-src/ beside the program, nothing in the start folder. The fixture
// game's code compiles with the guest CPU header alone.
TEST(Gamebuild, ShippedLayoutBuildsFromGamelibSrc) {
    TempDir tmp;
    ASSERT_FALSE(tmp.path.empty());
    Layout l = make_layout(tmp.path);
    const std::string bin = l.root + "/bin";
    // The generator and the builder's inputs are placed beside the program, and the copies in the
    // start folder are removed so they cannot be used.
    copy_file(kSource + "/tests/fixtures/gen/gen.py", bin + "/tools/gen.py");
    copy_file(kSource + "/runtime/cpu.h", bin + "/gamelib-src/cpu.h");
    copy_file(kSource + "/tools/gamelib_entry.c", bin + "/gamelib-src/gamelib_entry.c");
    copy_file(l.root + "/games/qarn/hle_symbols.txt", bin + "/gamelib-src/hle_symbols.txt");
    for (const char* dev : {"/runtime", "/tools/gen.py", "/tools/gamelib_entry.c", "/games"})
        ASSERT_TRUE(plat_remove_tree((l.root + dev).c_str())) << dev;
    BuildRun r =
        run_build(l, {"GEN_MAIN=units=1", "GEN_SDK=units=1", "GEN_FIXTURE_DIR=" + kSource + "/tests/fixtures/gamelib"});
    ASSERT_TRUE(r.ok) << r.out;
    EXPECT_NE(r.out.find("[gamebuild] generator " + std::string(PLAT_PYTHON) + " " + bin + "/tools/gen.py, "),
              std::string::npos)
        << r.out;
    EXPECT_EQ(read_file(l.game + "/" GAMELIB_ID_NAME), id_line());
    // Main's fixture unit and one filler, one sdk filler, the entry unit and two tables make 6.
    EXPECT_EQ(r.units, 6);
}

// The SDK symbol list the build writes names every override of the
// runtime's table, once, and nothing else.
TEST(Gamebuild, SdkSymbolListIsTheOverrideTable) {
    // Every line must be non-empty, resolve through hle_lookup and appear only once; the set's
    // size equal to the line count proves there are no duplicates.
    const std::string text = read_file(CORVALE_BINARY_DIR "/games/qarn/hle_symbols.txt");
    ASSERT_FALSE(text.empty());
    ASSERT_EQ(text.back(), '\n');
    std::set<std::string> listed;
    size_t lines = 0;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        std::string symbol = text.substr(at, end - at);
        at = end + 1;
        lines++;
        EXPECT_FALSE(symbol.empty()) << "line " << lines;
        EXPECT_NE(hle_lookup(symbol.c_str()), nullptr) << symbol << " has no override";
        listed.insert(symbol);
    }
    EXPECT_EQ(listed.size(), lines) << "a symbol is listed twice";
    size_t count = 0;
    const HleBinding* table = hle_table(&count);
    size_t bound = 0;
    for (size_t i = 0; i < count; i++) {
        if (!table[i].symbol) continue;
        bound++;
        EXPECT_EQ(listed.count(table[i].symbol), 1u) << table[i].symbol << " is not listed";
    }
    // The table may hold more bound entries than the list, but each bound symbol must be listed
    // exactly once.
    EXPECT_GE(bound, listed.size());
    EXPECT_GT(listed.size(), 100u);
}

// The children's time limit is a whole number of seconds from 1 to a week;
// anything else leaves the default and is logged, once while it stays.
TEST(Gamebuild, ChildLimitSettingIsReadInRange) {
    struct Case {
        const char* value;  // null: unset
        int limit;
    };
    // Only plain digits from 1 to 604800 are taken. A sign, a blank, a suffix, zero, an empty
    // value or a number too large falls back to 3600; 4294967297 is 2^32 + 1, which a 32-bit
    // reading would turn into 1.
    const Case cases[] = {
        {nullptr, 3600}, {"6", 6}, {"1", 1}, {"604800", 604800}, {"604801", 3600}, {"4294967297", 3600},
        {"99999999999999999999", 3600}, {"0", 3600}, {"-5", 3600}, {"+5", 3600}, {" 5", 3600}, {"5s", 3600},
        {"text", 3600}, {"", 3600},
    };
    for (const Case& c : cases) {
        if (c.value) setenv("RAVOVE_GAMEBUILD_CHILD_LIMIT", c.value, 1);
        else unsetenv("RAVOVE_GAMEBUILD_CHILD_LIMIT");
        int first = 0, second = 0;
        // Called twice with the same value: a rejected setting is logged only on the first call.
        std::string log = stderr_of([&] {
            first = gamebuild_child_limit_s(3600);
            second = gamebuild_child_limit_s(3600);
        });
        const char* shown = c.value ? c.value : "(unset)";
        EXPECT_EQ(first, c.limit) << shown;
        EXPECT_EQ(second, c.limit) << shown;
        // A set value counts as ignored when it gives the default; none of the accepted cases is
        // 3600, so the two cannot be confused.
        bool ignored = c.value && c.limit == 3600;
        EXPECT_EQ(count_of(log, "[gamebuild] RAVOVE_GAMEBUILD_CHILD_LIMIT=\"" + std::string(shown) +
                                     "\" is not a number of seconds from 1 to 604800: ignored (3600 s)\n"),
                  ignored ? 1 : 0)
            << shown << ": " << log;
        if (!ignored) EXPECT_EQ(log, "") << shown;
    }
    unsetenv("RAVOVE_GAMEBUILD_CHILD_LIMIT");
}

// A child that never ends or whose log grows without end is stopped with its
// failure text and a log line naming the bound.
TEST(Gamebuild, ChildrenPastTheirBoundsAreStopped) {
    TempDir tmp;
    ASSERT_FALSE(tmp.path.empty());
    Layout l = make_layout(tmp.path);
    // A six-second limit keeps the hanging cases short.
    const std::string limit = "RAVOVE_GAMEBUILD_CHILD_LIMIT=6";
    struct Case {
        const char* name;
        std::vector<std::string> env;
        const char* err;
        const char* log_line;
    };
    // The hold file %R/never is never created, so the generator keeps writing until the 64 MiB
    // bound stops it. The compiler and linker spew cases raise the limit to 200 s, so only the
    // size bound can stop them within the test's time.
    const Case cases[] = {
        {"a generator that never ends", {limit, "GEN_MAIN=units=1,hang=1", "GEN_SDK=units=0"},
         "the game code couldn't be prepared (main: no end after 6 s)",
         "[gamebuild] generator (main) took longer than 6 s: stopped\n"},
        {"a compiler that never ends", {limit, "GEN_MAIN=units=1", "GEN_SDK=units=0", "CCWRAP_HANG=main_000"},
         "the game code didn't compile", "[gamebuild] compiling %G/.gamebuild/main/main_000.c took longer than 6 s: stopped\n"},
        {"a link that never ends", {limit, "GEN_MAIN=units=1", "GEN_SDK=units=0", "CCWRAP_LINK_HANG=1"},
         "the game code didn't link", "[gamebuild] linking took longer than 6 s: stopped\n"},
        {"a generator's endless log", {"GEN_MAIN=units=1,spew=80,hold=%R/never", "GEN_SDK=units=0"},
         "the game code couldn't be prepared (main: more than 64 MiB of log)",
         "[gamebuild] generator (main) wrote more than 64 MiB of log: stopped\n"},
        // Past 64 MiB of log, a compiler or linker is stopped well before the
        // time limit would stop it.
        {"a compiler's endless log",
         {"RAVOVE_GAMEBUILD_CHILD_LIMIT=200", "GEN_MAIN=units=1", "GEN_SDK=units=0", "CCWRAP_SPEW=main_000"},
         "the game code didn't compile",
         "[gamebuild] compiling %G/.gamebuild/main/main_000.c wrote more than 64 MiB of output: stopped\n"},
        {"a linker's endless log", {"RAVOVE_GAMEBUILD_CHILD_LIMIT=200", "GEN_MAIN=units=1", "GEN_SDK=units=0", "CCWRAP_LINK_SPEW=1"},
         "the game code didn't link", "[gamebuild] linking wrote more than 64 MiB of output: stopped\n"},
    };
    auto fill = [&](std::string s) {
        for (size_t p; (p = s.find("%G")) != std::string::npos;) s.replace(p, 2, l.game);
        for (size_t p; (p = s.find("%R")) != std::string::npos;) s.replace(p, 2, l.root);
        return s;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(l.pids().c_str());
        plat_remove_tree((l.game + "/.objcache").c_str());  // a failed build leaves its objects
        std::vector<std::string> env;
        // %G and %R in settings and texts are replaced with the game and root folders.
        for (const std::string& e : c.env) env.push_back(fill(e));
        BuildRun r = run_build(l, env);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.err, c.err) << r.out;
        EXPECT_NE(r.out.find(fill(c.log_line)), std::string::npos) << r.out;
        EXPECT_FALSE(exists(l.game + "/" GAMELIB_NAME));
        EXPECT_FALSE(exists(l.game + "/.gamebuild"));
        expect_no_process_left(l);
    }
}

TEST(Gamebuild, OverlongGameFolderIsRefused) {
    TempDir tmp;
    ASSERT_FALSE(tmp.path.empty());
    std::string deep = tmp.path;
    while (deep.size() < 1100) deep += "/" + std::string(200, 'd');
    Layout l = make_layout(tmp.path);
    // The game folder lies below 200-character segments added until the path is at least 1100
    // characters, while the builder's inputs stay at the short root.
    l.game = deep + "/extracted";
    write_file(l.game + "/exefs/main", "NSO0 main");
    write_file(l.game + "/exefs/sdk", "NSO0 sdk");
    BuildRun r = run_build(l, {});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, "the game folder's path is too long for the game code builder");
    EXPECT_FALSE(exists(l.game + "/.gamebuild"));
    // The path is refused before anything is compiled.
    EXPECT_TRUE(compiled(l).empty());
}

TEST(Gamebuild, EndingTheProcessMidBuildLeavesNoChild) {
    TempDir tmp;
    ASSERT_FALSE(tmp.path.empty());
    Layout l = make_layout(tmp.path);
    // "exit" ends the process through plat_exit, as a closed window does; "fatal" ends it through
    // rt_fatal.
    for (const char* mode : {"exit", "fatal"}) {
        SCOPED_TRACE(mode);
        unlink(l.pids().c_str());
        BuildRun r = run_build(l, {"GEN_MAIN=units=1", "GEN_SDK=units=0", "CCWRAP_HANG=main_000"}, mode);
        // The pid file must show that the hanging compile had started, so the process really ended
        // in the middle of a build.
        EXPECT_NE(read_file(l.pids()).find("hang main_000"), std::string::npos) << r.out;
        // The build thread may still see its children die before the
        // process is gone; what counts is that none of them outlives it.
        EXPECT_NE(r.out.find(strcmp(mode, "exit") == 0 ? "window closed\n" : "FATAL: stopped in the middle"),
                  std::string::npos)
            << r.out;
        expect_no_process_left(l);
    }
}

}  // namespace
