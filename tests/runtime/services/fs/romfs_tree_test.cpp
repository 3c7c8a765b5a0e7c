// Folder trees over real folders: scan, flatten, merge and copy.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "runtime/services/fs/romfs_test_files.h"
#include "services/fs/romfs_tree.h"
#include "support/test_output.h"

using namespace romfs_test;

namespace {

// Lists subfolders first, each with a trailing "/", then files, in the order the tree stores them.
std::vector<std::string> names(const TreeFolder* f) {
    std::vector<std::string> v;
    for (int32_t i = 0; i < f->subfolder_count; i++) v.push_back(std::string(f->subfolders[i]->name) + "/");
    for (int32_t i = 0; i < f->file_count; i++) v.push_back(f->files[i]->name);
    return v;
}

// Paths of the flattened lists, as "D path" and "F path".
std::vector<std::string> flat(TreeFolder* root) {
    TreeLists lists{};
    tree_flatten(root, &lists);
    // Builds a path by prefixing names while walking up. The loop stops at the root, whose parent
    // is null, so the root's empty name never appears.
    auto path = [](const TreeFolder* f, std::string leaf) {
        for (; f && f->parent; f = f->parent) leaf = std::string(f->name) + "/" + leaf;
        return leaf;
    };
    std::vector<std::string> v;
    for (int32_t i = 0; i < lists.folder_count; i++)
        v.push_back("D " + path(lists.folders[i]->parent, lists.folders[i]->name));
    for (int32_t i = 0; i < lists.file_count; i++)
        v.push_back("F " + path(lists.files[i]->parent, lists.files[i]->name));
    tree_lists_free(&lists);
    return v;
}

struct Progress {
    std::vector<std::pair<uint64_t, uint64_t>> calls;
};
// note_progress appends to the Progress that this thread's t_progress points to, so a test sets
// t_progress before calling tree_copy.
thread_local Progress* t_progress;
void note_progress(uint64_t done, uint64_t total) { t_progress->calls.push_back({done, total}); }

}  // namespace

TEST(FolderTree, ScanSortsByByteOrderAndLeavesOutWhatItShould) {
    TempDir t;
    // The names show byte order: uppercase before "_" before lowercase, and the two-byte "é" (lead
    // byte 0xC3) after all ASCII.
    for (const char* n : {"b", "B", "a", "_x", "\xc3\xa9", "Z9"}) write_file(t / (std::string("s/") + n), n);
    write_file(t / "s/.hidden", "no");
    write_file(t / "s/.dotdir/f", "no");
    write_file(t / "s/dir/inner", "yes");
    make_folder(t / "s/Dir");
    // A fifo, a link to a file and a dangling link. Only the link to a file is kept, under its own
    // name and with its target's size.
    ASSERT_EQ(mkfifo((t / "s/pipe").c_str(), 0644), 0);
    ASSERT_EQ(symlink((t / "s/a").c_str(), (t / "s/link").c_str()), 0);
    ASSERT_EQ(symlink((t / "nowhere").c_str(), (t / "s/dangling").c_str()), 0);
    TreeFolder* root = tree_scan((t / "s").c_str(), "", nullptr, 0);
    ASSERT_NE(root, nullptr);
    // "Dir/" comes before "dir/" and "B" before "a", so the order is by bytes, not case-folded.
    // .hidden, .dotdir, pipe and dangling are absent.
    EXPECT_EQ(names(root), (std::vector<std::string>{"Dir/", "dir/", "B", "Z9", "_x", "a", "b",
                                                     "link", "\xc3\xa9"}));
    EXPECT_STREQ(root->name, "");
    EXPECT_EQ(root->parent, nullptr);
    EXPECT_EQ(std::string(root->host_path), t / "s");
    // Index 5 is "link" in the sorted file list above.
    const TreeFile* link = root->files[5];
    EXPECT_EQ(link->size, 1u);
    EXPECT_EQ(std::string(link->host_path), t / "s/link");
    EXPECT_EQ(root->subfolders[1]->parent, root);
    EXPECT_EQ(std::string(root->subfolders[1]->files[0]->host_path), t / "s/dir/inner");
    EXPECT_EQ(root->subfolders[1]->files[0]->parent, root->subfolders[1]);
    tree_free(root);
    // Scanning a missing path or a regular file yields no tree.
    EXPECT_EQ(tree_scan((t / "missing").c_str(), "", nullptr, 0), nullptr);
    EXPECT_EQ(tree_scan((t / "s/a").c_str(), "", nullptr, 0), nullptr);
}

TEST(FolderTree, FoldersBelowThirtyTwoLevelsAreLeftOut) {
    TempDir t;
    std::string p = t / "deep";
    // Makes 35 nested folders, each holding one file, deeper than the scan keeps.
    for (int level = 0; level <= 34; level++) {
        write_file(p + "/file", std::to_string(level));
        p += "/d";
    }
    TreeFolder* root = tree_scan((t / "deep").c_str(), "", nullptr, 0);
    ASSERT_NE(root, nullptr);
    int levels = 0;
    for (TreeFolder* f = root; f; f = f->subfolder_count ? f->subfolders[0] : nullptr) {
        ASSERT_EQ(f->file_count, 1) << "level " << levels;
        levels++;
    }
    EXPECT_EQ(levels, TREE_MAX_DEPTH + 1);  // the root and 32 levels below it
    // Passing TREE_MAX_DEPTH + 1 as the last argument yields no tree at all.
    EXPECT_EQ(tree_scan((t / "deep").c_str(), "", nullptr, TREE_MAX_DEPTH + 1), nullptr);
    tree_free(root);
}

TEST(FolderTree, LinksBackToAParentFolderAreLeftOut) {
    TempDir t;
    write_file(t / "s/f", "f");
    write_file(t / "s/sub/g", "g");
    write_file(t / "other/h", "h");
    // self, up and up2 lead back to s, a folder already in the scan, so they add nothing and are
    // not counted in the log. Only sub/other leads outside.
    ASSERT_EQ(symlink(".", (t / "s/self").c_str()), 0);
    ASSERT_EQ(symlink("..", (t / "s/sub/up").c_str()), 0);
    ASSERT_EQ(symlink("..", (t / "s/sub/up2").c_str()), 0);
    ASSERT_EQ(symlink((t / "other").c_str(), (t / "s/sub/other").c_str()), 0);
    TreeFolder* root = nullptr;
    std::string log = stderr_of([&] { root = tree_scan((t / "s").c_str(), "", nullptr, 0); });
    ASSERT_NE(root, nullptr);
    // The link to a folder outside the scanned one is left out too.
    EXPECT_EQ(flat(root), (std::vector<std::string>{"D sub", "F f", "F sub/g"}));
    EXPECT_NE(log.find("[fs] " + t / "s" + ": 1 link leading out of the folder left out\n"), std::string::npos)
        << log;
    tree_free(root);
}

// Links a mod's folder may hold after an unpack with tar or unzip: the scan
// stays inside the folder, takes every folder once however many links lead
// to it, and a folder past the bounds is left out whole with a line naming it.
TEST(FolderTree, HostileLinksAndBoundsTable) {
    struct Case {
        const char* what;
        void (*make)(const std::string& root);
        int64_t files;         // regular files in the scan; -1: left out whole
        const char* log;       // expected in the log, or ""
    };
    const Case cases[] = {
        {"a link to /", [](const std::string& r) {
             write_file(r + "/a", "a");
             ASSERT_EQ(symlink("/", (r + "/root").c_str()), 0);
         }, 1, ": 1 link leading out of the folder left out"},
        {"a link out through ..", [](const std::string& r) {
             write_file(r + "/a", "a");
             ASSERT_EQ(symlink("../..", (r + "/up").c_str()), 0);
             ASSERT_EQ(symlink("../../../outside-file", (r + "/file").c_str()), 0);
         }, 1, ": 2 links leading out of the folder left out"},
        {"inside: a file link is kept, a second way into a folder is not", [](const std::string& r) {
             write_file(r + "/d/a", "a");
             ASSERT_EQ(symlink("d", (r + "/e").c_str()), 0);
             ASSERT_EQ(symlink("d/a", (r + "/b").c_str()), 0);
         }, 2, ""},
        {"a fan of links, 20 levels of two", [](const std::string& r) {
             // With two links per level to the next one, following every link would reach L20
             // along 2^20 routes. The expected 41 rules that out.
             for (int i = 0; i < 20; i++) {
                 std::string level = r + "/L" + std::to_string(i);
                 write_file(level + "/f", "f");
                 std::string next = "../L" + std::to_string(i + 1);
                 ASSERT_EQ(symlink(next.c_str(), (level + "/a").c_str()), 0);
                 ASSERT_EQ(symlink(next.c_str(), (level + "/b").c_str()), 0);
             }
             write_file(r + "/L20/f", "f");
         }, 41, ""},  // L0's file, L1..L20 once through the links and once where they are
        // The sibling's name begins with the folder's: inside only by a
        // whole path component.
        {"a link to a sibling named like the folder and more", [](const std::string& r) {
             write_file(r + "/a", "a");
             write_file(r + "2/b", "b");
             // The path "../romfs2" begins with the folder's own path text, so a plain
             // string-prefix test would count it as inside.
             ASSERT_EQ(symlink("../romfs2", (r + "/sibling").c_str()), 0);
             ASSERT_EQ(symlink("../romfs2/b", (r + "/sibling-file").c_str()), 0);
         }, 1, ": 2 links leading out of the folder left out"},
        // Hard links: many names for a few files (a file takes at most
        // 65,000 names on ext4).
        {"more files and folders than a scan takes", [](const std::string& r) {
             // 60000 links per folder stays below the per-file name limit above. TREE_MAX_ENTRIES
             // names plus the h folders pass the bound.
             for (uint32_t i = 0; i < TREE_MAX_ENTRIES; i++) {
                 std::string folder = r + "/h" + std::to_string(i / 60000);
                 if (i % 60000 == 0) write_file(folder + "/s", "1");
                 ASSERT_EQ(link((folder + "/s").c_str(), (folder + "/" + std::to_string(i)).c_str()), 0);
             }
         }, -1, ": more than 262144 files and folders or 64 GiB below it: left out whole\n"},
        {"more bytes than a scan takes", [](const std::string& r) {
             write_file(r + "/small", "s");
             for (const char* n : {"/huge1", "/huge2"}) {
                 write_file(r + n, "");
                 // Two files of TREE_MAX_BYTES / 2 + 1 bytes exceed TREE_MAX_BYTES by 2 together.
                 // truncate sets the size without writing the bytes.
                 ASSERT_EQ(truncate((r + n).c_str(), (off_t)(TREE_MAX_BYTES / 2 + 1)), 0);
             }
         }, -1, ": more than 262144 files and folders or 64 GiB below it: left out whole\n"},
    };
    for (const Case& c : cases) {
        TempDir t;
        // outside-file sits in t, outside every scanned root, as the target of the
        // "../../../outside-file" link.
        write_file(t / "outside-file", "outside");
        std::string root = t / "mods/m/romfs";
        make_folder(root);
        c.make(root);
        TreeFolder* tree = nullptr;
        std::string log = stderr_of([&] { tree = tree_scan(root.c_str(), "", nullptr, 0); });
        if (c.files < 0) {
            EXPECT_EQ(tree, nullptr) << c.what;
        } else {
            ASSERT_NE(tree, nullptr) << c.what;
            TreeLists lists{};
            tree_flatten(tree, &lists);
            EXPECT_EQ(lists.file_count, c.files) << c.what;
            for (int32_t i = 0; i < lists.file_count; i++)
                EXPECT_EQ(strncmp(lists.files[i]->host_path, root.c_str(), root.size()), 0) << c.what;
            tree_lists_free(&lists);
        }
        // The log must hold the expected line, or no "[fs] " line at all.
        if (*c.log) EXPECT_NE(log.find("[fs] " + root + c.log), std::string::npos) << c.what << ": " << log;
        else EXPECT_EQ(log.find("[fs] "), std::string::npos) << c.what << ": " << log;
        tree_free(tree);
    }
}

TEST(FolderTree, FlattenListsFilesThenSubfoldersThenDescends) {
    TempDir t;
    for (const char* rel : {"r1", "r2", "x/x1", "x/q/q1", "y/y1", "y/p/p1", "x/q/w/w1"})
        write_file(t / (std::string("t/") + rel), rel);
    TreeFolder* root = tree_scan((t / "t").c_str(), "", nullptr, 0);
    ASSERT_NE(root, nullptr);
    // Folders come as the root's subfolders x and y, then x's subtree (x/q, x/q/w), then y's
    // (y/p). Files come in depth-first order, each folder's own files before those of its
    // subfolders.
    EXPECT_EQ(flat(root), (std::vector<std::string>{"D x", "D y", "D x/q", "D x/q/w", "D y/p",
                                                    "F r1", "F r2", "F x/x1", "F x/q/q1",
                                                    "F x/q/w/w1", "F y/y1", "F y/p/p1"}));
    tree_free(root);
}

TEST(FolderTree, MergeReplacesJoinsAndKeepsFilesApartFromFolders) {
    TempDir t;
    // "x" is a file in the base, while "x/inside" makes it a folder in the overlay.
    for (const char* rel : {"a", "same", "m/k", "m/base_only", "x"}) write_file(t / (std::string("b/") + rel), "base");
    for (const char* rel : {"same", "m/k", "m/ov_only", "new/n", "x/inside", "0first"})
        write_file(t / (std::string("o/") + rel), "overlay!");
    TreeFolder* base = tree_scan((t / "b").c_str(), "", nullptr, 0);
    TreeFolder* ov = tree_scan((t / "o").c_str(), "", nullptr, 0);
    ASSERT_NE(base, nullptr);
    ASSERT_NE(ov, nullptr);
    // Merges ov into base in place. base is the tree checked and freed below.
    tree_merge(base, ov);
    // "x" is a file in the base and a folder in the overlay: both stay.
    EXPECT_EQ(names(base), (std::vector<std::string>{"m/", "new/", "x/", "0first", "a", "same", "x"}));
    // Sorted, the files are 0first, a, same and x, so index 2 is "same", now taken from the
    // overlay with the 8 bytes of "overlay!".
    EXPECT_EQ(std::string(base->files[2]->host_path), t / "o/same");
    EXPECT_EQ(base->files[2]->size, 8u);
    EXPECT_EQ(std::string(base->files[1]->host_path), t / "b/a");
    TreeFolder* m = base->subfolders[0];
    EXPECT_EQ(names(m), (std::vector<std::string>{"base_only", "k", "ov_only"}));
    EXPECT_EQ(std::string(m->files[1]->host_path), t / "o/m/k");
    // Files and folders merged in from the overlay point to base's nodes as their parents.
    for (int32_t i = 0; i < m->file_count; i++) EXPECT_EQ(m->files[i]->parent, m);
    for (int32_t i = 0; i < base->file_count; i++) EXPECT_EQ(base->files[i]->parent, base);
    for (int32_t i = 0; i < base->subfolder_count; i++) EXPECT_EQ(base->subfolders[i]->parent, base);
    EXPECT_EQ(std::string(base->subfolders[1]->files[0]->host_path), t / "o/new/n");
    tree_free(base);
}

TEST(FolderTree, CopyOnOneVolumeMakesHardLinks) {
    TempDir t;
    write_file(t / "src/a", pattern(3000, 1));
    write_file(t / "src/sub/b", pattern(10, 2));
    write_file(t / "src/.skip", "x");
    write_file(t / "dst/a", "old contents");  // replaced
    Progress p;
    t_progress = &p;
    ASSERT_TRUE(tree_copy((t / "src").c_str(), (t / "dst").c_str(), note_progress));
    for (const char* rel : {"a", "sub/b"}) {
        struct stat s, d;
        ASSERT_EQ(stat((t / (std::string("src/") + rel)).c_str(), &s), 0);
        ASSERT_EQ(stat((t / (std::string("dst/") + rel)).c_str(), &d), 0);
        // The same inode in source and destination means the file was hard-linked, not copied.
        EXPECT_EQ(s.st_ino, d.st_ino) << rel;
    }
    struct stat st;
    EXPECT_NE(stat((t / "dst/.skip").c_str(), &st), 0);
    // a (3000 bytes) and then sub/b (10) give one call per file, carrying the running byte count
    // and the total.
    EXPECT_EQ(p.calls, (std::vector<std::pair<uint64_t, uint64_t>>{{3000, 3010}, {3010, 3010}}));
    // Copying a tree onto itself keeps the files.
    ASSERT_TRUE(tree_copy((t / "src").c_str(), (t / "src").c_str(), nullptr));
    EXPECT_EQ(read_file(t / "src/a"), pattern(3000, 1));
}

// Hard links cannot cross volumes; /dev/shm is a separate one on Linux hosts.
class FolderTreeAcrossVolumes : public testing::Test {
protected:
    TempDir src_{};
    TempDir dst_{"/dev/shm"};
    void SetUp() override {
        ASSERT_FALSE(src_.path.empty());
        ASSERT_FALSE(dst_.path.empty());
        struct stat a, b;
        ASSERT_EQ(stat(src_.path.c_str(), &a), 0);
        ASSERT_EQ(stat(dst_.path.c_str(), &b), 0);
        // When both share st_dev, tree_copy would link instead of copying, so the test is skipped.
        if (a.st_dev == b.st_dev) GTEST_SKIP() << "the temporary folder and /dev/shm share a volume";
    }
};

TEST_F(FolderTreeAcrossVolumes, CopiesBytesAndReportsEachPiece) {
    write_file(src_ / "big", pattern((5u << 20) / 2, 3));  // 2.5 MiB: three pieces
    write_file(src_ / "d/small", pattern(5, 4));
    write_file(src_ / "d/empty", "");
    Progress p;
    t_progress = &p;
    ASSERT_TRUE(tree_copy(src_.path.c_str(), (dst_ / "out").c_str(), note_progress));
    EXPECT_EQ(read_file(dst_ / "out/big"), pattern((5u << 20) / 2, 3));
    EXPECT_EQ(read_file(dst_ / "out/d/small"), pattern(5, 4));
    struct stat st;
    ASSERT_EQ(stat((dst_ / "out/d/empty").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    const uint64_t total = (5u << 20) / 2 + 5;
    // The 2.5 MiB file reports at 1 MiB, at 2 MiB and at its end (the total minus small's 5). Then
    // small adds one call. empty sorts before small and adds none, so there are four calls in all.
    EXPECT_EQ(p.calls, (std::vector<std::pair<uint64_t, uint64_t>>{
                           {1u << 20, total}, {2u << 20, total}, {total - 5, total}, {total, total}}));
}

TEST_F(FolderTreeAcrossVolumes, ConcurrentCopiesKeepTheirOwnBytes) {
    const int kCopies = 4;
    for (int k = 0; k < kCopies; k++)
        for (int f = 0; f < 3; f++)
            write_file(src_ / ("c" + std::to_string(k) + "/f" + std::to_string(f)),
                       pattern((3u << 20) + 17 * (unsigned)f, (uint32_t)(k * 10 + f)));
    std::vector<std::thread> threads;
    // Each thread writes only its own element of ok.
    bool ok[kCopies] = {};
    for (int k = 0; k < kCopies; k++)
        threads.emplace_back([&, k] {
            std::string from = src_ / ("c" + std::to_string(k));
            std::string to = dst_ / ("c" + std::to_string(k));
            ok[k] = tree_copy(from.c_str(), to.c_str(), nullptr);
        });
    for (auto& th : threads) th.join();
    for (int k = 0; k < kCopies; k++) {
        EXPECT_TRUE(ok[k]);
        for (int f = 0; f < 3; f++)
            EXPECT_TRUE(read_file(dst_ / ("c" + std::to_string(k) + "/f" + std::to_string(f))) ==
                        pattern((3u << 20) + 17 * (unsigned)f, (uint32_t)(k * 10 + f)))
                << "copy " << k << " file " << f;
    }
}

TEST(FolderTree, CopyFailures) {
    TempDir t;
    write_file(t / "src/a", "a");
    write_file(t / "src/sub/b", "b");
    write_file(t / "blocker", "a file where a folder should go");
    // The source folder does not exist.
    EXPECT_FALSE(tree_copy((t / "missing").c_str(), (t / "out").c_str(), nullptr));
    // The destination would have to be a folder under a regular file.
    EXPECT_FALSE(tree_copy((t / "src").c_str(), (t / "blocker/out").c_str(), nullptr));
    // A folder where the file "a" should go: the file cannot be written.
    make_folder(t / "out2/a/x");
    EXPECT_FALSE(tree_copy((t / "src").c_str(), (t / "out2").c_str(), nullptr));
    struct stat st;
    EXPECT_NE(stat((t / "out2/sub/b").c_str(), &st), 0);  // the copy stopped at the failure
}
