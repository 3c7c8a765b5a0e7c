/*
 * Draws the Controls page each frame from the binding tables and the input capture's state. It
 * polls the capture in progress, turns a newly finished capture result into a one-line message,
 * and lists one row per action for the controller and one for the keyboard. Selecting a row starts
 * a capture for it or cancels the one it shows. Assignments, swaps and resets are saved to the
 * settings when their result is seen.
 */
#include "menu/ui/menu_controls.h"

#include <imgui.h>

#include <cstdio>
#include <cstring>

#include "config/settings.h"
#include "menu/ui/menu_rows.h"
#include "platform/plat_input.h"
#include "services/input/host_input.h"
#include "services/input/input_bindings.h"

namespace {

// The actions in the order the page lists them: the 16 console buttons,
// then the keyboard's stick directions.
const int kOrder[INPUT_ACTIONS] = {0, 1, 2, 3, 6, 7, 8, 9, 10, 11, 13, 15, 12, 14, 4, 5,
                                   16, 17, 18, 19, 20, 21, 22, 23};
// Indexed by the pad family, which controls_page_bindings clamps to 0-2.
const char* const kFamilies[3] = {"Nintendo", "Xbox", "PlayStation"};

struct ControlsState {
    int counter = -1;  // the last result's change counter seen
    char message[200] = "";
};
ControlsState g_controls;

const char* binding_name(bool keyboard, int action, int family) {
    if (action < 0) return "";
    if (keyboard) return input_key_label(g_input_bindings.key[action].load());
    return input_pad_button_label(g_input_bindings.pad[action].load(), family);
}

void result_message(int family) {
    ControlsState& c = g_controls;
    int kind = -1, action = -1, swapped = -1, counter = 0;
    int status = input_capture_last(&kind, &action, &swapped, &counter);
    // The counter starts at -1, so the first call only records the current result and one left
    // from before the page opened is not announced.
    if (c.counter < 0) {
        c.counter = counter;  // an earlier result says nothing
        return;
    }
    if (counter == c.counter) return;
    c.counter = counter;
    bool keyboard = kind == 1;
    const char* name = action >= 0 ? input_action_label(action) : "";
    switch (status) {
    // Assignments, swaps and resets save the settings; a cancel or a timeout changes nothing and
    // saves nothing.
    case BIND_ASSIGNED:
        snprintf(c.message, sizeof c.message, "%s is now %s.", name, binding_name(keyboard, action, family));
        settings_save();
        break;
    case BIND_SWAPPED:
        snprintf(c.message, sizeof c.message, "%s is now %s; %s moved to %s (swapped).", name,
                 binding_name(keyboard, action, family), swapped >= 0 ? input_action_label(swapped) : "",
                 binding_name(keyboard, swapped, family));
        settings_save();
        break;
    case BIND_CANCELLED: snprintf(c.message, sizeof c.message, "Cancelled: %s unchanged.", name); break;
    case BIND_TIMED_OUT: snprintf(c.message, sizeof c.message, "Nothing pressed: %s unchanged.", name); break;
    case BIND_RESET:
        snprintf(c.message, sizeof c.message, "%s bindings reset to the defaults.", keyboard ? "Keyboard" : "Controller");
        settings_save();
        break;
    default: break;
    }
}

void binding_rows(bool keyboard, int family, const char* help, int capture_kind, int capture_action, int ms_left) {
    // Controller rows take the first INPUT_PAD_ACTIONS entries of kOrder; keyboard rows take them
    // all, stick directions included.
    int count = keyboard ? INPUT_ACTIONS : INPUT_PAD_ACTIONS;
    // Both lists label their rows by the action: each list its own ids.
    ImGui::PushID(keyboard ? "keys" : "pads");
    for (int i = 0; i < count; i++) {
        int action = kOrder[i];
        char value[96];
        // The row under capture shows a countdown rounded up: 4001 ms left shows 5, and 4000 shows
        // 4.
        if (capture_kind == (keyboard ? 1 : 0) && capture_action == action)
            snprintf(value, sizeof value, "Press %s...  %d", keyboard ? "a Key" : "a Button", (ms_left + 999) / 1000);
        else
            snprintf(value, sizeof value, "%s%s", binding_name(keyboard, action, family),
                     input_binding_is_default(keyboard, action) ? "" : " *");
        if (!menu_row_action(input_action_label(action), value, help, false)) continue;
        // Selecting the row being captured cancels the capture; any other row starts a new one.
        if (capture_kind == (keyboard ? 1 : 0) && capture_action == action)
            input_capture_cancel();
        else
            input_capture_start(keyboard, action);
    }
    ImGui::PopID();
}

}  // namespace

void controls_page_bindings() {
    int family = (int)input_connected_pad_family();
    // Out-of-range families fall back to 0, so kFamilies and the button labels stay in range.
    if (family < 0 || family > 2) family = 0;
    char status[160] = "No Controller Connected";
    uint32_t id = 0;
    // The status line names a gamepad only when one is listed, and takes the name from the first
    // host pad slot.
    if (plat_gamepads_list(&id, 1) == 1) {
        PlatGamepad* pad = g_host_input.pads[0].load();
        const char* name = pad ? plat_gamepad_name(pad) : nullptr;
        snprintf(status, sizeof status, "%s", name && name[0] ? name : "Controller Connected");
    }
    char help[300];
    snprintf(help, sizeof help,
             "Button names are shown for %s controllers. Select a binding, then press the new button or key. Esc "
             "(or 5 seconds) cancels. A button that's already in use swaps with the old one.",
             kFamilies[family]);
    int kind = -1, action = -1, ms_left = 0;
    // The capture state is read once here and passed to both lists, so both show the same capture.
    input_capture_poll(&kind, &action, &ms_left);
    result_message(family);
    menu_section("Bindings");
    menu_row_action(status, "", help, false);
    if (g_controls.message[0]) menu_row_action(g_controls.message, "", help, false);
    menu_section("Controller Buttons");
    binding_rows(false, family, help, kind, action, ms_left);
    menu_section("Keyboard Keys");
    binding_rows(true, family, help, kind, action, ms_left);
    menu_section("Reset");
    // A reset button is disabled while its bindings are all at their defaults; a capture in
    // progress is cancelled before the reset.
    if (input_bindings_are_default(false)) menu_row_disable_next();
    if (menu_row_button("Reset Controller to Defaults",
                        "Puts every controller button back to its default. A * marks a changed binding.")) {
        input_capture_cancel();
        input_bindings_reset(false);
    }
    if (input_bindings_are_default(true)) menu_row_disable_next();
    if (menu_row_button("Reset Keyboard to Defaults", "Puts every key back to its default. A * marks a changed binding.")) {
        input_capture_cancel();
        input_bindings_reset(true);
    }
    menu_row_action("Bindings apply to the game only", "",
                    "Menus keep the fixed layout (right face button / Enter select, bottom face button / Esc back), "
                    "and the in-game menu always opens with F1 or Esc, or the controller's Back + Start held "
                    "together, or its Home / Guide button - so this page can't be locked out. The game's button "
                    "icons follow the controller bindings.",
                    false);
}
