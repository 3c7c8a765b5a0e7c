/*
 * Holds the menu's two theme tables, chooses one from g_settings.theme, and turns it into packed
 * colours and an ImGui style. packed_color converts a theme's colours to ImU32 the first time that
 * theme is asked for and keeps them in static tables, so the accent and text colours are lookups.
 * menu_style_for_theme rebuilds a whole ImGuiStyle, starting from the library's dark style.
 * menu_pixel_box builds a stepped-corner box from filled rectangles.
 */
#include "menu/ui/menu_theme.h"

#include "config/settings.h"
#include "menu/ui/ui_compat.h"

// Each entry lists the colours in MenuThemeColor order, then window_border, frame_border,
// row_border, pixel_size and border_is_text. Default has pixel_size 0 (no pixel look); NES has 4
// and uses the text colour for borders.
const MenuTheme kMenuThemes[2] = {
    // Default
    {{
         {0.047f, 0.047f, 0.047f, 1}, {0.047f, 0.047f, 0.047f, 1}, {0.047f, 0.047f, 0.047f, 1}, {0.8f, 0.8f, 0.8f, 1},
         {0.463f, 0.463f, 0.463f, 1}, {0.125f, 0.125f, 0.125f, 1}, {0.227f, 0.588f, 0.867f, 1},
         {0.125f, 0.125f, 0.125f, 1}, {0.42f, 0.691f, 0.9f, 1}, {0.34f, 0.64f, 0.885f, 1}, {0.17f, 0.441f, 0.65f, 1},
         {0.227f, 0.588f, 0.867f, 1}, {0.2f, 0.2f, 0.2f, 1}, {0.533f, 0.09f, 0.596f, 1}, {0.463f, 0.463f, 0.463f, 1},
         {0.227f, 0.588f, 0.867f, 1}, {0.17f, 0.441f, 0.65f, 1},
     },
     2, 0, 1, 0, 0},
    // NES
    {{
         {0.129f, 0.145f, 0.161f, 1}, {0.078f, 0.09f, 0.102f, 1}, {0.129f, 0.145f, 0.161f, 1}, {1, 1, 1, 1},
         {0.678f, 0.686f, 0.737f, 1}, {0.078f, 0.09f, 0.102f, 1}, {0.231f, 0.251f, 0.271f, 1},
         {0.231f, 0.251f, 0.271f, 1}, {0.125f, 0.612f, 0.933f, 1}, {0.063f, 0.553f, 0.878f, 1}, {0, 0.42f, 0.702f, 1},
         {0.29f, 0.647f, 0.18f, 1}, {0.125f, 0.612f, 0.933f, 1}, {0.678f, 0.686f, 0.737f, 1},
         {0.678f, 0.686f, 0.737f, 1}, {1, 1, 1, 1}, {0.678f, 0.686f, 0.737f, 1},
     },
     4, 4, 3, 4, 1},
};

// Only the value 1 selects NES; any other value reads as Default.
int menu_theme_id() { return g_settings.theme == 1 ? 1 : 0; }
const MenuTheme& menu_theme() { return kMenuThemes[menu_theme_id()]; }

// A theme colour packed, converted once (the pages ask for the accent colour
// hundreds of times a frame).
static ImU32 packed_color(int color) {
    // One table per theme, filled on first use. Switching themes fills the other table once, and
    // neither is refilled because the themes are constants.
    static ImU32 table[2][THEME_COLOR_COUNT];
    static bool made[2];
    int id = menu_theme_id();
    if (!made[id]) {
        for (int i = 0; i < THEME_COLOR_COUNT; i++) table[id][i] = ImGui::ColorConvertFloat4ToU32(kMenuThemes[id].colors[i]);
        made[id] = true;
    }
    return table[id][color];
}

ImU32 theme_accent_color(int alpha) {
    // Alpha is clamped to 0–255 (300 becomes 255, -5 becomes 0) and replaces the accent's own
    // alpha.
    ImU32 a = (ImU32)(alpha < 0 ? 0 : alpha > 255 ? 255 : alpha);
    return (packed_color(THEME_ACCENT) & ~IM_COL32_A_MASK) | (a << IM_COL32_A_SHIFT);
}

ImU32 theme_text_color() { return packed_color(THEME_HEADER_TEXT); }
float theme_row_border() { return menu_theme().row_border; }
float theme_pixel_size() { return menu_theme().pixel_size; }

void menu_style_for_theme(ImGuiStyle* style, const MenuTheme& t) {
    ImGuiStyle& s = *style;
    // Resetting to a fresh style first keeps no setting from a previously applied theme.
    s = ImGuiStyle();
    ImGui::StyleColorsDark(&s);
    s.WindowPadding = ImVec2(28, 24);
    s.FramePadding = ImVec2(14, 8);
    s.ItemSpacing = ImVec2(14, 12);
    s.ScrollbarSize = 18;
    s.WindowRounding = s.ChildRounding = s.PopupRounding = s.FrameRounding = 0;
    s.ScrollbarRounding = s.GrabRounding = s.TabRounding = 0;
    s.WindowBorderSize = t.window_border;
    s.FrameBorderSize = t.frame_border;
    const ImVec4* c = t.colors;
    ImVec4* o = s.Colors;
    o[ImGuiCol_Text] = c[THEME_TEXT];
    o[ImGuiCol_TextDisabled] = c[THEME_TEXT_DISABLED];
    o[ImGuiCol_WindowBg] = o[ImGuiCol_TitleBg] = o[ImGuiCol_TitleBgActive] = c[THEME_WINDOW_BG];
    // A child whose background is the opaque window background it lies on
    // would fill its area again with the same colour: the page's children
    // cover most of the window, so that is left out.
    const ImVec4 &child = c[THEME_CHILD_BG], &window = c[THEME_WINDOW_BG];
    // The match must be exact and the window fully opaque; only then is the child's alpha set to
    // 0.
    bool unseen = child.x == window.x && child.y == window.y && child.z == window.z && child.w == window.w &&
                  window.w >= 1.0f;
    o[ImGuiCol_ChildBg] = unseen ? ImVec4(child.x, child.y, child.z, 0) : child;
    o[ImGuiCol_PopupBg] = c[THEME_POPUP_BG];
    o[ImGuiCol_Border] = t.border_is_text ? c[THEME_TEXT] : c[THEME_ACCENT];
    o[ImGuiCol_FrameBg] = c[THEME_FRAME_BG];
    o[ImGuiCol_FrameBgHovered] = c[THEME_HIGHLIGHT];
    o[ImGuiCol_FrameBgActive] = c[THEME_ACTIVE_HIGHLIGHT];
    o[ImGuiCol_Button] = c[THEME_BUTTON];
    o[ImGuiCol_ButtonHovered] = c[THEME_HIGHLIGHT];
    o[ImGuiCol_ButtonActive] = c[THEME_PRESSED];
    o[ImGuiCol_Header] = c[THEME_HIGHLIGHT];
    o[ImGuiCol_HeaderHovered] = c[THEME_ACTIVE_HIGHLIGHT];
    o[ImGuiCol_HeaderActive] = c[THEME_PRESSED];
    o[ImGuiCol_Separator] = c[THEME_SEPARATOR];
    o[ImGuiCol_CheckMark] = o[ImGuiCol_SliderGrabActive] = o[ImGuiCol_NavHighlight] = c[THEME_ACCENT];
    o[ImGuiCol_SliderGrab] = c[THEME_SLIDER_GRAB];
    // The veil behind a modal popup darkens the menu (the library's own is a
    // light grey that washes the dark menu out).
    o[ImGuiCol_ModalWindowDimBg] = ImVec4(0, 0, 0, 0.5f);
    ui_compat_tab_colors(&s, c[THEME_TAB], c[THEME_HIGHLIGHT], c[THEME_TAB_SELECTED], c[THEME_ACCENT]);
}

// Coordinates and thickness are rounded to whole pixels, with thickness at least 1. Two
// overlapping fills form a cross that leaves a notch at each corner, and the border's edges plus
// four corner squares step inward around it. For example, with t = 2 and a box from (10,10) to
// (50,30), the fills are (14,12)-(46,28) and (12,14)-(48,26). The lambda skips empty rectangles,
// so a box under 4t across draws only what fits.
void menu_pixel_box(ImDrawList* dl, ImVec2 a, ImVec2 b, ImU32 fill, ImU32 border, float thickness, ImU32 inner) {
    float t = (float)(int)(thickness > 1 ? thickness + 0.5f : 1.0f);
    float x0 = (float)(int)(a.x + 0.5f), y0 = (float)(int)(a.y + 0.5f);
    float x1 = (float)(int)(b.x + 0.5f), y1 = (float)(int)(b.y + 0.5f);
    auto rect = [dl](float ax, float ay, float bx, float by, ImU32 c) {
        if (bx > ax && by > ay) dl->AddRectFilled(ImVec2(ax, ay), ImVec2(bx, by), c);
    };
    rect(x0 + 2 * t, y0 + t, x1 - 2 * t, y1 - t, fill);
    rect(x0 + t, y0 + 2 * t, x1 - t, y1 - 2 * t, fill);
    if (inner) {
        rect(x0 + t, y1 - 2 * t, x1 - t, y1 - t, inner);
        rect(x1 - 2 * t, y0 + 2 * t, x1 - t, y1 - t, inner);
    }
    rect(x0 + t, y0, x1 - t, y0 + t, border);
    rect(x0 + t, y1 - t, x1 - t, y1, border);
    rect(x0, y0 + t, x0 + t, y1 - t, border);
    rect(x1 - t, y0 + t, x1, y1 - t, border);
    rect(x0 + t, y0 + t, x0 + 2 * t, y0 + 2 * t, border);
    rect(x1 - 2 * t, y0 + t, x1 - t, y0 + 2 * t, border);
    rect(x0 + t, y1 - 2 * t, x0 + 2 * t, y1 - t, border);
    rect(x1 - 2 * t, y1 - 2 * t, x1 - t, y1 - t, border);
}
