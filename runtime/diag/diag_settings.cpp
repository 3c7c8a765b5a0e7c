// The environment the log and the function profiler read.
#include "platform/env_settings.h"

namespace {
// The fourth field is display text only, not parsed. The defaults and limits it states match
// fnprof.cpp: RAVOVE_CALL_RING is clamped to 65536 (kRingMax), and QUINTREL_FNPROF_OUT falls back
// to kDefaultOut.
const EnvSetting kRows[] = {
    {"RAVOVE_LOG_TIME", kEnvFlag, kEnvOnce, "unset", "each log line starts with the time"},
    {"RAVOVE_CALL_RING", kEnvInt, kEnvOnce, "0 (off)",
     "keep the last N guest calls of each thread (at most 65536), printed by the crash report"},
    {"QUINTREL_FNPROF", kEnvText, kEnvOnce, "unset (off)", "\"a:b\": count the calls of each guest function over presented frames a to b"},
    {"QUINTREL_FNPROF_BT", kEnvText, kEnvOnce, "unset", "guest function addresses (hex): a host backtrace when each is first entered"},
    {"QUINTREL_FNPROF_OUT", kEnvPath, kEnvOnce, "build/fnprof.txt", "where the function counts are written"},
};
}  // namespace
// Hands these rows to ENV_TABLE under the "diag/" prefix.
ENV_TABLE("diag/", kRows);
