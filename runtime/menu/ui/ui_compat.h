// What the menu needs of the GUI library in the shape it is written for,
// over the library version the program is built with (Dear ImGui 1.86):
// the menu's keys onto KeysDown/KeyMap and the gamepad onto NavInputs, input
// events applied without the library's event queue, keys pressed this frame,
// the tab colours. The only file that knows the library's internals.
#pragma once

#include <imgui.h>

#include <cstddef>

#include "menu/menu_input.h"

// The current context's key map and navigation: keyboard and gamepad on,
// the backend has a gamepad, no ini file.
void ui_compat_context_setup();

// Applies queued events to the current context's input, in order. The
// library keeps only the state at the frame's start, so a key or mouse
// button that would change twice in one frame (a press and its release)
// ends the frame's share: the rest waits for the next call (before any new
// events). *from_touch becomes the from-touch flag of the last mouse position
// or button applied (unchanged when none). Also writes the gamepad's
// navigation inputs for the frame.
void ui_compat_feed(const MenuInputEvent* events, size_t count, bool* from_touch);
// Events held back for the next frame.
size_t ui_compat_pending();
// Drops held-back events and releases every key and button (the menu closed).
void ui_compat_release_all();

// The key went down in this frame's events (repeats are not presses).
bool ui_compat_pressed(MenuKey key);

// The tab colours: tab, hovered, selected, selected overline (not drawn by
// this library version: the selected tab's colour stands for it).
void ui_compat_tab_colors(ImGuiStyle* style, const ImVec4& tab, const ImVec4& hovered, const ImVec4& selected,
                          const ImVec4& overline);
// Ends any text entry of the current context: a field shown next starts
// from its buffer again.
void ui_compat_text_entry_end();
// Whether a text entry of the current context takes the keyboard.
bool ui_compat_text_entry_active();
// Whether any popup of the current context is open.
bool ui_compat_popup_open();
// Whether the named window or one of its children has the focus.
bool ui_compat_window_focused(const char* name);
