/*
 * Gives tests temporary folders and whole-file reading and writing, reporting problems as
 * googletest failures rather than error codes. Folders are removed depth-first with nftw, either
 * when a TempDir is destroyed or, for up to four registered with remove_at_exit, from an atexit
 * handler that reads fixed global storage. write_file and copy_file build on make_folder and
 * read_file.
 */
#include "test_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

namespace {

void remove_tree(const char* path) {
    chmod(path, 0700);  // a test may have taken the write permission away
    // FTW_DEPTH removes each folder's contents before the folder, and FTW_PHYS removes links
    // themselves instead of their targets; a failing remove stops the walk.
    nftw(path, [](const char* p, const struct stat*, int, FTW*) { return remove(p); }, 16, FTW_DEPTH | FTW_PHYS);
}

// The folders for remove_at_exit, in storage no destructor touches.
char g_exit_folders[4][PATH_MAX];
// Only grows, and remove_at_exit keeps it at 4 or below.
int g_exit_folder_count;

void remove_exit_folders() {
    for (int i = 0; i < g_exit_folder_count; i++) remove_tree(g_exit_folders[i]);
}

}  // namespace

TempDir::TempDir(const char* parent) {
    const char* base = parent ? parent : getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    std::string templ = std::string(base && *base ? base : "/tmp") + "/corvale-test-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data())) {
        // path stays empty, which the destructor takes as nothing to remove.
        ADD_FAILURE() << "cannot make a temporary folder " << templ;
        return;
    }
    char real[PATH_MAX];
    // When realpath fails, the unresolved name made by mkdtemp is kept.
    path = realpath(buf.data(), real) ? real : buf.data();
}

TempDir::~TempDir() {
    if (!path.empty()) remove_tree(path.c_str());
}

void remove_at_exit(const std::string& path) {
    // A failed ASSERT returns from this function, so an entry is written only when there is room
    // and the path with its terminator fits.
    ASSERT_LT(g_exit_folder_count, 4) << "no room to remove " << path << " at exit";
    ASSERT_LT(path.size(), sizeof g_exit_folders[0]) << path;
    memcpy(g_exit_folders[g_exit_folder_count++], path.c_str(), path.size() + 1);
    // Registered at each call, so that it runs ahead of every handler
    // registered before this call (a folder already gone is no harm).
    atexit(remove_exit_folders);
}

void make_folder(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    ASSERT_FALSE(ec) << path << ": " << ec.message();
}

void write_file(const std::string& path, const std::string& bytes) {
    std::string parent = std::filesystem::path(path).parent_path().string();
    if (!parent.empty()) {
        make_folder(parent);
        // A failed ASSERT inside make_folder leaves only make_folder, so the fatal failure is
        // checked here before open.
        if (testing::Test::HasFatalFailure()) return;
    }
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ssize_t n = write(fd, bytes.data(), bytes.size());
    // close is checked before the byte count so the descriptor is closed either way; a short write
    // is a failure, not retried.
    ASSERT_EQ(close(fd), 0) << path;
    ASSERT_EQ(n, (ssize_t)bytes.size()) << path;
}

bool read_file(const std::string& path, std::string* bytes) {
    bytes->clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) bytes->append(buf, (size_t)n);
    close(fd);
    return true;
}

std::string read_file(const std::string& path) {
    std::string bytes;
    read_file(path, &bytes);
    return bytes;
}

void copy_file(const std::string& from, const std::string& to) {
    std::string bytes;
    ASSERT_TRUE(read_file(from, &bytes)) << from;
    // An empty source file fails the test as well.
    ASSERT_FALSE(bytes.empty()) << from;
    write_file(to, bytes);
}

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

void place_program(const std::string& path, const char* program) {
    char self[PATH_MAX];
    if (!program) {  // the program itself, not the link /proc/self/exe
        // readlink does not terminate its result, hence sizeof - 1 and the explicit 0 below.
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        ASSERT_GT(n, 0);
        self[n] = 0;
        program = self;
    }
    // link fails when path already exists or lies on another file system; the copy then overwrites
    // path and gets execute permission.
    if (link(program, path.c_str()) == 0) return;
    copy_file(program, path);
    chmod(path.c_str(), 0755);
}

int count_open_fds() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return -1;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') n++;
    closedir(d);
    return n;  // the listing's own descriptor included
}
