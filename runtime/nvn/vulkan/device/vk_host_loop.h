// The renderer's side of the process: the exit handler, the once-only report
// of a lost device and the display's refresh rate. The host main loop and the
// reboot steps are in nvn/vulkan/vk_boot.h.
#pragma once

#include <SDL2/SDL.h>

#include <cstdint>

struct PlatEvent;

// Registers the exit handler once: at exit it waits until the present thread
// is done with its frame and the GPU is idle, saves the pipeline cache, kills
// the child process groups and ends the process with the exit's own status
// (no later handler runs). From a thread that holds the queue or present
// mutex it skips the GPU steps.
void vk_exit_register();
// Before a fatal stop on VK_ERROR_DEVICE_LOST: logs the driver's fault
// information, once per process, when VK_EXT_device_fault is enabled.
void vk_report_device_fault();
// QUINTREL_FORCE_DISPLAY_HZ when above 0; else the refresh rate of the
// display showing the window; 0 without a window or mode.
float vk_display_hz(SDL_Window* window);
// The menu's part of the main loop, registered by the menu's drawing room:
// filter sees every window event the input layer's block lets through (true:
// the menu took it, the input layer does not see it); sync runs once per pass
// with the window's id. Null: nothing.
void vk_host_loop_menu_hooks(bool (*filter)(const PlatEvent& event), void (*sync)(uint32_t window_id));
