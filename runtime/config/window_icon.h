// The game window's icon: "icon.png" shipped beside the program.
#pragma once

struct SDL_Window;

// Loads icon.png (found by resource_find) and makes it the window's icon;
// nothing happens when it is missing or unreadable.
void window_icon_set(SDL_Window* window);
