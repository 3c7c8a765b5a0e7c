// The environment the game hooks, the player trace and the boot state read.
#include "platform/env_settings.h"

namespace {
// Each row gives a variable's name, its kind, whether it is read once or on every use, its default
// as text, and what it does. The read column matches the readers: QUINTREL_REBOOT_AT and
// QARN_SEED_ALL are kept after their first read, while QARN_SEED and RAVOVE_PRETEND_ONLINE go
// through env_get on each call.
const EnvSetting kRows[] = {
    {"QUINTREL_REBOOT_AT", kEnvText, kEnvOnce, "unset", "\"frame:kind\": ask for a reboot of that kind at that presented frame (tests)"},
    {"QARN_SEED", kEnvInt, kEnvEachTime, "unset", "the game's random seed, for runs that repeat"},
    {"QARN_SEED_ALL", kEnvFlag, kEnvOnce, "unset", "QARN_SEED answers every seed request, not only the first"},
    {"RAVOVE_PRETEND_ONLINE", kEnvInt, kEnvEachTime, "0", "not 0: the game is told it is online"},
    {"RAVOVE_TRACE_START", kEnvInt, kEnvOnce, "0", "the player trace starts at this player update"},
    {"RAVOVE_TRACE_OUT", kEnvPath, kEnvOnce, "unset (no trace)", "where the player trace is written"},
    {"RAVOVE_TRACE_LEN", kEnvInt, kEnvOnce, "12288", "bytes of the player record traced at each update"},
    {"RAVOVE_TRACE_DEREF", kEnvText, kEnvOnce, "0x550,0x200", "offsets in the player record whose pointers are followed"},
    {"RAVOVE_TRACE_FRAMES", kEnvInt, kEnvOnce, "0 (no end)", "player updates the trace lasts"},
    {"RAVOVE_TRACE_EXIT", kEnvFlag, kEnvEachTime, "unset", "the program ends when the player trace ends"},
    {"RAVOVE_TRACE_SHOT", kEnvText, kEnvEachTime, "unset", "trace record numbers after which a screenshot is taken"},
    {"RAVOVE_TRACE_SHOT_SETTLE", kEnvInt, kEnvEachTime, "500", "milliseconds to wait before each trace screenshot"},
    {"RAVOVE_TRACE_SHOT_DIR", kEnvPath, kEnvEachTime, "build", "where trace screenshots go"},
    {"RAVOVE_TRACE_SHOT_DEBUG", kEnvFlag, kEnvEachTime, "unset", "the frame of each trace screenshot is a debug frame"},
};
}  // namespace
// kRows goes to ENV_TABLE under the "game/" prefix. A variable that the game code starts reading
// needs its row added here too.
ENV_TABLE("game/", kRows);
