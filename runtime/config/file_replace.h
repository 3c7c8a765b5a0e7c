// Replacing a small file whole: the bytes go to "<path>.tmp" (opened as the
// program's own file: what else stands there is removed, never followed,
// written through or waited on), are synced, and the temporary is renamed
// over the path, so a failed or interrupted write leaves the previous file
// as it was.
// Writers (threads or processes) take turns on the lock of the path's
// folder, which no writer renames or removes, and on the temporary's lock
// inside it: one writer at a time looks at what stands at the temporary's
// name, writes it and renames it, so that none removes or renames another's
// temporary or half-written bytes, or loses its own. Writers of other files
// in the folder wait their turn as well. One that waits more than 10 s fails.
#pragma once

#include <cstddef>
#include <sys/types.h>

// False, with errno set, when any step failed (the temporary is removed then).
bool file_replace(const char* path, const void* bytes, size_t length, mode_t mode);

// Makes the bytes while the writer's turn is held: make(ctx, &bytes,
// &length) gives a malloc'd block (freed here). A writer that reads the file
// in make and changes what it read keeps the changes of every other writer
// that takes the same turns. The wait for the lock is bounded by wait_ms
// (one try at least); a writer that holds the lock longer fails this one with
// EWOULDBLOCK. False, with errno set, when make failed (nothing is written
// then) or any step did, as file_replace.
bool file_replace_made(const char* path, mode_t mode, int wait_ms,
                       bool (*make)(void* ctx, char** bytes, size_t* length), void* ctx);
