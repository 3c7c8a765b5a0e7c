// The game's keyboard requests answered over the game in the runtime program
// (an X server of the test's own, lavapipe, the validation layer): the
// fixture game's keyboard scene asks for a name, typed from the keyboard,
// for a course id, typed with a gamepad on the key grid, and for a name again,
// cancelled with Escape; a scripted "kbd" request is typed after them. While
// the game waits, a second thread on its core keeps counting. The window
// shots of the touch controls, of the menu opened over them and of both
// keyboard modes are checked by invariants: the controls inside the window
// and never over the menu window, the keyboard's window centred with the
// game darkened around it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "menu/touch_controls.h"
#include "menu/ui/menu_overlay.h"
#include "support/runtime_run.h"
#include "support/test_files.h"
#include "support/test_output.h"
#include "support/window_shot.h"
#include "support/xvfb.h"

namespace {

constexpr uint8_t kKbdPriority = 57;  // the fixture's keyboard scene
constexpr int kW = 1280, kH = 720;

// Frames are presented frames: the game presents 24 before its first
// request, and while it waits the last one is shown again, so each request
// begins at the frame the one before ended; after the last one the game
// presents 24 more.
const char* const kScript =
    "QUINTREL_HOST_INPUT="
    // The touch controls: a finger held on A, then the menu over them.
    "2:shot:game,4:touch:1190/518:6,7:shot:touch,11:sdlkey:F1:1,14:shot:menu,15:sdlkey:Escape:1,"
    // The game's name: typed, a key deleted, entered.
    "28:type:Kim,31:sdlkey:Backspace:1,33:type:ra,35:shot:keys,37:sdlkey:Return:1,"
    // The game's course id on the grid: a stick press brings it up with the
    // cursor on B; move, type, delete, a tenth key past the limit, Start.
    "42:sdlpad:lstick:1,44:sdlpad:east:1,46:sdlpad:dpad_right:1,48:sdlpad:east:1,50:sdlpad:dpad_right:1,"
    "52:sdlpad:east:1,54:sdlpad:dpad_down:1,56:sdlpad:east:1,58:sdlpad:dpad_down:1,60:sdlpad:east:1,"
    "62:sdlpad:dpad_down:1,64:sdlpad:east:1,66:sdlpad:dpad_right:1,68:sdlpad:east:1,70:sdlpad:dpad_right:1,"
    "72:sdlpad:east:1,74:sdlpad:south:1,76:sdlpad:dpad_right:1,78:sdlpad:east:1,80:sdlpad:dpad_left:1,"
    "82:sdlpad:east:1,84:sdlpad:east:1,86:shot:grid,88:sdlpad:start:1,"
    // The name again, cancelled.
    "94:sdlkey:Escape:1,"
    // A scripted request while the game presents: its text edited and
    // entered from the keyboard.
    "98:kbd:Hello,102:sdlkey:Backspace:1,104:type:o!,107:sdlkey:Return:1";

std::vector<std::string> window_env(const Xvfb& x) {
    std::vector<std::string> env = {"DISPLAY=" + x.display, "SDL_VIDEODRIVER=x11",
                                    "QUINTREL_WINDOW=" + std::to_string(kW) + "x" + std::to_string(kH), kScript};
    for (const char* const* e = gpu_test_env_entries(); *e; e++) env.push_back(*e);
    return env;
}

// The game's value under a darkening of black at this alpha.
int darkened(int v, int alpha) { return (int)lround(v * (255.0 - alpha) / 255.0); }
// The game's value under a disc of (c, c, c) at this alpha.
int blended(int v, int c, int alpha) { return (int)lround((v * (255.0 - alpha) + c * alpha) / 255.0); }

bool near(int a, int b) { return abs(a - b) <= 2; }

bool darkened_px(const uint8_t* game, const uint8_t* shown, int alpha) {
    for (int c = 0; c < 3; c++)
        if (abs(shown[c] - darkened(game[c], alpha)) > 1) return false;
    return true;
}

// The number from "<key>=<n>" in the line that begins with head.
long field_of(const std::string& log, const std::string& head, const char* key) {
    size_t at = log.find(head);
    if (at == std::string::npos) return -1;
    size_t end = log.find('\n', at);
    size_t k = log.find(std::string(" ") + key + "=", at);
    if (k == std::string::npos || k > end) return -1;
    return strtol(log.c_str() + k + strlen(key) + 2, nullptr, 10);
}

struct Extent {
    int x0 = -1, x1 = -1, y0 = -1, y1 = -1;
};

// Where the shot is not the game under the darkening: along the middle row
// and the middle column.
Extent window_extent(const Shot& game, const Shot& shot, int alpha) {
    Extent e;
    for (int x = 0; x < kW; x++)
        if (!darkened_px(game.at(x, kH / 2), shot.at(x, kH / 2), alpha)) {
            if (e.x0 < 0) e.x0 = x;
            e.x1 = x;
        }
    for (int y = 0; y < kH; y++)
        if (!darkened_px(game.at(kW / 2, y), shot.at(kW / 2, y), alpha)) {
            if (e.y0 < 0) e.y0 = y;
            e.y1 = y;
        }
    return e;
}

// Outside the rectangle (and a margin of two pixels), the game darkened.
int wrong_outside(const Shot& game, const Shot& shot, int alpha, const Extent& e) {
    int wrong = 0;
    for (int y = 0; y < kH; y += 2)
        for (int x = 0; x < kW; x += 2) {
            if (x >= e.x0 - 2 && x <= e.x1 + 2 && y >= e.y0 - 2 && y <= e.y1 + 2) continue;
            if (!darkened_px(game.at(x, y), shot.at(x, y), alpha)) wrong++;
        }
    return wrong;
}

}  // namespace

TEST(KbdGameProcess, TheGameGetsWhatWasTypedOverIt) {
    Xvfb x;
    ASSERT_FALSE(x.display.empty());
    std::string root = make_root();
    std::string game_dir = make_game(root, kKbdPriority);
    make_folder(root + "/data/build");  // the shots go there
    RuntimeRun r = run_runtime(root, {game_dir}, window_env(x));
    std::string log = r.log();
    EXPECT_TRUE(r.exited_with(0)) << "status " << r.status << "\n" << log;
    EXPECT_EQ(log.find("Validation Error"), std::string::npos) << log;
    EXPECT_EQ(log.find("FATAL"), std::string::npos) << log;

    expect_in_order(log,
                    {
                        "[swkbd] \"Your name\" (max 10, initial \"\"): entered \"Kira\"\n",
                        "[guest] kbd name result=0 text=Kira counted=",
                        "[swkbd] \"Course ID\" (max 9, initial \"\"): entered \"BCDNX3465\"\n",
                        "[guest] kbd id result=0 text=BCDNX3465 counted=",
                        "[swkbd] \"Your name\" (max 10, initial \"Kim\"): cancelled \"Kim\"\n",
                        "[guest] kbd again result=202 text=Kim counted=",
                        "[input] test keyboard: entered \"Hello!\"\n",
                        "[guest] kbd done\n",
                    },
                    "the answers");
    // The counting thread shares the waiting thread's core: it counts only
    // because the wait gives the core away.
    for (const char* what : {"name", "id", "again"}) {
        SCOPED_TRACE(what);
        EXPECT_GE(field_of(log, std::string("[guest] kbd ") + what + " ", "counted"), 10) << log;
    }

    Shot game, touch, menu, keys, grid;
    std::string shots = root + "/data/build/";
    ASSERT_TRUE(shot_load(shots + "game.png", &game)) << log;
    const struct {
        const char* name;
        Shot* shot;
    } loads[] = {{"touch", &touch}, {"menu", &menu}, {"keys", &keys}, {"grid", &grid}};
    for (const auto& l : loads) {
        ASSERT_TRUE(shot_load(shots + l.name + ".png", l.shot)) << l.name << "\n" << log;
        ASSERT_EQ(l.shot->w, kW);
        ASSERT_EQ(l.shot->h, kH);
    }

    // The touch controls over the game: every control lies inside the
    // window; each one's disc is drawn (the held A light, the others dark);
    // nothing changed away from them.
    {
        SCOPED_TRACE("touch controls");
        float cx[TOUCHPAD_ROWS], cy[TOUCHPAD_ROWS], rr[TOUCHPAD_ROWS];
        for (int i = 0; i < TOUCHPAD_ROWS; i++) {
            touchpad_control_place(i, kW, kH, &cx[i], &cy[i], &rr[i]);
            EXPECT_TRUE(cx[i] - rr[i] >= 0 && cx[i] + rr[i] <= kW && cy[i] - rr[i] >= 0 && cy[i] + rr[i] <= kH) << i;
            // Below the label, inside the disc (and off the stick's knob).
            int px = (int)cx[i], py = (int)(cy[i] + 0.6f * rr[i]);
            const uint8_t* g = game.at(px, py);
            const uint8_t* t = touch.at(px, py);
            bool held = i == 1;  // A
            for (int c = 0; c < 3; c++)
                EXPECT_TRUE(near(t[c], held ? blended(g[c], 255, 110) : blended(g[c], 20, 70)))
                    << "row " << i << " channel " << c << ": " << (int)t[c] << " over " << (int)g[c];
        }
        int changed_away = 0;
        for (int y = 0; y < kH; y += 2)
            for (int x = 0; x < kW; x += 2) {
                bool on_control = false;
                for (int i = 0; i < TOUCHPAD_ROWS && !on_control; i++)
                    on_control = hypotf(x - cx[i], y - cy[i]) <= rr[i] + 3;
                if (!on_control && memcmp(game.at(x, y), touch.at(x, y), 3) != 0) changed_away++;
            }
        EXPECT_EQ(changed_away, 0);
    }

    // The menu opened over them: the controls are gone, outside the menu
    // window and over it (the window's background where the stick would be).
    {
        SCOPED_TRACE("menu over the touch controls");
        float e = menu_ui_scale(kW, kH, 1.0f);
        float height = fminf(kH - 36 * e, 1400 * e);
        float width = fminf(0.96f * kW, 1.6f * height);
        Extent w;
        w.x0 = (int)floorf((kW - width) / 2), w.x1 = (int)ceilf((kW + width) / 2);
        w.y0 = (int)floorf((kH - height) / 2), w.y1 = (int)ceilf((kH + height) / 2);
        EXPECT_EQ(wrong_outside(game, menu, 110, w), 0);
        float sx, sy, sr;
        touchpad_control_place(TOUCHPAD_STICK, kW, kH, &sx, &sy, &sr);
        ASSERT_TRUE(w.x0 + 8 > sx - sr && w.x0 + 8 < sx + sr);
        const uint8_t* p = menu.at(w.x0 + 8, (int)sy);
        EXPECT_TRUE(near(p[0], 12) && near(p[1], 12) && near(p[2], 12))
            << (int)p[0] << " " << (int)p[1] << " " << (int)p[2];
    }

    // Both keyboard modes: the window centred, its width by the scale, the
    // game darkened around it (no touch controls while the player types);
    // the grid's rows make the gamepad's window the taller one.
    {
        float e = menu_ui_scale(kW, kH, 1.0f);
        float width = fminf(0.9f * kW, 1100 * e);
        Extent k = window_extent(game, keys, 120), g = window_extent(game, grid, 120);
        const struct {
            const char* name;
            const Shot* shot;
            Extent ext;
        } modes[] = {{"keys", &keys, k}, {"grid", &grid, g}};
        for (const auto& m : modes) {
            SCOPED_TRACE(m.name);
            ASSERT_GE(m.ext.x0, 0);
            ASSERT_GE(m.ext.y0, 0);
            EXPECT_NEAR(m.ext.x1 - m.ext.x0 + 1, width, 2.0f);
            EXPECT_NEAR((m.ext.x0 + m.ext.x1 + 1) / 2.0f, kW / 2.0f, 1.5f);
            EXPECT_NEAR((m.ext.y0 + m.ext.y1 + 1) / 2.0f, kH / 2.0f, 1.5f);
            EXPECT_EQ(wrong_outside(game, *m.shot, 120, m.ext), 0);
        }
        EXPECT_GT(g.y1 - g.y0, k.y1 - k.y0 + 4 * 70 * e);
    }
    remove_root(root);
}
