/* Preloaded into the runtime by the start-up tests: takes a page at the start
 * of the guest range before the runtime's own initialisers run, and notes
 * each process it was loaded into in the file named by CORVALE_PRELOAD_NOTE. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

__attribute__((constructor)) static void take_guest_range(void) {
    mmap((void*)0x7000000000ull, 0x10000, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    const char* note = getenv("CORVALE_PRELOAD_NOTE");
    if (!note) return;
    int fd = open(note, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    (void)!write(fd, "x", 1);
    close(fd);
}
