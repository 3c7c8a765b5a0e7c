// The touch controls' drawing, read back from the GUI library's draw lists
// without a GPU: where the shapes lie, which colours show a held control,
// and when nothing is drawn.
#include "menu/ui/touchpad_draw.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "menu/menu.h"
#include "menu/touch_controls.h"
#include "services/input/host_input.h"
#include "support/test_files.h"

namespace {

// The menu button's closing saves the settings: into a folder of the test's
// own, not the working folder.
TempDir g_dir;
const bool g_settings_here = [] {
    setenv("QUINTREL_SETTINGS", (g_dir / "qarn.ini").c_str(), 1);
    return true;
}();

struct Box {
    float x0, y0, x1, y1;
};

// The foreground layer's vertices after one frame of touchpad_draw.
class TouchpadDraw : public testing::Test {
protected:
    void SetUp() override {
        ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        unsigned char* pixels;
        int w, h;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
        g_touchpad.forced.store(0);
        touchpad_finger(g_touchpad, TOUCHPAD_MOTION, 99, 0, 0, 1, 1, false);  // touch mode on
    }
    void TearDown() override {
        ImGui::DestroyContext();
        g_host_input.pads[0].store(nullptr);
        g_touchpad.hidden.store(0);
        g_touchpad.buttons.store(0);
        g_touchpad.stick_x.store(0);
        g_touchpad.stick_y.store(0);
        menu_reset();
    }
    std::vector<ImDrawVert> frame(float w, float h) {
        ImGui::GetIO().DisplaySize = ImVec2(w, h);
        ImGui::GetIO().DeltaTime = 1.0f / 60;
        ImGui::NewFrame();
        touchpad_draw(w, h);
        ImGui::Render();
        std::vector<ImDrawVert> out;
        ImDrawData* d = ImGui::GetDrawData();
        for (int i = 0; i < d->CmdListsCount; i++)
            for (const ImDrawVert& v : d->CmdLists[i]->VtxBuffer) out.push_back(v);
        return out;
    }
};

Box bounds(const std::vector<ImDrawVert>& vs) {
    Box b{INFINITY, INFINITY, -INFINITY, -INFINITY};
    for (const ImDrawVert& v : vs) {
        b.x0 = std::fmin(b.x0, v.pos.x);
        b.y0 = std::fmin(b.y0, v.pos.y);
        b.x1 = std::fmax(b.x1, v.pos.x);
        b.y1 = std::fmax(b.y1, v.pos.y);
    }
    return b;
}

// Vertices of colour col within radius of (x, y).
int near(const std::vector<ImDrawVert>& vs, float x, float y, float radius, ImU32 col) {
    int n = 0;
    for (const ImDrawVert& v : vs)
        if (v.col == col && std::hypot(v.pos.x - x, v.pos.y - y) <= radius) n++;
    return n;
}

constexpr ImU32 kHeld = IM_COL32(255, 255, 255, 110);

int g_fake_pad;

}  // namespace

TEST_F(TouchpadDraw, EveryShapeLiesInsideTheDisplay) {
    struct Size {
        float w, h;
    };
    const Size sizes[] = {{1280, 720}, {1920, 1080}, {800, 600}, {640, 360}, {3840, 1600}, {600, 900}};
    for (const Size& s : sizes) {
        SCOPED_TRACE(testing::Message() << s.w << "x" << s.h);
        std::vector<ImDrawVert> vs = frame(s.w, s.h);
        ASSERT_GT(vs.size(), 100u);
        Box b = bounds(vs);
        EXPECT_GE(b.x0, 0);
        EXPECT_GE(b.y0, 0);
        EXPECT_LE(b.x1, s.w);
        EXPECT_LE(b.y1, s.h);
        // The stick reaches the left half, A the right edge's area.
        EXPECT_LT(b.x0, 0.1f * s.h);
        EXPECT_GT(b.x1, s.w - 0.06f * s.h);
    }
}

TEST_F(TouchpadDraw, HeldControlsShowLighter) {
    std::vector<ImDrawVert> rest = frame(1280, 720);
    EXPECT_EQ(near(rest, 1208, 518.4f, 39.6f, kHeld), 0);  // A at rest
    EXPECT_EQ(near(rest, 144, 532.8f, 93.6f, kHeld), 0);   // the knob at rest
    g_touchpad.buttons.store(1 | 1 << 9);                  // A and ZR
    g_touchpad.stick_x.store(32767);
    std::vector<ImDrawVert> held = frame(1280, 720);
    EXPECT_GT(near(held, 1208, 518.4f, 39.6f, kHeld), 10);       // A
    EXPECT_GT(near(held, 1222.4f, 187.2f, 36.0f, kHeld), 10);    // ZR
    EXPECT_EQ(near(held, 1136, 604.8f, 39.6f, kHeld), 0);        // B is not held
    // The knob: 0.6 r to the right, radius 0.45 r.
    Box knob = bounds([&] {
        std::vector<ImDrawVert> k;
        for (const ImDrawVert& v : held)
            if (v.col == kHeld && std::hypot(v.pos.x - 144, v.pos.y - 532.8f) < 93.6f * 1.2f) k.push_back(v);
        return k;
    }());
    EXPECT_NEAR((knob.x0 + knob.x1) / 2, 144 + 0.6f * 93.6f, 1.5f);
    EXPECT_NEAR(knob.x1 - knob.x0, 0.9f * 93.6f, 3.0f);
}

TEST_F(TouchpadDraw, HiddenLeavesOnlyTheShowButton) {
    std::vector<ImDrawVert> shown = frame(1280, 720);
    g_touchpad.hidden.store(1);
    std::vector<ImDrawVert> hidden = frame(1280, 720);
    ASSERT_GT(hidden.size(), 0u);
    EXPECT_LT(hidden.size() * 5, shown.size());
    Box b = bounds(hidden);
    // Around (43.2, 43.2) with radius 25.2, a ring of width 2.16 and its fringe.
    EXPECT_GE(b.x0, 43.2f - 25.2f - 3);
    EXPECT_LE(b.x1, 43.2f + 25.2f + 3);
    EXPECT_GE(b.y0, 43.2f - 25.2f - 3);
    EXPECT_LE(b.y1, 43.2f + 25.2f + 3);
    // The diagonal that marks them hidden adds to the show button's shapes.
    size_t button = 0;
    for (const ImDrawVert& v : shown) button += std::hypot(v.pos.x - 43.2f, v.pos.y - 43.2f) <= 30;
    EXPECT_GT(button, 0u);
    EXPECT_GT(hidden.size(), button);
}

TEST_F(TouchpadDraw, NothingWhileAGamepadOrTheMenuHasTheInput) {
    struct Case {
        const char* what;
        bool pad, forced, menu;
        bool drawn;
    };
    const Case cases[] = {
        {"nothing in the way", false, false, false, true},
        {"a gamepad", true, false, false, false},
        {"a gamepad, forced", true, true, false, true},
        {"the menu open", false, false, true, false},
        {"the menu open, forced", true, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_host_input.pads[0].store(c.pad ? reinterpret_cast<PlatGamepad*>(&g_fake_pad) : nullptr);
        g_touchpad.forced.store(c.forced);
        if (c.menu) menu_toggle();
        size_t n = frame(1280, 720).size();
        if (c.menu) menu_toggle();
        EXPECT_EQ(n > 0, c.drawn);
    }
}
