// The body of the menu window: the tab bar, the page of the selected tab and
// the restart and quit confirmations. The pages built here (General, Video,
// Audio, Quit) edit the settings record directly; settings are saved when the
// menu closes, and at once where a row says so. The Stats page shows the play
// statistics (menu_stats_page), the Mods page the player's mods
// (menu_mods_page).
#pragma once

// Draws the tab bar, the selected page and the footer with the button hints
// and the play time at the UI scale e into the current window; touch (the
// last pointer input came from a touch screen) widens the frame padding and
// leaves the footer out. Returns the sum of the tabs' widths (it sizes the
// next frame's window).
float menu_draw_pages(float e, bool touch);

// The clean rebuild of the game code that the General page offers: what
// the game-code builder needs and does not find (null or empty: all is
// here; else the row is unavailable and this text is its description), and
// the request (start-up's: a flag file and a restart that builds it all
// again; null: the row is unavailable).
void menu_rebuild_register(const char* missing, void (*request)());
