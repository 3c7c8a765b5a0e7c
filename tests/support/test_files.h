// Temporary folders and whole files for tests that work on real files.
#pragma once

#include <string>

// A fresh folder parent/corvale-test-XXXXXX (parent: the given folder, else
// TMPDIR, else /tmp) with links in its path resolved; removed with all it
// holds when the object goes. When no folder can be made, path is empty and
// the test has failed.
struct TempDir {
    std::string path;
    explicit TempDir(const char* parent = nullptr);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string operator/(const std::string& rel) const { return path + "/" + rel; }
};

// Removes the folder with all it holds when the process ends, ahead of the
// exit handlers registered before this call. For a folder the runtime works
// in: call it after the runtime's start, whose own exit handler ends the
// process with _exit (a static TempDir's destructor would never run).
void remove_at_exit(const std::string& path);

// Makes the folder and the folders above it (a failed test when it cannot).
void make_folder(const std::string& path);

// Writes the bytes as the whole file, making the folders above it first
// (a failed test when it cannot).
void write_file(const std::string& path, const std::string& bytes);

// The whole file: false when it cannot be opened.
bool read_file(const std::string& path, std::string* bytes);
// The whole file; empty when it cannot be opened.
std::string read_file(const std::string& path);

// Copies a file that must exist and hold something (a failed test otherwise).
void copy_file(const std::string& from, const std::string& to);

// Whether anything (a link too, even a dangling one) has this name.
bool exists(const std::string& path);

// Puts this test program (or the program given) at path as a hard link, or as
// an executable copy where a link cannot be made (another file system).
void place_program(const std::string& path, const char* program = nullptr);

// How many descriptors this process has open, the one that lists them included.
int count_open_fds();
