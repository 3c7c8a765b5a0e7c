// The setup screen's checks and the account lookup. This build has no setup
// screen itself: when one is needed the boot goes on with what is there, and
// ends with a clear message when the game files themselves are missing.
#include "setup/setup_screen.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <time.h>

#include "config/data_root.h"
#include "diag/log.h"
#include "loader/game_library.h"
#include "online/tarvo_config.h"
#include "platform/plat.h"
#include "platform/plat_names.h"

namespace {
constexpr size_t kPathMax = 4096;
constexpr uint64_t kLookupLimitNs = 25ull * 1000000000ull;
constexpr long kLookupPollNs = 20000000;

bool is_file(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool is_dir(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// The extracted game: exefs/main and exefs/main.npdm files and a romfs folder.
// (Which release the files are of is the setup screen's check.)
bool game_dump_ok(const char* game_dir) {
    char path[kPathMax];
    snprintf(path, sizeof path, "%s/exefs/main", game_dir);
    if (!is_file(path)) return false;
    snprintf(path, sizeof path, "%s/exefs/main.npdm", game_dir);
    if (!is_file(path)) return false;
    snprintf(path, sizeof path, "%s/romfs", game_dir);
    return is_dir(path);
}

// Why the setup screen must come first, or null.
const char* setup_reason(const char* game_dir, bool forced) {
    const char* no_launcher = getenv("RAVOVE_NO_LAUNCHER");
    if (no_launcher && strtol(no_launcher, nullptr, 10) != 0) return nullptr;
    if (forced && !getenv("QUINTREL_REBOOT_AT")) return "asked for";
    if (getenv("RAVOVE_LAUNCHER_AUTO")) return "RAVOVE_LAUNCHER_AUTO is set";
    if (!game_dump_ok(game_dir)) return "the game files are missing";
    if (!gamelib_present(game_dir)) return "the game code isn't built";
    bool dev = data_root_is_dev_layout();
    if (!dev && !is_file("fonts/nintendo_ext_003.bfttf")) return "the shared fonts are missing";
    if (is_file(tarvo_config_path())) return nullptr;
    return dev ? nullptr : "there is no course-server configuration";
}
}  // namespace

bool setup_screen_needed(const char* game_dir, bool forced) {
    const char* why = setup_reason(game_dir, forced);
    if (why) rt_log("[setup] the setup screen is needed: %s\n", why);
    return why != nullptr;
}

void setup_screen_run(const char* game_dir) {
    if (!game_dump_ok(game_dir)) {
        char text[kPathMax + 256];
        snprintf(text, sizeof text,
                 "no game files in %s (exefs/main, exefs/main.npdm and romfs/ are needed), and this "
                 "build has no setup screen to extract them",
                 game_dir);
        fatal_message_box(text);
    }
    rt_log("[setup] this build has no setup screen: booting %s as it is\n", game_dir);
}

void setup_account_lookup() {
    if (getenv("RAVOVE_NO_TARVO_LOOKUP")) return;
    const char* config = tarvo_config_path();
    if (!is_file(config)) return;
    char tool[kPathMax];
    if (!resource_find("tools/games/qarn/tarvo_identity.py", "games/qarn/tarvo_identity.py", tool, sizeof tool))
        return;
    char out[kPathMax];
    snprintf(out, sizeof out, "%s/tarvo-maker.txt", data_root_path());
    const char* argv[] = {PLAT_PYTHON, "-I", tool, "--config", config, "--out", out, nullptr};
    uint64_t start = plat_now_ns();
    PlatProcess* p = plat_spawn(argv, nullptr, false);
    if (!p) {
        rt_log("[tarvo] the account lookup did not start\n");
        return;
    }
    int code;
    while ((code = plat_child_exit(p, false)) == -1) {
        if (plat_now_ns() - start > kLookupLimitNs) {
            plat_kill_child(p);
            rt_log("[tarvo] the account lookup took longer than %d s: the game learns the player by itself\n",
                   (int)(kLookupLimitNs / 1000000000ull));
            return;
        }
        struct timespec wait = {0, kLookupPollNs};
        nanosleep(&wait, nullptr);
    }
    rt_log("[tarvo] account lookup: %s (%.1f s)\n",
           code == 0 ? "the player is known" : "no answer, the game learns the player by itself",
           (double)(plat_now_ns() - start) / 1e9);
}
