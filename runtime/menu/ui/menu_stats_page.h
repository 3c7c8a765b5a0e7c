// The Stats tab: the player's own play statistics (play_stats) and what the
// course server keeps about the player, as a grid of titled cards. The card
// widget is shared with the pages that show figures the same way. Drawing
// thread only; every size is a multiple of the current font size f.
//
// With QUINTREL_MENU_DUMP set every card row logs a row line (page
// "##stats") as the settings rows do: the label, the value, and the row's
// rectangle (the card's width, 1.5 f high).
#pragma once

#include <imgui.h>

struct StatsCard {
    float f;          // font size
    float left, top;  // the card's screen position
    float y;          // the next row's top
    float w;          // the card's width
    ImDrawList* draw;
    bool focused;     // the card has the navigation focus
};

// 0.4 f + 2.1 f + rows x 1.5 f.
float stats_card_height(float f, int rows);
// Starts a card of the full available width and the given height at the cursor.
void stats_card_begin(StatsCard* card, const char* title, float height);
// A row: the label on the left, the value right-aligned, both on one line
// (a control character shown as a mark) and cut with an ellipsis to the
// card's width.
void stats_card_row(StatsCard* card, const char* label, const char* value);
// A text wrapped to a card of the width: the height it takes as a note.
float stats_card_note_height(float card_width, const char* text);
// The text wrapped to the card's width at the next row, its lines apart in
// the pixel look. Its dump line has the label and the text as the value
// (a null label: the text as the label and no value).
void stats_card_note(StatsCard* card, const char* text, const char* label);
// The gap of 0.2 f after a card.
void stats_card_gap(StatsCard* card);
float text_width(const char* text);
// count rows of label, bar (values[i] against the largest) and the text
// texts[i] at the right end.
void stats_bar_rows(StatsCard* card, int count, const char* const* labels, const double* values,
                    const char* const* texts);

// The whole tab, into the current window.
void stats_page_draw();
// The next card drawn takes the navigation focus (scrolled into view).
void stats_page_focus_first();
// A card took the focus asked for since the last call.
bool stats_page_focus_taken();
