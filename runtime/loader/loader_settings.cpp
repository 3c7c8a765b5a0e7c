// The environment the game library loader reads.
#include "platform/env_settings.h"

namespace {
const EnvSetting kRows[] = {
    {"QUINTREL_GAME_LIB", kEnvPath, kEnvEachTime, "the game library in the game folder",
     "the recompiled game library to load"},
};
}  // namespace
ENV_TABLE("loader/", kRows);
