// The system clipboard for the menu. SDL's X11 clipboard pumps the window's
// events, so only the main thread touches it. The drawing thread records the
// overlay under locks that game threads take, so it never waits for the main
// loop: it leaves a request and finds the answer at a later frame; a text to
// put on the clipboard is handed over the same way. Texts are cut to
// kClipboardMax bytes at a character boundary.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t kClipboardMax = 65535;

// Drawing thread: asks the main loop to read the clipboard at its next pass;
// the request's ticket.
uint64_t menu_clipboard_ask();
// Drawing thread: the clipboard's text as read for the ticket's request (or a
// later one), "" for an empty clipboard or when no main loop serves the
// clipboard (no window); null while the main loop has not answered yet. Valid
// until the next call of these functions.
const char* menu_clipboard_answer(uint64_t ticket);
// Drawing thread: the clipboard's text as the main loop last read it ("" before
// any reading), at once; asks for a fresh reading when none is pending (the
// GUI's own paste, while a text field is edited).
const char* menu_clipboard_text();
// Drawing thread: asks for a fresh reading when none is pending.
void menu_clipboard_refresh();
// Drawing thread: the main loop puts the text on the clipboard at its next pass.
void menu_clipboard_set(const char* text);

// Main thread, once per main-loop pass: answers the requests made since the
// last pass and puts a handed-over text on the clipboard.
void menu_clipboard_serve();
