// The setup screen: the player's choices (game sources, prod.keys, firmware,
// course-server configuration), each checked live and saved to launcher.ini;
// the big button that starts the runner; its progress, log and error page.
// Drawn on the main thread in the runtime's own window and device with a GUI
// context of its own, before any game code is loaded.
#include "setup/setup_screen.h"

#include <imgui.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <time.h>

#include "config/data_root.h"
#include "config/utf8_cut.h"
#include "diag/log.h"
#include "menu/menu.h"
#include "menu/menu_input.h"
#include "menu/ui/busy_dots.h"
#include "menu/ui/menu_overlay.h"
#include "menu/ui/one_line_text.h"
#include "menu/ui/osk_window.h"
#include "menu/ui/ui_compat.h"
#include "menu/ui/ui_vk.h"
#include "mods/update_check.h"
#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/device/vk_frame.h"
#include "nvn/vulkan/device/vk_host_loop.h"
#include "nvn/vulkan/vk_present.h"
#include "online/tarvo_config.h"
#include "platform/plat.h"
#include "platform/plat_dialog.h"
#include "platform/plat_file_pick.h"
#include "platform/plat_input.h"
#include "platform/plat_link.h"
#include "setup/launcher_ini.h"
#include "setup/setup_decision.h"
#include "setup/setup_runner.h"
#include "setup/setup_screen_logic.h"
#include "setup/setup_text.h"
#include "setup/setup_validators.h"
#include "setup/setup_values.h"
#include "platform/env_settings.h"

namespace {

// Size of every path buffer on this screen; snprintf cuts a longer path to 4095 bytes plus the
// terminating zero.
constexpr size_t kPathMax = 4096;
// A relative path, so it is looked up from the process's working folder; its presence becomes
// font_present in the readiness record on every pass.
constexpr const char* kFontFile = "fonts/nintendo_ext_003.bfttf";
// With RAVOVE_LAUNCHER_AUTO set, frame_build acts on this drawn frame: it waits for the path
// checks, then starts the run as if the big button had been pressed, provided the start is
// enabled.
constexpr int kAutoStartFrame = 45;
// Longest wait for the path checks on the automatic-start frame; when it runs out, a line is
// logged and the run decides on whatever results exist by then.
constexpr double kAutoCheckWaitSeconds = 60.0;
// No screenshot is taken before this many frames have been drawn, even when RAVOVE_LAUNCHER_SHOTS
// is set.
constexpr uint64_t kShotsFromFrame = 30;
// While the runner is running, shot_due takes a screenshot at least this often (30 s), even when
// no step has changed state.
constexpr uint64_t kRunningShotNs = 30ull * 1000000000ull;
// For this long (2.5 s) after a copy, the error page's copy button reads "Copied".
constexpr uint64_t kCopiedNs = 2500000000ull;

// Colours, 8-bit RGB.
ImVec4 rgb(int r, int g, int b, float a = 1.0f) { return ImVec4(r / 255.0f, g / 255.0f, b / 255.0f, a); }
const ImVec4 kYellow = rgb(193, 156, 0);
const ImVec4 kWhite = rgb(242, 242, 242);
const ImVec4 kGreen = rgb(19, 161, 14);
const ImVec4 kRed = rgb(197, 15, 31);
const ImVec4 kGrey = rgb(118, 118, 118);
const ImVec4 kBlue = rgb(58, 150, 221);
const ImVec4 kPurple = rgb(136, 23, 152);
const ImVec4 kDark = rgb(12, 12, 12);

// A quarter of the way to white, and three quarters of the colour.
ImVec4 lighter(const ImVec4& c) {
    // Each channel moves a quarter of its distance to 1; alpha is kept. For kBlue, red 58/255 ≈
    // 0.227 becomes 0.227 + 0.773/4 ≈ 0.420.
    return ImVec4(c.x + (1 - c.x) / 4, c.y + (1 - c.y) / 4, c.z + (1 - c.z) / 4, c.w);
}
// Each colour channel is scaled to 75%, so kBlue's 0.227 becomes about 0.171; alpha is kept.
ImVec4 darker(const ImVec4& c) { return ImVec4(c.x * 0.75f, c.y * 0.75f, c.z * 0.75f, c.w); }

// The kind travels through the file dialog as its context pointer and picks where dialogs_drain
// stores the answer. It also indexes kTitles in open_dialog, so the values must stay 0 to 3.
enum DialogKind : int32_t { kDialogSource = 0, kDialogKeys = 1, kDialogFirmware = 2, kDialogConfig = 3 };

// Dialog answers come from the dialogs' workers; the screen applies them at
// the start of its next pass.
struct DialogQueue {
    // Guards entries, count and capacity: dialog workers append under it, and dialogs_drain takes
    // the whole array out under it.
    std::mutex lock;
    struct Entry {
        int32_t kind;
        char* path;
    }* entries = nullptr;
    uint32_t count = 0, capacity = 0;
};
DialogQueue g_dialogs;

// Runs on a dialog's worker, once for each chosen path and then once with a null path. It only
// queues the answer; the launcher record is changed later, on the screen's thread.
void dialog_chosen(void* ctx, const char* path) {
    if (!path) return;  // the dialog is over
    DialogQueue& q = g_dialogs;
    // The copy is made before the lock is taken, so the allocation never holds up dialogs_drain.
    char* copy = setup_strdup(path);
    std::lock_guard<std::mutex> hold(q.lock);
    if (q.count == q.capacity) {
        // Capacity grows 8, 16, 32 and so on; setup_out_of_memory is called when realloc fails.
        uint32_t cap = q.capacity ? 2 * q.capacity : 8;
        auto* grown = (DialogQueue::Entry*)realloc(q.entries, cap * sizeof *q.entries);
        if (!grown) setup_out_of_memory();
        q.entries = grown;
        q.capacity = cap;
    }
    // ctx is the DialogKind that open_dialog packed into the pointer, unpacked through intptr_t.
    q.entries[q.count++] = {(int32_t)(intptr_t)ctx, copy};
}

// Everything the screen keeps between frames, in one global. setup_screen_run sets the paths,
// flags and counters; the GUI context fields live from context_create to context_destroy.
struct Screen {
    char game_dir[kPathMax];
    char home[kPathMax];
    // When non-null, the folder that screenshots are written to; an empty variable is treated as
    // unset.
    const char* shots;  // RAVOVE_LAUNCHER_SHOTS, or null
    bool auto_run;
    bool already_set_up;
    bool dialogs;  // file dialogs can be shown
    const char* dialogs_note;  // why not, or null
    ImGuiContext* ctx;
    ImGuiContext* previous;
    ImFont* font_normal;
    ImFont* font_big;
    ImGuiStyle base;
    // The scale the style was last sized for. It is -1 until the first frame, so frame_build
    // rescales on that frame.
    float scale_applied;
    uint64_t frames;
    int shot_counter;
    // -1 before the first screenshot, so the first due frame is always captured; after that it
    // holds shot_due's signature of the last captured frame.
    int last_signature;
    uint64_t last_shot_ns;
    // Time of the last error-details copy, 0 meaning never; a copy at time 0 is stored as 1 to
    // keep that meaning.
    uint64_t copied_ns;
    // The next frame's deadline for pace, which is one display period after the last deadline or
    // wake.
    uint64_t deadline_ns;
    uint64_t last_frame_ns;
    // The log line count at the last frame; log_panel compares against it to spot new lines.
    uint32_t log_lines_seen;
    bool from_touch;
    bool cursor_gone;  // the last frame did not draw the control with the cursor
    char add_text[kPathMax];
    // Indexed by LauncherIniPath; each holds the text as typed, which path_row saves trimmed.
    char fields[3][kLauncherPathSize];  // keys, firmware, configuration as typed
    char* clipboard;                    // the last text the GUI asked for
    // One check result per source, in the record's order; checks_run grows it but never shrinks
    // it.
    SetupCheckResult* sources;
    uint32_t source_capacity;
    SetupCheckResult keys, firmware, config;
    SetupSaver saver;  // the edits go to launcher.ini from the frames
};
Screen g_screen;

double now_seconds() { return (double)plat_now_ns() / 1e9; }

// Overwrites all three typed fields with the record's values, so any text in them is replaced by
// the record's value.
void fields_from_ini() {
    LauncherIni ini;
    launcher_ini_copy(&ini);
    memcpy(g_screen.fields[kIniKeys], ini.keys, kLauncherPathSize);
    memcpy(g_screen.fields[kIniFirmware], ini.firmware, kLauncherPathSize);
    memcpy(g_screen.fields[kIniTarvo], ini.tarvo, kLauncherPathSize);
    launcher_ini_free(&ini);
}

// Applies the queued dialog answers on the screen's thread. The array is detached under the lock,
// so the record calls below run without holding it, and workers meanwhile start a new array.
void dialogs_drain() {
    DialogQueue& q = g_dialogs;
    DialogQueue::Entry* entries;
    uint32_t count;
    {
        std::lock_guard<std::mutex> hold(q.lock);
        entries = q.entries;
        count = q.count;
        q.entries = nullptr;
        q.count = q.capacity = 0;
    }
    for (uint32_t i = 0; i < count; i++) {
        int32_t kind = entries[i].kind;
        // Source answers are appended as new game sources; every other kind replaces one path,
        // chosen by its kind.
        if (kind == kDialogSource) launcher_ini_add_source(entries[i].path);
        else launcher_ini_set_path(kind == kDialogKeys ? kIniKeys : kind == kDialogFirmware ? kIniFirmware : kIniTarvo,
                                   entries[i].path);
        free(entries[i].path);
    }
    free(entries);
    // The typed fields are refreshed only when an answer came in, so a path chosen in a dialog
    // shows up in its field.
    if (count) fields_from_ini();
}

// The dialog opens in a folder derived from current (which may be null) and the home folder; the
// answers come back through dialog_chosen.
void open_dialog(int32_t kind, bool folders, bool multiple, const char* current) {
    static const char* const kTitles[] = {"Game files", "prod.keys", "Firmware", "Config"};
    char start[kPathMax];
    setup_dialog_folder(current, g_screen.home, start, sizeof start);
    PlatPickRequest r = {};
    r.title = kTitles[kind];
    r.start_folder = start;
    r.folders = folders;
    r.multiple = multiple;
    if (kind == kDialogSource) {
        r.filter_name = "Game files";
        r.pattern = "*.nsp *.xci *.NSP *.XCI";
    } else if (kind == kDialogKeys) {
        r.filter_name = "Keys";
        r.pattern = "*.keys *.txt";
    } else if (kind == kDialogConfig) {
        r.filter_name = "tarvo-config.json";
        r.pattern = "*.json";
    }
    // When no dialog can be shown, only a log line follows; the path fields still take typed
    // paths.
    if (!plat_file_pick_show(r, dialog_chosen, (void*)(intptr_t)kind))
        rt_log("[launcher] the file dialog could not be shown: type the path instead\n");
}

// ---- Input ----

void push(MenuInputEvent* out, size_t* n, size_t cap, const MenuInputEvent& e) {
    // Events past cap are dropped silently.
    if (*n < cap) out[(*n)++] = e;
}

// One window event as the GUI's input events.
void translate(const PlatEvent& e, MenuInputEvent* out, size_t* n, size_t cap) {
    // Fills a zeroed event, so a field left unset by one case reads as zero.
    MenuInputEvent q = {};
    switch (e.type) {
    case PLAT_EVENT_KEY_DOWN:
    case PLAT_EVENT_KEY_UP: {
        bool down = e.type == PLAT_EVENT_KEY_DOWN;
        const struct {
            MenuKey key;
            uint16_t mod;
        } mods[] = {{MENU_KEY_MOD_CTRL, PLAT_MOD_CTRL},
                    {MENU_KEY_MOD_SHIFT, PLAT_MOD_SHIFT},
                    {MENU_KEY_MOD_ALT, PLAT_MOD_ALT},
                    {MENU_KEY_MOD_SUPER, PLAT_MOD_GUI}};
        // Every key event first reports all four modifiers as held or released from the window's
        // modifier flags, so the GUI's modifier state follows the window even when a modifier
        // changes while another window has focus.
        q.type = MENU_INPUT_KEY;
        for (const auto& m : mods) {
            q.key = m.key;
            q.down = (e.key.mod & m.mod) != 0;
            push(out, n, cap, q);
        }
        // Scancode 41 is mapped to MENU_KEY_ESCAPE directly; every other scancode goes through
        // menu_key_of_scancode, and keys without a menu key are not passed on.
        q.key = e.key.scancode == 41 ? MENU_KEY_ESCAPE : menu_key_of_scancode(e.key.scancode);
        q.down = down;
        if (q.key != MENU_KEY_NONE) push(out, n, cap, q);
        return;
    }
    case PLAT_EVENT_GAMEPAD_BUTTON_DOWN:
    case PLAT_EVENT_GAMEPAD_BUTTON_UP:
        q.type = MENU_INPUT_KEY;
        q.key = menu_key_of_pad_button(e.jbutton.button);
        q.down = e.type == PLAT_EVENT_GAMEPAD_BUTTON_DOWN;
        if (q.key != MENU_KEY_NONE) push(out, n, cap, q);
        return;
    case PLAT_EVENT_TEXT_INPUT:
        q.type = MENU_INPUT_TEXT;
        utf8_copy(q.text, sizeof q.text, e.text.text);
        push(out, n, cap, q);
        return;
    case PLAT_EVENT_MOUSE_MOTION:
    case PLAT_EVENT_MOUSE_BUTTON_DOWN:
    case PLAT_EVENT_MOUSE_BUTTON_UP:
    case PLAT_EVENT_MOUSE_WHEEL:
        menu_pointer_input(e, &q);
        push(out, n, cap, q);
        return;
    default: return;
    }
}

// The window's events into the GUI; the quit event ends the process.
void events_pump() {
    // Up to 512 GUI events per pump; translate drops the rest. The array is static to keep it off
    // the stack.
    constexpr size_t kCap = 512;
    static MenuInputEvent events[kCap];
    size_t n = 0;
    PlatEvent e;
    while (plat_event_poll(&e)) {
        // Closing the window ends the process here: the runner is told to stop, child processes
        // are killed and plat_exit is called. The loop goes on to no later event.
        if (e.type == PLAT_EVENT_QUIT) {
            setup_runner_cancel();
            plat_kill_children();
            rt_log("window closed\n");
            plat_exit(0);
        }
        // Every event reaches the menu's input tracking before it is translated, including those
        // translate ignores.
        menu_input_note(e);
        translate(e, events, &n, kCap);
    }
    // All the pass's events go to the GUI in one batch, which also sets from_touch.
    ui_compat_feed(events, n, &g_screen.from_touch);
}

// ---- The GUI context ----

void clipboard_set(void*, const char* text) { plat_clipboard_set(text); }
// The GUI reads the returned text after the call, so it must stay alive until the next call; the
// previous copy is freed only then. An empty string stands in when the clipboard has no text.
const char* clipboard_get(void*) {
    free(g_screen.clipboard);
    g_screen.clipboard = plat_clipboard_text();
    return g_screen.clipboard ? g_screen.clipboard : "";
}

// Sizes here are at scale 1; frame_build scales a copy of this style to the window height.
void style_make(ImGuiStyle* s) {
    ImGui::StyleColorsDark(s);
    s->WindowPadding = ImVec2(10, 10);
    s->WindowRounding = s->ChildRounding = s->PopupRounding = s->FrameRounding = 0;
    s->ScrollbarRounding = s->GrabRounding = 0;
    s->WindowBorderSize = 0;
    s->ChildBorderSize = 1;
    s->FramePadding = ImVec2(8, 5);
    s->FrameBorderSize = 0;
    s->ItemSpacing = ImVec2(8, 6);
    s->ScrollbarSize = 14;
    ImVec4* c = s->Colors;
    c[ImGuiCol_Text] = rgb(204, 204, 204);
    c[ImGuiCol_TextDisabled] = kGrey;
    c[ImGuiCol_WindowBg] = c[ImGuiCol_PopupBg] = c[ImGuiCol_ScrollbarBg] = kDark;
    for (ImGuiCol i : {ImGuiCol_Border, ImGuiCol_Button, ImGuiCol_Header, ImGuiCol_CheckMark, ImGuiCol_SliderGrab,
                       ImGuiCol_PlotHistogram})
        c[i] = kBlue;
    c[ImGuiCol_ButtonHovered] = c[ImGuiCol_HeaderHovered] = lighter(kBlue);
    c[ImGuiCol_ButtonActive] = c[ImGuiCol_HeaderActive] = darker(kBlue);
    c[ImGuiCol_FrameBg] = rgb(118, 118, 118, 0.25f);
    c[ImGuiCol_FrameBgHovered] = rgb(118, 118, 118, 0.40f);
    c[ImGuiCol_FrameBgActive] = rgb(118, 118, 118, 0.55f);
    c[ImGuiCol_ScrollbarGrab] = kGrey;
    c[ImGuiCol_Separator] = kPurple;
    c[ImGuiCol_NavHighlight] = kYellow;
}

// window_h is the height in pixels after the pixel density is applied. Above 1080 the fonts are
// rasterised at twice their size (34 and 48 px) and FontGlobalScale halves them again, so text
// stays sharp at the same layout size.
void context_create(int window_h) {
    Screen& S = g_screen;
    // The context current before this one is kept so that context_destroy can restore it.
    S.previous = ImGui::GetCurrentContext();
    S.ctx = ImGui::CreateContext();
    ImGui::SetCurrentContext(S.ctx);
    ui_compat_context_setup();
    ImGuiIO& io = ImGui::GetIO();
    io.SetClipboardTextFn = clipboard_set;
    io.GetClipboardTextFn = clipboard_get;
    float g = window_h > 1080 ? 2.0f : 1.0f;
    ImFontConfig config;
    config.OversampleH = 1;
    config.PixelSnapH = true;
    config.SizePixels = 17 * g;
    S.font_normal = io.Fonts->AddFontDefault(&config);
    config.SizePixels = 24 * g;
    S.font_big = io.Fonts->AddFontDefault(&config);
    io.FontGlobalScale = 1.0f / g;
    style_make(&ImGui::GetStyle());
    // The unscaled style is kept as base: frame_build scales from it each time, never from an
    // already scaled style.
    S.base = ImGui::GetStyle();
    S.scale_applied = -1;
    ui_vk_init();
}

// The GUI renderer's resources and busy_dots' picture are released before the context they were
// made for is destroyed.
void context_destroy() {
    Screen& S = g_screen;
    busy_dots_release();
    ui_vk_shutdown();
    ImGui::DestroyContext(S.ctx);
    ImGui::SetCurrentContext(S.previous);
    S.ctx = nullptr;
    free(S.clipboard);
    S.clipboard = nullptr;
}

// ---- Drawing helpers ----

// Called after a page's first control: it takes the cursor when the control
// that had it is gone (the page changed), so that Return selects it. A click
// in the same frame still reaches the control under the mouse.
void first_control() {
    // cursor_gone is cleared when used, so the focus is taken at most once for each time the
    // cursor was lost.
    if (!g_screen.cursor_gone) return;
    g_screen.cursor_gone = false;
    ui_compat_focus_item(ui_compat_last_item_id());
}

// Wrapped at wrap (0: the window's right edge).
void text_coloured(const ImVec4& colour, const char* text, float wrap = 0.0f) {
    ImGui::PushStyleColor(ImGuiCol_Text, colour);
    ImGui::PushTextWrapPos(wrap);
    ImGui::TextUnformatted(text);
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
}

// Picks the tag and its colour: a running check wins over its result, and an OK result with a
// warning is yellow "!" rather than green "OK".
const char* tag_of(const SetupCheckResult& r, ImVec4* colour) {
    if (r.checking) {
        *colour = kGrey;
        return "...";
    }
    if (r.ok && !r.warning) {
        *colour = kGreen;
        return "OK";
    }
    if (r.ok) {
        *colour = kYellow;
        return "!";
    }
    *colour = kRed;
    return "X";
}

// The big yellow button, drawn in the big font; it counts a press only while enabled.
bool big_button(const char* label, bool enabled, float w, float h) {
    ImGui::PushFont(g_screen.font_big);
    ImGui::PushStyleColor(ImGuiCol_Text, kDark);
    ImGui::PushStyleColor(ImGuiCol_Button, kYellow);
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, lighter(kYellow));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, darker(kYellow));
    ImGui::BeginDisabled(!enabled);
    bool pressed = ImGui::Button(label, ImVec2(w, h));
    ImGui::EndDisabled();
    ImGui::PopStyleColor(4);
    ImGui::PopFont();
    return pressed && enabled;
}

// A text field of the given width (the field fills its box).
bool field(const char* id, char* text, size_t size, const char* hint, const char* title, float width) {
    // The child window gives the field an exact width: the field fills its box, and no padding or
    // scrolling takes any space from it.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::BeginChild(id, ImVec2(width, ImGui::GetFrameHeight()), false,
                      ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse |
                          ImGuiWindowFlags_NavFlattened);
    // A window's font scale reaches its children but not theirs.
    ImGui::SetWindowFontScale(g_screen.scale_applied);
    // osk_text_field reports whether the text changed this frame.
    bool edited = osk_text_field(id, text, size, 0, hint, title);
    ImGui::EndChild();
    ImGui::PopStyleVar();
    return edited;
}

// A labelled path row; true when the field was edited (the trimmed text is
// then the path, saved).
bool path_row(const char* label, LauncherIniPath which, const char* hint, int32_t kind, bool folder, float s) {
    Screen& S = g_screen;
    char* text = S.fields[which];
    ImGui::PushID(label);
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(label);
    ImGui::SameLine(130 * s);
    // The field takes what is left after the 130-unit label column, the 150-unit Browse button and
    // one spacing; it is never narrower than 1.
    float width = ImGui::GetContentRegionAvail().x - 150 * s - ImGui::GetStyle().ItemSpacing.x;
    bool edited = field("##path", text, kLauncherPathSize, hint, label, width > 1 ? width : 1);
    if (edited) {
        char trimmed[kLauncherPathSize];
        // The trim is done on a copy, so the field keeps the text as typed and only the record
        // gets the trimmed path.
        snprintf(trimmed, sizeof trimmed, "%s", text);
        setup_trim(trimmed);
        launcher_ini_set_path(which, trimmed);
    }
    ImGui::SameLine();
    // Browse stays visible but disabled when dialogs are unavailable; hovering it still shows the
    // reason.
    ImGui::BeginDisabled(!S.dialogs);
    if (ImGui::Button("Browse...", ImVec2(150 * s, 0))) open_dialog(kind, folder, false, text);
    ImGui::EndDisabled();
    if (S.dialogs_note && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
        ImGui::SetTooltip("%s", S.dialogs_note);
    ImGui::PopID();
    return edited;
}

// Shows a check's tag and summary under its path row, indented to line up with the fields.
void result_view(const SetupCheckResult& r, float s) {
    ImGui::Indent(130 * s);
    ImVec4 colour;
    const char* tag = tag_of(r, &colour);
    ImGui::TextColored(colour, "%s", tag);
    ImGui::SameLine();
    text_coloured(r.ok || r.checking ? kGrey : kRed, r.summary);
    ImGui::Unindent(130 * s);
}

// A section's box: its content grouped, a border drawn around it.
void box_begin(float s) {
    ImGui::Indent(8 * s);
    ImGui::Dummy(ImVec2(0, 2 * s));
    ImGui::BeginGroup();
}

void box_end(float s) {
    ImGui::EndGroup();
    // The group's rectangle, read before the spacing Dummy below becomes the last item.
    ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
    ImGui::Dummy(ImVec2(0, 2 * s));
    ImGui::Unindent(8 * s);
    // The border reaches the window's right content edge, not the group's own right side, so every
    // box has the same width.
    float right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
    ImGui::GetWindowDrawList()->AddRect(ImVec2(min.x - 6 * s, min.y - 6 * s), ImVec2(right, max.y + 6 * s),
                                        ImGui::GetColorU32(ImGuiCol_Border));
    ImGui::Dummy(ImVec2(0, 6 * s));
}

// ---- The frame ----

void header_column(float width, float height, float s) {
    ImGui::BeginChild("##header", ImVec2(width, height), false, ImGuiWindowFlags_NoScrollbar |
                                                                    ImGuiWindowFlags_NoScrollWithMouse |
                                                                    ImGuiWindowFlags_NoNav);
    ImGui::TextColored(kYellow, "corvale");
    ImGui::SameLine(0, 16 * s);
    ImGui::TextColored(kWhite, "First-Time Setup");
    ImGui::TextUnformatted(kReleaseVersion);
    text_coloured(kYellow, kSetupCreditLine);
    float title_h = ImGui::GetCursorPosY();
    // Size of one picture unit: the picture is 120 by 144 units and must fit both the column's
    // width and the height left under the title. For example, width 330, height 600, title 100 and
    // s 1 give min(2.75, 488/144 ≈ 3.39) = 2.75, a 330 by 396 picture.
    float pitch = fminf(width / 120.0f, (height - title_h - 12 * s) / 144.0f);
    // Below 1.5 the picture is too small and is left out.
    if (pitch >= 1.5f) {
        ImTextureID pic = busy_dots_picture(pitch);
        ImVec2 origin = ImGui::GetCursorScreenPos();
        origin.y += 12 * s;
        if (pic)
            ImGui::GetWindowDrawList()->AddImage(pic, origin,
                                                 ImVec2(origin.x + 120 * pitch, origin.y + 144 * pitch));
    }
    ImGui::EndChild();
}

// Fills the per-pass check results.
void checks_run(const LauncherIni& ini, SetupReadiness* r) {
    Screen& S = g_screen;
    double now = now_seconds();
    // New result slots are zeroed, so a new source starts with no result and setup_check_cached
    // treats it as unchecked.
    if (ini.source_count > S.source_capacity) {
        auto* grown = (SetupCheckResult*)realloc(S.sources, ini.source_count * sizeof *S.sources);
        if (!grown) setup_out_of_memory();
        memset(grown + S.source_capacity, 0, (ini.source_count - S.source_capacity) * sizeof *grown);
        S.sources = grown;
        S.source_capacity = ini.source_count;
    }
    r->source_count = ini.source_count;
    // With no sources sources_ok stays true; whether a start then needs a source is decided by
    // setup_can_start and setup_ready_line through source_count.
    r->sources_ok = true;
    for (uint32_t i = 0; i < ini.source_count; i++) {
        // Results belong to positions, not to paths; when a source is removed, the ones after it
        // move down a slot and take the results of their new positions until they are checked
        // again.
        setup_check_cached('g', ini.sources[i], setup_check_game_source, &S.sources[i], now);
        r->sources_ok = r->sources_ok && S.sources[i].ok;
    }
    setup_check_cached('k', ini.keys, setup_check_prod_keys, &S.keys, now);
    setup_check_cached('f', ini.firmware, setup_check_firmware, &S.firmware, now);
    setup_check_cached('o', ini.tarvo, setup_check_tarvo_config, &S.config, now);
    r->keys_ok = S.keys.ok;
    r->firmware_ok = S.firmware.ok;
    // A configuration counts as chosen when its path is non-empty, whatever its check says.
    r->config_chosen = ini.tarvo[0] != 0;
    r->config_ok = S.config.ok;
    r->font_present = setup_is_file(kFontFile);
    r->already_set_up = S.already_set_up;
}

void sections(const LauncherIni& ini, float s) {
    Screen& S = g_screen;
    char text[512];
    // The header's open state is read first, so that first_control acts on the header, which is
    // the page's first control.
    bool open = ImGui::CollapsingHeader("Game files", ImGuiTreeNodeFlags_DefaultOpen);
    first_control();
    if (open) {
        box_begin(s);
        snprintf(text, sizeof text, "%s 3.0.3", kGameTitle);
        ImGui::TextUnformatted(text);
        for (uint32_t i = 0; i < ini.source_count; i++) {
            const SetupCheckResult& r = S.sources[i];
            ImGui::PushID((int)i);
            ImVec4 colour;
            const char* tag = tag_of(r, &colour);
            ImGui::AlignTextToFramePadding();
            ImGui::TextColored(colour, "%s", tag);
            ImGui::SameLine();
            // The folder's or file's name, on one line whatever it holds.
            const char* slash = strrchr(ini.sources[i], '/');
            char name[kLauncherPathSize];
            // A path ending in '/' has nothing after its last slash and is shown whole.
            ui_text_one_line(name, sizeof name, slash && slash[1] ? slash + 1 : ini.sources[i]);
            ImGui::TextUnformatted(name);
            if (ImGui::IsItemHovered()) {
                ui_text_one_line(name, sizeof name, ini.sources[i]);
                ImGui::SetTooltip("%s", name);
            }
            ImGui::SameLine();
            ImGui::TextColored(colour, "- %s", r.summary);
            // The Remove button is placed 100 units from the window's right content edge, lining
            // up on every row.
            ImGui::SameLine(ImGui::GetWindowContentRegionMax().x - 100 * s);
            bool remove = ImGui::Button("Remove", ImVec2(100 * s, 0));
            ImGui::Indent(30 * s);
            for (uint32_t l = 0; l < r.line_count; l++) {
                char line[1024];
                // Check lines are colour-coded by kind: 0 green, 1 yellow, any other grey.
                ui_text_one_line(line, sizeof line, r.lines[l].text);  // names the files it found
                text_coloured(r.lines[l].kind == 0 ? kGreen : r.lines[l].kind == 1 ? kYellow : kGrey, line);
            }
            ImGui::Unindent(30 * s);
            ImGui::PopID();
            // The removal changes only the record; this frame's ini copy still lists the source,
            // so the loop continues over the old list and the new list shows from the next frame.
            if (remove) launcher_ini_remove_source(i);
        }
        if (ini.source_count == 0) ImGui::TextColored(kYellow, "Nothing chosen yet.");
        if (S.dialogs) {
            // The last source chosen sets where the add dialogs start.
            const char* last = ini.source_count ? ini.sources[ini.source_count - 1] : nullptr;
            if (ImGui::Button("Add folder...")) open_dialog(kDialogSource, true, true, last);
            ImGui::SameLine();
            if (ImGui::Button("Add NSP / XCI...")) open_dialog(kDialogSource, false, true, last);
        } else {
            text_coloured(kGrey, S.dialogs_note);
        }
        float width = ImGui::GetContentRegionAvail().x - 90 * s - ImGui::GetStyle().ItemSpacing.x;
        field("##add", S.add_text, sizeof S.add_text, "or type / paste a folder path", "Game files",
              width > 1 ? width : 1);
        ImGui::SameLine();
        char trimmed[kPathMax];
        // The copy is cut to kPathMax and terminated before trimming, so the typed text is left
        // untouched for the Add button's test.
        memcpy(trimmed, S.add_text, sizeof trimmed);
        trimmed[sizeof trimmed - 1] = 0;
        setup_trim(trimmed);
        ImGui::BeginDisabled(trimmed[0] == 0);
        // trimmed is tested again because a disabled button may still report a press; the field is
        // cleared only after a successful add.
        if (ImGui::Button("Add", ImVec2(90 * s, 0)) && trimmed[0]) {
            launcher_ini_add_source(trimmed);
            S.add_text[0] = 0;
        }
        ImGui::EndDisabled();
        box_end(s);
    }
    if (ImGui::CollapsingHeader("Keys and firmware", ImGuiTreeNodeFlags_DefaultOpen)) {
        box_begin(s);
        path_row("prod.keys", kIniKeys, "prod.keys: its path", kDialogKeys, false, s);
        result_view(S.keys, s);
        path_row("Firmware", kIniFirmware, "firmware: e.g. Ryujinx's bis/system/Contents/registered",
                 kDialogFirmware, true, s);
        result_view(S.firmware, s);
        box_end(s);
    }
    if (ImGui::CollapsingHeader(kTarvoServerName, ImGuiTreeNodeFlags_DefaultOpen)) {
        box_begin(s);
        snprintf(text, sizeof text,
                 "The config comes from your account on %s. Without one the game plays offline; you can add "
                 "it later.",
                 kCourseServerSite);
        text_coloured(kGrey, text);
        path_row("Config", kIniTarvo, "tarvo-config.json: its path", kDialogConfig, false, s);
        // A result is shown only once a configuration is chosen, since none is needed.
        if (ini.tarvo[0]) result_view(S.config, s);
        box_end(s);
    }
}

void log_panel(const SetupRunnerView& v, float s) {
    Screen& S = g_screen;
    // A bordered child window filling the rest of the body; its scroll position is its own.
    ImGui::BeginChild("##log", ImVec2(0, 0), true);
    ImGui::SetWindowFontScale(s);
    char line[64];
    for (uint32_t i = 0; i < v.log_count; i++) {
        const SetupLogLine& l = v.log[i];
        if (l.kind == kLogStepStart) {
            // Step-start lines carry the time since the run began as minutes and seconds: 75 s
            // becomes "[01:15] ".
            snprintf(line, sizeof line, "[%02u:%02u] ", l.seconds / 60, l.seconds % 60);
            char* text = setup_aprintf("%s%s", line, l.text);
            text_coloured(kBlue, text);
            free(text);
        } else {
            char* text = setup_aprintf("  %s", l.text);
            text_coloured(l.kind == kLogStepDone ? kGreen : l.kind == kLogError ? kRed : kGrey, text);
            free(text);
        }
    }
    // The panel follows new lines only when it was already within 4 units of the bottom, so
    // reading older lines is not interrupted by the log's growth.
    if (v.log_count != S.log_lines_seen && ImGui::GetScrollY() >= ImGui::GetScrollMaxY() - 4 * s)
        ImGui::SetScrollHereY(1.0f);
    S.log_lines_seen = v.log_count;
    ImGui::EndChild();
}

// The text group left of the big button, per state; returns the button's
// label and whether it is enabled (and may start the run).
void bottom_group(int32_t state, const SetupRunnerView& v, const SetupReadiness& r, bool can_start, bool update_on,
                  float s, const char** label, bool* enabled) {
    Screen& S = g_screen;
    ImGui::BeginGroup();
    // The texts wrap before the big button.
    const ImGuiStyle& st = ImGui::GetStyle();
    // Texts wrap 220 units plus one spacing short of the right edge, which leaves room for the big
    // button placed beside the group.
    const float wrap = ImGui::GetWindowContentRegionMax().x - 220 * s - st.ItemSpacing.x;
    ImGui::PushTextWrapPos(wrap);
    if (state == kSetupChoose) {
        bool green;
        // setup_ready_line picks the line and whether it is green from the readiness and
        // can_start.
        const char* line = setup_ready_line(r, can_start, &green);
        text_coloured(green ? kGreen : kYellow, line, wrap);
        // The switch as the record holds it: the file is not read per frame.
        // It is saved with the other edits.
        bool on = update_on;
        // The switch is saved through the record and also handed to the update check, so the
        // change applies without reading the file.
        if (ImGui::Checkbox("Check for updates", &on)) {
            launcher_ini_set_update_check(on);
            update_check_switch_noted(on);
        }
        ImGui::SameLine(0, 24 * s);
        ImGui::TextUnformatted(kReleaseVersion);
        char tag[64];
        if (update_latest_tag(tag, sizeof tag)) {
            ImGui::SameLine();
            ImGui::TextColored(kYellow, "Version %s is out.", tag);
            ImGui::SameLine();
            if (ImGui::Button("Open the download page")) update_open_releases_page();
        }
        *label = setup_start_label(r);
        *enabled = can_start;
    } else if (state == kSetupRunning) {
        const char* status = "";
        // The status is the first running step's text, or its name when the text is empty; with no
        // step running it stays empty.
        for (int i = 0; i < kSetupSteps; i++)
            if (v.steps[i].state == kStepRunning) {
                status = v.steps[i].text[0] ? v.steps[i].text : v.steps[i].name;
                break;
            }
        char line[512];
        menu_progress_line(line, sizeof line, setup_runner_progress(), status);
        text_coloured(kBlue, line, wrap);
        ImGui::TextWrapped("Closing the window stops it; it starts over next time.");
        *label = "Setting up...";
        *enabled = false;
    } else {
        ImGui::TextColored(kRed, "Setup stopped.");
        uint64_t now = plat_now_ns();
        // copied is true for 2.5 s after the last copy; a copied_ns of 0 means no copy was made.
        bool copied = S.copied_ns && now - S.copied_ns < kCopiedNs;
        if (ImGui::Button(copied ? "Copied" : "Copy Error Details")) {
            char* details = setup_error_details(v.error_title, v.error_hint, v.error_details);
            plat_clipboard_set(details);
            rt_log("[launcher] error details copied (%zu bytes)\n", strlen(details));
            free(details);
            // 0 is kept to mean no copy, so a clock reading of 0 is stored as 1.
            S.copied_ns = now ? now : 1;
        }
        // The copy button is the error page's first control, so the cursor lands on it when the
        // page appears.
        first_control();
        *label = "Back";
        *enabled = true;
    }
    char unsaved[512];
    if (const char* line = setup_saver_line(S.saver, unsaved, sizeof unsaved)) text_coloured(kRed, line, wrap);
    ImGui::PopTextWrapPos();
    ImGui::EndGroup();
}

void support_link(float window_h) {
    const ImGuiStyle& st = ImGui::GetStyle();
    // The link is pinned to the bottom-left corner, one text line above the window's bottom
    // padding, whatever was drawn before it.
    ImGui::SetCursorPos(ImVec2(st.WindowPadding.x, window_h - st.WindowPadding.y - ImGui::GetTextLineHeight()));
    ImGui::TextColored(kYellow, "%s", kSetupSupportText);
    if (ImGui::IsItemHovered()) {
        ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
        ImGui::GetWindowDrawList()->AddLine(ImVec2(min.x, max.y), max, ImGui::ColorConvertFloat4ToU32(kYellow));
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    }
    if (ImGui::IsItemClicked()) {
        static const char* const kHosts[] = {kSetupSupportHost};
        // The host list given with the link lets plat_open_link check the address before opening
        // it.
        plat_open_link(kSetupSupportUrl, kHosts, 1);
    }
}

// Builds one frame of the screen in the state, from the runner's view.
void frame_build(float w, float h, int32_t state, const SetupRunnerView& v) {
    Screen& S = g_screen;
    // The scale follows the window height, with 720 as 1: a height of 1080 gives 1.5, and 360
    // gives 0.5, raised to the floor of 0.6.
    float s = fmaxf(0.6f, h / 720.0f);
    // The style is rebuilt from base only when the scale moves by more than 0.01; this avoids
    // rescaling on every frame and avoids compounding scales.
    if (fabsf(s - S.scale_applied) > 0.01f) {
        ImGui::GetStyle() = S.base;
        ImGui::GetStyle().ScaleAllSizes(s);
        S.scale_applied = s;
    }
    LauncherIni ini;
    launcher_ini_copy(&ini);
    // The automatic run decides on finished checks: they run off the frame
    // loop and may not all have ended by its frame.
    if (S.auto_run && S.frames == (uint64_t)kAutoStartFrame && !setup_checks_wait(kAutoCheckWaitSeconds))
        rt_log("[launcher] the checks of the chosen paths did not end in %.0f s\n", kAutoCheckWaitSeconds);
    // The checks run every pass, even while the runner works, so the ready line and the start
    // button follow the record as it is edited.
    SetupReadiness r = {};
    checks_run(ini, &r);
    bool can_start = setup_can_start(r);

    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(w, h));
    ImGui::Begin("##setup", nullptr,
                 ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse |
                     ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus);
    ImGui::SetWindowFontScale(s);
    const ImGuiStyle& st = ImGui::GetStyle();
    // 146 units are kept below the body for the bottom group, the big button and the support link.
    float body_h = ImGui::GetContentRegionAvail().y - 146 * s;
    if (body_h < 1) body_h = 1;
    // The header column is shown only on windows at least 760 units wide; it takes 27% of the
    // width, up to 330 units.
    if (w >= 760 * s) {
        header_column(fminf(0.27f * w, 330 * s), body_h, s);
        ImGui::SameLine();
    }
    ImGuiWindowFlags body_flags = ImGuiWindowFlags_NavFlattened;
    // Outside the choose state the body holds only the log panel, which scrolls itself, so the
    // body does not.
    if (state != kSetupChoose) body_flags |= ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse;
    ImGui::BeginChild("##body", ImVec2(0, body_h), false, body_flags);
    if (state == kSetupChoose) sections(ini, s);
    else log_panel(v, s);
    ImGui::EndChild();

    ImGui::SetCursorPosX(st.WindowPadding.x);
    float top = ImGui::GetCursorPosY();
    const char* label = "";
    bool enabled = false;
    bottom_group(state, v, r, can_start, ini.update_check != 0, s, &label, &enabled);
    float group_h = ImGui::GetItemRectSize().y;
    // The big button is aligned to the right and centred vertically on the bottom group: a group
    // 80 units high puts it 12 units below the group's top.
    ImGui::SetCursorPos(ImVec2(w - st.WindowPadding.x - 220 * s, top + (group_h - 56 * s) / 2));
    bool pressed = big_button(label, enabled, 220 * s, 56 * s);
    support_link(h);
    ImGui::End();
    osk_window(S.font_big, s);

    // Only the choose state can start the run: by a press, or on the automatic frame when the
    // start is enabled.
    bool start = state == kSetupChoose && enabled &&
                 (pressed || (S.auto_run && S.frames == (uint64_t)kAutoStartFrame));
    // The frame's edits are saved in the frame, without waiting on another
    // writer: the runner reads the record with the edits a save could not make.
    setup_saver_step(&S.saver, plat_now_ns(), start);
    // setup_saver_step has already seen start, so the runner reads the record with this frame's
    // edits.
    if (start) {
        if (!setup_runner_start(S.game_dir)) rt_log("[launcher] the setup could not start\n");
    } else if (state == kSetupError && pressed) {
        // On the error page the big button is "Back": it returns the runner to the choose state.
        setup_runner_set_state(kSetupChoose);
    }
    launcher_ini_free(&ini);
}

// The screenshot's path when one is due this frame.
bool shot_due(int32_t state, const SetupRunnerView& v, char* path, size_t size) {
    Screen& S = g_screen;
    if (!S.shots || S.frames < kShotsFromFrame) return false;
    // Packs the screen state and the three step states in base 5 (each step state is 0 to 4):
    // running with steps done, running and pending gives 100 + 2 + 5 + 0 = 107. A new signature
    // means something visible changed.
    int signature = state * 100 + v.steps[0].state + 5 * v.steps[1].state + 25 * v.steps[2].state;
    uint64_t now = plat_now_ns();
    bool again = state == kSetupRunning && now - S.last_shot_ns >= kRunningShotNs;
    if (signature == S.last_signature && !again) return false;
    static const char* const kNames[] = {"choose", "running", "done", "error"};
    // Files are numbered in order and named after the state, such as launcher_03_running.png.
    snprintf(path, size, "%s/launcher_%02d_%s.png", S.shots, S.shot_counter++, kNames[state & 3]);
    S.last_signature = signature;
    S.last_shot_ns = now;
    rt_log("[launcher] screenshot %s\n", path);
    return true;
}

// Sleeps to the frame's deadline at the display's rate.
void pace() {
    Screen& S = g_screen;
    float hz = vk_display_hz(vk_window());
    // The period comes from the display rate, or 60 Hz when the rate is unknown or at most 1:
    // 16,666,666 ns.
    uint64_t period = (uint64_t)(1e9 / (hz > 1.0f ? hz : 60.0f));
    uint64_t now = plat_now_ns(), base = now;
    // The sleep happens only when the deadline is ahead by at most one period; a frame that ran
    // late starts a new schedule from now instead of trying to catch up.
    if (S.deadline_ns > now && S.deadline_ns - now <= period) {
        plat_sleep_until_ns(S.deadline_ns);
        base = S.deadline_ns;
    }
    S.deadline_ns = base + period;
}

void sleep_ms(long ms) {
    struct timespec t = {0, ms * 1000000L};
    nanosleep(&t, nullptr);
}

// Without a window there is nothing to show: the boot goes on with what is
// there, and ends with a clear message when the game files themselves are missing.
void without_window(const char* game_dir) {
    char path[kPathMax];
    // The three things the boot needs from the game folder: exefs/main, exefs/main.npdm and the
    // romfs folder.
    snprintf(path, sizeof path, "%s/exefs/main", game_dir);
    bool there = setup_is_file(path);
    snprintf(path, sizeof path, "%s/exefs/main.npdm", game_dir);
    there = there && setup_is_file(path);
    snprintf(path, sizeof path, "%s/romfs", game_dir);
    there = there && setup_is_folder(path);
    // When any of them is missing, the message names the folder and says why the screen cannot
    // help.
    if (!there) {
        char text[kPathMax + 256];
        snprintf(text, sizeof text,
                 "no game files in %s (exefs/main, exefs/main.npdm and romfs/ are needed), and without a window "
                 "the setup screen cannot extract them",
                 game_dir);
        fatal_message_box(text);
    }
    rt_log("[setup] no window for the setup screen: booting %s as it is\n", game_dir);
}

}  // namespace

// Runs the setup screen until the runner reports done; with no window, it only checks the game
// folder. script_events, when given, is called once for each drawn frame number, before the
// window's events are read.
void setup_screen_run(const char* game_dir, bool (*script_events)(uint64_t frame)) {
    Screen& S = g_screen;
    snprintf(S.game_dir, sizeof S.game_dir, "%s", game_dir);
    launcher_ini_load();
    const char* home = env_get("HOME");
    // HOME is used only when it is an absolute path; otherwise home is empty.
    snprintf(S.home, sizeof S.home, "%s", home && home[0] == '/' ? home : "");
    setup_autodetect(env_get("XDG_DATA_HOME"), S.home);
    if (!update_check_started()) update_check_start();
    const char* auto_value = env_get("RAVOVE_LAUNCHER_AUTO");
    // The automatic run follows from the variable being set at all, even to an empty value; its
    // value goes to setup_auto_apply.
    S.auto_run = auto_value != nullptr;
    if (auto_value) setup_auto_apply(auto_value);
    const char* shots = env_get("RAVOVE_LAUNCHER_SHOTS");
    S.shots = shots && shots[0] ? shots : nullptr;

    vk_init();
    // Without a window, without_window checks the game folder and the function returns without the
    // GUI, the loop or any save.
    if (!vk_window()) {
        without_window(game_dir);
        return;
    }
    // already_set_up is true when the screen is not needed for this folder; it changes the title
    // and goes into the readiness record.
    S.already_set_up = !setup_screen_needed(game_dir, false);
    uint32_t window = plat_window_first_id();
    plat_window_set_title(window, S.already_set_up ? "corvale" : "corvale - First-Time Setup");
    S.dialogs = plat_file_pick_available();
    char zenity[kPathMax];
    // The note explaining why file dialogs are unavailable, or null; it is shown on the disabled
    // Browse buttons and in the Game files box.
    S.dialogs_note = setup_dialogs_note(S.dialogs, plat_find_program("zenity", zenity, sizeof zenity));
    if (S.dialogs_note) rt_log("[launcher] %s\n", S.dialogs_note);
    fields_from_ini();
    int ww = 0, wh = 0;
    plat_window_size(window, &ww, &wh);
    // The window height is converted to pixels so the font size choice follows the real pixel
    // count.
    context_create((int)((float)wh * plat_window_pixel_density(window)));
    S.frames = 0;
    S.last_signature = -1;
    S.shot_counter = 0;
    S.log_lines_seen = 0;
    S.cursor_gone = false;
    S.last_frame_ns = plat_now_ns();
    // The screen always opens in the choose state, whatever state an earlier run left behind.
    setup_runner_set_state(kSetupChoose);
    rt_log("[launcher] setup screen shown%s\n", S.auto_run ? " (automatic run)" : "");

    // The menu's housekeeping turns typing off while the menu is closed, once:
    // after it, typing is on for the screen's fields.
    menu_window_sync(window);
    plat_text_input_set(true);
    // A script's events belong to a drawn frame: a pass that draws nothing
    // (no swapchain image) must not push the same frame's presses again.
    bool scripted = false;
    // UINT64_MAX marks that no frame has had its script events yet, so frame 0 gets them.
    uint64_t events_frame = UINT64_MAX;
    for (;;) {
        dialogs_drain();
        menu_window_sync(window);
        // A pass that skips drawing does not advance frames, so this test keeps the script from
        // firing twice for one frame.
        if (script_events && events_frame != S.frames) {
            scripted = script_events(S.frames);
            events_frame = S.frames;
        }
        events_pump();
        int32_t state = setup_runner_state();
        // Done ends the loop at the top of a pass, before any more drawing.
        if (state == kSetupDone) break;
        pace();
        static const float kClear[4] = {12 / 255.0f, 12 / 255.0f, 12 / 255.0f, 1.0f};
        // No swapchain image: the pass waits 16 ms and tries again without counting a frame.
        if (!vk_frame_begin(kClear)) {
            sleep_ms(16);
            continue;
        }
        VkOverlayTarget target;
        vk_frame_overlay_target(&target);
        ImGuiIO& io = ImGui::GetIO();
        io.DisplaySize = ImVec2((float)target.width, (float)target.height);
        uint64_t now = plat_now_ns();
        // A held key repeats after a delay: with scripted input, which counts
        // in frames, a slow frame must not look like a long hold.
        if (scripted)
            io.DeltaTime = 1.0f / 60.0f;
        else
            io.DeltaTime = now > S.last_frame_ns ? (float)((double)(now - S.last_frame_ns) / 1e9) : 1e-4f;
        // Without a script the frame time is the real time since the last frame; a clock that did
        // not move gives 1e-4 s instead of zero.
        S.last_frame_ns = now;
        SetupRunnerView view;
        // The runner's state is copied under its lock once per frame; this copy is what the frame
        // draws, and it is freed after the screenshot check.
        setup_runner_copy(&view);
        ImGui::NewFrame();
        // A cursor put on a control in the frame (a click, a control taking
        // it) is not judged before the frame that draws the control with it.
        ImGuiID cursor = ui_compat_focus_id();
        frame_build((float)target.width, (float)target.height, state, view);
        ImGui::Render();
        // The cursor counts as gone only when this frame did not move it and the navigation cursor
        // has disappeared; first_control acts on it next frame.
        S.cursor_gone = ui_compat_focus_id() == cursor && ui_compat_nav_cursor_gone();
        // The GUI is drawn between the end and the resumption of the frame's render pass.
        vk_frame_pass_end();
        ui_vk_render(ImGui::GetDrawData(), target);
        vk_frame_pass_resume();
        char shot[kPathMax + 64];
        bool due = shot_due(state, view, shot, sizeof shot);
        setup_runner_view_free(&view);
        vk_frame_end_now(due ? shot : nullptr);
        // Only drawn frames are counted, so kAutoStartFrame and kShotsFromFrame count frames
        // actually shown.
        S.frames++;
    }
    rt_log("[launcher] ready: starting the game\n");
    // The screen is gone: the edits a frame could not save wait for the lock.
    if (launcher_ini_unsaved()) launcher_ini_save();
    // Typing is turned off again before the game takes the window.
    plat_text_input_set(false);
    // Restores the GUI context that was current before the screen, after releasing the screen's
    // own resources.
    context_destroy();
    plat_window_set_title(window, "corvale");
}
