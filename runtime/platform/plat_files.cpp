// Positional file access in chunks the system accepts in one call, opening
// outside files safely, and path settings.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "diag/log.h"
#include "platform/plat.h"

namespace {
constexpr uint64_t kChunk = 1ull << 30;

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

const char* plat_env_path(const char* name, size_t size) {
    const char* value = getenv(name);
    if (!value || !*value) return nullptr;
    if (strlen(value) >= size) {
        rt_log("FATAL: %s is longer than %zu bytes: %.60s...\n", name, size - 1, value);
        rt_fatal();
    }
    return value;
}
