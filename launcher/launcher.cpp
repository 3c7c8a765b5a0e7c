// corvale-launcher: the program the player starts. It sits next to the
// folder corvale_data, starts corvale_data/corvale-runtime there with the
// launcher's own arguments (an argument vector, passed on unchanged), hands
// on SIGINT, SIGTERM and SIGHUP, waits and ends with the runtime's exit code
// (128 + the signal number when a signal ended it). Nothing of the runtime is
// linked in; SDL is opened only to show an error box.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

constexpr size_t kPathMax = 4096;
constexpr const char* kDataFolder = "corvale_data";
constexpr const char* kRuntime = "corvale-runtime";
constexpr const char* kTextMissing =
    "The \"corvale_data\" folder next to this program is missing.\n\nKeep this program and its \"corvale_data\" "
    "folder together.";
constexpr const char* kTextNoStart = "corvale could not start.";

volatile sig_atomic_t g_child = 0;

void forward(int sig) {
    pid_t child = g_child;
    if (child > 0) kill(child, sig);
}

// The text on standard error, and in SDL's error box when there is a display
// and the run is not a CI run (a box would block it).
void show_error(const char* text) {
    fprintf(stderr, "corvale: %s\n", text);
    const char* ci = getenv("CI");
    const char* display = getenv("DISPLAY");
    const char* wayland = getenv("WAYLAND_DISPLAY");
    if ((ci && *ci) || !((display && *display) || (wayland && *wayland))) return;
    void* sdl = dlopen("libSDL2-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!sdl) return;
    using ShowFn = int (*)(unsigned flags, const char* title, const char* message, void* window);
    auto show = (ShowFn)dlsym(sdl, "SDL_ShowSimpleMessageBox");
    const unsigned kError = 0x10;  // SDL_MESSAGEBOX_ERROR
    if (show) show(kError, "corvale", text, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    // Its own file, links resolved: a link to the launcher finds the data
    // folder next to the real one.
    char self[kPathMax];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0 || (size_t)n >= sizeof self - 1) return 1;
    self[n] = 0;
    char* slash = strrchr(self, '/');
    if (!slash) return 1;
    slash[1] = 0;
    char data[kPathMax], program[kPathMax];
    if (snprintf(data, sizeof data, "%s%s", self, kDataFolder) >= (int)sizeof data ||
        snprintf(program, sizeof program, "%s/%s", data, kRuntime) >= (int)sizeof program)
        return 1;
    struct stat st;
    if (stat(program, &st) != 0 || !S_ISREG(st.st_mode)) {
        show_error(kTextMissing);
        return 1;
    }

    // The runtime gets the launcher's arguments as they are, behind its own path.
    char** child_argv = (char**)calloc((size_t)argc + 1, sizeof *child_argv);
    if (!child_argv) return 1;
    child_argv[0] = program;
    for (int i = 1; i < argc; i++) child_argv[i] = argv[i];

    // The forwarded signals wait until the child's id is known; the child
    // starts with them unblocked and at their default action.
    const int forwarded[] = {SIGINT, SIGTERM, SIGHUP};
    sigset_t block, old;
    sigemptyset(&block);
    for (int sig : forwarded) sigaddset(&block, sig);
    sigprocmask(SIG_BLOCK, &block, &old);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = forward;
    sigemptyset(&sa.sa_mask);
    for (int sig : forwarded) sigaction(sig, &sa, nullptr);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setsigmask(&attr, &old);
    posix_spawnattr_setsigdefault(&attr, &block);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, data);
    pid_t pid = 0;
    int e = posix_spawn(&pid, program, &actions, &attr, child_argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (e != 0) {
        sigprocmask(SIG_SETMASK, &old, nullptr);
        fprintf(stderr, "corvale: cannot start %s: %s\n", program, strerror(e));
        show_error(kTextNoStart);
        return 1;
    }
    g_child = pid;
    sigprocmask(SIG_SETMASK, &old, nullptr);

    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return 1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}
