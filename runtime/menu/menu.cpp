/*
 * Keeps the menu's shared state in one global of atomics that the main, drawing and reset threads
 * all touch. Opening and closing go through menu_set_open, which acts only on a real change and
 * leaves requests that the drawing thread collects once each. Hooks are stored entry by entry and
 * copied per thread on reading. Restart-only changes gather as bit flags until a closing turns
 * them into a notice, and menu_window_sync mirrors the window's state on the main thread.
 */
#include "menu/menu.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/settings.h"
#include "cpu/registry.h"
#include "menu/kbd_overlay.h"
#include "menu/menu_input.h"
#include "config/utf8_cut.h"
#include "menu/notice.h"
#include "platform/env_settings.h"
#include "platform/plat_input.h"

namespace {

constexpr double kRestartNoticeSeconds = 5.0;
constexpr size_t kRestartNoticeMax = 255;

struct MenuState {
    std::atomic<bool> open{false};
    std::atomic<bool> opened_before{false};
    // Requests for the drawing thread, taken at its next frame.
    std::atomic<int32_t> tab_request{MENU_TAB_NONE};
    std::atomic<bool> reopened{false};
    std::atomic<bool> clear_reveals{false};
    std::atomic<bool> close_osk{false};
    std::atomic<int32_t> env_tab{-1};
    std::atomic<bool> text_typing{false};
    std::atomic<bool> page_used_back{false};
    std::atomic<uint32_t> restart_flags{0};
    std::atomic<bool> fullscreen_pending{false};
    std::atomic<float> pixel_density{1.0f};
    std::atomic<bool> window_in_play{false};
    // Hooks of the higher rooms; each entry one word.
    std::atomic<bool (*)(const PlatEvent&)> capture_event{nullptr};
    std::atomic<void (*)()> capture_cancel{nullptr};
    std::atomic<void (*)()> clear_held_keys{nullptr};
    std::atomic<bool (*)()> south_activates{nullptr};
    std::atomic<void (*)()> idle_present{nullptr};
    MenuHooks hooks_copy = {};
    // Main thread only.
    bool text_input_known = false;
    bool text_input_on = false;
};
MenuState g_menu;

// This is each thread's own copy: a reference from menu_hooks keeps naming the same record, which
// only that thread's next call refreshes.
thread_local MenuHooks t_hooks;

// The names are indexed by bit position of the restart flags: bit 0 names "Skip intro", bit 3
// "Prepare at full speed".
const char* const kRestartNames[] = {"Skip intro", "Skip mode select", "Language", "Prepare at full speed"};

}  // namespace

void menu_hooks_register(const MenuHooks& hooks) {
    // The entries are stored one at a time, so a menu_hooks call running meanwhile may return some
    // old entries beside new ones.
    g_menu.capture_event.store(hooks.capture_event);
    g_menu.capture_cancel.store(hooks.capture_cancel);
    g_menu.clear_held_keys.store(hooks.clear_held_keys);
    g_menu.south_activates.store(hooks.south_activates);
    g_menu.idle_present.store(hooks.idle_present);
}

const MenuHooks& menu_hooks() {
    // A copy per thread: the record handed out never changes under its reader.
    t_hooks.capture_event = g_menu.capture_event.load();
    t_hooks.capture_cancel = g_menu.capture_cancel.load();
    t_hooks.clear_held_keys = g_menu.clear_held_keys.load();
    t_hooks.south_activates = g_menu.south_activates.load();
    t_hooks.idle_present = g_menu.idle_present.load();
    return t_hooks;
}

void menu_set_open(bool open) {
    MenuState& m = g_menu;
    // exchange returns the previous state; when it equals the requested one nothing else runs, so
    // closing a closed menu saves nothing.
    if (m.open.exchange(open) == open) return;
    const MenuHooks& h = menu_hooks();
    if (h.clear_held_keys) h.clear_held_keys();
    if (h.capture_cancel) h.capture_cancel();
    if (open) {
        // Only the first opening finds false here: it asks for the default tab and sets no
        // reopening.
        bool before = m.opened_before.exchange(true);
        m.tab_request.store(before ? MENU_TAB_LAST_SHOWN : MENU_TAB_DEFAULT);
        if (before) m.reopened.store(true);
        return;
    }
    settings_save();
    m.close_osk.store(true);
    m.clear_reveals.store(true);
    m.text_typing.store(false);
    char text[kRestartNoticeMax + 1];
    if (menu_restart_notice_take(text, sizeof text)) notice_post(text, kRestartNoticeSeconds);
}

void menu_toggle() { menu_set_open(!g_menu.open.load()); }
void menu_close() { menu_set_open(false); }
bool menu_is_open() { return g_menu.open.load(); }

void menu_force_open() {
    if (!g_menu.open.load()) menu_set_open(true);
    // atoi reads text that is not a number as 0, which then names tab 0.
    if (const char* tab = env_get("QUINTREL_MENU_TAB")) g_menu.env_tab.store(atoi(tab));
}

bool menu_captures_input() { return g_menu.open.load() || kbd_overlay_typing(); }

void menu_frame_requests_take(MenuFrameRequests* out) {
    MenuState& m = g_menu;
    // Each exchange empties its request as it reads it, so a request set after that field was
    // taken waits for the next frame.
    out->tab = m.tab_request.exchange(MENU_TAB_NONE);
    out->reopened = m.reopened.exchange(false);
    out->clear_reveals = m.clear_reveals.exchange(false);
    out->close_osk = m.close_osk.exchange(false);
}

int32_t menu_env_tab_take() { return g_menu.env_tab.exchange(-1); }

void menu_text_typing_set(bool typing) {
    // A frame that ends after the menu closed must not leave the gate shut.
    g_menu.text_typing.store(typing && g_menu.open.load());
}
bool menu_text_typing() { return g_menu.text_typing.load(); }
bool menu_last_input_from_gamepad() { return menu_input_last_from_gamepad(); }
void menu_page_used_back_set() { g_menu.page_used_back.store(true); }
bool menu_page_used_back_take() { return g_menu.page_used_back.exchange(false); }

void menu_restart_flag_set(uint32_t flag) { g_menu.restart_flags.fetch_or(flag); }

bool menu_restart_notice_take(char* out, size_t size) {
    uint32_t flags = g_menu.restart_flags.exchange(0);
    if (flags == 0 || size == 0) return false;
    // The prefix and all four names with their separators take 84 bytes; flags 0b0101 give
    // "Applies after restart: Skip intro, Language".
    char text[512] = "Applies after restart: ";
    bool first = true;
    for (uint32_t i = 0; i < 4; i++) {
        if (!(flags & (1u << i))) continue;
        if (!first) strcat(text, ", ");
        strcat(text, kRestartNames[i]);
        first = false;
    }
    // The bound is the smaller of size - 1 and 255, which leaves room for the terminator: size 20
    // allows 19 bytes.
    size_t limit = size - 1 < kRestartNoticeMax ? size - 1 : kRestartNoticeMax;
    size_t n = utf8_cut_length(text, limit);
    memcpy(out, text, n);
    out[n] = 0;
    return true;
}

float menu_pixel_density() { return g_menu.pixel_density.load(); }

bool menu_window_in_play() { return g_menu.window_in_play.load(); }

void menu_fullscreen_request() { g_menu.fullscreen_pending.store(true); }

void menu_window_sync(uint32_t window_id) {
    MenuState& m = g_menu;
    float density = plat_window_pixel_density(window_id);
    // A density of 0 or below is stored as 1.0, so positions scaled by it stay usable.
    m.pixel_density.store(density > 0 ? density : 1.0f);
    m.window_in_play.store(plat_window_in_play(window_id));
    bool want = m.open.load() || kbd_overlay_typing();
    // The platform call runs only when the wanted state changes, not on every pass.
    if (!m.text_input_known || want != m.text_input_on) {
        plat_text_input_set(want);
        m.text_input_on = want;
        m.text_input_known = true;
    }
    // The renderer applied the setting when it made the window; only a
    // change asked for since then is applied here.
    if (m.fullscreen_pending.exchange(false)) plat_window_set_fullscreen(window_id, g_settings.fullscreen != 0);
}

void menu_reset() {
    // menu_set_open returns early when the menu is already closed, so close_osk is set again
    // below; the queued input is emptied only after the overlay's request has ended.
    menu_set_open(false);
    kbd_overlay_reset();
    g_menu.close_osk.store(true);
    menu_input_drop();
}
RESET_HOOK(menu_reset, 17);
