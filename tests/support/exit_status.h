// The end of a child process as waitpid reports it.
#pragma once

#include <sys/wait.h>

// Whether the child exited by itself with this code (a signal is never an
// exit code: a child a signal ended has no exit status, whatever
// WEXITSTATUS reads).
inline bool exited_with(int status, int code = 0) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
