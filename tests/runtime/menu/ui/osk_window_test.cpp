// The on-screen keyboard without a GPU: fields and the keyboard window built
// in a GUI context of the test's own, driven by window events through the
// menu's filter and watched through the row dump (QUINTREL_MENU_DUMP): a
// gamepad opens a field's keyboard and types on the grid, typed text is cut
// to the field, Escape and the close request leave the field as it was,
// clicks and read-only fields never open it, course-ID mode disables keys.
#include "menu/ui/osk_window.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "config/settings.h"
#include "menu/menu.h"
#include "menu/menu_input.h"
#include "menu/text_field.h"
#include "menu/ui/menu_overlay.h"
#include "menu/ui/ui_compat.h"
#include "platform/plat_input.h"
#include "support/test_files.h"

namespace {

// The menu's closing saves the settings: into a folder of the test's own.
TempDir g_dir;

const bool g_dump_on = [] {
    setenv("QUINTREL_MENU_DUMP", "1", 1);
    setenv("QUINTREL_SETTINGS", (g_dir / "qarn.ini").c_str(), 1);
    return true;
}();

// SDL's gamepad buttons. With no binding hooks installed the east button
// activates and the south one goes back.
constexpr uint8_t kActivate = 1, kBack = 0, kStart = 6, kDpadDown = 12, kDpadRight = 14;
constexpr uint32_t kScEscape = 41, kScReturn = 40;

struct Row {
    std::string value;
    int enabled = 0, focused = 0;
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

struct Field {
    const char* id;
    size_t size;
    int flags;
    char text[256];
    int changes = 0;
};

class OskWindow : public testing::Test {
protected:
    ImGuiContext* ctx = nullptr;
    std::vector<Field*> fields;
    Field* focus = nullptr;  // gets the navigation cursor in the next frame
    std::map<std::string, Row> keys, field_rows, hints;

    void SetUp() override {
        ASSERT_TRUE(g_dump_on);
        menu_reset();
        g_osk.open.store(0);
        g_osk.result = 0;
        osk_take_close_request();
        osk_set_course_id(false);
        ctx = ImGui::CreateContext();
        ImGui::SetCurrentContext(ctx);
        ui_compat_context_setup();
        unsigned char* px;
        int w, h;
        ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&px, &w, &h);
        menu_force_open();  // the filter queues events for the menu
    }
    void TearDown() override {
        menu_reset();
        ImGui::DestroyContext(ctx);
        g_osk.open.store(0);
        osk_set_course_id(false);
    }

    // One frame: the fields on a page, then the keyboard window.
    void frame() {
        MenuInputEvent* events = nullptr;
        size_t n = menu_input_take(&events);
        bool touch = false;
        ui_compat_feed(events, n, &touch);
        free(events);
        ImGuiIO& io = ImGui::GetIO();
        io.DisplaySize = ImVec2(1280, 720);
        io.DeltaTime = 1.0f / 60;
        testing::internal::CaptureStderr();
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(1280, 720));
        ImGui::Begin("##page", nullptr, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoSavedSettings);
        for (Field* f : fields) {
            if (osk_text_field(f->id, f->text, f->size, f->flags, "hint", nullptr)) f->changes++;
            if (f == focus) ui_compat_focus_last_item(false);
        }
        focus = nullptr;
        ImGui::End();
        osk_window(nullptr, 0.8f);
        ImGui::Render();
        std::string log = testing::internal::GetCapturedStderr();
        keys.clear();
        field_rows.clear();
        hints.clear();
        size_t at = 0;
        while ((at = log.find("[menu] row ", at)) != std::string::npos) {
            size_t end = log.find('\n', at);
            std::string line = log.substr(at + 11, end - at - 11);
            at = end;
            size_t a = line.find(" | "), b = line.find(" | ", a + 3), c = line.find(" | ", b + 3);
            if (a == std::string::npos || b == std::string::npos || c == std::string::npos) continue;
            Row r;
            r.value = line.substr(b + 3, c - b - 3);
            sscanf(line.c_str() + c + 3, "changed=%*d enabled=%d focused=%d rect=%f,%f,%f,%f", &r.enabled,
                   &r.focused, &r.x0, &r.y0, &r.x1, &r.y1);
            std::string page = line.substr(0, a);
            (page == "osk" ? keys : page == "hint" ? hints : field_rows)[line.substr(a + 3, b - a - 3)] = r;
        }
    }
    // Frames until the events held back by the GUI are applied.
    void settle() {
        frame();
        for (int i = 0; i < 8 && ui_compat_pending() > 0; i++) frame();
    }
    void pad(uint8_t button) {
        PlatEvent e{};
        e.type = PLAT_EVENT_GAMEPAD_BUTTON_DOWN;
        e.jbutton = {1, button, true};
        menu_handle_sdl_event(e);
        settle();
        e.type = PLAT_EVENT_GAMEPAD_BUTTON_UP;
        e.jbutton.down = false;
        menu_handle_sdl_event(e);
        settle();
    }
    void key(uint32_t scancode) {
        PlatEvent e{};
        e.type = PLAT_EVENT_KEY_DOWN;
        e.key.scancode = scancode;
        e.key.down = true;
        menu_handle_sdl_event(e);
        settle();
        e.type = PLAT_EVENT_KEY_UP;
        e.key.down = false;
        menu_handle_sdl_event(e);
        settle();
    }
    void type(const char* text) {
        PlatEvent e{};
        e.type = PLAT_EVENT_TEXT_INPUT;
        snprintf(e.text.text, sizeof e.text.text, "%s", text);
        menu_handle_sdl_event(e);
        settle();
    }
    void click(const Row& r) {
        PlatEvent e{};
        e.type = PLAT_EVENT_MOUSE_MOTION;
        e.motion = {1, 0, (r.x0 + r.x1) / 2, (r.y0 + r.y1) / 2, 0, 0};
        menu_handle_sdl_event(e);
        settle();
        e = PlatEvent{};
        e.type = PLAT_EVENT_MOUSE_BUTTON_DOWN;
        e.button = {1, 1, true, 1, (r.x0 + r.x1) / 2, (r.y0 + r.y1) / 2};
        menu_handle_sdl_event(e);
        settle();
        e.type = PLAT_EVENT_MOUSE_BUTTON_UP;
        e.button.down = false;
        menu_handle_sdl_event(e);
        settle();
    }
    // The field gets the cursor from the gamepad and is activated.
    void pad_activate(Field* f) {
        focus = f;
        frame();
        pad(kActivate);
    }
    Field* add(const char* id, size_t size, int flags, const char* text) {
        Field* f = new Field{id, size, flags, {}, 0};
        snprintf(f->text, sizeof f->text, "%s", text);
        fields.push_back(f);
        return f;
    }
    ~OskWindow() override {
        for (Field* f : fields) delete f;
    }
};

TEST_F(OskWindow, GamepadTypesOnTheGridAndTheFieldTakesIt) {
    Field* f = add("name", 32, 0, "x");
    pad_activate(f);
    ASSERT_TRUE(osk_is_open());
    ASSERT_EQ(keys.count("A"), 1u);
    EXPECT_EQ(keys["A"].focused, 1) << "the first key takes the cursor";
    pad(kActivate);  // A
    pad(kDpadRight);
    EXPECT_EQ(keys["B"].focused, 1);
    pad(kActivate);  // B
    pad(kDpadDown);
    pad(kActivate);  // L
    pad(kBack);      // deletes L; the cursor stays on the grid
    EXPECT_EQ(keys["L"].focused, 1);
    EXPECT_STREQ(f->text, "x") << "the field keeps its text while the keyboard is open";
    EXPECT_EQ(f->changes, 0);
    EXPECT_EQ(hints["right"].value, "3 / 31") << "the counter of the hint bar";
    EXPECT_EQ(hints["A"].value, "Type") << "Nintendo labels from a gamepad";
    pad(kStart);
    EXPECT_FALSE(osk_is_open());
    EXPECT_STREQ(f->text, "xAB");
    EXPECT_EQ(f->changes, 1);
    EXPECT_TRUE(keys.empty()) << "the window closed";
}

TEST_F(OskWindow, TypedTextIsCutToTheField) {
    const struct {
        size_t size;
        size_t chars;
    } cases[] = {{16, 15}, {200, 127}, {2, 1}};
    std::string long_text(31, 'q');  // a text event holds 31 bytes
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        fields.clear();
        Field* f = add("cut", c.size, 0, "");
        pad_activate(f);
        ASSERT_TRUE(osk_is_open());
        for (int i = 0; i < 5; i++) type(long_text.c_str());
        key(kScReturn);
        EXPECT_FALSE(osk_is_open());
        EXPECT_EQ(strlen(f->text), c.chars);
        EXPECT_EQ(f->changes, 1);
        delete f;
        fields.clear();
    }
}

TEST_F(OskWindow, EndingsThatLeaveTheFieldAsItWas) {
    // Escape, the Cancel key, and the close request that the menu's closing
    // sends.
    const char* const endings[] = {"escape", "cancel", "close"};
    for (const char* how : endings) {
        SCOPED_TRACE(how);
        Field* f = add("keep", 32, 0, "keep me");
        pad_activate(f);
        ASSERT_TRUE(osk_is_open());
        type("zz");
        if (strcmp(how, "escape") == 0) {
            key(kScEscape);
        } else if (strcmp(how, "cancel") == 0) {
            click(keys["Cancel"]);
        } else {
            osk_request_close();
            frame();
        }
        frame();
        EXPECT_FALSE(osk_is_open());
        EXPECT_STREQ(f->text, "keep me");
        EXPECT_EQ(f->changes, 0);
        delete f;
        fields.clear();
    }
}

TEST_F(OskWindow, DeletingRemovesAWholeMultiByteCharacter) {
    Field* f = add("utf", 32, 0, "a\xC3\xA9");
    pad_activate(f);
    ASSERT_TRUE(osk_is_open());
    pad(kBack);
    pad(kStart);
    EXPECT_STREQ(f->text, "a");
}

TEST_F(OskWindow, ClicksAndReadOnlyFieldsNeverOpenIt) {
    Field* ro = add("ro", 32, OSK_READ_ONLY, "fixed");
    Field* rw = add("rw", 32, 0, "free");
    pad_activate(ro);
    EXPECT_FALSE(osk_is_open()) << "read-only field";
    // The last input came from the gamepad; a click is still a click.
    frame();
    click(field_rows["rw"]);
    EXPECT_FALSE(osk_is_open()) << "clicked field";
    EXPECT_STREQ(rw->text, "free");
    // The same field from the gamepad does open it.
    key(kScEscape);
    pad_activate(rw);
    EXPECT_TRUE(osk_is_open());
}

TEST_F(OskWindow, CourseIdModeDisablesKeysAndUpperCases) {
    osk_set_course_id(true);
    Field* f = add("course", 32, 0, "");
    pad_activate(f);
    ASSERT_TRUE(osk_is_open());
    for (const char* k : {"A", "E", "I", "O", "U", "Z", "-", ".", "'", "!", "Space", "abc"}) {
        ASSERT_EQ(keys.count(k), 1u) << k;
        EXPECT_EQ(keys[k].enabled, 0) << k;
    }
    for (const char* k : {"B", "Y", "0", "9", "OK", "Delete"}) EXPECT_EQ(keys[k].enabled, 1) << k;
    EXPECT_EQ(keys["B"].focused, 1) << "the first enabled key takes the cursor";
    click(keys["A"]);  // disabled: nothing
    type("b-a1");
    key(kScReturn);
    EXPECT_STREQ(f->text, "B1");
}

}  // namespace

namespace {

TEST(OskPrompts, LabelsForThePromptStyle) {
    const struct {
        int32_t prompts;
        bool gamepad;
        const char *confirm, *cancel, *accept;
    } cases[] = {
        {1, true, "A", "B", "+"},
        {2, true, "A", "B", "Menu"},
        {3, true, "Cross", "Circle", "Options"},
        {3, false, "Enter", "Esc", "Enter"},
        {7, true, "A", "B", "+"},  // an unknown style reads Nintendo
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prompts);
        g_settings.prompts = c.prompts;
        OskPromptLabels p = osk_prompt_labels(c.gamepad);
        EXPECT_STREQ(p.confirm, c.confirm);
        EXPECT_STREQ(p.cancel, c.cancel);
        EXPECT_STREQ(p.accept, c.accept);
    }
    g_settings.prompts = kSettingsDefaults.prompts;
}

// The overlay frame shows a pending keyboard only over the open menu (not
// over the frame-rate box alone), and the menu's closing cancels it:
// reopened, the menu shows no keyboard.
TEST(OskOverlay, ClosingTheMenuCancelsTheKeyboard) {
    ASSERT_TRUE(g_dump_on);
    ImGuiContext* before = ImGui::GetCurrentContext();
    auto keyboard_drawn = [] {
        testing::internal::CaptureStderr();
        menu_frame_build(1280, 720);
        return testing::internal::GetCapturedStderr().find("[menu] row osk | OK |") != std::string::npos;
    };
    menu_reset();
    g_osk.open.store(0);
    g_osk.result = 0;
    menu_force_open();
    keyboard_drawn();
    ASSERT_TRUE(osk_open(g_osk, 77, "abc", 32, 0, nullptr, nullptr));
    EXPECT_TRUE(keyboard_drawn());
    menu_close();
    g_settings.show_fps = 1;  // the overlay is still built, without the menu
    EXPECT_FALSE(keyboard_drawn());
    g_settings.show_fps = kSettingsDefaults.show_fps;
    menu_force_open();
    EXPECT_FALSE(keyboard_drawn());
    EXPECT_FALSE(osk_is_open());
    EXPECT_EQ(g_osk.result, -1);
    EXPECT_EQ(g_osk.result_id, 77u);
    menu_reset();
    keyboard_drawn();
    ImGui::SetCurrentContext(before);
}

}  // namespace
