// The row widgets on a GUI context of the test's own (no overlay, no GPU),
// driven through the menu's input events and watched through the row dump
// and the draw data: a list page's description pane (hovered, kept, a
// picture's state, cleared on another page), the text row (typing with
// Enter, Paste from the clipboard served as the main loop does, Escape), a
// click on a stepper's drawn arrows on both kinds of page, and the pixel
// look's arrows inside their row.
#include "menu/ui/menu_rows.h"

#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "config/settings.h"
#include "menu/menu_input.h"
#include "menu/ui/menu_clipboard.h"
#include "menu/ui/one_line_text.h"
#include "menu/ui/ui_compat.h"

namespace {

const bool g_dump_on = [] {
    setenv("QUINTREL_MENU_DUMP", "1", 1);
    return true;
}();

constexpr float kW = 1280, kH = 720;

struct Row {
    std::string value;
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// A GUI context like the menu's, one window filling the display, and the
// page drawn into it each frame.
class MenuRowsPage : public testing::Test {
protected:
    ImGuiContext* ctx = nullptr;
    std::vector<MenuInputEvent> events;
    std::string log;  // the last frame's
    std::map<std::string, Row> rows;

    void SetUp() override {
        g_settings = kSettingsDefaults;
        ctx = ImGui::CreateContext();
        ImGui::SetCurrentContext(ctx);
        ui_compat_context_setup();
        ui_compat_clipboard(menu_clipboard_text, menu_clipboard_set);
        ImGuiIO& io = ImGui::GetIO();
        io.DisplaySize = ImVec2(kW, kH);
        unsigned char* px;
        int w, h;
        io.Fonts->AddFontDefault();
        io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);
        io.Fonts->SetTexID((ImTextureID)(intptr_t)1);
        io.DeltaTime = 1.0f / 60;
        mouse(5, 700);  // away from every row
    }
    void TearDown() override {
        ui_compat_release_all();
        ImGui::DestroyContext(ctx);
    }

    void mouse(float x, float y) {
        MenuInputEvent e = {};
        e.type = MENU_INPUT_MOUSE_POS;
        e.x = x, e.y = y;
        events.push_back(e);
    }
    void button(bool down) {
        MenuInputEvent e = {};
        e.type = MENU_INPUT_MOUSE_BUTTON;
        e.down = down;
        events.push_back(e);
    }
    void key(MenuKey key, bool down) {
        MenuInputEvent e = {};
        e.type = MENU_INPUT_KEY;
        e.key = key;
        e.down = down;
        events.push_back(e);
    }
    void press(MenuKey k) {
        key(k, true);
        key(k, false);
    }
    void type(const char* text) {
        MenuInputEvent e = {};
        e.type = MENU_INPUT_TEXT;
        snprintf(e.text, sizeof e.text, "%s", text);
        events.push_back(e);
    }

    // One frame of the page; its rows by label.
    ImDrawData* frame(const std::function<void()>& page) {
        bool from_touch = false;
        ui_compat_feed(events.data(), events.size(), &from_touch);
        events.clear();
        testing::internal::CaptureStderr();
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(kW, kH));
        ImGui::Begin("##menu", nullptr, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize);
        page();
        ImGui::End();
        ImGui::Render();
        log = testing::internal::GetCapturedStderr();
        rows.clear();
        for (size_t at = 0; (at = log.find("[menu] row ", at)) != std::string::npos; at++) {
            size_t end = log.find('\n', at);
            std::string line = log.substr(at + 11, end - at - 11);
            size_t a = line.find(" | "), b = line.find(" | ", a + 3), c = line.find(" | ", b + 3);
            Row r;
            r.value = line.substr(b + 3, c - b - 3);
            sscanf(line.c_str() + line.find("rect=") + 5, "%f,%f,%f,%f", &r.x0, &r.y0, &r.x1, &r.y1);
            rows[line.substr(a + 3, b - a - 3)] = r;
        }
        return ImGui::GetDrawData();
    }
    // Frames until the events are used (a press and its release take two).
    void frames(const std::function<void()>& page, int n = 3) {
        for (int i = 0; i < n; i++) frame(page);
    }
    void click(const std::function<void()>& page, float x, float y) {
        mouse(x, y);
        frame(page);
        mouse(x + 1, y);  // the library hovers from the second position on
        frame(page);
        button(true);
        frame(page);
        button(false);
        frame(page);
    }
    // The pane's line of the last frame: "<picture state> | <text>".
    std::string pane() {
        size_t at = log.find("[menu] pane ");
        if (at == std::string::npos) return "";
        size_t from = log.find(" | ", at) + 3;
        return log.substr(from, log.find('\n', at) - from);
    }
};

}  // namespace

TEST_F(MenuRowsPage, ListPaneShowsTheRowUnderTheMouseAndKeepsIt) {
    auto page = [] {
        menu_rows_begin_list("##list", 1.0f);
        menu_row_action("One", "1", "first row", true);
        menu_row_action("Two", "2", "second row", true);
        menu_row_set_picture(nullptr, -1, 0);
        menu_row_action("Three", "3", "third row", true);
        menu_row_set_picture(nullptr, 640, 360);
        menu_page_end();
    };
    frames(page);
    EXPECT_EQ(pane(), "no picture | first row");  // the page's first description
    ASSERT_TRUE(rows.count("Two"));
    // The rows take 0.48 of the width; the pane the rest.
    float avail = kW - 2 * ImGui::GetStyle().WindowPadding.x;
    EXPECT_NEAR(rows["Two"].x1 - rows["Two"].x0, 0.48f * avail, 1.0f);
    Row two = rows["Two"], three = rows["Three"];
    mouse((two.x0 + two.x1) / 2, (two.y0 + two.y1) / 2);
    frames(page, 2);
    EXPECT_EQ(pane(), "No screenshot | second row");
    mouse((three.x0 + three.x1) / 2, (three.y0 + three.y1) / 2);
    frames(page, 2);
    EXPECT_EQ(pane(), "Loading screenshot... | third row");
    // Off the rows (over the pane): the last one stays.
    mouse(kW - 100, three.y0);
    frames(page, 2);
    EXPECT_EQ(pane(), "Loading screenshot... | third row");
    // Another page starts from its own first description.
    frame([] {
        menu_rows_begin_list("##other", 1.0f);
        menu_row_action("Four", "", "fourth row", true);
        menu_page_end();
    });
    EXPECT_EQ(pane(), "no picture | fourth row");
    // Aligned pages have no pane.
    frame([] {
        menu_rows_begin_aligned("##aligned", 1.0f);
        menu_row_action("Five", "", "fifth row", true);
        menu_page_end();
    });
    EXPECT_EQ(pane(), "");
}

TEST_F(MenuRowsPage, TextRowTypedAndEnteredOrLeftWithEscape) {
    char name[32] = "";
    int entered = 0;
    auto page = [&] {
        menu_rows_begin_list("##text", 1.0f);
        if (menu_row_text("Name", name, sizeof name, "nobody", "Your name.")) entered++;
        menu_page_end();
    };
    frames(page);
    ASSERT_TRUE(rows.count("Name"));
    EXPECT_EQ(rows["Name"].value, "nobody");
    Row r = rows["Name"];
    click(page, (r.x0 + r.x1) / 2, (r.y0 + r.y1) / 2);
    frames(page, 2);
    EXPECT_TRUE(ui_compat_text_entry_active());
    EXPECT_FALSE(rows.count("Name"));  // the field in its place
    EXPECT_TRUE(rows.count("##text"));
    type("Mario");
    frame(page);
    // Enter held over frames ends the entry once, and starts nothing again.
    key(MENU_KEY_ENTER, true);
    frames(page, 4);
    EXPECT_FALSE(ui_compat_text_entry_active());
    key(MENU_KEY_ENTER, false);
    frames(page);
    EXPECT_FALSE(ui_compat_text_entry_active());
    EXPECT_EQ(entered, 1);
    EXPECT_STREQ(name, "Mario");
    ASSERT_TRUE(rows.count("Name"));
    EXPECT_EQ(rows["Name"].value, "Mario");
    // Escape leaves the field without an entry.
    click(page, (r.x0 + r.x1) / 2, (r.y0 + r.y1) / 2);
    frames(page, 2);
    EXPECT_TRUE(ui_compat_text_entry_active());
    press(MENU_KEY_ESCAPE);
    frames(page);
    EXPECT_EQ(entered, 1);
    EXPECT_STREQ(name, "Mario");
    EXPECT_TRUE(rows.count("Name"));
}

TEST_F(MenuRowsPage, PasteTakesTheClipboardTrimmedAndCut) {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    // The main loop's side, on a thread standing in for it.
    std::atomic<bool> stop{false};
    menu_clipboard_serve();  // a main loop serves the clipboard from here on
    std::thread main_loop([&] {
        while (!stop.load()) menu_clipboard_serve();
    });
    struct Case {
        const char* clipboard;
        size_t size;
        const char* text;
    } cases[] = {
        {"  \tLuigi's course\r\n", 32, "Luigi's course"},
        {"Luigi's course", 8, "Luigi's"},
        {"caf\xc3\xa9", 5, "caf"},  // the cut keeps whole characters
        {" \r\n", 32, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clipboard);
        ASSERT_EQ(SDL_SetClipboardText(c.clipboard), 0);
        char text[32] = "old";
        int entered = 0;
        auto page = [&] {
            menu_rows_begin_list("##paste", 1.0f);
            if (menu_row_text("Course", text, c.size, "", "")) entered++;
            menu_page_end();
        };
        frames(page);
        Row r = rows["Course"];
        click(page, (r.x0 + r.x1) / 2, (r.y0 + r.y1) / 2);
        frames(page, 2);
        ASSERT_TRUE(rows.count("##text"));  // the field in the row's place
        EXPECT_FALSE(rows.count("Course"));
        // "Paste" ends the row once the main loop has read the clipboard.
        click(page, r.x1 - 6, (r.y0 + r.y1) / 2);
        for (int i = 0; i < 2000 && entered == 0; i++) {
            frames(page, 1);
            std::this_thread::yield();
        }
        frames(page, 2);
        EXPECT_EQ(entered, 1);
        EXPECT_STREQ(text, c.text);
        EXPECT_TRUE(rows.count("Course"));
        mouse(5, 700);
        frames(page, 2);
    }
    stop.store(true);
    main_loop.join();
    SDL_Quit();
}

// The stepper's arrows where they are drawn: a click on the left one steps
// back, on the right one forward, on both kinds of page.
TEST_F(MenuRowsPage, ClicksOnTheDrawnArrowsStep) {
    const char* const names[] = {"One", "Two", "Three"};
    for (bool aligned : {true, false}) {
        SCOPED_TRACE(aligned ? "aligned" : "list");
        int32_t index = 1;
        auto page = [&] {
            menu_rows_begin(aligned ? "##arrows_a" : "##arrows_l", 1.0f, aligned);
            menu_row_choice("Pick", &index, names, 3, 1, "", true);
            menu_page_end();
        };
        mouse(5, 700);
        frames(page);
        // The idle arrows' colour marks their triangles.
        ImDrawData* dd = frame(page);
        float left[2] = {1e9f, -1e9f}, right[2] = {1e9f, -1e9f}, y = 0;
        float mid = 0;
        int n = 0;
        for (int l = 0; l < dd->CmdListsCount; l++)
            for (const ImDrawVert& v : dd->CmdLists[l]->VtxBuffer)
                if (v.col == IM_COL32(170, 170, 160, 255)) mid += v.pos.x, y += v.pos.y, n++;
        ASSERT_GT(n, 0);
        mid /= (float)n;
        y /= (float)n;
        for (int l = 0; l < dd->CmdListsCount; l++)
            for (const ImDrawVert& v : dd->CmdLists[l]->VtxBuffer)
                if (v.col == IM_COL32(170, 170, 160, 255)) {
                    float* side = v.pos.x < mid ? left : right;
                    side[0] = fminf(side[0], v.pos.x), side[1] = fmaxf(side[1], v.pos.x);
                }
        click(page, (left[0] + left[1]) / 2, y);
        EXPECT_EQ(index, 0);
        mouse(5, 700);
        frames(page, 2);
        click(page, (right[0] + right[1]) / 2, y);
        EXPECT_EQ(index, 1);
        mouse(5, 700);
        frames(page, 2);
    }
}

// In the pixel look a stepper's arrows stay inside their row's border, down
// to the smallest menu's rows (18 pixels high), where the arrows' usual
// pixels would make them as tall as the row.
TEST_F(MenuRowsPage, PixelArrowsStayInsideTheRowBorder) {
    const char* const names[] = {"One", "Two", "Three"};
    const float font_sizes[] = {7.2f, 9.0f, 13.0f, 20.0f};
    g_settings.theme = 1;
    for (float fs : font_sizes) {
        SCOPED_TRACE(fs);
        ImGui::GetIO().FontGlobalScale = fs / 13.0f;  // the built-in font's 13 pixels
        int32_t index = 1;
        auto page = [&] {
            menu_rows_begin("##pixel_arrows", fs / 34.0f, true);
            menu_row_choice("Pick", &index, names, 3, 1, "", true);
            menu_page_end();
        };
        frames(page);
        ImDrawData* dd = frame(page);
        ASSERT_TRUE(rows.count("Pick"));
        const Row& row = rows["Pick"];
        // The quads of the idle arrows' and the row border's colours (the
        // value's text is in the arrows' colour too, from the font's glyphs).
        const ImVec2 white = ImGui::GetIO().Fonts->TexUvWhitePixel;
        std::vector<ImVec4> arrows, border;
        for (int l = 0; l < dd->CmdListsCount; l++) {
            const ImVector<ImDrawVert>& vb = dd->CmdLists[l]->VtxBuffer;
            for (int v = 0; v + 3 < vb.Size; v += 4) {
                const ImDrawVert* q = &vb[v];
                if (q[0].uv.x != white.x || q[0].uv.y != white.y || q[0].col != q[2].col) continue;
                ImVec4 r(q[0].pos.x, q[0].pos.y, q[2].pos.x, q[2].pos.y);
                if (q[0].col == IM_COL32(173, 175, 188, 255)) arrows.push_back(r);
                if (q[0].col == IM_COL32(92, 97, 107, 255)) border.push_back(r);
            }
        }
        ASSERT_GT(arrows.size(), 2u);
        ASSERT_GT(border.size(), 3u);
        for (const ImVec4& a : arrows) {
            EXPECT_TRUE(a.x >= row.x0 && a.z <= row.x1 && a.y >= row.y0 && a.w <= row.y1)
                << "arrow pixel " << a.x << "," << a.y << " outside the row " << row.y0 << "-" << row.y1;
            for (const ImVec4& b : border)
                EXPECT_FALSE(a.x < b.z && b.x < a.z && a.y < b.w && b.y < a.w)
                    << "arrow pixel " << a.x << "," << a.y << "-" << a.z << "," << a.w << " over the border "
                    << b.x << "," << b.y << "-" << b.z << "," << b.w;
        }
    }
    ImGui::GetIO().FontGlobalScale = 1.0f;
    g_settings.theme = 0;
}

// A text cut to a width ends in the ellipsis after its last whole word
// that fits, without the separators before the cut; a first word too wide
// alone is cut inside (whole characters); a text that fits stays whole.
TEST_F(MenuRowsPage, TextCutAfterItsLastWholeWord) {
    struct Case {
        const char* text;
        int room;  // in glyphs of the built-in font (all as wide)
        const char* shown;
    } cases[] = {
        {"name, author, category", 15, "name, author\xE2\x80\xA6"},
        {"name, author, category", 12, "name\xE2\x80\xA6"},
        {"Search Installed", 12, "Search\xE2\x80\xA6"},
        {"Search Installed", 16, "Search Installed"},
        {"uncommonly long", 6, "uncom\xE2\x80\xA6"},
        {"\xC3\xA9t\xC3\xA9\xC3\xA9t\xC3\xA9", 4, "\xC3\xA9t\xC3\xA9\xE2\x80\xA6"},
        {"a - b", 4, "a\xE2\x80\xA6"},
    };
    ImGui::NewFrame();
    float glyph = ImGui::CalcTextSize("x").x;
    for (const Case& c : cases) {
        char text[64];
        snprintf(text, sizeof text, "%s", c.text);
        menu_text_ellipsize(text, sizeof text, c.room * glyph);
        EXPECT_STREQ(text, c.shown) << c.text << " in " << c.room;
    }
    ImGui::EndFrame();
}

// A tooltip's lines are broken once where the GUI's own wrapping breaks
// them: the same lines and width as the GUI measures the wrapped text.
TEST_F(MenuRowsPage, WrappedTextBreaksWhereTheGuiWraps) {
    struct Case {
        const char* name;
        std::string text;
        float width;
    };
    const Case cases[] = {
        {"sentence", "The changed mods load when the game starts again, without closing the app.", 120},
        {"paragraphs", "First paragraph here.\n\nSecond one, a little longer than the first.\n", 100},
        {"long word", "short " + std::string(60, 'w') + " tail", 90},
        {"blanks at breaks", "one     two \t three    four     five    six    seven", 50},
        {"utf-8", "Caf\xc3\xa9 cr\xc3\xa8me br\xc3\xbbl\xc3\xa9\x65 \xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e and more words", 70},
        {"fits", "Short.", 400},
        {"empty", "", 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        frame([&] {
            ImVec2 gui = ImGui::CalcTextSize(c.text.c_str(), nullptr, false, c.width);
            std::string lines = menu_text_wrapped(c.text.c_str(), c.width);
            ImVec2 ours = ImGui::CalcTextSize(lines.c_str());
            EXPECT_FLOAT_EQ(ours.y, gui.y) << lines;
            EXPECT_NEAR(ours.x, gui.x, 0.5f) << lines;
            EXPECT_LE(ours.x, std::max(c.width, gui.x));
            // Asked again, the kept lines.
            EXPECT_EQ(lines, menu_text_wrapped(c.text.c_str(), c.width));
        });
    }
    std::string a = menu_text_wrapped("alpha beta gamma delta", 40);
    std::string b = menu_text_wrapped("alpha beta gamma delta", 400);
    EXPECT_NE(a, b);
    EXPECT_EQ(b, "alpha beta gamma delta");
}

// Outside text on one line: every control character (C0, DEL, C1) becomes
// the mark, other characters stay, and the copy is cut at whole characters.
TEST(OneLineText, ControlCharactersBecomeMarks) {
    const std::string m = UI_ONE_LINE_MARK;
    struct Case {
        const char* in;
        size_t size;
        std::string out;
    } cases[] = {
        {"plain name", 64, "plain name"},
        {"Two\nLines", 64, "Two" + m + "Lines"},
        {"tab\there\r", 64, "tab" + m + "here" + m},
        {"\x1b[31mred\x7f", 64, m + "[31mred" + m},
        {"next\xc2\x85line", 64, "next" + m + "line"},           // C1: next line
        {"caf\xc3\xa9\xc2\xa0\xe6\x97\xa5", 64, "caf\xc3\xa9\xc2\xa0\xe6\x97\xa5"},  // kept
        {"ab\ncd", 5, "ab" + m},                                  // the mark fits, "c" does not
        {"abc\n", 5, "abc"},                                      // the mark does not fit
        {"\xe6\x97\xa5\xe6\x97\xa5", 5, "\xe6\x97\xa5"},         // a character is not split
        {nullptr, 8, ""},
    };
    for (const Case& c : cases) {
        char out[64];
        memset(out, 'x', sizeof out);
        ui_text_one_line(out, c.size, c.in);
        EXPECT_EQ(out, c.out) << (c.in ? c.in : "null");
    }
}

// A row and a section with a name from outside: drawn on one line, the line
// break shown as the mark.
TEST_F(MenuRowsPage, OutsideNamesDrawnOnOneLine) {
    const std::string m = UI_ONE_LINE_MARK;
    auto page = [] {
        menu_rows_begin("##names", 1.0f, false);
        menu_section("Mod\nPack");
        menu_row_action("Two\nLines", "by\tann", "", false);
        menu_page_end();
    };
    frames(page, 1);
    ASSERT_EQ(rows.count("Two" + m + "Lines"), 1u) << log;
    EXPECT_EQ(rows["Two" + m + "Lines"].value, "by" + m + "ann");
    // The text drawn: no glyph run goes down a line within the row.
    EXPECT_EQ(log.find("Two\nLines"), std::string::npos);
}

// Held keys and pad buttons repeat after a desktop's delay (half a second):
// held for 0.3 s, an arrow or the d-pad steps a number once and moves the
// cursor one row; held for 0.7 s, they repeat.
TEST_F(MenuRowsPage, HeldKeysRepeatAfterHalfASecond) {
    float volume = 100;
    auto page = [&] {
        menu_rows_begin("##repeat", 1.0f, true);
        menu_row_number("Volume", &volume, 0, 200, 5, 100, "%g%%", "");
        for (const char* label : {"One", "Two", "Three", "Four", "Five"}) menu_row_action(label, "", "", false);
        menu_page_end();
    };
    auto hold = [&](MenuKey key, int frames_held) {
        MenuInputEvent e = {};
        e.type = MENU_INPUT_KEY;
        e.key = key;
        e.down = 1;
        events.push_back(e);
        frames(page, frames_held);  // 1/60 s each
        e.down = 0;
        events.push_back(e);
        frames(page, 2);
    };
    menu_rows_focus_first(true);
    frames(page, 2);
    ASSERT_TRUE(log.find("| Volume | 100% | changed=0 enabled=1 focused=1") != std::string::npos) << log;
    struct Case {
        MenuKey key;
        int frames;
        float volume;
    } cases[] = {
        {MENU_KEY_RIGHT_ARROW, 18, 105},        {MENU_KEY_GAMEPAD_DPAD_RIGHT, 18, 110},
        {MENU_KEY_LEFT_ARROW, 18, 105},         {MENU_KEY_GAMEPAD_LSTICK_LEFT, 18, 100},
    };
    for (const Case& c : cases) {
        hold(c.key, c.frames);
        EXPECT_EQ(volume, c.volume) << c.key;
    }
    hold(MENU_KEY_RIGHT_ARROW, 42);
    EXPECT_GT(volume, 110);
    // Down held 0.3 s: the next row only.
    hold(MENU_KEY_DOWN_ARROW, 18);
    EXPECT_TRUE(log.find("| One |  | changed=0 enabled=1 focused=1") != std::string::npos) << log;
    hold(MENU_KEY_GAMEPAD_DPAD_DOWN, 18);
    EXPECT_TRUE(log.find("| Two |  | changed=0 enabled=1 focused=1") != std::string::npos) << log;
}
