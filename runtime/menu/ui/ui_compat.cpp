#include "menu/ui/ui_compat.h"

#include <imgui_internal.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

struct CompatState {
    MenuInputEvent* pending = nullptr;  // held back for the next frame
    size_t pending_count = 0;
    float gamepad[MENU_KEY_COUNT] = {};  // held gamepad keys and amounts
    bool pressed[MENU_KEY_COUNT] = {};
    bool cancel_claimed = false;  // by ui_compat_claim_cancel, for the next feed
};
CompatState g_compat;

bool is_gamepad(int32_t key) { return key >= MENU_KEY_GAMEPAD_START && key <= MENU_KEY_GAMEPAD_LSTICK_DOWN; }
bool is_keyboard(int32_t key) { return key > MENU_KEY_NONE && key < MENU_KEY_GAMEPAD_START; }

// Where the library's key map points: KeysDown is indexed by the menu's keys.
const struct {
    ImGuiKey lib;
    MenuKey key;
} kKeyMap[] = {
    {ImGuiKey_Tab, MENU_KEY_TAB},         {ImGuiKey_LeftArrow, MENU_KEY_LEFT_ARROW},
    {ImGuiKey_RightArrow, MENU_KEY_RIGHT_ARROW}, {ImGuiKey_UpArrow, MENU_KEY_UP_ARROW},
    {ImGuiKey_DownArrow, MENU_KEY_DOWN_ARROW},   {ImGuiKey_PageUp, MENU_KEY_PAGE_UP},
    {ImGuiKey_PageDown, MENU_KEY_PAGE_DOWN},     {ImGuiKey_Home, MENU_KEY_HOME},
    {ImGuiKey_End, MENU_KEY_END},               {ImGuiKey_Delete, MENU_KEY_DELETE},
    {ImGuiKey_Backspace, MENU_KEY_BACKSPACE},   {ImGuiKey_Space, MENU_KEY_SPACE},
    {ImGuiKey_Enter, MENU_KEY_ENTER},           {ImGuiKey_Escape, MENU_KEY_ESCAPE},
    {ImGuiKey_KeyPadEnter, MENU_KEY_KEYPAD_ENTER}, {ImGuiKey_A, MENU_KEY_A},
    {ImGuiKey_C, MENU_KEY_C},                   {ImGuiKey_V, MENU_KEY_V},
    {ImGuiKey_X, MENU_KEY_X},                   {ImGuiKey_Z, MENU_KEY_Z},
};

// The gamepad's keys as navigation inputs (the left stick moves like the d-pad).
const struct {
    ImGuiNavInput nav;
    MenuKey a, b;
} kNavMap[] = {
    {ImGuiNavInput_Activate, MENU_KEY_GAMEPAD_FACE_DOWN, MENU_KEY_NONE},
    {ImGuiNavInput_Cancel, MENU_KEY_GAMEPAD_FACE_RIGHT, MENU_KEY_NONE},
    {ImGuiNavInput_Input, MENU_KEY_GAMEPAD_FACE_UP, MENU_KEY_NONE},
    {ImGuiNavInput_Menu, MENU_KEY_GAMEPAD_FACE_LEFT, MENU_KEY_NONE},
    {ImGuiNavInput_DpadLeft, MENU_KEY_GAMEPAD_DPAD_LEFT, MENU_KEY_GAMEPAD_LSTICK_LEFT},
    {ImGuiNavInput_DpadRight, MENU_KEY_GAMEPAD_DPAD_RIGHT, MENU_KEY_GAMEPAD_LSTICK_RIGHT},
    {ImGuiNavInput_DpadUp, MENU_KEY_GAMEPAD_DPAD_UP, MENU_KEY_GAMEPAD_LSTICK_UP},
    {ImGuiNavInput_DpadDown, MENU_KEY_GAMEPAD_DPAD_DOWN, MENU_KEY_GAMEPAD_LSTICK_DOWN},
    {ImGuiNavInput_FocusPrev, MENU_KEY_GAMEPAD_L1, MENU_KEY_NONE},
    {ImGuiNavInput_FocusNext, MENU_KEY_GAMEPAD_R1, MENU_KEY_NONE},
    {ImGuiNavInput_TweakSlow, MENU_KEY_GAMEPAD_L2, MENU_KEY_NONE},
    {ImGuiNavInput_TweakFast, MENU_KEY_GAMEPAD_R2, MENU_KEY_NONE},
};

constexpr float kAnalogDown = 0.1f;
constexpr float kRepeatDelay = 0.5f;

// Applies one event; false when it would change a key or button a second
// time this frame (nothing applied).
bool apply(const MenuInputEvent& e, bool* key_changed, bool* button_changed, bool* from_touch) {
    ImGuiIO& io = ImGui::GetIO();
    CompatState& c = g_compat;
    switch (e.type) {
    case MENU_INPUT_KEY:
    case MENU_INPUT_ANALOG: {
        int32_t k = e.key;
        if (k <= MENU_KEY_NONE || k >= MENU_KEY_COUNT) return true;
        bool down = e.type == MENU_INPUT_KEY ? e.down != 0 : e.value > kAnalogDown;
        bool was;
        if (k == MENU_KEY_MOD_CTRL) was = io.KeyCtrl;
        else if (k == MENU_KEY_MOD_SHIFT) was = io.KeyShift;
        else if (k == MENU_KEY_MOD_ALT) was = io.KeyAlt;
        else if (k == MENU_KEY_MOD_SUPER) was = io.KeySuper;
        else if (is_gamepad(k)) was = c.gamepad[k] > 0;
        else was = io.KeysDown[k];
        if (down != was) {
            if (key_changed[k]) return false;
            key_changed[k] = true;
            if (down) c.pressed[k] = true;
        }
        if (k == MENU_KEY_MOD_CTRL) io.KeyCtrl = down;
        else if (k == MENU_KEY_MOD_SHIFT) io.KeyShift = down;
        else if (k == MENU_KEY_MOD_ALT) io.KeyAlt = down;
        else if (k == MENU_KEY_MOD_SUPER) io.KeySuper = down;
        else if (is_gamepad(k)) c.gamepad[k] = e.type == MENU_INPUT_KEY ? (down ? 1.0f : 0.0f) : (down ? e.value : 0.0f);
        else if (is_keyboard(k)) io.KeysDown[k] = down;
        return true;
    }
    case MENU_INPUT_MOUSE_POS:
        io.MousePos = ImVec2(e.x, e.y);
        *from_touch = e.from_touch != 0;
        return true;
    case MENU_INPUT_MOUSE_BUTTON: {
        int b = e.button >= 0 && e.button <= 2 ? e.button : 2;
        if (io.MouseDown[b] != (e.down != 0)) {
            if (button_changed[b]) return false;
            button_changed[b] = true;
        }
        io.MouseDown[b] = e.down != 0;
        *from_touch = e.from_touch != 0;
        return true;
    }
    case MENU_INPUT_WHEEL:
        io.MouseWheelH += e.x;
        io.MouseWheel += e.y;
        return true;
    case MENU_INPUT_TEXT: io.AddInputCharactersUTF8(e.text); return true;
    default: return true;
    }
}

}  // namespace

void ui_compat_context_setup() {
    ImGuiIO& io = ImGui::GetIO();
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad;
    io.BackendFlags |= ImGuiBackendFlags_HasGamepad;
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    // A held key or button repeats after a desktop's delay, not the
    // library's 0.275 s (a short hold moved two rows or two steps).
    io.KeyRepeatDelay = kRepeatDelay;
    for (const auto& m : kKeyMap) io.KeyMap[m.lib] = m.key;
    io.KeyMap[ImGuiKey_Insert] = -1;
    io.KeyMap[ImGuiKey_Y] = -1;
}

namespace {
struct ClipboardFns {
    const char* (*get)();
    void (*set)(const char*);
};
const char* clipboard_get(void* user) { return ((const ClipboardFns*)user)->get(); }
void clipboard_set(void* user, const char* text) { ((const ClipboardFns*)user)->set(text); }
ClipboardFns g_clipboard;
}  // namespace

void ui_compat_clipboard(const char* (*get)(), void (*set)(const char*)) {
    g_clipboard = ClipboardFns{get, set};
    ImGuiIO& io = ImGui::GetIO();
    io.ClipboardUserData = &g_clipboard;
    io.GetClipboardTextFn = clipboard_get;
    io.SetClipboardTextFn = clipboard_set;
}

void ui_compat_feed(const MenuInputEvent* events, size_t count, bool* from_touch) {
    CompatState& c = g_compat;
    memset(c.pressed, 0, sizeof c.pressed);
    bool key_changed[MENU_KEY_COUNT] = {};
    bool button_changed[3] = {};
    // The held-back events first, then the new ones; from the first that
    // must wait, everything waits.
    MenuInputEvent* held = c.pending;
    size_t held_count = c.pending_count;
    c.pending = nullptr;
    c.pending_count = 0;
    size_t total = held_count + count, i = 0;
    for (; i < total; i++) {
        const MenuInputEvent& e = i < held_count ? held[i] : events[i - held_count];
        if (!apply(e, key_changed, button_changed, from_touch)) break;
    }
    size_t rest = total - i;
    if (rest > MENU_INPUT_QUEUE_MAX) rest = MENU_INPUT_QUEUE_MAX;
    if (rest > 0) {
        c.pending = (MenuInputEvent*)malloc(rest * sizeof(MenuInputEvent));
        for (size_t j = 0; c.pending && j < rest; j++, i++)
            c.pending[j] = i < held_count ? held[i] : events[i - held_count];
        c.pending_count = c.pending ? rest : 0;
    }
    free(held);
    ImGuiIO& io = ImGui::GetIO();
    for (const auto& m : kNavMap) {
        float v = c.gamepad[m.a];
        if (m.b && c.gamepad[m.b] > v) v = c.gamepad[m.b];
        io.NavInputs[m.nav] = v;
    }
    // This library version activates with Space alone (Return only asks a
    // slider for typed input): Return and keypad Enter activate too while
    // the keyboard navigates. Held through a text entry they press nothing
    // (the library activates only when no item is active), so the Enter
    // that ends an entry does not start it again.
    if ((io.ConfigFlags & ImGuiConfigFlags_NavEnableKeyboard) &&
        (io.KeysDown[MENU_KEY_ENTER] || io.KeysDown[MENU_KEY_KEYPAD_ENTER]))
        io.NavInputs[ImGuiNavInput_Activate] = 1.0f;
    if (c.cancel_claimed) io.NavInputs[ImGuiNavInput_Cancel] = 0;
    c.cancel_claimed = false;
    // Alt let go after a press would move the cursor to a window's menu bar,
    // and our windows have none: the cursor would leave the rows, also after
    // Alt+Enter (the fullscreen key). The library sets the move up on the
    // frame Alt went down and makes it on a later one: it is dropped here.
    ImGui::GetCurrentContext()->NavWindowingToggleLayer = false;
}

size_t ui_compat_pending() { return g_compat.pending_count; }

void ui_compat_release_all() {
    CompatState& c = g_compat;
    free(c.pending);
    c.pending = nullptr;
    c.pending_count = 0;
    memset(c.gamepad, 0, sizeof c.gamepad);
    memset(c.pressed, 0, sizeof c.pressed);
    ImGuiIO& io = ImGui::GetIO();
    memset(io.KeysDown, 0, sizeof io.KeysDown);
    memset(io.MouseDown, 0, sizeof io.MouseDown);
    io.KeyCtrl = io.KeyShift = io.KeyAlt = io.KeySuper = false;
}

void ui_compat_claim_cancel() { g_compat.cancel_claimed = true; }

bool ui_compat_pressed(MenuKey key) { return key > MENU_KEY_NONE && key < MENU_KEY_COUNT && g_compat.pressed[key]; }

void ui_compat_tab_colors(ImGuiStyle* style, const ImVec4& tab, const ImVec4& hovered, const ImVec4& selected,
                          const ImVec4&) {
    style->Colors[ImGuiCol_Tab] = tab;
    style->Colors[ImGuiCol_TabHovered] = hovered;
    style->Colors[ImGuiCol_TabActive] = selected;
    style->Colors[ImGuiCol_TabUnfocused] = tab;
    style->Colors[ImGuiCol_TabUnfocusedActive] = selected;
}

void ui_compat_text_entry_end() {
    if (ui_compat_text_entry_active()) ImGui::ClearActiveID();
}

bool ui_compat_text_entry_active() {
    ImGuiContext& g = *ImGui::GetCurrentContext();
    return g.ActiveId != 0 && g.ActiveId == g.InputTextState.ID;
}

bool ui_compat_popup_open() { return ImGui::GetCurrentContext()->OpenPopupStack.Size > 0; }

bool ui_compat_window_focused(const char* name) {
    ImGuiContext& g = *ImGui::GetCurrentContext();
    ImGuiWindow* w = ImGui::FindWindowByName(name);
    for (ImGuiWindow* f = g.NavWindow; w && f; f = f->ParentWindow)
        if (f == w) return true;
    return false;
}

void ui_compat_focus_last_item(bool scroll) {
    ImGuiContext& g = *ImGui::GetCurrentContext();
    ImGui::SetFocusID(g.LastItemData.ID, g.CurrentWindow);
    g.NavDisableHighlight = false;
    g.NavDisableMouseHover = true;
    if (scroll) ImGui::SetScrollHereY(0.0f);
}

void ui_compat_focus_item(ImGuiID id) {
    ImGuiContext& g = *ImGui::GetCurrentContext();
    // The library's focus call turns hovering off after an item the
    // navigation made active: it is put back.
    bool hover_off = g.NavDisableMouseHover;
    ImGui::SetFocusID(id, g.CurrentWindow);
    g.NavDisableHighlight = false;
    g.NavDisableMouseHover = hover_off;
}

bool ui_compat_nav_cursor_visible() { return !ImGui::GetCurrentContext()->NavDisableHighlight; }

ImGuiID ui_compat_focus_id() { return ImGui::GetFocusID(); }

bool ui_compat_nav_cursor_gone() {
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    return g.NavId != 0 && !g.NavIdIsAlive;
}

namespace {
// The gamepad's navigation input went down this frame or repeats, after the
// keys' delay and at their rate (the library's own reading repeats sooner).
bool pad_repeat(ImGuiNavInput input) {
    ImGuiIO& io = ImGui::GetIO();
    float t = io.NavInputsDownDuration[input];
    return t >= 0 && ImGui::CalcTypematicRepeatAmount(t - io.DeltaTime, t, io.KeyRepeatDelay, io.KeyRepeatRate) > 0;
}
}  // namespace

int ui_compat_side_step() {
    ImGuiIO& io = ImGui::GetIO();
    bool left = ImGui::IsKeyPressed(io.KeyMap[ImGuiKey_LeftArrow], true) || pad_repeat(ImGuiNavInput_DpadLeft);
    bool right = ImGui::IsKeyPressed(io.KeyMap[ImGuiKey_RightArrow], true) || pad_repeat(ImGuiNavInput_DpadRight);
    return right ? 1 : left ? -1 : 0;
}

void ui_compat_push_no_nav_cursor() { ImGui::PushStyleColor(ImGuiCol_NavHighlight, ImVec4(0, 0, 0, 0)); }
void ui_compat_pop_no_nav_cursor() { ImGui::PopStyleColor(); }

void ui_compat_nav_move_cancel() { ImGui::NavMoveRequestCancel(); }

bool ui_compat_down_step() {
    return ImGui::IsKeyPressed(ImGui::GetIO().KeyMap[ImGuiKey_DownArrow], true) || pad_repeat(ImGuiNavInput_DpadDown);
}

ImGuiID ui_compat_last_item_id() { return ImGui::GetCurrentContext()->LastItemData.ID; }

ImGuiID ui_compat_text_id(const char* text, ImGuiID* seed, ImGuiID* id) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    ImGuiID top = window->IDStack.back();
    if (*seed != top || *id == 0) {
        *seed = top;
        *id = window->GetIDNoKeepAlive(text);
    }
    return *id;
}

void ui_compat_push_made_id(ImGuiID id) { ImGui::PushOverrideID(id); }

bool ui_compat_item_needed(ImVec2 size) {
    ImGuiContext& g = *ImGui::GetCurrentContext();
    ImGuiWindow* window = g.CurrentWindow;
    ImRect rect(window->DC.CursorPos, ImVec2(window->DC.CursorPos.x + size.x, window->DC.CursorPos.y + size.y));
    if (window->ClipRect.Overlaps(rect) || g.NavAnyRequest || !g.NavDisableHighlight) return true;
    return g.NavId && g.NavWindow == window &&
           ImGui::WindowRectRelToAbs(window, window->NavRectRel[g.NavLayer]).Overlaps(rect);
}

ImGuiID ui_compat_scroll_target() {
    for (ImGuiWindow* w = ImGui::GetCurrentContext()->HoveredWindow; w; w = w->ParentWindow)
        if (w->ScrollMax.y > 0.0f) return w->ID;
    return 0;
}

void ui_compat_scroll_by(ImGuiID window, float dy) {
    if (ImGuiWindow* w = ImGui::FindWindowByID(window)) ImGui::SetScrollY(w, w->Scroll.y - dy);
}

void ui_compat_scroll_page(float fraction) {
    ImGuiWindow* page = ImGui::GetCurrentWindow();
    ImGui::SetScrollY(page, fraction * page->ScrollMax.y);
    for (ImGuiWindow* child : page->DC.ChildWindows) ImGui::SetScrollY(child, fraction * child->ScrollMax.y);
}

void ui_compat_clear_active() { ImGui::ClearActiveID(); }

void ui_compat_ellipse(ImDrawList* draw, ImVec2 centre, float rx, float ry, float rotation, ImU32 colour,
                       float thickness) {
    constexpr int kSegments = 32;
    ImVec2 points[kSegments];
    float c = cosf(rotation), s = sinf(rotation);
    for (int i = 0; i < kSegments; i++) {
        float a = 6.2831853f * (float)i / kSegments, x = rx * cosf(a), y = ry * sinf(a);
        points[i] = ImVec2(centre.x + x * c - y * s, centre.y + x * s + y * c);
    }
    draw->AddPolyline(points, kSegments, colour, ImDrawFlags_Closed, thickness);
}
