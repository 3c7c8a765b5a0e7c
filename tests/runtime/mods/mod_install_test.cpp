// Installing mods from unpacked archive folders: where the game files are
// found, the folder names and mod.info written, what is turned on, and that a
// reinstall never takes a folder it does not own and a failed one keeps the
// old mod.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mods/mod_install.h"
#include "platform/plat.h"
#include "support/test_files.h"

namespace {

// Moves the process into a fresh temporary folder for its lifetime, so each relative path such as
// "mods/..." starts from an empty mods/ folder. The destructor moves back to the old folder, or to
// "/" if getcwd failed.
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

// Lists the installed mods in the order usermods_get gives them, as "folder=1|0 name", for example
// "gb123-cool-mod-2=1 Cool Mod! 2". It is only current after usermods_reload.
std::vector<std::string> table() {
    std::vector<std::string> out;
    for (int32_t i = 0; i < usermods_count(); i++) {
        UserMod m;
        EXPECT_TRUE(usermods_get(i, &m));
        out.push_back(std::string(m.folder) + (m.on ? "=1" : "=0") + " " + m.info.name);
    }
    return out;
}

ModInfo info_of(const char* name, int32_t site_id) {
    // Zeroed first, so every field not set here is an empty string or 0; snprintf cuts a name that
    // is too long to the field's size.
    ModInfo info = {};
    snprintf(info.name, sizeof info.name, "%s", name);
    snprintf(info.author, sizeof info.author, "someone");
    info.site_id = site_id;
    return info;
}

// The unpacked tree sits inside mods/ itself, so an install that leaves it behind or lands beside
// it would show up in the table.
const char* kUnpacked = "mods/.download/unpacked";

TEST(ModInstall, LayoutsTable) {
    // Four variants among 4,096 other names: every one is found, whatever
    // order the file system lists them in.
    std::vector<std::string> crowded = {"Va/romfs/x.bin", "Vb/romfs/x.bin", "Vc/romfs/x.bin", "Vd/romfs/x.bin"};
    // The 4,096 plain files crowd the listing so that finding the four variants cannot depend on
    // them coming first.
    for (int i = 0; i < 4096; i++) crowded.push_back("f" + std::to_string(i) + ".txt");
    struct Case {
        std::vector<std::string> files;  // below the unpacked folder; "link:" entries are links to /etc
        const char* name;
        int32_t site_id;
        // The count usermods_install returns: the mod folders it made, 0 when it refused.
        int32_t installed;
        std::vector<std::string> table;
        const char* error;
    } cases[] = {
        {{"MyMod/romfs/Layout/a.szs"}, "Cool Mod! 2", 123, 1, {"gb123-cool-mod-2=1 Cool Mod! 2"}, ""},
        {{"Top/Red/romfs/x.bin", "Top/Blue/romfs/x.bin", "Top/readme.txt"},
         "Cool Mod! 2",
         123,
         2,
         {"gb123-cool-mod-2-blue=1 Cool Mod! 2 (Blue)", "gb123-cool-mod-2-red=0 Cool Mod! 2 (Red)"},
         ""},
        {{"Top/Layout/a.szs", "Top/Sound/b.bfstm"}, "Plain", 0, 1, {"plain=1 Plain"}, ""},
        {{"__MACOSX/romfs/x.bin", "a/b/c/d/e/f/g/h/i/romfs/x.bin", "save/progress.dat"},
         "Deep",
         5,
         0,
         {},
         "no game files found in it (not a romfs mod: a save file or level pack?)"},
        {{"Mod/exefs/main.ips"}, "Code", 5, 0, {}, "it only patches the game's code (exefs), which isn't supported yet"},
        {{"Red/romfs/x.bin", "Blue/romfs/y.bin"}, "!!!", 0, 2, {"mod-blue=1 !!! (Blue)", "mod-red=0 !!! (Red)"}, ""},
        {{"link:Evil/romfs", "Good/romfs/x.bin"}, "Linked", 9, 1, {"gb9-linked=1 Linked"}, ""},
        {crowded,
         "Crowd",
         0,
         4,
         {"crowd-va=1 Crowd (Va)", "crowd-vb=0 Crowd (Vb)", "crowd-vc=0 Crowd (Vc)", "crowd-vd=0 Crowd (Vd)"},
         ""},
    };
    // A new DataFolder for each case keeps one case's installs out of the next case's table.
    for (const auto& c : cases) {
        DataFolder d;
        for (const std::string& f : c.files) {
            // "link:Evil/romfs" makes its parent folder, then a symlink named romfs that points to
            // /etc. The expected table holds only Good's folder, so the link is not installed.
            if (f.rfind("link:", 0) == 0) {
                std::string p = std::string(kUnpacked) + "/" + f.substr(5);
                make_folder(p.substr(0, p.rfind('/')));
                ASSERT_EQ(symlink("/etc", p.c_str()), 0);
            } else {
                write_file(std::string(kUnpacked) + "/" + f, f);
            }
        }
        ModInfo info = info_of(c.name, c.site_id);
        char error[300] = "unset";
        // With true, only the first variant is turned on: in the Red/Blue case Blue comes first
        // and is =1, while Red is =0.
        EXPECT_EQ(usermods_install(kUnpacked, &info, true, error, sizeof error), c.installed) << c.name;
        EXPECT_STREQ(error, c.error) << c.name;
        usermods_reload();
        EXPECT_EQ(table(), c.table) << c.name;
        // The folder the install builds in must be gone after success and after refusal alike.
        EXPECT_FALSE(exists("mods/.building"));
    }
}

TEST(ModInstall, FilesAndModInfoOfOneInstall) {
    DataFolder d;
    write_file(std::string(kUnpacked) + "/MyMod/romfs/Layout/a.szs", "layout");
    // The exefs patch sits next to romfs and is copied as well, which sets has_exefs below.
    write_file(std::string(kUnpacked) + "/MyMod/exefs/main.ips", "patch");
    ModInfo info = info_of("Cool Mod! 2", 123);
    strcpy(info.description, "two\nlines");
    char error[300];
    ASSERT_EQ(usermods_install(kUnpacked, &info, false, error, sizeof error), 1);
    EXPECT_EQ(read_file("mods/gb123-cool-mod-2/romfs/Layout/a.szs"), "layout");
    EXPECT_EQ(read_file("mods/gb123-cool-mod-2/exefs/main.ips"), "patch");
    EXPECT_EQ(read_file("mods/gb123-cool-mod-2/mod.info"),
              "name=Cool Mod! 2\nauthor=someone\ndescription=two\\nlines\ngamebanana=123\n");
    UserMod m;
    ASSERT_TRUE(usermods_get(0, &m));
    EXPECT_EQ(m.on, 0);
    EXPECT_EQ(m.has_exefs, 1);
    EXPECT_EQ(m.romfs_files, 1);
}

// A reinstall of the same site mod replaces its folder and keeps its state; a
// folder the player made, or another site mod's, is never taken.
TEST(ModInstall, ReinstallOwnsOnlyItsFolder) {
    DataFolder d;
    write_file("mods/mod/romfs/mine.bin", "hand made");
    write_file("mods/gb7-cool/romfs/x.bin", "other site mod");
    write_file("mods/gb7-cool/mod.info", "gamebanana=8\n");
    // With an empty name and site id 0 the folder would be "mod", but the player already made that
    // one, so the install must pick "mod-2".
    ModInfo plain = info_of("", 0);
    ModInfo cool = info_of("Cool", 7);
    char error[300];

    write_file(std::string(kUnpacked) + "/romfs/x.bin", "v1");
    ASSERT_EQ(usermods_install(kUnpacked, &plain, false, error, sizeof error), 1);
    EXPECT_EQ(read_file("mods/mod/romfs/mine.bin"), "hand made");
    EXPECT_EQ(read_file("mods/mod-2/romfs/x.bin"), "v1");

    write_file(std::string(kUnpacked) + "/romfs/x.bin", "cool v1");
    // gb7-cool belongs to site mod 8 (its mod.info says gamebanana=8), so site mod 7 gets
    // gb7-cool-2 instead.
    ASSERT_EQ(usermods_install(kUnpacked, &cool, true, error, sizeof error), 1);
    EXPECT_EQ(read_file("mods/gb7-cool/romfs/x.bin"), "other site mod");
    EXPECT_EQ(read_file("mods/gb7-cool-2/romfs/x.bin"), "cool v1");

    write_file(std::string(kUnpacked) + "/romfs/x.bin", "cool v2");
    // The same site id again finds gb7-cool-2 and replaces it, with no -3. It was installed on and
    // stays =1 even though this call passes false.
    ASSERT_EQ(usermods_install(kUnpacked, &cool, false, error, sizeof error), 1);
    EXPECT_EQ(read_file("mods/gb7-cool-2/romfs/x.bin"), "cool v2");
    EXPECT_FALSE(exists("mods/gb7-cool-3"));
    usermods_reload();
    // Folders without a name in mod.info show their folder name.
    EXPECT_EQ(table(), (std::vector<std::string>{"gb7-cool=0 gb7-cool", "mod=0 mod", "mod-2=0 mod-2",
                                                 "gb7-cool-2=1 Cool"}));
}

// Files that cannot be moved in (another file system) install nothing and the
// old version stays whole.
TEST(ModInstall, FailedReinstallKeepsTheOldMod) {
    DataFolder d;
    write_file("mods/gb7-cool/romfs/x.bin", "old");
    write_file("mods/gb7-cool/mod.info", "name=Cool\ngamebanana=7\n");
    // /dev/shm is used as a source on another device, so the files cannot be moved into mods/.
    TempDir other("/dev/shm");
    struct stat a, b;
    ASSERT_EQ(stat(".", &a), 0);
    ASSERT_EQ(stat(other.path.c_str(), &b), 0);
    // If both paths were on one device, the move would succeed and the test would prove nothing.
    ASSERT_NE(a.st_dev, b.st_dev);
    write_file(other / "romfs/x.bin", "new");
    ModInfo cool = info_of("Cool", 7);
    char error[300];
    EXPECT_EQ(usermods_install(other.path.c_str(), &cool, true, error, sizeof error), 0);
    EXPECT_STREQ(error, "couldn't move its files into mods/ (disk full?)");
    EXPECT_EQ(read_file("mods/gb7-cool/romfs/x.bin"), "old");
    EXPECT_EQ(read_file("mods/gb7-cool/mod.info"), "name=Cool\ngamebanana=7\n");
    EXPECT_FALSE(exists("mods/.building"));
}

}  // namespace
