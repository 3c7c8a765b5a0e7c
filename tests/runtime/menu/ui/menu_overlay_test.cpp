// The menu overlay built without a GPU (no device: the frames build their
// draw data and nothing records it): the early return that drops queued
// input, the UI scale, the menu window's size and place, Back closing the
// menu through the event filter, the keyboard overlay typed into through
// text events and on its key grid with a gamepad, the notice's state lines, and a theme switch restyling the
// next frame, the touch controls keeping the overlay up, a finger dragging
// the page, and play time counted only while the game is played.
#include "menu/ui/menu_overlay.h"

#include <SDL2/SDL.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "automation/intro_skip.h"
#include "config/settings.h"
#include "menu/kbd_overlay.h"
#include "menu/menu.h"
#include "menu/menu_input.h"
#include "menu/notice.h"
#include "menu/play_stats.h"
#include "menu/touch_controls.h"
#include "menu/ui/menu_theme.h"
#include "platform/plat_input.h"
#include "support/test_child.h"
#include "support/test_files.h"
#include "support/xvfb.h"

namespace {

// Every open frame logs its rows: the drag test reads where they are.
const bool g_dump_on = [] {
    setenv("QUINTREL_MENU_DUMP", "1", 1);
    return true;
}();

constexpr uint32_t kW = 1280, kH = 720;

PlatEvent key_down(uint32_t scancode) {
    PlatEvent e{};
    e.type = PLAT_EVENT_KEY_DOWN;
    e.key.scancode = scancode;
    e.key.down = true;
    return e;
}

PlatEvent text(const char* t) {
    PlatEvent e{};
    e.type = PLAT_EVENT_TEXT_INPUT;
    snprintf(e.text.text, sizeof e.text.text, "%s", t);
    return e;
}

class MenuOverlay : public testing::Test {
protected:
    TempDir dir;
    void SetUp() override {
        setenv("QUINTREL_SETTINGS", (dir / "qarn.ini").c_str(), 1);
        g_settings = kSettingsDefaults;
        notice_post("", -1);
        menu_reset();
        frame();  // settles the notice's state line
    }
    void TearDown() override {
        g_touchpad.touch_mode.store(0);
        // The last pointer decides the layout (a finger's rows and tabs are
        // bigger) and the overlay keeps it across menu_reset: a mouse moves
        // so that the next test starts with the mouse's.
        menu_set_open(true);
        PlatEvent mouse{};
        mouse.type = PLAT_EVENT_MOUSE_MOTION;
        mouse.motion = {1, 0, 0, 0, 0, 0};
        menu_handle_sdl_event(mouse);
        frame();
        menu_reset();
        g_settings = kSettingsDefaults;
    }
    static bool frame() { return menu_frame_build(kW, kH) != nullptr; }
};

struct Request {
    std::thread thread;
    bool entered = false;
    char out[128] = "";
    Request(const char* initial, uint32_t max) {
        thread = std::thread([this, initial, max] { entered = kbd_overlay_run(initial, max, out, sizeof out); });
        while (!kbd_overlay_typing()) std::this_thread::yield();
    }
    ~Request() {
        if (thread.joinable()) {
            kbd_overlay_answer(false);
            thread.join();
        }
    }
};

}  // namespace

TEST(MenuScale, ScaleTable) {
    struct Case {
        float w, h, size, e;
    } cases[] = {
        {1280, 720, 1.0f, 0.59f},  {3840, 2160, 1.0f, 1.345f}, {1280, 720, 1.5f, 0.885f},
        {640, 360, 0.5f, 0.3f},    {1100, 4000, 1.0f, 1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " at " << c.size);
        EXPECT_NEAR(menu_ui_scale(c.w, c.h, c.size), c.e, 0.0015f);
    }
    EXPECT_EQ(menu_font_build_scale(720), 1.0f);
    EXPECT_EQ(menu_font_build_scale(1620), 1.5f);
    EXPECT_EQ(menu_font_build_scale(4320), 2.0f);
}

TEST_F(MenuOverlay, NothingShownBuildsNothingAndDropsInput) {
    menu_set_open(true);
    ASSERT_TRUE(frame());  // the context exists from here on
    menu_close();
    MenuInputEvent e = {};
    e.type = MENU_INPUT_KEY;
    e.key = MENU_KEY_A;
    e.down = 1;
    menu_event_push(e);
    EXPECT_FALSE(frame());
    MenuInputEvent* left = nullptr;
    EXPECT_EQ(menu_input_take(&left), 0u);
    free(left);
    // The frame-rate box alone is something to show.
    g_settings.show_fps = 1;
    EXPECT_TRUE(frame());
}

// While the automation runs, the version badge alone keeps the overlay up:
// a black box of alpha 178 at the formula's place, with the version in it.
TEST_F(MenuOverlay, VersionBadgeWhileTheGameStarts) {
    struct Case {
        int32_t state;
        uint8_t show;
        bool drawn;
    } cases[] = {{SKIPSEL_RUNNING, 1, true}, {SKIPSEL_RUNNING, 0, false}, {SKIPSEL_DONE, 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "state " << c.state << " show " << (int)c.show);
        skipsel_state.store(c.state);
        g_settings.show_ravove_version = c.show;
        ImDrawData* dd = menu_frame_build(1920, 1080);
        ASSERT_EQ(dd != nullptr, c.drawn);
        if (!dd) continue;
        float x0 = 1e9f, y0 = 1e9f, x1 = -1e9f, y1 = -1e9f;
        size_t text_vertices = 0;
        for (int l = 0; l < dd->CmdListsCount; l++)
            for (const ImDrawVert& v : dd->CmdLists[l]->VtxBuffer) {
                if (v.col == IM_COL32(0, 0, 0, 178)) {
                    x0 = fminf(x0, v.pos.x), y0 = fminf(y0, v.pos.y);
                    x1 = fmaxf(x1, v.pos.x), y1 = fmaxf(y1, v.pos.y);
                } else if (v.col == IM_COL32(255, 255, 255, 255) && v.pos.x > 1920 - 412 && v.pos.y > 1080 - 69) {
                    text_vertices++;
                }
            }
        // The fill's solid part: its anti-aliased fringe is half a pixel wide.
        EXPECT_NEAR(x0, 1920 - 412, 0.51f);
        EXPECT_NEAR(y0, 1080 - 69, 0.51f);
        EXPECT_NEAR(x1, 1920 - 44, 0.51f);
        EXPECT_NEAR(y1, 1080 - 14, 0.51f);
        EXPECT_GE(text_vertices, 4u * 9);  // "Ver. 0.6.1": a quad a visible glyph
    }
    skipsel_state.store(SKIPSEL_UNDECIDED);
}

TEST_F(MenuOverlay, MenuWindowSizeAndPlace) {
    for (float size : {1.0f, 0.5f}) {
        SCOPED_TRACE(size);
        g_settings.menu_scale = size;
        menu_set_open(true);
        // The window is sized from the previous frame's tab bar: the
        // second frame has the tabs at this size.
        ASSERT_TRUE(frame());
        ASSERT_TRUE(frame());
        ImVec2 a, b;
        ASSERT_TRUE(menu_window_rect(&a, &b));
        float e = menu_ui_scale(kW, kH, size);
        float height = fminf(kH - 36 * e, 1400 * e);
        float width = fminf(0.96f * kW, 1.6f * height);
        // The library keeps window sizes and places on whole pixels.
        EXPECT_NEAR(b.y - a.y, height, 1.0f);
        EXPECT_NEAR(b.x - a.x, width, 1.0f);
        EXPECT_NEAR((a.x + b.x) / 2, kW / 2.0f, 1.0f);
        EXPECT_NEAR((a.y + b.y) / 2, kH / 2.0f, 1.0f);
        menu_close();
    }
}

TEST_F(MenuOverlay, BackClosesTheMenu) {
    struct Case {
        const char* name;
        PlatEvent press;
    };
    PlatEvent south{};
    south.type = PLAT_EVENT_GAMEPAD_BUTTON_DOWN;
    south.jbutton = {1, 0, true};  // south cancels with the default bindings
    const Case cases[] = {{"Escape", key_down(41)}, {"south button", south}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(menu_handle_sdl_event(key_down(58)));  // F1
        ASSERT_TRUE(menu_is_open());
        ASSERT_TRUE(frame());
        ASSERT_TRUE(frame());
        EXPECT_TRUE(menu_is_open());
        ASSERT_TRUE(menu_handle_sdl_event(c.press));
        ASSERT_TRUE(frame());
        EXPECT_FALSE(menu_is_open());
        PlatEvent up = c.press;
        up.type = up.type == PLAT_EVENT_KEY_DOWN ? PLAT_EVENT_KEY_UP : PLAT_EVENT_GAMEPAD_BUTTON_UP;
        menu_handle_sdl_event(up);
    }
}

TEST_F(MenuOverlay, KeyboardOverlayTable) {
    struct Case {
        const char* name;
        const char* initial;
        uint32_t max;
        const char* typed;
        const char* result;
    };
    const Case cases[] = {
        {"typed text", "", 32, "Lee", "Lee"},
        {"typed after the initial text", "Kim", 32, "my", "Kimmy"},
        {"cut to the maximum in characters", "", 3, "\xC3\xA9t\xC3\xA9s", "\xC3\xA9t\xC3\xA9"},
        {"course id upper-cased, its alphabet only", "", 9, "b1c-aed", "B1CD"},
        {"course id at most nine", "", 9, "123456789123", "123456789"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Request r(c.initial, c.max);
        ASSERT_TRUE(frame());  // the field takes the focus
        ASSERT_TRUE(frame());
        for (const char* p = c.typed; *p;) {
            // One character a text event, as SDL sends typed keys.
            size_t n = 1;
            while (((uint8_t)p[n] & 0xC0) == 0x80) n++;
            std::string one(p, n);
            ASSERT_TRUE(menu_handle_sdl_event(text(one.c_str())));
            p += n;
        }
        ASSERT_TRUE(frame());
        KbdOverlayView v{};
        ASSERT_TRUE(kbd_overlay_view(&v));
        EXPECT_STREQ(v.text, c.result);
        ASSERT_TRUE(menu_handle_sdl_event(key_down(40)));  // Return
        r.thread.join();
        EXPECT_TRUE(r.entered);
        EXPECT_STREQ(r.out, c.result);
        EXPECT_FALSE(frame());
    }
}

namespace {

// The grid's keys and the hint bar of one frame, from the row dump.
struct KbdRows {
    std::map<std::string, int> focused, enabled;
    std::map<std::string, std::string> hints;
};

KbdRows kbd_frame() {
    testing::internal::CaptureStderr();
    menu_frame_build(kW, kH);
    std::string log = testing::internal::GetCapturedStderr();
    KbdRows rows;
    for (size_t at = 0; (at = log.find("[menu] row ", at)) != std::string::npos;) {
        size_t end = log.find('\n', at);
        std::string line = log.substr(at + 11, end - at - 11);
        at = end;
        size_t a = line.find(" | "), b = line.find(" | ", a + 3), c = line.find(" | ", b + 3);
        if (c == std::string::npos) continue;
        std::string page = line.substr(0, a), label = line.substr(a + 3, b - a - 3);
        int enabled = 0, focused = 0;
        sscanf(line.c_str() + c + 3, "changed=%*d enabled=%d focused=%d", &enabled, &focused);
        if (page == "osk") {
            rows.enabled[label] = enabled;
            rows.focused[label] = focused;
        } else if (page == "hint") {
            rows.hints[label] = line.substr(b + 3, c - b - 3);
        }
    }
    return rows;
}

// SDL's gamepad buttons (east activates with the default bindings).
constexpr uint8_t kPadSouth = 0, kPadEast = 1, kPadStart = 6, kPadLStick = 7, kPadUp = 11, kPadDown = 12, kPadLeft = 13,
                  kPadRight = 14;

// One button pressed and released, each followed by frames until the GUI
// took it; the last frame's rows.
KbdRows pad_press(uint8_t button) {
    PlatEvent e{};
    e.type = PLAT_EVENT_GAMEPAD_BUTTON_DOWN;
    e.jbutton = {1, button, true};
    menu_handle_sdl_event(e);
    KbdRows rows = kbd_frame();
    e.type = PLAT_EVENT_GAMEPAD_BUTTON_UP;
    e.jbutton.down = false;
    menu_handle_sdl_event(e);
    if (kbd_overlay_typing()) rows = kbd_frame();
    return rows;
}

}  // namespace

// With a gamepad the overlay shows the key grid: the cursor starts on the
// first key that can be typed, the pad's buttons type, delete and enter, the
// limit holds, and a course id takes its alphabet only.
TEST_F(MenuOverlay, KeyboardOverlayGridTypesFromAGamepad) {
    struct Case {
        const char* name;
        const char* initial;
        uint32_t max;
        const char* first_key;         // where the cursor starts
        std::vector<uint8_t> presses;  // after the first press that brings up the grid
        const char* text;              // before Start
        bool a_enabled;
    };
    const Case cases[] = {
        {"a name: type, move, delete, the limit",
         "",
         3,
         "A",
         {kPadEast, kPadRight, kPadEast, kPadDown, kPadEast, kPadEast, kPadSouth, kPadEast, kPadSouth, kPadLeft,
          kPadEast},
         "ABK",
         true},
        {"a course id: its alphabet, upper case",
         "b-1",
         9,
         "B",
         {kPadEast, kPadRight, kPadEast, kPadDown, kPadDown, kPadDown, kPadEast, kPadUp, kPadEast},
         "B1BC2W",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Request r(c.initial, c.max);
        KbdRows rows = pad_press(kPadLStick);  // a press the grid ignores
        ASSERT_EQ(rows.focused.count(c.first_key), 1u);
        EXPECT_EQ(rows.focused[c.first_key], 1);
        EXPECT_EQ(rows.enabled["A"], c.a_enabled ? 1 : 0);
        EXPECT_EQ(rows.enabled["Space"], c.a_enabled ? 1 : 0);
        for (uint8_t b : c.presses) rows = pad_press(b);
        KbdOverlayView v{};
        ASSERT_TRUE(kbd_overlay_view(&v));
        EXPECT_STREQ(v.text, c.text);
        char count[32];
        snprintf(count, sizeof count, "%d / %d", (int)strlen(c.text), (int)c.max);
        EXPECT_EQ(rows.hints["right"], count);
        pad_press(kPadStart);
        r.thread.join();
        EXPECT_TRUE(r.entered);
        EXPECT_STREQ(r.out, c.text);
    }
    // From the keyboard again: the field and its hint bar.
    Request r("Kim", 32);
    ASSERT_TRUE(menu_handle_sdl_event(key_down(4)));  // A: the last input is the keyboard's
    KbdRows rows = kbd_frame();
    EXPECT_TRUE(rows.focused.empty()) << "no grid";
    EXPECT_EQ(rows.hints["Enter"], "Confirm");
    EXPECT_EQ(rows.hints["Esc"], "Cancel");
    EXPECT_EQ(rows.hints["right"], "3 / 32");
    kbd_frame();  // the field takes the keys from the frame after it got the focus
    // Backspace: the cursor is after the text, nothing selected.
    PlatEvent k = key_down(42);
    ASSERT_TRUE(menu_handle_sdl_event(k));
    kbd_frame();
    k.type = PLAT_EVENT_KEY_UP;
    k.key.down = false;
    ASSERT_TRUE(menu_handle_sdl_event(k));
    kbd_frame();
    KbdOverlayView v{};
    ASSERT_TRUE(kbd_overlay_view(&v));
    EXPECT_STREQ(v.text, "Ki");
    ASSERT_TRUE(menu_handle_sdl_event(key_down(41)));  // Escape
    r.thread.join();
    EXPECT_FALSE(r.entered);
}

TEST_F(MenuOverlay, NoticeStateLines) {
    testing::internal::CaptureStderr();
    notice_post("Saved", 30);
    EXPECT_TRUE(frame());
    EXPECT_TRUE(frame());  // no change: no line
    menu_set_open(true);
    EXPECT_TRUE(frame());
    notice_post("Saved", -1);
    EXPECT_TRUE(frame());
    menu_close();
    notice_post("Again", 30);
    EXPECT_TRUE(frame());
    notice_post("Again", -1);
    EXPECT_FALSE(frame());
    std::string log = testing::internal::GetCapturedStderr();
    const char* want[] = {"shown", "held back: the menu is open", "ended while the menu was open", "shown", "ended"};
    size_t at = 0;
    for (const char* w : want) {
        std::string line = std::string("[notice] ") + w + " (";
        size_t found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << w << "\n" << log;
        at = found + line.size();
    }
    EXPECT_EQ(log.find("[notice] ", at), std::string::npos) << log;
}

TEST_F(MenuOverlay, ThemeSwitchRestylesTheNextFrame) {
    menu_set_open(true);
    ASSERT_TRUE(frame());
    ImGui::SetCurrentContext(menu_gui_context());
    float e = menu_ui_scale(kW, kH, 1.0f);
    // Sizes scale with E (whole pixels); border sizes are the theme's own.
    EXPECT_EQ(ImGui::GetStyle().WindowBorderSize, 2.0f);
    EXPECT_EQ(ImGui::GetStyle().WindowPadding.x, floorf(28 * e));
    g_settings.theme = 1;
    ASSERT_TRUE(frame());
    const ImGuiStyle& s = ImGui::GetStyle();
    EXPECT_EQ(s.WindowBorderSize, 4.0f);
    EXPECT_EQ(s.FrameBorderSize, 4.0f);
    EXPECT_EQ(s.WindowPadding.x, floorf(28 * e));
    EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(s.Colors[ImGuiCol_Border]), IM_COL32(255, 255, 255, 255));
    EXPECT_EQ(theme_accent_color(255), IM_COL32(255, 255, 255, 255));
    g_settings.theme = 7;  // any other value reads Default
    ASSERT_TRUE(frame());
    EXPECT_EQ(ImGui::GetStyle().WindowBorderSize, 2.0f);
    EXPECT_EQ(ImGui::GetStyle().FrameBorderSize, 0.0f);
}

TEST_F(MenuOverlay, F1ToggledWhileThePagesDraw) {
    // The main thread's filter toggles the menu and queues input while the
    // presenting thread draws the pages: they share only the menu's atomic
    // words and its queue.
    std::atomic<bool> stop{false};
    std::atomic<int> frames{0};
    std::thread drawing([&] {
        while (!stop.load()) {
            frame();
            frames++;
        }
    });
    PlatEvent motion{};
    motion.type = PLAT_EVENT_MOUSE_MOTION;
    for (int i = 0; i < 100; i++) {
        menu_handle_sdl_event(key_down(58));  // F1
        PlatEvent up = key_down(58);
        up.type = PLAT_EVENT_KEY_UP;
        up.key.down = false;
        menu_handle_sdl_event(up);
        motion.motion = {1, 0, (float)(i * 7 % kW), (float)(i * 3 % kH), 0, 0};
        menu_handle_sdl_event(motion);
        if (i % 10 == 0)
            while (frames.load() < i / 10) std::this_thread::yield();
    }
    while (frames.load() < 12) std::this_thread::yield();
    stop = true;
    drawing.join();
    EXPECT_FALSE(menu_is_open());  // an even number of toggles
}

namespace {

// The frame clock the play statistics read in these tests.
std::atomic<uint64_t> g_mono{1000000000ull};
uint64_t test_mono() { return g_mono.load(); }
int64_t test_wall() { return 1781092800; }  // 2026-06-10 12:00 UTC

}  // namespace

TEST_F(MenuOverlay, PlayTimeCountsOnlyWhileTheGameIsPlayed) {
    Xvfb x;
    ASSERT_FALSE(x.display.empty());
    TempDir data;
    ForkedChild child = run_forked([&]() -> int {
        CHILD_CHECK(chdir(data.path.c_str()) == 0);
        setenv("DISPLAY", x.display.c_str(), 1);
        setenv("SDL_VIDEODRIVER", "x11", 1);
        CHILD_CHECK(SDL_Init(SDL_INIT_VIDEO) == 0);
        SDL_Window* win = SDL_CreateWindow("play", 0, 0, 64, 64, 0);
        CHILD_CHECK(win != nullptr);
        uint32_t id = SDL_GetWindowID(win);
        // The window has the focus once the server has mapped it.
        SDL_Event ev;
        for (int i = 0; i < 250 && !menu_window_in_play(); i++) {
            SDL_WaitEventTimeout(&ev, 20);
            menu_window_sync(id);
        }
        CHILD_CHECK(menu_window_in_play());
        play_stats_set_clock({test_mono, test_wall});
        frame();  // the first update only starts the clock

        struct Case {
            const char* name;
            bool open, window_gone, counts;
        };
        const Case cases[] = {
            {"the game in a focused window", false, false, true},
            {"the menu open", true, false, false},
            {"the game again", false, false, true},
            {"the window gone", false, true, false},
        };
        for (const Case& c : cases) {
            if (c.open) menu_set_open(true);
            if (c.window_gone) {
                SDL_DestroyWindow(win);
                menu_window_sync(id);
            }
            double total = playtime_total(), character = character_time_get(0), style = history_style_seconds(0);
            g_mono += 100000000ull;
            frame();
            double want = c.counts ? 0.1 : 0.0;
            if (fabs(playtime_frame_seconds() - want) > 1e-6 || fabs(playtime_total() - total - want) > 1e-6) {
                fprintf(stderr, "%s: %f s counted\n", c.name, playtime_frame_seconds());
                return 1;
            }
            // Outside the game's memory its character and style read 0.
            CHILD_CHECK(fabs(character_time_get(0) - character - want) < 1e-6);
            CHILD_CHECK(fabs(history_style_seconds(0) - style - want) < 1e-6);
            if (c.open) menu_close();
        }
        return 0;
    });
    EXPECT_EQ(child.code, 0) << child.out;
}

TEST_F(MenuOverlay, TouchControlsKeepTheOverlayUp) {
    struct Case {
        const char* name;
        bool touch, open, controls_drawn;
    };
    const Case cases[] = {
        {"no touch screen: nothing shown", false, false, false},
        {"touch screen: the controls", true, false, true},
        {"menu open: the menu alone", true, true, false},
    };
    g_touchpad.forced.store(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_touchpad.touch_mode.store(c.touch ? 1 : 0);
        menu_set_open(c.open);
        bool built = frame();
        EXPECT_EQ(built, c.touch || c.open);
        if (!built) continue;
        ImGui::SetCurrentContext(menu_gui_context());
        // The controls are the only thing drawn on the foreground layer;
        // the stick's disc lies around its place.
        const ImDrawList* fg = ImGui::GetForegroundDrawList();
        EXPECT_EQ(fg->VtxBuffer.Size > 0, c.controls_drawn);
        if (!c.controls_drawn) continue;
        float cx, cy, r;
        touchpad_control_place(TOUCHPAD_STICK, kW, kH, &cx, &cy, &r);
        int near = 0;
        for (const ImDrawVert& v : fg->VtxBuffer)
            near += fabsf(hypotf(v.pos.x - cx, v.pos.y - cy) - r) < 2.0f;
        EXPECT_GE(near, 48);
    }
    menu_close();
}

namespace {

PlatEvent finger_mouse(PlatEventType type, float x, float y) {
    PlatEvent e{};
    e.type = type;
    if (type == PLAT_EVENT_MOUSE_MOTION)
        e.motion = {PLAT_TOUCH_MOUSE_ID, 0, x, y, 0, 0};
    else
        e.button = {PLAT_TOUCH_MOUSE_ID, 1, type == PLAT_EVENT_MOUSE_BUTTON_DOWN, 1, x, y};
    return e;
}

// One frame; the top edge of the row labelled label (NAN when not drawn).
float row_top(const std::string& label) {
    testing::internal::CaptureStderr();
    menu_frame_build(kW, kH);
    std::string log = testing::internal::GetCapturedStderr();
    std::string key = " | " + label + " | ";
    size_t at = log.find(key);
    if (at == std::string::npos) return NAN;
    size_t rect = log.find("rect=", at);
    float x0, y0;
    if (rect == std::string::npos || sscanf(log.c_str() + rect, "rect=%f,%f", &x0, &y0) != 2) return NAN;
    return y0;
}

// The label of the first row of a page the open menu draws (not a tab).
std::string first_row_label() {
    testing::internal::CaptureStderr();
    menu_frame_build(kW, kH);
    std::string log = testing::internal::GetCapturedStderr();
    size_t at = log.find("[menu] row ##");
    if (at == std::string::npos) return "";
    size_t a = log.find(" | ", at);
    size_t b = log.find(" | ", a + 3);
    return log.substr(a + 3, b - a - 3);
}

}  // namespace

TEST_F(MenuOverlay, FingerDragScrollsThePage) {
    menu_set_open(true);
    // A finger makes the rows big: the page is then taller than the window.
    // It presses beside the rows, on the page itself.
    menu_handle_sdl_event(finger_mouse(PLAT_EVENT_MOUSE_MOTION, 640, 400));
    ASSERT_TRUE(frame());
    std::string label = first_row_label();
    ASSERT_FALSE(label.empty());
    // 14 E is about 8 pixels here.
    struct Case {
        const char* name;
        float moves[4];  // the finger's height on each frame after the press
        float scrolled;  // how far the rows moved
    };
    const Case cases[] = {
        {"up past the threshold: the rows follow", {380, 360, 340, 330}, -70},
        {"back down", {420, 440, 460, 470}, 70},
        {"less than 14 E: a press", {398, 396, 404, 398}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        menu_handle_sdl_event(finger_mouse(PLAT_EVENT_MOUSE_MOTION, 640, 400));
        menu_handle_sdl_event(finger_mouse(PLAT_EVENT_MOUSE_BUTTON_DOWN, 640, 400));
        float before = row_top(label);
        ASSERT_FALSE(std::isnan(before));
        float after = before;
        for (float y : c.moves) {
            menu_handle_sdl_event(finger_mouse(PLAT_EVENT_MOUSE_MOTION, 640, y));
            after = row_top(label);
        }
        menu_handle_sdl_event(finger_mouse(PLAT_EVENT_MOUSE_BUTTON_UP, 640, c.moves[3]));
        frame();
        EXPECT_NEAR(after - before, c.scrolled, 1.0f);
    }
}
