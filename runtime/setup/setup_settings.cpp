// The environment the first-launch setup and the game-code builder read.
#include "platform/env_settings.h"

namespace {
// Each row names one variable, then its kind, whether it is read each time or once, the default
// written as words ("unset", "none" or how it is worked out) and the line that says what it does;
// RAVOVE_LAUNCHER_AUTO holds the '|'-split key=value items that setup_auto_apply takes.
const EnvSetting kRows[] = {
    {"RAVOVE_NO_LAUNCHER", kEnvInt, kEnvEachTime, "0", "not 0: the setup screen never comes first"},
    {"RAVOVE_LAUNCHER_AUTO", kEnvText, kEnvEachTime, "unset", "the setup screen always comes first; key=value items split at '|' fill its choices and start the setup by itself (tests)"},
    {"RAVOVE_LAUNCHER_SHOTS", kEnvPath, kEnvOnce, "unset", "the folder the setup screen saves its screenshots into (tests)"},
    {"RAVOVE_NO_TARVO_LOOKUP", kEnvFlag, kEnvEachTime, "unset", "the setup does not look up the course-server account"},
    {"RAVOVE_BUILD_JOBS", kEnvInt, kEnvEachTime, "from the cores and memory", "how many compilers the game-code build runs at once"},
    {"QUINTREL_GAMEBUILD_CC", kEnvPath, kEnvEachTime, "the system's C compiler", "the compiler of the game code"},
    {"QUINTREL_GENARCH", kEnvText, kEnvEachTime, "-march=x86-64-v3 or v2, as the processor allows",
     "the processor flag the game code is compiled for"},
    {"RAVOVE_GAMEBUILD_CFLAGS", kEnvText, kEnvEachTime, "none", "more compiler flags for the game code"},
    {"RAVOVE_NO_OBJCACHE", kEnvText, kEnvEachTime, "unset", "set, not empty and not \"0\": the game-code build keeps no object cache"},
    {"RAVOVE_GAMEBUILD_CHILD_LIMIT", kEnvInt, kEnvEachTime, "10800 for a generator, 3600 for a compiler or the link",
     "the most seconds (1 to 604800) one child of the game-code build may run before it is stopped"},
    {"RAVOVE_KEEP_OBJCACHE", kEnvText, kEnvEachTime, "unset", "set, not empty and not \"0\": the object cache is kept whole after a build"},
};
}  // namespace
// The rows sit in an anonymous namespace, so this ENV_TABLE line with the "setup/" prefix is the
// only place outside code reaches them from.
ENV_TABLE("setup/", kRows);
