// The RomFS table reader over damaged images: every damage either fails the
// open with its reason or makes the lookups that touch it fail, and the
// lookups that do not touch it still work.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "runtime/services/fs/romfs_test_files.h"
#include "services/fs/romfs_format.h"
#include "services/fs/romfs_image.h"
#include "services/fs/romfs_reader.h"

using namespace romfs_test;

namespace {

// An image held in memory. Setting fail makes every read fail, as an unreadable source would.
struct Mem {
    std::string bytes;
    bool fail = false;
};

bool mem_read(void* ctx, void* dst, uint64_t size, uint64_t offset) {
    Mem* m = (Mem*)ctx;
    // Size is compared with the bytes left after offset instead of adding offset and size, so huge
    // values cannot wrap into an in-range read.
    if (m->fail || offset > m->bytes.size() || size > m->bytes.size() - offset) return false;
    memcpy(dst, m->bytes.data() + offset, size);
    return true;
}

// A valid image of a small tree, as bytes.
class RomfsReaderTest : public testing::Test {
protected:
    TempDir t_;
    std::string image_;
    RomfsHeader h_{};
    void SetUp() override {
        write_file(t_ / "base/top", "top file");
        write_file(t_ / "base/a/one", pattern(40, 1));
        write_file(t_ / "base/a/b/two", pattern(41, 2));
        write_file(t_ / "base/a/b/three", pattern(3, 3));
        write_file(t_ / "base/c/four", pattern(4, 4));
        RomfsImage img{};
        char error[256];
        // The tree is built with the image builder, and all its bytes are copied out so each test
        // can damage a private copy.
        ASSERT_TRUE(romfs_image_build_memory((t_ / "base").c_str(), nullptr, &img, error, sizeof error));
        image_.assign(img.image_size, '\0');
        fs_vimage_read(&img, image_.data(), image_.size(), 0);
        romfs_image_release(&img);
        // The header is taken from the first bytes of the image. Its offsets locate the tables
        // that the damage below writes into.
        memcpy(&h_, image_.data(), sizeof h_);
    }
    // Offset of a file (or folder) entry in the valid image.
    uint32_t entry_off(const char* path, bool folder) {
        // A fresh reader is always opened over the undamaged image_, so damage lambdas can ask for
        // offsets while editing their own copy.
        Mem m{image_};
        RomfsReader r;
        char error[256];
        uint32_t off = ROMFS_NONE;
        EXPECT_TRUE(romfs_reader_open(&r, mem_read, &m, m.bytes.size(), error, sizeof error));
        EXPECT_TRUE(folder ? romfs_reader_find_dir(&r, path, &off) : romfs_reader_find_file(&r, path, &off)) << path;
        romfs_reader_close(&r);
        return off;
    }
    uint32_t file_off(const char* path) { return entry_off(path, false); }
    uint32_t dir_off(const char* path) { return entry_off(path, true); }
    template <typename T>
    static void put(std::string& img, uint64_t at, T v) {
        // memcpy writes v's bytes in host byte order at any offset, aligned or not.
        memcpy(img.data() + at, &v, sizeof v);
    }
    // Returns the image offset of a field of a file entry. As these tests use them, 0 is the
    // parent, 8 the data offset, 16 the size, 24 the hash-chain link and 28 the name length.
    uint64_t file_field(const char* path, size_t field) { return h_.file_table_offset + file_off(path) + field; }
    // The folder-entry counterpart. Here field 0 is the parent, 16 the hash-chain link and 20 the
    // name length.
    uint64_t dir_field(const char* path, size_t field) { return h_.dir_table_offset + dir_off(path) + field; }
};

// Every file of the fixture tree, each of which the lookup checks walk.
const char* kFiles[] = {"top", "a/one", "a/b/two", "a/b/three", "c/four"};

}  // namespace

TEST_F(RomfsReaderTest, ValidImageFindsEveryFileAndFolder) {
    Mem m{image_};
    RomfsReader r;
    char error[256];
    ASSERT_TRUE(romfs_reader_open(&r, mem_read, &m, m.bytes.size(), error, sizeof error)) << error;
    for (const char* p : kFiles) {
        uint32_t off;
        ASSERT_TRUE(romfs_reader_find_file(&r, p, &off)) << p;
        RomfsFileInfo f;
        ASSERT_TRUE(romfs_reader_file_at(&r, off, &f));
        EXPECT_EQ(image_.substr(f.image_offset, f.entry.size), read_file(t_ / (std::string("base/") + p)));
        char path[64];
        ASSERT_TRUE(romfs_reader_file_path(&r, off, path, sizeof path));
        EXPECT_STREQ(path, p);
        // A buffer of strlen(p) bytes fits the path but not its terminator, so the call must fail.
        EXPECT_FALSE(romfs_reader_file_path(&r, off, path, strlen(p)));  // no room for the terminator
        uint32_t again;
        // A leading slash is accepted and reaches the same entry.
        EXPECT_TRUE(romfs_reader_find_file(&r, (std::string("/") + p).c_str(), &again));
        EXPECT_EQ(again, off);
    }
    uint32_t d;
    EXPECT_TRUE(romfs_reader_find_dir(&r, "", &d));
    // The root folder is the entry at offset 0, and the empty path finds it.
    EXPECT_EQ(d, 0u);
    EXPECT_TRUE(romfs_reader_find_dir(&r, "a/b", &d));
    // Folders are not files ("a", "a/b"), lookups are case-sensitive ("A/one"), a file has no
    // children ("a/b/two/x"), and neither the empty path nor a trailing slash finds a file.
    for (const char* missing : {"a", "a/b", "A/one", "a/b/two/x", "nope", "", "a/"}) {
        uint32_t off;
        EXPECT_FALSE(romfs_reader_find_file(&r, missing, &off)) << missing;
    }
    // A file cannot be looked up as a folder.
    EXPECT_FALSE(romfs_reader_find_dir(&r, "a/one", &d));
    romfs_reader_close(&r);
}

TEST_F(RomfsReaderTest, DamagedHeadersAndTablesFailTheOpen) {
    const uint64_t size = image_.size();
    struct Case {
        const char* what;
        std::function<void(std::string&)> damage;
        std::string error;
    } cases[] = {
        {"too small", [](std::string& s) { s.resize(79); }, "image of 79 bytes has no room for a header"},
        {"header size", [](std::string& s) { put<uint64_t>(s, 0, 96); }, "header size 96 is not 80"},
        {"no directory buckets", [](std::string& s) { put<uint64_t>(s, 16, 0); },
         "hash tables of 0 and"},
        {"partial file bucket", [](std::string& s) { put<uint64_t>(s, 48, 6); }, "hash tables of"},
        {"no root", [](std::string& s) { put<uint64_t>(s, 32, 20); }, "directory table of 20 bytes has no root"},
        {"file table past the end", [size](std::string& s) { put<uint64_t>(s, 56, size - 4); },
         "file table ("},
        {"offset wraps around", [](std::string& s) { put<uint64_t>(s, 8, UINT64_MAX - 2); },
         "directory hash table ("},
        {"huge table", [](std::string& s) { put<uint64_t>(s, 64, 3ull << 30); }, "file table (3221225472 bytes"},
        {"data past the end", [size](std::string& s) { put<uint64_t>(s, 72, size + 1); },
         "file data offset " + std::to_string(size + 1) + " lies past the image's end"},
        {"root name", [this](std::string& s) { put<uint32_t>(s, h_.dir_table_offset + 20, 0xFFFFFFF0u); },
         "root directory entry is damaged"},
    };
    // Each case damages a fresh copy. The error is matched by prefix because the rest of some
    // messages carries offsets and sizes.
    for (const Case& c : cases) {
        Mem m{image_};
        c.damage(m.bytes);
        RomfsReader r;
        // The reader is filled with 0x5A so the checks below show that a failed open leaves both
        // table pointers null, whatever they held before.
        memset(&r, 0x5A, sizeof r);
        char error[256] = {};
        EXPECT_FALSE(romfs_reader_open(&r, mem_read, &m, m.bytes.size(), error, sizeof error)) << c.what;
        EXPECT_EQ(std::string(error).substr(0, c.error.size()), c.error) << c.what;
        EXPECT_EQ(r.dir_table, nullptr) << c.what;
        EXPECT_EQ(r.file_table, nullptr) << c.what;
    }
    // Here the header read itself fails, before any size check runs.
    Mem m{image_, true};
    RomfsReader r;
    char error[256];
    EXPECT_FALSE(romfs_reader_open(&r, mem_read, &m, m.bytes.size(), error, sizeof error));
    EXPECT_STREQ(error, "cannot read the header");
}

TEST_F(RomfsReaderTest, DamagedEntriesFailOnlyTheLookupsThatTouchThem) {
    struct Case {
        const char* what;
        std::function<void(std::string&)> damage;
        std::vector<const char*> lost;       // files no longer found
        bool exact;  // false: files behind the damage in a hash chain may be lost too
    } cases[] = {
        {"name past the table",
         [this](std::string& s) { put<uint32_t>(s, file_field("c/four", 28), 0x7FFFFFF0u); },
         {"c/four"}, true},
        {"data past the image",
         [this](std::string& s) { put<uint64_t>(s, file_field("a/one", 16), 1ull << 40); },
         {"a/one"}, true},
        {"data offset wraps around",
         [this](std::string& s) { put<uint64_t>(s, file_field("top", 8), UINT64_MAX - 100); },
         {"top"}, true},
        {"folder is its own parent",
         [this](std::string& s) { put<uint32_t>(s, dir_field("a/b", 0), dir_off("a/b")); },
         {"a/b/two", "a/b/three"}, true},
        {"parents loop",
         [this](std::string& s) {
             // Pointing a's parent at a/b, while a/b's parent is a, makes a two-folder loop. Every
             // file under a is lost, while top and c/four are not.
             put<uint32_t>(s, dir_field("a", 0), dir_off("a/b"));
         },
         {"a/one", "a/b/two", "a/b/three"}, true},
        {"parent outside the table",
         [this](std::string& s) { put<uint32_t>(s, file_field("a/b/two", 0), 0xFFFFFF00u); },
         {"a/b/two"}, true},
        {"file hash chain loops",
         [this](std::string& s) {
             // Each file's chain link points at itself, so a chain walk never moves past the first
             // entry it reaches.
             for (const char* p : kFiles) put<uint32_t>(s, file_field(p, 24), file_off(p));
         },
         {}, false},
        {"folder hash chain loops",
         [this](std::string& s) {
             // The same self-loop is made in the folder chains, for every folder except the root.
             for (const char* p : {"a", "a/b", "c"}) put<uint32_t>(s, dir_field(p, 16), dir_off(p));
         },
         {}, false},
        {"hash link outside the table",
         [this](std::string& s) { put<uint32_t>(s, file_field("c/four", 24), 0x10000u); }, {}, false},
    };
    for (const Case& c : cases) {
        Mem m{image_};
        c.damage(m.bytes);
        RomfsReader r;
        char error[256];
        // Damage inside entries never fails the open. Only lookups that touch the damage may fail.
        ASSERT_TRUE(romfs_reader_open(&r, mem_read, &m, m.bytes.size(), error, sizeof error)) << c.what;
        for (const char* p : kFiles) {
            bool lost = std::find(c.lost.begin(), c.lost.end(), std::string(p)) != c.lost.end();
            uint32_t off = ROMFS_NONE;
            bool found = romfs_reader_find_file(&r, p, &off);
            // When exact is false, only the listed files are checked, since a file behind a
            // looping or stray link in its bucket's chain may be unreachable too. Any file found
            // must still give back its path.
            if (c.exact || lost) {
                EXPECT_EQ(found, !lost) << c.what << ": " << p;
            }
            if (found) {
                char path[256];
                EXPECT_TRUE(romfs_reader_file_path(&r, off, path, sizeof path)) << c.what << ": " << p;
            }
        }
        // Names that are not there end the bounded chain walks.
        for (const char* p : {"zz", "a/zz", "a/b/zz", "zz/zz", "a/b/c/d/e"}) {
            uint32_t off;
            EXPECT_FALSE(romfs_reader_find_file(&r, p, &off)) << c.what << ": " << p;
        }
        // Walking the file table by storage order stops at the end or at a
        // damaged entry, and never leaves the table.
        int walked = 0;
        // The walk is capped at 100 steps, so a looping table fails the check instead of hanging.
        // A walk can reach at most the five files.
        for (uint32_t off = 0; off != ROMFS_NONE && walked < 100; off = romfs_reader_file_next(&r, off))
            walked++;
        EXPECT_LE(walked, 5) << c.what;
        romfs_reader_close(&r);
    }
}

TEST_F(RomfsReaderTest, PathBuildingStopsAtDamagedParents) {
    // The path of a file whose folder chain loops cannot be built.
    Mem m{image_};
    uint32_t two = file_off("a/b/two");
    // Setting a's parent to a/b closes a loop, so a/b/two's path cannot climb to the root.
    // c/four's parent chain never touches a.
    put<uint32_t>(m.bytes, dir_field("a", 0), dir_off("a/b"));
    RomfsReader r;
    char error[256];
    ASSERT_TRUE(romfs_reader_open(&r, mem_read, &m, m.bytes.size(), error, sizeof error));
    char path[4096];
    EXPECT_FALSE(romfs_reader_file_path(&r, two, path, sizeof path));
    EXPECT_TRUE(romfs_reader_file_path(&r, file_off("c/four"), path, sizeof path));
    EXPECT_STREQ(path, "c/four");
    romfs_reader_close(&r);
}

TEST_F(RomfsReaderTest, TheRootIsNobodysChild) {
    // A damaged root that carries a name and sits in a hash chain under
    // itself must not stand for a folder of that name: "t/top" would
    // otherwise find the root's "top", whose path is not "t/top".
    Mem m{image_};
    m.bytes[h_.dir_table_offset + 24] = 't';  // the root's name is the next entry's first byte
    // A name length of 1 makes the root's name the single byte "t".
    put<uint32_t>(m.bytes, h_.dir_table_offset + 20, 1);
    // The bucket count is the directory hash size over 4 bytes per bucket. The root's offset 0 is
    // put at the head of the bucket that romfs_name_hash(0, "t", 1) selects, so a chain walk for
    // "t" reaches the root entry.
    uint32_t bucket = romfs_name_hash(0, "t", 1) % (uint32_t)(h_.dir_hash_size / 4);
    put<uint32_t>(m.bytes, h_.dir_hash_offset + 4 * bucket, 0);
    RomfsReader r;
    char error[256];
    ASSERT_TRUE(romfs_reader_open(&r, mem_read, &m, m.bytes.size(), error, sizeof error)) << error;
    uint32_t off;
    EXPECT_FALSE(romfs_reader_find_dir(&r, "t", &off));
    EXPECT_FALSE(romfs_reader_find_dir(&r, "t/t", &off));
    EXPECT_FALSE(romfs_reader_find_file(&r, "t/top", &off));
    // A lookup that does not use the damaged name still works.
    EXPECT_TRUE(romfs_reader_find_file(&r, "top", &off));
    EXPECT_TRUE(romfs_reader_find_dir(&r, "", &off));
    EXPECT_EQ(off, 0u);
    romfs_reader_close(&r);
}

TEST_F(RomfsReaderTest, ReadsAnImageFile) {
    write_file(t_ / "image.bin", image_);
    int fd = open((t_ / "image.bin").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    RomfsReader r;
    char error[256];
    // romfs_fd_read_fn reads from the descriptor that its context points to.
    ASSERT_TRUE(romfs_reader_open(&r, romfs_fd_read_fn, &fd, image_.size(), error, sizeof error)) << error;
    uint32_t off;
    ASSERT_TRUE(romfs_reader_find_file(&r, "a/b/two", &off));
    RomfsFileInfo f;
    ASSERT_TRUE(romfs_reader_file_at(&r, off, &f));
    EXPECT_EQ(image_.substr(f.image_offset, f.entry.size), pattern(41, 2));
    romfs_reader_close(&r);
    // A caller that trusts a larger size than the file has cannot read the tables.
    ASSERT_EQ(truncate((t_ / "image.bin").c_str(), (off_t)h_.file_table_offset + 8), 0);
    EXPECT_FALSE(romfs_reader_open(&r, romfs_fd_read_fn, &fd, image_.size(), error, sizeof error));
    EXPECT_STREQ(error, "cannot read the file table");
    close(fd);
}
