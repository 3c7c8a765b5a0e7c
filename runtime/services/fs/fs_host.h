// Host-folder file systems of the file system service: save data and the SD
// card are folders under the save folder, and every guest path is taken
// relative to its mount folder.
//
// A guest path is split into plain names; a ".." component is refused, and
// so is every symbolic link met below the mount folder, so nothing outside it
// can be reached, created or deleted. The walk opens one folder after another
// relative to the previous one (openat with O_NOFOLLOW), and the last name is
// always used relative to its folder's descriptor.
#pragma once

#include <dirent.h>

#include <cstddef>
#include <cstdint>

// Results of the console's file system module (0 = success).
enum : uint32_t {
    FS_RESULT_PATH_NOT_FOUND = 0x202,
    FS_RESULT_PATH_EXISTS = 0x402,
    FS_RESULT_NO_SPACE = 0x3C02,
    FS_RESULT_DIR_NOT_EMPTY = 0x1002,
    FS_RESULT_HOST_ERROR = 0x1F4002,
    FS_RESULT_INVALID_ARGUMENT = 0x2EE202,
    FS_RESULT_INVALID_PATH = 0x2EE402,
    FS_RESULT_PATH_TOO_LONG = 0x2EE602,
    FS_RESULT_NO_SYSTEM_DATA = 0x7D202,
};

// Host paths are at most this long (terminator included).
constexpr size_t FS_HOST_PATH_MAX = 2048;
// Mount folders are at most this long (terminator included).
constexpr size_t FS_MOUNT_MAX = 1024;

// The result for a failed host call's errno (by name: ENOENT, EEXIST, ...).
uint32_t fs_error_result(int err);

// The save folder, chosen at every mount: $QUINTREL_SAVE_DIR when set, else
// "<mod dir>/save" when $RAVOVE_MOD_DIR gives a mod folder, else "save".
// False when it does not fit.
bool fs_save_folder(char* out, size_t size);

// "<save folder>/<name>" into out, creating every folder along it (failures
// ignored). False when the text does not fit.
bool fs_mount_folder(const char* name, char* out, size_t size);

// The guest path as plain names joined by "/" (no leading slash; "" for the
// mount folder itself): empty and "." components are dropped. Reads at most
// len bytes of guest (stops at a 0). FS_RESULT_INVALID_PATH for a ".."
// component, FS_RESULT_PATH_TOO_LONG when it does not fit in out.
uint32_t fs_guest_path(const char* guest, size_t len, char* out, size_t size);

// A resolved guest path: the descriptor of the folder that holds its last
// name (owned; close it with fs_path_close) and that name ("" for the mount
// folder itself, whose descriptor is then the folder's own).
struct FsPath {
    int dir_fd;
    char leaf[256];
    char host[FS_HOST_PATH_MAX];  // "<mount>/<relative>", for logs and hooks
};

// Resolves a relative path (from fs_guest_path) below the mount folder. A
// symbolic link along the way gives FS_RESULT_INVALID_PATH.
uint32_t fs_path_open(const char* mount, const char* relative, FsPath* out);
void fs_path_close(FsPath* path);

// The file system operations; each returns a result code.
uint32_t fs_host_create_file(const char* mount, const char* relative, uint64_t size);
uint32_t fs_host_delete_file(const char* mount, const char* relative);
uint32_t fs_host_create_dir(const char* mount, const char* relative);
uint32_t fs_host_delete_dir(const char* mount, const char* relative);
// Deletes the folder's contents, then the folder unless keep is set. Links
// inside are removed as links, never followed. A file is deleted as a file.
uint32_t fs_host_delete_tree(const char* mount, const char* relative, bool keep);
// Never replaces an existing target (FS_RESULT_PATH_EXISTS).
uint32_t fs_host_rename(const char* mount, const char* from, const char* to);
// *type: 0 folder, 1 anything else.
uint32_t fs_host_entry_type(const char* mount, const char* relative, uint32_t* type);
// Opens a regular file (writable when write is set) into *fd, close-on-exec;
// a folder or anything else that is not a regular file is FS_RESULT_PATH_NOT_FOUND.
uint32_t fs_host_open_file(const char* mount, const char* relative, bool write, int* fd,
                           char* host, size_t host_size);
// Opens a folder stream into *dir.
uint32_t fs_host_open_dir(const char* mount, const char* relative, DIR** dir, char* host,
                          size_t host_size);

// One listed entry as the game reads it.
constexpr uint32_t FS_DIR_ENTRY_SIZE = 784;
struct FsDirEntry {
    char name[769];
    uint8_t pad[3];
    uint8_t type;  // 0 folder, 1 file
    uint8_t pad2[3];
    int64_t size;  // files only
};
static_assert(sizeof(FsDirEntry) == FS_DIR_ENTRY_SIZE);
static_assert(offsetof(FsDirEntry, type) == 772);
static_assert(offsetof(FsDirEntry, size) == 776);

// Writes up to size / FS_DIR_ENTRY_SIZE entries of the stream into out,
// continuing where the previous call stopped, skipping "." and "..": folders
// when filter bit 0 is set, everything else when bit 1 is set. Returns the
// number written.
uint64_t fs_host_read_dir(DIR* dir, uint32_t filter, uint8_t* out, uint64_t size);
// Every entry but "." and "..", whatever the filter; the position is kept.
uint64_t fs_host_count_dir(DIR* dir);
