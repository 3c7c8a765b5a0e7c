// The setup screen in the runtime program with a real window (an X server of
// the test's own, lavapipe, the validation layer), from an empty data folder:
// its screenshots checked by invariants (the header column and its dots, the
// big button's place and its disabled look), the error page with its copied
// details and Back, Return on the error page, the automatic run with the
// stand-in tools and the builder up to the fixture game's own end, and a
// closed window during a hanging tool.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "setup/setup_values.h"
#include "support/runtime_run.h"
#include "support/setup_fixtures.h"
#include "support/test_files.h"
#include "support/test_output.h"
#include "support/window_shot.h"
#include "support/xvfb.h"

namespace {

const std::string kSource = CORVALE_SOURCE_DIR;
constexpr const char* kTitle = "corvale - First-Time Setup";

// Whether the pixel is the colour (each channel within tolerance).
bool is(const Shot& s, int x, int y, int r, int g, int b, int tolerance = 3) {
    const uint8_t* p = s.at(x, y);
    return abs(p[0] - r) <= tolerance && abs(p[1] - g) <= tolerance && abs(p[2] - b) <= tolerance;
}

// The box around every pixel of a colour in a region; false when there is none.
struct Box {
    int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
    int count = 0;
};
Box find(const Shot& s, int r, int g, int b, int rx0, int ry0, int rx1, int ry1) {
    Box box;
    for (int y = ry0; y < ry1 && y < s.h; y++)
        for (int x = rx0; x < rx1 && x < s.w; x++)
            if (is(s, x, y, r, g, b)) {
                box.count++;
                box.x0 = std::min(box.x0, x), box.y0 = std::min(box.y0, y);
                box.x1 = std::max(box.x1, x), box.y1 = std::max(box.y1, y);
            }
    return box;
}

// The stand-in tools where the program looks for the shipped ones, the
// builder's inputs below the start folder, and the fixture sources a player
// would choose: a decrypted game folder, an NSP file, prod.keys, firmware
// and a course-server configuration below <root>/own.
void place_setup(const std::string& root) {
    make_folder(root + "/bin/tools/games/qarn");
    for (const char* t : {"setup.py", "sysdata.py"})
        EXPECT_EQ(symlink((std::string(CORVALE_SETUP_STANDINS) + "/" + t).c_str(),
                          (root + "/bin/tools/games/qarn/" + t).c_str()),
                  0);
    place_builder_inputs(kSource, root);
    make_game_dump(root + "/own/dump", kGameBuildIdSupported);
    write_file(root + "/own/game.nsp", "PFS0");
    write_file(root + "/own/prod.keys", "header_key = 00\nmaster_key_00 = 00\n");
    write_file(root + "/own/firmware/a.nca", "");
    write_file(root + "/own/tarvo-config.json", tarvo_config_json("tarvo.example.net", "abcdefghijklmnopqrstuv"));
    make_folder(root + "/shots");
}

std::vector<std::string> screen_env(const Xvfb& x, const std::string& root, const char* size = "1280x720") {
    std::vector<std::string> env = {"DISPLAY=" + x.display,
                                    "SDL_VIDEODRIVER=x11",
                                    std::string("QUINTREL_WINDOW=") + size,
                                    "RAVOVE_LAUNCHER_SHOTS=" + root + "/shots",
                                    "RAVOVE_NO_TARVO_LOOKUP=1",
                                    std::string("SETUP_STANDIN_ELFS=") + CORVALE_FIXTURE_MODULES,
                                    std::string("SETUP_STANDIN_BUILD_ID=") + kGameBuildIdSupported,
                                    "GEN_FIXTURE_DIR=" + kSource + "/tests/fixtures/gamelib"};
    for (const char* const* e = gpu_test_env_entries(); *e; e++) env.push_back(*e);
    return env;
}

std::string auto_value(const std::string& root, const std::string& game) {
    return "RAVOVE_LAUNCHER_AUTO=game=" + root + "/own/" + game + "|keys=" + root + "/own/prod.keys|firmware=" + root +
           "/own/firmware|tarvo=" + root + "/own/tarvo-config.json";
}

bool saved(const std::string& log, const char* shot) {
    return log.find(std::string("/shots/") + shot + " (") != std::string::npos;
}

bool first_shot_saved(const std::string& log) { return saved(log, "launcher_00_choose.png"); }

void expect_clean(const std::string& log) {
    EXPECT_EQ(log.find("Validation Error"), std::string::npos) << log;
    EXPECT_EQ(log.find("FATAL"), std::string::npos) << log;
}

TEST(SetupScreenProcess, HeaderColumnDotsAndTheDisabledButton) {
    Xvfb x;
    ASSERT_FALSE(x.display.empty());
    struct Case {
        const char* size;
        int w, h;
        bool header, dots;
        int body_x;  // where the sections' header bars start
    } cases[] = {
        {"1280x720", 1280, 720, true, true, 10 + 330 + 8},
        {"700x720", 700, 720, false, false, 10},  // narrower than 760 x s
        {"1280x300", 1280, 300, true, false, 6 + 198 + 5},  // s = 0.6: the pitch is under 1.5 pixels
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        std::string root = make_root();
        place_setup(root);
        // Dialogs allowed (not a CI run), but no zenity on the search path.
        std::vector<std::string> env = screen_env(x, root, c.size);
        env.push_back("CI=");
        env.push_back("PATH=" + root + "/bin");
        RuntimeRun r = run_runtime(root, {root + "/data/extracted"}, env, first_shot_saved);
        std::string log = r.log();
        expect_clean(log);
        EXPECT_NE(log.find("[setup] the setup screen is needed: the game files are missing\n"), std::string::npos);
        EXPECT_NE(log.find("[launcher] \"Browse...\" and the add buttons need zenity: type the path, or install zenity "
                           "for file dialogs"),
                  std::string::npos)
            << log;
        Shot s;
        ASSERT_TRUE(shot_load(root + "/shots/launcher_00_choose.png", &s)) << log;
        ASSERT_EQ(s.w, c.w);
        ASSERT_EQ(s.h, c.h);
        float scale = std::max(0.6f, c.h / 720.0f);
        int pad = (int)lroundf(10 * scale);
        // The dots: purple, only inside the header column.
        int column = c.header ? (int)std::min(0.27f * c.w, 330 * scale) : 0;
        Box dots = find(s, 136, 23, 152, 0, 0, s.w, s.h);
        if (c.dots) {
            EXPECT_GT(dots.count, 2000);
            EXPECT_GE(dots.x0, pad);
            EXPECT_LE(dots.x1, pad + column);
        } else {
            EXPECT_EQ(dots.count, 0);
        }
        // The title "corvale" in yellow at the top left only with the column
        // (its letters' cores, however small the font).
        int yellowish = 0;
        for (int y = 0; y < (int)(30 * scale); y++)
            for (int xx = 0; xx < pad + column; xx++) {
                const uint8_t* p = s.at(xx, y);
                yellowish += p[0] > 100 && p[1] > 75 && p[2] < 40 && p[0] > p[1];
            }
        EXPECT_EQ(yellowish > 10, c.header) << yellowish;
        // The first section's header bar: blue from body_x to the right padding.
        int bar_y = -1;
        for (int y = 0; y < s.h / 2 && bar_y < 0; y++)
            if (is(s, s.w - 40, y, 58, 150, 221) && is(s, s.w - 60, y, 58, 150, 221)) bar_y = y + 3;
        ASSERT_GE(bar_y, 0);
        int bar_x = -1;
        for (int xx = 0; xx < s.w && bar_x < 0; xx++)
            if (is(s, xx, bar_y, 58, 150, 221)) bar_x = xx;
        EXPECT_NEAR(bar_x, c.body_x, 2);
        // The big button: disabled (the yellow at 60 % over the background),
        // 220 x 56 times the scale, right-aligned at the window's padding.
        Box button = find(s, 121, 98, 5, s.w - pad - (int)(220 * scale) - 4, s.h / 2, s.w, s.h);
        EXPECT_NEAR(button.x1 - button.x0 + 1, 220 * scale, 2);
        EXPECT_NEAR(button.y1 - button.y0 + 1, 56 * scale, 2);
        EXPECT_NEAR(button.x1, s.w - pad - 1, 1);
        EXPECT_EQ(find(s, 193, 156, 0, button.x0, button.y0, button.x1 + 1, button.y1 + 1).count, 0);
        remove_root(root);
    }
}

// ---- The error page, driven by clicks ----

struct ErrorDrive {
    std::string display, root;
    int step = 0;
    std::string error_shot;  // the error page's screenshot
} g_drive;

// The path of the first screenshot saved after from whose name ends in
// "_<name>.png"; empty when none was.
std::string shot_saved(const std::string& log, const char* name, size_t from = 0) {
    std::string tail = std::string("_") + name + ".png (";
    size_t at = log.find(tail, from);
    if (at == std::string::npos) return "";
    size_t start = log.rfind("/shots/", at);
    return start == std::string::npos ? "" : g_drive.root + log.substr(start, at + tail.size() - 2 - start);
}

// Clicks the button found in the error shot: the big "Back" (yellow, right)
// or "Copy Error Details" (blue, left of it, below the log panel).
bool click_button(bool back) {
    Shot s;
    if (!shot_load(g_drive.error_shot, &s)) return false;
    int top = s.h - 10 - 146 + 6;
    Box b = back ? find(s, 193, 156, 0, s.w / 2, top, s.w, s.h - 30) : find(s, 58, 150, 221, 0, top, s.w / 2, s.h - 30);
    if (b.count < 100) return false;
    return x_window_click(g_drive.display, kTitle, (b.x0 + b.x1) / 2, (b.y0 + b.y1) / 2);
}

bool drive_error_page(const std::string& log) {
    ErrorDrive& d = g_drive;
    if (d.step == 0) {
        d.error_shot = shot_saved(log, "error");
        if (!d.error_shot.empty() && click_button(false)) d.step = 1;
    }
    if (d.step == 1 && log.find("[launcher] error details copied") != std::string::npos && click_button(true))
        d.step = 2;
    if (d.step == 2 && !shot_saved(log, "choose", log.find("_error.png (")).empty() &&
        x_window_close(d.display, kTitle))
        d.step = 3;
    return false;
}

TEST(SetupScreenProcess, ErrorPageCopiesItsDetailsAndGoesBack) {
    Xvfb x;
    ASSERT_FALSE(x.display.empty());
    std::string root = make_root();
    place_setup(root);
    g_drive = {x.display, root, 0, ""};
    // An NSP without hactool: the stand-in setup tool ends in its error.
    std::vector<std::string> env = screen_env(x, root);
    env.push_back(auto_value(root, "game.nsp"));
    RuntimeRun r = run_runtime(root, {root + "/data/extracted"}, env, drive_error_page);
    std::string log = r.log();
    expect_clean(log);
    EXPECT_TRUE(r.exited_with(0)) << "status " << r.status << "\n" << log;
    EXPECT_EQ(g_drive.step, 3) << log;
    EXPECT_NE(log.find("\nwindow closed\n"), std::string::npos) << log;
    // The copied text: version, title, hint, the tool's log path and its lines.
    std::string tool_log = read_file(root + "/data/logs/setup.log");
    ASSERT_FALSE(tool_log.empty());
    std::string details = std::string("corvale v0.6.1: setup stopped.\nhactool is needed for game.nsp\n") +
                          "Put hactool next to corvale, or choose the folder with the decrypted game.\nLog: " + root +
                          "/data/logs/setup.log\n--- the end of the log ---\n" + tool_log;
    EXPECT_NE(log.find("[launcher] error details copied (" + std::to_string(details.size()) + " bytes)\n"),
              std::string::npos)
        << log;
    // The error page: "Setup stopped." in red and the enabled big button.
    Shot s;
    ASSERT_TRUE(shot_load(g_drive.error_shot, &s)) << log;
    EXPECT_GT(find(s, 197, 15, 31, 0, s.h - 146, s.w / 2, s.h - 30).count, 50);
    EXPECT_GT(find(s, 193, 156, 0, s.w / 2, s.h - 146, s.w, s.h - 30).count, 5000);
    remove_root(root);
}

// ---- The error page, driven by the keyboard ----

bool copied(const std::string& log) { return log.find("[launcher] error details copied") != std::string::npos; }

// Return, pressed again and again through SDL's event queue from the
// automatic run's start on, reaches the error page: its first control,
// "Copy Error Details", has the cursor there, though the control that had it
// on the earlier page is gone, and Return presses it.
TEST(SetupScreenProcess, ReturnOnTheErrorPagePressesItsFirstControl) {
    Xvfb x;
    ASSERT_FALSE(x.display.empty());
    std::string root = make_root();
    place_setup(root);
    std::vector<std::string> env = screen_env(x, root);
    env.push_back(auto_value(root, "game.nsp"));
    std::string script = "QUINTREL_HOST_INPUT=";
    for (int frame = 60; frame < 1700; frame += 15)
        script += (frame > 60 ? "," : "") + std::to_string(frame) + ":sdlkey:Return:2";
    env.push_back(script);
    RuntimeRun r = run_runtime(root, {root + "/data/extracted"}, env, copied);
    std::string log = r.log();
    expect_clean(log);
    ASSERT_NO_FATAL_FAILURE(expect_in_order(
        log, {"[launcher] setup screen shown (automatic run)\n", "_error.png (", "[launcher] error details copied ("},
        "log"));
    remove_root(root);
}

// ---- The automatic run ----

TEST(SetupScreenProcess, AutomaticRunFromAnEmptyDataFolderBootsTheGame) {
    Xvfb x;
    ASSERT_FALSE(x.display.empty());
    std::string root = make_root();
    place_setup(root);
    std::vector<std::string> env = screen_env(x, root);
    env.push_back(auto_value(root, "dump"));
    RuntimeRun r = run_runtime(root, {root + "/data/extracted"}, env);
    std::string log = r.log();
    expect_clean(log);
    EXPECT_TRUE(r.exited_with(0)) << "status " << r.status << "\n" << log;
    const std::vector<std::string> steps = {
        "[setup] the setup screen is needed: RAVOVE_LAUNCHER_AUTO is set\n",
        "[launcher] setup screen shown (automatic run)\n",
        "[launcher] setting up the game files from 1 source(s)\n",
        "[launcher] copying the fonts and system data from the firmware\n",
        "[launcher] recompiling the game code",
        "[launcher] ready: starting the game\n",
        "[guest] fixture: done\n",
    };
    ASSERT_NO_FATAL_FAILURE(expect_in_order(log, steps, "log"));
    EXPECT_TRUE(exists(root + "/data/fonts/.cjk-checked"));
    // The choices were kept for the next start.
    std::string ini = read_file(root + "/data/launcher.ini");
    EXPECT_NE(ini.find(root + "/own/dump"), std::string::npos) << ini;
    EXPECT_NE(ini.find(root + "/own/tarvo-config.json"), std::string::npos) << ini;
    remove_root(root);
}

// ---- launcher.ini held by another writer ----

// The lock of launcher.ini's temporary, held by this process (another open
// file than the runtime's) until the screen has said that its save failed
// and has drawn the screenshot with that line.
struct HeldLock {
    int fd = -1;
} g_held;

bool release_when_said(const std::string& log) {
    if (g_held.fd >= 0 && log.find("[launcher] launcher.ini could not be saved (") != std::string::npos &&
        first_shot_saved(log)) {
        close(g_held.fd);
        g_held.fd = -1;
    }
    return false;
}

// The automatic run's choices cannot be saved from the first frame on: the
// frames go on (the screenshot of frame 30 comes), a red line under the
// sections says the changes are not saved yet, the run uses the choices, and
// once the lock is let go they are saved.
TEST(SetupScreenProcess, ALockedLauncherIniNeitherHoldsTheScreenNorLosesTheChoices) {
    Xvfb x;
    ASSERT_FALSE(x.display.empty());
    std::string root = make_root();
    place_setup(root);
    g_held.fd = open((root + "/data/launcher.ini.tmp").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(g_held.fd, 0);
    ASSERT_EQ(flock(g_held.fd, LOCK_EX), 0);
    std::vector<std::string> env = screen_env(x, root);
    env.push_back(auto_value(root, "dump"));
    RuntimeRun r = run_runtime(root, {root + "/data/extracted"}, env, release_when_said);
    if (g_held.fd >= 0) close(g_held.fd);
    std::string log = r.log();
    expect_clean(log);
    EXPECT_TRUE(r.exited_with(0)) << "status " << r.status << "\n" << log;
    ASSERT_NO_FATAL_FAILURE(expect_in_order(
        log,
        {"[launcher] setup screen shown (automatic run)\n",
         "[launcher] launcher.ini could not be saved (Resource temporarily unavailable): trying again twice a second\n",
         "launcher_00_choose.png (", "[launcher] launcher.ini saved after ", "[guest] fixture: done\n"},
        "log"));
    EXPECT_EQ(log.find("launcher.ini could not be written"), std::string::npos) << log;
    std::string ini = read_file(root + "/data/launcher.ini");
    EXPECT_NE(ini.find("\ngame=" + root + "/own/dump\n"), std::string::npos) << ini;
    EXPECT_NE(ini.find("\ntarvo=" + root + "/own/tarvo-config.json\n"), std::string::npos) << ini;
    // The line: red, under the sections left of the big button (the choosing
    // state has no other red there).
    Shot s;
    ASSERT_TRUE(shot_load(root + "/shots/launcher_00_choose.png", &s)) << log;
    EXPECT_GT(find(s, 197, 15, 31, 0, s.h - 146, s.w / 2, s.h - 30).count, 50);
    remove_root(root);
}

// ---- A gamepad on the path fields ----

// The navigation cursor goes to the prod.keys field (the first of the path
// rows' fields, called three times a frame) at frame 10; the pad's activate
// button opens the on-screen keyboard, its presses type "A" and "B" on the
// grid, Start enters the text. Only pad buttons are pressed: the letters
// come through the keyboard's grid or not at all.
bool keys_field_typed(const std::string& log) {
    return log.find("[osk] test: ##path = \"AB\"") != std::string::npos;
}

TEST(SetupScreenProcess, APadOpensTheKeyboardOnAPathFieldAndItsLettersReachTheField) {
    Xvfb x;
    ASSERT_FALSE(x.display.empty());
    std::string root = make_root();
    place_setup(root);
    std::vector<std::string> env = screen_env(x, root);
    env.push_back("QUINTREL_FIELD_FOCUS=##path:31");
    env.push_back("QUINTREL_HOST_INPUT=30:sdlpad:east:2,40:sdlpad:east:2,50:sdlpad:dpad_right:2,"
                  "60:sdlpad:east:2,70:sdlpad:start:2");
    RuntimeRun r = run_runtime(root, {root + "/data/extracted"}, env, keys_field_typed);
    std::string log = r.log();
    expect_clean(log);
    ASSERT_NO_FATAL_FAILURE(expect_in_order(
        log, {"[launcher] setup screen shown\n", "[osk] test: cursor on field ##path\n", "[osk] test: ##path = \"AB\""},
        "log"));
    // The field's edit was taken as the prod.keys path and saved.
    std::string ini = read_file(root + "/data/launcher.ini");
    EXPECT_NE(ini.find("\nkeys=AB\n"), std::string::npos) << ini;
    remove_root(root);
}

// ---- A closed window ----

struct CloseDrive {
    std::string display, pidfile;
    bool closed = false;
} g_close;

bool close_when_hanging(const std::string&) {
    if (!g_close.closed && exists(g_close.pidfile)) g_close.closed = x_window_close(g_close.display, kTitle);
    return false;
}

TEST(SetupScreenProcess, ClosingTheWindowDuringAHangingToolEndsItAndTheScreenComesBack) {
    Xvfb x;
    ASSERT_FALSE(x.display.empty());
    std::string root = make_root();
    place_setup(root);
    g_close = {x.display, root + "/hang.pid", false};
    std::vector<std::string> env = screen_env(x, root);
    env.push_back(auto_value(root, "dump"));
    env.push_back("SETUP_STANDIN=hang,only=setup,pidfile=" + g_close.pidfile);
    RuntimeRun r = run_runtime(root, {root + "/data/extracted"}, env, close_when_hanging);
    std::string log = r.log();
    expect_clean(log);
    EXPECT_TRUE(g_close.closed) << log;
    EXPECT_TRUE(r.exited_with(0)) << "status " << r.status << "\n" << log;
    EXPECT_NE(log.find("\nwindow closed\n"), std::string::npos) << log;
    // The tool's process group (the tool and its own child) is gone.
    int pid = 0, group = 0;
    ASSERT_EQ(sscanf(read_file(g_close.pidfile).c_str(), "%d %d", &pid, &group), 2);
    bool gone = false;
    for (int i = 0; i < 500 && !gone; i++) {
        gone = kill(-group, 0) != 0 && errno == ESRCH;
        if (!gone) usleep(10000);
    }
    EXPECT_TRUE(gone) << "process group " << group;

    // The next start shows the screen again.
    unlink((root + "/corvale_log/corvale.log").c_str());
    RuntimeRun again = run_runtime(root, {root + "/data/extracted"}, screen_env(x, root), [](const std::string& l) {
        return l.find("[launcher] setup screen shown\n") != std::string::npos;
    });
    std::string log2 = again.log();
    EXPECT_NE(log2.find("[setup] the setup screen is needed: the game files are missing\n"), std::string::npos)
        << log2;
    EXPECT_NE(log2.find("[launcher] setup screen shown\n"), std::string::npos) << log2;
    remove_root(root);
}

}  // namespace
