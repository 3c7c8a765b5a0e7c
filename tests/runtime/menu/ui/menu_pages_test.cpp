// The menu's tabs, rows and pages without a GPU, watched through the row dump
// (QUINTREL_MENU_DUMP) and driven by window events through the menu's filter:
// the start tab and switching tabs, clicks and right-clicks on rows, a row
// greyed by another, "Reset Page to Defaults" disabled or absent, the restart
// confirmation and the notice after "Not now", and the settings file; the
// Stats page's cards from statistics files and the fixture course server.
#include "menu/ui/menu_pages.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>
#include <string>
#include <vector>

#include "config/settings.h"
#include "game/boot_state.h"
#include "menu/menu.h"
#include "menu/menu_input.h"
#include "menu/play_stats.h"
#include "menu/notice.h"
#include "menu/ui/menu_overlay.h"
#include "menu/ui/menu_rows.h"
#include "config/data_root.h"
#include "menu/ui/build_cache_drop.h"
#include "menu/ui/menu_ui.h"
#include "mods/update_check.h"
#include "mods/usermods.h"
#include "nvn/render_scale.h"
#include "nvn/shader_warmup.h"
#include "nvn/vulkan/textures/vk_texture_patch.h"
#include "services/input/input_bindings.h"
#include "platform/plat_input.h"
#include "runtime/menu/ui/mods_site_fixture.h"
#include "runtime/online/course_server.h"
#include "support/menu_dump.h"
#include "support/test_child.h"
#include "support/test_files.h"

namespace {

const bool g_dump_on = [] {
    setenv("QUINTREL_MENU_DUMP", "1", 1);
    return true;
}();

using Row = MenuRow;

// One frame's rows, key presses and clicks (support/menu_dump.h).
MenuRows frame(uint32_t width = 1280, uint32_t height = 720) { return menu_dump_frame(width, height); }
void key(uint32_t scancode) { menu_dump_key(scancode); }
MenuRows click(Row r, uint8_t button = 1) { return menu_dump_click(r, button); }

class MenuPages : public testing::Test {
protected:
    TempDir dir;
    std::string ini;
    void SetUp() override {
        ini = dir / "qarn.ini";
        setenv("QUINTREL_SETTINGS", ini.c_str(), 1);
        g_settings = kSettingsDefaults;
        menu_ui_install();  // the binding capture behind the menu's filter
        input_bindings_reset(false);
        input_bindings_reset(true);
        menu_reset();
        frame();
    }
    void TearDown() override {
        menu_reset();
        frame();
        g_settings = kSettingsDefaults;
    }
    // Opens the menu on the tab with the id; two frames to settle.
    std::map<std::string, Row> open_on(int tab) {
        menu_dump_open_on_tab(tab);
        frame();
        frame();
        return frame();
    }
};

constexpr uint32_t kE = 8, kQ = 20, kEscape = 41;

}  // namespace

TEST(MenuRows, TitleCaseTable) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"Open or Close the Menu", "Open or Close the Menu"},
        {"skip to the end of the line", "Skip to the End of the Line"},
        {"the end", "The End"},
        {"show FPS now", "Show FPS Now"},
        {"a well-known fact", "A Well-Known Fact"},
        {"eMail for you", "eMail for You"},
        {"", ""},
    };
    for (const Case& c : cases) {
        char buf[64];
        strcpy(buf, c.in);
        menu_title_case(buf);
        EXPECT_STREQ(buf, c.out) << c.in;
    }
}

// The first opening of a process: a fresh process of its own.
namespace {
int first_opening_child() {
    TempDir dir;
    setenv("QUINTREL_SETTINGS", (dir / "qarn.ini").c_str(), 1);
    menu_set_open(true);
    frame();
    auto rows = frame();
    CHILD_CHECK(rows.count("Skip Intro (restart)") == 1);
    CHILD_CHECK(rows["Skip Intro (restart)"].page == "##general");
    key(kE);  // one tab right: Controls
    frame();
    frame();
    rows = frame();
    CHILD_CHECK(rows.count("Button Icons") == 1);
    // A press and its release reach the GUI a frame apart: two frames a key.
    key(kQ);  // back to General
    frame();
    frame();
    key(kQ);  // left of General wraps round to Quit
    frame();
    frame();
    rows = frame();
    CHILD_CHECK(rows.count("Quit to Desktop") == 1);
    // Reopening shows the tab shown last.
    menu_close();
    frame();
    menu_set_open(true);
    frame();
    rows = frame();
    CHILD_CHECK(rows.count("Quit to Desktop") == 1);
    menu_close();
    return 0;
}
const bool g_first_opening_child = [] {
    if (const char* mode = test_child_mode(); mode && strcmp(mode, "first_opening") == 0) _exit(first_opening_child());
    return true;
}();
}  // namespace

TEST(MenuTabs, FirstOpeningShowsGeneralAndTabsSwitchWithWrap) {
    TestChildResult r = run_test_child("first_opening", {"QUINTREL_MENU_DUMP=1"});
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.err;
}

TEST_F(MenuPages, MuteGreysVolumeAndIsSaved) {
    auto rows = open_on(1);
    ASSERT_TRUE(rows.count("Volume"));
    EXPECT_EQ(rows["Volume"].value, "100%");
    EXPECT_EQ(rows["Volume"].enabled, 1);
    EXPECT_EQ(rows["Mute"].value, "Off");
    rows = click(rows["Mute"]);
    EXPECT_EQ(g_settings.mute, 1);
    EXPECT_NE(read_file(ini).find("mute = 1\n"), std::string::npos);  // saved at once
    rows = frame();
    EXPECT_EQ(rows["Mute"].value, "On");
    EXPECT_EQ(rows["Mute"].changed, 1);
    EXPECT_EQ(rows["Volume"].enabled, 0);
}

TEST_F(MenuPages, RightClickResetsARowAndTheResetRowFollowsChanges) {
    auto rows = open_on(1);
    ASSERT_TRUE(rows.count("Reset Page to Defaults"));
    EXPECT_EQ(rows["Reset Page to Defaults"].enabled, 0);  // nothing differs
    g_settings.volume = 1.5f;
    rows = frame();
    EXPECT_EQ(rows["Volume"].value, "150%");
    EXPECT_EQ(rows["Volume"].changed, 1);
    EXPECT_EQ(rows["Reset Page to Defaults"].enabled, 1);
    // A right-click on an unchanged row does nothing; on the changed one, the default.
    click(rows["Reverb"], 3);
    EXPECT_EQ(g_settings.reverb, 1);
    click(rows["Volume"], 3);
    EXPECT_FLOAT_EQ(g_settings.volume, 1.0f);
    // The Quit page has no reset row.
    rows = open_on(9);
    EXPECT_TRUE(rows.count("Version"));
    EXPECT_EQ(rows["Version"].value, "v0.6.1");
    EXPECT_FALSE(rows.count("Reset Page to Defaults"));
}

TEST_F(MenuPages, ClickingTheVolumeStepsAndWrapsAtTheTop) {
    g_settings.volume = 2.0f;
    auto rows = open_on(1);
    // The middle of the row is neither arrow: an activation, which wraps.
    click(rows["Volume"]);
    EXPECT_FLOAT_EQ(g_settings.volume, 0.0f);
}

TEST_F(MenuPages, SkipIntroUnavailableAndTheRestartNotice) {
    g_settings.skip_mode_select = 1;
    auto rows = open_on(5);
    ASSERT_TRUE(rows.count("Skip Intro (restart)"));
    EXPECT_EQ(rows["Skip Intro (restart)"].value, "Unavailable");
    EXPECT_EQ(rows["Skip Intro (restart)"].enabled, 0);
    g_settings.skip_mode_select = 0;
    rows = frame();
    EXPECT_EQ(rows["Skip Intro (restart)"].value, "Off");
    // A change asks for the restart; "Not now" keeps the flag, and closing
    // the menu names it.
    click(rows["Skip Intro (restart)"]);
    EXPECT_EQ(g_settings.skip_intro, 1);
    frame();
    key(kEscape);  // the confirmation's Back: "Not now"
    frame();
    frame();
    EXPECT_TRUE(menu_is_open());  // the Escape went to the confirmation
    menu_close();
    char text[512];
    ASSERT_TRUE(notice_current(text, sizeof text));
    EXPECT_STREQ(text, "Applies after restart: Skip intro");
    EXPECT_NE(read_file(ini).find("skip_intro = 1\n"), std::string::npos);
}

TEST_F(MenuPages, LanguageAsksForTheRestartAndNotNowLeavesTheNotice) {
    auto rows = open_on(8);
    ASSERT_TRUE(rows.count("Language (restart)"));
    EXPECT_EQ(rows["Language (restart)"].value, "Auto (English)");
    click(rows["Language (restart)"]);
    EXPECT_EQ(g_settings.language, 1);
    EXPECT_NE(read_file(ini).find("language = ja\n"), std::string::npos);
    frame();
    key(kEscape);  // "Not now"
    frame();
    frame();
    EXPECT_TRUE(menu_is_open());
    key(kEscape);  // now Back closes the menu
    frame();
    frame();
    EXPECT_FALSE(menu_is_open());
    char text[512];
    ASSERT_TRUE(notice_current(text, sizeof text));
    EXPECT_STREQ(text, "Applies after restart: Language");
}

TEST_F(MenuPages, BindingAButtonInUseSwapsAndSaves) {
    auto rows = open_on(8);
    ASSERT_TRUE(rows.count("A"));
    EXPECT_EQ(rows["A"].value, "A");
    EXPECT_EQ(rows["Reset Controller to Defaults"].enabled, 0);
    // The stick directions are the keyboard's alone.
    EXPECT_TRUE(rows.count("Left stick Up"));
    EXPECT_FALSE(rows.count("Left stick Up#2"));
    EXPECT_EQ(rows["A#2"].value, "K");
    rows = click(rows["A"]);
    rows = frame();
    EXPECT_EQ(rows["A"].value, "Press a Button...  5");
    PlatEvent north{};
    north.type = PLAT_EVENT_GAMEPAD_BUTTON_DOWN;
    north.jbutton = {1, 3, true};
    EXPECT_TRUE(menu_handle_sdl_event(north));
    frame();
    rows = frame();
    EXPECT_EQ(rows["A"].value, "X *");
    EXPECT_EQ(rows["X"].value, "A *");
    EXPECT_TRUE(rows.count("A is now X; X moved to A (swapped)."));
    EXPECT_EQ(rows["Reset Controller to Defaults"].enabled, 1);
    EXPECT_NE(read_file(ini).find("bind_pad_a = north\n"), std::string::npos) << read_file(ini);
    rows = click(rows["Reset Controller to Defaults"]);  // far down the page: scrolled to first
    rows = frame();
    EXPECT_EQ(rows["A"].value, "A");
    EXPECT_TRUE(rows.count("Controller bindings reset to the defaults."));
}

TEST_F(MenuPages, QuitPageShowsTheVersionAndTheNewerRelease) {
    setenv("RAVOVE_UPDATE_TAGS", "v9.9.9", 1);
    update_check_start();
    for (int i = 0; i < 100000 && !update_check_finished(); i++) std::this_thread::yield();
    ASSERT_TRUE(update_check_finished());
    auto rows = open_on(9);
    EXPECT_EQ(rows["Version"].value, "v0.6.1");
    ASSERT_TRUE(rows.count("Check for Updates"));
    EXPECT_EQ(rows["Check for Updates"].value, "On");
    ASSERT_TRUE(rows.count("New Version Available"));
    EXPECT_EQ(rows["New Version Available"].value, "v9.9.9");
}

TEST_F(MenuPages, KeepBuildCacheOffDeletesItOnAWorker) {
    ForkedChild child = run_forked([this] {
        std::string data = dir / "data";
        make_folder(data + "/extracted/.objcache/sub");
        write_file(data + "/extracted/.objcache/sub/a.o", "object");
        write_file(data + "/extracted/keep.bin", "game");
        setenv("QUINTREL_DATA_ROOT", data.c_str(), 1);
        data_root_init();
        g_settings.keep_obj_cache = 1;
        auto rows = open_on(5);
        CHILD_CHECK(rows.count("Keep Build Cache") == 1);
        CHILD_CHECK(rows["Keep Build Cache"].value == "On");
        click(rows["Keep Build Cache"]);
        CHILD_CHECK(g_settings.keep_obj_cache == 0);
        for (int i = 0; i < 1000000 && build_cache_drop_running(); i++) std::this_thread::yield();
        CHILD_CHECK(!build_cache_drop_running());
        CHILD_CHECK(!exists(data + "/extracted/.objcache"));
        CHILD_CHECK(exists(data + "/extracted/keep.bin"));
        return 0;
    });
    // (Its log line may fall into a frame's captured output: the files tell.)
    EXPECT_EQ(child.code, 0) << child.out;
    fprintf(stderr, "%s", child.out.c_str());
}

TEST_F(MenuPages, LiveChoiceShowsEntriesAsTheCursorMovesAndBackRestores) {
    constexpr uint32_t kDown = 81, kSpace = 44;
    auto rows = open_on(5);
    ASSERT_TRUE(rows.count("Theme"));
    EXPECT_EQ(rows["Theme"].value, "Default");
    // Open the list, move to NES: shown at once; Back puts Default back.
    click(rows["Theme"]);
    frame();
    key(kDown);
    frame();
    frame();
    frame();
    EXPECT_EQ(g_settings.theme, 1);
    key(kEscape);
    frame();
    frame();
    EXPECT_EQ(g_settings.theme, 0);
    EXPECT_TRUE(menu_is_open());  // the Escape closed the list, not the menu
    // Open it again and pick NES: it stays.
    rows = frame();
    click(rows["Theme"]);
    frame();
    key(kDown);
    frame();
    frame();
    key(kSpace);
    frame();
    frame();
    frame();
    EXPECT_EQ(g_settings.theme, 1);
    rows = frame();
    EXPECT_EQ(rows["Theme"].value, "NES");
    EXPECT_EQ(rows["Theme"].changed, 1);
}

// Return and keypad Enter activate the row or button under the keyboard's
// cursor, as Space does: a toggle flips, a popup's button is pressed.
TEST_F(MenuPages, ReturnAndKeypadEnterActivateRowsAndPopupButtons) {
    constexpr uint32_t kReturn = 40, kKeypadEnter = 88, kLeft = 80, kDown = 81, kSpace = 44;
    auto rows = open_on(1);
    ASSERT_EQ(rows["Mute"].value, "Off");
    key(kDown);  // from the tab onto the page's first row: Mute
    frame();
    rows = frame();
    ASSERT_EQ(rows["Mute"].focused, 1);
    struct Case {
        uint32_t key;
        const char* after;
    } cases[] = {{kReturn, "On"}, {kKeypadEnter, "Off"}, {kSpace, "On"}, {kReturn, "Off"}};
    for (const Case& c : cases) {
        key(c.key);
        frame();
        frame();
        rows = frame();
        EXPECT_EQ(rows["Mute"].value, c.after) << "key " << c.key;
        EXPECT_EQ(rows["Mute"].focused, 1);
    }
    EXPECT_EQ(g_settings.mute, 0);

    // Quit > Restart the Game asks in a popup: Return on its "Not now" (the
    // default) leaves it; keypad Enter on "Restart now" restarts.
    reboot_pending_clear();
    rows = open_on(9);
    key(kDown);
    frame();
    rows = frame();
    ASSERT_EQ(rows["Restart the Game"].focused, 1);
    key(kReturn);
    frame();
    frame();
    rows = frame();
    EXPECT_EQ(rows["Enter"].value, "Choose");  // the footer's hint while a popup is open
    key(kReturn);  // "Not now"
    frame();
    frame();
    rows = frame();
    EXPECT_TRUE(menu_is_open());
    EXPECT_EQ(rows["Enter"].value, "Select");
    EXPECT_EQ(reboot_pending(), REBOOT_NONE);
    EXPECT_EQ(rows["Restart the Game"].focused, 1);
    key(kKeypadEnter);
    frame();
    frame();
    EXPECT_EQ(frame()["Enter"].value, "Choose");
    key(kLeft);  // onto "Restart now"
    frame();
    frame();
    key(kKeypadEnter);
    frame();
    frame();
    frame();
    EXPECT_EQ(reboot_pending(), REBOOT_BOOT);
    EXPECT_FALSE(menu_is_open());
    reboot_pending_clear();
}

TEST_F(MenuPages, PlayerTogglesAreSavedAtOnce) {
    auto rows = open_on(5);
    for (const char* label : {"Clean Usernames", "Maker Flags", "Strip Discord Tags", "Fix Broken Miis"}) {
        ASSERT_TRUE(rows.count(label)) << label;
        EXPECT_EQ(rows[label].value, "On") << label;
    }
    click(rows["Strip Discord Tags"]);
    EXPECT_EQ(g_settings.strip_discord_tags, 0);
    EXPECT_NE(read_file(ini).find("strip_discord_tags = 0\n"), std::string::npos);
    rows = frame();
    EXPECT_EQ(rows["Strip Discord Tags"].value, "Off");
    EXPECT_EQ(rows["Strip Discord Tags"].changed, 1);
}

// ---- Tabs ----

// Every tab's label fits its tab and the tabs lie in the menu window, in
// both themes and every menu size, at 1280 x 720 and larger: the dump gives
// each label's width and the room its tab has for it.
TEST_F(MenuPages, TabLabelsFitTheirTabs) {
    const char* const names[] = {"General", "Controls", "Video", "Audio", "Mods",
                                 "Online", "Search", "Stats", "Achievements", "Quit"};
    const uint32_t sizes[][2] = {{1280, 720}, {1600, 900}, {1920, 1080}, {2560, 1440}, {3840, 2160}};
    for (uint8_t theme : {0, 1}) {
        for (float menu_size : {0.6f, 0.8f, 1.0f, 1.25f, 1.5f}) {
            g_settings.theme = theme;
            g_settings.menu_scale = menu_size;
            for (const auto& size : sizes) {
                SCOPED_TRACE(std::to_string(theme) + " " + std::to_string(menu_size) + " " + std::to_string(size[0]) +
                             "x" + std::to_string(size[1]));
                menu_dump_open_on_tab(9);
                MenuRows rows;
                // The window takes its width from the tabs of the frame before.
                for (int i = 0; i < 4; i++) rows = frame(size[0], size[1]);
                for (const char* name : names) {
                    std::string tab = std::string(name) + " tab";
                    ASSERT_EQ(rows.count(tab), 1u) << tab;
                    float label = 0, room = 0;
                    ASSERT_EQ(sscanf(rows[tab].value.c_str(), "%f/%f", &label, &room), 2) << rows[tab].value;
                    EXPECT_GT(label, 0) << tab;
                    EXPECT_LE(label, room + 0.5f) << tab << " is cut";
                    ImVec2 a, b;
                    ASSERT_TRUE(menu_window_rect(&a, &b));
                    EXPECT_TRUE(rows[tab].x0 >= a.x && rows[tab].x1 <= b.x) << tab << " is outside the window";
                }
                menu_close();
                frame(size[0], size[1]);
            }
        }
    }
}

// ---- Texts kept apart ----

namespace {

// A run of text as drawn: glyph quads of the font atlas next to each other
// in a draw list (one line of one text), the box of their ink clipped to
// where they are drawn.
struct TextRun {
    int list;
    float x0, y0, x1, y1;
    std::string text;  // its characters (Latin-1, "~" for the ellipsis), for the message
    // A glyph of it runs past its clip rectangle's left or right edge (drawn
    // over it, or cut on the processor), or its last glyph ends so close to
    // the right edge that the next one was left out: the text is cut there.
    // (Above or below is a page's scrolling.)
    bool cut;
    float clip_right;  // its clip rectangle's right edge
};

// Where a run's last glyph may end at the nearest before its clip's right
// edge: the GUI leaves out a glyph that starts past the edge, so a text cut
// between two glyphs ends in the gap between them. Texts the layout keeps
// inside their window end half its padding (4 pixels at least) before it.
constexpr float kClipEdgeGap = 2.0f;

// The runs of a frame's draw data. A glyph is a quad whose corners take the
// corners of an atlas glyph's texture rectangle (or of a part of one, where
// the text is clipped on the processor); the next quad in the buffer goes on
// the same run while it stays on the line and moves right.
std::vector<TextRun> text_runs(const ImDrawData* dd) {
    const ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    std::vector<const ImFontGlyph*> glyphs;
    for (const ImFont* font : atlas->Fonts)
        for (const ImFontGlyph& g : font->Glyphs)
            if (g.U1 > g.U0 && g.V1 > g.V0) glyphs.push_back(&g);
    // The glyph whose texture holds the rectangle, null none.
    auto glyph_at = [&](float u0, float v0, float u1, float v1) -> const ImFontGlyph* {
        for (const ImFontGlyph* g : glyphs)
            if (u0 >= g->U0 && v0 >= g->V0 && u1 <= g->U1 && v1 <= g->V1) return g;
        return nullptr;
    };
    std::vector<TextRun> runs;
    for (int l = 0; l < dd->CmdListsCount; l++) {
        const ImDrawList* dl = dd->CmdLists[l];
        // Each vertex's clip rectangle, from the commands that draw it.
        std::vector<ImVec4> clip(dl->VtxBuffer.Size, ImVec4(0, 0, -1, -1));
        for (const ImDrawCmd& c : dl->CmdBuffer) {
            if (c.UserCallback || c.TextureId != atlas->TexID) continue;
            for (unsigned i = 0; i < c.ElemCount; i++) {
                unsigned v = dl->IdxBuffer[(int)(c.IdxOffset + i)] + c.VtxOffset;
                if (v < clip.size()) clip[v] = c.ClipRect;
            }
        }
        int last = -8;
        float last_x0 = 0, last_y0 = 0, last_y1 = 0;
        bool open = false;  // the last run takes the next glyph of its line
        float clip_right = 0, ink_right = 0;  // the open run's clip edge and its last glyph's ink
        auto close_run = [&] {
            if (open && ink_right > clip_right - kClipEdgeGap) runs.back().cut = true;
            open = false;
        };
        for (int v = 0; v + 3 < dl->VtxBuffer.Size; v++) {
            const ImDrawVert* q = &dl->VtxBuffer[v];
            bool quad = q[0].uv.y == q[1].uv.y && q[1].uv.x == q[2].uv.x && q[2].uv.y == q[3].uv.y &&
                        q[3].uv.x == q[0].uv.x && q[2].uv.x > q[0].uv.x && q[2].uv.y > q[0].uv.y &&
                        q[0].pos.y == q[1].pos.y && q[1].pos.x == q[2].pos.x && q[2].pos.x > q[0].pos.x &&
                        clip[v].z >= clip[v].x;
            const ImFontGlyph* g = quad ? glyph_at(q[0].uv.x, q[0].uv.y, q[2].uv.x, q[2].uv.y) : nullptr;
            if (!g) continue;
            const ImVec4& c = clip[v];
            float x0 = fmaxf(q[0].pos.x, c.x), y0 = fmaxf(q[0].pos.y, c.y);
            float x1 = fminf(q[2].pos.x, c.z), y1 = fminf(q[2].pos.y, c.w);
            bool same = v == last + 4 && q[0].pos.x >= last_x0 && q[0].pos.y < last_y1 && q[2].pos.y > last_y0;
            last = v;
            last_x0 = q[0].pos.x, last_y0 = q[0].pos.y, last_y1 = q[2].pos.y;
            v += 3;
            if (!same) close_run();
            if (x1 <= x0 || y1 <= y0) continue;  // clipped away
            // Past a side of the clip, or its texture cut on the processor.
            float texel = atlas->TexUvScale.x;
            bool past = q[0].pos.x < c.x - 0.5f || q[2].pos.x > c.z + 0.5f || q[0].uv.x > g->U0 + 0.5f * texel ||
                        q[2].uv.x < g->U1 - 0.5f * texel;
            if (!open) runs.push_back({l, x0, y0, x1, y1, "", false, c.z});
            open = true;
            clip_right = c.z;
            ink_right = q[2].pos.x;
            TextRun& r = runs.back();
            r.x0 = fminf(r.x0, x0), r.y0 = fminf(r.y0, y0), r.x1 = fmaxf(r.x1, x1), r.y1 = fmaxf(r.y1, y1);
            unsigned ch = g->Codepoint;
            r.text += ch == 0x2026 ? '~' : ch < 0x80 ? (char)ch : '?';
            r.cut = r.cut || past;
        }
        close_run();
    }
    return runs;
}

// The runs of a draw list that overlap or touch (less than a pixel apart):
// none of them may, or two texts are drawn over each other or two lines
// run into each other.
std::vector<std::string> runs_too_close(const std::vector<TextRun>& runs) {
    std::vector<std::string> close;
    for (size_t a = 0; a < runs.size(); a++)
        for (size_t b = a + 1; b < runs.size(); b++) {
            const TextRun &r = runs[a], &t = runs[b];
            if (r.list != t.list) continue;
            float gap_x = fmaxf(r.x0, t.x0) - fminf(r.x1, t.x1), gap_y = fmaxf(r.y0, t.y0) - fminf(r.y1, t.y1);
            if (gap_x < 0.99f && gap_y < 0.99f) {
                char at[160];
                snprintf(at, sizeof at, " (%.1f,%.1f-%.1f,%.1f) and ", (double)r.x0, (double)r.y0, (double)r.x1,
                         (double)r.y1);
                char at2[80];
                snprintf(at2, sizeof at2, " (%.1f,%.1f-%.1f,%.1f)", (double)t.x0, (double)t.y0, (double)t.x1,
                         (double)t.y1);
                close.push_back("\"" + r.text + "\"" + at + "\"" + t.text + "\"" + at2);
            }
        }
    return close;
}

// The runs cut by their clip, and those that end in "..." (the mark of a
// text cut to a width is the ellipsis character).
std::vector<std::string> runs_cut(const std::vector<TextRun>& runs) {
    std::vector<std::string> cut;
    for (const TextRun& r : runs) {
        if (!r.cut && r.text.find("...") == std::string::npos) continue;
        char at[96];
        snprintf(at, sizeof at, " (%.1f,%.1f-%.1f,%.1f, clip to %.1f)", (double)r.x0, (double)r.y0, (double)r.x1,
                 (double)r.y1, (double)r.clip_right);
        cut.push_back(std::string(r.cut ? "cut by its clip: \"" : "three dots: \"") + r.text + "\"" + at);
    }
    return cut;
}

constexpr int64_t kLayoutNoon = 1781092800;  // 2026-06-10 12:00 UTC
int64_t layout_wall() { return kLayoutNoon; }

// One frame built; its draw data (valid until the next frame) and its rows.
const ImDrawData* frame_drawn(uint32_t width, uint32_t height, MenuRows* rows) {
    testing::internal::CaptureStderr();
    const ImDrawData* dd = menu_frame_build(width, height);
    *rows = menu_dump_parse(testing::internal::GetCapturedStderr(), false);
    return dd;
}


// The Mods tab's views the layout test opens, by the page's start settings
// (QUINTREL_MODS_*; null leaves one unset), each once the row with the
// label ready is drawn.
struct ModsView {
    const char* name;
    const char *page, *mod, *site;
    const char* ready;
};

// Installed mods and the service's: names of their own spelling, one too
// long for any card; the service's first mod on its list and its page.
constexpr const char* kLongName =
    "an uncommonly long name for a mod that says everything about it and goes on well past any card";
void write_layout_mods(const TempDir& dir, const Site& site) {
    write_file(dir / "mods/a/romfs/Layout/x.szs", "a");
    write_file(dir / "mods/a/mod.info", std::string("name=") + kLongName + "\nauthor=ann\ncategory=Textures\n");
    write_file(dir / "mods/b/romfs/Layout/y.szs", "b");
    write_file(dir / "mods/b/mod.info", "name=nul \xC2\xB7 after\ncategory=UI\nlicense=CC BY\n");
    write_file(dir / "mods/mods.ini", "a=1\nb=0\n");
    std::string cool = kCool;
    cool.replace(cool.find("Cool Mod##2"), 11, kLongName);
    cool.replace(cool.find("BASE"), 4, site.base);
    cool.replace(cool.find("BASE"), 4, site.base);
    write_file(site.api_root / "apiv11/Mod/123/ProfilePage", cool);
}

}  // namespace

// In both themes and every menu size, at 1280 x 720 and 1920 x 1080: no text
// is drawn over another and no two lines touch, and none runs past its clip
// or ends in three dots, on every page (the Stats page with figures and its
// notes, the Mods page with installed mods), in a row's tooltip and in the
// confirmation popup, whose lines wrap; and on the Mods page's other views:
// an installed mod's details, the service's list and a mod's details there.
TEST(MenuLayout, TextsKeepApartInEveryThemeAndSize) {
    Site site;
    ASSERT_TRUE(site.ok);
    TempDir dir;
    write_layout_mods(dir, site);
    write_file(dir / "playtime.txt", "total_seconds = 7500\n");
    write_file(dir / "history.txt",
               "days = 5\nstreak = 2\nbest_streak = 3\nlast_day = " +
                   std::to_string(play_stats_day_number(kLayoutNoon)) + "\nday = " +
                   std::to_string(play_stats_day_number(kLayoutNoon) - 3) + " 93000\nday = " +
                   std::to_string(play_stats_day_number(kLayoutNoon)) + " 45000\n");
    const ModsView views[] = {
        {"every tab", nullptr, nullptr, nullptr, nullptr},
        {"installed mod", "0", "0", nullptr, "< Back to installed mods"},
        {"service list", "1", nullptr, nullptr, "Most Downloaded (2)"},
        {"service mod", "1", nullptr, "123", "By"},
    };
    for (const ModsView& view : views) {
        SCOPED_TRACE(view.name);
        ForkedChild child = run_forked([&] {
            site.use(dir);
            setenv("QUINTREL_SETTINGS", "qarn.ini", 1);
            setenv("TZ", "UTC", 1);
            tzset();
            if (view.page) setenv("QUINTREL_MODS_PAGE", view.page, 1);
            if (view.mod) setenv("QUINTREL_MODS_MOD", view.mod, 1);
            if (view.site) setenv("QUINTREL_MODS_GB", view.site, 1);
            char list[512];
            usermods_romfs_list(list, sizeof list);  // this boot
            play_stats_set_clock({plat_now_ns, layout_wall});
            play_stats_forget();
            const float sizes[] = {0.6f, 0.8f, 1.0f, 1.25f, 1.5f};
            const uint32_t screens[][2] = {{1280, 720}, {1920, 1080}};
            constexpr uint32_t kDown = 81;
            int failures = 0, checked = 0;
            auto check = [&](const char* what, const ImDrawData* dd) {
                std::vector<TextRun> runs = text_runs(dd);
                checked += runs.size() > 10;
                for (const std::string& c : runs_too_close(runs))
                    if (failures++ < 400) fprintf(stderr, "%s: %s\n", what, c.c_str());
                for (const std::string& c : runs_cut(runs))
                    if (failures++ < 400) fprintf(stderr, "%s: %s\n", what, c.c_str());
            };
            for (uint8_t theme : {0, 1})
                for (float size : sizes)
                    for (const auto& screen : screens) {
                        uint32_t w = screen[0], h = screen[1];
                        g_settings = kSettingsDefaults;
                        g_settings.theme = theme;
                        g_settings.menu_scale = size;
                        char name[96];
                        MenuRows rows;
                        const ImDrawData* dd = nullptr;
                        if (view.ready) {
                            menu_reset();
                            menu_dump_open_on_tab(2);
                            for (int i = 0; i < 2000 && !rows.count(view.ready); i++) {
                                if (i > 3) usleep(10000);
                                dd = frame_drawn(w, h, &rows);
                            }
                            CHILD_CHECK(rows.count(view.ready));
                            for (int i = 0; i < 2; i++) dd = frame_drawn(w, h, &rows);
                            snprintf(name, sizeof name, "theme %d size %.2f %ux%u %s", theme, (double)size, w, h,
                                     view.name);
                            check(name, dd);
                            continue;
                        }
                        for (int tab = 0; tab < 10; tab++) {
                            menu_reset();
                            menu_dump_open_on_tab(tab);
                            for (int i = 0; i < 4; i++) dd = frame_drawn(w, h, &rows);
                            snprintf(name, sizeof name, "theme %d size %.2f %ux%u tab %d", theme, (double)size, w,
                                     h, tab);
                            check(name, dd);
                        }
                        // The General page's first row focused: its tooltip.
                        menu_reset();
                        menu_dump_open_on_tab(5);
                        for (int i = 0; i < 3; i++) frame_drawn(w, h, &rows);
                        menu_dump_key(kDown);
                        frame_drawn(w, h, &rows);
                        dd = frame_drawn(w, h, &rows);
                        snprintf(name, sizeof name, "theme %d size %.2f %ux%u tooltip", theme, (double)size, w, h);
                        check(name, dd);
                        // Quit > Restart the Game: the confirmation (then left).
                        menu_reset();
                        menu_dump_open_on_tab(9);
                        for (int i = 0; i < 3; i++) frame_drawn(w, h, &rows);
                        const MenuRow& restart = rows["Restart the Game"];
                        CHILD_CHECK(restart.x1 > restart.x0);
                        PlatEvent e{};
                        e.type = PLAT_EVENT_MOUSE_MOTION;
                        e.motion = {1, 0, (restart.x0 + restart.x1) / 2, (restart.y0 + restart.y1) / 2, 0, 0};
                        menu_handle_sdl_event(e);
                        e = PlatEvent{};
                        e.type = PLAT_EVENT_MOUSE_BUTTON_DOWN;
                        e.button = {1, 1, true, 1, (restart.x0 + restart.x1) / 2, (restart.y0 + restart.y1) / 2};
                        menu_handle_sdl_event(e);
                        frame_drawn(w, h, &rows);
                        e.type = PLAT_EVENT_MOUSE_BUTTON_UP;
                        e.button.down = false;
                        menu_handle_sdl_event(e);
                        for (int i = 0; i < 3; i++) dd = frame_drawn(w, h, &rows);
                        CHILD_CHECK(rows["Enter"].value == "Choose");
                        snprintf(name, sizeof name, "theme %d size %.2f %ux%u popup", theme, (double)size, w, h);
                        check(name, dd);
                        menu_dump_key(kEscape);
                        for (int i = 0; i < 3; i++) frame_drawn(w, h, &rows);
                        CHILD_CHECK(rows["Enter"].value == "Select");
                    }
            menu_reset();
            fprintf(stderr, "%d frames with text checked, %d faults\n", checked, failures);
            CHILD_CHECK(checked == 2 * 5 * 2 * (view.ready ? 1 : 12));
            return failures == 0 ? 0 : 1;
        });
        EXPECT_EQ(child.code, 0) << child.out;
    }
}

// ---- Stats ----

namespace {

constexpr int kStatsTab = 4;
constexpr int64_t kStatsNoon = 1781092800;  // 2026-06-10 12:00 UTC
int64_t stats_wall() { return kStatsNoon; }

// The Stats page in this (forked) process, opened in a window of width x
// height; its rows once the page has settled. The data folder is the
// current folder.
std::map<std::string, Row> stats_rows(uint32_t width = 1280, uint32_t height = 720) {
    setenv("TZ", "UTC", 1);
    tzset();
    play_stats_set_clock({plat_now_ns, stats_wall});
    setenv("QUINTREL_SETTINGS", "qarn.ini", 1);
    g_settings = kSettingsDefaults;
    menu_reset();
    menu_dump_open_on_tab(kStatsTab);
    for (int i = 0; i < 3; i++) frame(width, height);
    return frame(width, height);
}

std::string day_line(int days_ago, int seconds) {
    return "day = " + std::to_string(play_stats_day_number(kStatsNoon) - days_ago) + " " + std::to_string(seconds) +
           "\n";
}

}  // namespace

// The player's own figures from the three files, with no course-server
// account: the server card's single row and no clear rates; the cards in
// two columns on a wide window, one on a narrow one.
TEST(StatsPage, FiguresFromTheFilesAndTheColumns) {
    struct Case {
        const char* name;
        uint32_t width, height;
        int columns;
        std::string history, characters;
        std::vector<std::pair<std::string, std::string>> values;
    } cases[] = {
        {"wide, a streak of 2",
         1280,
         720,
         2,
         "longest = 3700\nsession_sum = 6000\nsessions = 12\ndays = 5\nstreak = 2\nbest_streak = 3\nlast_day = " +
             std::to_string(play_stats_day_number(kStatsNoon)) + "\n" + day_line(3, 900) + day_line(0, 600) +
             "heat = 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 60\n",
         "Mario = 125\nLuigi = 30\n",
         {{"All Time", "2 h 5 min"},
          {"Days Played", "5"},
          {"Days in a Row", "2 days  (best 3)"},
          {"Longest Session", "1 h 1 min"},
          {"Sessions Played", "12"},
          {"Mario", "2 min"},
          {"Luigi", "Under 1 min"},
          {"Last 14 Days", "Best 15 min  Total 25 min"},
          {"When You Play", "Brighter is more time"},
          {"Maker Code", "Not known yet"},
          {"Clear Rate", "-"},
          {"Attempts per Clear", "-"},
          {"Lives Lost per Clear", "-"}}},
        {"narrow, a streak of 1, nothing in the last 14 days",
         560,
         900,
         1,
         "sessions = 2\ndays = 9\nstreak = 1\nbest_streak = 3\nlast_day = " +
             std::to_string(play_stats_day_number(kStatsNoon) - 1) + "\n" + day_line(20, 900),
         "",
         {{"Days in a Row", "1 day  (best 3)"},
          {"Sessions Played", "2"},
          {"Mario", "Under 1 min"},
          {"Last 14 Days", "Nothing recorded yet"},
          {"When You Play", "Nothing recorded yet"},
          {"Maker Code", "Not known yet"},
          {"Clear Rate", "-"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir / "playtime.txt", "total_seconds = 7500\n");
        write_file(dir / "history.txt", c.history);
        write_file(dir / "character.txt", c.characters);
        ForkedChild child = run_forked([&] {
            CHILD_CHECK(chdir(dir.path.c_str()) == 0);
            play_stats_forget();  // earlier frames of this process read the files of another folder
            auto rows = stats_rows(c.width, c.height);
            for (const auto& [label, value] : c.values) {
                if (!rows.count(label) || rows[label].value != value) {
                    fprintf(stderr, "%s: \"%s\"\n", label.c_str(), rows.count(label) ? rows[label].value.c_str() : "-");
                    return 1;
                }
                CHILD_CHECK(rows[label].page == "##stats");
            }
            // The server card has the one row only.
            CHILD_CHECK(!rows.count("Courses Played"));
            // Cards follow the rule: two columns while the page is wider than
            // 38 font sizes (a row is 1.5 font sizes high, a card fills its cell).
            const Row &play = rows["This Session"], &sessions = rows["Longest Session"];
            float f = (play.y1 - play.y0) / 1.5f, w = play.x1 - play.x0;
            CHILD_CHECK(f > 0 && w > 0);
            if (sessions.x0 > play.x1) {
                CHILD_CHECK(sessions.x1 - play.x0 > 38 * f);
                CHILD_CHECK(sessions.y0 == play.y0);
                return 12;
            }
            CHILD_CHECK(sessions.x0 == play.x0 && sessions.y0 > play.y1);
            CHILD_CHECK(w <= 38 * f);
            return 11;
        });
        EXPECT_EQ(child.code, 10 + c.columns) << child.out;
    }
}

// The Characters card's bars end before their time values, however wide the
// values are in the theme's font (the NES pixel font's figures are wide).
TEST(StatsPage, BarsEndBeforeTheirValues) {
    for (uint8_t theme : {0, 1}) {
        SCOPED_TRACE(theme);
        TempDir dir;
        write_file(dir / "character.txt", "Mario = 452000\nLuigi = 3700\nToad = 61\n");
        ForkedChild child = run_forked([&] {
            CHILD_CHECK(chdir(dir.path.c_str()) == 0);
            play_stats_forget();
            stats_rows();  // settings reset: the theme is set after
            g_settings.theme = theme;
            MenuRows rows;
            for (int i = 0; i < 3; i++) rows = frame();
            int checked = 0;
            for (const auto& [label, row] : rows) {
                size_t at = label.rfind(" bar");
                if (at == std::string::npos || at + 4 != label.size()) continue;
                std::string value = label.substr(0, at) + " value";
                CHILD_CHECK(rows.count(value) == 1);
                if (row.x1 >= rows[value].x0) {
                    fprintf(stderr, "%s ends at %.0f, its value starts at %.0f\n", label.c_str(), row.x1,
                            rows[value].x0);
                    return 1;
                }
                checked++;
            }
            CHILD_CHECK(checked >= 4);
            return 0;
        });
        EXPECT_EQ(child.code, 0) << child.out;
    }
}

// The course server's figures for the player: loading, then the six counts
// and the clears per game style from the played list; 12 plays and no clear give a rate of 0.0% and no per-clear figures.
TEST(StatsPage, CourseServerFiguresAndClearStats) {
    TestCerts certs;
    ASSERT_TRUE(certs.ok);
    with_course_server(
        certs,
        "\"stats\": {\"plays\": 12, \"clears\": 0, \"tries\": 40, \"deaths\": 3, \"world_records\": 1, "
        "\"first_clears\": 2}, \"played\": 3",
        [&](CourseServer&) {
            auto rows = stats_rows();
            CHILD_CHECK(!rows.count("Maker Code"));
            CHILD_CHECK(rows["Courses Played"].value == "Loading..." || rows["Courses Played"].value == "12");
            CHILD_CHECK(wait_for([&] {
                rows = frame();
                return rows["Courses Played"].value == "12" && rows["Super Mario Bros."].value == "1";
            }));
            const std::pair<const char*, const char*> want[] = {
                {"Courses Played", "12"}, {"Courses Cleared", "0"},    {"Attempts", "40"},
                {"Lives Lost", "3"},      {"World Records", "1"},      {"First Clears", "2"},
                {"Clear Rate", "0.0%"},   {"Attempts per Clear", "-"}, {"Lives Lost per Clear", "-"},
                // The first three played courses: the first and third cleared.
                {"Super Mario Bros. 3", "0"}, {"Super Mario World", "1"},
            };
            for (const auto& [label, value] : want) {
                if (rows[label].value != value) {
                    fprintf(stderr, "%s: \"%s\"\n", label, rows[label].value.c_str());
                    return false;
                }
            }
            return true;
        });
}

TEST_F(MenuPages, VideoPageShowsTheRenderSizeAndTheShaderPreparation) {
    vk_render_scale_set(0.5f, 0.5f);
    shader_warmup_progress_set(0, 0, 0);
    auto rows = open_on(0);
    ASSERT_TRUE(rows.count("Shader Preparation"));
    EXPECT_EQ(rows["Shader Preparation"].value, "Starts with the game");
    struct Case {
        int32_t state, count;
        const char* value;
    } cases[] = {{1, 42, "Preparing: 42 so far"}, {2, 900, "Prepared"}, {0, 7, "Starts with the game"}};
    for (const Case& c : cases) {
        shader_warmup_progress_set(c.state, c.count, 0);
        EXPECT_EQ(frame()["Shader Preparation"].value, c.value);
    }
    // The resolution's description under the mouse names the size the game renders at.
    Row res = menu_dump_in_view(rows["Internal Resolution"]);
    PlatEvent e{};
    e.type = PLAT_EVENT_MOUSE_MOTION;
    e.motion = {1, 0, (res.x0 + res.x1) / 2, (res.y0 + res.y1) / 2, 0, 0};
    menu_handle_sdl_event(e);
    frame();
    e.motion.x += 1;  // the library hovers from the second position on
    menu_handle_sdl_event(e);
    frame();
    std::string d = menu_dump_description(menu_dump_log(), "Internal Resolution");
    EXPECT_NE(d.find("75% / 50% / 25%: a share"), std::string::npos) << d;
    const std::string end = "??Rendering at 960 x 540.";  // after an empty line
    EXPECT_TRUE(d.size() > end.size() && d.substr(d.size() - end.size()) == end) << d;
    g_settings.resolution = 9;  // Dynamic
    vk_render_scale_set(1.5f, 1.5f);
    d = menu_dump_description(menu_dump_log(), "Internal Resolution");
    char dynamic[80];
    snprintf(dynamic, sizeof dynamic, "Rendering at 2880 x 1620. Dynamic: %.0f%% of the display right now.",
             render_scale_dynamic_factor() * 100);
    EXPECT_NE(d.find(dynamic), std::string::npos) << d;
    // Preparing at full speed applies at the next start: the restart question.
    rows = frame();
    click(rows["Prepare at Full Speed (restart)"]);
    EXPECT_EQ(g_settings.ahead_fast, 1);
    frame();
    key(kEscape);  // "Not now"
    frame();
    frame();
    EXPECT_TRUE(menu_is_open());
    menu_close();
    char text[512];
    ASSERT_TRUE(notice_current(text, sizeof text));
    EXPECT_STREQ(text, "Applies after restart: Prepare at full speed");
    vk_render_scale_set(1, 1);
}

TEST_F(MenuPages, YourFlagListsCountriesByNameAndFollowsMakerFlags) {
    auto rows = open_on(5);
    ASSERT_TRUE(rows.count("Your Flag"));
    EXPECT_EQ(rows["Your Flag"].value, "Canada");
    EXPECT_EQ(rows["Your Flag"].changed, 0);
    // The next country by name, not by code (CH Switzerland comes next by code).
    click(rows["Your Flag"]);
    EXPECT_STREQ(g_settings.own_flag, "TD");
    EXPECT_NE(read_file(ini).find("own_flag = TD\n"), std::string::npos);  // saved at once
    rows = frame();
    EXPECT_EQ(rows["Your Flag"].value, "Chad");
    EXPECT_EQ(rows["Your Flag"].changed, 1);
    // A code without an entry shows the first country by name.
    memcpy(g_settings.own_flag, "ZZ", 3);
    EXPECT_EQ(frame()["Your Flag"].value, "Albania");
    g_settings.maker_flags = 0;
    rows = frame();
    EXPECT_TRUE(rows.count("Maker Flags"));
    EXPECT_FALSE(rows.count("Your Flag"));
}

namespace {
int g_rebuild_requests = 0;
void rebuild_requested() { g_rebuild_requests++; }
}  // namespace

// Without the builder's inputs the row is unavailable and its description
// is what start-up found missing, with where it goes.
TEST_F(MenuPages, RebuildGameCodeAsksFirstAndIsUnavailableWithoutTheBuilder) {
    g_rebuild_requests = 0;
    const char* missing =
        "The game code can't be built here (tools/gen.py is missing). Put gen.py at /opt/c/tools/gen.py. See the "
        "README.";
    menu_rebuild_register(missing, rebuild_requested);
    auto rows = open_on(5);
    ASSERT_TRUE(rows.count("Rebuild Game Code"));
    EXPECT_EQ(rows["Rebuild Game Code"].value, "Unavailable");
    EXPECT_EQ(rows["Rebuild Game Code"].enabled, 0);
    Row rebuild = menu_dump_in_view(rows["Rebuild Game Code"]);
    for (float dx : {0.0f, 2.0f}) {  // the GUI hovers under a pointer that moved
        PlatEvent e{};
        e.type = PLAT_EVENT_MOUSE_MOTION;
        e.motion = {1, 0, (rebuild.x0 + rebuild.x1) / 2 + dx, (rebuild.y0 + rebuild.y1) / 2, 0, 0};
        menu_handle_sdl_event(e);
        frame();
    }
    EXPECT_EQ(menu_dump_description(menu_dump_log(), "Rebuild Game Code"), missing);
    click(rows["Rebuild Game Code"]);
    EXPECT_FALSE(frame().count("Cancel"));

    menu_rebuild_register("", rebuild_requested);
    rows = frame();
    EXPECT_EQ(rows["Rebuild Game Code"].value, "");
    EXPECT_EQ(rows["Rebuild Game Code"].enabled, 1);
    // Asked, then Back: the question goes, the menu stays.
    click(rows["Rebuild Game Code"]);
    rows = frame();
    EXPECT_FALSE(rows.count("Rebuild Game Code"));
    ASSERT_TRUE(rows.count("Yes, rebuild from scratch"));
    ASSERT_TRUE(rows.count("Cancel"));
    key(kEscape);
    frame();
    rows = frame();
    EXPECT_TRUE(menu_is_open());
    EXPECT_TRUE(rows.count("Rebuild Game Code"));
    EXPECT_FALSE(rows.count("Cancel"));
    // Cancel leaves it too; Yes saves the settings, asks for the rebuild and closes the menu.
    click(rows["Rebuild Game Code"]);
    click(frame()["Cancel"]);
    rows = frame();
    EXPECT_TRUE(rows.count("Rebuild Game Code"));
    click(rows["Rebuild Game Code"]);
    g_settings.reverb = 0;
    click(frame()["Yes, rebuild from scratch"]);
    EXPECT_EQ(g_rebuild_requests, 1);
    EXPECT_FALSE(menu_is_open());
    EXPECT_NE(read_file(ini).find("reverb = 0\n"), std::string::npos);
    menu_rebuild_register(nullptr, nullptr);
}

namespace {
// The footer's hints as "glyph=label" in drawing order, and its play time.
std::vector<std::string> footer_hints(const std::string& log, std::string* played = nullptr) {
    std::vector<std::string> hints;
    for (size_t at = 0; (at = log.find("[menu] row footer | ", at)) != std::string::npos; at++) {
        size_t end = log.find('\n', at), from = at + 20;
        size_t bar = log.find(" | ", from);
        std::string glyph = log.substr(from, bar - from);
        std::string label = log.substr(bar + 3, log.find(" | ", bar + 3) - bar - 3);
        if (glyph == "Played") {
            if (played) *played = label;
        } else {
            hints.push_back(glyph + "=" + label);
        }
        at = end;
    }
    return hints;
}

}  // namespace

TEST_F(MenuPages, FooterHintsFollowTheLastInputAndThePopup) {
    open_on(1);
    std::string played;
    EXPECT_EQ(footer_hints(menu_dump_log(), &played),
              (std::vector<std::string>{"Enter=Select", "Esc=Back", "Q / E=Switch Tab"}));
    char expected[64];
    format_duration(playtime_total(), expected, sizeof expected);
    EXPECT_EQ(played, expected);
    // A controller button: that family's glyphs, by the setting or the pad's own family.
    constexpr uint8_t kDpadUp = 11;
    menu_dump_pad(kDpadUp);
    frame();
    frame();
    struct Case {
        int32_t prompts;
        std::vector<std::string> hints;
    } cases[] = {
        {3, {"Cross=Select", "Circle=Back", "L1 / R1=Switch Tab"}},
        {2, {"A=Select", "B=Back", "LB / RB=Switch Tab"}},
        {1, {"A=Select", "B=Back", "L / R=Switch Tab"}},
    };
    for (const Case& c : cases) {
        g_settings.prompts = c.prompts;
        EXPECT_EQ(footer_hints(menu_dump_log()), c.hints) << c.prompts;
    }
    // Keyboard again, with a popup open: two hints for the popup.
    g_settings.prompts = 0;
    auto rows = open_on(5);
    constexpr uint32_t kZ = 29;
    key(kZ);
    click(rows["Skip Intro (restart)"]);
    frame();
    EXPECT_EQ(footer_hints(menu_dump_log()), (std::vector<std::string>{"Enter=Choose", "Esc=Cancel"}));
    key(kEscape);
    frame();
    frame();
    // A window too narrow for them all: the hints near the play time go.
    std::vector<std::string> narrow = footer_hints(menu_dump_log(520, 720));
    EXPECT_LT(narrow.size(), 3u);
    for (size_t i = 0; i < narrow.size(); i++)
        EXPECT_EQ(narrow[i], (std::vector<std::string>{"Enter=Select", "Esc=Back"})[i]);
}

TEST_F(MenuPages, NoFooterWithTouchInput) {
    open_on(1);
    EXPECT_FALSE(footer_hints(menu_dump_log()).empty());
    PlatEvent e{};
    e.type = PLAT_EVENT_MOUSE_MOTION;
    e.motion = {PLAT_TOUCH_MOUSE_ID, 0, 5, 5, 0, 0};
    menu_handle_sdl_event(e);
    frame();
    EXPECT_TRUE(footer_hints(menu_dump_log()).empty());
    // The mouse again, for the tests after this one.
    e.motion.which = 1;
    menu_handle_sdl_event(e);
    frame();
    EXPECT_FALSE(footer_hints(menu_dump_log()).empty());
}

// Down on the focused Stats tab gives the first card the focus and it keeps
// it. A fresh process: focus left by earlier tests stays in the GUI context.
namespace {
int stats_focus_child() {
    TempDir dir;
    CHILD_CHECK(chdir(dir.path.c_str()) == 0);
    auto rows = stats_rows();
    CHILD_CHECK(rows.count("This Session") && rows["This Session"].focused == 0);
    constexpr uint32_t kDown = 81;
    key(kDown);
    frame();
    frame();
    for (int i = 0; i < 2; i++) {
        rows = frame();
        CHILD_CHECK(rows["This Session"].focused == 1);
        CHILD_CHECK(rows["Longest Session"].focused == 0);
    }
    return 0;
}
const bool g_stats_focus_child = [] {
    if (const char* mode = test_child_mode(); mode && strcmp(mode, "stats_focus") == 0) _exit(stats_focus_child());
    return true;
}();
}  // namespace

TEST(StatsPage, DownFromTheTabFocusesTheFirstCard) {
    TestChildResult r = run_test_child("stats_focus", {"QUINTREL_MENU_DUMP=1"});
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.err;
}

// QUINTREL_OPT_SCROLL keeps a settings page's rows at that fraction of their
// height, QUINTREL_MENU_SCROLL the tab's page (here the Stats cards): set to
// 1, the first row and the first card stand higher than with 0. Fresh
// processes: both are read once.
namespace {
int scroll_child() {
    TempDir dir;
    CHILD_CHECK(chdir(dir.path.c_str()) == 0);
    auto rows = stats_rows();
    CHILD_CHECK(rows.count("This Session"));
    float stats = rows["This Session"].y0;
    menu_dump_open_on_tab(5);
    for (int i = 0; i < 3; i++) frame();
    rows = frame();
    CHILD_CHECK(rows.count("Theme"));
    fprintf(stderr, "[scroll] general=%.0f stats=%.0f\n", rows["Theme"].y0, stats);
    return 0;
}
const bool g_scroll_child = [] {
    if (const char* mode = test_child_mode(); mode && strcmp(mode, "scroll") == 0) _exit(scroll_child());
    return true;
}();

// The first row's and the first card's tops in a child with these settings.
std::pair<float, float> scroll_tops(const std::vector<std::string>& env) {
    std::vector<std::string> all = {"QUINTREL_MENU_DUMP=1"};
    all.insert(all.end(), env.begin(), env.end());
    TestChildResult r = run_test_child("scroll", all);
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.err;
    float general = 0, stats = 0;
    size_t at = r.err.find("[scroll] ");
    EXPECT_NE(at, std::string::npos) << r.err;
    if (at != std::string::npos) sscanf(r.err.c_str() + at, "[scroll] general=%f stats=%f", &general, &stats);
    return {general, stats};
}
}  // namespace

TEST(MenuScroll, PagesKeptAtTheFractionsOfTheSettings) {
    auto top = scroll_tops({"QUINTREL_OPT_SCROLL=0", "QUINTREL_MENU_SCROLL=0"});
    auto rows_down = scroll_tops({"QUINTREL_OPT_SCROLL=1"});
    auto page_down = scroll_tops({"QUINTREL_MENU_SCROLL=1"});
    EXPECT_LT(rows_down.first, top.first - 50);   // General's rows scrolled
    EXPECT_EQ(rows_down.second, top.second);      // the Stats page is not a settings page
    EXPECT_LT(page_down.second, top.second - 50); // the Stats cards scrolled
}
