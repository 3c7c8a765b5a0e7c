/*
 * Wires the menu into the host once at start-up. The input capture, key clearing, button layout
 * query and idle present go in as menu hooks; the host loop gets the menu's event handler and a
 * per-pass sync that also serves clipboard requests; the presenter overlay and the software
 * keyboard are pointed at the menu.
 */
#include "menu/ui/menu_ui.h"

#include "menu/kbd_overlay.h"
#include "menu/menu.h"
#include "menu/menu_input.h"
#include "menu/ui/menu_clipboard.h"
#include "menu/ui/menu_overlay.h"
#include "nvn/nvn_window.h"
#include "nvn/vulkan/device/vk_host_loop.h"
#include "nvn/vulkan/vk_present.h"
#include "services/input/host_input.h"
#include "services/input/input_bindings.h"
#include "services/software_keyboard.h"

namespace {

constexpr int kActionA = 0, kActionB = 1;
constexpr uint16_t kPadSouth = 0, kPadEast = 1;

void capture_cancel() { input_capture_cancel(); }

// The main loop's pass: the window glue, then the clipboard's requests.
void window_sync(uint32_t window_id) {
    menu_window_sync(window_id);
    menu_clipboard_serve();
}

// True only when action A is bound to pad button 0 and action B to pad button 1.
bool south_activates() {
    return g_input_bindings.pad[kActionA].load() == kPadSouth && g_input_bindings.pad[kActionB].load() == kPadEast;
}

}  // namespace

void menu_ui_install() {
    MenuHooks hooks = {};
    hooks.capture_event = input_capture_event;
    hooks.capture_cancel = capture_cancel;
    hooks.clear_held_keys = input_clear_keys;
    hooks.south_activates = south_activates;
    hooks.idle_present = nvn_present_idle;
    menu_hooks_register(hooks);
    vk_host_loop_menu_hooks(menu_handle_sdl_event, window_sync);
    vk_set_overlay_hooks(menu_frame, menu_record_last_frame);
    swkbd_ui_register(kbd_overlay_set_header, kbd_overlay_run);
}
