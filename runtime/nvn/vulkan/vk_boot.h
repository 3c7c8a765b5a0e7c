// What the boot loop asks of the renderer: the main thread's event loop, the
// reboot teardown steps, and the number of presented frames.
#pragma once

#include <cstdint>

// Before the game's main thread starts: from then on an exit (through
// plat_exit) that comes before the renderer's start cancels it, and one that
// comes during the start waits for its end (at most 10 s). The exit handler
// writes "corvale: <n> frames presented, exit status <s>" on the terminal.
void vk_start_guard();
// Runs on the main thread after the game's main thread started: makes the
// window and device on its first call, then takes window events until a
// reboot is requested and returns its kind (1 boot again, 2 start screen).
// Closing the window logs "window closed" and ends the process with 0.
// Without a display it paces itself at 16 ms and counts each pass as a
// presented frame until the game presents frames of its own.
int32_t vk_main_loop();
// First step of the reboot teardown: one black frame in place of the last picture.
void vk_present_blank();
// Waits for the present thread and the device and forgets what the game
// presented; runs before guest memory is emptied.
void vk_reboot_release();
// After the kernel reset and the emptying of guest memory.
void vk_after_guest_reset();
// Game frames presented so far; never reset, also not at a reboot.
uint64_t vk_frame_number();
