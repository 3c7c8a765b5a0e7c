// Mod folders over the game's read-only files: the mod folder of the
// environment, the overlay list and the lookups that refuse paths leading out.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "runtime/services/fs/romfs_test_files.h"
#include "mods/romfs_overlays.h"

using namespace romfs_test;

namespace {

TEST(RomfsOverlays, ModDirComesFromTheEnvironmentEachCall) {
    unsetenv("RAVOVE_MOD_DIR");
    EXPECT_EQ(mod_dir_override(), nullptr);
    setenv("RAVOVE_MOD_DIR", "", 1);
    EXPECT_EQ(mod_dir_override(), nullptr);
    setenv("RAVOVE_MOD_DIR", "/some/mods", 1);
    ASSERT_NE(mod_dir_override(), nullptr);
    EXPECT_STREQ(mod_dir_override(), "/some/mods");
    unsetenv("RAVOVE_MOD_DIR");
    // No mod table in this build: the list is empty, so nothing is found without a mod folder.
    EXPECT_EQ(romfs_build_overlays(), nullptr);
    char out[256];
    EXPECT_FALSE(romfs_overlay_find("a.txt", out, sizeof out));
}

TEST(RomfsOverlays, FindTriesTheModFolderOnly) {
    TempDir t;
    write_file(t / "mod/romfs/Data/a.bin", "mod");
    write_file(t / "mod/secret", "x");
    make_folder(t / "mod/romfs/Folder");
    setenv("RAVOVE_MOD_DIR", (t / "mod").c_str(), 1);
    char out[1200];
    ASSERT_TRUE(romfs_overlay_find("Data/a.bin", out, sizeof out));
    EXPECT_EQ(std::string(out), t / "mod/romfs/Data/a.bin");
    EXPECT_FALSE(romfs_overlay_find("Data/b.bin", out, sizeof out));
    EXPECT_FALSE(romfs_overlay_find("Folder", out, sizeof out));      // not a regular file
    EXPECT_FALSE(romfs_overlay_find("../secret", out, sizeof out));   // leaves the romfs folder
    EXPECT_FALSE(romfs_overlay_find("Data/./a.bin", out, sizeof out));
    EXPECT_FALSE(romfs_overlay_find("/Data/a.bin", out, sizeof out));
    char small[8];
    EXPECT_FALSE(romfs_overlay_find("Data/a.bin", small, sizeof small));  // does not fit
    unsetenv("RAVOVE_MOD_DIR");
}

TEST(RomfsOverlays, LaterListLinesWin) {
    TempDir t;
    write_file(t / "one/x.bin", "1");
    write_file(t / "two/x.bin", "2");
    write_file(t / "one/only1.bin", "1");
    std::string list = t / "one" + "\n" + t / "missing" + "\n\n" + t / "two";  // last line without "\n"
    char out[1200];
    ASSERT_TRUE(romfs_overlay_find_in(list.c_str(), "x.bin", out, sizeof out));
    EXPECT_EQ(std::string(out), t / "two/x.bin");
    ASSERT_TRUE(romfs_overlay_find_in((list + "\n").c_str(), "only1.bin", out, sizeof out));
    EXPECT_EQ(std::string(out), t / "one/only1.bin");
    EXPECT_FALSE(romfs_overlay_find_in(list.c_str(), "none.bin", out, sizeof out));
    EXPECT_FALSE(romfs_overlay_find_in(nullptr, "x.bin", out, sizeof out));
}

}  // namespace
