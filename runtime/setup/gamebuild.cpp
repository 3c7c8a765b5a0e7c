// The game-code builder is not part of this build: start-up learns that its
// tools are missing and goes on with a game library built elsewhere.
#include "setup/gamebuild.h"

#include <cstdio>

bool gamebuild_tools_present() { return false; }

bool gamebuild_run(const char*, const GamebuildOptions*, char* err, size_t err_size) {
    if (err && err_size) snprintf(err, err_size, "this build has no game-code builder");
    return false;
}
