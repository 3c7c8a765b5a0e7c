// The menu's wiring into the rooms around it, made once at start-up: the
// input bindings and the presenter behind the menu's hooks, the menu's event
// filter and window glue in the host main loop, the overlay in the presenter,
// and the keyboard overlay as the game's software keyboard.
#pragma once

void menu_ui_install();
