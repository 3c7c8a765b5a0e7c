// Message boxes for the player. A box is shown only when a display is there
// (DISPLAY or WAYLAND_DISPLAY set, no dummy video driver) and CI is not set:
// headless runs never block on one.
#pragma once

#include <cstdint>

// True when a message box can be shown in this process.
bool plat_dialogs_available();
// Shows an error box and waits until the player closes it; false when no box was shown.
bool plat_message_box(const char* title, const char* text);
// The same as an information box.
bool plat_message_box_info(const char* title, const char* text);
// Shows an error box with the buttons Yes and No; true only when the player chose Yes.
bool plat_message_box_yes_no(const char* title, const char* text);

// For a fatal path: the error box shown by a new copy of this program
// (/proc/self/exe started in its box-only mode), so that showing it needs no
// lock this process may hold. Waits at most wait_ns for the player to close
// it, then closes it. True when the box was shown and closed by the player.
// The box's process and every process it starts end with this process, a
// kill too.
bool plat_message_box_apart(const char* title, const char* text, uint64_t wait_ns);
