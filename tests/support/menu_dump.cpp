/*
 * Drives the menu without a GPU: a frame is built with its standard error captured, or taken from
 * a source set by menu_dump_source_set, and its "[menu] row" lines are parsed into rows keyed by
 * label. Input helpers send press-and-release pairs of window events through
 * menu_handle_sdl_event. Clicks and wheel turns aim at a row's rectangle from the last parsed
 * frame, so the caller passes a row taken from a recent frame.
 */
#include "menu_dump.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "menu/menu.h"
#include "menu/menu_input.h"
#include "menu/ui/menu_overlay.h"
#include "platform/plat_input.h"

MenuRows menu_dump_parse(const std::string& log, bool last_wins) {
    MenuRows rows;
    size_t at = 0;
    // A line whose text after the prefix does not split on " | " into exactly four parts is
    // skipped.
    while ((at = log.find("[menu] row ", at)) != std::string::npos) {
        size_t end = log.find('\n', at);
        if (end == std::string::npos) end = log.size();
        // 11 is the length of "[menu] row "; a last line without a newline runs to the end of the
        // log.
        std::string line = log.substr(at + 11, end - at - 11);
        at = end;
        MenuRow r;
        std::vector<std::string> parts;
        size_t p = 0, q;
        while ((q = line.find(" | ", p)) != std::string::npos) {
            parts.push_back(line.substr(p, q - p));
            p = q + 3;
        }
        parts.push_back(line.substr(p));
        if (parts.size() != 4) continue;
        r.page = parts[0];
        r.label = parts[1];
        r.value = parts[2];
        // Fields the tail does not match keep their zero defaults.
        sscanf(parts[3].c_str(), "changed=%d enabled=%d focused=%d rect=%f,%f,%f,%f", &r.changed, &r.enabled,
               &r.focused, &r.x0, &r.y0, &r.x1, &r.y1);
        // Without last_wins, every repeat of a label lands on label + "#2", so a third line
        // replaces the second; with last_wins each repeat replaces the earlier row.
        rows[!last_wins && rows.count(r.label) ? r.label + "#2" : r.label] = r;
    }
    return rows;
}

namespace {
MenuDumpSource g_source = nullptr;
}

void menu_dump_source_set(MenuDumpSource source) { g_source = source; }

std::string menu_dump_log(uint32_t width, uint32_t height) {
    if (g_source) return g_source(width, height);
    testing::internal::CaptureStderr();
    menu_frame_build(width, height);
    return testing::internal::GetCapturedStderr();
}

MenuRows menu_dump_frame(uint32_t width, uint32_t height) { return menu_dump_parse(menu_dump_log(width, height), false); }

std::string menu_dump_description(const std::string& log, const std::string& label) {
    std::string key = " | " + label + " | ";
    // Each "[menu] desc " line is checked only up to its own newline, so a key in a later line
    // does not count for this one.
    for (size_t at = 0; (at = log.find("[menu] desc ", at)) != std::string::npos; at++) {
        size_t end = log.find('\n', at), k = log.find(key, at);
        if (k != std::string::npos && k < end) return log.substr(k + key.size(), end - k - key.size());
    }
    return "";
}

void menu_dump_open_on_tab(int tab) {
    // The variable is set only for this open and removed after, so later opens do not see it.
    setenv("QUINTREL_MENU_TAB", std::to_string(tab).c_str(), 1);
    menu_force_open();
    unsetenv("QUINTREL_MENU_TAB");
}

void menu_dump_key(uint32_t scancode) {
    PlatEvent e{};
    e.type = PLAT_EVENT_KEY_DOWN;
    e.key.scancode = scancode;
    e.key.down = true;
    menu_handle_sdl_event(e);
    e.type = PLAT_EVENT_KEY_UP;
    e.key.down = false;
    menu_handle_sdl_event(e);
}

void menu_dump_pad(uint8_t button) {
    PlatEvent e{};
    e.type = PLAT_EVENT_GAMEPAD_BUTTON_DOWN;
    e.jbutton = {1, button, true};
    menu_handle_sdl_event(e);
    e.type = PLAT_EVENT_GAMEPAD_BUTTON_UP;
    e.jbutton.down = false;
    menu_handle_sdl_event(e);
}

void menu_dump_type(const char* text) {
    for (const char* c = text; *c; c++) {
        PlatEvent e{};
        e.type = PLAT_EVENT_TEXT_INPUT;
        e.text.text[0] = *c;
        menu_handle_sdl_event(e);
    }
}

MenuRow menu_dump_in_view(MenuRow r) {
    std::string label = r.label;
    // At most 60 turns; a row above 100 scrolls with +1 and one below 640 with -1. The pointer is
    // moved over the row's column first so the wheel turns that page.
    for (int i = 0; i < 60 && (r.y0 < 100 || r.y1 > 640); i++) {
        PlatEvent e{};
        e.type = PLAT_EVENT_MOUSE_MOTION;
        e.motion = {1, 0, (r.x0 + r.x1) / 2, 360, 0, 0};
        menu_handle_sdl_event(e);
        e = PlatEvent{};
        e.type = PLAT_EVENT_MOUSE_WHEEL;
        e.wheel = {1, 0, r.y0 < 100 ? 1.0f : -1.0f};
        menu_handle_sdl_event(e);
        MenuRows rows = menu_dump_frame();
        // When the label is not drawn in a frame, the rectangle last seen is kept.
        if (rows.count(label)) r = rows[label];
    }
    EXPECT_TRUE(r.y0 >= 100 && r.y1 <= 640) << label << " stays out of view";
    return r;
}

MenuRows menu_dump_click(MenuRow r, uint8_t button, bool into_view) {
    if (into_view) r = menu_dump_in_view(r);
    PlatEvent e{};
    e.type = PLAT_EVENT_MOUSE_MOTION;
    e.motion = {1, 0, (r.x0 + r.x1) / 2, (r.y0 + r.y1) / 2, 0, 0};
    menu_handle_sdl_event(e);
    e = PlatEvent{};
    e.type = PLAT_EVENT_MOUSE_BUTTON_DOWN;
    e.button = {1, button, true, 1, (r.x0 + r.x1) / 2, (r.y0 + r.y1) / 2};
    menu_handle_sdl_event(e);
    // A frame between press and release, so the press is seen before the release.
    menu_dump_frame();
    e.type = PLAT_EVENT_MOUSE_BUTTON_UP;
    e.button.down = false;
    menu_handle_sdl_event(e);
    return menu_dump_frame();
}
