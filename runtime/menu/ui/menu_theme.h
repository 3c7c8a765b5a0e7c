// The menu's two themes (the settings key "theme": 0 Default, 1 NES; any
// other value reads Default) and the style the menu draws with.
#pragma once

#include <imgui.h>

#include <cstdint>

enum MenuThemeColor : int {
    THEME_WINDOW_BG, THEME_CHILD_BG, THEME_POPUP_BG, THEME_TEXT, THEME_TEXT_DISABLED, THEME_FRAME_BG, THEME_BUTTON,
    THEME_TAB, THEME_HIGHLIGHT, THEME_ACTIVE_HIGHLIGHT, THEME_PRESSED, THEME_TAB_SELECTED, THEME_TAB_FOCUSED,
    THEME_SEPARATOR, THEME_HEADER_TEXT, THEME_ACCENT, THEME_SLIDER_GRAB, THEME_COLOR_COUNT
};

struct MenuTheme {
    ImVec4 colors[THEME_COLOR_COUNT];
    float window_border;
    float frame_border;
    float row_border;  // thickness of a row's border
    float pixel_size;  // above 0: the pixel look
    uint8_t border_is_text;
};

extern const MenuTheme kMenuThemes[2];

// The theme the settings name.
int menu_theme_id();
const MenuTheme& menu_theme();

// The accent colour with the given alpha (0-255), packed.
ImU32 theme_accent_color(int alpha);
// The header-text colour, packed.
ImU32 theme_text_color();
float theme_row_border();
float theme_pixel_size();
// Rows have square corners.
constexpr float theme_row_rounding() { return 0.0f; }

// The menu's base style for a theme: the library's dark style with the
// menu's paddings, spacings, square corners, the theme's borders and colours.
void menu_style_for_theme(ImGuiStyle* style, const MenuTheme& theme);

// A box with stepped corners (the pixel look): fill, an optional inner
// shade along the right and bottom edges (0: none), and a border of the
// given thickness (rounded to whole pixels, at least 1).
void menu_pixel_box(ImDrawList* dl, ImVec2 min, ImVec2 max, ImU32 fill, ImU32 border, float thickness, ImU32 inner);
