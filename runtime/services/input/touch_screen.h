// The console's 1280 x 720 touch screen: up to 16 touches from fingers, the
// left mouse button and scripted taps, mapped from window positions through
// the rectangle where the game image was last presented, and handed to the
// game's touch-screen reads. A quick two-finger tap becomes a short press of
// L and R on player 1's controller.
#pragma once

#include <cstdint>

struct PlatEvent;

constexpr uint64_t TOUCH_ID_MOUSE = 0x4D4F555345ull;
constexpr uint64_t TOUCH_ID_SCRIPTED = 0x54455354ull;

// The game image's rectangle inside the window and the window's size, in
// window pixels; once per presented frame.
void touch_set_viewport(double x, double y, double w, double h, double window_w, double window_h);
bool touch_handle_event(const PlatEvent& event);
// action 0 down, 1 move, 2 up; positions as fractions of the window.
void touch_update(uint64_t id, double fx, double fy, int action);
// A scripted touch at console screen coordinates.
void touch_test(int x, int y, bool down);
// 0xC0 (L and R) while the two-finger-tap pulse lasts, taking one step of it.
uint64_t touch_lr_pulse();
// Fills the game's TouchScreenState with room for n touches (1, 5 or 16).
void touch_fill_state(void* state, int n);
