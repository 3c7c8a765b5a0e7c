// The boot loop: each pass boots the game from nothing and hands the main
// thread to the renderer's event loop until a reboot is requested; a reboot
// stops the guest threads, lets every component forget the boot through its
// reset hook, empties guest memory and begins the next pass. When a clean
// reboot is impossible the program starts itself again instead.
#pragma once

#include <cstdint>

#include "game/boot_state.h"  // the reboot kinds; what the rooms below read of the boot lives there

// Runs boot passes until the process exits. argc/argv are kept for a restart.
[[noreturn]] void boot_loop_run(int argc, char** argv, const char* game_dir, bool setup);

// Creates "clean-rebuild.flag" in the data folder and asks for a reboot to the
// start screen; the reboot then becomes a restart of the program, whose
// start-up deletes the compiled game code.
void clean_rebuild_request();

// The game-code builder's progress callback: logs every 5 percent.
void gamebuild_progress_log(float fraction, const char* text);

// Polled while guest threads stop: drains window events; a quit ends the process.
void reboot_wait_poll();

// The main thread's priority and stack size from the game's program metadata
// file: priority 44 and stack 0x100000 unless its first 128 bytes can be read
// and start with "META".
struct MainThreadParams {
    int32_t priority;
    uint32_t stack_size;
};
MainThreadParams npdm_main_thread_params(const char* npdm_path);

// The game's title id: the program id of the access-control part ("ACI0") of
// the program metadata file when it holds one, else $QUINTREL_TITLE_ID (hex),
// else 0.
uint64_t npdm_title_id(const char* npdm_path);

// The argument list of a restart: the program's full path (else argv[0]),
// then argv[1..] without "--setup" and "--play" (at most 59), then null.
// out must hold 61 entries; path_buf holds the program path.
constexpr int RESTART_ARGS_MAX = 59;
void restart_args_build(int argc, char** argv, const char** out, char* path_buf, unsigned path_size);
