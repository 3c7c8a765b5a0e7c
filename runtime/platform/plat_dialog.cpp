#include "platform/plat_dialog.h"

#include <SDL2/SDL.h>
#include <cstdlib>
#include <cstring>

#include "diag/log.h"
#include "platform/env_settings.h"

bool plat_dialogs_available() {
    const char* ci = env_get("CI");
    if (ci && *ci) return false;
    const char* driver = env_get("SDL_VIDEODRIVER");
    if (driver && (strcmp(driver, "dummy") == 0 || strcmp(driver, "offscreen") == 0)) return false;
    const char* x11 = env_get("DISPLAY");
    const char* wayland = env_get("WAYLAND_DISPLAY");
    return (x11 && *x11) || (wayland && *wayland);
}

static bool show_simple(Uint32 flags, const char* title, const char* text) {
    if (!plat_dialogs_available()) return false;
    if (SDL_ShowSimpleMessageBox(flags, title, text, nullptr) != 0) {
        rt_log("[platform] message box failed: %s\n", SDL_GetError());
        return false;
    }
    return true;
}

bool plat_message_box(const char* title, const char* text) {
    return show_simple(SDL_MESSAGEBOX_ERROR, title, text);
}

bool plat_message_box_info(const char* title, const char* text) {
    return show_simple(SDL_MESSAGEBOX_INFORMATION, title, text);
}

bool plat_message_box_yes_no(const char* title, const char* text) {
    if (!plat_dialogs_available()) return false;
    SDL_MessageBoxButtonData buttons[2] = {
        {SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT, 0, "No"},
        {SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT, 1, "Yes"},
    };
    SDL_MessageBoxData box{};
    box.flags = SDL_MESSAGEBOX_ERROR;
    box.title = title;
    box.message = text;
    box.numbuttons = 2;
    box.buttons = buttons;
    int chosen = 0;
    if (SDL_ShowMessageBox(&box, &chosen) != 0) {
        rt_log("[platform] message box failed: %s\n", SDL_GetError());
        return false;
    }
    return chosen == 1;
}
