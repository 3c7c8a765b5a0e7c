#include "menu/menu.h"

#include <atomic>

#include "cpu/registry.h"

namespace {
struct MenuState {
    std::atomic<bool> open;
    std::atomic<bool> kbd_active;  // the on-screen keyboard takes text
};
MenuState g_menu;
}  // namespace

void menu_reset() {
    g_menu.open.store(false);
    g_menu.kbd_active.store(false);
}
RESET_HOOK(menu_reset, 17);

bool menu_captures_input() {
    return g_menu.open.load() || g_menu.kbd_active.load();
}

void menu_toggle() {
    bool open = g_menu.open.load();
    while (!g_menu.open.compare_exchange_weak(open, !open)) {
    }
}
