/*
 * Decides whether the setup screen must come before a boot by checking, in a fixed order, the game
 * dump, the built game library, the fonts and the course-server configuration. It also runs the
 * account lookup tool at boot. Every check that reads launcher.ini reloads it first
 * (launcher_ini_load, then a copy), so it sees the last saved file plus any unsaved edits, and
 * frees its copy before returning.
 */
#include "setup/setup_decision.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "config/data_root.h"
#include "diag/log.h"
#include "loader/game_library.h"
#include "online/tarvo_config.h"
#include "platform/env_settings.h"
#include "platform/plat.h"
#include "platform/plat_names.h"
#include "setup/launcher_ini.h"
#include "setup/setup_child.h"
#include "setup/setup_validators.h"
#include "setup/setup_text.h"
#include "setup/setup_values.h"

namespace {
constexpr size_t kPathMax = 4096;
// 25 seconds in nanoseconds, counted from the lookup's start.
constexpr uint64_t kLookupLimitNs = 25ull * 1000000000ull;
constexpr const char* kFontFile = "fonts/nintendo_ext_003.bfttf";

// Runs the setup's configuration check and keeps only its verdict; the result's allocations are
// released before returning.
bool config_passes(const char* path) {
    SetupCheckResult r = {};
    setup_check_tarvo_config(path, &r);
    bool ok = r.ok != 0;
    setup_result_clear(&r);
    return ok;
}

// Why the game folder cannot be booted as it is, or null.
const char* dump_problem(const char* game_dir) {
    char path[kPathMax], id[96];
    snprintf(path, sizeof path, "%s/exefs/main", game_dir);
    if (!setup_is_file(path)) return "the game files are missing";
    // The build id must be read, and its first 32 characters must equal the supported release's. A
    // failed read also counts as another release.
    if (!nso_build_id_hex(path, id, sizeof id) || strncmp(id, kGameBuildIdSupported, 32) != 0)
        return "the game files are of another release";
    snprintf(path, sizeof path, "%s/exefs/main.npdm", game_dir);
    if (!setup_is_file(path)) return "the game files are missing";
    snprintf(path, sizeof path, "%s/romfs", game_dir);
    return setup_is_folder(path) ? nullptr : "the game files are missing";
}

// Why the setup screen must come first, or null: the first rule that applies.
const char* setup_reason(const char* game_dir, bool forced) {
    // First match wins. A nonzero RAVOVE_NO_LAUNCHER turns the screen off even when forced, and a
    // forced run counts only while QUINTREL_REBOOT_AT is unset.
    const char* no_launcher = env_get("RAVOVE_NO_LAUNCHER");
    if (no_launcher && strtol(no_launcher, nullptr, 10) != 0) return nullptr;
    if (forced && !env_get("QUINTREL_REBOOT_AT")) return "asked for";
    if (env_get("RAVOVE_LAUNCHER_AUTO")) return "RAVOVE_LAUNCHER_AUTO is set";
    if (const char* why = dump_problem(game_dir)) return why;
    if (!gamelib_present(game_dir)) return "the game code isn't built";
    // In the development layout the two font rules are skipped, and a missing configuration does
    // not call for the screen.
    bool dev = data_root_is_dev_layout();
    if (!dev && !setup_is_file(kFontFile)) return "the shared fonts are missing";
    if (!dev && setup_fonts_check_needed()) return "the fonts are to be checked again";
    if (setup_tarvo_config_ok()) return nullptr;
    return dev ? nullptr : "there is no usable course-server configuration";
}
}  // namespace

bool setup_game_dump_ok(const char* game_dir) { return dump_problem(game_dir) == nullptr; }

bool setup_fonts_check_needed() {
    launcher_ini_load();
    LauncherIni ini;
    launcher_ini_copy(&ini);
    bool needed = ini.keys[0] && ini.firmware[0] && setup_is_folder(ini.firmware) && setup_is_file(ini.keys) &&
                  !setup_is_file("fonts/.cjk-checked");
    launcher_ini_free(&ini);
    return needed;
}

bool setup_tarvo_config_ok() {
    launcher_ini_load();
    const char* env = env_get("RAVOVE_TARVO_CONFIG");
    // A set, non-empty RAVOVE_TARVO_CONFIG decides alone: when it fails, launcher.ini's path and
    // the default file are not tried.
    if (env && *env) return config_passes(env);
    LauncherIni ini;
    launcher_ini_copy(&ini);
    bool ok = ini.tarvo[0] && config_passes(ini.tarvo);
    launcher_ini_free(&ini);
    // Otherwise, either the launcher.ini path or tarvo-config.json in the current folder is
    // enough.
    return ok || config_passes("tarvo-config.json");
}

bool setup_screen_needed(const char* game_dir, bool forced) {
    const char* why = setup_reason(game_dir, forced);
    if (why) rt_log("[setup] the setup screen is needed: %s\n", why);
    return why != nullptr;
}

void setup_account_lookup() {
    launcher_ini_load();
    LauncherIni ini;
    launcher_ini_copy(&ini);
    const char* env = env_get("RAVOVE_TARVO_CONFIG");
    // The chosen file becomes the configuration in use for the whole process
    // (and the children's RAVOVE_TARVO_CONFIG), without touching the environment.
    if (ini.tarvo[0] && !env) tarvo_config_path_adopt(ini.tarvo);
    launcher_ini_free(&ini);
    if (env_get("RAVOVE_NO_TARVO_LOOKUP")) return;
    // Read after the adoption above, so the lookup uses launcher.ini's file when that file was
    // adopted.
    const char* config = tarvo_config_path();
    if (!setup_is_file(config)) return;
    char tool[kPathMax];
    // Without Python or the lookup script, the lookup is skipped with no log line and the boot
    // goes on.
    if (!setup_is_file(PLAT_PYTHON) ||
        !resource_find("tools/games/qarn/tarvo_identity.py", "games/qarn/tarvo_identity.py", tool, sizeof tool))
        return;
    char out[kPathMax];
    snprintf(out, sizeof out, "%s/tarvo-maker.txt", data_root_path());
    const char* argv[] = {PLAT_PYTHON, "-I", tool, "--config", config, "--out", out, nullptr};
    uint64_t start = plat_now_ns();
    PlatProcess* p = setup_spawn(argv, nullptr);
    if (!p) {
        rt_log("[tarvo] the account lookup did not start\n");
        return;
    }
    // Waits until the absolute deadline start + 25 s. A result of -1 is taken as still running:
    // the tool is killed and the game learns the player by itself.
    int code = plat_child_exit_by(p, start + kLookupLimitNs);
    if (code == -1) {
        plat_kill_child(p);
        rt_log("[tarvo] the account lookup took longer than %d s: the game learns the player by itself\n",
               (int)(kLookupLimitNs / 1000000000ull));
        return;
    }
    // Every other exit code is logged with the elapsed seconds; only 0 counts as the player being
    // known.
    rt_log("[tarvo] account lookup: %s (%.1f s)\n",
           code == 0 ? "the player is known" : "no answer, the game learns the player by itself",
           (double)(plat_now_ns() - start) / 1e9);
}
