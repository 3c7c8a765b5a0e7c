// The environment the online client reads.
#include "platform/env_settings.h"

namespace {
const EnvSetting kRows[] = {
    {"RAVOVE_TARVO_CONFIG", kEnvPath, kEnvEachTime, "the launcher's choice, else tarvo-config.json",
     "the course server's configuration file"},
};
}  // namespace
ENV_TABLE("online/", kRows);
