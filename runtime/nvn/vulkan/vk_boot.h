// What the boot loop asks of the renderer: the main thread's event loop, the
// reboot teardown steps, and the number of presented frames.
#pragma once

#include <cstdint>

// Runs on the main thread after the game's main thread started; returns the
// pending reboot kind (1 boot again, 2 start screen) once a reboot is requested.
int32_t vk_main_loop();
// First step of the reboot teardown: one empty frame in place of the last picture.
void vk_present_blank();
// Waits for the device and releases what the renderer made for this boot;
// runs before guest memory is emptied.
void vk_reboot_release();
// After the kernel reset and the emptying of guest memory.
void vk_after_guest_reset();
// Game frames presented so far; never reset, also not at a reboot.
uint64_t vk_frame_number();
