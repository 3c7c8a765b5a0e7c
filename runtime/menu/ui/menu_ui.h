// The menu's wiring into the rooms around it, made once at start-up: the
// input bindings and the presenter behind the menu's hooks, the menu's event
// filter and window glue in the host main loop, the overlay in the presenter,
// the keyboard overlay as the game's software keyboard, and the clipboard
// served by the main loop.
#pragma once

void menu_ui_install();
