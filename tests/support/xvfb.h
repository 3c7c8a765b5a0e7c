// An X server of the test's own (Xvfb on a display number it picks itself,
// told through -displayfd), for tests that need a real window: CI has no
// display. The server ends with the object.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include <string>

struct Xvfb {
    std::string display;  // ":<n>"; empty (and a failed test) when it did not start
    pid_t pid = -1;
    Xvfb();
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;
};

// Asks the top-level window titled title on the display to close, as a
// window manager does when the player clicks its close button (the
// WM_DELETE_WINDOW protocol message). False when there is no such window yet.
bool x_window_close(const std::string& display, const char* title);
// The same for every top-level window titled title; answers how many were asked.
int x_windows_close(const std::string& display, const char* title);
// How many top-level windows are titled title.
int x_windows_titled(const std::string& display, const char* title);
// A click of the left mouse button at x, y of the window titled title, sent
// to it as the X server would (a motion, a press and a release). False when
// there is no such window.
bool x_window_click(const std::string& display, const char* title, int x, int y);
// The size of the first icon of the top-level window titled title
// (_NET_WM_ICON); false when there is no such window or it has no icon.
bool x_window_icon(const std::string& display, const char* title, uint32_t* width, uint32_t* height);

struct SDL_Window;
// Takes the window system's lock of the X display of SDL's window and keeps
// it (as a thread stopped inside a window-system call does). False when the
// window is not on X.
bool x_hold_window_display(SDL_Window* window);

// The environment of a graphics test: lavapipe as the only driver (with two
// rasterizer threads), the validation layer on, message boxes off. Entries
// are "NAME=value".
const char* const* gpu_test_env_entries();
// Sets those entries in this process's environment, with DISPLAY when given
// (removed otherwise) and SDL's video driver left to SDL.
void gpu_test_env_apply(const std::string& display);
