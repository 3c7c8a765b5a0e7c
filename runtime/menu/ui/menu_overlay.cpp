#include "menu/ui/menu_overlay.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "automation/busy_label.h"
#include "automation/intro_skip.h"
#include "config/settings.h"
#include "diag/log.h"
#include "game/game_facts.h"
#include "menu/kbd_overlay.h"
#include "menu/menu.h"
#include "menu/menu_input.h"
#include "config/utf8_cut.h"
#include "menu/notice.h"
#include "menu/play_stats.h"
#include "menu/text_field.h"
#include "menu/touch_controls.h"
#include "menu/ui/busy_dots.h"
#include "menu/ui/menu_mods_shots.h"
#include "menu/ui/menu_clipboard.h"
#include "menu/ui/menu_fonts.h"
#include "menu/ui/menu_pages.h"
#include "menu/ui/menu_rows.h"
#include "menu/ui/menu_theme.h"
#include "menu/ui/osk_window.h"
#include "menu/ui/touchpad_draw.h"
#include "menu/ui/ui_compat.h"
#include "menu/ui/ui_vk.h"
#include "mods/update_check.h"
#include "nvn/vulkan/present/framegen_decide.h"
#include "nvn/vulkan/vk_boot.h"
#include "platform/env_settings.h"
#include "platform/plat.h"
#include "services/input/host_input.h"
#include "services/input/pad_script.h"

namespace {

constexpr const char* kProductName = "corvale";
constexpr const char* kCreditLine = "An open runtime for the game you own";
constexpr const char* kSupportLine = "Problems? The log file tells what happened.";

enum NoticeShow : int { NOTICE_NONE, NOTICE_SHOWN, NOTICE_HELD };

// A press on the touch screen while the menu is open: once it has moved far
// enough it scrolls the window it began over instead of pressing an item.
struct TouchDrag {
    bool tracking = false;
    bool dragging = false;
    ImVec2 start, last;
    ImGuiID target = 0;  // the window it scrolls, 0 none
};

// The drawing thread's own state.
struct OverlayState {
    ImGuiContext* ctx = nullptr;
    float build_scale = 1.0f;
    MenuFonts fonts = {};
    ImFont* large = nullptr;  // the large-font slot the pages use
    ImGuiStyle base;
    int theme = -1;
    float scale = -1.0f;
    uint64_t prev_ns = 0;
    float fg_ratio = 1.0f;
    uint64_t fg_checked = 0, fg_generated = 0, fg_ns = 0;
    uint64_t working_set = 0, working_set_ns = 0;
    bool from_touch = false;
    TouchDrag drag;
    bool popup_at_start = false;  // a popup was open when the frame began
    float tab_widths = 0;  // the tab bar's width of the previous frame
    bool built = false;
    int notice = NOTICE_NONE;
    // The keyboard overlay.
    bool kbd_shown = false;
    uint32_t kbd_request = 0;
    bool kbd_prev_gamepad = false;
    bool kbd_cursor_end = false;  // the field's cursor goes after its text when it is next active
    char kbd_buf[KBD_TEXT_SIZE] = "";
    char kbd_display[16] = "";
    // The menu window of the last frame.
    bool window_drawn = false;
    ImVec2 window_min, window_max;
    int64_t menu_at = -2;  // QUINTREL_MENU_AT, -2 before it was read, -1 none
};
OverlayState g_ov;

ImU32 rgba(int r, int g, int b, int a) { return IM_COL32(r, g, b, a); }

void context_create(float h) {
    OverlayState& o = g_ov;
    IMGUI_CHECKVERSION();
    o.ctx = ImGui::CreateContext();
    ImGui::SetCurrentContext(o.ctx);
    ui_compat_context_setup();
    ui_compat_clipboard(menu_clipboard_text, menu_clipboard_set);
    o.build_scale = menu_font_build_scale(h);
    menu_fonts_build(o.build_scale, &o.fonts);
    o.base = ImGui::GetStyle();
    ui_vk_init();
}

// The style for the theme and scale, rebuilt only when either moved.
void style_update(float e) {
    OverlayState& o = g_ov;
    int theme = menu_theme_id();
    if (theme != o.theme) {
        menu_style_for_theme(&o.base, kMenuThemes[theme]);
        o.theme = theme;
    } else if (!(fabsf(e - o.scale) > 0.01f)) {
        return;
    }
    ImGuiStyle& s = ImGui::GetStyle();
    s = o.base;
    s.ScaleAllSizes(e);
    o.scale = e;
}

void feed_input() {
    MenuInputEvent* events = nullptr;
    size_t n = menu_input_take(&events);
    ui_compat_feed(events, n, &g_ov.from_touch);
    free(events);
}

void text_centred(ImDrawList* dl, ImFont* font, float size, float cx, float y, ImU32 col, const char* text) {
    ImVec2 sz = font->CalcTextSizeA(size, 1e9f, 0, text);
    dl->AddText(font, size, ImVec2(cx - sz.x / 2, y), col, text);
}

void busy_screen(float w, float h, float fraction, const char* text) {
    ImDrawList* dl = ImGui::GetBackgroundDrawList();
    dl->AddRectFilled(ImVec2(0, 0), ImVec2(w, h), rgba(12, 12, 12, 255));
    float d = fminf(0.6f * w / 120.0f, 0.5f * h / 144.0f);
    if (ImTextureID dots = busy_dots_picture(d)) {
        ImVec2 a((w - 120 * d) / 2, 0.06f * h);
        dl->AddImage(dots, a, ImVec2(a.x + 120 * d, a.y + 144 * d));
    }
    ImFont* font = ImGui::GetFont();
    float fs = ImGui::GetFontSize();
    float title = 2.6f * fs, credit = 1.3f * fs, progress = 1.2f * fs;
    float y = 0.06f * h + 144 * d + 0.035f * h;
    text_centred(dl, font, title, w / 2, y, rgba(193, 156, 0, 255), kProductName);
    y += title + 0.25f * title;
    text_centred(dl, font, credit, w / 2, y, rgba(220, 220, 220, 255), kCreditLine);
    y += credit + 0.25f * credit + 0.03f * h;
    char line[320];
    menu_progress_line(line, sizeof line, fraction, text && text[0] ? text : "Starting the game");
    // Centred as if the bar were full, so that it does not move as it fills.
    float bar = font->CalcTextSizeA(progress, 1e9f, 0, "[####################] 100%  ").x;
    float all = font->CalcTextSizeA(progress, 1e9f, 0, line).x;
    float rest = all - font->CalcTextSizeA(progress, 1e9f, 0, line, line + 27).x;
    dl->AddText(font, progress, ImVec2(w / 2 - (bar + rest) / 2, y), rgba(58, 150, 221, 255), line);
    text_centred(dl, font, fs, w / 2, h - 0.03f * h - fs, rgba(193, 156, 0, 255), kSupportLine);
}

}  // namespace

void menu_progress_line(char* out, size_t size, float fraction, const char* text) {
    int p = (int)lroundf(fraction * 100.0f);
    p = p < 0 ? 0 : p > 100 ? 100 : p;
    int n = (p * 103) >> 9;
    snprintf(out, size, "[%.*s%.*s] %3d%%  %s", n, "####################", 20 - n, "--------------------", p, text);
}

namespace {

void fps_box(float w, float e) {
    OverlayState& o = g_ov;
    uint64_t now = plat_now_ns();
    if (now - o.fg_ns >= 500000000ull) {
        uint64_t checked = framegen_checked(), generated = framegen_generated();
        uint64_t dc = checked - o.fg_checked, dg = generated - o.fg_generated;
        o.fg_ratio = dc > 0 ? 1.0f + (float)dg / (float)dc : 1.0f;
        o.fg_checked = checked;
        o.fg_generated = generated;
        o.fg_ns = now;
    }
    ImGui::SetNextWindowPos(ImVec2(w - 16 * e, 16 * e), ImGuiCond_Always, ImVec2(1, 0));
    ImGui::SetNextWindowBgAlpha(0.5f);
    ImGuiWindowFlags f = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoScrollbar |
                         ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_AlwaysAutoResize |
                         ImGuiWindowFlags_NoMouseInputs | ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav;
    ImGui::Begin("##fps", nullptr, f);
    if (g_settings.show_fps) {
        float fps = ImGui::GetIO().Framerate;
        if (o.fg_ratio > 1.05f)
            ImGui::Text("%.0f fps (%.0f with frame generation)", fps, fps * o.fg_ratio);
        else
            ImGui::Text("%.0f fps", fps);
    }
    if (g_settings.show_memory) {
        if (o.working_set_ns == 0 || now - o.working_set_ns >= 1000000000ull) {
            uint64_t unused;
            o.working_set = plat_working_set(&unused);
            o.working_set_ns = now;
        }
        ImGui::Text("%llu MB", (unsigned long long)(o.working_set >> 20));
    }
    ImGui::End();
}

// The release's version in a box in the bottom right corner while the game
// is on its way through intro and title.
void version_badge(float w, float h) {
    float v = h / 1080.0f;
    ImVec2 a(w - 412 * v, h - 69 * v), b(w - 44 * v, h - 14 * v);
    ImDrawList* dl = ImGui::GetForegroundDrawList();
    dl->AddRectFilled(a, b, rgba(0, 0, 0, 178), 14 * v);
    char text[32];
    snprintf(text, sizeof text, "Ver. %s", kReleaseVersion + 1);  // without its "v"
    ImFont* font = ImGui::GetIO().Fonts->Fonts[0];
    float size = 29 * v;
    ImVec2 sz = font->CalcTextSizeA(size, 1e9f, 0, text);
    ImVec4 clip(a.x, a.y, b.x, b.y);
    dl->AddText(font, size, ImVec2((a.x + b.x - sz.x) / 2, (a.y + b.y - sz.y) / 2), rgba(255, 255, 255, 255), text,
                nullptr, 0, &clip);
}

const char* const kNoticeWords[] = {"", "shown", "held back: the menu is open"};

// The notice's state, logged when it changes; true when it is to be drawn.
bool notice_state(bool open, char* text, size_t size) {
    OverlayState& o = g_ov;
    bool showing = notice_current(text, size);
    int now = !showing ? NOTICE_NONE : open ? NOTICE_HELD : NOTICE_SHOWN;
    if (now != o.notice) {
        const char* word = now != NOTICE_NONE        ? kNoticeWords[now]
                           : o.notice == NOTICE_HELD ? "ended while the menu was open"
                                                     : "ended";
        rt_log("[notice] %s (%.1f s)\n", word, notice_now_seconds());
        o.notice = now;
    }
    return now == NOTICE_SHOWN;
}

void notice_window(float w, float h, float e, const char* text) {
    float m = g_settings.menu_scale > 0.1f ? g_settings.menu_scale : 1.0f;
    float k = e / m;
    ImGuiStyle& s = ImGui::GetStyle();
    ImVec2 pad(s.WindowPadding.x / m, s.WindowPadding.y / m);
    float wrap = fminf(0.8f * w, 1100 * k) - 2 * pad.x;
    ImVec2 size = ImGui::GetFont()->CalcTextSizeA(ImGui::GetFontSize() / m, 1e9f, wrap, text);
    ImGui::SetNextWindowPos(ImVec2(w / 2, h - 120 * k), ImGuiCond_Always, ImVec2(0.5f, 1.0f));
    ImGui::SetNextWindowSize(ImVec2(size.x + 2 * pad.x + 1, size.y + 2 * pad.y));
    ImGui::SetNextWindowBgAlpha(0.85f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, pad);
    ImGuiWindowFlags f = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoScrollbar |
                         ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
                         ImGuiWindowFlags_NoMouseInputs | ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav;
    ImGui::Begin("##notice", nullptr, f);
    ImGui::SetWindowFontScale(1.0f / m);
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + wrap);
    ImGui::TextUnformatted(text);
    ImGui::PopTextWrapPos();
    ImGui::End();
    ImGui::PopStyleVar();
}

// ---- The keyboard overlay ----

// The field opens with the cursor after its text and nothing selected (the
// library may select it all when the focus comes from code): what the
// player types is added to the request's text, never typed over it.
void kbd_cursor_place(ImGuiInputTextCallbackData* d) {
    if (d->EventFlag != ImGuiInputTextFlags_CallbackAlways || !g_ov.kbd_cursor_end) return;
    d->CursorPos = d->SelectionStart = d->SelectionEnd = d->BufTextLen;
    g_ov.kbd_cursor_end = false;
}

int kbd_filter_text(ImGuiInputTextCallbackData* d) {
    if (d->EventFlag == ImGuiInputTextFlags_CallbackCharFilter) return kbd_char_accepted(d->EventChar) ? 0 : 1;
    kbd_cursor_place(d);
    return 0;
}

int kbd_filter_course_id(ImGuiInputTextCallbackData* d) {
    kbd_cursor_place(d);
    if (d->EventFlag == ImGuiInputTextFlags_CallbackCharFilter) {
        ImWchar c = d->EventChar;
        if (c >= 'a' && c <= 'z') c = (ImWchar)(c - 'a' + 'A');
        if (c >= 128 || !strchr("0123456789BCDFGHJKLMNPQRSTVWXY", (int)c) || c == 0) return 1;
        d->EventChar = c;
        return 0;
    }
    if (d->EventFlag == ImGuiInputTextFlags_CallbackEdit) {
        char id[KBD_COURSE_ID_LENGTH + 1], shown[16];
        course_id_normalize(d->Buf, id);
        course_id_display(id, shown);
        if (strcmp(shown, d->Buf) != 0) {
            d->DeleteChars(0, d->BufTextLen);
            d->InsertChars(0, shown);
        }
        d->CursorPos = d->SelectionStart = d->SelectionEnd = d->BufTextLen;
    }
    return 0;
}

// The byte length of text cut before its (max + 1)-th character.
size_t cut_characters(const char* text, int max) {
    int chars = 0;
    size_t i = 0;
    for (; text[i]; i++) {
        if (((uint8_t)text[i] & 0xC0) == 0x80) continue;
        if (chars == max) break;
        chars++;
    }
    return i;
}

// The overlay's text typed on the key grid: a positive answer enters it, a
// negative one cancels.
void kbd_grid(const KbdOverlayView& v, bool first_frame, float e, ImFont* font) {
    OverlayState& o = g_ov;
    osk_set_course_id(v.course_id);
    int32_t result = osk_keys(o.kbd_buf, (int)sizeof o.kbd_buf, v.max_length, first_frame, e, font, true);
    osk_set_course_id(false);
    if (strcmp(o.kbd_buf, v.text) != 0) kbd_overlay_set_text(v.request, o.kbd_buf);
    if (result != 0) kbd_overlay_answer(result > 0);
}

void kbd_window(float w, float h, float e) {
    OverlayState& o = g_ov;
    KbdOverlayView v;
    if (!kbd_overlay_view(&v)) {
        o.kbd_shown = false;
        return;
    }
    bool gamepad = menu_last_input_from_gamepad();
    bool focus = !o.kbd_shown || v.request != o.kbd_request || gamepad != o.kbd_prev_gamepad;
    if (focus) {
        // The field shows this request's text, not what it held before.
        ui_compat_text_entry_end();
        memcpy(o.kbd_buf, v.text, sizeof o.kbd_buf);
        course_id_display(v.text, o.kbd_display);
    }
    o.kbd_shown = true;
    o.kbd_request = v.request;
    o.kbd_prev_gamepad = gamepad;

    ImGui::GetBackgroundDrawList()->AddRectFilled(ImVec2(0, 0), ImVec2(w, h), rgba(0, 0, 0, 120));
    ImGui::SetNextWindowPos(ImVec2(w / 2, h / 2), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowSize(ImVec2(fminf(0.9f * w, 1100 * e), 0));
    ImGuiWindowFlags f = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                         ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse |
                         ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings;
    ImGui::Begin("##kbd", nullptr, f);
    ImFont* large = o.fonts.system_large ? o.fonts.system_large : ImGui::GetFont();
    ImGui::PushFont(large);
    const char* header = v.header[0] ? v.header : v.max_length < 33 ? "Enter your name" : "Enter text";
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(theme_accent_color(255)));
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(header);
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
    ImGui::PopFont();
    if (gamepad) {
        kbd_grid(v, focus, e, large);
        ImGui::End();
        return;
    }
    ImGui::PushFont(large);
    if (focus) {
        ImGui::SetKeyboardFocusHere();
        o.kbd_cursor_end = true;
    }
    ImGui::SetNextItemWidth(-1);
    if (v.course_id) {
        ImGui::InputText("##name", o.kbd_display, sizeof o.kbd_display,
                         ImGuiInputTextFlags_CallbackCharFilter | ImGuiInputTextFlags_CallbackEdit |
                             ImGuiInputTextFlags_CallbackAlways,
                         kbd_filter_course_id);
        char id[KBD_COURSE_ID_LENGTH + 1];
        course_id_normalize(o.kbd_display, id);
        if (strcmp(id, v.text) != 0) kbd_overlay_set_text(v.request, id);
    } else {
        size_t size = (size_t)v.max_length * 4 + 1;
        if (size > sizeof o.kbd_buf) size = sizeof o.kbd_buf;
        ImGui::InputText("##name", o.kbd_buf, size,
                         ImGuiInputTextFlags_CallbackCharFilter | ImGuiInputTextFlags_CallbackAlways, kbd_filter_text);
        o.kbd_buf[cut_characters(o.kbd_buf, v.max_length)] = 0;
        if (strcmp(o.kbd_buf, v.text) != 0) kbd_overlay_set_text(v.request, o.kbd_buf);
    }
    ImGui::PopFont();
    char count[32];
    snprintf(count, sizeof count, "%d / %d", utf8_chars(v.course_id ? v.text : o.kbd_buf), v.max_length);
    const char* const labels[2] = {"Enter", "Esc"};
    const char* const actions[2] = {"Confirm", "Cancel"};
    osk_hint_bar(labels, actions, 2, count);
    ImGui::End();
}

// ---- The menu window ----

void close_cross(ImDrawList* dl, ImVec2 a, float m, ImU32 col, float thick) {
    float in = 0.3f * m;
    dl->AddLine(ImVec2(a.x + in, a.y + in), ImVec2(a.x + m - in, a.y + m - in), col, thick);
    dl->AddLine(ImVec2(a.x + m - in, a.y + in), ImVec2(a.x + in, a.y + m - in), col, thick);
}

const char* const kCrossGlyph[7] = {"11...11", "111.111", ".11111.", "..111..", ".11111.", "111.111", "11...11"};

// The close button on the title line; true when it was clicked.
bool close_button(float e) {
    bool touch = g_ov.from_touch;
    float m = (touch ? 64.0f : 44.0f) * e;
    ImGuiStyle& s = ImGui::GetStyle();
    ImGui::SameLine(ImGui::GetWindowWidth() - s.WindowPadding.x - m);
    ImGui::PushStyleColor(ImGuiCol_NavHighlight, ImVec4(0, 0, 0, 0));
    bool clicked = ImGui::InvisibleButton("##close", ImVec2(m, m));
    ImGui::PopStyleColor();
    bool lit = ImGui::IsItemHovered() || ImGui::IsItemFocused();
    ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    if (theme_pixel_size() > 0) {
        if (lit)
            menu_pixel_box(dl, a, b, rgba(231, 110, 85, 255), rgba(255, 255, 255, 255), 3 * e, rgba(140, 32, 34, 255));
        else
            menu_pixel_box(dl, a, b, rgba(33, 37, 41, 255), rgba(173, 175, 188, 255), 3 * e, rgba(21, 24, 27, 255));
        float px = roundf(m / 12.0f);
        if (px < 1) px = 1;
        float x0 = a.x + (m - 7 * px) / 2, y0 = a.y + (m - 7 * px) / 2;
        for (int r = 0; r < 7; r++)
            for (int c = 0; c < 7; c++)
                if (kCrossGlyph[r][c] == '1')
                    dl->AddRectFilled(ImVec2(x0 + c * px, y0 + r * px), ImVec2(x0 + (c + 1) * px, y0 + (r + 1) * px),
                                      rgba(255, 255, 255, 255));
    } else if (lit) {
        dl->AddRectFilled(a, b, rgba(255, 255, 255, 20), 8 * e);
        close_cross(dl, a, m, theme_accent_color(255), 4.5f * e);
    } else {
        close_cross(dl, a, m, rgba(220, 216, 205, 255), 3.6f * e);
    }
    return clicked;
}

// The finger scrolls the page it pressed on once it has moved more than
// 14 E up or down: the press then no longer belongs to the item under it.
void touch_drag(float e) {
    TouchDrag& d = g_ov.drag;
    const ImGuiIO& io = ImGui::GetIO();
    if (!g_ov.from_touch || !io.MouseDown[0]) {
        d = TouchDrag{};
        return;
    }
    ImVec2 p = io.MousePos;
    if (!d.tracking) {
        d.tracking = true;
        d.start = d.last = p;
        d.target = ui_compat_scroll_target();
        return;
    }
    if (!d.dragging && fabsf(p.y - d.start.y) > 14 * e) {
        d.dragging = true;
        ui_compat_clear_active();
    }
    if (d.dragging && d.target) ui_compat_scroll_by(d.target, p.y - d.last.y);
    d.last = p;
}

// The display darkened under the menu. The Default theme's window is
// opaque: only the display around it is darkened (less to blend). The NES
// window's stepped corners show what is under them: all of it (o null).
void darken(float w, float h, const OverlayState* o) {
    ImDrawList* dl = ImGui::GetBackgroundDrawList();
    ImU32 dark = rgba(0, 0, 0, 110);
    if (!o) {
        dl->AddRectFilled(ImVec2(0, 0), ImVec2(w, h), dark);
        return;
    }
    ImVec2 a = o->window_min, b = o->window_max;
    dl->AddRectFilled(ImVec2(0, 0), ImVec2(w, a.y), dark);
    dl->AddRectFilled(ImVec2(0, b.y), ImVec2(w, h), dark);
    dl->AddRectFilled(ImVec2(0, a.y), ImVec2(a.x, b.y), dark);
    dl->AddRectFilled(ImVec2(b.x, a.y), ImVec2(w, b.y), dark);
}

void menu_window(float w, float h, float e) {
    OverlayState& o = g_ov;
    ImGuiStyle& s = ImGui::GetStyle();
    bool nes = theme_pixel_size() > 0;
    float height = fminf(h - 36 * e, 1400 * e);
    float width = fminf(0.96f * w, fmaxf(24 * e + 2 * s.WindowPadding.x + o.tab_widths, 1.6f * height));
    ImGui::SetNextWindowPos(ImVec2(w / 2, h / 2), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowSize(ImVec2(width, height));
    float scrollbar = s.ScrollbarSize;
    if (o.from_touch) s.ScrollbarSize = 34 * e;
    int colors = 0, vars = 0;
    if (nes) {
        ImGui::PushStyleColor(ImGuiCol_WindowBg, ImVec4(0, 0, 0, 0));
        ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
        colors++;
        vars++;
    }
    ImGuiWindowFlags f = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                         ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings;
    ImGui::Begin("##menu", nullptr, f);
    o.window_min = ImGui::GetWindowPos();
    o.window_max = ImVec2(o.window_min.x + ImGui::GetWindowWidth(), o.window_min.y + ImGui::GetWindowHeight());
    o.window_drawn = true;
    darken(w, h, nes ? nullptr : &o);
    if (nes) {
        // Over the whole window: the window's own clip leaves its edges out.
        ImDrawList* dl = ImGui::GetWindowDrawList();
        dl->PushClipRect(o.window_min, o.window_max, false);
        menu_pixel_box(dl, o.window_min, o.window_max,
                       ImGui::ColorConvertFloat4ToU32(menu_theme().colors[THEME_WINDOW_BG]), rgba(255, 255, 255, 255),
                       4 * e, 0);
        dl->PopClipRect();
    }
    ImFont* normal = nes ? o.fonts.pixel_normal : o.fonts.menu_normal;
    o.large = nes ? o.fonts.pixel_large : o.fonts.menu_large;
    ImGui::PushFont(normal);
    ImGui::PushFont(o.large);
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(theme_accent_color(255)));
    ImGui::TextUnformatted("Settings");
    ImGui::PopStyleColor();
    ImGui::PopFont();
    bool closed = close_button(e);

    // The library's own Back closes a plain popup as the frame starts: a
    // popup open at the end of the last frame took this Back too.
    bool popup_before = o.popup_at_start || ui_compat_popup_open();
    bool entry_before = ui_compat_text_entry_active();
    menu_rows_set_touch(o.from_touch);
    o.tab_widths = menu_draw_pages(e, o.from_touch);
    // Back closes the menu unless a popup or a text entry took it, or the
    // menu's window does not have the focus.
    bool back = ui_compat_pressed(MENU_KEY_GAMEPAD_FACE_RIGHT) || ui_compat_pressed(MENU_KEY_ESCAPE);
    bool page_back = menu_page_used_back_take();
    if (back && !page_back && !popup_before && !entry_before && !ui_compat_text_entry_active() &&
        ui_compat_window_focused("##menu"))
        closed = true;

    ImGui::PopFont();
    o.large = o.fonts.system_large;
    ImGui::End();
    ImGui::PopStyleVar(vars);
    ImGui::PopStyleColor(colors);
    s.ScrollbarSize = scrollbar;
    if (closed) menu_close();
}

}  // namespace

float menu_ui_scale(float w, float h, float menu_scale) {
    float e = fminf(w / 1100.0f, 0.8f * powf(h / 1080.0f, 0.75f)) * menu_scale;
    return e > 0.3f ? e : 0.3f;
}

float menu_font_build_scale(float h) {
    float b = h / 1080.0f;
    return b < 1.0f ? 1.0f : b > 2.0f ? 2.0f : b;
}

ImDrawData* menu_frame_build(uint32_t width, uint32_t height) {
    OverlayState& o = g_ov;
    if (o.menu_at == -2) {
        const char* at = env_get("QUINTREL_MENU_AT");
        o.menu_at = at ? atoll(at) : -1;
    }
    if (o.menu_at >= 0 && vk_frame_number() + 1 == (uint64_t)o.menu_at) menu_force_open();

    bool open = menu_is_open();
    bool typing = kbd_overlay_typing();
    if (!open) o.drag = TouchDrag{};  // a press that outlived the menu drags nothing
    float busy_fraction = 0;
    const char* busy_text = nullptr;
    bool busy = automation_busy_label(&busy_fraction, &busy_text);
    // Play time counts while the player sees the game and plays it.
    playtime_update(menu_window_in_play() && !open && !typing && !busy);
    history_update(qarn_game_style());
    character_time_update(qarn_character());
    update_check_switch_step(plat_now_ns());  // a switch another writer held up
    o.built = false;
    o.window_drawn = false;
    char notice[NOTICE_TEXT_MAX + 1];
    bool notice_up = notice_current(notice, sizeof notice);
    bool touchpad = touchpad_visible(input_pad_connected());
    bool badge = g_settings.show_ravove_version && skipsel_title_phase();
    if (!busy) busy_dots_release();  // kept only while the busy screen shows
    if (!open) mods_shots_release();  // up to 32 pictures, kept only while the menu is open
    if (!open && !typing && !g_settings.show_fps && !g_settings.show_memory && !busy && !badge && !touchpad &&
        !notice_up) {
        if (o.ctx) {
            menu_input_drop();
            if (o.notice != NOTICE_NONE) notice_state(false, notice, sizeof notice);
        }
        return nullptr;
    }
    float w = (float)width, h = (float)height;
    if (!o.ctx) context_create(h);
    ImGui::SetCurrentContext(o.ctx);
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(w, h);
    io.DisplayFramebufferScale = ImVec2(1, 1);
    uint64_t now = plat_now_ns();
    double dt = o.prev_ns ? (double)(now - o.prev_ns) / 1e9 : 0;
    // A scripted run counts its input in frames: the GUI's clock (key repeats
    // on held buttons, double clicks) follows frames too, or a slow machine
    // would turn a button held for one frame into several steps.
    io.DeltaTime = dt > 0 && o.prev_ns && !pad_script_active() ? (float)dt : 1.0f / 60.0f;
    o.prev_ns = now;
    feed_input();

    float e = menu_ui_scale(w, h, g_settings.menu_scale);
    style_update(e);
    io.FontGlobalScale = e / o.build_scale;
    o.popup_at_start = ui_compat_popup_open();
    ImGui::NewFrame();

    if (busy) busy_screen(w, h, busy_fraction, busy_text);
    if (g_settings.show_fps || g_settings.show_memory) fps_box(w, e);
    if (badge) version_badge(w, h);
    if (!open && !typing) touchpad_draw(w, h);
    bool show_notice = notice_state(open, notice, sizeof notice);
    if (open) {
        touch_drag(e);
        menu_window(w, h, e);
    } else if (show_notice) {
        notice_window(w, h, e, notice);
    }
    if (menu_is_open()) osk_window(o.large, e);
    if (typing) kbd_window(w, h, e);
    // Nothing takes input any more: nothing stays held for the next opening.
    if (!menu_is_open() && !kbd_overlay_typing()) ui_compat_release_all();

    ImGui::Render();
    o.built = true;
    menu_text_typing_set(menu_is_open() && ui_compat_text_entry_active());
    // A field being edited may paste with the GUI's own keys (Ctrl+V,
    // Shift+Insert): while one of their modifiers is held the main loop reads
    // the clipboard, so the text is there when the second key comes. Not on
    // every pass: each reading is a round trip to the clipboard's owner.
    if (ui_compat_text_entry_active() && (io.KeyCtrl || io.KeyShift)) menu_clipboard_refresh();
    return ImGui::GetDrawData();
}

void menu_frame(const VkOverlayTarget& t) {
    if (ImDrawData* dd = menu_frame_build(t.width, t.height)) ui_vk_render(dd, t);
}

void menu_record_last_frame(const VkOverlayTarget& t) {
    if (g_ov.built) ui_vk_record_again(t);
}

bool menu_window_rect(ImVec2* min, ImVec2* max) {
    *min = g_ov.window_min;
    *max = g_ov.window_max;
    return g_ov.window_drawn;
}

ImGuiContext* menu_gui_context() { return g_ov.ctx; }
