/* A library whose constructor never returns, so that the thread that opens it
 * stays inside the loader, holding the loader's lock (which is held while
 * constructors run). It first writes one byte to the descriptor named by
 * FATAL_LOADER_HOLD_FD, to say that it is there. */
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void hold_the_loader(void) {
    const char* fd = getenv("FATAL_LOADER_HOLD_FD");
    char held = 1;
    if (fd && write(atoi(fd), &held, 1) != 1) abort();
    for (;;) pause();
}
