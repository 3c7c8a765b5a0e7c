// Host-folder file systems: guest path checks, the file operations on a real
// temporary folder, result codes from errno, and that links and ".." never
// reach outside the mount folder.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "romfs_test_files.h"
#include "services/fs/fs_host.h"

using namespace romfs_test;

namespace {

// Turns a guest path into its normalized mount-relative form, or into the text "error N" when
// fs_guest_path fails, so good and bad cases can share one table of expected strings; out is read
// only when the result is 0.
std::string rel(const char* guest) {
    char out[FS_HOST_PATH_MAX];
    uint32_t r = fs_guest_path(guest, strlen(guest), out, sizeof out);
    return r ? "error " + std::to_string(r) : std::string(out);
}

TEST(FsHost, ErrnoNamesMapToConsoleResults) {
    struct Case {
        int err;
        uint32_t result;
    } cases[] = {
        {ENOENT, FS_RESULT_PATH_NOT_FOUND}, {ENOTDIR, FS_RESULT_PATH_NOT_FOUND},
        {EEXIST, FS_RESULT_PATH_EXISTS},    {ENOTEMPTY, FS_RESULT_DIR_NOT_EMPTY},
        {ENOSPC, FS_RESULT_NO_SPACE},       {EDQUOT, FS_RESULT_NO_SPACE},
        {ENAMETOOLONG, FS_RESULT_PATH_TOO_LONG}, {ELOOP, FS_RESULT_INVALID_PATH},
        {EACCES, FS_RESULT_HOST_ERROR},     {EIO, FS_RESULT_HOST_ERROR},
        // 41 is the folder-not-empty number elsewhere; here it is EPROTOTYPE.
        {41, FS_RESULT_HOST_ERROR},
    };
    // strerror is streamed into the failure message so a failing row names its errno instead of a
    // bare number.
    for (const Case& c : cases) EXPECT_EQ(fs_error_result(c.err), c.result) << strerror(c.err);
}

TEST(FsHost, GuestPathsBecomePlainNames) {
    struct Case {
        const char* guest;
        std::string want;
    } cases[] = {
        {"/a/b.bin", "a/b.bin"},
        {"a//b/./c", "a/b/c"},
        {"/", ""},
        {"", ""},
        {"/x/", "x"},
        {"/..", "error " + std::to_string(FS_RESULT_INVALID_PATH)},
        {"a/../../etc/passwd", "error " + std::to_string(FS_RESULT_INVALID_PATH)},
        {"a/..", "error " + std::to_string(FS_RESULT_INVALID_PATH)},
        {"..a/b..", "..a/b.."},
    };
    // A leading, doubled or trailing slash and "." vanish, and "/" or "" give the empty name of
    // the mount folder itself; any ".." is refused even when it stays inside, as "a/.." shows,
    // while names merely containing dots pass unchanged.
    for (const Case& c : cases) EXPECT_EQ(rel(c.guest), c.want) << c.guest;

    // Only the guest's bytes count: a buffer without a terminator ends at its size.
    char out[64];
    // Only the first 3 of the 6 bytes are read, and the output comes back terminated as "abc".
    EXPECT_EQ(fs_guest_path("abcdef", 3, out, sizeof out), 0u);
    EXPECT_STREQ(out, "abc");
    // A NUL inside the given length also ends the path: of the 7 bytes only "a" counts, so the
    // "/../b" after it is never checked or used.
    EXPECT_EQ(fs_guest_path("a\0/../b", 7, out, sizeof out), 0u);
    EXPECT_STREQ(out, "a");
    // Too long for the output, or a name above 255 bytes.
    EXPECT_EQ(fs_guest_path("abcdefgh", 8, out, 4), FS_RESULT_PATH_TOO_LONG);
    // 256 bytes is one over the 255-byte name limit, while the 1024-byte output has room, so the
    // name rule alone must fail it.
    std::string name(256, 'n');
    char big[1024];
    EXPECT_EQ(fs_guest_path(name.c_str(), name.size(), big, sizeof big), FS_RESULT_PATH_TOO_LONG);
}

TEST(FsHost, SaveFolderFollowsTheEnvironment) {
    TempDir t;
    char cwd[4096];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    // The default save folder is relative, so the test works inside the temporary folder to keep
    // it there.
    ASSERT_EQ(chdir(t.path.c_str()), 0);
    unsetenv("QUINTREL_SAVE_DIR");
    unsetenv("RAVOVE_MOD_DIR");
    char mount[FS_MOUNT_MAX];
    ASSERT_TRUE(fs_mount_folder("save_0", mount, sizeof mount));
    // With neither variable set the mount is the relative path save/<name>, and the folder is
    // created.
    EXPECT_STREQ(mount, "save/save_0");
    EXPECT_TRUE(exists(t / "save/save_0"));

    // A mod folder moves saves under <mod>/save/<name>.
    setenv("RAVOVE_MOD_DIR", (t / "mod").c_str(), 1);
    ASSERT_TRUE(fs_mount_folder("sdcard", mount, sizeof mount));
    EXPECT_EQ(std::string(mount), t / "mod/save/sdcard");
    EXPECT_TRUE(exists(t / "mod/save/sdcard"));

    // With both variables set the save folder wins, and its missing parents deep/er are created
    // too.
    setenv("QUINTREL_SAVE_DIR", (t / "deep/er/saves").c_str(), 1);
    ASSERT_TRUE(fs_mount_folder("save_7", mount, sizeof mount));
    EXPECT_EQ(std::string(mount), t / "deep/er/saves/save_7");
    EXPECT_TRUE(exists(t / "deep/er/saves/save_7"));
    // Both variables and the working folder are put back so later tests see the defaults.
    unsetenv("QUINTREL_SAVE_DIR");
    unsetenv("RAVOVE_MOD_DIR");
    ASSERT_EQ(chdir(cwd), 0);
}

TEST(FsHost, FileAndFolderOperations) {
    TempDir t;
    const std::string m = t / "mount";
    make_folder(m);
    const char* mount = m.c_str();

    EXPECT_EQ(fs_host_create_dir(mount, "dir"), 0u);
    EXPECT_EQ(fs_host_create_dir(mount, "dir"), FS_RESULT_PATH_EXISTS);
    // The new file already has the size asked for: stat below reads 300 bytes.
    EXPECT_EQ(fs_host_create_file(mount, "dir/a.bin", 300), 0u);
    EXPECT_EQ(fs_host_create_file(mount, "dir/a.bin", 1), FS_RESULT_PATH_EXISTS);
    // A missing parent folder is reported as not found; nothing is created for it.
    EXPECT_EQ(fs_host_create_file(mount, "missing/a.bin", 1), FS_RESULT_PATH_NOT_FOUND);
    struct stat st;
    ASSERT_EQ(stat((m + "/dir/a.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 300);

    // 9 is neither answer, so a call that leaves type unwritten fails the checks below.
    uint32_t type = 9;
    EXPECT_EQ(fs_host_entry_type(mount, "dir", &type), 0u);
    // 0 means a folder and 1 a file in these checks.
    EXPECT_EQ(type, 0u);
    EXPECT_EQ(fs_host_entry_type(mount, "dir/a.bin", &type), 0u);
    EXPECT_EQ(type, 1u);
    // The empty name is the mount folder itself, which reads as a folder.
    EXPECT_EQ(fs_host_entry_type(mount, "", &type), 0u);
    EXPECT_EQ(type, 0u);
    EXPECT_EQ(fs_host_entry_type(mount, "nothing", &type), FS_RESULT_PATH_NOT_FOUND);

    // Rename never replaces what is there.
    EXPECT_EQ(fs_host_create_file(mount, "b.bin", 5), 0u);
    EXPECT_EQ(fs_host_rename(mount, "b.bin", "dir/a.bin"), FS_RESULT_PATH_EXISTS);
    ASSERT_EQ(stat((m + "/dir/a.bin").c_str(), &st), 0);
    // The size is still 300, so the refused rename left the existing file untouched.
    EXPECT_EQ(st.st_size, 300);
    EXPECT_EQ(fs_host_rename(mount, "b.bin", "dir/c.bin"), 0u);
    EXPECT_FALSE(exists(m + "/b.bin"));
    EXPECT_TRUE(exists(m + "/dir/c.bin"));
    EXPECT_EQ(fs_host_rename(mount, "nothing", "x"), FS_RESULT_PATH_NOT_FOUND);

    // Opening: files only, and the fd reads what is there.
    int fd = -1;
    char host[FS_HOST_PATH_MAX];
    // A folder cannot be opened as a file; the failure leaves fd at -1.
    EXPECT_EQ(fs_host_open_file(mount, "dir", false, &fd, host, sizeof host), FS_RESULT_PATH_NOT_FOUND);
    EXPECT_EQ(fd, -1);
    ASSERT_EQ(fs_host_open_file(mount, "dir/a.bin", true, &fd, host, sizeof host), 0u);
    // The host path written back is the mount folder, a slash and the relative name.
    EXPECT_EQ(std::string(host), m + "/dir/a.bin");
    // Writing at offset 10 of the 300-byte file shows the descriptor opened with true accepts
    // writes in place.
    EXPECT_EQ(pwrite(fd, "xyz", 3, 10), 3);
    // The descriptor belongs to the caller, who must close it.
    close(fd);
    EXPECT_EQ(read_file(m + "/dir/a.bin").substr(10, 3), "xyz");

    // Folders: not empty, then empty.
    EXPECT_EQ(fs_host_delete_dir(mount, "dir"), FS_RESULT_DIR_NOT_EMPTY);
    EXPECT_EQ(fs_host_delete_file(mount, "dir/c.bin"), 0u);
    EXPECT_EQ(fs_host_delete_file(mount, "dir/c.bin"), FS_RESULT_PATH_NOT_FOUND);
    EXPECT_EQ(fs_host_delete_file(mount, "dir/a.bin"), 0u);
    EXPECT_EQ(fs_host_delete_dir(mount, "dir"), 0u);
    EXPECT_FALSE(exists(m + "/dir"));
    // Names are needed where the mount folder itself would be touched.
    EXPECT_EQ(fs_host_delete_dir(mount, ""), FS_RESULT_INVALID_PATH);
    EXPECT_EQ(fs_host_create_file(mount, "", 0), FS_RESULT_INVALID_PATH);
    EXPECT_TRUE(exists(m));
}

TEST(FsHost, CreateThatCannotSizeLeavesNoFile) {
    TempDir t;
    make_folder(t / "m");
    // No file can be sized to UINT64_MAX; the call fails and must also remove the file it had just
    // created.
    EXPECT_EQ(fs_host_create_file((t / "m").c_str(), "huge", UINT64_MAX), FS_RESULT_HOST_ERROR);
    EXPECT_FALSE(exists(t / "m/huge"));
}

TEST(FsHost, DeleteTreeAndCleanTree) {
    TempDir t;
    const std::string m = t / "mount";
    write_file(m + "/top/a", "1");
    write_file(m + "/top/sub/b", "2");
    write_file(m + "/top/sub/deeper/c", "3");
    write_file(m + "/other", "4");
    // Clean: the contents go, the folder stays.
    EXPECT_EQ(fs_host_delete_tree(m.c_str(), "top", true), 0u);
    EXPECT_TRUE(exists(m + "/top"));
    EXPECT_FALSE(exists(m + "/top/a"));
    EXPECT_FALSE(exists(m + "/top/sub"));
    // top is refilled so the full delete must remove a folder that is not empty.
    write_file(m + "/top/sub/b", "2");
    EXPECT_EQ(fs_host_delete_tree(m.c_str(), "top", false), 0u);
    EXPECT_FALSE(exists(m + "/top"));
    // A second delete finds nothing.
    EXPECT_EQ(fs_host_delete_tree(m.c_str(), "top", false), FS_RESULT_PATH_NOT_FOUND);
    // A file is deleted as a file; the mount folder itself is only cleaned.
    EXPECT_EQ(fs_host_delete_tree(m.c_str(), "other", false), 0u);
    EXPECT_FALSE(exists(m + "/other"));
    write_file(m + "/x/y", "5");
    // A full delete of the mount folder is refused and leaves its contents, while a clean of it is
    // allowed.
    EXPECT_EQ(fs_host_delete_tree(m.c_str(), "", false), FS_RESULT_INVALID_PATH);
    EXPECT_TRUE(exists(m + "/x/y"));
    EXPECT_EQ(fs_host_delete_tree(m.c_str(), "", true), 0u);
    EXPECT_TRUE(exists(m));
    EXPECT_FALSE(exists(m + "/x"));
}

// Links planted in the mount folder by someone else must not let the game
// reach outside it: every operation below fails or acts on the link itself.
TEST(FsHost, LinksNeverLeadOutOfTheMount) {
    TempDir t;
    const std::string m = t / "mount";
    const std::string outside = t / "outside";
    write_file(outside + "/keep.bin", "precious");
    write_file(outside + "/sub/keep2.bin", "precious2");
    make_folder(m + "/real");
    // Three links: one to the outside folder at the top, one to a single outside file, and one
    // nested in real for the tree delete.
    ASSERT_EQ(symlink(outside.c_str(), (m + "/out").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/keep.bin").c_str(), (m + "/file_link").c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), (m + "/real/out").c_str()), 0);
    const char* mount = m.c_str();

    EXPECT_EQ(fs_host_create_file(mount, "out/new.bin", 1), FS_RESULT_INVALID_PATH);
    EXPECT_EQ(fs_host_create_dir(mount, "out/newdir"), FS_RESULT_INVALID_PATH);
    EXPECT_EQ(fs_host_delete_file(mount, "out/keep.bin"), FS_RESULT_INVALID_PATH);
    EXPECT_EQ(fs_host_delete_tree(mount, "out/sub", false), FS_RESULT_INVALID_PATH);
    EXPECT_EQ(fs_host_rename(mount, "out/keep.bin", "stolen"), FS_RESULT_INVALID_PATH);
    // A link in the destination is refused as well as one in the source.
    EXPECT_EQ(fs_host_rename(mount, "real", "out/real"), FS_RESULT_INVALID_PATH);
    int fd = -1;
    char host[FS_HOST_PATH_MAX];
    // The last part of the path being a link is refused too, even though it leads to a plain file.
    EXPECT_EQ(fs_host_open_file(mount, "file_link", true, &fd, host, sizeof host), FS_RESULT_INVALID_PATH);
    EXPECT_EQ(fs_host_open_file(mount, "out/keep.bin", false, &fd, host, sizeof host),
              FS_RESULT_INVALID_PATH);
    EXPECT_EQ(fd, -1);
    DIR* d = nullptr;
    EXPECT_EQ(fs_host_open_dir(mount, "out", &d, host, sizeof host), FS_RESULT_INVALID_PATH);
    EXPECT_EQ(d, nullptr);
    // Create does not follow the link; the link itself counts as an entry that exists.
    EXPECT_EQ(fs_host_create_file(mount, "file_link", 1), FS_RESULT_PATH_EXISTS);

    // Deleting a tree that holds a link removes the link, not what it points at.
    EXPECT_EQ(fs_host_delete_tree(mount, "real", false), 0u);
    EXPECT_FALSE(exists(m + "/real"));
    EXPECT_EQ(fs_host_delete_tree(mount, "", true), 0u);
    EXPECT_FALSE(exists(m + "/out"));
    EXPECT_FALSE(exists(m + "/file_link"));
    EXPECT_TRUE(exists(m));

    // Whatever was refused or deleted above, nothing outside the mount changed.
    EXPECT_EQ(read_file(outside + "/keep.bin"), "precious");
    EXPECT_EQ(read_file(outside + "/sub/keep2.bin"), "precious2");
    EXPECT_FALSE(exists(outside + "/new.bin"));
    EXPECT_FALSE(exists(outside + "/newdir"));
    EXPECT_FALSE(exists(outside + "/real"));
}

TEST(FsHost, ListingHonoursTheFilterAndTheRoom) {
    TempDir t;
    const std::string m = t / "mount";
    write_file(m + "/d/f1", std::string(11, 'a'));
    write_file(m + "/d/f2", std::string(22, 'b'));
    make_folder(m + "/d/sub");
    DIR* d = nullptr;
    char host[FS_HOST_PATH_MAX];
    ASSERT_EQ(fs_host_open_dir(m.c_str(), "d", &d, host, sizeof host), 0u);
    // 0xEE fills the buffer so any byte a call does not write stays visible.
    std::vector<uint8_t> buf(FS_DIR_ENTRY_SIZE * 4, 0xEE);

    // Too small for one entry: nothing written, the stream does not move.
    EXPECT_EQ(fs_host_read_dir(d, 3, buf.data(), FS_DIR_ENTRY_SIZE - 1), 0u);
    // The count is still 3, so the failed read consumed no entry.
    EXPECT_EQ(fs_host_count_dir(d), 3u);
    EXPECT_EQ(buf[0], 0xEE);

    // One at a time, then the rest.
    std::map<std::string, std::pair<int, int64_t>> seen;
    // Entries are copied out with memcpy since the byte buffer gives no alignment for FsDirEntry.
    auto take = [&](uint64_t n) {
        for (uint64_t i = 0; i < n; i++) {
            FsDirEntry e;
            memcpy(&e, buf.data() + i * FS_DIR_ENTRY_SIZE, sizeof e);
            seen[e.name] = {e.type, e.size};
        }
    };
    // Room for one entry plus 10 bytes holds only one whole entry, so exactly 1 is returned.
    uint64_t n1 = fs_host_read_dir(d, 3, buf.data(), FS_DIR_ENTRY_SIZE + 10);
    EXPECT_EQ(n1, 1u);
    take(n1);
    uint64_t n2 = fs_host_read_dir(d, 3, buf.data(), buf.size());
    EXPECT_EQ(n2, 2u);
    take(n2);
    EXPECT_EQ(fs_host_read_dir(d, 3, buf.data(), buf.size()), 0u);
    std::map<std::string, std::pair<int, int64_t>> want = {
        {"f1", {1, 11}}, {"f2", {1, 22}}, {"sub", {0, 0}}};
    // Comparing maps ignores the order in which the host folder returns its entries.
    EXPECT_EQ(seen, want);
    // The count ignores the filter and keeps the position.
    EXPECT_EQ(fs_host_count_dir(d), 3u);
    // After counting, the stream is still at its end and reads nothing more.
    EXPECT_EQ(fs_host_read_dir(d, 3, buf.data(), buf.size()), 0u);
    closedir(d);

    // Folders only, files only.
    for (uint32_t filter : {1u, 2u}) {
        // rel("/d/") gives "d", so the normalizer's output feeds the open directly.
        ASSERT_EQ(fs_host_open_dir(m.c_str(), rel("/d/").c_str(), &d, host, sizeof host), 0u);
        uint64_t n = fs_host_read_dir(d, filter, buf.data(), buf.size());
        // d holds one folder, sub, and two files, f1 and f2.
        EXPECT_EQ(n, filter == 1 ? 1u : 2u);
        for (uint64_t i = 0; i < n; i++)
            EXPECT_EQ(buf[i * FS_DIR_ENTRY_SIZE + 772], filter == 1 ? 0 : 1);
        closedir(d);
    }
}

TEST(FsHost, OperationsLeaveNoDescriptorOpen) {
    TempDir t;
    const std::string m = t / "mount";
    make_folder(m);
    int before = count_open_fds();
    for (int i = 0; i < 200; i++) {
        std::string name = "f" + std::to_string(i % 7);
        // Results are ignored here; only descriptors matter, and each path runs repeatedly,
        // including ones that fail.
        fs_host_create_dir(m.c_str(), "d");
        fs_host_create_file(m.c_str(), ("d/" + name).c_str(), 4);
        uint32_t type;
        fs_host_entry_type(m.c_str(), ("d/" + name).c_str(), &type);
        fs_host_rename(m.c_str(), ("d/" + name).c_str(), "d/renamed");
        fs_host_create_file(m.c_str(), "missing/x", 1);
        // Even rounds clean d and keep it, so the next create_dir takes its path-exists branch;
        // odd rounds delete d entirely.
        fs_host_delete_tree(m.c_str(), "d", i % 2 == 0);
    }
    // Every success and failure path above closed what it opened, so the open count is back where
    // it was.
    EXPECT_EQ(count_open_fds(), before);
}

}  // namespace
