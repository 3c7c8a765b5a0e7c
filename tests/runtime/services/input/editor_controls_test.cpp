// The course editor's PC controls against a fake reader of the game's memory:
// tool-bar taps, Ctrl+Z, the wheel, the middle-button pan and the right-button
// drag with L; and the game's memory read only inside the guest range and
// never during a reboot.
#include "services/input/editor_controls.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <unistd.h>

#include "cpu/guest_context.h"
#include "game/boot_state.h"
#include "nvn/vulkan/vk_boot.h"
#include "platform/plat.h"
#include "services/input/scripted_input.h"
#include "services/input/touch_screen.h"
#include "support/guest_memory.h"
#include "support/test_child.h"
#include "support/test_output.h"

namespace {

constexpr uint64_t kManagerSlot = 0x7002C57D58ull;
constexpr uint64_t kManager = 0x7100001000ull, kInfo = 0x7100002000ull;

// The game's play info as the fake memory holds it: words by address.
std::map<uint64_t, uint64_t> g_memory;

bool fake_read(uint64_t addr, void* out, uint64_t size) {
    auto it = g_memory.find(addr);
    if (it == g_memory.end()) return false;
    memcpy(out, &it->second, size);
    return true;
}

void play_info(uint32_t kind, uint32_t sub) {
    g_memory = {{kManagerSlot, kManager}, {kManager + 48, kInfo}, {kInfo + 16, kind}, {kInfo + 20, sub}};
}

// The scripted touch as the game sees it now: {x, y} (also in the read that
// reports its lift), {-1, -1} when there is none.
std::pair<int, int> touch_now() {
    struct {
        int64_t sampling;
        int32_t count, reserved;
        uint32_t t[10];
    } s;
    touch_fill_state(&s, 1);
    if (s.count == 0) return {-1, -1};
    return {(int)s.t[4], (int)s.t[5]};
}

// Waits (up to a second) until the scripted touch is as wanted.
bool touch_becomes(std::pair<int, int> want) {
    for (int i = 0; i < 200; i++) {
        if (touch_now() == want) return true;
        usleep(5000);
    }
    return false;
}

class Editor : public testing::Test {
protected:
    void SetUp() override {
        editor_memory_reader_set(fake_read);
        play_info(0, 1);
        InputOverrides& o = g_input_overrides;
        o.buttons.store(0);
        o.buttons_until.store(0);
        o.right_until.store(0);
    }
    void TearDown() override {
        editor_memory_reader_set(nullptr);
        touch_becomes({-1, -1});
    }
};

}  // namespace

TEST_F(Editor, OutsideTheEditorNothingIsTaken) {
    struct Case {
        const char* what;
        bool have_manager;
        uint32_t kind, sub;
    };
    const Case cases[] = {
        {"no play manager", false, 0, 1}, {"another kind", true, 1, 1},
        {"sub-mode 0", true, 0, 0},       {"sub-mode 3", true, 0, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        play_info(c.kind, c.sub);
        if (!c.have_manager) g_memory[kManagerSlot] = 0;
        EXPECT_FALSE(editor_key(32, false, false, true, false));
        EXPECT_FALSE(editor_key(29, true, false, true, false));
        EXPECT_FALSE(editor_scroll(0, 1, true));
        EXPECT_FALSE(editor_mouse(2, 0, 0.5f, 0.5f));
        EXPECT_FALSE(editor_mouse(3, 0, 0.5f, 0.5f));
        EXPECT_FALSE(editor_mouse(2, 1, 0.5f, 0.5f));  // no pan under way
    }
    EXPECT_EQ(g_input_overrides.buttons.load(), 0u);
    EXPECT_TRUE(editor_key(32, false, false, false, false));  // releases are always taken
}

TEST_F(Editor, ToolBarKeysTapTheirSlotsOnce) {
    play_info(0, 2);
    EXPECT_FALSE(editor_key(32, false, false, true, true));  // a repeat
    EXPECT_FALSE(editor_key(4, false, true, true, false));   // not a tool-bar key
    EXPECT_TRUE(editor_key(46, false, true, true, false));   // equals, slot 11 (Shift plays no part)
    EXPECT_TRUE(touch_becomes({1124, 60}));
    EXPECT_TRUE(touch_becomes({-1, -1}));
    uint64_t start = plat_now_ns();
    EXPECT_TRUE(editor_key(32, false, false, true, false));  // 3, slot 2
    EXPECT_TRUE(touch_becomes({335, 60}));
    EXPECT_TRUE(touch_becomes({-1, -1}));
    EXPECT_GE(plat_now_ns() - start, 70000000u);  // the tap lasts 70 ms
}

TEST_F(Editor, CtrlZPressesBForFourFrames) {
    EXPECT_FALSE(editor_key(6, true, false, true, false));  // Ctrl+C: not the editor's
    EXPECT_TRUE(editor_key(29, true, false, true, false));
    EXPECT_EQ(g_input_overrides.buttons.load(), 2u);
    EXPECT_EQ(g_input_overrides.buttons_until.load(), vk_frame_number() + 4);
}

TEST_F(Editor, TheWheelScrollsWithTheRightStick) {
    struct Case {
        float x, y;
        bool shift;
        int32_t rx, ry;
    };
    const Case cases[] = {
        {0, 1, true, 0, 32767},    // Shift+wheel up: up
        {0, -1, false, 32767, 0},  // wheel down: right
        {0, 2.5f, false, -32767, 0},
        {-0.5f, 1, true, -32767, 32767},  // a sideways wheel counts as it is
        {0, 0, false, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(editor_scroll(c.x, c.y, c.shift));
        EXPECT_EQ(g_input_overrides.right_x.load(), c.rx);
        EXPECT_EQ(g_input_overrides.right_y.load(), c.ry);
        EXPECT_EQ(g_input_overrides.right_until.load(), vk_frame_number() + 6);
    }
}

TEST_F(Editor, TheMiddleButtonPansTheView) {
    InputOverrides& o = g_input_overrides;
    EXPECT_TRUE(editor_mouse(2, 0, 0.5f, 0.5f));
    EXPECT_TRUE(editor_mouse(2, 1, 0.55f, 0.5f));  // a twentieth of the width to the right
    EXPECT_EQ(o.right_x.load(), -32767);
    EXPECT_EQ(o.right_y.load(), 0);
    EXPECT_EQ(o.right_until.load(), vk_frame_number() + 3);
    EXPECT_TRUE(editor_mouse(2, 1, 0.55f, 0.51f));
    EXPECT_EQ(o.right_x.load(), 0);
    EXPECT_EQ(o.right_y.load(), (int32_t)(0.01f * 720.0f * 1365.2916f));
    play_info(1, 0);  // the pan ends by its release alone
    EXPECT_TRUE(editor_mouse(2, 2, 0.55f, 0.51f));
    EXPECT_EQ(o.right_until.load(), 0u);
    EXPECT_FALSE(editor_mouse(2, 1, 0.6f, 0.6f));
}

TEST_F(Editor, TheRightButtonDragsWithLHeld) {
    InputOverrides& o = g_input_overrides;
    constexpr uint64_t kL = 1 << 6;
    // A short click: L held until the release, the touch never put down.
    EXPECT_TRUE(editor_mouse(3, 0, 0.25f, 0.5f));
    EXPECT_EQ(o.buttons.load(), kL);
    EXPECT_GT(o.buttons_until.load(), vk_frame_number() + 0x3FFFFFFF);
    EXPECT_TRUE(editor_mouse(3, 2, 0.25f, 0.5f));
    EXPECT_EQ(o.buttons.load(), 0u);
    usleep(100000);
    EXPECT_EQ(touch_now(), std::make_pair(-1, -1));

    // A drag: the touch comes down 50 ms after the press and follows the mouse.
    EXPECT_TRUE(editor_mouse(3, 0, 0.25f, 0.5f));
    EXPECT_TRUE(touch_becomes({320, 360}));
    EXPECT_TRUE(editor_mouse(3, 1, 0.5f, 0.25f));
    EXPECT_EQ(touch_now(), std::make_pair(640, 180));
    EXPECT_TRUE(editor_mouse(3, 2, 0.75f, 0.25f));
    EXPECT_EQ(o.buttons.load(), 0u);
    EXPECT_EQ(touch_now(), std::make_pair(960, 180));  // lifted where the mouse let go
    EXPECT_EQ(touch_now(), std::make_pair(-1, -1));
    EXPECT_FALSE(editor_mouse(3, 1, 0.5f, 0.5f));
}

TEST_F(Editor, PlayInfoChangesAreLogged) {
    ForkedChild child = run_forked([] {
        setenv("RAVOVE_PC_EDITOR_LOG", "1", 1);
        play_info(0, 1);
        editor_scroll(0, 1, false);
        editor_scroll(0, 1, false);
        play_info(3, 7);
        editor_scroll(0, 1, false);
        return 0;
    });
    EXPECT_EQ(child.out, "[pc-editor] play info: kind 0, sub-mode 1\n[pc-editor] play info: kind 3, sub-mode 7\n");
}

// The game's memory as it is read by default: only inside the guest range,
// and not at all while a reboot is under way.
TEST(EditorMemory, PointersOutsideTheGuestRangeAndReboots) {
    reserve_guest();
    editor_memory_reader_set(nullptr);
    auto put = [](uint64_t addr, uint64_t v) { memcpy(guest(addr), &v, 8); };
    put(kManagerSlot, kManager);
    put(kManager + 48, kInfo);
    put(kInfo + 16, 1ull << 32);  // kind 0, sub-mode 1
    EXPECT_TRUE(editor_scroll(0, 1, false));
    put(kManager + 48, 0x10);  // a pointer into host memory
    EXPECT_FALSE(editor_scroll(0, 1, false));
    put(kManager + 48, GUEST_RANGE_END - 20);  // the sub-mode would lie past the end
    EXPECT_FALSE(editor_scroll(0, 1, false));
    put(kManager + 48, kInfo);
    ForkedChild child = run_forked([] {
        reboot_request(1);
        return editor_scroll(0, 1, false) ? 1 : 0;
    });
    EXPECT_EQ(child.code, 0) << child.out;
    EXPECT_TRUE(editor_scroll(0, 1, false));
}
