// The game's RomFS storage: image file or virtual image, mod files replacing
// and joining the game's files, checked by reading the whole storage and
// decoding it with an independent reader (npm @tootallnate/romfs) and with
// our own hash-chain lookup.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "romfs_test_files.h"
#include "services/fs/fs_romfs_storage.h"
#include "services/fs/romfs_reader.h"

using namespace romfs_test;

namespace {

// A fresh storage for each test, and the mod folder of the environment.
struct Storage {
    RomfsStorageRecord record{};
    explicit Storage(const std::string& romfs, const std::string& mods = "") {
        fs_reset();
        fs_reset_image();
        if (mods.empty()) unsetenv("RAVOVE_MOD_DIR");
        else setenv("RAVOVE_MOD_DIR", mods.c_str(), 1);
        fs_romfs_prepare(romfs.c_str(), &record);
    }
    ~Storage() {
        fs_reset();
        fs_reset_image();
        unsetenv("RAVOVE_MOD_DIR");
    }
    uint64_t size() const { return fs_romfs_size(&record); }
    std::string read(uint64_t offset, uint64_t n) {
        std::string out(n, '\xAA');
        fs_romfs_read((uint8_t*)out.data(), n, offset);
        return out;
    }
    // The whole storage, in pieces of an odd size.
    std::string all(uint64_t piece = 4093) {
        std::string out;
        for (uint64_t at = 0; at < size(); at += piece) out += read(at, std::min(piece, size() - at));
        return out;
    }
};

bool mem_read(void* ctx, void* dst, uint64_t size, uint64_t offset) {
    const std::string* s = (const std::string*)ctx;
    if (offset > s->size() || size > s->size() - offset) return false;
    memcpy(dst, s->data() + offset, size);
    return true;
}

// The bytes of a file found through the image's hash buckets, or "<missing>".
std::string lookup(const std::string& image, const std::string& path) {
    RomfsReader r;
    char error[256];
    if (!romfs_reader_open(&r, mem_read, (void*)&image, image.size(), error, sizeof error))
        return std::string("<bad image: ") + error + ">";
    uint32_t off;
    std::string out = "<missing>";
    RomfsFileInfo f;
    if (romfs_reader_find_file(&r, path.c_str(), &off) && romfs_reader_file_at(&r, off, &f))
        out = image.substr(f.image_offset, f.entry.size);
    romfs_reader_close(&r);
    return out;
}

const Files kGame = {
    {"Data/a.bin", pattern(1000, 1)},
    {"Data/b.bin", pattern(77, 2)},
    {"Data/Sub/c.bin", pattern(5000, 3)},
    {"top.txt", "top"},
};

// The game's files (base/) as an image file game/romfs.bin, written by the
// outside tool.
void encode_game(const TempDir& t) {
    write_tree(t / "base", kGame);
    make_folder(t / "game");
    node({"encode", kNpmDir, t / "base", t / "game/romfs.bin"});
}

TEST(FsRomfsStorage, VirtualImageMergesTheModFolder) {
    require_npm_package();
    TempDir t;
    write_tree(t / "game/romfs", kGame);
    write_tree(t / "mod/romfs", {{"Data/a.bin", pattern(3000, 9)},
                                 {"Data/new.bin", pattern(123, 10)},
                                 {"Extra/e.bin", pattern(10, 11)}});
    Files want = kGame;
    want["Data/a.bin"] = pattern(3000, 9);
    want["Data/new.bin"] = pattern(123, 10);
    want["Extra/e.bin"] = pattern(10, 11);
    write_tree(t / "want", want);

    Storage s(t / "game/romfs", t / "mod");
    EXPECT_EQ(s.record.descriptor, -1);
    std::string image = s.all();
    write_file(t / "image.bin", image);
    EXPECT_EQ(node({"list-image", kNpmDir, t / "image.bin"}), node({"list-folder", t / "want"}));
    EXPECT_EQ(lookup(image, "Data/new.bin"), pattern(123, 10));
    EXPECT_EQ(lookup(image, "Data/a.bin"), pattern(3000, 9));
}

// The image file: mods replace one file and add one; the independent decoder
// sees the merged tree, and the new file is found through its hash bucket.
TEST(FsRomfsStorage, ImageFileWithReplacedAndNewFiles) {
    require_npm_package();
    TempDir t;
    encode_game(t);
    const std::string original = read_file(t / "game/romfs.bin");
    ASSERT_FALSE(original.empty());
    write_tree(t / "mod/romfs", {{"Data/a.bin", pattern(2500, 20)},
                                 {"Data/Sub/new.bin", pattern(321, 21)},
                                 {"new_top.bin", pattern(17, 22)},
                                 {"NoSuchFolder/x.bin", "x"}});
    Files want = kGame;
    want["Data/a.bin"] = pattern(2500, 20);
    want["Data/Sub/new.bin"] = pattern(321, 21);
    want["new_top.bin"] = pattern(17, 22);
    write_tree(t / "want", want);

    testing::internal::CaptureStderr();
    Storage s(t / "game/romfs", t / "mod");
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[fs] mod: 1 romfs files replaced\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[fs] mod: 2 new romfs files\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[fs] seed file NoSuchFolder/x.bin: directory not in the game's RomFS, skipped\n"),
              std::string::npos) << log;
    EXPECT_NE(log.find("[fs] romfs index: 6 files\n"), std::string::npos) << log;

    EXPECT_GE(s.record.descriptor, 0);
    EXPECT_EQ(s.record.size, original.size());
    EXPECT_GT(s.size(), original.size());
    EXPECT_EQ(s.size() % 16, 0u);
    std::string image = s.all();
    write_file(t / "image.bin", image);
    EXPECT_EQ(node({"list-image", kNpmDir, t / "image.bin"}), node({"list-folder", t / "want"}));
    EXPECT_EQ(lookup(image, "Data/Sub/new.bin"), pattern(321, 21));
    EXPECT_EQ(lookup(image, "new_top.bin"), pattern(17, 22));
    EXPECT_EQ(lookup(image, "Data/a.bin"), pattern(2500, 20));
    EXPECT_EQ(lookup(image, "Data/Sub/c.bin"), pattern(5000, 3));
    EXPECT_EQ(lookup(image, "NoSuchFolder/x.bin"), "<missing>");
    // The image file itself is never written.
    EXPECT_EQ(read_file(t / "game/romfs.bin"), original);
}

// Two links to "." in a mod folder: the new-file scan visits each folder once.
TEST(FsRomfsStorage, LinkLoopsInTheModFolderAreScannedOnce) {
    require_npm_package();
    TempDir t;
    encode_game(t);
    write_tree(t / "mod/romfs", {{"Data/new.bin", pattern(50, 30)}});
    ASSERT_EQ(symlink(".", (t / "mod/romfs/Data/loop1").c_str()), 0);
    ASSERT_EQ(symlink(".", (t / "mod/romfs/Data/loop2").c_str()), 0);
    ASSERT_EQ(symlink("..", (t / "mod/romfs/Data/up").c_str()), 0);
    testing::internal::CaptureStderr();
    Storage s(t / "game/romfs", t / "mod");
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[fs] mod: 1 new romfs files\n"), std::string::npos) << log;
    EXPECT_EQ(lookup(s.all(), "Data/new.bin"), pattern(50, 30));
}

// Damaged file entries are left out of the index and the ones after them are
// kept, so the mods replace those files instead of adding second entries.
TEST(FsRomfsStorage, DamagedFileEntriesAreSkipped) {
    require_npm_package();
    TempDir t;
    encode_game(t);
    std::string image = read_file(t / "game/romfs.bin");
    RomfsHeader h;
    memcpy(&h, image.data(), sizeof h);
    // The first entry's data moves outside the image.
    uint64_t bad = ~0ull >> 4;
    memcpy(&image[h.file_table_offset + offsetof(RomfsFileEntry, data_offset)], &bad, 8);
    write_file(t / "game/romfs.bin", image);
    Files mod;
    for (const auto& [path, bytes] : kGame) mod[path] = "mod " + path;
    write_tree(t / "mod/romfs", mod);
    testing::internal::CaptureStderr();
    Storage s(t / "game/romfs", t / "mod");
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[fs] romfs image: 1 damaged file entries skipped\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[fs] mod: 3 romfs files replaced\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[fs] mod: 1 new romfs files\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[fs] romfs index: 4 files\n"), std::string::npos) << log;
    std::string merged = s.all();
    for (const auto& [path, bytes] : kGame) EXPECT_EQ(lookup(merged, path), "mod " + path) << path;
}

// A table of empty entries past the cap is refused quickly, before an index
// is built for it; the storage still reads as the plain file.
TEST(FsRomfsStorage, AnIndexPastTheCapIsRefused) {
    TempDir t;
    const uint64_t table = (uint64_t)(ROMFS_INDEX_MAX + 1) * ROMFS_FILE_ENTRY_SIZE;
    RomfsHeader h{};
    h.header_size = ROMFS_HEADER_SIZE;
    h.dir_hash_offset = 0x200;
    h.dir_hash_size = 4;
    h.dir_table_offset = 0x204;
    h.dir_table_size = ROMFS_DIR_ENTRY_SIZE;
    h.file_hash_offset = 0x21C;
    h.file_hash_size = 4;
    h.file_table_offset = 0x220;
    h.file_table_size = table;
    h.data_offset = 0x220 + table;
    std::string image(h.data_offset, '\0');
    memcpy(&image[0], &h, sizeof h);
    const uint32_t none = ROMFS_NONE;
    for (uint64_t at : {0x200ull, 0x204ull + 4, 0x204ull + 8, 0x204ull + 12, 0x204ull + 16, 0x21Cull})
        memcpy(&image[at], &none, 4);
    make_folder(t / "game");
    write_file(t / "game/romfs.bin", image);
    testing::internal::CaptureStderr();
    Storage s(t / "game/romfs");
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[fs] romfs image: more than 1000000 file entries (read as a plain file)\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("[fs] romfs index:"), std::string::npos) << log;
    EXPECT_EQ(s.size(), image.size());
    EXPECT_EQ(s.read(0, 8), image.substr(0, 8));
}

TEST(FsRomfsStorage, ImageFileWinsOverTheFolder) {
    require_npm_package();
    TempDir t;
    encode_game(t);
    write_tree(t / "game/romfs", {{"other.bin", "not this one"}});
    Storage s(t / "game/romfs");
    EXPECT_EQ(s.size(), read_file(t / "game/romfs.bin").size());
    EXPECT_EQ(s.all(), read_file(t / "game/romfs.bin"));
}

TEST(FsRomfsStorage, ReadsAcrossTheImageEndAndPastTheLastExtent) {
    require_npm_package();
    TempDir t;
    encode_game(t);
    const std::string original = read_file(t / "game/romfs.bin");
    const std::string mod = pattern(37, 30);  // 37 bytes: 11 bytes of rounding up to 16
    write_tree(t / "mod/romfs", {{"top.txt", mod}});
    Storage s(t / "game/romfs", t / "mod");
    const uint64_t end = original.size();
    const uint64_t first = (end + 15) & ~15ull;
    ASSERT_EQ(s.size(), first + 48);

    const uint64_t from = end - 8;
    std::string got = s.read(from, s.size() - from);
    std::string want = original.substr(from) + std::string(first - end, '\0') + mod + std::string(11, '\0');
    EXPECT_EQ(got, want);

    // Wholly past the last extent, and at offsets that would overflow.
    EXPECT_EQ(s.read(s.size() + 100, 64), std::string(64, '\0'));
    EXPECT_EQ(s.read(UINT64_MAX - 3, 16), std::string(16, '\0'));
    // A read into the destination never writes past the size asked for.
    std::string guard(32, '\x77');
    fs_romfs_read((uint8_t*)guard.data(), 16, 0);
    EXPECT_EQ(guard.substr(16), std::string(16, '\x77'));
    EXPECT_EQ(guard.substr(0, 16), original.substr(0, 16));
}

TEST(FsRomfsStorage, StatisticsAtPowersOfTwoAndNotedFiles) {
    TempDir t;
    write_tree(t / "game/romfs", kGame);
    Storage s(t / "game/romfs");
    // The count is for the whole process: read until a line shows the count
    // c; then the next c reads log once, at 2c, and the next 2c once, at 4c.
    auto counts = [](const std::string& log) {
        std::vector<unsigned long long> out;
        for (size_t at = 0; (at = log.find("[fs] romfs reads: ", at)) != std::string::npos; at++)
            out.push_back(strtoull(log.c_str() + at + 18, nullptr, 10));
        return out;
    };
    unsigned long long c = 0;
    for (int i = 0; i < 4096 && c == 0; i++) {
        testing::internal::CaptureStderr();
        s.read(0, 1024);
        std::vector<unsigned long long> got = counts(testing::internal::GetCapturedStderr());
        if (!got.empty()) c = got.back();
    }
    ASSERT_GT(c, 0u);
    EXPECT_EQ(c & (c - 1), 0u);
    for (unsigned long long want : {2 * c, 4 * c}) {
        std::vector<unsigned long long> logged_at;  // read numbers that logged
        for (unsigned long long i = 0; i < want / 2; i++) {
            testing::internal::CaptureStderr();
            s.read(0, 1024);
            for (unsigned long long n : counts(testing::internal::GetCapturedStderr())) {
                EXPECT_EQ(n, want);
                logged_at.push_back(i);
            }
        }
        EXPECT_EQ(logged_at, std::vector<unsigned long long>{want / 2 - 1});
    }

    // The first file of the virtual image is Data/a.bin at 512; noted once per change.
    testing::internal::CaptureStderr();
    setenv("QUINTREL_LOG_FILES", "1", 1);
    s.read(512, 10);
    s.read(600, 10);
    s.read(0, 10);  // the header is no file
    s.read(512, 10);
    std::string log2 = testing::internal::GetCapturedStderr();
    unsetenv("QUINTREL_LOG_FILES");
    size_t first = log2.find("[fs] read Data/a.bin\n");
    EXPECT_NE(first, std::string::npos) << log2;
    EXPECT_EQ(log2.find("[fs] read Data/a.bin\n", first + 1), std::string::npos) << log2;
}

TEST(FsRomfsStorage, RebootPicksUpChangedMods) {
    TempDir t;
    write_tree(t / "game/romfs", kGame);
    write_tree(t / "mod/romfs", {{"top.txt", "first"}});
    std::string before, after;
    {
        Storage s(t / "game/romfs", t / "mod");
        before = s.all();
    }
    write_file(t / "mod/romfs/top.txt", "second!");
    {
        Storage s(t / "game/romfs", t / "mod");
        after = s.all();
    }
    EXPECT_EQ(lookup(before, "top.txt"), "first");
    EXPECT_EQ(lookup(after, "top.txt"), "second!");
}

int descriptors_on(const std::string& path) {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    char target[4096];
    while (dirent* e = readdir(d)) {
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        ssize_t len = readlink(link.c_str(), target, sizeof target - 1);
        if (len > 0 && std::string(target, (size_t)len) == path) n++;
    }
    closedir(d);
    return n;
}

// Many readers reaching a mod file at once open it once between them.
TEST(FsRomfsStorage, ModFileOpenedOnceByRacingReaders) {
    require_npm_package();
    TempDir t;
    encode_game(t);
    write_tree(t / "mod/romfs", {{"Data/b.bin", pattern(4096, 40)}});
    char real[PATH_MAX];
    ASSERT_TRUE(realpath((t / "mod/romfs/Data/b.bin").c_str(), real));
    for (int round = 0; round < 5; round++) {
        Storage s(t / "game/romfs", t / "mod");
        const uint64_t at = (read_file(t / "game/romfs.bin").size() + 15) & ~15ull;
        std::vector<std::thread> threads;
        std::vector<std::string> got(8);
        for (int i = 0; i < 8; i++)
            threads.emplace_back([&, i] { got[i] = s.read(at, 4096); });
        for (std::thread& th : threads) th.join();
        for (const std::string& g : got) EXPECT_EQ(g, pattern(4096, 40));
        EXPECT_EQ(descriptors_on(real), 1);
    }
    EXPECT_EQ(descriptors_on(real), 0);  // closed by the reset
}

TEST(FsRomfsStorageDeathTest, NoImageAndNoFolderStops) {
    TempDir t;
    std::string romfs = t / "game/romfs";
    EXPECT_DEATH(
        {
            RomfsStorageRecord r;
            fs_romfs_prepare(romfs.c_str(), &r);
        },
        "FATAL: cannot open .*/game/romfs.bin or .*/game/romfs \\(set up the game files first\\)");
}

TEST(FsRomfsStorageDeathTest, EmptyFolderStops) {
    TempDir t;
    make_folder(t / "game/romfs/empty");
    std::string romfs = t / "game/romfs";
    EXPECT_DEATH(
        {
            RomfsStorageRecord r;
            fs_romfs_prepare(romfs.c_str(), &r);
        },
        "FATAL: RomFS .*/game/romfs: no files in .*/game/romfs");
}

}  // namespace
