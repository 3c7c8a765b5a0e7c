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

// The current context's clipboard (one pair for every context that asks):
// get returns a text that stays valid until its next call ("" when there is
// none), set hands text over.
void ui_compat_clipboard(const char* (*get)(), void (*set)(const char*));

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
// The gamepad's cancel button belongs to the caller in the next frame: the
// library's navigation does not see it (in a plain window it would drop the
// cursor), ui_compat_pressed still does. Asked for every frame it is wanted.
void ui_compat_claim_cancel();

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

// Gives the last item the navigation focus with the cursor shown; with
// scroll, scrolls it to the top of its window.
void ui_compat_focus_last_item(bool scroll);
// Gives the item of the current window with the id (drawn or not yet) the
// navigation focus with the cursor shown, for a cursor moved by other than
// the player's keys: the mouse hovers on, so that a click in the same frame
// still lands on the item under it.
void ui_compat_focus_item(ImGuiID id);
// The navigation cursor is shown (gamepad or keyboard navigation in use).
bool ui_compat_nav_cursor_visible();
// The GUI id of the item the navigation cursor is on (0: none), drawn or not.
ImGuiID ui_compat_focus_id();
// Between frames: the navigation cursor is on an item the frame built last
// did not draw (its page went away).
bool ui_compat_nav_cursor_gone();
// A sideways step asked for this frame (d-pad, left stick or arrow key,
// with key repeat): -1 left, +1 right (right wins), 0 none.
int ui_compat_side_step();
// The navigation cursor colour made transparent for the items drawn until
// the matching pop (the rows draw their own highlight).
void ui_compat_push_no_nav_cursor();
void ui_compat_pop_no_nav_cursor();
// Cancels the library's pending navigation move.
void ui_compat_nav_move_cancel();
// A step down asked for this frame (d-pad, left stick or arrow key, with key repeat).
bool ui_compat_down_step();
// The GUI id of the last item.
ImGuiID ui_compat_last_item_id();
// The id ImGui::PushID(text) would push here; the seed it was made under
// (the id stack's top) kept in *seed, and the hash only made again when
// that top is not *seed.
ImGuiID ui_compat_text_id(const char* text, ImGuiID* seed, ImGuiID* id);
// Pushes an id made by ui_compat_text_id (popped with ImGui::PopID).
void ui_compat_push_made_id(ImGuiID id);
// An item of this size at the cursor is needed this frame: it could be seen,
// the keyboard or a pad navigates (their page and edge moves score items out
// of view), a navigation request is scoring the window's items, or the
// focused item was last seen there. A list may step over the others.
bool ui_compat_item_needed(ImVec2 size);

// The window under the mouse, or its nearest parent that can scroll
// vertically: its GUI id, 0 when none can.
ImGuiID ui_compat_scroll_target();
// Moves the window's content by dy pixels (down when positive) from the
// next time the window is begun; nothing when there is no such window.
void ui_compat_scroll_by(ImGuiID window, float dy);
// Keeps the current window, and each window drawn in it (one level down),
// scrolled to the fraction (0-1) of its height.
void ui_compat_scroll_page(float fraction);
// Ends the press of the active item (a press that became a drag).
void ui_compat_clear_active();

// An ellipse outline (radii rx, ry, turned by rotation radians) of 32
// segments: this library version has no ellipse.
void ui_compat_ellipse(ImDrawList* draw, ImVec2 centre, float rx, float ry, float rotation, ImU32 colour,
                       float thickness);
