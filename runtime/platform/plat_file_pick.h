// Picking files or folders with the desktop's file dialog: zenity (found on
// PATH), started with an argument vector on a worker thread. Its answer is
// taken by the caller's thread, or handed to the caller's function on the
// worker; where zenity is missing (or dialogs cannot be shown) the caller asks
// for a typed path instead.
#pragma once

#include <cstddef>

enum PlatPickState {
    PLAT_PICK_NONE,       // nothing asked, or the answer was taken
    PLAT_PICK_RUNNING,    // the dialog is showing
    PLAT_PICK_CHOSEN,     // a regular file was chosen
    PLAT_PICK_CANCELLED,  // the player closed the dialog
    PLAT_PICK_FAILED,     // the dialog failed or its answer was not usable
};

// The longest path handed back, without its terminator.
constexpr size_t kPlatPickPathMax = 2047;

// Whether a dialog can be shown: zenity is installed and dialogs are
// available (plat_dialogs_available).
bool plat_file_pick_available();

// Shows the dialog with the title and a filter (its name and a pattern such
// as "*.json", plus "All files"); false when it cannot be shown or one is
// showing already.
bool plat_file_pick_start(const char* title, const char* filter_name, const char* pattern);

// The dialog's state; an answer (chosen, cancelled, failed) is handed over
// once and the state goes back to none. path receives the chosen file (cut
// never: a path that does not fit in size is a failure), else "".
PlatPickState plat_file_pick_take(char* path, size_t size);

// A dialog whose answer goes to a function of the caller.
struct PlatPickRequest {
    const char* title;
    const char* start_folder;  // null or "": zenity's own choice
    const char* filter_name;   // null: only "All files"
    const char* pattern;       // the filter's patterns, blank-separated ("*.nsp *.xci")
    bool folders;              // folders are picked, not files
    bool multiple;             // more than one may be picked
};
// Called on the worker once per chosen entry, in the dialog's order: an
// absolute path of at most kPlatPickPathMax characters naming a regular file
// (a folder for a folder dialog); then once with null when the dialog is over.
// A dialog that fails or is cancelled, or whose answer holds an entry that
// cannot be used, gives no entry.
typedef void (*PlatPickChosen)(void* ctx, const char* path);
// Shows such a dialog (any number may show at once); false when it cannot be
// shown.
bool plat_file_pick_show(const PlatPickRequest& request, PlatPickChosen chosen, void* ctx);
