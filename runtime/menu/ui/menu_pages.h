// The body of the menu window: the tab bar, the page of the selected tab and
// the restart and quit confirmations. The pages built here (General, Video,
// Audio, Quit) edit the settings record directly; settings are saved when the
// menu closes, and at once where a row says so. The Stats page shows the play
// statistics (menu_stats_page), the Mods page the player's mods
// (menu_mods_page).
#pragma once

// Draws the tab bar and the selected page at the UI scale e into the current
// window; returns the sum of the tabs' widths (it sizes the next frame's
// window).
float menu_draw_pages(float e);
