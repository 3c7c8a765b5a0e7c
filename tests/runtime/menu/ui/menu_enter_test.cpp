// Return and keypad Enter on the menu's rows, from SDL's events (the dummy
// video driver: pushed, polled through the platform adapter, given to the
// menu's filter) to its pages built without a GPU and watched through the
// row dump: Alt+Return held through its key repeats switches fullscreen and
// selects nothing, after Return ends a text edit the next Return selects the
// same row again, and a click that ends an edit lands on the clicked row.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "config/settings.h"
#include "menu/menu.h"
#include "menu/menu_input.h"
#include "menu/ui/menu_ui.h"
#include "platform/plat_input.h"
#include "support/menu_dump.h"
#include "support/test_files.h"
#include "support/virtual_pads.h"

namespace {

const bool g_dump_on = [] {
    setenv("QUINTREL_MENU_DUMP", "1", 1);
    return true;
}();

enum : uint32_t { kReturn = 40, kEscape = 41, kDown = 81, kUp = 82, kKeypadEnter = 88, kLeftAlt = 226, kLeftGui = 227 };
constexpr int kAudioTab = 1, kOnlineTab = 3;
// A held key repeats every 1/30 s after half a second: 1.5 s of holding.
constexpr int kRepeats = 30;

// One key event as SDL hands it to the main loop, given to the menu's filter.
void send(uint32_t scancode, bool down, uint16_t mod, bool repeat = false) {
    PlatEvent e{};
    e.type = down ? PLAT_EVENT_KEY_DOWN : PLAT_EVENT_KEY_UP;
    e.key = {PLAT_KEYBOARD_ID, scancode, plat_key_from_scancode(scancode), mod, down, repeat};
    ASSERT_TRUE(plat_event_push(e));
    // SDL ends each batch of polled events with one empty answer: a few tries.
    PlatEvent got{};
    bool found = false;
    for (int i = 0; i < 100 && !found; i++) found = plat_event_wait(&got, 2) && got.type == e.type;
    ASSERT_TRUE(found);
    EXPECT_EQ(got.key.repeat, repeat);
    menu_handle_sdl_event(got);
}

// A key pressed and released, each followed by frames; the rows after.
MenuRows press(uint32_t scancode) {
    send(scancode, true, 0);
    menu_dump_frame();
    send(scancode, false, 0);
    menu_dump_frame();
    return menu_dump_frame();
}

class MenuEnter : public testing::Test {
protected:
    static void SetUpTestSuite() { sdl_input_start(); }
    TempDir dir;
    void SetUp() override {
        setenv("QUINTREL_SETTINGS", (dir / "qarn.ini").c_str(), 1);
        setenv("RAVOVE_TARVO_CONFIG", (dir / "tarvo-config.json").c_str(), 1);
        g_settings = kSettingsDefaults;
        menu_ui_install();
        menu_reset();
        menu_dump_frame();
        PlatEvent e;
        while (plat_event_poll(&e)) {
        }
    }
    void TearDown() override {
        menu_reset();
        menu_dump_frame();
        g_settings = kSettingsDefaults;
    }
    // Opens the menu on the tab and moves the cursor onto the row (Down from
    // the tab reaches the page's first row); the rows once it is there.
    MenuRows on_row(int tab, const std::string& label) {
        menu_dump_open_on_tab(tab);
        for (int i = 0; i < 3; i++) menu_dump_frame();
        MenuRows rows = menu_dump_frame();
        for (int i = 0; i < 30 && !(rows.count(label) && rows[label].focused); i++) {
            // A reopened page puts the cursor back on its row of last time.
            bool up = false;
            for (auto& [name, row] : rows)
                if (row.focused && row.page != "tabs" && rows.count(label)) up = rows[label].y0 < row.y0;
            rows = press(up ? kUp : kDown);
        }
        EXPECT_EQ(rows[label].focused, 1) << label << " never took the cursor";
        return rows;
    }
};

// Whether the row's text field is shown (the row is being edited).
bool field_open(const MenuRows& rows) { return rows.count("##text") != 0; }

}  // namespace

// Alt (or the system key) held with Return or keypad Enter, through 1.5 s of
// key repeats: the fullscreen key only. The row under the cursor keeps its
// value and the cursor, and a text row does not open its field, also when
// Alt is let go before Return. Return and keypad Enter alone do select.
TEST_F(MenuEnter, EnterWithAltHeldSelectsNothing) {
    struct Case {
        const char* name;
        int tab;
        const char* row;
        uint32_t enter;
        uint32_t modifier;    // its key, held before the press (0: none)
        uint16_t mod;         // the modifier bits it sets
        bool modifier_first;  // let go before the repeats end
        int flips;            // fullscreen switches
        bool selects;         // the row was selected
    } cases[] = {
        {"Alt+Return held on a toggle", kAudioTab, "Mute", kReturn, kLeftAlt, PLAT_MOD_ALT, false, 1, false},
        {"Alt+Return held on a text row", kOnlineTab, "Domain", kReturn, kLeftAlt, PLAT_MOD_ALT, false, 1, false},
        {"system key+Return held on a toggle", kAudioTab, "Mute", kReturn, kLeftGui, PLAT_MOD_GUI, false, 1, false},
        {"Alt let go before Return, on a toggle", kAudioTab, "Mute", kReturn, kLeftAlt, PLAT_MOD_ALT, true, 1,
         false},
        {"Alt let go before Return, on a text row", kOnlineTab, "Domain", kReturn, kLeftAlt, PLAT_MOD_ALT, true, 1,
         false},
        {"Alt+keypad Enter held on a toggle", kAudioTab, "Mute", kKeypadEnter, kLeftAlt, PLAT_MOD_ALT, false, 0,
         false},
        {"Alt+keypad Enter held on a text row", kOnlineTab, "Domain", kKeypadEnter, kLeftAlt, PLAT_MOD_ALT, false, 0,
         false},
        {"Return alone held on a toggle", kAudioTab, "Mute", kReturn, 0, 0, false, 0, true},
        {"keypad Enter alone held on a text row", kOnlineTab, "Domain", kKeypadEnter, 0, 0, false, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MenuRows rows = on_row(c.tab, c.row);
        ASSERT_EQ(rows[c.row].focused, 1);
        ASSERT_FALSE(field_open(rows));
        uint8_t fullscreen = g_settings.fullscreen, mute = g_settings.mute;
        uint16_t mod = c.mod;
        if (c.modifier) send(c.modifier, true, mod);
        menu_dump_frame();
        send(c.enter, true, mod);
        bool opened = false;
        for (int i = 0; i < kRepeats; i++) {
            if (c.modifier_first && i == kRepeats / 2) {
                mod = 0;
                send(c.modifier, false, mod);
            }
            rows = menu_dump_frame();
            opened = opened || field_open(rows);
            send(c.enter, true, mod, true);
        }
        rows = menu_dump_frame();
        opened = opened || field_open(rows);
        send(c.enter, false, mod);
        if (c.modifier && !c.modifier_first) send(c.modifier, false, 0);
        menu_dump_frame();
        rows = menu_dump_frame();
        opened = opened || field_open(rows);
        EXPECT_EQ(g_settings.fullscreen != fullscreen, c.flips == 1);
        if (c.tab == kAudioTab) EXPECT_EQ(g_settings.mute != mute, c.selects);
        else EXPECT_EQ(opened, c.selects);
        if (!c.selects) {
            ASSERT_TRUE(rows.count(c.row));
            EXPECT_EQ(rows[c.row].focused, 1);
        }
        TearDown();
        SetUp();
    }
}

// Return ends the edit of a text row (Domain, or Token once shown): the
// cursor stays on the row, and the next Return or keypad Enter opens its
// field again; so does the Return after Escape left the field.
TEST_F(MenuEnter, AfterATextEditEnterSelectsTheRowAgain) {
    struct Case {
        const char* name;
        const char* row;
        uint32_t ends;    // the key that ends the edit
        uint32_t again;   // the key that selects the row again
    } cases[] = {
        {"Domain, Return then Return", "Domain", kReturn, kReturn},
        {"Domain, Return then keypad Enter", "Domain", kReturn, kKeypadEnter},
        {"Domain, keypad Enter then Return", "Domain", kKeypadEnter, kReturn},
        {"Token, Return then Return", "Token", kReturn, kReturn},
        {"Domain, Escape then Return", "Domain", kEscape, kReturn},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MenuRows rows = on_row(kOnlineTab, c.row);
        ASSERT_EQ(rows[c.row].focused, 1);
        if (c.row == std::string("Token")) {
            EXPECT_EQ(rows[c.row].value, "not set");  // hidden: Return shows it
            rows = press(kReturn);
            ASSERT_EQ(rows[c.row].focused, 1);
        }
        // Three rounds: open the field, end the edit, and again.
        for (int round = 0; round < 3; round++) {
            SCOPED_TRACE(round);
            rows = press(round == 0 ? kReturn : c.again);
            ASSERT_TRUE(field_open(rows)) << "the row did not open its field";
            rows = press(c.ends);
            ASSERT_FALSE(field_open(rows));
            ASSERT_TRUE(rows.count(c.row));
            EXPECT_EQ(rows[c.row].focused, 1);
        }
        TearDown();
        SetUp();
    }
}

// A click on another row while a text row is edited ends the edit, and the
// click lands: the clicked row has the cursor (the hidden Token shows).
TEST_F(MenuEnter, AClickOnAnotherRowDuringATextEditLands) {
    MenuRows rows = on_row(kOnlineTab, "Domain");
    rows = press(kReturn);
    ASSERT_TRUE(field_open(rows));
    ASSERT_TRUE(rows.count("Token"));
    rows = menu_dump_click(rows["Token"], 1, false);
    rows = menu_dump_frame();
    EXPECT_FALSE(field_open(rows));
    ASSERT_TRUE(rows.count("Token") && rows.count("Domain"));
    EXPECT_EQ(rows["Token"].focused, 1);
    EXPECT_EQ(rows["Domain"].focused, 0);
}
