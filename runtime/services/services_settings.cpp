// The environment the IPC services and SDK overrides read.
#include "platform/env_settings.h"

namespace {
// Each row gives a variable's name, its kind (kEnvText, kEnvNumber, kEnvPath, kEnvFlag or
// kEnvInt), kEnvEachTime or kEnvOnce, the default as display text and the effect as text; the
// default column is text, not a parsed value. Names carry either the QUINTREL_ or the RAVOVE_
// prefix and must match the readers' strings exactly. For example, pl_font_get in the shared font
// loader calls env_get("QUINTREL_FONT") only on the first request of a boot, behind its started
// flag, and finds a relative path in the data folder.
const EnvSetting kRows[] = {
    // Sound
    {"QUINTREL_NO_AUDIO", kEnvText, kEnvEachTime, "unset", "set and not \"0\": no sound device is opened"},
    {"QUINTREL_AUDIO_GAIN", kEnvNumber, kEnvEachTime, "1", "a factor for the sound's volume"},
    {"QUINTREL_AUDIO_WAV", kEnvPath, kEnvEachTime, "unset", "the audio renderer's output is also written to this WAV file"},
    {"QUINTREL_AUDOUT_WAV", kEnvPath, kEnvEachTime, "unset", "the plain audio output is also written to this file"},
    {"QUINTREL_AUDIO_LOG", kEnvFlag, kEnvOnce, "unset", "log the audio services' calls"},
    {"QUINTREL_AUDIO_DUMP", kEnvFlag, kEnvOnce, "unset", "log each audio renderer update"},
    {"QUINTREL_AUDIO_DUMPWB", kEnvFlag, kEnvOnce, "unset", "log each wave buffer the game hands in"},
    {"QUINTREL_AUDIO_HF", kEnvFlag, kEnvOnce, "unset", "measure and log each voice's high-frequency power"},
    {"QUINTREL_AUDIO_SOLO", kEnvInt, kEnvOnce, "-1 (all)", "only the voice in this slot is heard"},
    {"QUINTREL_NO_REVERB", kEnvFlag, kEnvOnce, "unset", "the reverb effect is left out"},
    {"QUINTREL_REVERB_TOGGLE", kEnvInt, kEnvOnce, "0 (off)", "the reverb is switched on and off every N updates (a listening test)"},
    {"QUINTREL_NO_AUX", kEnvFlag, kEnvEachTime, "unset", "the auxiliary-send effects are left out"},
    // Input
    {"QUINTREL_INPUT", kEnvText, kEnvEachTime, "unset",
     "scripted presses of player 1, \"frame:buttons:frames,...\"; the player's own input is then off"},
    {"QUINTREL_INPUT2", kEnvText, kEnvOnce, "unset", "scripted presses of player 2, in the same form"},
    {"QUINTREL_HOST_INPUT", kEnvFlag, kEnvOnce, "unset", "a test of the host's input: the player's own input is off"},
    {"QUINTREL_BIND_TEST", kEnvText, kEnvOnce, "unset", "a test of the input bindings: the player's own input is off"},
    {"QUINTREL_DOORJUMP_TEST", kEnvFlag, kEnvOnce, "unset", "a scripted test run: the player's own input is off"},
    {"QUINTREL_PLACE", kEnvFlag, kEnvOnce, "unset", "a scripted test run: the player's own input is off"},
    {"QUINTREL_NO_USER_INPUT", kEnvInt, kEnvOnce, "decided by the scripted-input settings",
     "not 0: the player's keyboard, mouse and controllers are ignored; 0: they are used"},
    {"QUINTREL_DUMP_PAD", kEnvFlag, kEnvEachTime, "unset", "log the game's controller objects every 600 frames"},
    {"QUINTREL_WATCH_PAD", kEnvText, kEnvOnce, "unset", "\"first,last\" (hex): watch writes to that part of the controller object"},
    {"QUINTREL_PAD_TYPE", kEnvText, kEnvOnce, "the controller's own", "\"xbox\", \"playstation\" (or \"ps\"), else Nintendo: the button prompts shown"},
    {"RAVOVE_PAD_SCRIPT", kEnvPath, kEnvOnce, "unset", "a file of controller states played one a frame"},
    {"RAVOVE_PAD_CLOCK", kEnvText, kEnvOnce, "game", "what steps the pad script: \"game\" updates or presented \"frame\"s"},
    {"RAVOVE_PAD_START", kEnvInt, kEnvOnce, "0", "the tick at which the pad script starts"},
    {"RAVOVE_PAD_ORIGIN", kEnvText, kEnvOnce, "unset", "\"player\": the frame clock starts when the player appears"},
    {"RAVOVE_PAD_EXIT", kEnvFlag, kEnvEachTime, "unset", "the program ends when the pad script ends"},
    {"RAVOVE_NO_MOUSE_TOUCH", kEnvFlag, kEnvOnce, "unset", "the mouse does not stand in for the touch screen"},
    {"RAVOVE_PC_EDITOR_LOG", kEnvFlag, kEnvEachTime, "unset", "log the course editor's control changes"},
    // Files and the console
    {"QUINTREL_SAVE_DIR", kEnvPath, kEnvEachTime, "save in the mod folder, else save", "where save data is kept"},
    {"QUINTREL_LOG_SAVE", kEnvFlag, kEnvOnce, "unset", "log save-data calls"},
    {"QUINTREL_LOG_FILES", kEnvFlag, kEnvEachTime, "unset", "log each RomFS file read"},
    {"QUINTREL_FONT", kEnvPath, kEnvOnce, "the system's font", "the font file given to the game as its shared font"},
    {"QUINTREL_DISPLAY_W", kEnvInt, kEnvEachTime, "1920", "the display width the game is told (the height stays 1080)"},
    {"QUINTREL_UNIT_HEAP_SCALE", kEnvInt, kEnvOnce, "4", "a factor for the game's unit heaps"},
    {"QUINTREL_LOG_HEAPS", kEnvFlag, kEnvOnce, "unset", "log the game's heap creations"},
    {"QUINTREL_LOG_FRIEND", kEnvFlag, kEnvOnce, "unset", "log the friend service's calls"},
    // Accounts, Miis and the network
    {"RAVOVE_USER_NAME", kEnvText, kEnvEachTime, "Player", "the player's name"},
    {"RAVOVE_MII_CHARINFO", kEnvPath, kEnvEachTime, "the Mii file in the data folder", "the player's Mii"},
    {"RAVOVE_MII_NO_HEAL", kEnvFlag, kEnvEachTime, "unset", "broken Miis are left as they are"},
    {"RAVOVE_MII_TRACE", kEnvFlag, kEnvEachTime, "unset", "log the Miis checked (or a file RAVOVE_MII_TRACE.txt)"},
    {"RAVOVE_BSD_TRACE", kEnvText, kEnvOnce, "unset", "set and not \"0\": log every socket call"},
    {"RAVOVE_NET_HEX", kEnvPath, kEnvEachTime, "unset", "the TLS service's plain bytes are appended to this file in hex"},
    {"RAVOVE_TRACE_UPLOAD", kEnvFlag, kEnvEachTime, "unset", "log uploads through the TLS service (or a file RAVOVE_TRACE_UPLOAD.txt)"},
};
}  // namespace
// kRows has no explicit length, so a row is added or removed in the initializer alone, and the
// table is handed to ENV_TABLE with the "services/" tag. Several input rows (QUINTREL_INPUT,
// QUINTREL_HOST_INPUT, QUINTREL_BIND_TEST, QUINTREL_DOORJUMP_TEST, QUINTREL_PLACE) state that the
// player's own input is then off. QUINTREL_NO_USER_INPUT's default is described as decided by
// those scripted-input settings, so a change to one of those effects also needs its texts updated
// to keep them agreeing.
ENV_TABLE("services/", kRows);
