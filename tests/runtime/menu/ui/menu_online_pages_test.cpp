// The Online, Search and Achievements tabs without a GPU, watched through the
// row dump and driven by window events: the status badge for each account
// state, the hidden token, a typed domain committed cut to its slot, files
// picked through a stand-in file dialog, a value the configuration file holds
// that is not valid; the course search against the fixture course server
// (the list, Find held back by the played list, the course's rows, a missing
// picture, a take to the game refused off the course screen); the
// leaderboards card with spinners, ranks and its refresh button running a
// stand-in tool.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "config/data_root.h"
#include "config/settings.h"
#include "menu/menu.h"
#include "menu/notice.h"
#include "menu/ui/menu_search_page.h"
#include "online/search_pick.h"
#include "online/tarvo_boards.h"
#include "online/tarvo_config.h"
#include "runtime/online/course_server.h"
#include "support/fake_zenity.h"
#include "support/menu_dump.h"
#include "support/net_namespace.h"
#include "support/test_child.h"
#include "support/test_files.h"

namespace {

const bool g_dump_on = [] {
    setenv("QUINTREL_MENU_DUMP", "1", 1);
    return true;
}();

constexpr int kOnlineTab = 3, kSearchTab = 7, kAchievementsTab = 6;
constexpr uint32_t kEnter = 40;

// Opens the menu on the tab (settings in the current folder); its rows once
// the page has settled.
MenuRows open_tab(int tab) {
    setenv("TZ", "UTC", 1);
    tzset();
    setenv("QUINTREL_SETTINGS", "qarn.ini", 1);
    g_settings = kSettingsDefaults;
    menu_reset();
    setenv("QUINTREL_MENU_TAB", std::to_string(tab).c_str(), 1);
    menu_force_open();
    unsetenv("QUINTREL_MENU_TAB");
    for (int i = 0; i < 3; i++) menu_dump_frame();
    return menu_dump_frame();
}

// Frames until cond(rows) holds (at most the given seconds); the last
// frame's rows.
template <class Cond>
bool frames_until(MenuRows* rows, Cond cond, double seconds = 20) {
    return wait_for(
        [&] {
            *rows = menu_dump_frame();
            return cond(*rows);
        },
        seconds);
}

std::string value(MenuRows& rows, const std::string& label) { return rows.count(label) ? rows[label].value : "-"; }

// Clicks the field and types the text, then Enter ends the edit.
MenuRows type_into(const std::string& field, const std::string& text) {
    MenuRows rows = menu_dump_frame();
    if (!rows.count(field)) return rows;
    menu_dump_click(rows[field]);
    // The row's field takes the keyboard in the frames after the click.
    menu_dump_frame();
    menu_dump_frame();
    menu_dump_type(text.c_str());
    menu_dump_frame();
    menu_dump_key(kEnter);
    menu_dump_frame();
    menu_dump_frame();
    return menu_dump_frame();
}

void write_config(const std::string& path, const std::string& domain, const std::string& token) {
    write_file(path, "{\"domain\": \"" + domain + "\", \"token\": \"" + token + "\"}");
}

// A forked child in a folder of its own, in a private network (nothing
// leaves the machine) unless the system refuses namespaces (77).
template <class Body>
void in_private_network(Body body) {
    ForkedChild child = run_forked([&] {
        if (!enter_net_namespace()) return 77;
        TempDir dir;
        CHILD_CHECK(chdir(dir.path.c_str()) == 0);
        unsetenv("RAVOVE_TARVO_CONFIG");
        return body(dir);
    });
    if (child.code == 77) GTEST_SKIP() << "the system refuses namespaces";
    EXPECT_EQ(child.code, 0) << child.out;
}

}  // namespace

// ---- Online ----

// One badge per account state; a stored value that is not valid is shown,
// flagged, and keeps the server off.
TEST(OnlinePage, BadgePerAccountState) {
    struct Case {
        const char* name;
        const char* domain;  // null: no configuration file
        bool server;         // the fixture course server answers
        const char* title;
    } cases[] = {
        {"no configuration", nullptr, false, "Offline"},
        {"a domain with characters it may not hold", "bad_domain!", false, "Offline"},
        {"the server does not answer", "localhost", false, "Can't reach TARVO"},
        {"the server answers", "localhost", true, "Online"},
    };
    TestCerts certs;
    ASSERT_TRUE(certs.ok);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto check = [&]() {
            MenuRows rows = open_tab(kOnlineTab);
            CHILD_CHECK(frames_until(&rows, [&](MenuRows& r) { return value(r, "Status") == c.title; }));
            CHILD_CHECK(rows["Status"].page == "##online");
            bool flagged = c.domain && strcmp(c.domain, "bad_domain!") == 0;
            CHILD_CHECK(rows.count("Domain Not Valid") == (flagged ? 1u : 0u));
            if (c.domain) CHILD_CHECK(value(rows, "Domain") == c.domain);
            // The account page is offered only for a domain that may be used.
            CHILD_CHECK(rows["Get Your Config"].enabled == (c.domain && !flagged ? 1 : 0));
            if (c.domain && !flagged) CHILD_CHECK(value(rows, "Get Your Config") == "https://localhost/account");
            return true;
        };
        if (c.server) {
            with_course_server(certs, "", [&](CourseServer&) { return check(); });
            continue;
        }
        in_private_network([&](TempDir& dir) {
            if (c.domain) write_config(dir / "tarvo-config.json", c.domain, kTestToken);
            tarvo_config_boot();
            return check() ? 0 : 1;
        });
    }
}

// The token row shows only whether it is set until it is activated (then
// its text), and is hidden again once the menu closed; a domain typed past its slot is cut to
// 29 characters and saved when its edit ends, which asks for a restart.
TEST(OnlinePage, HiddenTokenAndTypedDomain) {
    in_private_network([](TempDir& dir) {
        write_config(dir / "tarvo-config.json", "localhost", kTestToken);
        tarvo_config_boot();
        MenuRows rows = open_tab(kOnlineTab);
        CHILD_CHECK(value(rows, "Token") == "set" && rows["Token"].page == "##online");
        rows = menu_dump_click(rows["Token"]);
        rows = menu_dump_frame();
        CHILD_CHECK(rows["Token"].page == "##online" && value(rows, "Token") == kTestToken);
        menu_close();
        menu_dump_frame();
        menu_set_open(true);
        for (int i = 0; i < 3; i++) menu_dump_frame();
        rows = menu_dump_frame();
        CHILD_CHECK(value(rows, "Token") == "set" && rows["Token"].page == "##online");

        // The row's field starts with its text selected: the typed text replaces it.
        rows = type_into("Domain", "abcdefghijklmnopqrstuvwxyz0123");
        const std::string cut = "abcdefghijklmnopqrstuvwxyz012";
        CHILD_CHECK(value(rows, "Domain") == cut);
        std::string saved = read_file(dir / "tarvo-config.json");
        CHILD_CHECK(saved.find("\"" + cut + "\"") != std::string::npos);
        CHILD_CHECK(saved.find(kTestToken) != std::string::npos);
        CHILD_CHECK(frames_until(&rows, [](MenuRows& r) { return value(r, "Status") == "Restart to go online"; }));
        return 0;
    });
}

// Files picked in the file dialog: one that is not a configuration gives the
// failure notice and leaves the rows as they were; a good one is loaded and
// asks for a restart.
TEST(OnlinePage, PickedConfigFiles) {
    in_private_network([](TempDir& dir) {
        FakeZenity zenity;
        write_config(dir / "tarvo-config.json", "localhost", kTestToken);
        write_file(dir / "broken.json", "{\"domain\": ");
        write_config(dir / "new.json", "other.example", "ABCDEFGHIJKLMNOPQRSTUV");
        tarvo_config_boot();
        struct Case {
            const char* file;
            const char* notice;
            const char* domain;
        } cases[] = {
            {"broken.json", "That file is not a usable TARVO config", "localhost"},
            {"new.json", "TARVO config loaded. Restart the game", "other.example"},
        };
        MenuRows rows = open_tab(kOnlineTab);
        for (const Case& c : cases) {
            zenity.answer(dir / c.file + "\n", 0);
            CHILD_CHECK(rows.count("Change Config File..."));
            rows = menu_dump_click(rows["Change Config File..."]);
            char notice[512] = "";
            CHILD_CHECK(frames_until(&rows, [&](MenuRows&) {
                return notice_current(notice, sizeof notice) && strstr(notice, c.notice);
            }));
            CHILD_CHECK(value(rows, "Domain") == c.domain);
        }
        CHILD_CHECK(frames_until(&rows, [](MenuRows& r) { return value(r, "Status") == "Restart to go online"; }));
        return 0;
    });
}

// Without a file dialog the path is typed.
TEST(OnlinePage, TypedConfigPath) {
    in_private_network([](TempDir& dir) {
        setenv("CI", "1", 1);  // no dialogs
        write_config(dir / "new.json", "other.example", "ABCDEFGHIJKLMNOPQRSTUV");
        open_tab(kOnlineTab);
        MenuRows rows = type_into("Config File", dir / "new.json");
        CHILD_CHECK(value(rows, "Config File") == dir / "new.json");
        rows = menu_dump_click(rows["Load Config File"]);
        char notice[512] = "";
        CHILD_CHECK(notice_current(notice, sizeof notice) && strstr(notice, "TARVO config loaded"));
        CHILD_CHECK(frames_until(&rows, [](MenuRows& r) { return value(r, "Domain") == "other.example"; }));
        return 0;
    });
}

// ---- Search ----

TEST(SearchPage, FilterFromTheChoices) {
    struct Case {
        SearchChoices choices;
        SearchFilter want;
    } cases[] = {
        {{1, 1, 0, 0, 0, 0, 0, 0, 0, 0}, {1, 1, -1, -1, -1, 0, 0, 0, 0, 0}},
        {{0, 0, 1, 1, 1, 1, 1, 1, 1, 1}, {0, 0, 0, 0, 1, 1, 50, 50, 30000, 30000}},
        {{1, 0, 5, 10, 15, 2, 5, 5, 4, 4}, {1, 0, 4, 9, 15, 2, 1000, 1000, 240000, 240000}},
        {{0, 1, 3, 4, 5, 0, 2, 3, 2, 3}, {0, 1, 2, 3, 5, 0, 100, 200, 60000, 120000}},
        // Indices outside a list read as its nearest end.
        {{0, 0, -4, 99, 16, 7, -1, 6, 9, -2}, {0, 0, -1, 9, 15, 2, 0, 1000, 240000, 0}},
    };
    for (const Case& c : cases) {
        SearchFilter f;
        search_filter_build(&c.choices, &f);
        const SearchFilter& w = c.want;
        EXPECT_EQ(f.uncleared_only, w.uncleared_only);
        EXPECT_EQ(f.flags, w.flags);
        EXPECT_EQ(f.style, w.style);
        EXPECT_EQ(f.theme, w.theme);
        EXPECT_EQ(f.tag, w.tag);
        EXPECT_EQ(f.clear_condition, w.clear_condition);
        EXPECT_EQ(f.min_tries, w.min_tries);
        EXPECT_EQ(f.max_tries, w.max_tries);
        EXPECT_EQ(f.min_time, w.min_time);
        EXPECT_EQ(f.max_time, w.max_time);
    }
}

TEST(SearchPage, ClearCheckAndTagTexts) {
    const std::pair<uint32_t, const char*> times[] = {
        {45678, "45.67s"}, {125000, "2m 05s"}, {0, "0.00s"}, {59999, "59.99s"}, {60000, "1m 00s"},
        {4294967295u, "71582m 47s"},
    };
    for (const auto& [ms, text] : times) {
        char out[32];
        search_clear_check_text(ms, out, sizeof out);
        EXPECT_STREQ(out, text) << ms;
    }
    struct Tags {
        uint8_t tag1, tag2;
        const char* text;
    } tags[] = {
        {0, 3, "none"},        {1, 0, "Standard"},  {2, 15, "Puzzle-Solving, Link"},
        {5, 16, "Auto-Mario"}, {16, 1, "none"},     {255, 255, "none"},
    };
    for (const Tags& t : tags) {
        char out[64];
        search_tags_text(t.tag1, t.tag2, out, sizeof out);
        EXPECT_STREQ(out, t.text) << (int)t.tag1 << " " << (int)t.tag2;
    }
}

// Against the fixture course server: the list is read; with Unplayed on Find
// waits for the played list (held back here), with Unplayed off it finds a
// course, shown with its rows, "No picture" (the server has none) and its
// creation date; Take to the Game off the course screen says why and keeps
// the menu open.
TEST(SearchPage, FindsACourseFromTheFixture) {
    TestCerts certs;
    ASSERT_TRUE(certs.ok);
    with_course_server(
        certs, "\"courses\": 60, \"played\": 3, \"delay_prefix\": {\"/api/makers/\": 60}", [&](CourseServer&) {
            MenuRows rows = open_tab(kSearchTab);
            CHILD_CHECK(value(rows, "Unplayed") == "On");
            int listed = 0;
            for (uint32_t n = 0; n < 60; n++) {
                SearchCourse c;
                listed += fixture_course(n, &c) ? 1 : 0;
            }
            const std::string count = std::to_string(listed) + " courses";
            // The list read and the pick go through the server: a minute at most on a loaded machine.
            CHILD_CHECK(frames_until(&rows, [&](MenuRows& r) { return value(r, "Course List") == count; }, 60));
            CHILD_CHECK(rows["Find a Course"].page == "##find" && rows["Find a Course"].enabled == 0);
            rows = menu_dump_click(rows["Unplayed"]);
            rows = menu_dump_frame();
            CHILD_CHECK(value(rows, "Unplayed") == "Off" && rows["Find a Course"].enabled == 1);
            // A pick draws at most 12 courses; the fixture's details call most listed
            // uncleared ones cleared, so a pick may end with none left: those it saw are
            // marked, and Find asked again draws among the rest.
            bool found = false;
            for (int round = 0; round < 4 && !found; round++) {
                rows = menu_dump_click(rows["Find a Course"]);
                found = frames_until(
                    &rows, [](MenuRows& r) { return value(r, "Picture") == "No picture" || value(r, "Result") != "-"; },
                    60);
                if (found && value(rows, "Result").rfind("Every pick had been cleared", 0) == 0) found = false;
            }
            if (!found || value(rows, "Picture") != "No picture") {
                fprintf(stderr, "Looking \"%s\", Result \"%s\", Picture \"%s\"\n", value(rows, "Looking").c_str(),
                        value(rows, "Result").c_str(), value(rows, "Picture").c_str());
                return false;
            }
            // The course is one the fixture lists, uncleared (every third).
            std::string id = value(rows, "Course ID");
            SearchCourse course{};
            uint32_t n = 0;
            while (n < 60 && !(fixture_course(n, &course) && id == course.id)) n++;
            CHILD_CHECK(n < 60 && n % 3 == 0);
            CHILD_CHECK(value(rows, "Name") == "Course " + std::to_string(n));
            CHILD_CHECK(value(rows, "Maker") == "Maker " + std::to_string(n));
            CHILD_CHECK(value(rows, "Clear Check") == "1m 40s");
            CHILD_CHECK(value(rows, "Created") == "03/04/2021");
            char tags[64];
            search_tags_text(course.tag1, course.tag2, tags, sizeof tags);
            CHILD_CHECK(value(rows, "Tags") == tags);
            CHILD_CHECK(rows["Find Another"].enabled == 1);
            // The pane's last row: the footer below the page covers it until the pane scrolls.
            rows = menu_dump_click(rows["Take to the Game"]);
            rows = menu_dump_frame();
            CHILD_CHECK(value(rows, "Answer") == "Open the game's online course screen first");
            CHILD_CHECK(menu_is_open());
            return true;
        });
}

// ---- Achievements ----

// Without a configuration the leaderboards and the search show one card of
// one row that asks for it.
TEST(BoardsCard, WithoutAConfigurationOneRow) {
    in_private_network([](TempDir&) {
        for (int tab : {kAchievementsTab, kSearchTab}) {
            MenuRows rows = open_tab(tab);
            CHILD_CHECK(value(rows, "Add your TARVO config in the Online tab") == "");
            CHILD_CHECK(!rows.count("Refresh") && !rows.count("Clears") && !rows.count("Course List"));
        }
        return 0;
    });
}

// Spinners (empty values) until the boards file exists; the tool missing is
// said; refresh runs the stand-in tool only while idle; then "#12", "-" for
// no entry and for an unknown rank, and a spinner for a pending board.
TEST(BoardsCard, SpinnersRanksAndRefresh) {
    TestCerts certs;
    ASSERT_TRUE(certs.ok);
    with_course_server(certs, "", [&](CourseServer&) {
        char cwd[4096];
        CHILD_CHECK(getcwd(cwd, sizeof cwd));
        std::string here = cwd, talk = here + "/talk";
        make_folder(talk);
        setenv("STAND_IN_DIR", talk.c_str(), 1);
        setenv("STAND_IN_MODE", "lines", 1);
        setenv("STAND_IN_EXIT", "0", 1);
        setenv("QUINTREL_DATA_ROOT", cwd, 1);
        data_root_init();
        MenuRows rows = open_tab(kAchievementsTab);
        CHILD_CHECK(rows.count("The leaderboards tool is not installed (see the README)"));
        make_folder(here + "/games/qarn");
        write_file(here + "/games/qarn/tarvo_leaderboards.py",
                   read_file(std::string(CORVALE_SOURCE_DIR) + "/tests/runtime/online/leaderboards_stand_in.py"));
        rows = menu_dump_frame();
        CHILD_CHECK(!rows.count("The leaderboards tool is not installed (see the README)"));
        const char* const labels[] = {"Maker Points (Weekly)", "Maker Points (All Time)", "Clears", "First Clear",
                                      "World Records", "Endless (Easy)", "Endless (Normal)", "Endless (Expert)",
                                      "Endless (Super Expert)"};
        for (const char* label : labels) CHILD_CHECK(rows.count(label) && value(rows, label) == "");
        CHILD_CHECK(rows["Refresh"].enabled == 1);
        rows = menu_dump_click(rows["Refresh"]);
        CHILD_CHECK(wait_for([&] { return access((talk + "/args.json").c_str(), F_OK) == 0; }));
        rows = menu_dump_frame();
        CHILD_CHECK(value(rows, "Refresh") == "busy" && rows["Refresh"].enabled == 0);
        write_file(talk + "/go", "");
        CHILD_CHECK(frames_until(&rows, [](MenuRows& r) {
            return value(r, "Refresh") == "" && value(r, "World Records") == "#7";
        }));
        const std::pair<const char*, const char*> want[] = {
            {"Maker Points (Weekly)", "#12"}, {"Maker Points (All Time)", ""}, {"Clears", "-"},
            {"First Clear", "-"},             {"World Records", "#7"},         {"Endless (Easy)", "-"},
        };
        for (const auto& [label, text] : want) {
            if (value(rows, label) != text) {
                fprintf(stderr, "%s: \"%s\"\n", label, value(rows, label).c_str());
                return false;
            }
        }
        return true;
    });
}
