// The environment the game automations read.
#include "platform/env_settings.h"

namespace {
const EnvSetting kRows[] = {
    {"RAVOVE_SKIP_MODE_SELECT_LOG", kEnvFlag, kEnvOnce, "unset", "log each step of skipping the mode selection"},
};
}  // namespace
ENV_TABLE("automation/", kRows);
