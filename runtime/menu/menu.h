// The in-game menu's state: whether it is open, what the drawing thread is
// asked to do at its next frame, the restart-only change flags and the window
// glue of the main thread. The window events themselves go through
// menu/menu_input.h, the keyboard overlay through menu/kbd_overlay.h.
//
// Threads: the main thread (window events, menu_window_sync), the presenting
// thread (the overlay frame draws the pages and may close the menu) and the
// reset hook. Every field shared between them is one atomic word; whatever
// the main thread wants of the drawing thread's own state is a request the
// drawing thread takes at its next frame (menu_frame_requests_take).
#pragma once

#include <cstddef>
#include <cstdint>

struct PlatEvent;

// What the menu needs of higher rooms (the input bindings, the presenter),
// registered by them; a null entry does nothing (south_activates: false).
struct MenuHooks {
    bool (*capture_event)(const PlatEvent& event);  // the binding capture takes the event
    void (*capture_cancel)();                       // ends a binding capture
    void (*clear_held_keys)();                      // the player's held keys, as the game sees them
    bool (*south_activates)();  // the game's A is on the south button and its B on the east one
    void (*idle_present)();     // shows the last frame again when none came for a while
};
void menu_hooks_register(const MenuHooks& hooks);
const MenuHooks& menu_hooks();

// Opens or closes the menu; nothing when the state does not change. Opening
// asks the drawing thread for the start tab (the default one at the first
// opening, else the tab shown last) and, on a reopening, for the pages'
// saved scroll and focus. Closing saves the settings, asks the on-screen
// keyboard to close and the Online page to hide its revealed values, ends
// the menu's text typing and posts the restart notice when a restart-only
// setting changed. Any thread.
void menu_set_open(bool open);
void menu_toggle();
void menu_close();
bool menu_is_open();
// Opens the menu when it is closed; then QUINTREL_MENU_TAB (when set)
// becomes the tab from the environment.
void menu_force_open();
// Open, or the keyboard overlay is typing: the game must not see the
// player's input.
bool menu_captures_input();

// Tab requests (MenuFrameRequests::tab).
constexpr int32_t MENU_TAB_DEFAULT = -1;     // first opening
constexpr int32_t MENU_TAB_LAST_SHOWN = -100;
constexpr int32_t MENU_TAB_NONE = -99;

// What the drawing thread takes at the start of a frame; each request is
// taken once.
struct MenuFrameRequests {
    int32_t tab;         // MENU_TAB_* or a tab id 0..9
    bool reopened;       // the pages restore their saved scroll and focus
    bool clear_reveals;  // the Online page hides the values it revealed
    bool close_osk;      // the on-screen keyboard closes
};
void menu_frame_requests_take(MenuFrameRequests* out);
// The tab QUINTREL_MENU_TAB named at menu_force_open, -1 when none; taken once.
int32_t menu_env_tab_take();

// Set by the drawing thread after each open frame: a text entry of the menu
// takes the keyboard (the toggles are then suppressed). Cleared on close.
void menu_text_typing_set(bool typing);
bool menu_text_typing();
// The last input came from a gamepad (a key-down clears it, a gamepad
// button-down sets it).
bool menu_last_input_from_gamepad();
// A page that handled the Back press itself says so; the frame takes it once.
void menu_page_used_back_set();
bool menu_page_used_back_take();

// The restart-only settings, in the order the restart notice names them.
enum MenuRestartFlag : uint32_t {
    MENU_RESTART_SKIP_INTRO = 1u << 0,
    MENU_RESTART_SKIP_MODE_SELECT = 1u << 1,
    MENU_RESTART_LANGUAGE = 1u << 2,
    MENU_RESTART_FULL_SPEED = 1u << 3,
};
void menu_restart_flag_set(uint32_t flag);
// Builds "Applies after restart: <names>" (at most 255 bytes) from the flags
// set and clears them; false, with nothing written, when none was set.
bool menu_restart_notice_take(char* out, size_t size);

// The window's pixel density, refreshed by menu_window_sync.
float menu_pixel_density();
// The window exists, has the input focus and is not minimised, refreshed by
// menu_window_sync (false before its first call).
bool menu_window_in_play();
// Main thread, once per main-loop pass: the pixel density, whether the
// window is in play, SDL's text input
// (on while the menu is open or the keyboard overlay types) and a fullscreen
// change asked for by the fullscreen keys.
void menu_window_sync(uint32_t window_id);
// The fullscreen keys flipped the setting: menu_window_sync applies it.
void menu_fullscreen_request();

// Reset hook: closes the menu (saving the settings; the restart notice may
// follow), ends the keyboard overlay's request and empties the input queue.
void menu_reset();
