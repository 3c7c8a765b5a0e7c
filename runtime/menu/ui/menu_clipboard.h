// The system clipboard for the menu. SDL's X11 clipboard pumps the window's
// events, so only the main thread touches it: the drawing thread leaves a
// request and waits for the main loop's answer, at most kClipboardWaitMs; a
// text to put on the clipboard is handed over without waiting. Texts are cut
// to kClipboardMax bytes at a character boundary.
#pragma once

#include <cstddef>

constexpr int kClipboardWaitMs = 100;
constexpr size_t kClipboardMax = 65535;

// Drawing thread: the clipboard's text, or "" when it holds none, the main
// loop never served the clipboard (no window) or did not answer in time.
// Valid until the next call.
const char* menu_clipboard_text();
// Drawing thread: the main loop puts the text on the clipboard at its next pass.
void menu_clipboard_set(const char* text);

// Main thread, once per main-loop pass: answers a waiting request and puts a
// handed-over text on the clipboard.
void menu_clipboard_serve();
