// The Search tab: the filter rows ("##search") and the result pane, a card
// with the course list's state, the Find button, the course found (its
// picture and details) and "Take to the Game". The data and the work behind
// it are the online room's course search. Drawing thread only.
//
// With QUINTREL_MENU_DUMP set the pane's rows log row lines as card rows do
// (page "##stats"); the big buttons log their label with the page "##find"
// and whether they are enabled, and the picture box logs "Picture" with
// "shown", "No picture" or "" while it loads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "menu/ui/menu_stats_page.h"
#include "online/search_cache.h"

// The filter rows' choices: indices into each row's list, 0 "Any".
struct SearchChoices {
    uint8_t uncleared, unplayed;
    int32_t style, theme, tag, condition, min_tries, max_tries, min_time, max_time;
};

// The filter the rows' choices stand for.
void search_filter_build(const SearchChoices* choices, SearchFilter* out);
// The course's clear-check time: "45.67s" below a minute, else "2m 05s".
void search_clear_check_text(uint32_t ms, char* out, size_t size);
// The course's two tags by name, ", " between; "none" without the first.
void search_tags_text(uint8_t tag1, uint8_t tag2, char* out, size_t size);

// The tab: the filters beside the pane on a page wider than 38 font sizes,
// else the pane above the filters.
void menu_search_tab();
void search_page_filters();
void search_page_results();
// The pane's full-width button; true when clicked while enabled.
bool search_page_button(StatsCard* card, const char* label, bool enabled);
