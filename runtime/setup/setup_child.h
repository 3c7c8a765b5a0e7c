// Starting the setup's tools: an argument vector (never a shell), output into
// a log file, and an environment of its own built for the child, so the
// process's environment is never changed while other threads run.
#pragma once

struct PlatProcess;

// This process's environment with the overrides ("NAME=value"; an entry
// replaces one of the same name), as a heap array of heap strings ending in
// null; free it with setup_env_free.
char** setup_env_build(const char* const* overrides, int count);
void setup_env_free(char** env);

// Starts argv with the environment the setup's children get: this process's
// own, plus RAVOVE_TARVO_CONFIG naming the course-server configuration in use
// when the process's environment has none. Null when it did not start.
PlatProcess* setup_spawn(const char* const* argv, const char* out_path);
