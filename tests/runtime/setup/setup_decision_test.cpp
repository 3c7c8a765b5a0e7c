// The setup decision's later rules (another release, fonts, the fonts check,
// the course-server configuration and where it is named) in and out of the
// developer layout, on real files in a fresh data folder per case.
#include "setup/setup_decision.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <unistd.h>

#include "config/data_root.h"
#include "loader/game_library.h"
#include "platform/plat.h"
#include "setup/setup_values.h"
#include "support/setup_fixtures.h"
#include "support/test_files.h"

namespace {

// Stands in wherever a configuration must pass the check; the case that writes "short" in its
// place is the one that fails it.
const char* const kToken = "abcdefghijklmnopqrstuv";  // 22 characters

// Each case gets a fresh one, so no file or environment change made by a case reaches the next.
struct Root {
    TempDir tmp;
    std::string game;
    // A data folder with everything a boot needs; dev: the developer layout
    // (the start folder holds "extracted"), else a data folder named by
    // QUINTREL_DATA_ROOT.
    explicit Root(bool dev) {
        // The game folder is always named "extracted" under the data folder, which is what makes
        // the start folder the developer layout when dev is set.
        game = tmp / "extracted";
        // A supported build and the fixture game library, so the unchanged folder needs no setup
        // screen.
        make_game_dump(game, kGameBuildIdSupported);
        copy_file(std::string(CORVALE_FIXTURE_GAMELIB_DIR) + "/" GAMELIB_NAME, game + "/" GAMELIB_NAME);
        copy_file(std::string(CORVALE_FIXTURE_GAMELIB_DIR) + "/" GAMELIB_ID_NAME, game + "/" GAMELIB_ID_NAME);
        // The font is there but ".cjk-checked" is not, so only a case that chooses keys and
        // firmware brings the fonts check into play.
        write_file(tmp / "fonts/nintendo_ext_003.bfttf", "font");
        write_file(tmp / "tarvo-config.json", tarvo_config_json("tarvo.example.net", kToken));
        // The move and the variable come before data_root_init, which reads both to settle the
        // layout.
        EXPECT_EQ(chdir(tmp.path.c_str()), 0);
        if (dev) unsetenv("QUINTREL_DATA_ROOT");
        else setenv("QUINTREL_DATA_ROOT", tmp.path.c_str(), 1);
        data_root_init();
        EXPECT_EQ(data_root_is_dev_layout(), dev);
    }
    // This body runs before tmp's destructor, so the process leaves the folder before it is
    // removed.
    ~Root() {
        unsetenv("QUINTREL_DATA_ROOT");
        // One case sets RAVOVE_TARVO_CONFIG; left set, it would decide the configuration rule for
        // every later case.
        unsetenv("RAVOVE_TARVO_CONFIG");
        if (chdir("/") != 0) ADD_FAILURE();
    }
};

// Keys and firmware chosen in launcher.ini, both usable.
void choose_keys_and_firmware(const Root& r) {
    write_file(r.tmp / "own/prod.keys", "header_key = 00\nmaster_key_00 = 00\n");
    write_file(r.tmp / "own/firmware/a.nca", "nca");
    // Both values are written as absolute paths under the data folder.
    write_file(r.tmp / "launcher.ini",
               "keys=" + (r.tmp / "own/prod.keys") + "\nfirmware=" + (r.tmp / "own/firmware") + "\n");
}

TEST(SetupDecision, LaterRulesInAndOutOfTheDeveloperLayout) {
    // Clears variables from the outer environment that could sway the decision before any case
    // runs.
    for (const char* v : {"RAVOVE_NO_LAUNCHER", "RAVOVE_LAUNCHER_AUTO", "QUINTREL_REBOOT_AT", "RAVOVE_TARVO_CONFIG"})
        unsetenv(v);
    struct Case {
        const char* name;
        std::function<void(const Root&)> change;
        bool needed;      // outside the developer layout
        bool needed_dev;  // in it
    };
    const Case cases[] = {
        {"nothing missing", [](const Root&) {}, false, false},
        {"the base release", [](const Root& r) { make_game_dump(r.game, kGameBuildIdBase); }, true, true},
        {"a module without a build id", [](const Root& r) { make_game_dump(r.game, ""); }, true, true},
        {"no game library", [](const Root& r) { unlink((r.game + "/" GAMELIB_NAME).c_str()); }, true, true},
        {"no fonts", [](const Root& r) { unlink((r.tmp / "fonts/nintendo_ext_003.bfttf").c_str()); }, true, false},
        {"the fonts are to be checked again", choose_keys_and_firmware, true, false},
        {"the fonts were checked",
         [](const Root& r) {
             choose_keys_and_firmware(r);
             write_file(r.tmp / "fonts/.cjk-checked", "");
         },
         false, false},
        {"keys chosen but the firmware folder is gone",
         [](const Root& r) {
             // With the chosen firmware folder gone, the fonts are no longer held back for a check
             // in either layout.
             choose_keys_and_firmware(r);
             plat_remove_tree((r.tmp / "own/firmware").c_str());
         },
         false, false},
        {"no configuration", [](const Root& r) { unlink((r.tmp / "tarvo-config.json").c_str()); }, true, false},
        {"a configuration that fails the check",
         [](const Root& r) { write_file(r.tmp / "tarvo-config.json", tarvo_config_json("tarvo.example.net", "short")); },
         true, false},
        {"the configuration named in launcher.ini",
         [](const Root& r) {
             unlink((r.tmp / "tarvo-config.json").c_str());
             write_file(r.tmp / "own/account.json", tarvo_config_json("tarvo.example.net", kToken));
             // Spaces around the key and after the value test that the read trims them before the
             // path is used.
             write_file(r.tmp / "launcher.ini", "tarvo = " + (r.tmp / "own/account.json") + "  \n");
         },
         false, false},
        {"launcher.ini names a bad one, the data folder's is good",
         [](const Root& r) {
             // A bad file named in launcher.ini still leaves no screen needed, because the data
             // folder's good one stays.
             write_file(r.tmp / "own/account.json", "{}");
             write_file(r.tmp / "launcher.ini", "tarvo=" + (r.tmp / "own/account.json") + "\n");
         },
         false, false},
        {"RAVOVE_TARVO_CONFIG names a bad one",
         [](const Root& r) {
             write_file(r.tmp / "own/account.json", "{}");
             // Named by the variable instead, the same bad file does need the screen outside the
             // developer layout.
             setenv("RAVOVE_TARVO_CONFIG", (r.tmp / "own/account.json").c_str(), 1);
         },
         true, false},
    };
    for (const Case& c : cases) {
        // Every case runs in both layouts, each on its own new Root.
        for (bool dev : {false, true}) {
            Root root(dev);
            c.change(root);
            EXPECT_EQ(setup_screen_needed(root.game.c_str(), false), dev ? c.needed_dev : c.needed)
                << c.name << (dev ? " (developer layout)" : "");
        }
    }
}

}  // namespace
