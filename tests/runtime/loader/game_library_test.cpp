// The game library loader against real shared objects built from
// tests/runtime/loader/gamelib_tables.c, each load in a fresh child process (the
// loader works at most once per process).
#include "loader/game_library.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/test_child.h"
#include "support/test_files.h"

namespace {

// kId is the build identity the loader expects; the identity-file cases build on it by appending a
// level word or a line end, or by making it one character longer or shorter.
const std::string kId = GAMELIB_BUILD_ID;

// Each fixture variant is a shared object named after the variant, so "good" maps to
// GAMELIB_FIXTURE_DIR + "/good.so".
std::string fixture(const char* variant) { return std::string(GAMELIB_FIXTURE_DIR) + "/" + variant + ".so"; }

// Puts a test library into a game folder as the game library, with an
// identity file unless id is null.
void install(const TempDir& dir, const char* variant, const char* id) {
    // The variant is always copied under GAMELIB_NAME so the loader takes it as the folder's own
    // library. A null id leaves no identity file, which ErrorTexts expects to be refused as
    // another version's.
    copy_file(fixture(variant), dir / GAMELIB_NAME);
    if (id) write_file(dir / GAMELIB_ID_NAME, id);
}

// The first load of a process: prints its error text and answers 0 when accepted.
int load_and_report(const char* game_dir) {
    char err[512] = "";
    bool ok = gamelib_load(game_dir, err, sizeof err);
    // The error goes to stderr between ERROR< and > so tests can look for the exact text, its end
    // included, in the child's captured output.
    if (!ok) fprintf(stderr, "ERROR<%s>\n", err);
    // A child's exit code is 0 when the load is accepted and 1 when it is refused; the tests
    // reserve other codes for their own failed steps.
    return ok ? 0 : 1;
}

bool cpu_has_v3_reference() {
    // This fills the feature data that __builtin_cpu_supports reads. The loader's v3 answer is
    // expected to equal avx2, fma and bmi2 all being present.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
           __builtin_cpu_supports("bmi2");
}

}  // namespace

TEST(GameLibrary, CpuTestAgreesWithTheCompilersFeatureCheck) {
    // Tying gamelib_cpu_has_v3 to the compiler's check lets the v3 expectations below follow
    // whatever machine runs them.
    EXPECT_EQ(gamelib_cpu_has_v3(), cpu_has_v3_reference());
}

TEST(GameLibrary, IdentityFileCases) {
    // An identity with no level word, or with x86-64-v3, is accepted only on a v3-capable CPU. An
    // identity marked x86-64-v2 or forced is accepted on any CPU.
    const bool v3 = cpu_has_v3_reference();
    struct Case {
        const char* name;
        std::string text;
        bool expected;
    };
    const Case cases[] = {
        {"identity alone", kId + "\n", v3},
        {"identity alone, no line end", kId, v3},
        {"trailing CR LF", kId + "\r\n", v3},
        {"level v3", kId + " x86-64-v3\n", v3},
        {"level v3 with CR LF", kId + " x86-64-v3\r\n", v3},
        {"level v2 runs anywhere", kId + " x86-64-v2\n", true},
        {"forced runs anywhere", kId + " forced\r\n", true},
        {"one character too many", kId + "0\n", false},
        {"one character too many, with level", kId + "0 x86-64-v2\n", false},
        {"one character too few", kId.substr(0, 15) + "\n", false},
        {"upper case", "C2FC7BE838E0E724\n", false},
        {"another identity", "0123456789abcdef x86-64-v2\n", false},
        {"empty", "", false},
        {"leading blank", " " + kId + " x86-64-v2\n", false},
    };
    TempDir dir;
    const std::string lib = dir / GAMELIB_NAME;
    for (const Case& c : cases) {
        // The identity file is the library path plus ".id". The library itself is never written
        // here, so only the identity text decides each answer.
        write_file(lib + ".id", c.text);
        EXPECT_EQ(gamelib_id_matches(lib.c_str()), c.expected) << c.name;
    }
    unlink((lib + ".id").c_str());
    // Once the ".id" file is removed, the same path must answer false.
    EXPECT_FALSE(gamelib_id_matches(lib.c_str())) << "missing identity file";
}

TEST(GameLibrary, LoadsTheLibraryInTheGameFolder) {
    TempDir dir;
    install(dir, "good", (kId + " x86-64-v2\n").c_str());
    // The load runs in a forked child because the loader works at most once per process. Codes 2
    // to 5 show which step in the child failed.
    ForkedChild c = run_forked([&] {
        // Before loading, there must be no tables yet, and the library must already count as
        // present because its identity file is there.
        if (gamelib_tables() || !gamelib_present(dir.path.c_str())) return 2;
        if (load_and_report(dir.path.c_str()) != 0) return 1;
        const GameTables* t = gamelib_tables();
        // The "good" fixture is expected to hold three main functions and one sdk function; both
        // counts are read through pointers.
        if (!t || *t->main_count != 3 || *t->sdk_count != 1) return 3;
        GuestContext ctx{};
        t->main_fns[1](&ctx);
        // Both main_addrs[1] and the value that main_fns[1] leaves in x[0] must be 0x7100002000,
        // which checks that the function and address tables line up.
        if (t->main_addrs[1] != 0x7100002000ull || ctx.x[0] != 0x7100002000ull) return 4;
        t->sdk_fns[0](&ctx);
        if (ctx.x[0] != 0x7200000000ull) return 5;
        return 0;
    });
    EXPECT_EQ(c.code, 0) << c.out;
    // On success the loader prints the accepted path followed by "(main + sdk functions)".
    EXPECT_NE(c.out.find("[gamelib] " + (dir / GAMELIB_NAME) + " (3 + 1 functions)\n"), std::string::npos)
        << c.out;
}

TEST(GameLibrary, ErrorTexts) {
    struct Case {
        const char* variant;
        const char* id;       // identity file, or null for none
        std::string suffix;   // the error text after the library's path
    };
    // A v2 identity passes the identity check on any CPU, so every case that uses it reaches the
    // library's own checks.
    const std::string v2 = kId + " x86-64-v2\n";
    const Case cases[] = {
        {"good", nullptr, " was built for another version"},
        {"good", "0000000000000000 x86-64-v2\n", " was built for another version"},
        {"version2", v2.c_str(), " was built for another version"},
        {"wrong_id", v2.c_str(), " was built for another version"},
        {"long_id", v2.c_str(), " was built for another version"},
        {"null_identity", v2.c_str(), " was built for another version"},
        {"null_result", v2.c_str(), " was built for another version"},
        {"no_export", v2.c_str(), ": not game code"},
        {"null_table", v2.c_str(), " has no function tables"},
        {"empty", v2.c_str(), " has empty function tables"},
        {"unsorted", v2.c_str(), " has function tables that are not sorted"},
    };
    // Each case gets a fresh folder and a fresh child, so one variant's files or loaded state
    // cannot carry into the next.
    for (const Case& tc : cases) {
        TempDir dir;
        install(dir, tc.variant, tc.id);
        ForkedChild c = run_forked([&] { return load_and_report(dir.path.c_str()); });
        EXPECT_EQ(c.code, 1) << tc.variant;
        EXPECT_NE(c.out.find("ERROR<" + (dir / GAMELIB_NAME) + tc.suffix + ">"), std::string::npos)
            << tc.variant << ": " << c.out;
    }
}

TEST(GameLibrary, NotALibraryCannotBeLoaded) {
    TempDir dir;
    write_file(dir / GAMELIB_NAME, "this is not a shared object\n");
    write_file(dir / GAMELIB_ID_NAME, kId + " forced\n");
    ForkedChild c = run_forked([&] { return load_and_report(dir.path.c_str()); });
    // With the identity forced, the file reaches the dynamic loader. The expected text repeats the
    // path: once after "can't load", and once inside the dynamic loader's own message.
    EXPECT_EQ(c.code, 1);
    // The loader's own reason, not an error number.
    const std::string want = "ERROR<can't load " + (dir / GAMELIB_NAME) + ": " + (dir / GAMELIB_NAME) + ": ";
    EXPECT_NE(c.out.find(want), std::string::npos) << c.out;
    EXPECT_NE(c.out.find("file too short>"), std::string::npos) << c.out;
}

TEST(GameLibrary, NothingBuiltYet) {
    TempDir dir;
    ForkedChild c = run_forked([&] {
        // With no environment library and an empty folder, there is no candidate at all, and the
        // loader answers with its fixed advice text.
        unsetenv("QUINTREL_GAME_LIB");
        return load_and_report(dir.path.c_str());
    });
    EXPECT_EQ(c.code, 1);
    EXPECT_NE(c.out.find("ERROR<the game code hasn't been built, and this build has no game-code builder: "
                         "put a game library built for this version (qarngame.so with its qarngame.so.id) in "
                         "the game folder or the data folder, or name it with QUINTREL_GAME_LIB>"),
              std::string::npos)
        << c.out;
}

TEST(GameLibrary, EnvironmentLibraryNeedsNoIdentityFileButIsNotPresent) {
    TempDir dir;
    copy_file(fixture("good"), dir / "mine.so");
    ForkedChild c = run_forked([&] {
        setenv("QUINTREL_GAME_LIB", (dir / "mine.so").c_str(), 1);
        // A library named by QUINTREL_GAME_LIB has no identity file, so it is not counted as
        // present before the load. The load still accepts it, and afterwards it counts as present.
        if (gamelib_present(nullptr)) return 2;  // no identity file: not counted
        if (load_and_report(nullptr) != 0) return 1;
        return gamelib_present(nullptr) ? 0 : 3;  // loaded now
    });
    EXPECT_EQ(c.code, 0) << c.out;
}

TEST(GameLibrary, EnvironmentLibraryWithoutFolderIsTheFileInTheCurrentFolder) {
    TempDir dir;
    copy_file(fixture("good"), dir / "mine.so");
    ForkedChild c = run_forked([&] {
        // A bare name in QUINTREL_GAME_LIB is looked up in the current folder, so moving into the
        // temporary folder makes "mine.so" resolve there.
        if (chdir(dir.path.c_str()) != 0) return 2;
        setenv("QUINTREL_GAME_LIB", "mine.so", 1);
        return load_and_report(nullptr);
    });
    EXPECT_EQ(c.code, 0) << c.out;
}

TEST(GameLibrary, TheErrorNamesTheLastFailureOnly) {
    TempDir env_dir, game_dir;
    copy_file(fixture("wrong_id"), env_dir / "mine.so");
    install(game_dir, "no_export", (kId + " forced").c_str());
    ForkedChild c = run_forked([&] {
        setenv("QUINTREL_GAME_LIB", (env_dir / "mine.so").c_str(), 1);
        char cands[3][GAMELIB_PATH_MAX];
        // Two candidates are expected here: the environment library and the game folder's. Both
        // fail, and only the game folder's failure (no_export) may appear in the error.
        if (gamelib_candidates(game_dir.path.c_str(), cands) != 2) return 2;
        return load_and_report(game_dir.path.c_str());
    });
    EXPECT_EQ(c.code, 1);
    EXPECT_NE(c.out.find("ERROR<" + (game_dir / GAMELIB_NAME) + ": not game code>"), std::string::npos)
        << c.out;
    EXPECT_EQ(c.out.find("mine.so"), std::string::npos) << c.out;
}

TEST(GameLibrary, FirstAcceptedCandidateWins) {
    TempDir env_dir, game_dir;
    copy_file(fixture("good"), env_dir / "mine.so");
    install(game_dir, "good", (kId + " forced").c_str());
    ForkedChild c = run_forked([&] {
        setenv("QUINTREL_GAME_LIB", (env_dir / "mine.so").c_str(), 1);
        return load_and_report(game_dir.path.c_str());
    });
    EXPECT_EQ(c.code, 0) << c.out;
    EXPECT_NE(c.out.find("[gamelib] " + (env_dir / "mine.so") + " (3 + 1 functions)"), std::string::npos)
        << c.out;
    // Loading stops at the first accepted candidate. Because the environment library comes first,
    // the game folder's library is never mentioned.
    EXPECT_EQ(c.out.find(game_dir / GAMELIB_NAME), std::string::npos) << c.out;
}

TEST(GameLibrary, SecondLoadAnswersTheFirstOutcomeWithoutLookingAgain) {
    TempDir dir;
    ForkedChild c = run_forked([&] {
        unsetenv("QUINTREL_GAME_LIB");
        char first[512] = "", second[512] = "";
        // The first load fails on the empty folder. The second load must give the same answer and
        // text even though a good library now exists, and the tables must stay unset.
        if (gamelib_load(dir.path.c_str(), first, sizeof first)) return 2;
        // A usable library appears on disk after the failed first call.
        install(dir, "good", (kId + " forced\n").c_str());
        if (!gamelib_present(dir.path.c_str())) return 3;
        if (gamelib_load(dir.path.c_str(), second, sizeof second)) return 4;
        if (gamelib_tables()) return 5;
        return strcmp(first, second) == 0 ? 0 : 6;
    });
    EXPECT_EQ(c.code, 0) << c.out;
}

// A FIFO where the library, its identity file or QUINTREL_GAME_LIB points is
// refused at once: neither the identity check nor the dynamic loader waits
// for a writer that never comes. An identity file that is no regular file is
// named as such, not taken for another version's.
TEST(GameLibrary, FifosAreRefusedWithoutWaiting) {
    struct Case {
        const char* name;
        bool lib_fifo, id_fifo, id_folder, by_env;
        const char* error;  // expected in the error text
    } cases[] = {
        {"identity file", false, true, false, false, GAMELIB_ID_NAME " is not a readable file"},
        {"identity folder", false, false, true, false, GAMELIB_ID_NAME " is not a readable file"},
        {"library in the game folder", true, false, false, false, ": Invalid argument"},
        {"library named by QUINTREL_GAME_LIB", true, false, false, true, ": Invalid argument"},
    };
    for (const Case& tc : cases) {
        TempDir dir;
        const std::string lib = dir / GAMELIB_NAME;
        // A FIFO with no writer would block any reader that opens it, so this test only finishes
        // if the loader refuses the pipe without reading it.
        if (tc.lib_fifo) ASSERT_EQ(mkfifo(lib.c_str(), 0644), 0);
        else copy_file(fixture("good"), lib);
        if (tc.id_fifo) ASSERT_EQ(mkfifo((lib + ".id").c_str(), 0644), 0);
        else if (tc.id_folder) make_folder(lib + ".id");
        else write_file(lib + ".id", kId + " x86-64-v2\n");
        ForkedChild c = run_forked([&] {
            if (tc.by_env) setenv("QUINTREL_GAME_LIB", lib.c_str(), 1);
            else unsetenv("QUINTREL_GAME_LIB");
            // When the library is named by the environment, the game folder is null, so only the
            // environment path is tried.
            return load_and_report(tc.by_env ? nullptr : dir.path.c_str());
        });
        EXPECT_EQ(c.code, 1) << tc.name << ": " << c.out;
        EXPECT_NE(c.out.find(tc.error), std::string::npos) << tc.name << ": " << c.out;
    }
}
