// The menu in the runtime program on the fixture game with a real window (an
// X server of the test's own, lavapipe, the validation layer): F1 sent as a
// window event opens the menu over the game's picture and Escape closes it.
// The window shots before, during and after are checked by invariants: the
// darkening outside the menu window, the window's height and centring, its
// background inside (and the pixel frame of the NES theme), and the game's
// picture alone once the menu closed. With the row dump (QUINTREL_MENU_DUMP)
// telling where the tabs and rows are: every tab's label fits its tab, the
// tab with the navigation cursor is in the theme's focused-tab colour, and
// in the Default theme the rows of a settings page lie on their section's
// card. A modal confirmation lays a dark veil over the menu, never a light
// one.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "menu/ui/menu_overlay.h"
#include "menu/ui/menu_theme.h"
#include "support/menu_dump.h"
#include "support/runtime_run.h"
#include "support/test_files.h"
#include "support/window_shot.h"
#include "support/xvfb.h"

namespace {

constexpr uint8_t kFullPriority = 49;  // the fixture's fullest mode ends with the show
constexpr int kW = 1280, kH = 720;

// The game's channel value under the menu's darkening (black at alpha 110).
int darkened(int v) { return (int)lround(v * (255.0 - 110.0) / 255.0); }

bool near(int a, int b) { return abs(a - b) <= 1; }

bool darkened_px(const uint8_t* game, const uint8_t* shown) {
    for (int c = 0; c < 3; c++)
        if (!near(shown[c], darkened(game[c]))) return false;
    return true;
}

std::vector<std::string> window_env(const Xvfb& x) {
    std::vector<std::string> env = {"DISPLAY=" + x.display, "SDL_VIDEODRIVER=x11",
                                    "QUINTREL_WINDOW=" + std::to_string(kW) + "x" + std::to_string(kH),
                                    // On lavapipe under load the show may last no more than its
                                    // 16 frames: everything happens by frame 10.
                                    "QUINTREL_HOST_INPUT=2:shot:before,3:sdlkey:F1:1,6:shot:menu,"
                                    "7:sdlkey:Escape:1,10:shot:after",
                                    "QUINTREL_MENU_DUMP=1"};
    for (const char* const* e = gpu_test_env_entries(); *e; e++) env.push_back(*e);
    return env;
}

// Pixels of the rectangle within tolerance of the colour.
int count_near(const Shot& s, const MenuRow& r, const int* rgb, int tolerance) {
    int n = 0;
    for (int y = (int)r.y0; y < (int)r.y1 && y < s.h; y++)
        for (int x = (int)r.x0; x < (int)r.x1 && x < s.w; x++) {
            const uint8_t* p = s.at(x, y);
            if (abs(p[0] - rgb[0]) <= tolerance && abs(p[1] - rgb[1]) <= tolerance && abs(p[2] - rgb[2]) <= tolerance)
                n++;
        }
    return n;
}

// A theme colour in 0-255.
void theme_rgb(int theme, int color, int* rgb) {
    const ImVec4& c = kMenuThemes[theme].colors[color];
    rgb[0] = (int)lroundf(c.x * 255), rgb[1] = (int)lroundf(c.y * 255), rgb[2] = (int)lroundf(c.z * 255);
}

const char* const kTabNames[] = {"General", "Controls", "Video", "Audio", "Mods",
                                 "Online", "Search", "Stats", "Achievements", "Quit"};

bool shots_taken(const std::string& log) {
    return log.find("[guest] show frames=") != std::string::npos;
}

}  // namespace

TEST(MenuWindowProcess, F1OpensTheMenuOverTheGameAndEscapeClosesIt) {
    Xvfb x;
    ASSERT_FALSE(x.display.empty());
    for (const char* theme : {"Default", "NES"}) {
        SCOPED_TRACE(theme);
        std::string root = make_root();
        std::string game = make_game(root, kFullPriority);
        write_file(root + "/data/qarn.ini", std::string("theme = ") + theme + "\n");
        make_folder(root + "/data/build");  // the shots go there (the run works in its data folder)
        RuntimeRun r = run_runtime(root, {game}, window_env(x), shots_taken);
        std::string log = r.log();
        EXPECT_EQ(log.find("Validation Error"), std::string::npos) << log;
        EXPECT_EQ(log.find("FATAL"), std::string::npos) << log;
        Shot before, menu, after;
        ASSERT_TRUE(shot_load(root + "/data/build/before.png", &before)) << log;
        ASSERT_TRUE(shot_load(root + "/data/build/menu.png", &menu)) << log;
        ASSERT_TRUE(shot_load(root + "/data/build/after.png", &after)) << log;
        ASSERT_EQ(before.w, kW);
        ASSERT_EQ(before.h, kH);
        ASSERT_EQ(menu.w, kW);
        ASSERT_EQ(after.w, kW);

        // Closed again: the game's picture alone.
        EXPECT_EQ(after.px, before.px);

        // The menu window by its formula, centred. Its width is 1.6 heights,
        // or the tab bar's when that is wider (the NES theme's wide letters),
        // at most 0.96 of the frame: taken from the shot's centre row, where
        // the picture is not the darkened game.
        float e = menu_ui_scale(kW, kH, 1.0f);
        float height = fminf(kH - 36 * e, 1400 * e);
        float width = fminf(0.96f * kW, 1.6f * height);
        int left = -1, right = -1;
        for (int x = 0; x < kW && left < 0; x++)
            if (!darkened_px(before.at(x, kH / 2), menu.at(x, kH / 2))) left = x;
        for (int x = kW - 1; x >= 0 && right < 0; x--)
            if (!darkened_px(before.at(x, kH / 2), menu.at(x, kH / 2))) right = x;
        if (std::string(theme) == "Default") {
            EXPECT_NEAR(right - left + 1, width, 2.0f);
        } else {
            EXPECT_GE(right - left + 1, width - 2);
            EXPECT_LE(right - left + 1, 0.96f * kW + 2);
        }
        EXPECT_NEAR((left + right + 1) / 2.0f, kW / 2.0f, 1.5f);
        int x0 = left, x1 = right;
        int y0 = (int)floorf((kH - height) / 2), y1 = (int)ceilf((kH + height) / 2);

        // Outside it, the game darkened, to the unit.
        int outside = 0, wrong = 0;
        for (int y = 0; y < kH; y += 3)
            for (int x = 0; x < kW; x += 3) {
                if (x >= x0 - 2 && x <= x1 + 2 && y >= y0 - 2 && y <= y1 + 2) continue;
                outside++;
                if (!darkened_px(before.at(x, y), menu.at(x, y))) wrong++;
            }
        EXPECT_GT(outside, 1000);
        EXPECT_EQ(wrong, 0);

        // Its extent on the centre column: where the picture is not the
        // darkened game.
        int cx = kW / 2, top = -1, bottom = -1;
        for (int y = 0; y < kH && top < 0; y++)
            if (!darkened_px(before.at(cx, y), menu.at(cx, y))) top = y;
        for (int y = kH - 1; y >= 0 && bottom < 0; y--)
            if (!darkened_px(before.at(cx, y), menu.at(cx, y))) bottom = y;
        EXPECT_NEAR(bottom - top + 1, height, 2.0f);
        EXPECT_NEAR((top + bottom + 1) / 2.0f, kH / 2.0f, 1.5f);

        // Inside, in the window padding left of the page, its background:
        // 12, 12, 12 in the Default theme; 33, 37, 41 inside the white
        // pixel frame in NES.
        bool nes = std::string(theme) == "NES";
        int bg = nes ? 33 : 12;
        for (int y = kH / 2 - 40; y < kH / 2 + 40; y += 4)
            for (int x = x0 + 6; x <= x0 + 12; x += 2) {
                const uint8_t* p = menu.at(x, y);
                ASSERT_TRUE(near(p[0], bg) && near(p[1], nes ? 37 : 12) && near(p[2], nes ? 41 : 12))
                    << x << "," << y << ": " << (int)p[0] << " " << (int)p[1] << " " << (int)p[2];
            }
        if (nes) {
            // The frame: round(4 E) white pixels on the window's left edge.
            int t = (int)lroundf(4 * e);
            int white = 0;
            for (int x = x0 - 2; x < x0 + t + 2; x++) {
                const uint8_t* p = menu.at(x, kH / 2);
                white += p[0] == 255 && p[1] == 255 && p[2] == 255;
            }
            EXPECT_EQ(white, t);

        }

        // Every tab's label fits its tab: the dump gives the label's width
        // and the room the tab has for it.
        MenuRows rows = menu_dump_parse(log, true);
        for (const char* name : kTabNames) {
            std::string tab = std::string(name) + " tab";
            ASSERT_EQ(rows.count(tab), 1u) << tab;
            float label = 0, room = 0;
            ASSERT_EQ(sscanf(rows[tab].value.c_str(), "%f/%f", &label, &room), 2) << rows[tab].value;
            EXPECT_LE(label, room + 0.5f) << tab << " is cut";
            EXPECT_TRUE(rows[tab].x0 >= x0 && rows[tab].x1 <= x1 + 1) << tab << " is outside the window";
        }

        // The first opening puts the navigation cursor on General: the tab
        // is filled with the focused-tab colour (sampled left of its label,
        // above its accent underline).
        int focused_rgb[3];
        theme_rgb(nes ? 1 : 0, THEME_TAB_FOCUSED, focused_rgb);
        const MenuRow& general = rows["General tab"];
        MenuRow patch = general;
        patch.x0 = general.x0 + 2, patch.x1 = general.x0 + 5;
        patch.y0 = general.y0 + 3, patch.y1 = (general.y0 + general.y1) / 2;
        int patch_px = ((int)patch.x1 - (int)patch.x0) * ((int)patch.y1 - (int)patch.y0);
        EXPECT_EQ(count_near(menu, patch, focused_rgb, 3), patch_px)
            << (int)menu.at((int)patch.x0, (int)patch.y0)[0] << " " << (int)menu.at((int)patch.x0, (int)patch.y0)[1]
            << " " << (int)menu.at((int)patch.x0, (int)patch.y0)[2];

        // Default theme: the idle rows of General lie on their section's
        // card, the accent at alpha 22 over the window's background; most of
        // a row's pixels are the card's (the rest its text).
        if (!nes) {
            int accent[3], card[3];
            theme_rgb(0, THEME_ACCENT, accent);
            for (int c = 0; c < 3; c++) card[c] = (int)lround(12 + (accent[c] - 12) * 22 / 255.0);
            int checked = 0;
            for (const auto& [label, row] : rows) {
                // Rows wholly in view above the footer, before the reset row
                // (it follows the page's last card).
                if (row.page != "##general" || row.focused || label == "Reset Page to Defaults") continue;
                if (row.y0 < y0 || row.y1 > y1 - 80) continue;
                checked++;
                int area = ((int)row.x1 - (int)row.x0) * ((int)row.y1 - (int)row.y0);
                EXPECT_GT(count_near(menu, row, card, 2), area / 2) << label << " is not on a card";
            }
            EXPECT_GE(checked, 5);
        }
        remove_root(root);
    }
}

// Quit's "Restart the Game" asks in a modal popup: the veil it lays over the
// menu darkens it. Outside the menu window (no popup there) no pixel gets
// lighter than with the menu alone, and the game's picture gets darker.
TEST(MenuWindowProcess, ModalPopupDarkensTheMenu) {
    Xvfb x;
    ASSERT_FALSE(x.display.empty());
    for (const char* theme : {"Default", "NES"}) {
        SCOPED_TRACE(theme);
        std::string root = make_root();
        std::string game = make_game(root, kFullPriority);
        write_file(root + "/data/qarn.ini", std::string("theme = ") + theme + "\n");
        make_folder(root + "/data/build");
        std::vector<std::string> env = {"DISPLAY=" + x.display, "SDL_VIDEODRIVER=x11",
                                        "QUINTREL_WINDOW=" + std::to_string(kW) + "x" + std::to_string(kH),
                                        "QUINTREL_MENU_AT=3", "QUINTREL_MENU_TAB=9",
                                        // Down onto the first row, Space on it: the popup.
                                        "QUINTREL_HOST_INPUT=5:shot:menu,6:sdlkey:Down:1,8:sdlkey:Space:1,"
                                        "10:shot:popup"};
        for (const char* const* e = gpu_test_env_entries(); *e; e++) env.push_back(*e);
        RuntimeRun r = run_runtime(root, {game}, env, shots_taken);
        std::string log = r.log();
        EXPECT_EQ(log.find("Validation Error"), std::string::npos) << log;
        Shot menu, popup;
        ASSERT_TRUE(shot_load(root + "/data/build/menu.png", &menu)) << log;
        ASSERT_TRUE(shot_load(root + "/data/build/popup.png", &popup)) << log;
        ASSERT_EQ(menu.w, kW);
        ASSERT_EQ(popup.w, kW);
        float e = menu_ui_scale(kW, kH, 1.0f);
        float height = fminf(kH - 36 * e, 1400 * e);
        int top = (int)floorf((kH - height) / 2) - 2;
        int lighter = 0, darker = 0;
        for (int y = 0; y < top; y++)
            for (int xx = 0; xx < kW; xx++) {
                const uint8_t* a = menu.at(xx, y);
                const uint8_t* b = popup.at(xx, y);
                bool up = false, down = false;
                for (int c = 0; c < 3; c++) {
                    up = up || b[c] > a[c] + 1;
                    down = down || b[c] + 2 < a[c];
                }
                lighter += up;
                darker += down;
            }
        EXPECT_EQ(lighter, 0) << "the veil lights the menu up";
        EXPECT_GT(darker, 0) << "no veil";
        remove_root(root);
    }
}
