// The environment the platform layer reads: the system's own variables and
// the log's hand-over across a restart.
#include "platform/env_settings.h"

namespace {
// Each row gives the variable, its value kind, kEnvOnce or kEnvEachTime, a text for the unset case
// and what the value controls. The two QUINSTREL_LOG rows are the program's own, written before a
// restart for the next start to read.
const EnvSetting kRows[] = {
    {"HOME", kEnvPath, kEnvOnce, "none", "the user's folder, for the data folder when XDG_DATA_HOME is unset"},
    {"XDG_DATA_HOME", kEnvPath, kEnvOnce, "$HOME/.local/share", "where the user data folder goes"},
    {"PATH", kEnvText, kEnvEachTime, "none", "where a program started by name is looked for"},
    {"TMPDIR", kEnvPath, kEnvEachTime, "/tmp", "the folder for the file dialog's temporary answer"},
    {"CI", kEnvText, kEnvEachTime, "unset", "not empty: a test run, message boxes are logged, never shown"},
    {"SDL_VIDEODRIVER", kEnvText, kEnvEachTime, "unset", "\"offscreen\" or \"dummy\": no message box is shown"},
    {"DISPLAY", kEnvText, kEnvEachTime, "unset", "the X display; with no display at all, message boxes are only logged"},
    {"WAYLAND_DISPLAY", kEnvText, kEnvEachTime, "unset", "the Wayland display, counted as a display for message boxes"},
    {"QUINSTREL_LOG_CONSOLE", kEnvInt, kEnvOnce, "unset",
     "set by a restart: the descriptor of the first start's standard error (removed once read)"},
    {"QUINSTREL_LOG_APPEND", kEnvFlag, kEnvOnce, "unset",
     "set by a restart: the log file is appended to instead of started afresh"},
};
}  // namespace
// Hands these rows to ENV_TABLE under the "platform/" prefix, so a new variable only needs a row
// above.
ENV_TABLE("platform/", kRows);
