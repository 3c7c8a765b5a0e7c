// The environment the start-up reads.
#include "platform/env_settings.h"

namespace {
// QUINTREL_REEXEC counts guest_space_reserve's restarts. QUINTREL_TITLE_ID is read by
// npdm_title_id only when the metadata file holds no title id.
const EnvSetting kRows[] = {
    {"QUINTREL_REEXEC", kEnvInt, kEnvOnce, "0",
     "set by the program itself: how often it has started again to find the guest range free"},
    {"QUINTREL_TITLE_ID", kEnvText, kEnvOnce, "0", "the game's title id (hex) when the game's files do not give it"},
};
}  // namespace
ENV_TABLE("boot/", kRows);
