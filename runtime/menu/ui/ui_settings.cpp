// The environment the in-game menu's drawing reads.
#include "platform/env_settings.h"

namespace {
// Each row gives a variable's name, its kind, how often it is read, the text shown for its
// default, and what it does. The font path is the only row marked kEnvEachTime. The rows marked
// "(tests)" steer the menu's page, the scroll positions or the Mods tab.
const EnvSetting kRows[] = {
    {"QUINTREL_MENU_AT", kEnvInt, kEnvOnce, "unset", "the menu opens at this presented frame (tests)"},
    {"QUINTREL_MENU_DUMP", kEnvFlag, kEnvOnce, "unset", "log the menu's rows and the keyboard window as they are drawn"},
    {"QUINTREL_OPT_SCROLL", kEnvNumber, kEnvOnce, "unset", "every settings page's rows are kept scrolled to this fraction (0-1) of their height (tests)"},
    {"QUINTREL_MENU_SCROLL", kEnvNumber, kEnvOnce, "unset", "the menu's page is kept scrolled to this fraction (0-1) of its height (tests)"},
    {"QUINTREL_MODS_PAGE", kEnvInt, kEnvOnce, "0", "1: the Mods tab opens on the mod-hosting service's list (tests)"},
    {"QUINTREL_MODS_MOD", kEnvInt, kEnvOnce, "-1", "the Mods tab opens the installed mod at this index (tests)"},
    {"QUINTREL_MODS_GB", kEnvInt, kEnvOnce, "0", "the Mods tab opens the mod-hosting service's mod with this id (tests)"},
    {"RAVOVE_GB_INSTALL", kEnvText, kEnvOnce, "unset", "id:file,...: mods the Mods tab installs from the mod-hosting service at start (tests)"},
    {"RAVOVE_GB_INSTALL_OFF", kEnvFlag, kEnvOnce, "unset", "the mods RAVOVE_GB_INSTALL installs start switched off"},
    {"QUINTREL_MENU_FONT", kEnvPath, kEnvEachTime, "the font shipped beside the program", "the menu's font file"},
};
}  // namespace
// Hands the whole table to ENV_TABLE under the "menu/ui/" tag. That includes the two RAVOVE_GB
// rows, which sit beside the QUINTREL_MODS rows of the Mods tab.
ENV_TABLE("menu/ui/", kRows);
