// The menu without a GPU, watched through its row dump (QUINTREL_MENU_DUMP,
// which the test program sets before the menu's first frame) and driven by window events through the
// menu's filter: one frame's rows by label, key presses, wheel turns that
// bring a row into view, and clicks on a row's middle.
#pragma once

#include <cstdint>
#include <map>
#include <string>

struct MenuRow {
    std::string page, label, value;
    int changed = 0, enabled = 0, focused = 0;
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};
using MenuRows = std::map<std::string, MenuRow>;

// The row lines of a log: a label seen before gets "#2", or with last_wins
// its last line counts (a log of many frames).
MenuRows menu_dump_parse(const std::string& log, bool last_wins);
// One frame's log.
std::string menu_dump_log(uint32_t width = 1280, uint32_t height = 720);
// Where menu_dump_log takes a frame's log from, for a program whose standard
// error is a log file other threads write to as well (null: standard error
// captured around the frame).
using MenuDumpSource = std::string (*)(uint32_t width, uint32_t height);
void menu_dump_source_set(MenuDumpSource source);
// One frame; the rows it drew, by label (a label seen before in the frame
// gets "#2").
MenuRows menu_dump_frame(uint32_t width = 1280, uint32_t height = 720);
// The description a log shows for the row under the cursor ("" none).
std::string menu_dump_description(const std::string& log, const std::string& label);
// Opens the menu on the tab with the id, as QUINTREL_MENU_TAB does.
void menu_dump_open_on_tab(int tab);
// A key press and its release.
void menu_dump_key(uint32_t scancode);
// A gamepad button pressed and released (the first pad).
void menu_dump_pad(uint8_t button);
// Text typed (each character an event of its own).
void menu_dump_type(const char* text);
// Turns the wheel over the row's column until the row is inside 100-640 (pages keep
// their scroll from earlier frames of the process); the row as last drawn.
MenuRow menu_dump_in_view(MenuRow row);
// A click (button 1 left, 3 right) on the middle of a row (first brought
// into view unless into_view is false): press, a frame, release; the rows
// of the frame after.
MenuRows menu_dump_click(MenuRow row, uint8_t button = 1, bool into_view = true);
