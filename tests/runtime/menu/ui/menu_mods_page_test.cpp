// The Mods tab without a GPU, watched through the row dump: the installed
// mods from a data folder (search, groups, conflicts, switching a mod on and
// what the next boot loads, Back leaving a detail view) and the mod-hosting
// service's browser against the stand-in service over HTTPS on loopback
// (list, details, files, screenshots, install and the restart question, the
// test installs of RAVOVE_GB_INSTALL). Each scenario runs in a forked child:
// the mods table and the service's worker are the process's own.
#include "menu/ui/menu_mods_page.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "config/settings.h"
#include "menu/menu.h"
#include "menu/menu_input.h"
#include "menu/ui/one_line_text.h"
#include "mods/mod_hosting.h"
#include "mods/usermods.h"
#include "platform/plat_input.h"
#include "platform/plat_names.h"
#include "runtime/menu/ui/mods_site_fixture.h"
#include "support/menu_dump.h"
#include "support/test_child.h"
#include "support/test_files.h"

namespace {

using Row = MenuRow;

// One frame's rows, key presses and clicks (support/menu_dump.h).
MenuRows frame() { return menu_dump_frame(); }
void key(uint32_t scancode) { menu_dump_key(scancode); }
MenuRows click(Row r) { return menu_dump_click(r); }

const bool g_dump_on = [] {
    setenv("QUINTREL_MENU_DUMP", "1", 1);
    return true;
}();

constexpr int kModsTab = 2;
constexpr uint32_t kEscape = 41, kEnter = 40;
constexpr uint8_t kPadSouth = 0;  // Back while the game's A is on the east button

// Opens the menu on the Mods tab in the current folder; the rows once settled.
std::map<std::string, Row> open_mods() {
    setenv("QUINTREL_SETTINGS", "qarn.ini", 1);
    g_settings = kSettingsDefaults;
    menu_reset();
    menu_dump_open_on_tab(kModsTab);
    frame();
    frame();
    return frame();
}

// Frames until done(rows) holds (at most about 20 s); the last frame's rows.
template <class F>
std::map<std::string, Row> frames_until(F done) {
    std::map<std::string, Row> rows = frame();
    for (int i = 0; i < 2000 && !done(rows); i++) {
        usleep(10000);
        rows = frame();
    }
    return rows;
}

void type(const char* text) {
    PlatEvent e{};
    e.type = PLAT_EVENT_TEXT_INPUT;
    snprintf(e.text.text, sizeof e.text.text, "%s", text);
    menu_handle_sdl_event(e);
}


// Moves the mouse onto the row (its tooltip and attached screenshot show).
std::map<std::string, Row> hover(const Row& r) {
    PlatEvent e{};
    e.type = PLAT_EVENT_MOUSE_MOTION;
    e.motion = {1, 0, (r.x0 + r.x1) / 2, (r.y0 + r.y1) / 2, 0, 0};
    menu_handle_sdl_event(e);
    frame();
    return frame();
}

// The row lit under the pointer, with its description logged: the GUI
// hovers under a pointer that moved since the tab took the focus.
std::string lit_description(Row r) {
    hover(r);
    r.x0 += 2;
    hover(r);
    return menu_dump_description(menu_dump_log(), r.label);
}

bool has(const std::map<std::string, Row>& rows, const std::string& label, const std::string& value) {
    auto it = rows.find(label);
    return it != rows.end() && it->second.value == value;
}

// A check inside a child: the row with the label shows the value.
void child_row(const std::map<std::string, Row>& rows, const std::string& label, const std::string& want, int line) {
    if (has(rows, label, want)) return;
    fprintf(stderr, "line %d: %s: \"%s\"\n", line, label.c_str(),
            rows.count(label) ? rows.at(label).value.c_str() : "(none)");
    _exit(1);
}
#define CHILD_ROW(rows, label, want) child_row(rows, label, want, __LINE__)

// ---- installed mods ----

// Five mods: a and b replace the same file; c's name holds "##" and it has
// code patches; e has no game files. a and c are on, and this boot applied them.
void write_mods(const TempDir& dir) {
    write_file(dir / "mods/a/romfs/Layout/x.szs", "a");
    write_file(dir / "mods/a/mod.info", "name=Big Pack\nauthor=ann\ncategory=Textures\n");
    write_file(dir / "mods/b/romfs/Layout/x.szs", "b");
    write_file(dir / "mods/b/mod.info", "name=Red Hat\ncategory=UI\nlicense=CC BY\n");
    write_file(dir / "mods/c/romfs/Sound/s.bin", "c");
    make_folder(dir / "mods/c/exefs");
    write_file(dir / "mods/c/mod.info", "name=Sound##Pack\nauthor=bo\n");
    write_file(dir / "mods/d/romfs/Other/y.bin", "d");
    write_file(dir / "mods/d/mod.info", "name=Blue\ncategory=Textures\n");
    make_folder(dir / "mods/e");
    write_file(dir / "mods/e/mod.info", "name=Plain\n");
    write_file(dir / "mods/mods.ini", "a=1\nb=0\nc=1\nd=0\ne=0\n");
}

// The installed list: values, groups in table order, the search by name,
// author or category ("Other" for none).
TEST(ModsPage, InstalledListGroupsConflictsAndSearch) {
    TempDir dir;
    write_mods(dir);
    ForkedChild child = run_forked([&] {
        CHILD_CHECK(chdir(dir.path.c_str()) == 0);
        char list[512];
        usermods_romfs_list(list, sizeof list);  // this boot
        auto rows = open_mods();
        CHILD_ROW(rows, "Installed Mods (5)", "");
        CHILD_ROW(rows, "Big Pack  -  ann", "On");
        CHILD_ROW(rows, "Red Hat", "Off (conflict)");
        CHILD_ROW(rows, "Sound##Pack  -  bo", "On");  // drawn as it stands
        CHILD_ROW(rows, "Blue", "Off");
        CHILD_ROW(rows, "Plain", "Off");
        CHILD_CHECK(!rows.count("Not Applied Yet"));
        // Groups: Textures (a, d), UI (b), Other (c, e).
        const char* order[] = {"Textures", "Big Pack  -  ann", "Blue", "UI", "Red Hat", "Other", "Sound##Pack  -  bo",
                               "Plain"};
        for (size_t i = 1; i < sizeof order / sizeof order[0]; i++)
            CHILD_CHECK(rows[order[i - 1]].y0 < rows[order[i]].y0);

        struct Case {
            const char* text;
            const char* section;
            std::vector<std::string> shown, hidden;
        } cases[] = {
            {"ui", "Installed Mods (1 of 5)", {"Red Hat"}, {"Big Pack  -  ann", "Plain", "Textures"}},
            {"OTHER", "Installed Mods (2 of 5)", {"Sound##Pack  -  bo", "Plain"}, {"Red Hat", "UI"}},
            {"Ann", "Installed Mods (1 of 5)", {"Big Pack  -  ann"}, {"Blue"}},
            {"zz", "Installed Mods (0 of 5)", {}, {"Big Pack  -  ann", "Other"}},
        };
        for (const Case& c : cases) {
            rows = click(rows["Search Installed"]);
            frame();  // the row's field takes the keyboard
            frame();
            type(c.text);
            rows = frame();
            rows = frame();
            if (!rows.count(c.section)) {
                fprintf(stderr, "%s: no section %s\n", c.text, c.section);
                return 1;
            }
            for (const std::string& s : c.shown) CHILD_CHECK(rows.count(s));
            for (const std::string& s : c.hidden) CHILD_CHECK(!rows.count(s));
            key(kEnter);
            frame();
            rows = click(rows["Clear Search"]);
            rows = frame();
            CHILD_ROW(rows, "Installed Mods (5)", "");
        }
        return 0;
    });
    EXPECT_EQ(child.code, 0) << child.out;
}

// A detail view: switching the mod in conflict on turns the other off and
// says so; mods.ini keeps it and the next boot loads it; Back (the key and the
// pad's button) leaves the view and the menu stays open.
TEST(ModsPage, InstalledDetailSwitchOnAndBack) {
    TempDir dir;
    write_mods(dir);
    ForkedChild child = run_forked([&] {
        CHILD_CHECK(chdir(dir.path.c_str()) == 0);
        char list[512];
        usermods_romfs_list(list, sizeof list);
        auto rows = open_mods();
        rows = click(rows["Red Hat"]);
        rows = frame();
        CHILD_ROW(rows, "< Back to installed mods", "");
        CHILD_ROW(rows, "On", "Off");
        CHILD_ROW(rows, "By", "unknown");
        CHILD_ROW(rows, "Category", "UI");
        CHILD_ROW(rows, "Licence", "CC BY");
        CHILD_ROW(rows, "Game files", "1 (0 KB)");
        CHILD_CHECK(!rows.count("Code patches"));
        rows = click(rows["On"]);
        rows = frame();
        CHILD_ROW(rows, "On", "On");
        CHILD_ROW(rows, "Turned off (same files): Big Pack.", "");
        std::string ini = read_file("mods/mods.ini");
        CHILD_CHECK(ini.find("a=0") != std::string::npos && ini.find("b=1") != std::string::npos);

        key(kEscape);
        frame();
        rows = frame();
        CHILD_CHECK(menu_is_open());
        CHILD_ROW(rows, "Red Hat", "On");
        CHILD_ROW(rows, "Big Pack  -  ann", "Off (conflict)");
        CHILD_ROW(rows, "Restart the Game to Apply", "");

        // A mod without game files: its switch is greyed; the pad's Back.
        rows = click(rows["Plain"]);
        rows = frame();
        CHILD_CHECK(rows["On"].enabled == 0);
        CHILD_ROW(rows, "Game files", "0 (0 KB)");
        menu_dump_pad(kPadSouth);
        frame();
        rows = frame();
        CHILD_CHECK(menu_is_open());
        CHILD_CHECK(rows.count("Plain") && !rows.count("< Back to installed mods"));

        // The code patches row; the next boot loads b, not a.
        rows = click(rows["Sound##Pack  -  bo"]);
        rows = frame();
        CHILD_ROW(rows, "Code patches", "not loaded yet");
        // Switched off: saved at once, and this boot keeps reading its files.
        click(rows["On"]);
        rows = frame();
        CHILD_ROW(rows, "On", "Off");
        CHILD_CHECK(read_file("mods/mods.ini").find("c=0") != std::string::npos);
        CHILD_CHECK(usermods_applied("c"));
        usermods_romfs_list(list, sizeof list);  // the next boot
        CHILD_CHECK(strstr(list, "mods/b/romfs\n") && !strstr(list, "mods/a/romfs\n"));
        CHILD_CHECK(!strstr(list, "mods/c/romfs\n") && !usermods_applied("c"));

        // Order: the view follows the mod; removal takes two activations.
        click(rows["< Back to installed mods"]);
        rows = frame();
        click(rows["Blue"]);
        rows = frame();
        click(rows["Load Later"]);
        rows = frame();
        CHILD_ROW(rows, "Blue", "");  // its section: still the opened mod
        std::string order = read_file("mods/mods.ini");
        CHILD_CHECK(order.find("e=") < order.find("d="));
        click(rows["Remove"]);
        rows = frame();
        CHILD_CHECK(!rows.count("Remove") && rows.count("Yes, Remove It"));
        CHILD_CHECK(exists("mods/d"));
        click(rows["Yes, Remove It"]);
        rows = frame();
        CHILD_CHECK(!exists("mods/d") && !rows.count("Blue") && rows.count("Installed Mods (4)"));
        return 0;
    });
    EXPECT_EQ(child.code, 0) << child.out;
}

// A list longer than the window: while the mouse is used the rows out of view
// are not drawn but still take their place and are listed by the dump; the
// keyboard walks the focus row by row to the last one (each focused row in
// view), Home and End jump to the ends, and Space opens the focused row.
TEST(ModsPage, LongListScrollsWithTheFocus) {
    TempDir dir;
    constexpr int kCount = 60;
    for (int i = 0; i < kCount; i++) {
        char name[32];
        snprintf(name, sizeof name, "m%02d", i);
        std::string folder = dir / ("mods/" + std::string(name));
        write_file(folder + "/romfs/a.bin", name);
        write_file(folder + "/mod.info", std::string("name=Mod ") + (name + 1) + "\ncategory=Pack\n");
    }
    ForkedChild child = run_forked([&] {
        CHILD_CHECK(chdir(dir.path.c_str()) == 0);
        auto rows = open_mods();
        CHILD_ROW(rows, "Installed Mods (60)", "");
        for (int i = 1; i < kCount; i++) {
            char a[16], b[16];
            snprintf(a, sizeof a, "Mod %02d", i - 1);
            snprintf(b, sizeof b, "Mod %02d", i);
            CHILD_ROW(rows, b, "Off");
            CHILD_CHECK(rows[a].y1 <= rows[b].y0 && rows[b].y0 - rows[a].y0 == rows["Mod 01"].y0 - rows["Mod 00"].y0);
        }
        CHILD_CHECK(rows["Mod 59"].y0 > 720);
        constexpr uint32_t kDown = 81;
        bool reached = false;
        for (int step = 0; step < 3 * kCount && !reached; step++) {
            key(kDown);
            rows = frame();
            rows = frame();
            for (const auto& [label, r] : rows) {
                if (!r.focused || label.rfind("Mod ", 0) != 0) continue;
                if (r.y0 < 0 || r.y1 > 720) {
                    fprintf(stderr, "%s focused out of view at %.0f\n", label.c_str(), r.y0);
                    return 1;
                }
                reached = label == "Mod 59";
            }
        }
        CHILD_CHECK(reached);
        // Home goes back to the top (the first row in view again) and End to
        // the last row, out of view before it.
        constexpr uint32_t kHome = 74, kEnd = 77;
        key(kHome);
        frame();
        rows = frame();
        CHILD_CHECK(rows["Mod 00"].y0 >= 0 && rows["Mod 00"].y1 <= 720 && rows["Mod 59"].y0 > 720);
        key(kEnd);
        frame();
        rows = frame();
        CHILD_CHECK(rows["Mod 59"].focused && rows["Mod 59"].y0 >= 0 && rows["Mod 59"].y1 <= 720);
        constexpr uint32_t kSpace = 44;  // activates the focused item
        key(kSpace);
        frame();
        rows = frame();
        CHILD_ROW(rows, "< Back to installed mods", "");
        CHILD_ROW(rows, "Game files", "1 (0 KB)");
        CHILD_CHECK(rows.count("Mod 59") && !rows.count("Mod 58"));
        return 0;
    });
    EXPECT_EQ(child.code, 0) << child.out;
}

// Mods on when the last run stopped with an error are off now, and the
// page says which.
TEST(ModsPage, TurnedOffAfterAnError) {
    TempDir dir;
    write_mods(dir);
    write_file(dir / "mods/.crashed", "c\n");
    ForkedChild child = run_forked([&] {
        CHILD_CHECK(chdir(dir.path.c_str()) == 0);
        auto rows = open_mods();
        CHILD_ROW(rows, "Turned Off After an Error", "");
        CHILD_ROW(rows, "Sound##Pack", "");
        CHILD_ROW(rows, "Sound##Pack  -  bo", "Off");
        CHILD_ROW(rows, "Big Pack  -  ann", "On");
        return 0;
    });
    EXPECT_EQ(child.code, 0) << child.out;
}

// ---- the service ----

// RAVOVE_GB_INSTALL: each item installed in turn, one line each and the
// closing line, the items without a site id skipped.
void check_test_installs(const Site& site) {
    TempDir data;
    std::string log = data / "err.log";
    ForkedChild child = run_forked([&] {
        site.use(data);
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        CHILD_CHECK(fd >= 0 && dup2(fd, 2) == 2);
        setenv("RAVOVE_GB_INSTALL", "123:0,0:1,456:0", 1);
        mods_page_init();
        for (int i = 0; i < 2000 && read_file(log).find("test installs done") == std::string::npos; i++)
            usleep(10000);
        char list[512];
        usermods_romfs_list(list, sizeof list);
        CHILD_CHECK(strstr(list, "mods/gb123-cool-mod-2/romfs\n"));
        return 0;
    });
    EXPECT_EQ(child.code, 0) << child.out;
    std::string err = read_file(log);
    EXPECT_NE(err.find("[gamebanana] test install 123:0: Installed and on: it shows from the next start\n"
                       "[gamebanana] test install 456:0: Not installed: it has no files to download\n"
                       "[gamebanana] test installs done\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("test install 0:1"), std::string::npos) << err;
}

// An installed mod from the service: its row, while lit, shows its own
// mod.info text until the service's details come, then theirs, and asks for
// its first screenshot; another row keeps its own text.
TEST(ModsPage, InstalledRowTakesTheServiceDetailsWhileLit) {
    Site site;
    ASSERT_TRUE(site.ok);
    TempDir data;
    write_file(data / "mods/cool/romfs/Layout/a.szs", "a");
    write_file(data / "mods/cool/mod.info", "name=Cool\nauthor=maker\ngamebanana=123\n");
    write_file(data / "mods/other/romfs/Layout/b.szs", "b");
    write_file(data / "mods/other/mod.info", "name=Other\nauthor=ann\n");
    write_file(data / "mods/mods.ini", "cool=1\nother=1\n");
    ForkedChild child = run_forked([&] {
        site.use(data);
        char list[512];
        usermods_romfs_list(list, sizeof list);
        auto rows = open_mods();
        CHILD_ROW(rows, "Cool  -  maker", "On");
        Row cool = rows["Cool  -  maker"];
        hover(cool);
        cool.x0 += 2;  // the GUI hovers under a pointer that moved since the tab took the focus
        rows = hover(cool);
        std::string log, desc;
        for (int i = 0; i < 2000; i++) {
            log = menu_dump_log();
            desc = menu_dump_description(log, "Cool  -  maker");
            if (desc.find("Submitter: maker") != std::string::npos) break;
            usleep(10000);
        }
        CHILD_CHECK(desc.find("Cool Mod##2?") == 0);
        CHILD_CHECK(desc.find("Likes: 3     Downloads: 10") != std::string::npos);
        rows = menu_dump_parse(log, false);
        CHILD_CHECK(rows.count("123:0") && rows["123:0"].page == "picture");
        Row other = rows["Other  -  ann"];
        hover(other);
        other.x0 += 2;
        hover(other);
        desc = menu_dump_description(menu_dump_log(), "Other  -  ann");
        CHILD_CHECK(desc == "By ann. ");
        return 0;
    });
    EXPECT_EQ(child.code, 0) << child.out;
}

// Names from the service are drawn on one line: a line break or another
// control character in a mod's or its submitter's name shows as a mark, in
// the list's row, in the section of its details (in the name's own
// spelling, never title-cased) and in their description;
// a zero byte ("\u0000") too, with the rest of the name after it, and with
// the rest of a description or licence after it.
TEST(ModsPage, ServiceNamesStayOnOneLine) {
    Site site;
    ASSERT_TRUE(site.ok);
    write_file(site.api_root / "apiv11/Mod/Index",
               R"({"_aRecords": [{"_idRow": 123, "_sName": "Two\nLines", "_aSubmitter": {"_sName": "ma\tker"}},)"
               R"({"_idRow": 124, "_sName": "nul \u0000 after #2", "_aSubmitter": {"_sName": "##hidden label"}}]})");
    std::string cool = kCool;
    cool.replace(cool.find("Cool Mod##2"), 11, "two\nlines");
    cool.replace(cool.find("CC BY"), 5, "CC \\u0000 BY");
    cool.replace(cool.find("<p>Hello</p>"), 12, "Description of nul \\u0000 after");
    cool.replace(cool.find("BASE"), 4, site.base);
    cool.replace(cool.find("BASE"), 4, site.base);
    write_file(site.api_root / "apiv11/Mod/123/ProfilePage", cool);
    TempDir data;
    ForkedChild child = run_forked([&] {
        site.use(data);
        char list[512];
        usermods_romfs_list(list, sizeof list);
        auto rows = open_mods();
        rows = click(rows["Show"]);
        rows = frames_until([](auto& r) { return r.count("Most Downloaded (2)") != 0; });
        const std::string shown = "Two" UI_ONE_LINE_MARK "Lines  -  ma" UI_ONE_LINE_MARK "ker";
        CHILD_CHECK(rows.count(shown) == 1);
        // A zero byte in a name is a mark, with the rest of the name after it.
        CHILD_CHECK(rows.count("nul " UI_ONE_LINE_MARK " after #2  -  ##hidden label") == 1);
        rows = click(rows[shown]);
        rows = frames_until([](auto& r) { return r.count("< Back to GameBanana") != 0 && r.count("By") != 0; });
        // The details' section: the name in its own spelling.
        CHILD_CHECK(rows.count("two" UI_ONE_LINE_MARK "lines") == 1);
        // The description's first line: the name on it, whole (the log shows
        // a line break as "?").
        std::string about = lit_description(rows["By"]);
        if (about.rfind("two" UI_ONE_LINE_MARK "lines??Submitter: ", 0) != 0 ||
            about.find("?Licence: CC " UI_ONE_LINE_MARK " BY?") == std::string::npos ||
            about.find("?Description of nul " UI_ONE_LINE_MARK " after") == std::string::npos) {
            fprintf(stderr, "description: %s\n", about.c_str());
            return 1;
        }
        CHILD_ROW(rows, "Licence", "CC " UI_ONE_LINE_MARK " BY");
        return 0;
    });
    EXPECT_EQ(child.code, 0) << child.out;
}

// The list, a mod's details with its three files and screenshots, a mod with
// no files, the install and the restart question, and "Later"; then the
// test installs.
TEST(ModsPage, ServiceListDetailsInstallAndRestartQuestion) {
    Site site;
    ASSERT_TRUE(site.ok);
    TempDir data;
    ForkedChild child = run_forked([&] {
        site.use(data);
        char list[512];
        usermods_romfs_list(list, sizeof list);  // this boot: no mods
        auto rows = open_mods();
        CHILD_ROW(rows, "Installed Mods", "");
        CHILD_ROW(rows, "None yet", "");
        rows = click(rows["Show"]);
        rows = frames_until([](auto& r) { return r.count("Most Downloaded (2)") != 0; });
        CHILD_ROW(rows, "Most Downloaded (2)", "");
        CHILD_ROW(rows, "Cool Mod##2  -  maker", "");
        CHILD_ROW(rows, "Empty  -  nobody", "");
        CHILD_ROW(rows, "Sort By", "Most Downloaded");
        rows = frames_until([](auto& r) { return has(r, "Category", "All Categories"); });
        CHILD_ROW(rows, "Category", "All Categories");

        // A search is asked for once the typing ends; Clear Search browses again.
        rows = click(rows["Search GameBanana"]);
        frame();  // the row's field takes the keyboard
        frame();
        type("cool");
        frame();
        key(kEnter);
        rows = frames_until([](auto& r) { return r.count("Results (1)") != 0; });
        CHILD_ROW(rows, "Results (1)", "");
        CHILD_CHECK(!rows.count("Empty  -  nobody"));
        CHILD_CHECK(read_file(site.api_root / "requests.log").find("_sSearchString=cool&") != std::string::npos);
        rows = click(rows["Clear Search"]);
        rows = frames_until([](auto& r) { return r.count("Most Downloaded (2)") != 0; });
        CHILD_ROW(rows, "Most Downloaded (2)", "");

        // Details: the section titled with the name as it stands.
        rows = click(rows["Cool Mod##2  -  maker"]);
        rows = frames_until([](auto& r) { return r.count("By") != 0; });
        CHILD_ROW(rows, "Cool Mod##2", "");
        CHILD_ROW(rows, "< Back to GameBanana", "");
        CHILD_ROW(rows, "Screenshot", "1");
        CHILD_ROW(rows, "By", "maker");
        CHILD_ROW(rows, "Category", "Skins");
        CHILD_ROW(rows, "Downloads", "10");
        CHILD_ROW(rows, "Likes", "3");
        CHILD_ROW(rows, "Licence", "CC BY");
        // The files' names keep their own spelling.
        CHILD_ROW(rows, "File", "cool.zip (2 KB)");
        CHILD_CHECK(rows["Install and Turn On"].enabled == 1);
        // A click steps the choice; the next frame shows it.
        const char* steps[] = {"big.zip (3 MB)", "huge.zip (3.0 GB)", "cool.zip (2 KB)"};
        for (const char* want : steps) {
            click(rows["File"]);
            rows = frame();
            CHILD_ROW(rows, "File", want);
        }
        // The first screenshot is fetched for the hovered row (no GPU here:
        // its picture cannot be made); the second one is missing.
        rows = hover(rows["By"]);
        CHILD_CHECK(rows.count("123:0") && rows["123:0"].page == "picture");
        rows = click(rows["Screenshot"]);
        rows = frames_until([](auto& r) { return has(r, "123:1", "failed"); });
        CHILD_ROW(rows, "123:1", "failed");

        // The pad's Back leaves the details, not the menu.
        menu_dump_pad(kPadSouth);
        frame();
        rows = frame();
        CHILD_CHECK(menu_is_open());
        CHILD_ROW(rows, "Empty  -  nobody", "");

        // No files: no file row and the install button greyed.
        rows = click(rows["Empty  -  nobody"]);
        rows = frames_until([](auto& r) { return r.count("By") != 0; });
        CHILD_CHECK(!rows.count("File") && !rows.count("Screenshot"));
        CHILD_CHECK(rows.count("Install and Turn On") && rows["Install and Turn On"].enabled == 0);
        rows = click(rows["< Back to GameBanana"]);

        // Install: the question once it is done, "Later" takes it away, and
        // the installed view still says the change waits for a restart.
        rows = frames_until([](auto& r) { return r.count("Cool Mod##2  -  maker") != 0; });
        rows = click(rows["Cool Mod##2  -  maker"]);
        rows = frames_until([](auto& r) { return r.count("Install and Turn On") != 0; });
        rows = click(rows["Install and Turn On"]);
        rows = frames_until([](auto& r) { return r.count("Restart the Game Now?") != 0; });
        CHILD_ROW(rows, "Restart the Game Now?", "");
        CHILD_ROW(rows, "Installed and on: it shows from the next start", "");
        CHILD_ROW(rows, "Install Again", "");
        rows = click(rows["Later"]);
        rows = frame();
        CHILD_CHECK(!rows.count("Restart the Game Now?") && !rows.count("Later"));
        CHILD_CHECK(menu_is_open());
        rows = click(rows["< Back to GameBanana"]);
        rows = frames_until([](auto& r) { return has(r, "Cool Mod##2  -  maker", "On"); });
        CHILD_ROW(rows, "Cool Mod##2  -  maker", "On");
        rows = click(rows["Show"]);
        rows = frame();
        CHILD_ROW(rows, "Not Applied Yet", "");
        CHILD_ROW(rows, "Installed Mods (1)", "");
        CHILD_ROW(rows, "Cool Mod##2  -  maker", "On");
        return 0;
    });
    EXPECT_EQ(child.code, 0) << child.out;
    // The same service for the test installs (it takes long to start).
    check_test_installs(site);
}

// An installed mod's author holding a line break (mod.info's "\n") stays on
// the info line of the mod's description, in the list and in its view.
TEST(ModsPage, InstalledAuthorStaysOnTheInfoLine) {
    TempDir dir;
    write_file(dir / "mods/a/romfs/Layout/x.szs", "a");
    write_file(dir / "mods/a/mod.info", "name=Pack\nauthor=Some\\nbody\ncategory=Sk\\nins\ndescription=One\\nTwo\n");
    ForkedChild child = run_forked([&] {
        CHILD_CHECK(chdir(dir.path.c_str()) == 0);
        auto rows = open_mods();
        const std::string label = "Pack  -  Some" UI_ONE_LINE_MARK "body";
        CHILD_CHECK(rows.count(label) == 1);
        const std::string line = "By Some" UI_ONE_LINE_MARK "body. Sk" UI_ONE_LINE_MARK "ins. ";
        std::string about = lit_description(rows[label]);
        if (about.find("??" + line) == std::string::npos) {
            fprintf(stderr, "list: %s\n", about.c_str());
            return 1;
        }
        rows = click(rows[label]);
        rows = frame();
        CHILD_ROW(rows, "By", "Some" UI_ONE_LINE_MARK "body");
        about = lit_description(rows["By"]);
        if (about.find("??" + line) == std::string::npos) {
            fprintf(stderr, "view: %s\n", about.c_str());
            return 1;
        }
        return 0;
    });
    EXPECT_EQ(child.code, 0) << child.out;
}

// The details text: each part only while it fits.
TEST(ModsPage, DetailsTextParts) {
    static ModSiteMod m;
    m = ModSiteMod{};
    snprintf(m.name, sizeof m.name, "N");
    snprintf(m.submitter, sizeof m.submitter, "S");
    m.likes = 2;
    m.downloads = 7;
    char out[9000];
    mods_details_text(m, out, sizeof out);
    EXPECT_STREQ(out, "N\n\nSubmitter: S\n\nLikes: 2     Downloads: 7\n");
    snprintf(m.tags, sizeof m.tags, "red, blue");
    m.image_count = 2;
    snprintf(m.category, sizeof m.category, "Skins");
    snprintf(m.license, sizeof m.license, "CC");
    snprintf(m.text, sizeof m.text, "Hello");
    mods_details_text(m, out, sizeof out);
    EXPECT_STREQ(out,
                 "N\n\nSubmitter: S\n\nLikes: 2     Downloads: 7\n\nred, blue\n\nScreenshots: 2\n\nCategory: Skins\n"
                 "Licence: CC\n\nHello");
    // The site's names stay on their lines; the description keeps its own.
    static ModSiteMod n;
    n = m;
    snprintf(n.name, sizeof n.name, "N\nM");
    snprintf(n.submitter, sizeof n.submitter, "S\tT");
    snprintf(n.tags, sizeof n.tags, "red,\nblue");
    snprintf(n.category, sizeof n.category, "Sk\nins");
    snprintf(n.text, sizeof n.text, "Hello\nthere");
    mods_details_text(n, out, sizeof out);
    EXPECT_STREQ(out,
                 "N" UI_ONE_LINE_MARK "M\n\nSubmitter: S" UI_ONE_LINE_MARK "T\n\nLikes: 2     Downloads: 7\n\nred,"
                 UI_ONE_LINE_MARK "blue\n\nScreenshots: 2\n\nCategory: Sk" UI_ONE_LINE_MARK "ins\nLicence: CC\n\n"
                 "Hello\nthere");
    // A part that does not fit is left out; later ones that fit still come.
    char small[60];
    memset(m.tags, 'x', 100);
    m.tags[100] = 0;
    mods_details_text(m, small, sizeof small);
    EXPECT_STREQ(small, "N\n\nSubmitter: S\n\nLikes: 2     Downloads: 7\n\nScreenshots: 2\n");
}

}  // namespace
