// Merged archives of the user mods: archives made and read back by the npm
// package @themezernx/sarclib (installed into the build tree), the mods' files
// on disk in a temporary data folder, the stamp's reuse and rebuild rules, and
// the overlay lookup over the resulting list.
#include "mods/archive_merge.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "loader/sarc.h"
#include "loader/yaz0.h"
#include "mods/romfs_overlays.h"
#include "support/test_child.h"
#include "support/test_files.h"
#include "support/test_output.h"

namespace {

const std::string kScript = std::string(CORVALE_SOURCE_DIR) + "/tests/runtime/loader/sarc_check.mjs";
const char* kPack = "Layout/common.pack";

typedef std::map<std::string, std::string> Members;  // name -> bytes

struct Listed {
    std::string bytes;
    std::string hash;
};

std::string node(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"node", kScript};
    argv.insert(argv.end(), args.begin(), args.end());
    ProgramResult r = run_program(argv);
    EXPECT_EQ(r.status, 0) << "node " << args[0] << " failed";
    return r.out;
}

std::string unhex(const std::string& h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out += (char)std::stoi(h.substr(i, 2), nullptr, 16);
    return out;
}

// An archive written by sarclib at path (folders made first).
void sarclib_pack(const std::string& path, const Members& members, const std::string& scratch) {
    std::vector<std::string> args = {"pack", path};
    int i = 0;
    for (const auto& [name, bytes] : members) {
        std::string f = scratch + "/member" + std::to_string(i++);
        write_file(f, bytes);
        args.push_back(name);
        args.push_back(f);
    }
    write_file(path, "");  // makes the folders
    node(args);
}

// What sarclib reads from an archive: name -> bytes and stored hash.
std::map<std::string, Listed> sarclib_list(const std::string& path) {
    std::map<std::string, Listed> m;
    std::istringstream lines(node({"list", path}));
    std::string name, hash, size, data;
    while (lines >> name >> hash >> size) {
        std::string rest;
        std::getline(lines, rest);
        data = rest.size() > 1 ? rest.substr(1) : "";
        m[name] = {unhex(data), hash};
    }
    return m;
}

class ArchiveMerge : public ::testing::Test {
public:
    TempDir dir;
    std::string old_cwd;
    std::string romfs;

    void SetUp() override {
        struct stat st;
        ASSERT_EQ(stat(SARCLIB_DIR "/@themezernx/sarclib/package.json", &st), 0)
            << "the npm package @themezernx/sarclib is not installed in " SARCLIB_DIR;
        setenv("SARCLIB_DIR", SARCLIB_DIR, 1);
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        old_cwd = cwd;
        ASSERT_EQ(chdir(dir.path.c_str()), 0);
        romfs = dir / "game/romfs";
        make_folder(dir / "scratch");
        pack(romfs + "/" + kPack, {{"a.bflyt", "game a"}, {"b.bflyt", "game b"}, {"c.bflyt", "game c"}});
    }
    void TearDown() override { (void)chdir(old_cwd.c_str()); }

    void pack(const std::string& path, const Members& m) { sarclib_pack(path, m, dir / "scratch"); }
    std::string mod_file(const std::string& mod) { return "mods/" + mod + "/romfs/" + kPack; }
    std::string merged() { return std::string(MERGE_DIR) + "/" + kPack; }
    bool build(const std::string& lines, std::string* log = nullptr) {
        bool r = false;
        std::string out = stderr_of([&] { r = usermods_merge_build(lines.c_str(), romfs.c_str()); });
        if (log) *log = out;
        return r;
    }
};

TEST_F(ArchiveMerge, TwoModsChangingDifferentMembersBothTakeEffect) {
    pack(mod_file("m1"), {{"a.bflyt", "mod one's a"}});
    pack(mod_file("m2"), {{"b.bflyt", "mod two's b"}, {"d.bflyt", "new in two"}, {"c.bflyt", "game c"}});
    std::string log;
    ASSERT_TRUE(build("mods/m1/romfs\nmods/m2/romfs\n", &log));
    EXPECT_NE(log.find("[usermods] m1: Layout/common.pack joins the game's (3 members there: 1 replaced, 0 added)"),
              std::string::npos) << log;
    // The second merges into the first's result: its base holds three members,
    // and an unchanged member it carries does not count as replaced.
    EXPECT_NE(log.find("[usermods] m2: Layout/common.pack joins the game's (3 members there: 1 replaced, 1 added)"),
              std::string::npos) << log;
    auto game = sarclib_list(romfs + "/" + kPack);
    auto m = sarclib_list(merged());
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m["a.bflyt"].bytes, "mod one's a");
    EXPECT_EQ(m["b.bflyt"].bytes, "mod two's b");
    EXPECT_EQ(m["c.bflyt"].bytes, "game c");
    EXPECT_EQ(m["d.bflyt"].bytes, "new in two");
    for (const char* name : {"a.bflyt", "b.bflyt", "c.bflyt"}) EXPECT_EQ(m[name].hash, game[name].hash) << name;

    // Through the overlay list the merged folder, last, wins over both mods.
    std::string list = "mods/m1/romfs\nmods/m2/romfs\n" + std::string(MERGE_DIR) + "\n";
    char out[512];
    ASSERT_TRUE(romfs_overlay_find_in(list.c_str(), kPack, out, sizeof out));
    EXPECT_EQ(std::string(out), merged());
}

TEST_F(ArchiveMerge, ALaterModThatIsNoArchiveReplacesTheMergedFileWhole) {
    pack(mod_file("m1"), {{"a.bflyt", "mod one's a"}});
    write_file(mod_file("m2"), "not an archive at all");
    ASSERT_TRUE(build("mods/m1/romfs\nmods/m2/romfs\n"));
    EXPECT_EQ(read_file(merged()), "not an archive at all");

    // Alone, a file that is no archive is not merged: its own overlay serves it.
    EXPECT_FALSE(build("mods/m2/romfs\n"));
    EXPECT_FALSE(exists(MERGE_DIR));
    // That answer is kept too: the next boot with the same mods reads no
    // archive again (the stamp is not written anew).
    std::string stamp = read_file(MERGE_STAMP);
    ASSERT_GE(stamp.size(), 15u);
    EXPECT_EQ(stamp.substr(stamp.size() - 15), "nothing merged\n");
    struct stat before, after;
    ASSERT_EQ(stat(MERGE_STAMP, &before), 0);
    EXPECT_FALSE(build("mods/m2/romfs\n"));
    ASSERT_EQ(stat(MERGE_STAMP, &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_FALSE(exists(MERGE_DIR));
    // A change after it is seen: the mod becomes an archive that merges.
    pack(mod_file("m2"), {{"b.bflyt", "mod two's b"}});
    ASSERT_TRUE(build("mods/m2/romfs\n"));
    EXPECT_EQ(sarclib_list(merged())["b.bflyt"].bytes, "mod two's b");
}

// A small archive whose members all name the same bytes would merge into an
// archive thousands of times its size: it is not merged, and the mod's own
// file serves through its overlay line.
TEST_F(ArchiveMerge, MembersSharingTheirBytesAreNotMerged) {
    const uint32_t count = 1000, each = 64;
    std::vector<SarcEntry> entries(count);
    std::vector<std::string> names(count);
    std::string bytes(each, 'x');
    for (uint32_t i = 0; i < count; i++) {
        names[i] = "m" + std::to_string(i) + ".bflyt";
        entries[i] = {names[i].data(), (const uint8_t*)bytes.data(), each, 4, 0x1000 + i};
    }
    size_t len = 0;
    uint8_t* sarc = sarc_write(entries.data(), count, &len);
    ASSERT_NE(sarc, nullptr);
    uint32_t file_size, data_offset;
    memcpy(&file_size, sarc + 8, 4);
    memcpy(&data_offset, sarc + 12, 4);
    uint32_t data_bytes = file_size - data_offset;
    for (uint32_t i = 0; i < count; i++) {  // every member spans all the data
        memset(sarc + 32 + 16 * i + 8, 0, 4);
        memcpy(sarc + 32 + 16 * i + 12, &data_bytes, 4);
    }
    write_file(mod_file("m1"), std::string((const char*)sarc, len));
    SarcEntry* back = nullptr;
    uint32_t n = 0;
    ASSERT_TRUE(sarc_read(sarc, len, &back, &n));  // still a well-formed archive
    EXPECT_EQ(n, count);
    sarc_entries_free(back, n);
    free(sarc);
    std::string log;
    EXPECT_FALSE(build("mods/m1/romfs\n", &log));
    EXPECT_NE(log.find("[usermods] m1: Layout/common.pack has members that share their bytes; it is not merged"),
              std::string::npos)
        << log;
    EXPECT_FALSE(exists(merged()));
}

TEST_F(ArchiveMerge, StampsAreReusedUntilAnythingTheyCoverChanges) {
    pack(mod_file("m1"), {{"a.bflyt", "mod one's a"}});
    pack(mod_file("m2"), {{"b.bflyt", "mod two's b"}});
    const std::string both = "mods/m1/romfs\nmods/m2/romfs\n";
    ASSERT_TRUE(build(both));
    std::string stamp = read_file(MERGE_STAMP);
    EXPECT_NE(stamp.find(romfs), std::string::npos);

    // A marker in the merged file shows whether the next build reused it.
    auto mark = [&] { write_file(merged(), "marker"); };
    auto reused = [&] { return read_file(merged()) == "marker"; };
    mark();
    ASSERT_TRUE(build(both));
    EXPECT_TRUE(reused()) << "an unchanged set rebuilt";

    // Same size, other bytes, another change time: rebuilt.
    std::string before = read_file(mod_file("m1"));
    pack(mod_file("m1"), {{"a.bflyt", "mod ONE's a"}});
    ASSERT_EQ(read_file(mod_file("m1")).size(), before.size());
    struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 123}};
    ASSERT_EQ(utimensat(AT_FDCWD, mod_file("m1").c_str(), times, 0), 0);
    ASSERT_TRUE(build(both));
    ASSERT_FALSE(reused()) << "a same-size edit was not seen";
    EXPECT_EQ(sarclib_list(merged())["a.bflyt"].bytes, "mod ONE's a");

    struct Case {
        const char* what;
        std::string lines;
        void (*change)(ArchiveMerge*);
    };
    const Case cases[] = {
        {"a mod switched off", "mods/m2/romfs\n", nullptr},
        {"the order changed", "mods/m2/romfs\nmods/m1/romfs\n", nullptr},
        {"the stamp file is missing", both, [](ArchiveMerge*) { unlink(MERGE_STAMP); }},
        {"the game's archive changed", both,
         [](ArchiveMerge* t) {
             t->pack(t->romfs + "/" + kPack, {{"a.bflyt", "game a"}, {"b.bflyt", "game b"}, {"c.bflyt", "game C"}});
         }},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(build(both));  // settle on the full set first
        mark();
        if (c.change) c.change(this);
        ASSERT_TRUE(build(c.lines)) << c.what;
        EXPECT_FALSE(reused()) << c.what;
        EXPECT_EQ(read_file(MERGE_STAMP).size() > 0, true) << c.what;
    }
    // The stamp is compared whole: a stored stamp that only starts like the
    // current one (a longer mod set cut short) is not taken for it.
    ASSERT_TRUE(build(both));
    mark();
    write_file(MERGE_STAMP, read_file(MERGE_STAMP) + "m3|Layout/common.pack|1 1.0|-\n");
    ASSERT_TRUE(build(both));
    EXPECT_FALSE(reused());
}

TEST_F(ArchiveMerge, ArchivesOverTheLimitLinksAndDeepFoldersAreNotMerged) {
    pack(mod_file("m1"), {{"a.bflyt", "mod one's a"}});
    // A sparse archive one byte over the decoder's strict limit.
    write_file(mod_file("big"), "");
    ASSERT_EQ(truncate(mod_file("big").c_str(), (off_t)YAZ0_LIMIT_STRICT + 1), 0);
    std::string log;
    EXPECT_FALSE(build("mods/m1/romfs\nmods/big/romfs\n", &log));
    // The earlier merge is dropped, so the big mod's own file wins through its overlay.
    EXPECT_FALSE(exists(merged()));
    EXPECT_NE(log.find("[usermods] big: Layout/common.pack is not merged"), std::string::npos) << log;
    char out[512];
    ASSERT_TRUE(romfs_overlay_find_in("mods/m1/romfs\nmods/big/romfs\n", kPack, out, sizeof out));
    EXPECT_EQ(std::string(out), mod_file("big"));

    // A game archive over the limit: nothing is merged into it.
    write_file(romfs + "/Layout/huge.pack", "");
    ASSERT_EQ(truncate((romfs + "/Layout/huge.pack").c_str(), (off_t)YAZ0_LIMIT_STRICT + 1), 0);
    pack("mods/m2/romfs/Layout/huge.pack", {{"x", "y"}});

    // Links are never followed: one to an archive outside, one to a folder of archives.
    pack(dir / "outside/Layout/common.pack", {{"b.bflyt", "outside"}});
    make_folder("mods/links/romfs/Layout");
    ASSERT_EQ(symlink((dir / "outside/Layout/common.pack").c_str(), mod_file("links").c_str()), 0);
    ASSERT_EQ(symlink((dir / "outside/Layout").c_str(), "mods/links/romfs/Other"), 0);
    // A romfs that is itself a link.
    make_folder("mods/linkedroot");
    ASSERT_EQ(symlink((dir / "outside").c_str(), "mods/linkedroot/romfs"), 0);
    // An archive deeper than the walk goes.
    std::string deep = "mods/deep/romfs";
    for (int i = 0; i < 20; i++) deep += "/d";
    pack(deep + "/common.pack", {{"a.bflyt", "deep"}});
    write_file(romfs + "/" + deep.substr(16) + "/common.pack", read_file(romfs + "/" + kPack));

    EXPECT_FALSE(build("mods/m2/romfs\nmods/links/romfs\nmods/linkedroot/romfs\nmods/deep/romfs\n", &log)) << log;
    EXPECT_FALSE(exists(MERGE_DIR)) << log;

    // Lines that name no plain mod folder are skipped, never walked.
    pack("mods/../escape/romfs/" + std::string(kPack), {{"a.bflyt", "escape"}});
    EXPECT_FALSE(build("mods/../escape/romfs\nmods//romfs\nmods/.hidden/romfs\n"));
    EXPECT_FALSE(exists(MERGE_DIR));
}

TEST_F(ArchiveMerge, OverlaysServeRegularFilesReachedWithoutLinks) {
    write_file("mods/a/romfs/Layout/x.szs", "a");
    write_file("mods/b/romfs/Layout/x.szs", "b");
    write_file(dir / "outside/Layout/y.szs", "outside");
    make_folder("mods/c/romfs");
    ASSERT_EQ(symlink((dir / "outside/Layout").c_str(), "mods/c/romfs/Layout"), 0);
    make_folder("mods/d/romfs/Layout");
    ASSERT_EQ(symlink((dir / "outside/Layout/y.szs").c_str(), "mods/d/romfs/Layout/y.szs"), 0);
    make_folder("mods/e");
    ASSERT_EQ(symlink((dir / "outside").c_str(), "mods/e/romfs"), 0);
    ASSERT_EQ(mkfifo("mods/a/romfs/Layout/fifo.szs", 0600), 0);

    struct Case {
        const char* list;
        const char* path;
        const char* found;  // null: nothing
    } cases[] = {
        {"mods/a/romfs\nmods/b/romfs\n", "Layout/x.szs", "mods/b/romfs/Layout/x.szs"},
        {"mods/b/romfs\nmods/a/romfs\n", "Layout/x.szs", "mods/a/romfs/Layout/x.szs"},
        {"mods/a/romfs\nmods/c/romfs\n", "Layout/y.szs", nullptr},  // through a linked folder
        {"mods/d/romfs\n", "Layout/y.szs", nullptr},                // a link to a file
        {"mods/e/romfs\n", "Layout/y.szs", nullptr},                // a linked romfs folder
        {"mods/a/romfs\n", "Layout/fifo.szs", nullptr},
        {"mods/a/romfs\n", "Layout", nullptr},
    };
    for (const Case& c : cases) {
        char out[256];
        bool found = romfs_overlay_find_in(c.list, c.path, out, sizeof out);
        EXPECT_EQ(found, c.found != nullptr) << c.list << c.path;
        if (found && c.found) {
            EXPECT_STREQ(out, c.found);
        }
    }
}

}  // namespace

namespace {

// The whole boot path over the real mod table: mods.ini names two mods that
// are on (and one that is off); the list holds their lines and the merged folder.
TEST_F(ArchiveMerge, TheBootListComesFromTheModTable) {
    pack(mod_file("m1"), {{"a.bflyt", "mod one's a"}});
    pack(mod_file("m2"), {{"b.bflyt", "mod two's b"}});
    pack(mod_file("off"), {{"c.bflyt", "never"}});
    write_file("mods/mods.ini", "m1=1\nm2=1\noff=0\n");
    romfs_fixes_reset();
    std::string log;
    const char* list = nullptr;
    log = stderr_of([&] { list = romfs_build_overlays_at(romfs.c_str()); });
    ASSERT_NE(list, nullptr) << log;
    EXPECT_EQ(std::string(list), "mods/m1/romfs\nmods/m2/romfs\n" + std::string(MERGE_DIR) + "\n") << log;
    auto m = sarclib_list(merged());
    EXPECT_EQ(m["a.bflyt"].bytes, "mod one's a");
    EXPECT_EQ(m["b.bflyt"].bytes, "mod two's b");
    EXPECT_EQ(m["c.bflyt"].bytes, "game c");
    char out[512];
    ASSERT_TRUE(romfs_overlay_find_in(list, kPack, out, sizeof out));
    EXPECT_EQ(std::string(out), merged());
}

}  // namespace
