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
