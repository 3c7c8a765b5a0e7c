// The Online, Search, Achievements and Mods tabs in the runtime program on
// the fixture game with a real window (an X server of the test's own,
// lavapipe, the validation layer), each opened through QUINTREL_MENU_TAB,
// with no course-server account: every row the dump reports lies inside the
// menu window and has something drawn in it in the window shot; the status
// globe is drawn in the "Offline" grey; the search's pane stands right of
// its filters; the installed mods (three in the data folder, two replacing
// the same file) stand in one column of a list page, their values ending at
// one x; no
// validation error, fatal stop or failed assertion.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "menu/ui/menu_overlay.h"
#include "support/menu_dump.h"
#include "support/runtime_run.h"
#include "support/test_files.h"
#include "support/window_shot.h"
#include "support/xvfb.h"

namespace {

constexpr uint8_t kFullPriority = 49;  // the fixture's fullest mode ends with the show
constexpr int kW = 1280, kH = 720;

// Pixels in the rectangle within tolerance of the colour.
int count_near(const Shot& s, const MenuRow& r, int red, int green, int blue, int tolerance) {
    int n = 0;
    for (int y = (int)r.y0; y < (int)r.y1 && y < s.h; y++)
        for (int x = (int)r.x0; x < (int)r.x1 && x < s.w; x++) {
            const uint8_t* p = s.at(x, y);
            if (abs(p[0] - red) <= tolerance && abs(p[1] - green) <= tolerance && abs(p[2] - blue) <= tolerance) n++;
        }
    return n;
}

// The last column of the row with something bright drawn in it: the right
// end of its value (-1 when nothing is drawn).
int last_bright_column(const Shot& s, const MenuRow& r) {
    int last = -1;
    for (int x = (int)r.x0; x < (int)r.x1 && x < s.w; x++)
        for (int y = (int)r.y0; y < (int)r.y1 && y < s.h; y++) {
            const uint8_t* p = s.at(x, y);
            if (p[0] + p[1] + p[2] > 300) last = x;
        }
    return last;
}

bool shown(const std::string& log) { return log.find("[guest] show frames=") != std::string::npos; }

}  // namespace

TEST(MenuOnlineWindowProcess, TabsDrawnInsideTheWindow) {
    Xvfb x;
    ASSERT_FALSE(x.display.empty());
    float e = menu_ui_scale(kW, kH, 1.0f);
    float height = fminf(kH - 36 * e, 1400 * e), width = fminf(0.96f * kW, 1.6f * height);
    float x0 = (kW - width) / 2, x1 = (kW + width) / 2, y0 = (kH - height) / 2, y1 = (kH + height) / 2;
    struct Case {
        int tab;
        std::vector<std::string> pages;                          // the pages whose rows are checked
        std::vector<std::string> labels;                         // rows that must be there
        std::vector<std::pair<std::string, std::string>> files;  // written into the data folder
    } cases[] = {
        {3, {"##online"}, {"Status", "Maker Code", "Get Your Config", "Token"}, {}},
        {7,
         {"##search", "##stats", "##find"},
         {"Uncleared", "Max. Clear Check", "Add your TARVO config in the Online tab"},
         {}},
        {6, {"##stats"}, {"Add your TARVO config in the Online tab"}, {}},
        {2,
         {"##mods"},
         {"Big Pack  -  ann", "Red Hat", "Blue", "Search Installed"},
         {{"mods/a/romfs/Layout/x.szs", "a"},
          {"mods/a/mod.info", "name=Big Pack\nauthor=ann\ncategory=Textures\n"},
          {"mods/b/romfs/Layout/x.szs", "b"},
          {"mods/b/mod.info", "name=Red Hat\ncategory=UI\n"},
          {"mods/d/romfs/Other/y.bin", "d"},
          {"mods/d/mod.info", "name=Blue\ncategory=Textures\n"},
          {"mods/mods.ini", "a=1\nb=0\nd=0\n"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tab);
        std::string root = make_root();
        std::string game = make_game(root, kFullPriority);
        make_folder(root + "/data/build");  // the shot goes there (the run works in its data folder)
        for (const auto& [path, text] : c.files) write_file(root + "/data/" + path, text);
        std::vector<std::string> env = {"DISPLAY=" + x.display, "SDL_VIDEODRIVER=x11",
                                        "QUINTREL_WINDOW=" + std::to_string(kW) + "x" + std::to_string(kH),
                                        "QUINTREL_MENU_DUMP=1", "QUINTREL_MENU_AT=3",
                                        "QUINTREL_MENU_TAB=" + std::to_string(c.tab), "QUINTREL_HOST_INPUT=9:shot:tab"};
        for (const char* const* v = gpu_test_env_entries(); *v; v++) env.push_back(*v);
        RuntimeRun r = run_runtime(root, {game}, env, shown);
        std::string log = r.log();
        EXPECT_EQ(log.find("Validation Error"), std::string::npos) << log;
        EXPECT_EQ(log.find("FATAL"), std::string::npos) << log;
        EXPECT_EQ(log.find("Assertion"), std::string::npos) << log;
        Shot shot;
        ASSERT_TRUE(shot_load(root + "/data/build/tab.png", &shot)) << log;
        ASSERT_EQ(shot.w, kW);
        ASSERT_EQ(shot.h, kH);
        MenuRows rows = menu_dump_parse(log, true);
        for (const std::string& label : c.labels) EXPECT_EQ(rows.count(label), 1u) << label;
        int checked = 0;
        for (const auto& [label, row] : rows) {
            bool ours = false;
            for (const std::string& page : c.pages) ours = ours || row.page == page;
            if (!ours) continue;
            checked++;
            EXPECT_TRUE(row.x0 >= x0 - 1 && row.x1 <= x1 + 1 && row.y0 >= y0 - 1 && row.y1 <= y1 + 1)
                << label << ": " << row.x0 << "," << row.y0 << " " << row.x1 << "," << row.y1;
            // Text (or a field) drawn in the row: pixels brighter than any background.
            int bright = 0;
            for (int y = (int)row.y0; y < (int)row.y1; y++)
                for (int xx = (int)row.x0; xx < (int)row.x1; xx++) {
                    const uint8_t* p = shot.at(xx, y);
                    if (p[0] + p[1] + p[2] > 300) bright++;
                }
            EXPECT_GT(bright, 0) << label;
        }
        EXPECT_GE(checked, (int)c.labels.size());
        if (c.tab == 3) {
            EXPECT_EQ(rows["Status"].value, "Offline");
            EXPECT_GT(count_near(shot, rows["Status"], 130, 134, 140, 6), 20);
        }
        if (c.tab == 7) {
            float pane = rows["Add your TARVO config in the Online tab"].x0;
            for (const auto& [label, row] : rows) {
                if (row.page == "##search") {
                    EXPECT_LT(row.x1, pane) << label;
                }
            }
        }
        if (c.tab == 2) {
            EXPECT_EQ(rows["Big Pack  -  ann"].value, "On");
            EXPECT_EQ(rows["Red Hat"].value, "Off (conflict)");
            EXPECT_EQ(rows["Blue"].value, "Off");
            // One column of a list page: the mods' rows share their edges,
            // one under the other, and their values end at one x near the
            // rows' right edge (the description pane stands right of them).
            const MenuRow& first = rows["Big Pack  -  ann"];
            int value_end = last_bright_column(shot, first);
            EXPECT_GT(value_end, (int)(first.x0 + first.x1) / 2);
            EXPECT_LT(first.x1, x1 - (x1 - x0) / 3);
            for (const char* label : {"Red Hat", "Blue"}) {
                const MenuRow& row = rows[label];
                EXPECT_NEAR(row.x0, first.x0, 1.0f) << label;
                EXPECT_NEAR(row.x1, first.x1, 1.0f) << label;
                EXPECT_GE(row.y0, first.y1 - 1) << label;
                EXPECT_NEAR(last_bright_column(shot, row), value_end, 2) << label;
            }
        }
        remove_root(root);
    }
}
