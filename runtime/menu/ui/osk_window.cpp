/*
 * Draws the on-screen keyboard over the shared pending record g_osk. osk_text_field draws an
 * editable field, and when osk_should_open agrees it hands the field's buffer to osk_open. While
 * the record is open, osk_window shows a centred modal each frame, runs one frame of the osk_keys
 * grid, and passes any nonzero result to osk_finish. On a later draw of the field, osk_field_take
 * returning 1 marks the field changed. osk_keys applies typed characters, deletes, grid presses
 * and the bottom-row keys through osk_type and osk_delete, then draws the hint bar and the
 * character count. File-scope g_st keeps the case, the course-ID mode and whether this window
 * switched keyboard navigation off.
 */
#include "menu/ui/osk_window.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/settings.h"
#include "diag/log.h"
#include "menu/menu.h"
#include "menu/text_field.h"
#include "menu/ui/menu_rows.h"
#include "menu/ui/menu_theme.h"
#include "menu/ui/ui_compat.h"
#include "platform/env_settings.h"
#include "services/input/host_input.h"
#include "services/input/input_bindings.h"

namespace {

// Each row holds exactly kColumns characters. Key index r * kColumns + c addresses them, so the 40
// character keys take indices 0-39 and the bottom row's enum starts at 40.
const char* const kUpperRows[4] = {"ABCDEFGHIJ", "KLMNOPQRST", "UVWXYZ-.'!", "0123456789"};
// Same layout as kUpperRows; only the letters differ, so the case key changes letters alone.
const char* const kLowerRows[4] = {"abcdefghij", "klmnopqrst", "uvwxyz-.'!", "0123456789"};
constexpr int kColumns = 10;

// The bottom row's keys after the character rows.
enum BottomKey : int { KEY_CASE = 40, KEY_SPACE, KEY_DELETE, KEY_CANCEL, KEY_OK, KEY_NONE = -1 };

struct OskState {
    // 1 selects kUpperRows. It is reset from upper_initial on each first frame and forced to 1
    // every frame in course-ID mode.
    uint8_t upper = 1;
    uint8_t course_id = 0;
    uint8_t nav_keyboard_off = 0;  // the window switched keyboard navigation off
    int dump = -1;                 // QUINTREL_MENU_DUMP, -1 before it was read
};
OskState g_st;

// Reads the environment on the first call only and caches 0 or 1, so setting the variable later
// changes nothing.
bool dumping() {
    if (g_st.dump < 0) g_st.dump = env_get("QUINTREL_MENU_DUMP") ? 1 : 0;
    return g_st.dump == 1;
}

void dump_item(const char* page, const char* label, const char* value, bool enabled, bool focused) {
    if (!dumping()) return;
    // Uses the last submitted item's rectangle, so this must run right after the widget it
    // describes.
    ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    rt_log("[menu] row %s | %s | %s | changed=0 enabled=%d focused=%d rect=%.0f,%.0f,%.0f,%.0f\n", page, label, value,
           enabled ? 1 : 0, focused ? 1 : 0, (double)a.x, (double)a.y, (double)b.x, (double)b.y);
}

// One key of the grid; true when pressed. focus_key takes the navigation
// cursor for the key with that index.
bool key(int index, const char* label, float width, float height, bool enabled, int focus_key) {
    // The index scopes the label's ID, so a key's ID depends on its grid position as well as its
    // text.
    ImGui::PushID(index);
    ImGui::BeginDisabled(!enabled);
    bool pressed = ImGui::Button(label, ImVec2(width, height));
    ImGui::EndDisabled();
    // Focus is taken only by an enabled key whose index matches focus_key, which osk_keys sets on
    // the first frame alone.
    if (enabled && index == focus_key) ui_compat_focus_last_item(false);
    dump_item("osk", label, "", enabled, ImGui::IsItemFocused());
    ImGui::PopID();
    return pressed && enabled;
}

// Indexed by position: 0 is the fallback, 1 and 2 are chosen by the prompts setting or the
// detected pad family, and 3 is used for non-gamepad input.
const OskPromptLabels kPromptLabels[] = {
    {"A", "B", "+"},                  // Nintendo
    {"A", "B", "Menu"},               // Xbox
    {"Cross", "Circle", "Options"},   // PlayStation
    {"Enter", "Esc", "Enter"},        // keyboard
};

}  // namespace

OskPromptLabels osk_prompt_labels(bool gamepad) {
    if (!gamepad) return kPromptLabels[3];
    int style = g_settings.prompts;
    // Styles 2 and 3 force the second and third sets. Style 0 follows input_prompt_family(); style
    // 1 and any other value fall through to the first set, as does style 0 with a family other
    // than the two checked.
    if (style == 2) return kPromptLabels[1];
    if (style == 3) return kPromptLabels[2];
    if (style == 0 && input_prompt_family() == PROMPT_XBOX) return kPromptLabels[1];
    if (style == 0 && input_prompt_family() == PROMPT_PLAYSTATION) return kPromptLabels[2];
    return kPromptLabels[0];
}

void osk_hint_bar(const char* const* labels, const char* const* actions, int count, const char* right) {
    // The pill height h is 1.45 font sizes and ty centres text inside it. For example, f = 20
    // gives h = 29 and ty = y + 4 + 4.5.
    float f = ImGui::GetFontSize(), h = 1.45f * f;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    ImVec2 at = ImGui::GetCursorScreenPos();
    float y = at.y + 0.2f * f, x = at.x + 0.1f * f, ty = y + (h - f) / 2;
    for (int i = 0; i < count; i++) {
        // menu_hint_draw returns the x where its pill ended; the next pill starts 1.4 font sizes
        // further on.
        float end = menu_hint_draw(dl, x, y, labels[i], actions[i]);
        if (dumping())
            rt_log("[menu] row hint | %s | %s | changed=0 enabled=1 focused=0 rect=%.0f,%.0f,%.0f,%.0f\n", labels[i],
                   actions[i], (double)x, (double)y, (double)(x + ImGui::CalcTextSize(labels[i]).x + 0.9f * f),
                   (double)(y + h));
        x = end + 1.4f * f;
    }
    if (right && right[0]) {
        // Right-aligned against the content region's right edge, minus 0.1 font sizes of margin.
        float rx = at.x + ImGui::GetContentRegionAvail().x - 0.1f * f - ImGui::CalcTextSize(right).x;
        dl->AddText(ImVec2(rx, ty), theme_text_color(), right);
        if (dumping()) rt_log("[menu] row hint | right | %s | changed=0 enabled=1 focused=0 rect=0,0,0,0\n", right);
    }
    // Drawing straight into the draw list does not move the cursor, so this dummy reserves the
    // bar's height (h plus 0.4 font sizes) in the layout.
    ImGui::Dummy(ImVec2(ImGui::GetContentRegionAvail().x, 0.4f * f + h));
}

void osk_set_course_id(bool on) { g_st.course_id = on ? 1 : 0; }

int32_t osk_keys(char* text, int capacity, int maximum, bool first_frame, float scale, ImFont* font,
                 bool upper_initial) {
    OskState& s = g_st;
    bool cid = s.course_id != 0;
    // The case resets only on the first frame, so the player's toggle lasts for the rest of this
    // keyboard. Course-ID mode then overrides it every frame.
    if (first_frame) s.upper = upper_initial ? 1 : 0;
    if (cid) s.upper = 1;
    int limit = osk_limit(capacity, maximum);
    ImGuiIO& io = ImGui::GetIO();
    // The pad's Back deletes here: the navigation must not take it too.
    ui_compat_claim_cancel();

    for (int i = 0; i < io.InputQueueCharacters.Size; i++)
        osk_type(text, capacity, limit, io.InputQueueCharacters[i], cid);
    // Emptying the queue after typing keeps any other widget from receiving the same characters
    // this frame.
    io.InputQueueCharacters.resize(0);
    // Backspace repeats while held. The pad's right face button deletes once per press, because
    // ui_compat_pressed does not count repeats.
    if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Backspace), true) ||
        ui_compat_pressed(MENU_KEY_GAMEPAD_FACE_RIGHT))
        osk_delete(text);
    // Enter, Escape and Start are read before the grid is drawn but only acted on at the end,
    // after the grid's own presses.
    bool enter = ui_compat_pressed(MENU_KEY_ENTER) || ui_compat_pressed(MENU_KEY_KEYPAD_ENTER);
    bool escape = ui_compat_pressed(MENU_KEY_ESCAPE);
    bool start = ui_compat_pressed(MENU_KEY_GAMEPAD_START);

    if (font) ImGui::PushFont(font);
    char shown[OSK_TEXT_SIZE];
    // In course-ID mode the text is shown through course_id_display. Otherwise it is copied,
    // truncated to OSK_TEXT_SIZE. The trailing underscore stands for the cursor.
    if (cid)
        course_id_display(text, shown);
    else
        snprintf(shown, sizeof shown, "%s", text);
    ImGui::Text("%s_", shown);
    if (font) ImGui::PopFont();

    // The first enabled key takes the cursor when the grid opens.
    int focus_key = KEY_NONE;
    // Always scans kUpperRows; in course-ID mode the grid is upper case anyway.
    for (int i = 0; first_frame && i < 4 * kColumns && focus_key == KEY_NONE; i++)
        if (osk_key_enabled(kUpperRows[i / kColumns][i % kColumns], cid)) focus_key = i;

    // Keys are squares of 70 pixels times scale, and SameLine places them the style's horizontal
    // spacing apart.
    float side = 70 * scale, gap = ImGui::GetStyle().ItemSpacing.x;
    const char* const* rows = s.upper ? kUpperRows : kLowerRows;
    for (int r = 0; r < 4; r++)
        for (int c = 0; c < kColumns; c++) {
            char ch = rows[r][c];
            char label[2] = {ch, 0};
            if (c > 0) ImGui::SameLine();
            if (key(r * kColumns + c, label, side, side, osk_key_enabled(ch, cid), focus_key))
                osk_type(text, capacity, limit, (uint8_t)ch, cid);
        }
    // The wide keys span two or three key widths, including the gaps between them. With scale 1
    // and a gap of 8, two = 148 and three = 226.
    float two = 2 * side + gap, three = 3 * side + 2 * gap;
    // The label names the case the key switches to.
    if (key(KEY_CASE, s.upper ? "abc" : "ABC", two, side, osk_key_enabled(OSK_KEY_CASE, cid), focus_key))
        s.upper = s.upper ? 0 : 1;
    ImGui::SameLine();
    if (key(KEY_SPACE, "Space", three, side, osk_key_enabled(OSK_KEY_SPACE, cid), focus_key))
        osk_type(text, capacity, limit, ' ', cid);
    ImGui::SameLine();
    // Delete, Cancel and OK are always enabled, so they also work in course-ID mode.
    if (key(KEY_DELETE, "Delete", two, side, true, focus_key)) osk_delete(text);
    ImGui::SameLine();
    bool cancel = key(KEY_CANCEL, "Cancel", two, side, true, focus_key);
    ImGui::SameLine();
    bool ok = key(KEY_OK, "OK", two, side, true, focus_key);

    // The prompt labels follow whichever device gave the last input.
    OskPromptLabels p = osk_prompt_labels(menu_last_input_from_gamepad());
    const char* const labels[3] = {p.confirm, p.cancel, p.accept};
    const char* const actions[3] = {"Type", "Delete", "OK"};
    char count[32];
    // Shows the length from utf8_chars against the limit, for example "12 / 20".
    snprintf(count, sizeof count, "%d / %d", utf8_chars(text), limit);
    osk_hint_bar(labels, actions, 3, count);

    // The on-screen OK and Cancel are checked first, then Start, Escape and Enter. OK pressed in
    // the same frame as Escape gives 1.
    if (ok) return 1;
    if (cancel) return -1;
    if (start) return 1;
    if (escape) return -1;
    if (enter) return 1;
    return 0;
}

void osk_window(ImFont* font, float scale) {
    OskPending& k = g_osk;
    OskState& s = g_st;
    // The close request is taken before the open check, so it is consumed even while no keyboard
    // is shown.
    bool close = osk_take_close_request();
    if (!k.open.load()) return;
    ImGuiIO& io = ImGui::GetIO();
    if (!ImGui::IsPopupOpen("##osk")) {
        ImGui::OpenPopup("##osk");
        // Marks the first frame so that osk_keys sets the case and the initial focus.
        k.first_frame = 1;
        // Keyboard navigation would take Enter, Escape and the arrows from
        // the grid's own keys.
        if (io.ConfigFlags & ImGuiConfigFlags_NavEnableKeyboard) {
            // nav_keyboard_off is set only when this window cleared the flag, so only then is the
            // flag put back.
            io.ConfigFlags &= ~ImGuiConfigFlags_NavEnableKeyboard;
            s.nav_keyboard_off = 1;
        }
    }
    ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x / 2, io.DisplaySize.y / 2), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    // The width is the smaller of 90% of the display and 1100 times scale: a 1920-wide display at
    // scale 1 gets 1100. A height of 0 with AlwaysAutoResize fits the content.
    ImGui::SetNextWindowSize(ImVec2(fminf(0.9f * io.DisplaySize.x, 1100 * scale), 0));
    ImGuiWindowFlags f = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                         ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse |
                         ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings;
    int32_t result = -1;  // a modal that cannot be shown cancels
    if (ImGui::BeginPopupModal("##osk", nullptr, f)) {
        if (font) ImGui::PushFont(font);
        ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(0.93f, 0.76f, 0.33f, 1.0f));
        ImGui::TextUnformatted(k.title);
        ImGui::PopStyleColor();
        if (font) ImGui::PopFont();
        // With a close request, osk_keys is skipped and result stays -1, so the popup closes and
        // finishes as cancelled.
        if (!close) {
            // The maximum is capacity - 1, which leaves a byte for the terminator.
            result = osk_keys(k.text, k.capacity, k.capacity - 1, k.first_frame != 0, scale, font, true);
            k.first_frame = 0;
        }
        if (result != 0) ImGui::CloseCurrentPopup();
        ImGui::EndPopup();
    }
    // Only a finished keyboard reaches osk_finish. Keyboard navigation is restored afterwards, as
    // it was before the window opened.
    if (result == 0) return;
    osk_finish(k, result, (uint64_t)ImGui::GetFrameCount());
    if (s.nav_keyboard_off) {
        io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
        s.nav_keyboard_off = 0;
    }
}

bool osk_text_field(const char* id, char* text, size_t size, int flags, const char* hint, const char* title) {
    // A zero-size buffer returns before any ID is pushed, so no PopID is owed.
    if (size == 0) return false;
    ImGui::PushID(id);
    ImGuiInputTextFlags tf = ImGuiInputTextFlags_None;
    if (flags & OSK_READ_ONLY) tf |= ImGuiInputTextFlags_ReadOnly;
    if (flags & OSK_UPPER) tf |= ImGuiInputTextFlags_CharsUppercase;
    if (flags & OSK_MASKED) tf |= ImGuiInputTextFlags_Password;
    ImGui::SetNextItemWidth(-1);
    bool changed = ImGui::InputTextWithHint("##field", hint ? hint : "", text, size, tf);
    // Captured right after the input widget, because later calls change which item is last.
    uint32_t field = ui_compat_last_item_id();
    bool editing = ImGui::IsItemActive();

    bool scroll = false;
    // osk_focus_call decides whether the field takes the navigation cursor, keyboard edit focus,
    // or a scroll to centre.
    OskFocusAction action = osk_focus_call(id, text, flags, editing, &scroll);
    if (action == OSK_FOCUS_CURSOR) ui_compat_focus_last_item(false);
    if (action == OSK_FOCUS_EDIT) ImGui::SetKeyboardFocusHere(-1);
    if (scroll) ImGui::SetScrollHereY(0.5f);

    int taken = osk_field_take(g_osk, field, text, size, (uint64_t)ImGui::GetFrameCount());
    // A return of 1 marks the field changed; other values leave changed as it was.
    if (taken == 1) changed = true;

    // The gamepad's activate button on a field with the cursor does not
    // start an edit in this library version: it is taken here.
    bool nav_activated = ImGui::IsItemFocused() && ui_compat_pressed(MENU_KEY_GAMEPAD_FACE_DOWN);
    bool activated = ImGui::IsItemActivated();
    bool mouse = false;
    // Any of the three mouse buttons counts. activated && mouse separates a click from a keyboard
    // or navigation activation.
    for (int b = 0; b < 3; b++) mouse = mouse || ImGui::IsMouseClicked(b);
    OskActivation a = {menu_last_input_from_gamepad(), nav_activated, activated, activated && mouse};
    // Masked fields log "***" instead of their text.
    dump_item("field", id, flags & OSK_MASKED ? "***" : text, !(flags & OSK_READ_ONLY), ImGui::IsItemFocused());
    ImGui::PopID();
    if (!osk_should_open(g_osk, a, flags)) return changed;
    // An edit in progress is ended first so the field rereads its buffer. This frame then reports
    // no change.
    if (editing) ui_compat_text_entry_end();
    osk_open(g_osk, field, text, size, flags, title, hint);
    return false;
}
