// The font-chain fix on a synthetic Font/Fcpx.szs (archive and Yaz0 container
// made by the npm package @themezernx/sarclib, the result read back by it),
// its refusals, its stamp, and the overlay list it starts.
#include "mods/romfs_fixes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mods/romfs_overlays.h"
#include "support/test_child.h"
#include "support/test_files.h"
#include "support/test_output.h"

namespace {

// Helper script run under node; every call goes through node() below, which passes its own
// arguments after the script path.
const std::string kScript = std::string(CORVALE_SOURCE_DIR) + "/tests/runtime/loader/sarc_check.mjs";
const char* kFixLine = "[romfs-fixes] Font/Fcpx.szs: the name font chain goes on to Chinese and Korean fonts";
const char* kRefusedLine = "[romfs-fixes] Font/Fcpx.szs: not the file this was made for, the game's own is used";

// Runs node with the script and args and returns its standard output, expecting exit status 0;
// args must not be empty, since args[0] names the failing step.
std::string node(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"node", kScript};
    argv.insert(argv.end(), args.begin(), args.end());
    ProgramResult r = run_program(argv);
    EXPECT_EQ(r.status, 0) << "node " << args[0] << " failed";
    return r.out;
}

// Turns pairs of hex digits into bytes, e.g. "4142" gives "AB"; a trailing odd digit is dropped
// and std::stoi throws on a pair that is not hex.
std::string unhex(const std::string& h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out += (char)std::stoi(h.substr(i, 2), nullptr, 16);
    return out;
}

// Reads four bytes at off in host byte order; the caller keeps off + 4 within s.
uint32_t u32(const std::string& s, size_t off) {
    uint32_t v;
    memcpy(&v, s.data() + off, 4);
    return v;
}
void set32(std::string* s, size_t off, uint32_t v) { memcpy(&(*s)[off], &v, 4); }
// Copies the NUL as well, so the text occupies strlen(t) + 1 bytes in place.
void set_text(std::string* s, size_t off, const char* t) { memcpy(&(*s)[off], t, strlen(t) + 1); }

// The game's MessageFont.bfcpx as the fix expects it, with recognisable bytes
// everywhere the table leaves open.
std::string game_member() {
    // 336 bytes, the same size the word at 0x0C states.
    std::string m(336, 0);
    // A pattern that differs from byte to byte (wrapping as char), so a byte left in place, moved
    // or zeroed shows in the comparisons.
    for (size_t i = 0; i < m.size(); i++) m[i] = (char)(0x40 + i * 7);
    // The first four bytes are overwritten with the FCPX tag after the fill.
    memcpy(&m[0], "FCPX", 4);
    const std::pair<size_t, uint32_t> words[] = {{0x0C, 336},  {0x24, 4},     {0x44, 0xD8},  {0x5C, 0xC0},
                                                 {0x6C, 0xEC}, {0x84, 0xC8},  {0x94, 0x104}, {0xAC, 0xC8},
                                                 {0xBC, 0x120}, {0xD0, 0},    {0xD4, 0xD8},  {0xD8, 0x207A}};
    for (auto [off, v] : words) set32(&m, off, v);
    set_text(&m, 0xF0, "ninP_UDMaru-M.bfotf");
    set_text(&m, 0x104, "nintendo_ext_003.bfttf");
    set_text(&m, 0x11C, "ninP_UDKakugoSmall-DB.bfotf");
    // The refusal test changes this name at 0x138 to W7, so the fix checks it before patching.
    set_text(&m, 0x138, "DFP-UDGothic-W6.bfttf");
    return m;
}

// Each test runs inside its own temporary folder, so the fix's relative output under
// mods-generated lands there.
class RomfsFixes : public ::testing::Test {
public:
    TempDir dir;
    std::string old_cwd;
    std::string romfs;

    void SetUp() override {
        struct stat st;
        // SARCLIB_DIR comes from the build; without the package every archive helper would fail.
        ASSERT_EQ(stat(SARCLIB_DIR "/@themezernx/sarclib/package.json", &st), 0)
            << "the npm package @themezernx/sarclib is not installed in " SARCLIB_DIR;
        setenv("SARCLIB_DIR", SARCLIB_DIR, 1);
        // Both variables change what the fix or the overlay lookup does; clearing them keeps one
        // test's settings out of the next.
        unsetenv("RAVOVE_NO_FONT_FALLBACK");
        unsetenv("RAVOVE_MOD_DIR");
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        old_cwd = cwd;
        // TearDown goes back to old_cwd, so the relative paths used here only hold between SetUp
        // and TearDown.
        ASSERT_EQ(chdir(dir.path.c_str()), 0);
        romfs = dir / "game/romfs";
        // Clears the per-boot state, which otherwise keeps an overlay list built by an earlier
        // test.
        romfs_fixes_reset();
    }
    void TearDown() override { (void)chdir(old_cwd.c_str()); }

    // Font/Fcpx.szs of the game: a Yaz0-compressed archive of the member and a neighbour.
    void font_archive(const std::string& member, const char* name = "MessageFont.bfcpx") {
        write_file(dir / "scratch/m", member);
        write_file(dir / "scratch/other", "another member");
        // Packs the member under the given name beside Other.bffnt into an uncompressed archive in
        // scratch.
        node({"pack", dir / "scratch/sarc", name, dir / "scratch/m", "Other.bffnt", dir / "scratch/other"});
        write_file(romfs + "/Font/Fcpx.szs", "");
        node({"yaz0", dir / "scratch/sarc", romfs + "/Font/Fcpx.szs", "9"});
    }
    std::map<std::string, std::string> patched_members() {
        // Unpacks the fix's Yaz0 output, then the list step prints name, hash, size and hex data
        // per member, read here four words at a time.
        node({"unyaz0", "mods-generated/romfs-fixes/Font/Fcpx.szs", dir / "scratch/out"});
        std::map<std::string, std::string> m;
        std::istringstream lines(node({"list", dir / "scratch/out"}));
        std::string name, hash, size, data;
        while (lines >> name >> hash >> size >> data) m[name] = unhex(data);
        return m;
    }
    bool apply(std::string* log = nullptr) {
        bool r = false;
        // stderr_of captures what the fix logs while it runs.
        std::string out = stderr_of([&] { r = romfs_fixes_apply(romfs.c_str()); });
        if (log) *log = out;
        return r;
    }
};

TEST_F(RomfsFixes, TheFontListGrowsToSevenEntriesFieldByField) {
    const std::string game = game_member();
    font_archive(game);
    std::string log;
    ASSERT_TRUE(apply(&log));
    EXPECT_NE(log.find(kFixLine), std::string::npos) << log;
    auto members = patched_members();
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members["Other.bffnt"], "another member");
    const std::string p = members["MessageFont.bfcpx"];
    // 508 bytes, the value the word at 0x0C must now hold (0x1FC).
    ASSERT_EQ(p.size(), 508u);

    EXPECT_EQ(p.substr(0, 4), "FCPX");
    const std::pair<size_t, uint32_t> words[] = {
        {0x0C, 0x1FC},      {0x24, 7},          {0x44, 0x150},      {0x5C, 0x138},      {0x6C, 0x164},
        {0x84, 0x140},      {0x94, 0x17C},      {0xAC, 0x140},      {0xBC, 0x198},      {0xD4, 0x150},
        {0xDC, 0x3F800000}, {0xE4, 0x1B0},      {0xE8, 0x00030004}, {0xEC, 0x3F800000}, {0xFC, 0x150},
        {0x104, 0x3F800000}, {0x10C, 0x1C0},    {0x110, 0x00060004}, {0x114, 0x3F800000}, {0x124, 0x150},
        {0x12C, 0x3F800000}, {0x134, 0x1D0},    {0x138, 0x00050004}, {0x13C, 0x3F800000}, {0x14C, 0x150},
    };
    // Marks the bytes covered by checked words, so the loops below only check the remaining bytes.
    std::vector<bool> set(508, false);
    for (auto [off, v] : words) {
        EXPECT_EQ(u32(p, off), v) << "u32 at 0x" << std::hex << off;
        for (size_t i = 0; i < 4; i++) set[off + i] = true;
    }
    // The game's bytes before 0xD4 stay where they were; its tail moves to 0x150.
    for (size_t i = 4; i < 0xD4; i++)
        if (!set[i]) {
            EXPECT_EQ(p[i], game[i]) << "byte 0x" << std::hex << i;
        }
    // The game's tail is 0x150 - 0xD8 = 120 bytes, all of it; each listed word that held 0xC0 to
    // 0x120 grows by the same 0x78, e.g. 0xD8 at 0x44 becomes 0x150.
    EXPECT_EQ(p.substr(0x150, 120), game.substr(0xD8, 120));
    // The first name sat at 0xF0, 0x18 into the tail, so it is now at 0x168; 20 bytes cover its 19
    // characters and the NUL.
    EXPECT_EQ(p.substr(0x150 + (0xF0 - 0xD8), 20), std::string("ninP_UDMaru-M.bfotf", 20));
    const std::pair<size_t, std::string> names[] = {
        {0x1C8, "DFHEI5A.bfttf"}, {0x1D8, "DFPT_3.bfttf"}, {0x1E8, "AsiaKDREAM4-R.bfttf"}};
    for (const auto& [off, text] : names) EXPECT_EQ(std::string(p.c_str() + off), text);
    // Zeros everywhere else: between 0xD4 and 0x150 outside the words, and after each name.
    for (size_t i = 0xD4; i < 0x150; i++)
        if (!set[i]) {
            EXPECT_EQ(p[i], 0) << "byte 0x" << std::hex << i;
        }
    // DFHEI5A.bfttf is 13 characters plus NUL, so zeros run from 0x1C8 + 14 to the next name.
    for (size_t i = 0x1C8 + 14; i < 0x1D8; i++) EXPECT_EQ(p[i], 0);
    // DFPT_3.bfttf is 12 characters plus NUL.
    for (size_t i = 0x1D8 + 13; i < 0x1E8; i++) EXPECT_EQ(p[i], 0);
    // AsiaKDREAM4-R.bfttf has 19 characters from 0x1E8, so its NUL is the last byte, 507.
    EXPECT_EQ(p[507], 0);
}

TEST_F(RomfsFixes, AnArchiveNotMadeForIsLeftAsTheGameHasIt) {
    struct Case {
        const char* what;
        std::function<void(RomfsFixes*)> make;
        std::string line;  // the log line that says why
    };
    const std::string missing = "[romfs-fixes] Font/Fcpx.szs: the game has no such file, nothing to fix";
    const std::string unreadable = "[romfs-fixes] Font/Fcpx.szs: not a readable file, the game's own is used";
    const Case cases[] = {
        {"a 340-byte member", [](RomfsFixes* t) { t->font_archive(game_member() + std::string(4, 0)); }, kRefusedLine},
        {"another fourth font name",
         [](RomfsFixes* t) {
             std::string m = game_member();
             set_text(&m, 0x138, "DFP-UDGothic-W7.bfttf");
             t->font_archive(m);
         },
         kRefusedLine},
        {"five fonts listed",
         [](RomfsFixes* t) {
             std::string m = game_member();
             // The count at 0x24 goes from 4 to 5.
             set32(&m, 0x24, 5);
             t->font_archive(m);
         },
         kRefusedLine},
        {"no MessageFont.bfcpx", [](RomfsFixes* t) { t->font_archive(game_member(), "OtherFont.bfcpx"); },
         kRefusedLine},
        {"no Yaz0 container", [](RomfsFixes* t) { write_file(t->romfs + "/Font/Fcpx.szs", "SARC plain text"); },
         kRefusedLine},
        {"no archive at all", [](RomfsFixes*) {}, missing},
        {"no Font folder either", [](RomfsFixes* t) { make_folder(t->romfs); }, missing},
        {"a FIFO in the archive's place",
         [](RomfsFixes* t) {
             make_folder(t->romfs + "/Font");
             // A plain open for reading of a FIFO waits for a writer; this case passes only if
             // apply returns and reports the file unreadable.
             ASSERT_EQ(mkfifo((t->romfs + "/Font/Fcpx.szs").c_str(), 0644), 0);
         },
         unreadable},
        {"a folder in the archive's place", [](RomfsFixes* t) { make_folder(t->romfs + "/Font/Fcpx.szs"); },
         unreadable},
    };
    for (const Case& c : cases) {
        // Each case starts with no RomFS folder at all.
        std::filesystem::remove_all(romfs);
        c.make(this);
        std::string log;
        EXPECT_FALSE(apply(&log)) << c.what;
        EXPECT_NE(log.find(c.line + "\n"), std::string::npos) << c.what << "\n" << log;
        // Exactly one log line per refusal, the reason only.
        EXPECT_EQ(count_of(log, "[romfs-fixes]"), 1) << c.what << "\n" << log;
        EXPECT_FALSE(exists("mods-generated/romfs-fixes")) << c.what;
        // A refusal writes neither the output folder nor its .id stamp.
        EXPECT_FALSE(exists("mods-generated/romfs-fixes.id")) << c.what;
    }
}

TEST_F(RomfsFixes, TheFixIsReusedWhileItsStampHolds) {
    font_archive(game_member());
    ASSERT_TRUE(apply());
    const char* out = "mods-generated/romfs-fixes/Font/Fcpx.szs";
    // A changed output with an unchanged game archive shows whether the next apply rebuilds or
    // keeps it.
    write_file(out, "marker");
    std::string log;
    ASSERT_TRUE(apply(&log));
    EXPECT_EQ(read_file(out), "marker");
    EXPECT_EQ(log.find(kFixLine), std::string::npos);

    // The game's archive touched (same bytes, new change time): built again.
    struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 7}};
    ASSERT_EQ(utimensat(AT_FDCWD, (romfs + "/Font/Fcpx.szs").c_str(), times, 0), 0);
    ASSERT_TRUE(apply(&log));
    EXPECT_NE(read_file(out), "marker");
    EXPECT_NE(log.find(kFixLine), std::string::npos);

    // The output replaced by a link: built again as a regular file.
    unlink(out);
    // lstat below examines the path itself, so a link left in place fails S_ISREG.
    ASSERT_EQ(symlink("/etc/hostname", out), 0);
    ASSERT_TRUE(apply());
    struct stat st;
    ASSERT_EQ(lstat(out, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(RomfsFixes, TheOverlayListStartsWithTheFixOncePerBoot) {
    font_archive(game_member());
    // Builds the fix and returns the newline-terminated overlay list, with the fix folder first.
    const char* list = romfs_build_overlays_at(romfs.c_str());
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list, "mods-generated/romfs-fixes\n");
    char found[512];
    ASSERT_TRUE(romfs_overlay_find_in(list, "Font/Fcpx.szs", found, sizeof found));
    EXPECT_STREQ(found, "mods-generated/romfs-fixes/Font/Fcpx.szs");

    // Answered from the built list until the next boot.
    setenv("RAVOVE_NO_FONT_FALLBACK", "1", 1);
    // The variable is only read when the list is built; until romfs_fixes_reset the cached list is
    // returned.
    EXPECT_STREQ(romfs_build_overlays_at(romfs.c_str()), "mods-generated/romfs-fixes\n");
    romfs_fixes_reset();
    EXPECT_EQ(romfs_build_overlays_at(romfs.c_str()), nullptr);
    // Only "1" turned the fix off; "0" leaves it on.
    setenv("RAVOVE_NO_FONT_FALLBACK", "0", 1);
    romfs_fixes_reset();
    EXPECT_STREQ(romfs_build_overlays_at(romfs.c_str()), "mods-generated/romfs-fixes\n");
    unsetenv("RAVOVE_NO_FONT_FALLBACK");
    // Without a known RomFS folder there is nothing to patch.
    romfs_fixes_reset();
    EXPECT_EQ(romfs_build_overlays_at(""), nullptr);
}

}  // namespace
