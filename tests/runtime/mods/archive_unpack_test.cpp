// The archive unpacker in both modes (libarchive bound at run time, and the
// system's bsdtar with the sweep after it) over one table of archives made by
// Python's tarfile and zipfile and by bsdtar: hostile names, links, devices,
// fifos, counts and sizes past small limits, a truncated archive and one with
// folders only. After every unpack nothing exists outside the destination and
// it holds only folders and regular files with one link.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mods/archive_unpack.h"
#include "platform/plat.h"
#include "platform/plat_names.h"
#include "support/test_child.h"
#include "support/test_files.h"

namespace {

struct Case {
    const char* archive;
    ArchiveLimits limits;
    bool lib_ok;           // the result with libarchive
    uint32_t lib_files;    // regular files it writes
    const char* lib_error; // the start of its error text
    bool tool_ok;          // the result with bsdtar
    const char* tool_error;
};

constexpr ArchiveLimits kRoomy = {1000, 1 << 24, 32};

const Case kCases[] = {
    {"names.tar", kRoomy, true, 4, "", false, "couldn't unpack it (bsdtar: 1)"},
    {"names.zip", kRoomy, true, 2, "", false, "couldn't unpack it (bsdtar: 1)"},
    {"many.tar", {20, 1 << 24, 32}, false, 20, "it holds more than 20 entries", false, "it holds more than 20 entries"},
    // One limit on the entries the archive holds, in both modes: exactly at
    // it unpacks, also where the unpack makes folders that have no entry.
    {"many.tar", {50, 1 << 24, 32}, true, 50, "", true, ""},
    {"nested.tar", {20, 1 << 24, 32}, true, 20, "", true, ""},
    {"nested.tar", {19, 1 << 24, 32}, false, 19, "it holds more than 19 entries", false,
     "it holds more than 19 entries"},
    // Owners that read like a listing's fields count for nothing: exactly at
    // the limits it unpacks, one under them it is refused.
    {"owners.tar", {4, 6000, 32}, true, 3, "", true, ""},
    {"owners.tar", {3, 6000, 32}, false, 3, "it holds more than 3 entries", false, "it holds more than 3 entries"},
    {"owners.tar", {4, 5999, 32}, false, 2, "it unpacks to more than 5999 bytes", false,
     "it unpacks to more than 5999 bytes"},
    {"big.zip", {1000, 65536, 32}, false, 0, "it unpacks to more than 65536 bytes", false,
     "it unpacks to more than 65536 bytes"},
    {"truncated.tar", kRoomy, false, 2, "", false, "couldn't unpack it (bsdtar: 1)"},
    {"folders.zip", kRoomy, false, 0, "the archive is empty", false, "the archive is empty"},
    {"deep.tar", kRoomy, true, 1, "", true, ""},
    {"seven.7z", kRoomy, true, 2, "", true, ""},
    // Names beyond ASCII come out as they are (this program runs in the "C" locale).
    {"utf8.tar", kRoomy, true, 1, "", true, ""},
    {"utf8.zip", kRoomy, true, 1, "", true, ""},
    // 64 MiB declared in a few kilobytes: refused before anything is written.
    {"sparse.tar", kRoomy, false, 0, "it unpacks to more than 16777216 bytes", false,
     "it unpacks to more than 16777216 bytes"},
    // 1,500 folders deep: skipped by name, or made by the tool and swept away.
    {"deeper.tar", kRoomy, true, 1, "", true, ""},
};

std::set<std::string> names_in(const std::string& dir) {
    std::set<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.insert(e->d_name);
        closedir(d);
    }
    return out;
}

// Every name below dir (lstat, never following): folders and regular files
// with one link only. Returns the regular files' relative paths.
void walk(const std::string& dir, const std::string& rel, std::vector<std::string>* files, const std::string& what) {
    for (const std::string& n : names_in(dir)) {
        std::string path = dir + "/" + n, r = rel.empty() ? n : rel + "/" + n;
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
        if (S_ISDIR(st.st_mode)) {
            walk(path, r, files, what);
        } else {
            EXPECT_TRUE(S_ISREG(st.st_mode)) << what << ": " << r << " mode " << std::oct << st.st_mode;
            EXPECT_EQ(st.st_nlink, 1u) << what << ": " << r;
            files->push_back(r);
        }
    }
}

struct Archives {
    TempDir dir;
    TempDir abs_dir;
    std::string abs_target;
    Archives() : abs_target(abs_dir / "abs") {
        ProgramResult r = run_program({PLAT_PYTHON, std::string(CORVALE_SOURCE_DIR) + "/tests/runtime/mods/make_archives.py",
                                       dir / "archives", abs_target});
        EXPECT_EQ(r.status, 0);
    }
};

std::vector<uint32_t> g_progress;
void on_progress(uint32_t files, uint64_t user) {
    EXPECT_EQ(user, 77u);
    g_progress.push_back(files);
}

void run_table(bool with_lib) {
    Archives a;
    archive_lib_select(with_lib ? "libarchive.so.13" : nullptr);
    ASSERT_EQ(archive_lib_load(), with_lib);
    for (const Case& c : kCases) {
        std::string what = std::string(c.archive) + (with_lib ? " (libarchive)" : " (bsdtar)");
        std::string out = a.dir / "out";
        plat_remove_tree(out.c_str());
        archive_limits_set(&c.limits);
        char error[300] = "unset";
        g_progress.clear();
        bool ok = archive_unpack((a.dir / "archives/" + c.archive).c_str(), out.c_str(), on_progress, 77, error,
                                 sizeof error);
        archive_limits_set(nullptr);
        std::vector<std::string> files;
        walk(out, "", &files, what);
        // Nothing outside the destination.
        EXPECT_EQ(names_in(a.dir.path), (std::set<std::string>{"archives", "out"})) << what;
        EXPECT_FALSE(exists(a.abs_target)) << what;
        EXPECT_EQ(names_in(a.abs_dir.path).size(), 0u) << what;
        if (with_lib) {
            EXPECT_EQ(ok, c.lib_ok) << what << ": " << error;
            EXPECT_EQ(files.size(), c.lib_files) << what;
            EXPECT_EQ(std::string(error).rfind(c.lib_error, 0), 0u) << what << ": " << error;
            std::vector<uint32_t> want;
            for (uint32_t i = 1; i <= c.lib_files; i++) want.push_back(i);
            EXPECT_EQ(g_progress, want) << what;
        } else {
            EXPECT_EQ(ok, c.tool_ok) << what << ": " << error;
            EXPECT_EQ(std::string(error).rfind(c.tool_error, 0), 0u) << what << ": " << error;
            EXPECT_TRUE(g_progress.empty()) << what;
        }
        if (ok) {
            EXPECT_STREQ(error, "") << what;
        }
        if (ok && std::string(c.archive).rfind("utf8", 0) == 0)
            EXPECT_EQ(read_file(out + "/Versi\xc3\xb3n Roja/romfs/a.txt"), "utf8") << what;
        if (std::string(c.archive) == "sparse.tar") EXPECT_EQ(names_in(out), std::set<std::string>{}) << what;
        EXPECT_TRUE(plat_remove_tree(out.c_str())) << what;
    }
}

TEST(ArchiveUnpack, TableWithLibarchive) {
    run_table(true);
    // What the library wrote, by name: "\" became "/", the hostile names none.
    Archives a;
    char error[300];
    ASSERT_TRUE(archive_unpack((a.dir / "archives/names.tar").c_str(), (a.dir / "out").c_str(), nullptr, 0, error,
                               sizeof error));
    EXPECT_EQ(read_file(a.dir / "out/dir/sub/f.txt"), "nested");
    EXPECT_EQ(read_file(a.dir / "out/ok.txt"), "ok");
    // The links were skipped: the entries written "through" them made plain
    // folders of those names inside the destination.
    EXPECT_EQ(names_in(a.dir / "out"), (std::set<std::string>{"dir", "etc-link", "ok.txt", "up"}));
    EXPECT_EQ(read_file(a.dir / "out/up/escaped"), "through a link");
    // A truncated archive keeps what came before the damage.
    plat_remove_tree((a.dir / "out").c_str());
    EXPECT_FALSE(archive_unpack((a.dir / "archives/truncated.tar").c_str(), (a.dir / "out").c_str(), nullptr, 0,
                                error, sizeof error));
    EXPECT_EQ(read_file(a.dir / "out/part1.bin"), std::string(20000, 'B'));
    // Too deep: skipped, the rest written.
    plat_remove_tree((a.dir / "out").c_str());
    EXPECT_TRUE(archive_unpack((a.dir / "archives/deep.tar").c_str(), (a.dir / "out").c_str(), nullptr, 0, error,
                               sizeof error));
    EXPECT_EQ(names_in(a.dir / "out"), (std::set<std::string>{"ok.txt"}));
    // Not an archive at all.
    write_file(a.dir / "junk.zip", "not an archive");
    EXPECT_FALSE(archive_unpack((a.dir / "junk.zip").c_str(), (a.dir / "out").c_str(), nullptr, 0, error,
                                sizeof error));
    EXPECT_EQ(std::string(error).rfind("can't open the archive (", 0), 0u) << error;
}

TEST(ArchiveUnpack, TableWithBsdtar) {
    run_table(false);
}

TEST(ArchiveUnpack, LibraryLackingACallIsNotUsed) {
    archive_lib_select(ARCHIVE_SHIM_LACKING);
    EXPECT_FALSE(archive_lib_load());
    EXPECT_FALSE(archive_available());
    archive_lib_select("libarchive-missing.so.0");
    EXPECT_FALSE(archive_lib_load());
    // Without the library a valid zip still unpacks, through bsdtar.
    Archives a;
    char error[300];
    EXPECT_TRUE(archive_unpack((a.dir / "archives/seven.7z").c_str(), (a.dir / "out").c_str(), nullptr, 0, error,
                               sizeof error))
        << error;
    EXPECT_EQ(read_file(a.dir / "out/sub/f.txt"), "nested");
    EXPECT_FALSE(exists(a.dir / "out/etc-link"));
    archive_lib_select("libarchive.so.13");
    EXPECT_TRUE(archive_lib_load());
}

}  // namespace
