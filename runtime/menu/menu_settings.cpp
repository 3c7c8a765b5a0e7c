// The environment the in-game menu's state reads.
#include "platform/env_settings.h"

namespace {
// Each row gives the variable, its kind, when it is read, its value while unset and its use; TZ
// alone is marked kEnvEachTime, since the play statistics compare it with the zone they last read.
const EnvSetting kRows[] = {
    {"QUINTREL_MENU_TAB", kEnvInt, kEnvOnce, "unset", "the tab the menu opens on (tests)"},
    {"QUINTREL_TOUCHPAD_SHOW", kEnvFlag, kEnvOnce, "unset", "the on-screen touch controls are always shown"},
    {"QUINTREL_FIELD_FOCUS", kEnvText, kEnvOnce, "unset", "\"id:n\": a test of the text fields' focus calls"},
    {"QUINTREL_KBD_AUTO", kEnvText, kEnvOnce, "unset", "the software keyboard answers with this text at once (tests)"},
    {"TZ", kEnvText, kEnvEachTime, "the system's zone", "the time zone of the play statistics' days (read again when it changes)"},
};
}  // namespace
ENV_TABLE("menu/", kRows);
