// Positional file access in chunks the system accepts in one call, opening
// outside files safely, opening the program's own files for writing, and
// path settings.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "diag/log.h"
#include "platform/env_settings.h"
#include "platform/plat.h"

namespace {
constexpr uint64_t kChunk = 1ull << 30;
// How often an own write removes something in its way before it gives up
// (someone who keeps putting things there).
constexpr int kOwnTries = 8;
// Called between an own write's open and its look at what it opened (tests).
void (*g_open_pause)(int fd) = nullptr;

// Reads (write false) or writes at the offset until len bytes moved, a call
// moved nothing, or an error: an error with nothing moved answers -1.
long long transfer(int fd, void* buf, uint64_t len, uint64_t off, bool write) {
    if (fd < 0 || (!buf && len > 0) || off > (uint64_t)INT64_MAX) return -1;
    if (len > (uint64_t)INT64_MAX - off) len = (uint64_t)INT64_MAX - off;
    uint64_t done = 0;
    while (done < len) {
        size_t n = (size_t)(len - done < kChunk ? len - done : kChunk);
        char* p = (char*)buf + done;
        ssize_t r = write ? pwrite(fd, p, n, (off_t)(off + done)) : pread(fd, p, n, (off_t)(off + done));
        if (r < 0) {
            if (errno == EINTR) continue;
            return done > 0 ? (long long)done : -1;
        }
        if (r == 0) break;
        done += (uint64_t)r;
    }
    return (long long)done;
}
}  // namespace

long long plat_pread(int fd, void* buf, uint64_t len, uint64_t off) {
    return transfer(fd, buf, len, off, false);
}

long long plat_pwrite(int fd, const void* buf, uint64_t len, uint64_t off) {
    return transfer(fd, const_cast<void*>(buf), len, off, true);
}

bool plat_write_all(int fd, const void* data, size_t length) {
    const char* p = (const char*)data;
    while (length > 0) {
        ssize_t w = write(fd, p, length);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        length -= (size_t)w;
    }
    return true;
}

int plat_open_regular(int dir, const char* path, int flags) {
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the flag
    // is cleared again once the descriptor is known to be a regular file.
    int fd = openat(dir, path, flags | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    int err = 0;
    if (fstat(fd, &st) != 0) err = errno;
    else if (S_ISDIR(st.st_mode)) err = EISDIR;
    else if (!S_ISREG(st.st_mode)) err = EINVAL;
    else if (!(flags & O_NONBLOCK) && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) err = errno;
    if (err) {
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

namespace {

const char* what_stands(const struct stat& st) {
    if (S_ISLNK(st.st_mode)) return "a link (its target is left alone)";
    if (S_ISFIFO(st.st_mode)) return "a FIFO";
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device";
    if (S_ISSOCK(st.st_mode)) return "a socket";
    if (S_ISDIR(st.st_mode)) return "an empty folder";
    if (st.st_nlink > 1) return "a file with other names (they keep it)";
    if (st.st_uid != geteuid()) return "a file of another user";
    return "a file this program may not write";
}

// Removes what stands at path as a name; false (errno set) when nothing was
// removed. With judged, only that file (its device and inode) is removed:
// something else at the name is left alone, with EAGAIN.
bool remove_in_way(int dir, const char* path, const struct stat* judged = nullptr) {
    struct stat st;
    if (fstatat(dir, path, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (judged && (st.st_dev != judged->st_dev || st.st_ino != judged->st_ino)) {
        errno = EAGAIN;
        return false;
    }
    int gone = S_ISDIR(st.st_mode) ? unlinkat(dir, path, AT_REMOVEDIR) : unlinkat(dir, path, 0);
    if (gone != 0) {
        int err = errno;
        if (S_ISDIR(st.st_mode) && (err == ENOTEMPTY || err == EEXIST))
            rt_log("[files] %s: a folder with things in it stands there: left alone, nothing written\n", path);
        else
            rt_log("[files] %s: %s stands there and cannot be removed (%s): nothing written\n", path, what_stands(st),
                   strerror(err));
        errno = err;
        return false;
    }
    rt_log("[files] %s: %s stood there: removed, a new file takes its place\n", path, what_stands(st));
    return true;
}

}  // namespace

int plat_open_own(int dir, const char* path, int flags, mode_t mode) {
    int err = EAGAIN;
    for (int tries = 0; tries < kOwnTries; tries++) {
        // No O_TRUNC in the open: a file with other names must keep its bytes.
        int fd = openat(dir, path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (flags & O_APPEND), mode);
        if (fd < 0) {
            err = errno;
            if (err == EINTR) continue;
            // ELOOP a link, ENXIO a FIFO without a reader, EISDIR a folder,
            // EACCES/EPERM a file this process may not write, ETXTBSY a
            // running program, ENODEV/EWOULDBLOCK a device.
            bool in_way = err == ELOOP || err == ENXIO || err == EISDIR || err == EACCES || err == EPERM ||
                          err == ETXTBSY || err == ENODEV || err == EWOULDBLOCK;
            if (!in_way || !remove_in_way(dir, path)) {
                errno = err;
                return -1;
            }
            continue;
        }
        if (g_open_pause) g_open_pause(fd);
        struct stat st, named;
        if (fstat(fd, &st) != 0) {
            err = errno;
            close(fd);
            errno = err;
            return -1;
        }
        // What was opened may have lost the name since (another writer renamed
        // it away or removed it, and something else may stand there now): it
        // is let go and the name opened again, nothing judged or removed. Only
        // the file looked at here is judged, and removed when in the way.
        bool still_named = fstatat(dir, path, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == st.st_dev &&
                           named.st_ino == st.st_ino;
        if (!still_named) {
            close(fd);
            err = EAGAIN;
            continue;
        }
        if (S_ISREG(st.st_mode) && st.st_nlink == 1) {
            int fl = fcntl(fd, F_GETFL);
            bool ok = fl >= 0 && fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == 0;
            ok = ok && (!(flags & O_TRUNC) || ftruncate(fd, 0) == 0);
            if (ok) return fd;
            err = errno;
            close(fd);
            errno = err;
            return -1;
        }
        close(fd);  // a FIFO with a reader, a device, a file with other names
        err = EEXIST;
        if (!remove_in_way(dir, path, &st)) {
            if (errno == EAGAIN) continue;  // another writer's file took the name meanwhile
            errno = EEXIST;
            return -1;
        }
    }
    rt_log("[files] %s: something new stood there at each of %d tries: nothing written\n", path, kOwnTries);
    errno = err;
    return -1;
}

void plat_own_open_pause(void (*fn)(int fd)) { g_open_pause = fn; }

bool plat_clear_own(int dir, const char* path) {
    struct stat st;
    if (fstatat(dir, path, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    // A file of this program's own with no other name is a leftover: it goes without a word.
    if (S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == geteuid())
        return unlinkat(dir, path, 0) == 0 || errno == ENOENT;
    return remove_in_way(dir, path);
}

bool plat_read_file(int dir, const char* path, int flags, uint64_t limit, char** data, size_t* length) {
    *data = nullptr;
    *length = 0;
    int fd = plat_open_regular(dir, path, O_RDONLY | flags);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int err = errno;
        close(fd);
        errno = err;
        return false;
    }
    if ((uint64_t)st.st_size > limit || limit >= SIZE_MAX) {
        close(fd);
        errno = EFBIG;
        return false;
    }
    // One byte more than the size taken, to notice a file that grew since.
    size_t room = (size_t)st.st_size + 1;
    char* buf = (char*)malloc(room + 1);
    if (!buf) {
        close(fd);
        errno = ENOMEM;
        return false;
    }
    size_t got = 0;
    int err = 0;
    for (;;) {
        long long n = plat_pread(fd, buf + got, room - got, got);
        if (n < 0) {
            err = errno ? errno : EIO;
            break;
        }
        if (n == 0) break;
        got += (size_t)n;
        if (got < room) continue;
        if (got > limit) {
            err = EFBIG;
            break;
        }
        size_t more = room + (room < 65536 ? room : 65536);
        if (more > limit + 1) more = (size_t)limit + 1;
        char* grown = (char*)realloc(buf, more + 1);
        if (!grown) {
            err = ENOMEM;
            break;
        }
        buf = grown;
        room = more;
    }
    close(fd);
    if (err) {
        free(buf);
        errno = err;
        return false;
    }
    buf[got] = 0;
    *data = buf;
    *length = got;
    return true;
}

bool plat_check_file(const char* path, uint64_t limit) {
    int fd = plat_open_regular(AT_FDCWD, path, O_RDONLY);
    if (fd < 0) return false;
    struct stat st;
    int err = fstat(fd, &st) != 0 ? errno : (uint64_t)st.st_size > limit ? EFBIG : 0;
    close(fd);
    errno = err;
    return err == 0;
}

const char* plat_env_path(const char* name, size_t size) {
    const char* value = env_get(name);
    if (!value || !*value) return nullptr;
    if (strlen(value) >= size) {
        rt_log("FATAL: %s is longer than %zu bytes: %.60s...\n", name, size - 1, value);
        rt_fatal();
    }
    return value;
}
