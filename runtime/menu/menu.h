// The in-game menu drawn over the game.
#pragma once

// Reset hook: closes the menu and its on-screen keyboard and clears its
// pending and cached state.
void menu_reset();

// True while the menu is open or its on-screen keyboard takes text; the
// game's input code then ignores the player's input.
bool menu_captures_input();

// Opens a closed menu and closes an open one (the touch controls' menu
// button).
void menu_toggle();
