#include "config/file_replace.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "platform/plat.h"

namespace {

// How long a writer waits for another one that holds the folder or the
// temporary: a holder only writes a small file and syncs it.
constexpr int kLockTries = 5000;
constexpr long kLockPauseNs = 2000000;  // 2 ms a try: 10 s in all

void pause_a_little() {
    struct timespec t = {0, kLockPauseNs};
    nanosleep(&t, nullptr);
}

// The folder of path, opened for its lock; -1 when it cannot be opened.
int open_folder(const char* path) {
    char folder[4096] = ".";
    if (const char* slash = strrchr(path, '/')) {
        size_t n = slash == path ? 1 : (size_t)(slash - path);
        if (n >= sizeof folder) return -1;
        memcpy(folder, path, n);
        folder[n] = 0;
    }
    return open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// The temporary, opened and locked by this writer alone: a regular file with
// one name, still named tmp, opened and looked at while the folder's lock is
// held too. Anything else there (a link, a FIFO, a file with other names, an
// empty folder, a leftover of another user's that the folder lets this writer
// remove) is removed, never followed or written through; a temporary that the
// previous holder renamed away while this writer waited for it is let go and
// the name opened again. A folder whose lock the file system refuses is let
// go (*folder -1): the temporary's lock alone keeps the turns there. -1 with
// errno set when none can be had in most_tries.
int lock_temporary(const char* tmp, mode_t mode, int most_tries, int* folder) {
    for (int tries = 0; tries < most_tries; tries++) {
        if (*folder >= 0 && flock(*folder, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK || errno == EINTR) {
                pause_a_little();  // another writer in the folder has its turn
                continue;
            }
            close(*folder);
            *folder = -1;
        }
        int fd = plat_open_own(AT_FDCWD, tmp, 0, mode);
        if (fd < 0) return -1;
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            int err = errno;
            close(fd);
            if (err != EWOULDBLOCK && err != EINTR) {
                errno = err;
                return -1;
            }
            if (*folder >= 0) flock(*folder, LOCK_UN);
            pause_a_little();  // another writer holds it
            continue;
        }
        struct stat held, named;
        bool same = fstat(fd, &held) == 0 && lstat(tmp, &named) == 0 && held.st_dev == named.st_dev &&
                    held.st_ino == named.st_ino;
        if (same && S_ISREG(held.st_mode) && held.st_nlink == 1) return fd;
        if (same) unlink(tmp);  // a file with other names: never truncated
        close(fd);
        if (*folder >= 0) flock(*folder, LOCK_UN);
    }
    errno = EWOULDBLOCK;
    return -1;
}

// The bytes into the locked temporary fd, synced and renamed over path; the
// temporary is removed when a step fails. Closes fd.
bool write_locked(int fd, const char* tmp, const char* path, const void* bytes, size_t length, mode_t mode) {
    // A leftover of a writer that was killed is written over from its start.
    bool ok = ftruncate(fd, 0) == 0 && fchmod(fd, mode) == 0;  // the umask does not narrow or widen it
    const char* p = (const char*)bytes;
    size_t left = length;
    while (ok && left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) {
            p += n;
            left -= (size_t)n;
        }
    }
    ok = ok && fsync(fd) == 0;
    // Renamed while the lock is held: a writer waiting for the lock then finds
    // the name gone and opens a temporary of its own.
    ok = ok && rename(tmp, path) == 0;
    int err = errno;
    if (!ok) unlink(tmp);
    ok = close(fd) == 0 && ok;
    errno = err;
    return ok;
}

bool temporary_name(const char* path, char* tmp, size_t size) {
    if (snprintf(tmp, size, "%s.tmp", path) < (int)size) return true;
    errno = ENAMETOOLONG;
    return false;
}

// Closes the folder (its lock goes with it), errno kept.
void end_turn(int folder) {
    int err = errno;
    if (folder >= 0) close(folder);
    errno = err;
}

}  // namespace

bool file_replace(const char* path, const void* bytes, size_t length, mode_t mode) {
    char tmp[4096];
    if (!temporary_name(path, tmp, sizeof tmp)) return false;
    int folder = open_folder(path);
    int fd = lock_temporary(tmp, mode, kLockTries, &folder);
    bool ok = fd >= 0 && write_locked(fd, tmp, path, bytes, length, mode);
    end_turn(folder);
    return ok;
}

bool file_replace_made(const char* path, mode_t mode, int wait_ms,
                       bool (*make)(void* ctx, char** bytes, size_t* length), void* ctx) {
    char tmp[4096];
    if (!temporary_name(path, tmp, sizeof tmp)) return false;
    long long tries = (long long)wait_ms * 1000000 / kLockPauseNs;
    int folder = open_folder(path);
    int fd = lock_temporary(tmp, mode, tries < 1 ? 1 : tries > kLockTries ? kLockTries : (int)tries, &folder);
    if (fd < 0) {
        end_turn(folder);
        return false;
    }
    char* bytes = nullptr;
    size_t length = 0;
    if (!make(ctx, &bytes, &length)) {
        int err = errno;
        unlink(tmp);  // still ours: the lock is held
        close(fd);
        errno = err;
        end_turn(folder);
        return false;
    }
    bool ok = write_locked(fd, tmp, path, bytes, length, mode);
    int err = errno;
    free(bytes);
    errno = err;
    end_turn(folder);
    return ok;
}
