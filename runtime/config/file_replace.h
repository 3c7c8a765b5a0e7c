// Replacing a small file whole: the bytes go to "<path>.tmp" (opened as the
// program's own file: what else stands there is removed, never followed,
// written through or waited on), are synced, and the temporary is renamed
// over the path, so a failed or interrupted write leaves the previous file
// as it was.
// Writers of the same path (threads or processes) take turns on the
// temporary's lock, so that none renames another's half-written bytes or
// loses its own; one that waits more than 10 s fails.
#pragma once

#include <cstddef>
#include <sys/types.h>

// False, with errno set, when any step failed (the temporary is removed then).
bool file_replace(const char* path, const void* bytes, size_t length, mode_t mode);

// Makes the bytes while the temporary's lock is held: make(ctx, &bytes,
// &length) gives a malloc'd block (freed here). A writer that reads the file
// in make and changes what it read keeps the changes of every other writer
// that takes the same turns. The wait for the lock is bounded by wait_ms
// (one try at least); a writer that holds the lock longer fails this one with
// EWOULDBLOCK. False, with errno set, when make failed (nothing is written
// then) or any step did, as file_replace.
bool file_replace_made(const char* path, mode_t mode, int wait_ms,
                       bool (*make)(void* ctx, char** bytes, size_t* length), void* ctx);
