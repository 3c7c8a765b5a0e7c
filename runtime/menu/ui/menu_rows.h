// The menu's row widgets: a settings page is a vertical list of full-width
// rows (a label on the left, a value on the right, a mark when the value
// differs from its default) grouped by sections and folds, ending with the
// "Reset Page to Defaults" row. Aligned pages measure their label and value
// columns and show a row's description as a tooltip. Drawing thread only,
// between the GUI library's new frame and its render.
//
// QUINTREL_MENU_DUMP set: every row drawn logs "[menu] row <page> | <label> |
// <value> | changed=<0/1> enabled=<0/1> focused=<0/1> rect=<x0>,<y0>,<x1>,<y1>",
// the row under the cursor "[menu] desc <page> | <label> | <description>",
// and a list page's pane "[menu] pane <page> | <picture state> | <text>"
// (line breaks shown as "?").
#pragma once

#include <imgui.h>

#include <cstddef>
#include <cstdint>

// Starts a page at the row scale (times 1.4 in the pixel look). An aligned
// page's rows fill the width with measured label and value columns (the
// widths measured in one frame lay out the next) and show descriptions as
// tooltips; a list page's rows take 0.48 of the width, with the description
// pane beside them showing the description (and picture) of the row under
// the cursor.
void menu_rows_begin(const char* page_id, float scale, bool aligned);
void menu_rows_begin_aligned(const char* page_id, float scale);
void menu_rows_begin_list(const char* page_id, float scale);
// Aligned pages: the row width is not limited until the page ends.
void menu_rows_set_wide(bool wide);
// Ends the page: the reset row (unless the page opted out or has no row
// with a default) and its confirmation.
void menu_page_end();
void menu_page_no_reset();

// A section header. In the card look a section or fold opens a card that
// holds what follows it until the next one or the page's end: filled and
// outlined in the accent colour behind its rows.
void menu_section(const char* title);
// A section titled with a name from outside (a mod's): in its own spelling.
// A title too long for the card ends in an ellipsis.
void menu_section_name(const char* name);
// A collapsible section header; true while expanded (folds start expanded).
bool menu_fold(const char* title);
// Closes the open card (the next section or fold, or the page's end, does).
void menu_card_close();

// The generic row: 0 nothing, -1 / +1 a step (stepper rows), 2 activated.
int menu_row(const char* label, const char* value, bool changed, const char* description, bool title_case,
             bool stepper);
bool menu_row_toggle(const char* label, uint8_t* value, bool default_value, const char* description);
bool menu_row_choice(const char* label, int32_t* index, const char* const* names, int count, int default_index,
                     const char* description, bool wrap);
// A choice whose list opens on activation and shows each entry as the
// cursor moves over it (applied at once); Back puts the old one back.
bool menu_row_live_choice(const char* label, int32_t* index, const char* const* names, int count,
                          int default_index, const char* description);
bool menu_row_number(const char* label, float* value, float minimum, float maximum, float step, float default_value,
                     const char* format, const char* description);
bool menu_row_action(const char* label, const char* value, const char* description, bool title_case);
// A long list's rows: the next row is needed this frame (seen, or wanted by
// the navigation or a focus request); when it is not, menu_row_skip takes its
// place without drawing it. Its label and value widths (menu_row_measure,
// which a list keeps while they do not change) still count for the page's
// columns, and the row dump still lists it.
bool menu_row_needed();
void menu_row_measure(const char* label, const char* value, float* label_width, float* value_width);
void menu_row_skip(const char* label, const char* value, float label_width, float value_width);
bool menu_row_button(const char* label, const char* description);
// A text: a row showing it (or the placeholder when empty); activated, a
// field (the on-screen keyboard opens for it from a gamepad) with "Paste"
// (the clipboard's text without surrounding blanks). True when editing ended
// with a text entered (Enter, the keyboard's entry, or Paste); editing also
// ends without one when the field lets go of the keyboard.
bool menu_row_text(const char* label, char* text, size_t size, const char* placeholder, const char* description);
// The text row with this label is being edited.
bool menu_row_text_editing(const char* label);
// Attaches a picture to the row drawn last, for the description pane: a
// width below 0 shows "No screenshot", a null picture with a width above 0
// "Loading screenshot...".
void menu_row_set_picture(ImTextureID picture, int32_t width, int32_t height);
void menu_row_disable_next();
// The next row's value is outside text (a file or category name from a
// service): shown in its own spelling, never title-cased.
void menu_row_value_as_given_next();
// What a long list keeps of a row so that drawing it again measures and
// hashes nothing: its label and value widths (menu_row_measure), and its id
// with the id stack's top it was made under (0 until the row makes them).
// For a row whose label and value are shown as given (not title-cased).
struct MenuRowKept {
    float label_width, value_width;
    ImGuiID seed, id;
};
// The next row takes what the list kept of it (and keeps its id there).
void menu_row_kept_next(MenuRowKept* kept);

// 1 first button, -1 cancelled (second button, Back), 0 nothing yet.
int menu_confirm_popup(const char* title, bool* open_request, const char* text, bool progress_lost,
                       const char* first, const char* second, float scale);

// Logs a row line of the dump (when QUINTREL_MENU_DUMP is set) for a row
// drawn by a page of its own widgets; a to b is the row's rectangle.
void menu_rows_dump(const char* page, const char* label, const char* value, bool changed, bool enabled,
                    bool focused, ImVec2 a, ImVec2 b);

// The tab bar asks the page's first row to take the focus.
void menu_rows_focus_first(bool on);
// A row took a requested focus since the last call.
bool menu_rows_focus_taken();
// The last pointer input came from a touch screen: big rows.
void menu_rows_set_touch(bool touch);
// The menu reopened: each page restores its scroll and focused row once;
// the description pane forgets its picture (given up at the close).
void menu_rows_reopened();

// A button hint: the key's glyph in a pill (1.45 x the font size high), then
// what it does. menu_hint_width is the room it takes, pill to label end;
// menu_hint_draw puts the pill's top-left corner at (x, y) and returns the
// label's right end.
float menu_hint_width(const char* glyph, const char* label);
float menu_hint_draw(ImDrawList* dl, float x, float y, const char* glyph, const char* label);

void menu_title_case(char* text);
// Cuts the text until it fits the width at the current font with an
// ellipsis (U+2026) after it, and appends the ellipsis: after the last whole
// word that fits (without the blanks and separators after it), or inside
// the first word when that alone is too wide (whole UTF-8 characters);
// nothing when it fits. size is the buffer's size.
void menu_text_ellipsize(char* text, size_t size, float width);
// The text broken into lines where the GUI's wrapping at this width and the
// current font breaks it (blanks after a break dropped), for drawing without
// wrapping; made again only when the text, font or width change (one text
// is kept: the lit row's tooltip).
const char* menu_text_wrapped(const char* text, float width);
// The text wrapped at the width from the cursor, as the current window's
// items. The pixel look's font has no gap between its lines: there each
// line is an item of its own, menu_text_line_gap below the last.
void menu_text_block(const char* text, float width);
// The gap between a wrapped text's lines at the current font: a quarter of
// the font size (2 pixels at least) in the pixel look, else none.
float menu_text_line_gap();
// The room menu_text_block takes for the text at the width.
ImVec2 menu_text_block_size(const char* text, float width);
