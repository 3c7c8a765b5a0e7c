/*
 * Draws the touch controls into the foreground draw list from the shared g_touchpad state. Each
 * row of touchpad_controls is placed by touchpad_control_place and drawn as a dark disc with a
 * ring. The stick row shows a knob pushed by the stick axes, and the menu and hide rows draw
 * icons. Every other row draws its label, lit while its bit in the buttons mask is set.
 */
#include "menu/ui/touchpad_draw.h"

#include <imgui.h>

#include <cfloat>
#include <cstring>

#include "menu/menu.h"
#include "menu/touch_controls.h"
#include "services/input/host_input.h"

namespace {

constexpr ImU32 kDark = IM_COL32(20, 20, 20, 70);
constexpr ImU32 kRing = IM_COL32(255, 255, 255, 120);
constexpr ImU32 kMark = IM_COL32(255, 255, 255, 200);
constexpr ImU32 kHeld = IM_COL32(255, 255, 255, 110);
constexpr ImU32 kKnobRest = IM_COL32(255, 255, 255, 60);

void disc(ImDrawList* dl, ImVec2 c, float r, ImU32 fill, int segments, float line) {
    dl->AddCircleFilled(c, r, fill, segments);
    dl->AddCircle(c, r, kRing, segments, line);
}

}  // namespace

void touchpad_draw(float w, float h) {
    TouchpadState& s = g_touchpad;
    if (!touchpad_visible(s, input_pad_connected()) || menu_captures_input()) return;
    ImDrawList* dl = ImGui::GetForegroundDrawList();
    ImFont* font = ImGui::GetFont();
    // The line width is 0.3% of the height, but at least 2: h = 1080 gives 3.24.
    float line = 0.003f * h > 2.0f ? 0.003f * h : 2.0f;
    bool hidden = s.hidden.load() != 0;
    uint64_t buttons = s.buttons.load();
    // While hidden, the loop starts at TOUCHPAD_HIDE, so rows with lower indices are not drawn.
    for (int row = hidden ? TOUCHPAD_HIDE : 0; row < TOUCHPAD_ROWS; row++) {
        float x, y, r;
        touchpad_control_place(row, w, h, &x, &y, &r);
        ImVec2 c(x, y);
        const TouchpadControl& ctl = touchpad_controls[row];
        if (row == TOUCHPAD_STICK) {
            disc(dl, c, r, kDark, 48, line);
            int32_t sx = s.stick_x.load(), sy = s.stick_y.load();
            // Full deflection (32767) moves the knob 0.6 r from the centre, so sx = 16384 moves it
            // about 0.3 r right. y is negated, so a positive sy moves the knob up.
            ImVec2 knob(x + (float)sx / 32767.0f * 0.6f * r, y - (float)sy / 32767.0f * 0.6f * r);
            // The knob is lit while either axis is nonzero.
            dl->AddCircleFilled(knob, 0.45f * r, sx != 0 || sy != 0 ? kHeld : kKnobRest, 32);
        } else if (row == TOUCHPAD_MENU) {
            disc(dl, c, r, kDark, 32, line);
            // Three bars, at -0.3 r, 0 and +0.3 r from the centre.
            for (int bar = -1; bar <= 1; bar++) {
                float by = y + (float)bar * 0.3f * r;
                dl->AddLine(ImVec2(x - 0.45f * r, by), ImVec2(x + 0.45f * r, by), kMark, line);
            }
        } else if (row == TOUCHPAD_HIDE) {
            disc(dl, c, r, kDark, 32, line);
            dl->AddRect(ImVec2(x - r / 2, y - 0.275f * r), ImVec2(x + r / 2, y + 0.275f * r), kMark, 0.2f * r, 0,
                        line);
            // The slash is drawn only while the controls are hidden.
            if (hidden) dl->AddLine(ImVec2(x - r / 2, y + r / 2), ImVec2(x + r / 2, y - r / 2), kMark, line);
        } else {
            disc(dl, c, r, ((buttons >> ctl.bit) & 1) ? kHeld : kDark, 32, line);
            // Single-character labels are drawn at size r, longer ones at 0.8 r, then centred on
            // the disc.
            float size = strlen(ctl.label) == 1 ? r : 0.8f * r;
            ImVec2 t = font->CalcTextSizeA(size, FLT_MAX, 0.0f, ctl.label);
            dl->AddText(font, size, ImVec2(x - t.x / 2, y - t.y / 2), kMark, ctl.label);
        }
    }
}
