// Process start-up: the guest range secured before main, and main's one-time
// steps (platform, command line, data folder, test environment, a pending
// clean rebuild, the release check) before it hands over to the boot loop.
#pragma once

#include <cstddef>

// Static initialiser step: reserves the guest range. When something else holds
// it, the program starts itself again (at most 20 times in a row, counted in
// QUINTREL_REEXEC); past that, or when the restart fails, it prints why to
// standard error and exits with code 1.
void guest_space_reserve();

// The program's main: runs the one-time steps, then the boot loop for ever.
int runtime_main(int argc, char** argv);

// The command line as main reads it.
constexpr size_t STARTUP_PATH_MAX = 4096;
struct StartupArgs {
    char game_dir[STARTUP_PATH_MAX];  // absolute when it named something that exists
    bool setup;                       // --setup was given
};
// "--play" and other arguments starting with "-" are skipped, "--setup" sets
// the flag, every other argument names the game folder (a later one replaces
// an earlier one); the default folder is "extracted".
void startup_parse_args(int argc, char** argv, StartupArgs* out);

// Reads the test environment file (when it can be opened): "NAME=value" lines
// set NAME; lines starting with "#" or "=", or without "=", are skipped.
// Returns the number of variables set.
int startup_test_env_load(const char* path);

// The items of the game folder a clean rebuild deletes, in order.
constexpr int CLEAN_REBUILD_ITEM_COUNT = 4;
extern const char* const kCleanRebuildItems[CLEAN_REBUILD_ITEM_COUNT];
// When "clean-rebuild.flag" exists in the data folder (the current folder):
// deletes it, then the compiled game code and its build cache in the game
// folder, and logs the outcome. False when there was no flag.
bool startup_clean_rebuild_pending(const char* game_dir);
