// What the setup screen decides and writes without drawing: whether the setup
// can start and the line that says why not, the error details put on the
// clipboard, the automatic run's value, the player's files found where other
// programs keep them, the folder a dialog starts in and the trim of a typed
// path.
#pragma once

#include <cstddef>
#include <cstdint>

// What readiness is decided from.
struct SetupReadiness {
    bool already_set_up;    // the screen was not needed when it started
    bool font_present;      // fonts/nintendo_ext_003.bfttf is a regular file
    uint32_t source_count;  // game sources chosen
    bool sources_ok;        // every source passes its check
    bool keys_ok, firmware_ok;
    bool config_chosen;     // a course-server configuration is named
    bool config_ok;         // ... and passes its check
};

// The online step is optional: a configuration that is named must pass its
// check, but none is needed. Then: at least one source and every source ok,
// and the font file there or keys and firmware ok; or, already set up, a source.
bool setup_can_start(const SetupReadiness& r);
// The line under the sections: the green one when the setup can start, else
// the first yellow one that applies.
const char* setup_ready_line(const SetupReadiness& r, bool can_start, bool* green);
// The big button's label in the choosing state: "Play" when already set up
// and the font file is there, else "Setup".
const char* setup_start_label(const SetupReadiness& r);

// The text "Copy Error Details" puts on the clipboard: the version, the error
// title and hint, "Log: " and the log path ("(none)" when empty) and, when the
// log can be read and is not empty, "--- the end of the log ---" and its last
// 41 lines out of its last 6000 bytes. A heap string.
char* setup_error_details(const char* title, const char* hint, const char* log_path);

// RAVOVE_LAUNCHER_AUTO's value: items split at '|', each "key=value" (no '=':
// an empty value). game adds a source (an empty one adds nothing); keys, firmware and tarvo set those
// paths; other keys are ignored. The sources chosen before are dropped first.
void setup_auto_apply(const char* value);

// Where other programs keep the player's prod.keys and firmware: under
// data_home ($XDG_DATA_HOME, or $HOME/.local/share) the folders of Ryujinx,
// yuzu, suyu, eden and citron, then $HOME/.switch/prod.keys. Fills each empty
// path of launcher.ini with the first found (a regular file for the keys, a
// folder for the firmware); true when one was filled.
bool setup_autodetect(const char* data_home, const char* home);

// The folder a dialog for path starts in: the path when it is a folder, else
// the text before its last slash, else home (may be null: "").
void setup_dialog_folder(const char* path, const char* home, char* out, size_t size);

// Why "Browse..." is greyed and the add buttons are gone, shown where those
// buttons would be: null when file dialogs can be shown (dialogs), else the
// line for a missing zenity (zenity: found on PATH) or for a session without
// dialogs.
const char* setup_dialogs_note(bool dialogs, bool zenity);

// Saving launcher.ini from the screen's frames: the edits are saved in the
// frame that made them, but a frame never waits for another writer of the
// file more than a few milliseconds. A save that could not be made is tried
// again twice a second until it is, and the screen says so meanwhile.
struct SetupSaver {
    uint64_t retry_ns;  // when a failed save is tried again
    int error;          // errno of the last failed try; 0 once saved
    uint32_t failures;  // failed tries since the last save
};
// Saves the unsaved edits when a try is due at now_ns, or at once when
// forced (the setup is about to start). True when none is left unsaved.
bool setup_saver_step(SetupSaver* s, uint64_t now_ns, bool forced);
// The line the screen shows while a save could not be made: null when none
// failed since the last save.
const char* setup_saver_line(const SetupSaver& s, char* out, size_t size);

// Drops leading blanks and trailing blanks, CR and LF, in place.
void setup_trim(char* text);
