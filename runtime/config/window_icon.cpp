/*
 * Loads the shipped icon image, wraps its RGBA pixels in an SDL surface without copying them, sets
 * it as the window icon, then frees the surface before the pixels it borrows.
 */
#include "config/window_icon.h"

#include <SDL2/SDL.h>

#include "config/data_root.h"
#include "platform/image_decode.h"

void window_icon_set(SDL_Window* window) {
    char path[4096];
    if (!window || !resource_find("icon.png", "icon.png", path, sizeof path)) return;
    int w = 0, h = 0;
    uint8_t* px = image_load(path, &w, &h);
    if (!px) return;
    SDL_Surface* s = SDL_CreateRGBSurfaceWithFormatFrom(px, w, h, 32, w * 4, SDL_PIXELFORMAT_RGBA32);
    if (s) {
        SDL_SetWindowIcon(window, s);
        SDL_FreeSurface(s);
    }
    image_free(px);
}
