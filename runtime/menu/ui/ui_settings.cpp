// The environment the in-game menu's drawing reads.
#include "platform/env_settings.h"

namespace {
const EnvSetting kRows[] = {
    {"QUINTREL_MENU_AT", kEnvInt, kEnvOnce, "unset", "the menu opens at this presented frame (tests)"},
    {"QUINTREL_MENU_DUMP", kEnvFlag, kEnvOnce, "unset", "log the menu's rows and the keyboard window as they are drawn"},
    {"QUINTREL_MENU_FONT", kEnvPath, kEnvEachTime, "the font shipped beside the program", "the menu's font file"},
};
}  // namespace
ENV_TABLE("menu/ui/", kRows);
