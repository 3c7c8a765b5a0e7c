// The environment the kernel reads.
#include "platform/env_settings.h"

namespace {
// Lists the environment variables the kernel reads, each with its kind, that it is read once, the
// default text shown and a description. ENV_TABLE takes the rows under the "kernel/" label.
const EnvSetting kRows[] = {
    {"QUINTREL_TICK_SCALE", kEnvNumber, kEnvOnce, "1", "a positive factor for the guest's system clock"},
    {"RAVOVE_NO_CORES", kEnvFlag, kEnvOnce, "unset", "guest threads are not held to the console's core count"},
    {"QUINTREL_VSYNC_BT", kEnvFlag, kEnvOnce, "unset", "log a backtrace at each vertical-sync wait"},
    {"QUINTREL_PROF_SVC", kEnvFlag, kEnvOnce, "unset", "time each supervisor call and log the slow ones"},
    {"QUINTREL_TRACE_SVC", kEnvFlag, kEnvOnce, "unset", "log every supervisor call"},
    {"QUINTREL_LOG_CORES", kEnvFlag, kEnvOnce, "unset", "log guest threads taking and giving up cores"},
};
}  // namespace
ENV_TABLE("kernel/", kRows);
