/*
 * Heap strings, path kinds and whole-file reads for the setup. Every failed allocation goes to
 * setup_out_of_memory, so no caller ever checks for null. setup_read_file opens through
 * plat_open_regular and doubles its buffer as it reads.
 */
#include "setup/setup_text.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/plat.h"

void setup_out_of_memory() {
    // A static text and a raw write are used because nothing can be allocated here; the write's
    // result is dropped, since nothing more can be done before the kill.
    static const char kText[] = "launcher: out of memory\n";
    ssize_t ignored = write(STDERR_FILENO, kText, sizeof kText - 1);
    (void)ignored;
    plat_kill_self(1);
}

bool setup_is_file(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool setup_is_folder(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

char* setup_aprintf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // A first pass with no buffer measures the length. The list is started again for the second
    // pass because a used va_list can't be reused.
    int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    if (n < 0) n = 0;
    char* out = (char*)malloc((size_t)n + 1);
    if (!out) setup_out_of_memory();
    va_start(ap, fmt);
    vsnprintf(out, (size_t)n + 1, fmt, ap);
    va_end(ap);
    return out;
}

char* setup_strdup(const char* text) {
    char* out = strdup(text ? text : "");
    if (!out) setup_out_of_memory();
    return out;
}

void setup_replace(char** slot, const char* text) {
    free(*slot);
    *slot = text ? setup_strdup(text) : nullptr;
}

char* setup_read_file(const char* path, size_t* length) {
    size_t cap = 8192, n = 0;
    char* buf = (char*)malloc(cap + 1);
    if (!buf) setup_out_of_memory();
    int fd = plat_open_regular(AT_FDCWD, path, O_RDONLY);
    if (fd >= 0) {
        while (n < kSetupReadMax) {
            // At least 8 KiB is kept free before each read, so 8192 bytes and the final zero (the
            // +1) always fit; e.g. after one full read of 8192 the cap of 8192 grows to 16384.
            if (cap - n < 8192) {
                char* grown = (char*)realloc(buf, cap * 2 + 1);
                if (!grown) setup_out_of_memory();
                buf = grown;
                cap *= 2;
            }
            ssize_t got = read(fd, buf + n, 8192);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            n += (size_t)got;
        }
        close(fd);
    }
    buf[n] = 0;
    if (length) *length = n;
    return buf;
}
