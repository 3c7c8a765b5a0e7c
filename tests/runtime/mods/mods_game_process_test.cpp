// A mod installed by the installer reaches the game: the runtime program runs
// the fixture game's mods mode, whose main thread reads files of its RomFS
// through the file-system service (the data storage, its tables, the files'
// bytes) and prints them. With the mod on, its file replaces the game's and
// its new file joins them; switched off, the game reads its own files again.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "mods/mod_install.h"
#include "support/runtime_run.h"
#include "support/test_child.h"
#include "support/test_files.h"
#include "support/test_output.h"

namespace {

// The main thread's priority that picks the mods mode (main.c).
constexpr uint8_t kModsPriority = 62;

TEST(ModsGameProcess, AnInstalledModsFileReachesTheGameThroughTheFileSystemService) {
    std::string root = make_root();
    std::string game = make_game(root, kModsPriority);
    write_file(game + "/romfs/fixture.txt", "the game's own text\nsecond line\n");
    write_file(game + "/romfs/Data/plain.txt", "a game file no mod touches\n");

    // The installer's path: an unpacked archive in the data folder, installed and switched on.
    ForkedChild install = run_forked([&] {
        CHILD_CHECK(chdir((root + "/data").c_str()) == 0);
        write_file("mods/.download/unpacked/TextMod/romfs/fixture.txt", "the mod's text\n");
        write_file("mods/.download/unpacked/TextMod/romfs/Data/added.txt", "a file only the mod has\n");
        ModInfo info = {};
        snprintf(info.name, sizeof info.name, "Fixture Text");
        char error[300] = "";
        int32_t installed = usermods_install("mods/.download/unpacked", &info, true, error, sizeof error);
        if (installed != 1) fprintf(stderr, "installed %d: %s\n", installed, error);
        return installed == 1 ? 0 : 1;
    });
    ASSERT_EQ(install.code, 0) << install.out;
    ASSERT_NE(read_file(root + "/data/mods/mods.ini").find("\nfixture-text=1\n"), std::string::npos);

    struct Case {
        const char* mods_ini;
        std::vector<std::string> lines;
    } cases[] = {
        {nullptr,
         {"main thread: prio 62", "[fs] romfs index of " + game + "/romfs + mods/fixture-text/romfs: 3 files",
          "[guest] romfs fixture.txt: the mod's text\n",
          "[guest] romfs Data/plain.txt: a game file no mod touches\n",
          "[guest] romfs Data/added.txt: a file only the mod has\n", "ExitProcess\n"}},
        {"fixture-text=0\n",
         {"[fs] romfs index of " + game + "/romfs: 2 files", "[guest] romfs fixture.txt: the game's own text\n",
          "[guest] romfs Data/plain.txt: a game file no mod touches\n", "[guest] romfs Data/added.txt: not found\n",
          "ExitProcess\n"}},
    };
    for (const Case& c : cases) {
        if (c.mods_ini) write_file(root + "/data/mods/mods.ini", c.mods_ini);
        RuntimeRun r = run_runtime(root, {game}, {});
        std::string log = r.log();
        EXPECT_TRUE(r.exited_with(0)) << r.status << "\n" << r.err << "\n" << log;
        expect_in_order(log, c.lines, c.mods_ini ? c.mods_ini : "mod on");
        EXPECT_EQ(log.find("FATAL"), std::string::npos) << log;
    }
    remove_root(root);
}

}  // namespace
