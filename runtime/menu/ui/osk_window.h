// The on-screen keyboard drawn: the text field that opens it from a gamepad,
// the keyboard window "##osk" that edits the pending keyboard's text (the
// editing rules and the pending record live in menu/text_field.h), and the
// key grid that the window and the game's keyboard overlay share. Drawing
// thread only, between the GUI library's new frame and its render.
//
// QUINTREL_MENU_DUMP set: every key drawn logs "[menu] row osk | <key> | |
// changed=0 enabled=<0/1> focused=<0/1> rect=<x0>,<y0>,<x1>,<y1>" and every
// field "[menu] row field | <id> | <text, or *** when masked> | ..." in the
// rows' format.
#pragma once

#include <imgui.h>

#include <cstddef>
#include <cstdint>

// A one-line text field (with the hint when given) that opens the keyboard
// when a gamepad activates it and it is not read-only (flags: OskFieldFlags).
// True when its text changed: typed in it, or its keyboard ended with
// entered in this frame or the previous one.
bool osk_text_field(const char* id, char* text, size_t size, int flags, const char* hint, const char* title);

// Once per frame after the page is built, at the root of the window stack:
// shows the keyboard window while a keyboard is pending (font null: the
// current font).
void osk_window(ImFont* font, float scale);

// One frame of the key grid over text (capacity bytes, at most maximum
// characters): 1 entered, -1 cancelled, 0 still typing. first_frame puts the
// focus on the first key and sets the case from upper_initial.
int32_t osk_keys(char* text, int capacity, int maximum, bool first_frame, float scale, ImFont* font,
                 bool upper_initial);
// The grid takes only the course-ID alphabet (upper case, the other keys
// disabled) while this is on.
void osk_set_course_id(bool on);

// The button labels for the player's prompt style (the prompts setting, auto
// taking the connected gamepad's family), or the keyboard's without a gamepad.
struct OskPromptLabels {
    const char* confirm;
    const char* cancel;
    const char* accept;
};
OskPromptLabels osk_prompt_labels(bool gamepad);
// A line of button pills (label, then its action) with the right-hand text
// (null: none) right-aligned, at the current line.
void osk_hint_bar(const char* const* labels, const char* const* actions, int count, const char* right);
