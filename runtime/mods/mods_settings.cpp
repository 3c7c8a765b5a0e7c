// The environment the mods read.
#include "platform/env_settings.h"

namespace {
// RAVOVE_GAMEBANANA_URL is the only row marked kEnvOnce, matching the service address being read
// once when its worker starts; every other row is kEnvEachTime.
const EnvSetting kRows[] = {
    {"RAVOVE_MOD_DIR", kEnvPath, kEnvEachTime, "unset", "a mod folder used instead of the data folder's (save data goes below it)"},
    {"RAVOVE_NO_FONT_FALLBACK", kEnvInt, kEnvEachTime, "0", "not 0: the RomFS fixes (the font fallback) are left out"},
    {"RAVOVE_GAMEBANANA_URL", kEnvText, kEnvOnce, "the public mod site", "the mod site's https address"},
    {"RAVOVE_NO_UPDATE_CHECK", kEnvFlag, kEnvEachTime, "unset", "no check for a newer release (unless RAVOVE_UPDATE_TAGS is set)"},
    {"RAVOVE_UPDATE_TAGS", kEnvText, kEnvEachTime, "unset", "the newest release's tag, used instead of asking the release site (tests)"},
};
}  // namespace
ENV_TABLE("mods/", kRows);
