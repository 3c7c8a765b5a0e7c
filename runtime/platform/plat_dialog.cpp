#include "platform/plat_dialog.h"

#include <SDL2/SDL.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/wait.h>
#include <unistd.h>

#include "diag/log.h"
#include "platform/env_settings.h"
#include "platform/plat.h"

namespace {
// The first argument of a copy started by plat_message_box_apart.
constexpr char kBoxApart[] = "--corvale-message-box";
}  // namespace

bool plat_dialogs_available() {
    const char* ci = env_get("CI");
    if (ci && *ci) return false;
    const char* driver = env_get("SDL_VIDEODRIVER");
    if (driver && (strcmp(driver, "dummy") == 0 || strcmp(driver, "offscreen") == 0)) return false;
    const char* x11 = env_get("DISPLAY");
    const char* wayland = env_get("WAYLAND_DISPLAY");
    return (x11 && *x11) || (wayland && *wayland);
}

static bool show_simple(Uint32 flags, const char* title, const char* text) {
    if (!plat_dialogs_available()) return false;
    if (SDL_ShowSimpleMessageBox(flags, title, text, nullptr) != 0) {
        rt_log("[platform] message box failed: %s\n", SDL_GetError());
        return false;
    }
    return true;
}

// A copy of the program started by plat_message_box_apart shows its box and
// ends before anything else of the program runs (this runs ahead of every
// initialiser of default priority).
__attribute__((constructor(101))) static void message_box_apart_child(int argc, char** argv, char**) {
    if (argc != 4 || strcmp(argv[1], kBoxApart) != 0) return;
    // The box's process group (the box process leads it) ends with the
    // program that started the box, however that ended: SDL's X11 box shows
    // its window from a process it forks, which the parent-death signal
    // alone would leave on the screen.
    plat_group_dies_with_parent();
    _exit(show_simple(SDL_MESSAGEBOX_ERROR, argv[2], argv[3]) ? 0 : 1);
}

bool plat_message_box_apart(const char* title, const char* text, uint64_t wait_ns) {
    if (!plat_dialogs_available()) return false;
    const char* argv[] = {"/proc/self/exe", kBoxApart, title, text, nullptr};
    pid_t pid = plat_spawn_unlocked(argv);
    if (pid < 0) {
        rt_log("[platform] message box failed: its process did not start\n");
        return false;
    }
    // Only system calls from here on: this may run in a fault handler.
    const uint64_t deadline = plat_now_ns() + wait_ns;
    for (;;) {
        int status = 0;
        pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (got < 0 && errno != EINTR) return false;
        if (plat_now_ns() >= deadline) break;
        struct timespec gap = {0, 20000000};
        nanosleep(&gap, nullptr);
    }
    rt_log("[platform] message box not closed within %llu s: closed\n", (unsigned long long)(wait_ns / 1000000000ull));
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return false;
}

bool plat_message_box(const char* title, const char* text) {
    return show_simple(SDL_MESSAGEBOX_ERROR, title, text);
}

bool plat_message_box_info(const char* title, const char* text) {
    return show_simple(SDL_MESSAGEBOX_INFORMATION, title, text);
}

bool plat_message_box_yes_no(const char* title, const char* text) {
    if (!plat_dialogs_available()) return false;
    SDL_MessageBoxButtonData buttons[2] = {
        {SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT, 0, "No"},
        {SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT, 1, "Yes"},
    };
    SDL_MessageBoxData box{};
    box.flags = SDL_MESSAGEBOX_ERROR;
    box.title = title;
    box.message = text;
    box.numbuttons = 2;
    box.buttons = buttons;
    int chosen = 0;
    if (SDL_ShowMessageBox(&box, &chosen) != 0) {
        rt_log("[platform] message box failed: %s\n", SDL_GetError());
        return false;
    }
    return chosen == 1;
}
