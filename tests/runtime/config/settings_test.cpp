// The settings store against real files in a temporary folder. The file is
// read once per process, so every load runs in a fresh child process.
#include "config/settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/test_child.h"
#include "support/test_files.h"

namespace {

// The whole file, or "<missing>" when there is none.
std::string text_of(const std::string& path) {
    // read_file fills bytes and reports success; the "<missing>" text lets a test tell an absent
    // file from an empty one, which is how the tests check that no ".tmp" file is left behind.
    std::string bytes;
    return read_file(path, &bytes) ? bytes : "<missing>";
}

// Every field as text, for comparing whole records and for failure messages.
std::string dump(const Settings& s) {
    // snprintf truncates rather than overruns if the record ever outgrows 1024 bytes. Floats print
    // with three decimals, so 0.37f shows as "0.370" on both sides of a comparison.
    char buf[1024];
    snprintf(buf, sizeof buf,
             "aspect=%d fullscreen=%d resolution=%d upscaler=%d antialias=%d frame_gen=%d "
             "volume=%.3f reverb=%d movie_audio=%d show_fps=%d menu_scale=%.3f show_memory=%d "
             "dpad_move=%d pads_from_p2=%d language=%d prompts=%d aspect_asked=%d menu_tip_seen=%d "
             "clean_usernames=%d own_flag=%s maker_flags=%d strip_discord_tags=%d "
             "replace_bad_mii=%d show_ravove_version=%d skip_intro=%d mute=%d keep_obj_cache=%d "
             "skip_mode_select=%d theme=%d ahead_fast=%d",
             s.aspect, s.fullscreen, s.resolution, s.upscaler, s.antialias, s.frame_gen,
             (double)s.volume, s.reverb, s.movie_audio, s.show_fps, (double)s.menu_scale,
             s.show_memory, s.dpad_move, s.pads_from_p2, s.language, s.prompts, s.aspect_asked,
             s.menu_tip_seen, s.clean_usernames, s.own_flag, s.maker_flags, s.strip_discord_tags,
             s.replace_bad_mii, s.show_ravove_version, s.skip_intro, s.mute, s.keep_obj_cache,
             s.skip_mode_select, s.theme, s.ahead_fast);
    return buf;
}

// Loads the file in a child with the given environment ("NAME=value"), and
// answers the record it read.
std::string load_in_child(const std::string& file, const std::vector<std::string>& env = {}) {
    // The lambda runs in a child process; c.code is its exit code and c.out its printed output. A
    // fresh child per load is what lets each call read the file again.
    ForkedChild c = run_forked([&] {
        // The child inherits the runner's environment, so both skip variables are cleared first;
        // otherwise a value set outside the test would change the loaded record.
        setenv("QUINTREL_SETTINGS", file.c_str(), 1);
        unsetenv("RAVOVE_SKIP_INTRO");
        unsetenv("RAVOVE_SKIP_MODE_SELECT");
        for (const std::string& e : env) {
            // Each entry splits at its first '=': "RAVOVE_SKIP_MODE_SELECT=2" sets the name
            // RAVOVE_SKIP_MODE_SELECT to "2".
            size_t eq = e.find('=');
            setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
        }
        settings_load();
        // The marker lets the parent find the record even when the load prints a log line such as
        // "[settings] loaded <path>" before it.
        printf("RECORD %s\n", dump(g_settings).c_str());
        return 0;
    }, true);
    // A crash, a nonzero exit or a missing marker answers "child failed: " plus the output. That
    // text never equals a dump, so the comparison fails and shows what the child printed.
    size_t at = c.out.find("RECORD ");
    if (c.code != 0 || at == std::string::npos) return "child failed: " + c.out;
    // 7 is the length of "RECORD "; the answer runs from there to the end of that line.
    return c.out.substr(at + 7, c.out.find('\n', at) - at - 7);
}

// The file the program writes for the default record, line by line from the key table.
const char* kDefaultFile =
    "# corvale settings (edited from the in-game menu: F1, Esc, or Minus+Plus on a controller)\n"
    "aspect = unlocked\n"
    "fullscreen = 0\n"
    "volume = 1.00\n"
    "mute = 0\n"
    "reverb = 1\n"
    "movie_audio = 1\n"
    "skip_intro = 0\n"
    "clean_usernames = 1\n"
    "maker_flags = 1\n"
    "own_flag = CA\n"
    "strip_discord_tags = 1\n"
    "replace_bad_mii = 1\n"
    "show_ravove_version = 1\n"
    "skip_mode_select = 0\n"
    "keep_obj_cache = 0\n"
    "show_fps = 0\n"
    "menu_scale = 1.00\n"
    "show_memory = 0\n"
    "ahead_fast = 0\n"
    "theme = Default\n"
    "upscaler = fsr1\n"
    "frame_gen = off\n"
    "antialias = off\n"
    "resolution = match\n"
    "dpad_move = 0\n"
    "pads_from_p2 = 0\n"
    "prompts = auto\n"
    "language = auto\n"
    "aspect_asked = 0\n"
    "menu_tip_seen = 0\n";

}  // namespace

TEST(Settings, DefaultsAndTheirFile) {
    const Settings& d = kSettingsDefaults;
    // No load has run in this test process, so g_settings must still equal the defaults field for
    // field.
    EXPECT_EQ(dump(g_settings), dump(d));
    EXPECT_EQ(d.upscaler, 2);
    EXPECT_EQ(d.volume, 1.0f);
    EXPECT_EQ(d.menu_scale, 1.0f);
    EXPECT_STREQ(d.own_flag, "CA");
    // These seven flags each default to 1, so a sum of 7 means none of them is off.
    EXPECT_EQ(d.reverb + d.movie_audio + d.clean_usernames + d.maker_flags + d.strip_discord_tags +
                  d.replace_bad_mii + d.show_ravove_version,
              7);
    TempDir dir;
    // The save runs in a child, so setting the path variable does not reach later tests. The whole
    // file must match kDefaultFile byte for byte, comment line included.
    ForkedChild c = run_forked([&] {
        setenv("QUINTREL_SETTINGS", (dir / "s.ini").c_str(), 1);
        settings_save();
        return 0;
    }, true);
    EXPECT_EQ(c.code, 0) << c.out;
    EXPECT_EQ(text_of(dir / "s.ini"), kDefaultFile);
}

TEST(Settings, NoFileKeepsTheDefaultsAndIgnoresTheEnvironment) {
    TempDir dir;
    Settings want = kSettingsDefaults;
    // Without a file, the defaults stand, aspect_asked and menu_tip_seen stay 0, and the skip
    // variables set to 1 are not applied. With a file present they are applied, as
    // EnvironmentOverridesTheFile shows.
    EXPECT_EQ(load_in_child(dir / "none.ini", {"RAVOVE_SKIP_INTRO=1", "RAVOVE_SKIP_MODE_SELECT=1"}),
              dump(want));
}

TEST(Settings, LoadCases) {
    struct Case {
        std::string text;
        std::function<void(Settings&)> expect;  // changes from the defaults
    };
    // Any existing file, even an empty one, loads with both flags at 1, unless the file sets them
    // to 0 itself. The fifth case does that and expects no change at all.
    auto asked = [](Settings& s) { s.aspect_asked = s.menu_tip_seen = 1; };
    // Worked outcomes: "Original" and "nes" are ignored, so words match case-sensitively. "mute =
    // 12" and "ahead_fast = -1" load as 1, while "show_fps = x" is ignored. Volume clamps 3.5 to
    // 2.0, and -1 or nan to 0. menu_scale takes 9 as 1.5, and "big" or nan as 0.5. "JPN" is
    // rejected while "JP" is taken. Unknown keys and lines without '=' are skipped. In the last
    // case, mute loads on the long line but the fullscreen on that line does not.
    const Case cases[] = {
        {"", asked},
        {"# just a comment\n", asked},
        {"aspect = original\n", [&](Settings& s) { asked(s); s.aspect = 1; }},
        {"aspect = Original\n", asked},
        {"aspect_asked = 0\nmenu_tip_seen = 0\n", [](Settings&) {}},
        {"aspect_asked = 7\n", [](Settings& s) { s.aspect_asked = 1; s.menu_tip_seen = 1; }},
        {"fullscreen = 1\nreverb = 0\nmute = 12\nahead_fast = -1\nshow_fps = x\n",
         [&](Settings& s) { asked(s); s.fullscreen = 1; s.reverb = 0; s.mute = 1; s.ahead_fast = 1; }},
        {"dpad_move=1\npads_from_p2    =     1\n  skip_intro =1\n",
         [&](Settings& s) { asked(s); s.dpad_move = 1; s.pads_from_p2 = 1; s.skip_intro = 1; }},
        {"resolution = 6x\n", [&](Settings& s) { asked(s); s.resolution = 4; }},
        {"resolution = 8x\n", [&](Settings& s) { asked(s); s.resolution = 4; }},
        {"resolution = 2x\n", [&](Settings& s) { asked(s); s.resolution = 2; }},
        {"resolution = 67%\n", [&](Settings& s) { asked(s); s.resolution = 10; }},
        {"resolution = 75%\n", [&](Settings& s) { asked(s); s.resolution = 10; }},
        {"resolution = 25%\n", [&](Settings& s) { asked(s); s.resolution = 11; }},
        {"resolution = 50% or so\n", [&](Settings& s) { asked(s); s.resolution = 12; }},
        {"resolution = dynamic\n", [&](Settings& s) { asked(s); s.resolution = 9; }},
        {"resolution = -3\n", asked},
        {"resolution = big\n", asked},
        {"upscaler = metalfx\n", [&](Settings& s) { asked(s); s.upscaler = 2; }},
        {"upscaler = bilinear\n", [&](Settings& s) { asked(s); s.upscaler = 0; }},
        {"frame_gen = 120\n", [&](Settings& s) { asked(s); s.frame_gen = 1; }},
        {"frame_gen = replay\n", [&](Settings& s) { asked(s); s.frame_gen = 2; }},
        {"frame_gen = 60\n", asked},
        {"antialias = smaa\n", [&](Settings& s) { asked(s); s.antialias = 1; }},
        {"antialias = anything\n", [&](Settings& s) { asked(s); s.antialias = 1; }},
        {"antialias = off\n", asked},
        {"prompts = xbox\n", [&](Settings& s) { asked(s); s.prompts = 2; }},
        {"prompts = playstation\n", [&](Settings& s) { asked(s); s.prompts = 3; }},
        {"prompts = sega\n", asked},
        {"language = zh-TW\n", [&](Settings& s) { asked(s); s.language = 11; }},
        {"language = ja\n", [&](Settings& s) { asked(s); s.language = 1; }},
        {"language = en\n", asked},
        {"theme = NES\n", [&](Settings& s) { asked(s); s.theme = 1; }},
        {"theme = nes\n", asked},
        {"volume = 3.5\n", [&](Settings& s) { asked(s); s.volume = 2.0f; }},
        {"volume = -1\n", [&](Settings& s) { asked(s); s.volume = 0.0f; }},
        {"volume = nan\n", [&](Settings& s) { asked(s); s.volume = 0.0f; }},
        {"volume = 0.25\n", [&](Settings& s) { asked(s); s.volume = 0.25f; }},
        {"menu_scale = big\n", [&](Settings& s) { asked(s); s.menu_scale = 0.5f; }},
        {"menu_scale = nan\n", [&](Settings& s) { asked(s); s.menu_scale = 0.5f; }},
        {"menu_scale = 9\n", [&](Settings& s) { asked(s); s.menu_scale = 1.5f; }},
        {"menu_scale = 1.25\n", [&](Settings& s) { asked(s); s.menu_scale = 1.25f; }},
        {"own_flag = JPN\n", asked},
        {"own_flag = JP\n", [&](Settings& s) { asked(s); memcpy(s.own_flag, "JP", 3); }},
        {"own_flag = \n", asked},
        {"aspect = original\r\nmute = 1\r\n", [&](Settings& s) { asked(s); s.aspect = 1; s.mute = 1; }},
        {"bind_pad_jump = a\nunknown_key = 5\n = 3\nmute\n", asked},
        {"mute = 1" + std::string(300, ' ') + "fullscreen = 1\nreverb = 0\n",
         [&](Settings& s) { asked(s); s.mute = 1; s.reverb = 0; }},
    };
    TempDir dir;
    for (const Case& c : cases) {
        // One path is rewritten for every case. Each load runs in a new child, so one case's
        // record never carries into the next.
        write_file(dir / "s.ini", c.text);
        Settings want = kSettingsDefaults;
        // The expected record is the defaults with only that case's changes applied.
        c.expect(want);
        EXPECT_EQ(load_in_child(dir / "s.ini"), dump(want)) << "file: " << c.text;
    }
}

TEST(Settings, EnvironmentOverridesTheFile) {
    TempDir dir;
    // The file asks for skip_intro on and skip_mode_select off; the environment below reverses
    // both.
    write_file(dir / "s.ini", "skip_intro = 1\nskip_mode_select = 0\n");
    Settings want = kSettingsDefaults;
    want.aspect_asked = want.menu_tip_seen = 1;
    want.skip_intro = 0;
    want.skip_mode_select = 1;
    // With a file present the environment wins: RAVOVE_SKIP_INTRO=0 clears the file's 1, and
    // RAVOVE_SKIP_MODE_SELECT=2 loads as 1.
    EXPECT_EQ(load_in_child(dir / "s.ini", {"RAVOVE_SKIP_INTRO=0", "RAVOVE_SKIP_MODE_SELECT=2"}),
              dump(want));
}

TEST(Settings, LoadsOncePerProcessAndLogsThePath) {
    TempDir dir;
    write_file(dir / "s.ini", "mute = 1\n");
    ForkedChild c = run_forked([&] {
        setenv("QUINTREL_SETTINGS", (dir / "s.ini").c_str(), 1);
        settings_load();
        if (g_settings.mute != 1) return 2;
        g_settings.mute = 0;  // an edit from the menu survives the next boot's load
        // The second load in the same process must not read the file again; reading it would bring
        // mute back to 1 and exit with code 3.
        settings_load();
        return g_settings.mute == 0 ? 0 : 3;
    }, true);
    EXPECT_EQ(c.code, 0) << c.out;
    // Exactly one log line is expected, so the path is logged only on the load that reads the
    // file.
    EXPECT_EQ(c.out, "[settings] loaded " + (dir / "s.ini") + "\n");
}

// Every field except menu_tip_seen differs from its default, so a field the save skips or the load
// misreads shows up in the dump.
TEST(Settings, SaveThenLoadReproducesEveryField) {
    TempDir dir;
    Settings s = kSettingsDefaults;
    s.aspect = 1;
    s.fullscreen = 1;
    s.resolution = 3;
    s.upscaler = 0;
    s.antialias = 1;
    s.frame_gen = 2;
    s.volume = 0.37f;
    s.reverb = 0;
    s.movie_audio = 0;
    s.show_fps = 1;
    // Volume and scale are saved with two decimals, as "1.00" in the default file shows; 0.37 and
    // 1.33 need no more, so they load back to the same three-decimal text.
    s.menu_scale = 1.33f;
    s.show_memory = 1;
    s.dpad_move = 1;
    s.pads_from_p2 = 1;
    s.language = 10;
    s.prompts = 3;
    s.aspect_asked = 1;
    s.menu_tip_seen = 0;
    s.clean_usernames = 0;
    memcpy(s.own_flag, "JP", 3);
    s.maker_flags = 0;
    s.strip_discord_tags = 0;
    s.replace_bad_mii = 0;
    s.show_ravove_version = 0;
    s.skip_intro = 1;
    s.mute = 1;
    s.keep_obj_cache = 1;
    s.skip_mode_select = 1;
    s.theme = 1;
    s.ahead_fast = 1;
    ForkedChild c = run_forked([&] {
        setenv("QUINTREL_SETTINGS", (dir / "s.ini").c_str(), 1);
        // g_settings changes only inside the child, so the parent's copy keeps the defaults.
        g_settings = s;
        settings_save();
        return 0;
    }, true);
    ASSERT_EQ(c.code, 0) << c.out;
    EXPECT_EQ(load_in_child(dir / "s.ini"), dump(s)) << text_of(dir / "s.ini");
}

TEST(Settings, SavedChoicesAsText) {
    struct Case {
        std::function<void(Settings&)> set;
        const char* line;
    };
    // Out-of-range numbers are written as a named choice: resolution 13 as "match", upscaler 7 as
    // "bilinear", theme 5 as "Default", prompts 6 as "xbox", language 12 as "auto". Volume 1.999
    // rounds to "2.00".
    const Case cases[] = {
        {[](Settings& s) { s.resolution = 10; }, "resolution = 75%\n"},
        {[](Settings& s) { s.resolution = 11; }, "resolution = 25%\n"},
        {[](Settings& s) { s.resolution = 12; }, "resolution = 50%\n"},
        {[](Settings& s) { s.resolution = 9; }, "resolution = dynamic\n"},
        {[](Settings& s) { s.resolution = 8; }, "resolution = 8x\n"},
        {[](Settings& s) { s.resolution = 13; }, "resolution = match\n"},
        {[](Settings& s) { s.upscaler = 1; }, "upscaler = metalfx\n"},
        {[](Settings& s) { s.upscaler = 7; }, "upscaler = bilinear\n"},
        {[](Settings& s) { s.theme = 5; }, "theme = Default\n"},
        {[](Settings& s) { s.prompts = 6; }, "prompts = xbox\n"},
        {[](Settings& s) { s.language = 12; }, "language = auto\n"},
        {[](Settings& s) { s.language = 2; }, "language = en-US\n"},
        {[](Settings& s) { s.frame_gen = 1; }, "frame_gen = 120\n"},
        {[](Settings& s) { s.volume = 1.999f; }, "volume = 2.00\n"},
    };
    TempDir dir;
    for (const Case& tc : cases) {
        // Each case runs in its own child from the default g_settings, so only the one field it
        // sets differs from the defaults.
        ForkedChild c = run_forked([&] {
            setenv("QUINTREL_SETTINGS", (dir / "s.ini").c_str(), 1);
            tc.set(g_settings);
            settings_save();
            return 0;
        }, true);
        ASSERT_EQ(c.code, 0) << c.out;
        // The leading "\n" matches the line only from its start, so the key cannot be found as the
        // tail of a longer key.
        EXPECT_NE(text_of(dir / "s.ini").find(std::string("\n") + tc.line), std::string::npos) << tc.line;
    }
    // A value of 67% loads as 75% and is written back that way.
    write_file(dir / "s.ini", "resolution = 67%\n");
    ForkedChild c = run_forked([&] {
        setenv("QUINTREL_SETTINGS", (dir / "s.ini").c_str(), 1);
        // Load and save run in one child, so the value written is the one the load produced.
        settings_load();
        settings_save();
        return 0;
    }, true);
    ASSERT_EQ(c.code, 0) << c.out;
    EXPECT_NE(text_of(dir / "s.ini").find("\nresolution = 75%\n"), std::string::npos);
}

// The getters read g_settings directly, so they run in this process without a child.
TEST(Settings, LanguageGetters) {
    struct Case {
        int32_t language;
        const char* code;
        const char* name;
    };
    // Auto (0) and the out-of-range values 12 and -1 all give "en-US"; 12 and -1 are named
    // "English", and 0 is named "Auto".
    const Case cases[] = {
        {0, "en-US", "Auto"},        {1, "ja", "Japanese"},
        {2, "en-US", "English"},     {8, "ru", "Russian"},
        {10, "zh-CN", "Chinese (Simplified)"}, {11, "zh-TW", "Chinese (Traditional)"},
        {12, "en-US", "English"},    {-1, "en-US", "English"},
    };
    Settings saved = g_settings;
    for (const Case& c : cases) {
        g_settings.language = c.language;
        EXPECT_STREQ(settings_language_code(), c.code) << c.language;
        EXPECT_STREQ(settings_language_name(), c.name) << c.language;
    }
    g_settings.ahead_fast = 1;
    EXPECT_TRUE(settings_ahead_fast());
    g_settings.ahead_fast = 0;
    EXPECT_FALSE(settings_ahead_fast());
    // The saved copy is put back so that later tests in this process see the globals unchanged.
    g_settings = saved;
}

TEST(Settings, AFailedSaveLeavesTheOldFile) {
    TempDir dir;
    const std::string file = dir / "s.ini";
    write_file(file, "mute = 1\n");
    // The write runs out of room half way: the file-size limit cuts it short.
    ForkedChild cut = run_forked([&] {
        setenv("QUINTREL_SETTINGS", file.c_str(), 1);
        // With SIGXFSZ ignored, writing past the size limit fails with an error instead of killing
        // the child, so the save can report the failure and return.
        signal(SIGXFSZ, SIG_IGN);
        // The default file is longer than 100 bytes, so the write is cut off partway through.
        struct rlimit lim = {100, 100};
        setrlimit(RLIMIT_FSIZE, &lim);
        settings_save();
        return 0;
    }, true);
    EXPECT_EQ(cut.code, 0);
    EXPECT_EQ(cut.out, "[settings] cannot write " + file + "\n");
    // The old contents survive and no temporary file is left, so the write went to path+".tmp" and
    // would replace the target only after it was written whole.
    EXPECT_EQ(text_of(file), "mute = 1\n");
    EXPECT_EQ(text_of(file + ".tmp"), "<missing>");
    // The temporary file cannot be made at all: a folder with something in
    // it stands at its name (and stays).
    write_file(file + ".tmp/kept", "kept");
    ForkedChild blocked = run_forked([&] {
        setenv("QUINTREL_SETTINGS", file.c_str(), 1);
        settings_save();
        return 0;
    }, true);
    // Two lines are expected: the file layer first refuses the folder at the ".tmp" name, then the
    // settings layer reports the failed save.
    EXPECT_EQ(blocked.out, "[files] " + file + ".tmp: a folder with things in it stands there: left alone, nothing "
                           "written\n[settings] cannot write " + file + "\n");
    EXPECT_EQ(read_file(file + ".tmp/kept"), "kept");
    EXPECT_EQ(text_of(file), "mute = 1\n");
    // No file at all before: still none.
    ForkedChild none = run_forked([&] {
        // The parent folder does not exist, and the save does not create it.
        setenv("QUINTREL_SETTINGS", (dir / "missing-folder/s.ini").c_str(), 1);
        settings_save();
        return 0;
    }, true);
    EXPECT_EQ(none.out, "[settings] cannot write " + (dir / "missing-folder/s.ini") + "\n");
}

TEST(Settings, ConcurrentSavesLeaveOneWholeFile) {
    TempDir dir;
    const std::string file = dir / "s.ini";
    ForkedChild c = run_forked([&] {
        setenv("QUINTREL_SETTINGS", file.c_str(), 1);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; t++)
            threads.emplace_back([] {
                for (int i = 0; i < 50; i++) settings_save();
            });
        for (std::thread& t : threads) t.join();
        return 0;
    }, true);
    EXPECT_EQ(c.code, 0) << c.out;
    // No output means none of the 200 saves reported "cannot write".
    EXPECT_EQ(c.out, "");
    // Exact default text and no leftover ".tmp" mean no two saves mixed their bytes.
    EXPECT_EQ(text_of(file), kDefaultFile);
    EXPECT_EQ(text_of(file + ".tmp"), "<missing>");
}
