// When the setup screen must come before a boot, on a real game folder in a
// temporary current folder: each rule of the table switched on its own.
#include "setup/setup_decision.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "loader/game_library.h"
#include "setup/setup_values.h"
#include "support/setup_fixtures.h"
#include "support/test_files.h"

namespace {

// Each case makes one change to an otherwise complete setup (the forced flag, one environment
// variable, or one file renamed away), asks setup_screen_needed, then undoes the change, so every
// case starts from the same complete state, where the screen is not needed.
TEST(SetupScreen, NeededByTheFirstRuleThatApplies) {
    TempDir tmp;
    ASSERT_FALSE(tmp.path.empty());
    const std::string root = tmp.path;
    // The fonts, tarvo-config.json and every case's remove path are relative, so they all resolve
    // inside the temporary folder, and the cases expect setup_screen_needed to find the fonts and
    // the configuration there too.
    ASSERT_EQ(chdir(root.c_str()), 0);
    // Cleared so that a value inherited from the surrounding environment can't change an outcome;
    // each case that sets one unsets it again after its check.
    for (const char* v : {"RAVOVE_NO_LAUNCHER", "RAVOVE_LAUNCHER_AUTO", "QUINTREL_REBOOT_AT", "RAVOVE_TARVO_CONFIG",
                          "QUINTREL_GAME_LIB"})
        unsetenv(v);
    // Everything a boot needs: game files, game code, fonts, course-server configuration.
    const std::string game = root + "/extracted";
    mkdir(game.c_str(), 0755);
    mkdir((game + "/exefs").c_str(), 0755);
    mkdir((game + "/romfs").c_str(), 0755);
    mkdir("fonts", 0755);
    // The game code gets an NSO header carrying the supported build id.
    write_file(game + "/exefs/main", nso_header(kGameBuildIdSupported));
    write_file(game + "/exefs/main.npdm", "META");
    // GAMELIB_NAME and GAMELIB_ID_NAME are string literals joined to "/" at compile time.
    copy_file(std::string(CORVALE_FIXTURE_GAMELIB_DIR) + "/" GAMELIB_NAME, game + "/" GAMELIB_NAME);
    copy_file(std::string(CORVALE_FIXTURE_GAMELIB_DIR) + "/" GAMELIB_ID_NAME, game + "/" GAMELIB_ID_NAME);
    write_file("fonts/nintendo_ext_003.bfttf", "font");
    write_file("tarvo-config.json", tarvo_config_json("tarvo.example.net", "abcdefghijklmnopqrstuv"));

    struct Case {
        const char* name;
        bool forced;
        const char* env;     // "NAME=value" set for the case, or null
        const char* remove;  // a file or folder taken away for the case, or null
        bool needed;
    };
    // The forced cases show the overrides: a reboot run or RAVOVE_NO_LAUNCHER=1 wins over forcing,
    // while RAVOVE_NO_LAUNCHER=0 does not switch the screen off.
    const Case cases[] = {
        {"nothing missing", false, nullptr, nullptr, false},
        {"asked for (--setup or a reboot to the start screen)", true, nullptr, nullptr, true},
        {"asked for during a test reboot run", true, "QUINTREL_REBOOT_AT=300:title", nullptr, false},
        {"switched off, even when asked for", true, "RAVOVE_NO_LAUNCHER=1", nullptr, false},
        {"switched off with 0 means on", true, "RAVOVE_NO_LAUNCHER=0", nullptr, true},
        {"automatic setup run", false, "RAVOVE_LAUNCHER_AUTO=game=x", nullptr, true},
        {"no romfs", false, nullptr, "extracted/romfs", true},
        {"no program metadata", false, nullptr, "extracted/exefs/main.npdm", true},
        {"no game code", false, nullptr, "extracted/" GAMELIB_NAME, true},
        {"no fonts", false, nullptr, "fonts/nintendo_ext_003.bfttf", true},
        {"no course-server configuration", false, nullptr, "tarvo-config.json", true},
    };
    for (const Case& c : cases) {
        std::string name, value, moved;
        if (c.env) {
            std::string e = c.env;
            // The split is at the first '=' only, so "RAVOVE_LAUNCHER_AUTO=game=x" gives the name
            // RAVOVE_LAUNCHER_AUTO and the value "game=x".
            name = e.substr(0, e.find('='));
            value = e.substr(e.find('=') + 1);
            setenv(name.c_str(), value.c_str(), 1);
        }
        if (c.remove) {
            // Renaming instead of deleting keeps the file's contents, so the rename back restores
            // it exactly.
            moved = std::string(c.remove) + ".away";
            ASSERT_EQ(rename(c.remove, moved.c_str()), 0) << c.remove;
        }
        EXPECT_EQ(setup_screen_needed(game.c_str(), c.forced), c.needed) << c.name;
        if (c.env) unsetenv(name.c_str());
        if (c.remove) {
            ASSERT_EQ(rename(moved.c_str(), c.remove), 0);
        }
    }
}

}  // namespace
