/*
 * Maps the guest's file system calls onto folders below a host save folder. A guest path is first
 * reduced to plain names by fs_guest_path. Then fs_path_open walks it one component at a time with
 * openat and O_NOFOLLOW, leaving an FsPath that holds the descriptor of the last name's folder.
 * Each operation acts on that name relative to that descriptor and closes the FsPath before
 * returning. Host errno values become the console's result codes through fs_error_result, and
 * folder streams opened here are listed and counted by the two reading helpers.
 */
#include "services/fs/fs_host.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diag/log.h"
#include "mods/romfs_overlays.h"
#include "platform/plat.h"

// ENOTDIR and EISDIR count as a missing path: a file used as a folder, or a folder used as a file,
// looks to the game like a name that does not exist.
uint32_t fs_error_result(int err) {
    switch (err) {
    case ENOENT:
    case ENOTDIR:
    case EISDIR:
        return FS_RESULT_PATH_NOT_FOUND;
    case EEXIST:
        return FS_RESULT_PATH_EXISTS;
    case ENOTEMPTY:
        return FS_RESULT_DIR_NOT_EMPTY;
    case ENOSPC:
    case EDQUOT:
        return FS_RESULT_NO_SPACE;
    case ENAMETOOLONG:
        return FS_RESULT_PATH_TOO_LONG;
    case ELOOP:  // a link where the walk refuses to follow one
        return FS_RESULT_INVALID_PATH;
    default:
        return FS_RESULT_HOST_ERROR;
    }
}

bool fs_save_folder(char* out, size_t size) {
    int n;
    // The environment variable wins over the mod folder; each branch formats into out, and the one
    // length check below covers all three.
    const char* dir = plat_env_path("QUINTREL_SAVE_DIR", size);
    if (dir) n = snprintf(out, size, "%s", dir);
    else if (const char* mods = mod_dir_override()) n = snprintf(out, size, "%s/save", mods);
    else n = snprintf(out, size, "save");
    // snprintf returns the length it wanted, so n >= size means the text was cut.
    return n >= 0 && (size_t)n < size;
}

bool fs_mount_folder(const char* name, char* out, size_t size) {
    char save[FS_MOUNT_MAX];
    if (!fs_save_folder(save, sizeof save)) return false;
    int n = snprintf(out, size, "%s/%s", save, name);
    if (n < 0 || (size_t)n >= size) return false;
    // Every prefix that ends before a "/" (never at the first character), then the whole.
    char prefix[FS_MOUNT_MAX];
    // Example: out "save/sd" runs mkdir("save") at i = 4, then the line after the loop creates
    // "save/sd". Errors such as EEXIST on later mounts are ignored.
    for (int i = 1; i < n && (size_t)i < sizeof prefix; i++) {
        if (out[i] != '/') continue;
        memcpy(prefix, out, (size_t)i);
        prefix[i] = 0;
        mkdir(prefix, 0755);
    }
    mkdir(out, 0755);
    return true;
}

uint32_t fs_guest_path(const char* guest, size_t len, char* out, size_t size) {
    // With no room even for the terminator, nothing can be written.
    if (size == 0) return FS_RESULT_PATH_TOO_LONG;
    // end stops at len or at the first NUL, whichever comes first.
    size_t end = 0;
    while (end < len && guest[end]) end++;
    size_t w = 0;
    size_t i = 0;
    // Each round skips a run of slashes, then takes one name. Example: "/a//./b/" yields "a/b".
    while (i < end) {
        while (i < end && guest[i] == '/') i++;
        size_t start = i;
        while (i < end && guest[i] != '/') i++;
        size_t n = i - start;
        if (n == 0 || (n == 1 && guest[start] == '.')) continue;
        // A ".." is refused rather than resolved, so the result can never climb above the mount
        // folder.
        if (n == 2 && guest[start] == '.' && guest[start + 1] == '.') return FS_RESULT_INVALID_PATH;
        // This matches the 256-byte name buffer that fs_path_open copies each component into.
        if (n > 255) return FS_RESULT_PATH_TOO_LONG;
        size_t need = (w ? 1 : 0) + n;
        // need counts the joining slash; ">=" keeps one byte for the terminator. Example: size 4
        // and "abc" gives 0 + 3 >= 4 false, so "abc\0" fits.
        if (w + need >= size) return FS_RESULT_PATH_TOO_LONG;
        if (w) out[w++] = '/';
        memcpy(out + w, guest + start, n);
        w += n;
    }
    // An empty or all-slash path gives "", which means the mount folder.
    out[w] = 0;
    return 0;
}

namespace {

// The result of an open that failed (errno still set): a link is a path error.
uint32_t step_failure(int dir, const char* name) {
    // errno is saved first because fstatat may overwrite it.
    int err = errno;
    struct stat st;
    // An open refused because the name is a link can report various errno values; checking the
    // entry itself, without following it, makes every link an invalid path.
    if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return FS_RESULT_INVALID_PATH;
    return fs_error_result(err);
}

}  // namespace

uint32_t fs_path_open(const char* mount, const char* relative, FsPath* out) {
    // Cleared first so that fs_path_close does nothing on an FsPath from a failed call.
    out->dir_fd = -1;
    out->leaf[0] = 0;
    // host is text only; the walk below never uses it.
    int n = relative[0] ? snprintf(out->host, sizeof out->host, "%s/%s", mount, relative)
                        : snprintf(out->host, sizeof out->host, "%s", mount);
    if (n < 0 || (size_t)n >= sizeof out->host) return FS_RESULT_PATH_TOO_LONG;
    // The mount folder is never followed when it is a link.
    int dir = open(mount, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return fs_error_result(errno);
    const char* p = relative;
    for (;;) {
        // Each name before a slash is opened as the next folder; the part after the last slash
        // becomes the leaf. A relative "" leaves leaf "" and dir on the mount folder.
        const char* slash = strchr(p, '/');
        size_t len = slash ? (size_t)(slash - p) : strlen(p);
        char name[256];
        if (len >= sizeof name) {
            close(dir);
            return FS_RESULT_PATH_TOO_LONG;
        }
        memcpy(name, p, len);
        name[len] = 0;
        if (!slash) {
            memcpy(out->leaf, name, len + 1);
            break;
        }
        // The O_PATH descriptor serves only as the base of the next openat; with O_NOFOLLOW a link
        // component fails instead of being followed.
        int next = openat(dir, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            uint32_t r = step_failure(dir, name);
            close(dir);
            return r;
        }
        // The previous folder closes only after the next one is open, so at most two descriptors
        // are held at once.
        close(dir);
        dir = next;
        p = slash + 1;
    }
    out->dir_fd = dir;
    return 0;
}

// dir_fd is reset, so a second call closes nothing.
void fs_path_close(FsPath* path) {
    if (path->dir_fd >= 0) close(path->dir_fd);
    path->dir_fd = -1;
}

namespace {

// Resolves a path that must name an entry below the mount folder (not the
// mount folder itself).
uint32_t open_named(const char* mount, const char* relative, FsPath* path) {
    uint32_t r = fs_path_open(mount, relative, path);
    // Create, delete and rename need a named entry; an empty leaf would target the mount folder
    // itself.
    if (r == 0 && !path->leaf[0]) {
        fs_path_close(path);
        return FS_RESULT_INVALID_PATH;
    }
    return r;
}

// Runs one call on a named entry (its folder's descriptor and its name):
// 0, or the result for the call's errno.
uint32_t on_named(const char* mount, const char* relative, int (*call)(int dir_fd, const char* leaf)) {
    FsPath path;
    uint32_t r = open_named(mount, relative, &path);
    if (r) return r;
    // errno is read before fs_path_close, whose close could change it.
    if (call(path.dir_fd, path.leaf) != 0) r = fs_error_result(errno);
    fs_path_close(&path);
    return r;
}

}  // namespace

uint32_t fs_host_create_file(const char* mount, const char* relative, uint64_t size) {
    FsPath path;
    uint32_t r = open_named(mount, relative, &path);
    if (r) return r;
    // O_EXCL makes an existing name fail with EEXIST, which becomes FS_RESULT_PATH_EXISTS;
    // O_NOFOLLOW keeps a link leaf from being followed.
    int fd = openat(path.dir_fd, path.leaf, O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        r = fs_error_result(errno);
    } else {
        // A size above INT64_MAX does not fit an off_t; it is reported as EFBIG, which maps to
        // FS_RESULT_HOST_ERROR.
        if (size > (uint64_t)INT64_MAX || ftruncate(fd, (off_t)size) != 0) {
            r = fs_error_result(size > (uint64_t)INT64_MAX ? EFBIG : errno);
            // A file that could not get its size is not left behind half made.
            unlinkat(path.dir_fd, path.leaf, 0);
        }
        close(fd);
    }
    fs_path_close(&path);
    return r;
}

uint32_t fs_host_delete_file(const char* mount, const char* relative) {
    // Captureless lambdas convert to the plain function pointer that on_named takes.
    return on_named(mount, relative, [](int dir_fd, const char* leaf) { return unlinkat(dir_fd, leaf, 0); });
}

uint32_t fs_host_create_dir(const char* mount, const char* relative) {
    return on_named(mount, relative, [](int dir_fd, const char* leaf) { return mkdirat(dir_fd, leaf, 0755); });
}

uint32_t fs_host_delete_dir(const char* mount, const char* relative) {
    return on_named(mount, relative,
                    [](int dir_fd, const char* leaf) { return unlinkat(dir_fd, leaf, AT_REMOVEDIR); });
}

uint32_t fs_host_delete_tree(const char* mount, const char* relative, bool keep) {
    FsPath path;
    uint32_t r = fs_path_open(mount, relative, &path);
    if (r) return r;
    struct stat st;
    // "." stands for the mount folder when the path has no leaf.
    const char* leaf = path.leaf[0] ? path.leaf : ".";
    if (fstatat(path.dir_fd, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        r = fs_error_result(errno);
    } else if (!S_ISDIR(st.st_mode)) {
        // A non-folder is unlinked, so a file or a link is removed as itself. The mount folder
        // resolved to a non-folder gives an invalid path.
        if (!path.leaf[0] || unlinkat(path.dir_fd, path.leaf, 0) != 0)
            r = path.leaf[0] ? fs_error_result(errno) : FS_RESULT_INVALID_PATH;
    } else if (!keep && !path.leaf[0]) {
        r = FS_RESULT_INVALID_PATH;  // the mount folder itself stays
    } else if (!keep) {
        // errno is cleared so that a failure which sets none still maps through EIO to a host
        // error.
        errno = 0;
        if (!plat_remove_tree(path.host)) r = fs_error_result(errno ? errno : EIO);
    } else {
        // With keep set, the folder is emptied entry by entry. Failures on single entries are
        // ignored and the result stays 0.
        int fd = openat(path.dir_fd, leaf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        DIR* d = fd >= 0 ? fdopendir(fd) : nullptr;
        if (!d) {
            r = fs_error_result(errno);
            if (fd >= 0) close(fd);
        } else {
            char entry[FS_HOST_PATH_MAX];
            while (dirent* e = readdir(d)) {
                if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
                int n = snprintf(entry, sizeof entry, "%s/%s", path.host, e->d_name);
                // An entry whose full path does not fit is skipped and stays in place.
                if (n < 0 || (size_t)n >= sizeof entry) continue;
                plat_remove_tree(entry);
            }
            closedir(d);
        }
    }
    fs_path_close(&path);
    return r;
}

uint32_t fs_host_rename(const char* mount, const char* from, const char* to) {
    FsPath a, b;
    uint32_t r = open_named(mount, from, &a);
    if (r) return r;
    r = open_named(mount, to, &b);
    if (r) {
        fs_path_close(&a);
        return r;
    }
    // RENAME_NOREPLACE fails with EEXIST when the target exists. The two leaves are resolved
    // separately, so they may lie in different folders.
    if (renameat2(a.dir_fd, a.leaf, b.dir_fd, b.leaf, RENAME_NOREPLACE) != 0) r = fs_error_result(errno);
    fs_path_close(&a);
    fs_path_close(&b);
    return r;
}

uint32_t fs_host_entry_type(const char* mount, const char* relative, uint32_t* type) {
    FsPath path;
    uint32_t r = fs_path_open(mount, relative, &path);
    if (r) return r;
    struct stat st;
    if (fstatat(path.dir_fd, path.leaf[0] ? path.leaf : ".", &st, AT_SYMLINK_NOFOLLOW) != 0)
        r = fs_error_result(errno);
    else *type = S_ISDIR(st.st_mode) ? 0 : 1;
    fs_path_close(&path);
    return r;
}

uint32_t fs_host_open_file(const char* mount, const char* relative, bool write, int* fd,
                           char* host, size_t host_size) {
    *fd = -1;
    FsPath path;
    uint32_t r = open_named(mount, relative, &path);
    if (r) return r;
    int f = plat_open_regular(path.dir_fd, path.leaf, (write ? O_RDWR : O_RDONLY) | O_NOFOLLOW);
    // EINVAL and EISDIR both mean "not a regular file" and are reported as missing. Other failures
    // go through step_failure, so a link leaf is an invalid path.
    if (f < 0 && (errno == EINVAL || errno == EISDIR)) {
        r = FS_RESULT_PATH_NOT_FOUND;  // a folder, a FIFO or a device: not a file
    } else if (f < 0) {
        r = step_failure(path.dir_fd, path.leaf);
    } else {
        *fd = f;
        // The host path is copied only on success, cut to host_size.
        snprintf(host, host_size, "%s", path.host);
    }
    fs_path_close(&path);
    return r;
}

uint32_t fs_host_open_dir(const char* mount, const char* relative, DIR** dir, char* host,
                          size_t host_size) {
    *dir = nullptr;
    FsPath path;
    uint32_t r = fs_path_open(mount, relative, &path);
    if (r) return r;
    // Unlike fs_host_open_file, the mount folder itself can be opened, through ".".
    int f = openat(path.dir_fd, path.leaf[0] ? path.leaf : ".",
                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (f < 0) {
        r = step_failure(path.dir_fd, path.leaf[0] ? path.leaf : ".");
    } else if (!(*dir = fdopendir(f))) {
        r = fs_error_result(errno);
        close(f);
    } else {
        snprintf(host, host_size, "%s", path.host);
    }
    fs_path_close(&path);
    return r;
}

uint64_t fs_host_read_dir(DIR* dir, uint32_t filter, uint8_t* out, uint64_t size) {
    // Only whole entries count. Example: size 1000 gives room 1.
    uint64_t room = size / FS_DIR_ENTRY_SIZE;
    uint64_t written = 0;
    while (written < room) {
        dirent* e = readdir(dir);
        if (!e) break;
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        struct stat st;
        // The stat is relative to the stream's own descriptor and does not follow links. A failed
        // stat lists the entry as a file with size 0.
        bool stat_ok = fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
        bool folder = stat_ok && S_ISDIR(st.st_mode);
        // Filter 3 lists everything. Filter 0 writes nothing but still consumes the whole stream.
        if (folder ? !(filter & 1) : !(filter & 2)) continue;
        FsDirEntry entry;
        memset(&entry, 0, sizeof entry);
        // A name longer than 768 bytes is cut. The memset above keeps the padding and the unused
        // name bytes at zero.
        snprintf(entry.name, sizeof entry.name, "%s", e->d_name);
        entry.type = folder ? 0 : 1;
        entry.size = !folder && stat_ok ? (int64_t)st.st_size : 0;
        memcpy(out + written * FS_DIR_ENTRY_SIZE, &entry, sizeof entry);
        written++;
    }
    return written;
}

uint64_t fs_host_count_dir(DIR* dir) {
    // The position is saved and restored so that counting does not disturb a listing in progress.
    long pos = telldir(dir);
    rewinddir(dir);
    uint64_t count = 0;
    while (dirent* e = readdir(dir))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) count++;
    seekdir(dir, pos);
    return count;
}
