// Menu frames for tests without a GPU: a frame built through the overlay with
// the row dump (QUINTREL_MENU_DUMP) read back, and window events sent through
// the menu's filter (keys, wheel, clicks on a row).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "menu/menu.h"
#include "menu/menu_input.h"
#include "menu/ui/menu_overlay.h"
#include "platform/plat_input.h"

struct Row {
    std::string page, label, value;
    int changed = 0, enabled = 0, focused = 0;
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// One frame; the rows it drew, by label (a repeated label: "<label>#2").
// One frame's log.
inline std::string frame_log(uint32_t width = 1280, uint32_t height = 720) {
    testing::internal::CaptureStderr();
    menu_frame_build(width, height);
    return testing::internal::GetCapturedStderr();
}

// The description the dump shows for the row under the cursor ("" none).
inline std::string description_of(const std::string& log, const std::string& label) {
    std::string key = " | " + label + " | ";
    for (size_t at = 0; (at = log.find("[menu] desc ", at)) != std::string::npos; at++) {
        size_t end = log.find('\n', at), k = log.find(key, at);
        if (k != std::string::npos && k < end) return log.substr(k + key.size(), end - k - key.size());
    }
    return "";
}

inline std::map<std::string, Row> frame(uint32_t width = 1280, uint32_t height = 720) {
    std::string log = frame_log(width, height);
    std::map<std::string, Row> rows;
    size_t at = 0;
    while ((at = log.find("[menu] row ", at)) != std::string::npos) {
        size_t end = log.find('\n', at);
        std::string line = log.substr(at + 11, end - at - 11);
        at = end;
        Row r;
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
        sscanf(parts[3].c_str(), "changed=%d enabled=%d focused=%d rect=%f,%f,%f,%f", &r.changed, &r.enabled,
               &r.focused, &r.x0, &r.y0, &r.x1, &r.y1);
        // A label seen before in this frame (the keyboard's list after the
        // controller's) gets "#2".
        rows[rows.count(r.label) ? r.label + "#2" : r.label] = r;
    }
    return rows;
}

inline void key(uint32_t scancode) {
    PlatEvent e{};
    e.type = PLAT_EVENT_KEY_DOWN;
    e.key.scancode = scancode;
    e.key.down = true;
    menu_handle_sdl_event(e);
    e.type = PLAT_EVENT_KEY_UP;
    e.key.down = false;
    menu_handle_sdl_event(e);
}

// Turns the wheel over the page until the row is well inside the window
// (pages keep their scroll from earlier tests of this process).
inline Row in_view(Row r) {
    std::string label = r.label;
    for (int i = 0; i < 60 && (r.y0 < 100 || r.y1 > 640); i++) {
        PlatEvent e{};
        e.type = PLAT_EVENT_MOUSE_MOTION;
        e.motion = {1, 0, 640, 360, 0, 0};
        menu_handle_sdl_event(e);
        e = PlatEvent{};
        e.type = PLAT_EVENT_MOUSE_WHEEL;
        e.wheel = {1, 0, r.y0 < 100 ? 1.0f : -1.0f};
        menu_handle_sdl_event(e);
        auto rows = frame();
        if (rows.count(label)) r = rows[label];
    }
    EXPECT_TRUE(r.y0 >= 100 && r.y1 <= 640) << label << " stays out of view";
    return r;
}

// A click (button 1 left, 3 right) on the middle of a row: press, a frame,
// release, a frame.
inline std::map<std::string, Row> click(Row r, uint8_t button = 1) {
    r = in_view(r);
    PlatEvent e{};
    e.type = PLAT_EVENT_MOUSE_MOTION;
    e.motion = {1, 0, (r.x0 + r.x1) / 2, (r.y0 + r.y1) / 2, 0, 0};
    menu_handle_sdl_event(e);
    e = PlatEvent{};
    e.type = PLAT_EVENT_MOUSE_BUTTON_DOWN;
    e.button = {1, button, true, 1, (r.x0 + r.x1) / 2, (r.y0 + r.y1) / 2};
    menu_handle_sdl_event(e);
    frame();
    e.type = PLAT_EVENT_MOUSE_BUTTON_UP;
    e.button.down = false;
    menu_handle_sdl_event(e);
    return frame();
}

// Opens the menu on the tab with the id, as QUINTREL_MENU_TAB does.
inline void menu_open_on_tab(int tab) {
    setenv("QUINTREL_MENU_TAB", std::to_string(tab).c_str(), 1);
    menu_force_open();
    unsetenv("QUINTREL_MENU_TAB");
}
