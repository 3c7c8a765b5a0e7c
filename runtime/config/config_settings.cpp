// The environment the data folder and the settings store read.
#include "platform/env_settings.h"

namespace {
// Each row gives a variable, its kind, whether it is read once or on every use, what applies when
// it is unset, and its meaning. The two skip rows override the settings file.
const EnvSetting kRows[] = {
    {"QUINTREL_DATA_ROOT", kEnvPath, kEnvOnce, "the data folder found at start", "the data folder"},
    {"QUINTREL_SETTINGS", kEnvPath, kEnvEachTime, "qarn.ini in the data folder", "the settings file (empty: the default)"},
    {"RAVOVE_SKIP_INTRO", kEnvInt, kEnvOnce, "the settings file's choice",
     "1 skips the intro, 0 keeps it, whatever the settings file says"},
    {"RAVOVE_SKIP_MODE_SELECT", kEnvInt, kEnvOnce, "the settings file's choice",
     "1 skips the mode selection, 0 keeps it, whatever the settings file says"},
};
}  // namespace
ENV_TABLE("config/", kRows);
