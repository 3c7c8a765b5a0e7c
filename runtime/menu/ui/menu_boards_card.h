// The Achievements tab: the player's positions on the course server's nine
// leaderboards in one card, with the card refresh button that runs the
// leaderboards tool, and the loading spinner and refresh button that the
// Search tab's card uses too. Drawing thread only.
//
// With QUINTREL_MENU_DUMP set the card's rows log row lines (page "##stats",
// as every card row) and the refresh button logs "Refresh" with the value
// "busy" or "".
#pragma once

#include <imgui.h>

#include "menu/ui/menu_stats_page.h"

// The loading spinner: an open arc of about 240 degrees turned by phase
// (callers pass the seconds since start times 5).
void ui_spinner(ImDrawList* draw, float cx, float cy, float radius, ImU32 colour, float phase);
// The refresh button in the card's title line: a turning arc while busy, an
// arrow when idle; true when clicked while not busy.
bool card_refresh_button(const StatsCard* card, bool busy);
// A card of one row that asks for the course server's configuration.
void card_ask_for_config(const char* title);
// The Achievements tab's content, into the current window.
void menu_boards_card();
// The tab: the card in the child "##achievements".
void menu_achievements_tab();
