// The NVN device: how the game finds the host NVN functions by name
// (nvnBootstrapLoader, nvnDeviceGetProcAddress), the device integers, the
// texture handle packing and the two device modes the renderer reads.
#pragma once

#include <cstdint>

constexpr uint32_t NVN_DEVICE_INFO_COUNT = 65;

// The window origin mode (0 lower left, 1 upper left) and the depth mode the
// game set; both 0 at start and after every reboot.
uint32_t nvn_window_origin_mode();
uint32_t nvn_depth_mode();

// Reset hook: both modes back to 0.
void nvn_device_modes_reset();

// A GPU timestamp of a counter report (the GPU's 614.4 MHz ticks, as the
// renderer writes them) in nanoseconds: floor(ticks x 625 / 384) from the
// 128-bit product, modulo 2^64.
uint64_t nvn_ticks_to_ns(uint64_t ticks);
