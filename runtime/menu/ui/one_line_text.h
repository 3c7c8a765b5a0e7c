// Outside text (names of mods, folders, players, courses) drawn on one line:
// a control character in it (C0, DEL or C1) is shown as a visible mark, so
// that a name never breaks into lines over the rows below it.
#pragma once

#include <cstddef>

// The mark a control character is shown as.
#define UI_ONE_LINE_MARK "\xC2\xB7"  // middle dot

// Copies text (null counts as empty) into out with every control character
// replaced by the mark, cut (whole characters) to size - 1 bytes; out always
// ends in a zero byte. A size of 0 writes nothing.
void ui_text_one_line(char* out, size_t size, const char* text);
