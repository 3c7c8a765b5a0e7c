// Virtual RomFS images over real folders, checked against an independent
// reader and encoder (the npm package @tootallnate/romfs) and our own lookup.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <map>
#include <random>
#include <thread>

#include "runtime/services/fs/romfs_test_files.h"
#include "services/fs/romfs_format.h"
#include "services/fs/romfs_image.h"
#include "services/fs/romfs_reader.h"

using namespace romfs_test;

namespace {

// Owns one image built in memory from a base folder and an optional newline-separated overlay
// list. ok and error hold the build's result. The destructor releases the image whether the build
// passed or failed, and BuildFailures shows that a failed build leaves the image all zero.
struct Built {
    RomfsImage image{};
    bool ok = false;
    char error[256] = {};
    Built(const std::string& base, const char* overlays = nullptr) {
        ok = romfs_image_build_memory(base.c_str(), overlays, &image, error, sizeof error);
    }
    ~Built() { romfs_image_release(&image); }
};

// The whole image through fs_vimage_read, in pieces of an odd size.
std::string image_bytes(RomfsImage* image, uint64_t piece = 4093) {
    // The string is prefilled with 0x55 so any byte the reads fail to write stands out against the
    // image's zero padding.
    std::string out(image->image_size, '\x55');
    // 4093 is not a multiple of 4 or 16, so the pieces start and end inside entries, padding and
    // file data rather than on their borders.
    for (uint64_t at = 0; at < image->image_size; at += piece) {
        // The last piece is cut to what remains; for example, a 604-byte image is read as a single
        // piece of 604 bytes.
        uint64_t n = std::min(piece, image->image_size - at);
        EXPECT_EQ(fs_vimage_read(image, out.data() + at, n, at), n);
    }
    return out;
}

RomfsHeader header_of(const RomfsImage& image) {
    RomfsHeader h;
    // The header bytes are copied out rather than reached through a cast pointer, so the fields
    // are read whatever the alignment of image.header.
    memcpy(&h, image.header, sizeof h);
    return h;
}

// Every file of the image is found through the hash buckets by its path,
// with the extent's data, and its entry gives back the same path.
void expect_lookup_finds_every_file(RomfsImage* image) {
    RomfsReader r;
    char error[256];
    // The reader is opened over the virtual image itself, so the tables are parsed from the bytes
    // that fs_vimage_read produces.
    ASSERT_TRUE(romfs_reader_open(&r, romfs_vimage_read_fn, image, image->image_size, error, sizeof error))
        << error;
    int walked = 0;
    // This walks the file table in storage order from offset 0, following romfs_reader_file_next
    // until ROMFS_NONE. Each extent must appear as exactly one entry.
    for (uint32_t off = 0; off != ROMFS_NONE; off = romfs_reader_file_next(&r, off)) walked++;
    EXPECT_EQ(walked, image->extent_count);
    for (int32_t i = 0; i < image->extent_count; i++) {
        const RomfsExtent& x = image->extents[i];
        uint32_t off = ROMFS_NONE;
        // Lookup by path goes through the hash buckets, so this checks the bucket chains apart
        // from the storage-order walk above.
        ASSERT_TRUE(romfs_reader_find_file(&r, x.romfs_path, &off)) << x.romfs_path;
        RomfsFileInfo f;
        ASSERT_TRUE(romfs_reader_file_at(&r, off, &f));
        // The entry found through the hash must place its data where the builder put the extent,
        // with the same size.
        EXPECT_EQ(f.image_offset, x.image_offset) << x.romfs_path;
        EXPECT_EQ(f.entry.size, x.size) << x.romfs_path;
        char path[1024];
        ASSERT_TRUE(romfs_reader_file_path(&r, off, path, sizeof path));
        EXPECT_STREQ(path, x.romfs_path);
        // The host file's size must still match the extent, which ties the entry back to the
        // folder it came from.
        EXPECT_EQ(read_file(x.host_path).size(), x.size);
    }
    romfs_reader_close(&r);
}

// Fixture trees. In the "ordered" ones every folder's files sort before its
// subfolders and only a folder's last subfolder has subfolders, so the
// package's encoder lays entries out in our order too.
struct Fixture {
    const char* name;
    bool ordered;
    Files files;
};

// Names run f1000, f1001 and so on, all four digits long, so byte order equals numeric order. File
// i holds i*7 bytes with seed i, so f1000 is empty and each file's bytes differ.
Files many_files(int n) {
    Files f;
    for (int i = 0; i < n; i++) f["f" + std::to_string(1000 + i)] = pattern((size_t)i * 7, (uint32_t)i);
    return f;
}

std::vector<Fixture> fixtures() {
    std::vector<Fixture> v;
    // One file and two files give the smallest tables and show the 16-byte spacing between file
    // data.
    v.push_back({"one_file", true, {{"a", "hello"}}});
    v.push_back({"two_bytes", true, {{"a", "x"}, {"b", "y"}}});
    // This fixture holds an empty file (m/f2), a 4097-byte file, and a 70000-byte file, folded
    // among several folder levels.
    v.push_back({"nested", true,
                 {{"a.txt", pattern(100, 1)},
                  {"b.dat", pattern(4097, 2)},
                  {"m/f1", pattern(16, 3)},
                  {"m/f2", ""},
                  {"z/c.bin", pattern(33, 4)},
                  {"z/sub/deep/e", pattern(70000, 5)},
                  {"z/sub/deep/f", pattern(1, 6)}}});
    v.push_back({"forty_files", true, many_files(40)});
    // Names differing only in case (File, file, FILE) stay three entries, and a name uses two-byte
    // UTF-8 characters. Subfolder a/b has subfolders while a/b2 comes after it, which breaks the
    // ordered rule.
    Files mixed = {{"Zeta/x", pattern(5, 7)},      {"a/b/c/d", pattern(300, 8)},
                   {"a/b/e", "e"},                  {"a/k", pattern(18, 9)},
                   {"k.txt", pattern(19, 10)},      {"A.bin", pattern(64, 11)},
                   {"File", "upper"},               {"file", "lower"},
                   {"FILE", "shout"},               {"a/b2/q", pattern(2, 12)},
                   {"\xc3\xa9t\xc3\xa9/caf\xc3\xa9", pattern(9, 13)}};
    v.push_back({"mixed_order", false, mixed});
    return v;
}

}  // namespace

TEST(RomfsImage, NameHashAndBucketCounts) {
    // These four hash values are pinned results that the builder and the reader must both
    // reproduce.
    EXPECT_EQ(romfs_name_hash(0, "", 0), 0x075BCD15u);
    EXPECT_EQ(romfs_name_hash(0, "a", 1), 0xA83ADE09u);
    EXPECT_EQ(romfs_name_hash(24, "data", 4), 0x0458D017u);
    EXPECT_EQ(romfs_name_hash(0xFFFFFFFFu, "Zz", 2), 0x6ABE2974u);
    // Counts below 3 become 3, and larger ones move up to the expected value. 289 (17×17) moves to
    // 293 while 361 (19×19) is kept, so the table is not simply the next prime.
    const uint32_t cases[][2] = {{0, 3},   {1, 3},    {2, 3},    {3, 3},    {4, 5},
                                 {5, 5},   {18, 19},  {19, 19},  {20, 23},  {24, 29},
                                 {100, 101}, {221, 223}, {289, 293}, {361, 361}};
    for (const auto& c : cases) EXPECT_EQ(romfs_bucket_count(c[0]), c[1]) << c[0];
}

TEST(RomfsImage, OneFileLayout) {
    TempDir t;
    write_tree(t / "base", {{"a", "hello"}});
    Built b(t / "base");
    ASSERT_TRUE(b.ok) << b.error;
    RomfsHeader h = header_of(b.image);
    EXPECT_EQ(h.header_size, 80u);
    // One root folder takes a 24-byte directory entry with an empty name. The file "a" takes 36
    // bytes: the 32 bytes up to and including the name length at offset 28, plus the 1-byte name
    // padded to 4.
    EXPECT_EQ(h.dir_table_size, 24u);
    EXPECT_EQ(h.file_table_size, 36u);
    // A single entry still gets 3 buckets of 4 bytes, matching romfs_bucket_count(1) == 3.
    EXPECT_EQ(h.dir_hash_size, 12u);
    EXPECT_EQ(h.file_hash_size, 12u);
    // File data starts at 512, so bytes 80 to 511 after the 80-byte header stay zero, as checked
    // below.
    EXPECT_EQ(h.data_offset, 512u);
    EXPECT_EQ(b.image.table_offset, 520u);  // 512 + 5 rounded up to 4
    // After the data, the tables follow in this order: the directory hash at 520 (12 bytes), the
    // directory table at 532 (24), the file hash at 556 (12) and the file table at 568 (36). They
    // end at 604, the image size.
    EXPECT_EQ(h.dir_hash_offset, 520u);
    EXPECT_EQ(h.dir_table_offset, 532u);
    EXPECT_EQ(h.file_hash_offset, 556u);
    EXPECT_EQ(h.file_table_offset, 568u);
    EXPECT_EQ(b.image.image_size, 604u);
    ASSERT_EQ(b.image.extent_count, 1);
    EXPECT_EQ(b.image.extents[0].image_offset, 512u);
    EXPECT_STREQ(b.image.extents[0].romfs_path, "a");
    std::string img = image_bytes(&b.image);
    // The 432 bytes between the header and the data must read as zeros.
    EXPECT_EQ(img.substr(80, 432), std::string(432, '\0'));
    EXPECT_EQ(img.substr(512, 5), "hello");
    // The 3 bytes from 517 that round the data up to the 4-byte-aligned table start also read as
    // zeros.
    EXPECT_EQ(img.substr(517, 3), std::string(3, '\0'));
}

TEST(RomfsImage, FilesStartOnSixteenByteBoundaries) {
    TempDir t;
    write_tree(t / "base", {{"a", "x"}, {"b", "y"}});
    Built b(t / "base");
    ASSERT_TRUE(b.ok) << b.error;
    ASSERT_EQ(b.image.extent_count, 2);
    EXPECT_EQ(b.image.extents[0].image_offset, 512u);
    // "x" ends at 513, and the next file starts at 513 rounded up to 16, which is 528. The 15
    // bytes between them are zeros.
    EXPECT_EQ(b.image.extents[1].image_offset, 528u);
    std::string img = image_bytes(&b.image);
    EXPECT_EQ(img[512], 'x');
    EXPECT_EQ(img.substr(513, 15), std::string(15, '\0'));
    EXPECT_EQ(img[528], 'y');
}

TEST(RomfsImage, FileBucketCountFollowsTheFileCount) {
    // For 3, 4, 19 and 20 files, the file hash is 4 bytes times the bucket counts pinned above.
    // The only folder, the root, keeps 3 buckets, which is 12 bytes.
    for (auto [n, buckets] : {std::pair{3, 3u}, {4, 5u}, {19, 19u}, {20, 23u}}) {
        TempDir t;
        write_tree(t / "base", many_files(n));
        Built b(t / "base");
        ASSERT_TRUE(b.ok) << b.error;
        EXPECT_EQ(header_of(b.image).file_hash_size, 4u * buckets) << n << " files";
        EXPECT_EQ(header_of(b.image).dir_hash_size, 12u);
    }
}

TEST(RomfsImage, IndependentReaderDecodesExactlyTheFixture) {
    require_npm_package();
    for (const Fixture& fx : fixtures()) {
        SCOPED_TRACE(fx.name);
        TempDir t;
        write_tree(t / "base", fx.files);
        // The dot file must be left out and the empty folder kept. The script's listing of the
        // base folder is the expectation, and the asserts below make sure it names a file and the
        // empty folder, so an empty listing cannot match.
        write_file(t / "base/.hidden", "left out");
        make_folder(t / "base/empty");
        Built b(t / "base");
        ASSERT_TRUE(b.ok) << b.error;
        // The image is written to disk so that the package's reader decodes it apart from ours.
        write_file(t / "image.bin", image_bytes(&b.image));
        std::string expected = node({"list-folder", t / "base"});
        ASSERT_NE(expected.find("\nF "), std::string::npos);
        EXPECT_NE(expected.find("D empty\n"), std::string::npos);
        EXPECT_EQ(node({"list-image", kNpmDir, t / "image.bin"}), expected);
        expect_lookup_finds_every_file(&b.image);
    }
}

TEST(RomfsImage, SameBytesAsTheIndependentEncoderForTheSameOrder) {
    require_npm_package();
    int compared = 0;
    for (const Fixture& fx : fixtures()) {
        // Only the ordered fixtures share our entry order with the package's encoder, so only they
        // can match byte for byte.
        if (!fx.ordered) continue;
        SCOPED_TRACE(fx.name);
        TempDir t;
        write_tree(t / "base", fx.files);
        Built b(t / "base");
        ASSERT_TRUE(b.ok) << b.error;
        node({"encode", kNpmDir, t / "base", t / "theirs.bin"});
        std::string theirs = read_file(t / "theirs.bin");
        std::string ours = image_bytes(&b.image);
        ASSERT_EQ(ours.size(), theirs.size());
        // EXPECT_TRUE on == is used instead of EXPECT_EQ so that a mismatch does not print two
        // whole images.
        EXPECT_TRUE(ours == theirs);
        compared++;
    }
    // Four of the five fixtures are ordered. The count fails if the loop compares fewer of them.
    EXPECT_EQ(compared, 4);
}

TEST(RomfsImage, ReadsAnyRange) {
    require_npm_package();
    TempDir t;
    // Index 2 is the "nested" fixture, whose 70000-byte file makes the image large enough for long
    // reads.
    Fixture fx = fixtures()[2];  // nested, ordered
    write_tree(t / "base", fx.files);
    Built b(t / "base");
    ASSERT_TRUE(b.ok) << b.error;
    node({"encode", kNpmDir, t / "base", t / "theirs.bin"});
    std::string ref = read_file(t / "theirs.bin");
    ASSERT_EQ(ref.size(), b.image.image_size);
    // This pads the reference so that ref.substr covers every range below. Random ranges reach at
    // most image_size + 63 + 8999 bytes, and the fixed ones at most image_size + 164.
    ref.append(70000, '\0');  // reads past the image's end give zeros
    // A fixed seed makes the 300 random ranges the same on every run.
    std::mt19937_64 rng(7);
    // The fixed ranges cover the header alone, spans across the header end and the data start,
    // 70000 bytes from the first file's data, the edge where data padding meets the tables, and
    // reads that straddle or lie past the image's end.
    std::vector<std::pair<uint64_t, uint64_t>> ranges = {
        {0, 80}, {70, 600}, {500, 20}, {512, 70000}, {b.image.table_offset - 3, 10},
        {b.image.image_size - 5, 30}, {b.image.image_size + 100, 64}, {0, b.image.image_size + 50}};
    for (int i = 0; i < 300; i++) {
        uint64_t off = rng() % (b.image.image_size + 64);
        ranges.push_back({off, rng() % 9000});
    }
    for (auto [off, size] : ranges) {
        std::string got(size, '\x77');
        // Each read reports the full size asked for, even where it lies past the image.
        EXPECT_EQ(fs_vimage_read(&b.image, got.data(), size, off), size);
        EXPECT_TRUE(got == ref.substr(off, size)) << "offset " << off << " size " << size;
    }
    // Offsets near the end of the 64-bit range read as zeros.
    std::string far(32, '\x77');
    // Here offset plus size passes UINT64_MAX. The buffer must still come back all zeros, and no
    // image bytes may be copied into it.
    fs_vimage_read(&b.image, far.data(), far.size(), UINT64_MAX - 8);
    EXPECT_EQ(far, std::string(32, '\0'));
}

TEST(RomfsImage, OverlaysReplaceAndJoinInOrder) {
    require_npm_package();
    TempDir t;
    write_tree(t / "base", {{"a.txt", "base a"}, {"dir/x", "bx"}, {"dir/y", "by"}, {"keep", "k"}});
    write_tree(t / "ov1", {{"a.txt", "overlay one a"}, {"dir/y", "ov1 y"}, {"new/z", "z"}});
    write_tree(t / "ov2", {{"dir/y", "overlay two y!"}});
    write_tree(t / "want", {{"a.txt", "overlay one a"},
                            {"dir/x", "bx"},
                            {"dir/y", "overlay two y!"},
                            {"keep", "k"},
                            {"new/z", "z"}});
    // The list holds an empty line and a folder that does not exist. Neither fails the build, and
    // later folders win over earlier ones and over the base.
    std::string list = (t / "ov1") + "\n\n" + (t / "missing") + "\n" + (t / "ov2");
    Built b(t / "base", list.c_str());
    ASSERT_TRUE(b.ok) << b.error;
    std::map<std::string, const RomfsExtent*> by_path;
    for (int32_t i = 0; i < b.image.extent_count; i++)
        by_path[b.image.extents[i].romfs_path] = &b.image.extents[i];
    ASSERT_EQ(by_path.size(), 5u);
    // dir/y comes from ov2, the last overlay. Its size, 14, is the length of "overlay two y!".
    EXPECT_EQ(std::string(by_path["dir/y"]->host_path), t / "ov2/dir/y");
    EXPECT_EQ(by_path["dir/y"]->size, 14u);
    EXPECT_EQ(std::string(by_path["a.txt"]->host_path), t / "ov1/a.txt");
    EXPECT_EQ(std::string(by_path["new/z"]->host_path), t / "ov1/new/z");
    EXPECT_EQ(std::string(by_path["dir/x"]->host_path), t / "base/dir/x");
    write_file(t / "image.bin", image_bytes(&b.image));
    // The hand-made "want" tree is the merged result, so the package's listing of the image must
    // equal the listing of that folder.
    EXPECT_EQ(node({"list-image", kNpmDir, t / "image.bin"}), node({"list-folder", t / "want"}));
    expect_lookup_finds_every_file(&b.image);
}

TEST(RomfsImage, OverlayListOfFoldersRelativeToTheDataFolder) {
    TempDir t;
    write_tree(t / "game/romfs", {{"Font/a.bfttf", "game font"}, {"Layout/x", "game x"}, {"Layout/k", "k"}});
    write_tree(t / "mods-generated/romfs-fixes", {{"Font/a.bfttf", "fixed font"}});
    write_tree(t / "mods/alpha/romfs", {{"Layout/x", "alpha x"}, {"Layout/y", "alpha y"}});
    write_tree(t / "mods-generated/romfs-usermods", {{"Layout/x", "merged x"}});
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // The base and overlay paths are relative, so they resolve against the working folder set
    // here.
    ASSERT_EQ(chdir(t.path.c_str()), 0);
    const char* list = "mods-generated/romfs-fixes\nmods/alpha/romfs\nmods-generated/romfs-usermods\n";
    Built b("game/romfs", list);
    // The working folder is restored before any assertion that could return early, so later tests
    // never run inside the temporary folder.
    ASSERT_EQ(chdir(cwd), 0);
    ASSERT_TRUE(b.ok) << b.error;
    std::map<std::string, std::string> host;
    for (int32_t i = 0; i < b.image.extent_count; i++)
        host[b.image.extents[i].romfs_path] = b.image.extents[i].host_path;
    // host_path keeps the relative form it was given. Later overlays win: usermods over alpha for
    // Layout/x, and fixes over the base for the font.
    EXPECT_EQ(host, (std::map<std::string, std::string>{
                        {"Font/a.bfttf", "mods-generated/romfs-fixes/Font/a.bfttf"},
                        {"Layout/k", "game/romfs/Layout/k"},
                        {"Layout/x", "mods-generated/romfs-usermods/Layout/x"},
                        {"Layout/y", "mods/alpha/romfs/Layout/y"}}));
}

TEST(RomfsImage, BuildFailures) {
    TempDir t;
    make_folder(t / "empty/sub");
    write_tree(t / "ov", {{"only", "overlay file"}});
    std::string absent = t / "absent";
    struct Case {
        std::string base;
        const char* overlays;
        bool ok;
        std::string error;
    } cases[] = {
        {t / "absent", nullptr, false, "can't read " + (t / "absent")},
        {t / "empty", nullptr, false, "no files in " + (t / "empty")},
        {t / "empty", absent.c_str(), false, "no files in " + (t / "empty")},
    };
    for (const Case& c : cases) {
        RomfsImage image;
        // The image is filled with 0xAB so the memcmp below shows that a failed build zeroes every
        // byte of it.
        memset(&image, 0xAB, sizeof image);
        char error[256] = {};
        // A missing overlay folder does not change the error. The base, which holds only an empty
        // subfolder, still fails with "no files".
        EXPECT_EQ(romfs_image_build_memory(c.base.c_str(), c.overlays, &image, error, sizeof error), c.ok);
        EXPECT_EQ(std::string(error), c.error);
        RomfsImage zero;
        memset(&zero, 0, sizeof zero);
        EXPECT_EQ(memcmp(&image, &zero, sizeof image), 0);
    }
    // Files that only an overlay brings are enough.
    std::string ov = t / "ov";
    Built b(t / "empty", ov.c_str());
    ASSERT_TRUE(b.ok) << b.error;
    ASSERT_EQ(b.image.extent_count, 1);
    EXPECT_STREQ(b.image.extents[0].romfs_path, "only");
}

TEST(RomfsImage, UnreadableFileReadsAsZerosAndIsTriedAgain) {
    TempDir t;
    write_tree(t / "base", {{"a", "first"}, {"b", "second"}});
    Built b(t / "base");
    ASSERT_TRUE(b.ok) << b.error;
    // File a is removed after the scan, so the first read cannot open it.
    ASSERT_EQ(unlink((t / "base/a").c_str()), 0);
    std::string got(22, '\x77');
    testing::internal::CaptureStderr();
    // The 22 bytes from 512 cover a's 16-byte slot (5 bytes of data plus 11 of padding) and b's 6
    // bytes at 528.
    fs_vimage_read(&b.image, got.data(), got.size(), 512);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, std::string(16, '\0') + "second");
    EXPECT_EQ(log, "[fs] cannot open " + (t / "base/a") + ": No such file or directory\n");
    // The failed open leaves the descriptor at -1, so the next read tries to open the file again
    // and then sees "FIRST".
    EXPECT_EQ(b.image.extents[0].descriptor, -1);
    write_file(t / "base/a", "FIRST");
    fs_vimage_read(&b.image, got.data(), got.size(), 512);
    EXPECT_EQ(got, std::string("FIRST") + std::string(11, '\0') + "second");
    // A file that shrank after the scan reads as zeros past its new end.
    write_file(t / "base/b", "se");
    fs_vimage_read(&b.image, got.data(), got.size(), 512);
    // File b now holds 2 bytes, so the other 4 of its original 6 read as zeros.
    EXPECT_EQ(got, std::string("FIRST") + std::string(11, '\0') + "se" + std::string(4, '\0'));
}

TEST(RomfsImage, ConcurrentFirstReadsOpenEachFileOnce) {
    TempDir t;
    Files files = many_files(24);
    write_tree(t / "base", files);
    // Twenty rounds give the threads many chances to race on the first open of a file.
    for (int round = 0; round < 20; round++) {
        Built b(t / "base");
        ASSERT_TRUE(b.ok) << b.error;
        std::string want = image_bytes(&b.image);
        // image_bytes opened the files. Releasing and building again starts from no open
        // descriptors, so the count below sees only the threads' opens.
        romfs_image_release(&b.image);
        ASSERT_TRUE(romfs_image_build_memory((t / "base").c_str(), nullptr, &b.image, b.error,
                                             sizeof b.error));
        int before = count_open_fds();
        std::atomic<int> go{0}, bad{0};
        std::vector<std::thread> threads;
        for (int k = 0; k < 8; k++)
            threads.emplace_back([&] {
                // Each thread spins until go is set, so all eight start their first reads
                // together.
                while (!go.load()) {
                }
                std::string got(want.size(), '\x77');
                fs_vimage_read(&b.image, got.data(), got.size(), 0);
                if (got != want) bad++;
            });
        go = 1;
        for (auto& th : threads) th.join();
        EXPECT_EQ(bad.load(), 0);
        // Files of size 0 are never read, so never opened.
        EXPECT_EQ(count_open_fds() - before, b.image.extent_count - 1);
    }
}
