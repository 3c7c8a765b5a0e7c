#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/plat.h"
#include "support/exit_status.h"
#include "support/in_the_way.h"
#include "support/test_files.h"

TEST(PlatFiles, PositionalReadsAndWrites) {
    char path[] = "/tmp/plat_files_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    unlink(path);
    EXPECT_EQ(plat_pwrite(fd, "0123456789", 10, 100), 10);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0);  // the file position is not used
    char buf[32];
    memset(buf, 'x', sizeof buf);
    struct Case {
        uint64_t off, len;
        long long got;
        const char* bytes;
    } cases[] = {
        {100, 10, 10, "0123456789"},
        {105, 20, 5, "56789"},  // up to the end of the file
        {98, 4, 4, "\0\0" "01"},
        {110, 8, 0, ""},  // at the end
        {5000, 8, 0, ""},
        {100, 0, 0, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(plat_pread(fd, buf, c.len, c.off), c.got) << c.off;
        EXPECT_EQ(memcmp(buf, c.bytes, (size_t)c.got), 0) << c.off;
    }
    EXPECT_EQ(plat_pread(-1, buf, 4, 0), -1);
    EXPECT_EQ(plat_pread(fd, nullptr, 4, 0), -1);
    EXPECT_EQ(plat_pread(fd, buf, 4, UINT64_MAX), -1);  // beyond any file offset
    close(fd);
    EXPECT_EQ(plat_pread(fd, buf, 4, 0), -1);
    int ro = open("/dev/null", O_RDONLY);
    EXPECT_EQ(plat_pwrite(ro, "abc", 3, 0), -1);
    close(ro);
}

TEST(PlatFiles, AnErrorAfterSomeBytesAnswersTheCount) {
    char path[] = "/tmp/plat_files_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    unlink(path);
    pid_t pid = fork();
    if (pid == 0) {
        // Files of this process may not grow beyond 100 bytes.
        signal(SIGXFSZ, SIG_IGN);
        rlimit lim{100, 100};
        setrlimit(RLIMIT_FSIZE, &lim);
        char data[200];
        memset(data, 'a', sizeof data);
        if (plat_pwrite(fd, data, 200, 0) != 100) _exit(1);
        if (plat_pwrite(fd, data, 10, 100) != -1) _exit(2);
        _exit(0);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(exited_with(st)) << st;
    char buf[300];
    EXPECT_EQ(plat_pread(fd, buf, sizeof buf, 0), 100);
    close(fd);
    // A pipe has no offsets: the error comes at once, with nothing read.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "abc", 3), 3);
    EXPECT_EQ(plat_pread(fds[0], buf, 3, 0), -1);
    close(fds[0]);
    close(fds[1]);
}

// Only regular files open, and nothing blocks: a FIFO with no writer is
// refused at once instead of waiting in the open.
TEST(PlatFiles, OnlyRegularFilesOpenAndNothingBlocks) {
    TempDir t;
    write_file(t / "file", "abc");
    make_folder(t / "dir");
    ASSERT_EQ(mkfifo((t / "fifo").c_str(), 0644), 0);
    ASSERT_EQ(symlink("file", (t / "link").c_str()), 0);
    struct Case {
        std::string path;
        int flags, err;  // err 0: opens
    } cases[] = {
        {t / "file", O_RDONLY, 0},          {t / "file", O_RDWR, 0},
        {t / "link", O_RDONLY, 0},          {t / "link", O_RDONLY | O_NOFOLLOW, ELOOP},
        {t / "fifo", O_RDONLY, EINVAL},     {t / "fifo", O_RDWR, EINVAL},
        {t / "dir", O_RDONLY, EISDIR},      {"/dev/null", O_RDONLY, EINVAL},
        {t / "missing", O_RDONLY, ENOENT},
    };
    for (const Case& c : cases) {
        errno = 0;
        int fd = plat_open_regular(AT_FDCWD, c.path.c_str(), c.flags);
        if (c.err == 0) {
            ASSERT_GE(fd, 0) << c.path << ": " << strerror(errno);
            // Blocking again, and closed in a child's exec.
            EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << c.path;
            EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << c.path;
            char buf[4] = {};
            EXPECT_EQ(read(fd, buf, sizeof buf), 3);
            close(fd);
        } else {
            EXPECT_EQ(fd, -1) << c.path;
            EXPECT_EQ(errno, c.err) << c.path << " " << c.flags;
        }
    }
    // Relative to a folder descriptor.
    int dir = open(t.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    int fd = plat_open_regular(dir, "file", O_RDONLY);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(plat_open_regular(dir, "fifo", O_RDONLY), -1);
    close(fd);
    close(dir);
}

// Whole-file reads of outside files: the same refusals as the open, a size
// bound checked on the descriptor, the bytes followed by one zero byte, and
// nothing left open or allocated on a refusal.
TEST(PlatFiles, WholeFileReadsAreBoundedAndNeverBlock) {
    TempDir t;
    write_file(t / "file", "abc");
    write_file(t / "empty", "");
    write_file(t / "big", std::string(4097, 'x'));
    make_folder(t / "dir");
    ASSERT_EQ(mkfifo((t / "fifo").c_str(), 0644), 0);
    ASSERT_EQ(symlink("file", (t / "link").c_str()), 0);
    struct Case {
        std::string path;
        int flags;
        uint64_t limit;
        int err;  // 0: read
        const char* bytes;
    } cases[] = {
        {t / "file", 0, 3, 0, "abc"},
        {t / "file", 0, 2, EFBIG, nullptr},
        {t / "empty", 0, 0, 0, ""},
        {t / "big", 0, 4096, EFBIG, nullptr},
        {t / "link", 0, 16, 0, "abc"},
        {t / "link", O_NOFOLLOW, 16, ELOOP, nullptr},
        {t / "fifo", 0, 16, EINVAL, nullptr},
        {t / "dir", 0, 16, EISDIR, nullptr},
        {"/dev/zero", 0, 16, EINVAL, nullptr},
        {t / "missing", 0, 16, ENOENT, nullptr},
    };
    int fds = count_open_fds();
    for (const Case& c : cases) {
        char* data = (char*)&c;  // must be reset
        size_t len = 99;
        errno = 0;
        bool ok = plat_read_file(AT_FDCWD, c.path.c_str(), c.flags, c.limit, &data, &len);
        if (c.err == 0) {
            ASSERT_TRUE(ok) << c.path << ": " << strerror(errno);
            EXPECT_EQ(std::string(data, len), c.bytes) << c.path;
            EXPECT_EQ(data[len], 0) << c.path;
            free(data);
        } else {
            EXPECT_FALSE(ok) << c.path;
            EXPECT_EQ(errno, c.err) << c.path;
            EXPECT_EQ(data, nullptr) << c.path;
            EXPECT_EQ(len, 0u) << c.path;
        }
        errno = 0;
        // The check follows links, like the dynamic loader.
        bool fine = c.err == 0 || (c.flags & O_NOFOLLOW);
        EXPECT_EQ(plat_check_file(c.path.c_str(), c.limit), fine) << c.path;
        if (!fine) EXPECT_EQ(errno, c.err) << c.path;
    }
    EXPECT_EQ(count_open_fds(), fds);
    // Relative to a folder descriptor.
    int dir = open(t.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    char* data = nullptr;
    size_t len = 0;
    ASSERT_TRUE(plat_read_file(dir, "big", 0, 8192, &data, &len));
    EXPECT_EQ(len, 4097u);
    free(data);
    close(dir);
}

// The program's own writes: whatever stands at the name is removed as a name
// and a new file takes its place, with a log line naming it; nothing blocks,
// nothing elsewhere is written, a leftover of its own is truncated or
// appended to as asked.
TEST(PlatFiles, OwnWritesReplaceWhatStandsInTheirWay) {
    TempDir t;
    const std::string name = t / "own/file.tmp", outside = t / "outside";
    for (int flags : {O_TRUNC, O_APPEND}) {
        for (const InTheWay& c : kInTheWay) {
            SCOPED_TRACE(std::string(c.what) + (flags == O_TRUNC ? " truncated" : " appended"));
            put_in_the_way(c, name, outside);
            ForkedChild child = run_bounded([&] {
                int fd = plat_open_own(AT_FDCWD, name.c_str(), flags, 0600);
                CHILD_CHECK(fd >= 0);
                CHILD_CHECK((fcntl(fd, F_GETFL) & O_NONBLOCK) == 0);
                CHILD_CHECK((fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0);
                CHILD_CHECK(write(fd, "mine", 4) == 4);
                CHILD_CHECK(close(fd) == 0);
                return 0;
            });
            ASSERT_EQ(child.code, 0) << child.out;
            ASSERT_TRUE(expect_not_written_through(c, name, outside));
            bool leftover = strstr(c.what, "leftover") != nullptr;
            std::string want = leftover && flags == O_APPEND ? std::string(70000, 'L') + "\nmine" : "mine";
            EXPECT_EQ(read_file(name), want);
            if (leftover) {
                EXPECT_EQ(child.out, "");
            } else {
                EXPECT_NE(child.out.find("[files] " + name + ": "), std::string::npos) << child.out;
                EXPECT_NE(child.out.find(" stood there: removed, a new file takes its place\n"), std::string::npos)
                    << child.out;
            }
        }
    }
    // A FIFO that someone reads from opens at once: it is removed all the same.
    unlink(name.c_str());
    ASSERT_EQ(mkfifo(name.c_str(), 0644), 0);
    int reader = open(name.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ForkedChild child = run_bounded([&] {
        int fd = plat_open_own(AT_FDCWD, name.c_str(), O_TRUNC, 0644);
        CHILD_CHECK(fd >= 0);
        CHILD_CHECK(write(fd, "mine", 4) == 4);
        return 0;
    });
    close(reader);
    EXPECT_EQ(child.code, 0) << child.out;
    EXPECT_EQ(read_file(name), "mine");
    EXPECT_NE(child.out.find(name + ": a FIFO stood there"), std::string::npos) << child.out;
    // Relative to a folder descriptor, with the mode given to a new file.
    int dir = open((t / "own").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    ASSERT_EQ(symlink(outside.c_str(), (t / "own/rel").c_str()), 0);
    int fd = plat_open_own(dir, "rel", O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    close(dir);
    struct stat st;
    ASSERT_EQ(lstat((t / "own/rel").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read_file(outside), kOutsideBytes);
}

// What another writer does to the name between an own write's open and its
// look at what it opened: the opened file is let go and the name opened
// again. Nothing that took the name since is removed, and a file that lost
// the name is never written.
struct WhileOpening {
    const char* what;
    void (*act)(const std::string& name, const std::string& theirs, const std::string& away);
    const char* after;  // the bytes at the name afterwards
};
const WhileOpening kWhileOpening[] = {
    {"another's file takes the name", [](const std::string& name, const std::string& theirs,
                                         const std::string&) { rename(theirs.c_str(), name.c_str()); },
     "theirs"},
    {"the file is renamed away and another's takes the name",
     [](const std::string& name, const std::string& theirs, const std::string& away) {
         rename(name.c_str(), away.c_str());
         rename(theirs.c_str(), name.c_str());
     },
     "theirs"},
    {"the name is removed", [](const std::string& name, const std::string&, const std::string&) { unlink(name.c_str()); },
     ""},
};

struct Opening {
    const WhileOpening* c = nullptr;
    std::string name, theirs, away;
    int calls = 0;
} g_opening;

void act_while_opening(int) {
    if (g_opening.calls++ == 0) g_opening.c->act(g_opening.name, g_opening.theirs, g_opening.away);
}

TEST(PlatFiles, OwnWritesLetGoOfWhatLostTheName) {
    TempDir t;
    g_opening.name = t / "file.tmp";
    g_opening.theirs = t / "theirs";
    g_opening.away = t / "away";
    for (const WhileOpening& c : kWhileOpening) {
        SCOPED_TRACE(c.what);
        unlink(g_opening.away.c_str());
        write_file(g_opening.name, "first");
        write_file(g_opening.theirs, "theirs");
        g_opening.c = &c;
        ForkedChild child = run_bounded([&] {
            plat_own_open_pause(act_while_opening);
            int fd = plat_open_own(AT_FDCWD, g_opening.name.c_str(), 0, 0644);
            CHILD_CHECK(fd >= 0);
            struct stat held, named;
            CHILD_CHECK(fstat(fd, &held) == 0 && lstat(g_opening.name.c_str(), &named) == 0);
            CHILD_CHECK(held.st_dev == named.st_dev && held.st_ino == named.st_ino);
            return 0;
        });
        EXPECT_EQ(child.code, 0) << child.out;
        EXPECT_EQ(child.out.find("[files]"), std::string::npos) << child.out;
        EXPECT_EQ(read_file(g_opening.name), c.after);
        if (exists(g_opening.away)) EXPECT_EQ(read_file(g_opening.away), "first");
    }
}

// What cannot be removed stops the write with the reason: a folder with
// something in it stays as it is, a missing folder is no loop.
TEST(PlatFiles, OwnWritesStopAtWhatTheyMayNotRemove) {
    TempDir t;
    write_file(t / "busy/keep", "kept");
    ForkedChild child = run_bounded([&] {
        CHILD_CHECK(plat_open_own(AT_FDCWD, (t / "busy").c_str(), O_TRUNC, 0644) == -1);
        CHILD_CHECK(errno == EISDIR);
        CHILD_CHECK(plat_open_own(AT_FDCWD, (t / "none/file").c_str(), O_TRUNC, 0644) == -1);
        CHILD_CHECK(errno == ENOENT);
        CHILD_CHECK(!plat_clear_own(AT_FDCWD, (t / "busy").c_str()));
        return 0;
    });
    EXPECT_EQ(child.code, 0) << child.out;
    EXPECT_EQ(read_file(t / "busy/keep"), "kept");
    EXPECT_NE(child.out.find("[files] " + (t / "busy") + ": a folder with things in it stands there: left alone"),
              std::string::npos)
        << child.out;
}

// A name cleared for another program's file: everything in the way goes (a
// plain leftover of the program's own without a word), nothing elsewhere.
TEST(PlatFiles, ClearingANameRemovesOnlyTheName) {
    TempDir t;
    const std::string name = t / "out.o.tmp", outside = t / "outside";
    for (const InTheWay& c : kInTheWay) {
        put_in_the_way(c, name, outside);
        ForkedChild child = run_bounded([&] { return plat_clear_own(AT_FDCWD, name.c_str()) ? 0 : 1; });
        EXPECT_EQ(child.code, 0) << c.what << child.out;
        EXPECT_FALSE(exists(name)) << c.what;
        EXPECT_EQ(read_file(outside), kOutsideBytes) << c.what;
        EXPECT_EQ(child.out.empty(), strstr(c.what, "leftover") != nullptr) << c.what << child.out;
    }
    EXPECT_TRUE(plat_clear_own(AT_FDCWD, name.c_str()));  // nothing there
}

// A leftover of another user (a run under sudo, killed mid-write) in a folder
// the player owns no longer stops the player's writes: the folder allows its
// removal. Where the folder does not, the write fails at once with the
// reason and the file stays.
TEST(PlatFiles, AnotherUsersLeftoverGoesWhereTheFolderAllows) {
    if (!can_be_another_user()) GTEST_SKIP() << "needs root to make a file of another user";
    TempDir t;
    ASSERT_EQ(chown(t.path.c_str(), kOtherUid, kOtherUid), 0);
    make_folder(t / "theirs");  // root's folder
    ASSERT_EQ(chmod((t / "theirs").c_str(), 0755), 0);
    const std::string mine = t / "left.tmp", locked = t / "theirs/left.tmp";
    for (const std::string& p : {mine, locked}) {
        write_file(p, "root's leftover");
        ASSERT_EQ(chmod(p.c_str(), 0644), 0);
    }
    ASSERT_EQ(mkdir((t / "dir.tmp").c_str(), 0755), 0);  // root's empty folder at the name
    ForkedChild child = run_as_other_user([&] {
        for (const std::string& p : {mine, t / "dir.tmp"}) {
            int fd = plat_open_own(AT_FDCWD, p.c_str(), O_TRUNC, 0644);
            CHILD_CHECK(fd >= 0);
            CHILD_CHECK(write(fd, "mine", 4) == 4);
            close(fd);
        }
        CHILD_CHECK(plat_open_own(AT_FDCWD, locked.c_str(), O_TRUNC, 0644) == -1);
        CHILD_CHECK(errno == EACCES);
        return 0;
    });
    ASSERT_EQ(child.code, 0) << child.out;
    struct stat st;
    ASSERT_EQ(stat(mine.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kOtherUid);
    EXPECT_EQ(read_file(mine), "mine");
    EXPECT_EQ(read_file(t / "dir.tmp"), "mine");
    EXPECT_EQ(read_file(locked), "root's leftover");
    EXPECT_NE(child.out.find("[files] " + mine + ": a file of another user stood there: removed"), std::string::npos)
        << child.out;
    EXPECT_NE(child.out.find("[files] " + locked + ": a file of another user stands there and cannot be removed"),
              std::string::npos)
        << child.out;
}
