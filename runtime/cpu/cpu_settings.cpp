// The environment the guest dispatch reads.
#include "platform/env_settings.h"

namespace {
const EnvSetting kRows[] = {
    {"QUINTREL_HLE_SKIP", kEnvText, kEnvEachTime, "unset",
     "host stand-ins are skipped for every symbol containing this text (empty: all of them)"},
};
}  // namespace
ENV_TABLE("cpu/", kRows);
