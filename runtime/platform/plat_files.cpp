// Positional file access in chunks the system accepts in one call.
#include <cerrno>
#include <unistd.h>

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
