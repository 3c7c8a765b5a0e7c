/*
 * Runs before and at the start of main. guest_space_reserve claims the guest address range, or
 * starts the program again and counts the attempts in QUINTREL_REEXEC. runtime_main then sets up
 * the platform, reads the command line, moves into the data folder, loads the test environment,
 * performs a pending clean rebuild, installs the menu and background checks, and hands over to
 * boot_loop_run, which never returns. The order matters: the game folder is made absolute before
 * data_root_init changes the current folder, and the flag and test-environment files are then
 * found in the data folder.
 */
#include "boot/startup.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "boot/boot_loop.h"
#include "cpu/guest_context.h"
#include "config/data_root.h"
#include "loader/game_library.h"
#include "menu/ui/menu_pages.h"
#include "menu/ui/menu_ui.h"
#include "diag/log.h"
#include "automation/intro_skip.h"
#include "kernel/kernel.h"
#include "mods/update_check.h"
#include "nvn/vulkan/vk_loader.h"
#include "platform/env_settings.h"
#include "platform/plat.h"
#include "setup/setup_runner.h"

namespace {
// tries counts the restarts already made. Values 0 to 19 restart again, so there are at most 20
// restarts; a process that sees 20 exits.
constexpr long kReexecLimit = 19;  // restarts in a row before giving up
constexpr size_t kEnvLineMax = 1024;
}  // namespace

const char* const kCleanRebuildItems[CLEAN_REBUILD_ITEM_COUNT] = {GAMELIB_ID_NAME, GAMELIB_NAME, ".objcache",
                                                                   ".gamebuild"};

void guest_space_reserve() {
    if (plat_reserve_guest(GUEST_RANGE_START, GUEST_RANGE_END)) return;
    // Something loaded into this process (a preloaded library, the loader's
    // own placement) holds part of the range; a new process usually lands
    // elsewhere, so start again a limited number of times.
    const char* env = env_get("QUINTREL_REEXEC");
    // A non-numeric value counts as 0, and a negative one is clamped to 0.
    long tries = env ? strtol(env, nullptr, 10) : 0;
    if (tries < 0) tries = 0;
    if (tries > kReexecLimit) {
        fprintf(stderr, "FATAL: guest address range %llx-%llx is not free\n", (unsigned long long)GUEST_RANGE_START,
                (unsigned long long)GUEST_RANGE_END);
        exit(1);
    }
    char next[24];
    snprintf(next, sizeof next, "%ld", tries + 1);
    setenv("QUINTREL_REEXEC", next, 1);
    // The lines after this run only when plat_restart came back.
    plat_restart(nullptr);
    perror("re-exec");
    exit(1);
}

void startup_parse_args(int argc, char** argv, StartupArgs* out) {
    snprintf(out->game_dir, sizeof out->game_dir, "extracted");
    out->setup = false;
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        if (strcmp(a, "--play") == 0) continue;
        if (strcmp(a, "--setup") == 0) {
            out->setup = true;
            continue;
        }
        if (a[0] == '-') continue;
        char real[PATH_MAX];
        struct stat st;
        // An existing path is made absolute while the current folder is still the start folder.
        // Otherwise, or when the result would not fit, the argument is kept as given.
        if (stat(a, &st) == 0 && realpath(a, real) && strlen(real) < sizeof out->game_dir)
            snprintf(out->game_dir, sizeof out->game_dir, "%s", real);
        else
            snprintf(out->game_dir, sizeof out->game_dir, "%s", a);
    }
}

int startup_test_env_load(const char* path) {
    int fd = plat_open_regular(AT_FDCWD, path, O_RDONLY);
    FILE* f = fd >= 0 ? fdopen(fd, "r") : nullptr;
    if (!f) {
        if (fd >= 0) close(fd);
        return 0;
    }
    int set = 0;
    char line[kEnvLineMax];
    while (fgets(line, sizeof line, f)) {
        size_t len = strlen(line);
        bool whole = len > 0 && line[len - 1] == '\n';
        line[strcspn(line, "\r\n")] = 0;
        // Example: a 1500-byte line is handled as its first 1023 bytes, and the rest up to its
        // newline is read and dropped.
        if (!whole && !feof(f)) {
            // A line longer than the buffer: the rest of it is not a line of its own.
            int c;
            while ((c = fgetc(f)) != EOF && c != '\n') {}
        }
        char* eq = strchr(line, '=');
        // An empty name (eq == line) is skipped as well as comments and lines without "=".
        if (line[0] == '#' || !eq || eq == line) continue;
        *eq = 0;
        if (setenv(line, eq + 1, 1) == 0) {
            fprintf(stderr, "[main] recomp-test.env: %s set\n", line);
            set++;
        }
    }
    fclose(f);
    return set;
}

bool startup_clean_rebuild_pending(const char* game_dir) {
    struct stat st;
    if (lstat("clean-rebuild.flag", &st) != 0) return false;
    unlink("clean-rebuild.flag");
    bool all = true;
    // all stays on the right of &&, so every item is tried even after one fails.
    for (const char* item : kCleanRebuildItems) all = game_file_delete(game_dir, item) && all;
    rt_log("[rebuild] the compiled game code and its build cache %s: the setup screen builds it again\n",
           all ? "were deleted" : "could not all be deleted");
    // True whenever the flag existed, even when some deletions failed; the log line tells which.
    return true;
}

int runtime_main(int argc, char** argv) {
    plat_init(vk_loader_probe);
    // Unbuffered, so lines written to standard error appear at once.
    setvbuf(stderr, nullptr, _IONBF, 0);

    StartupArgs args;
    startup_parse_args(argc, argv, &args);
    data_root_init();
    debug_switch_folder_set(data_root_path());
    startup_test_env_load("ravove-test.env");
    startup_clean_rebuild_pending(args.game_dir);
    const char* log_path = plat_log_path();
    rt_log_terminal("corvale: running %s, log in %s\n", args.game_dir,
                 log_path && log_path[0] ? log_path : "standard error");
    menu_ui_install();
    char missing[4096];
    setup_builder_missing_text(missing, sizeof missing);
    menu_rebuild_register(missing, clean_rebuild_request);
    update_check_start();
    skipsel_start();
    boot_loop_run(argc, argv, args.game_dir, args.setup);
}
