// Process start: the log file, the CPU level and the graphics driver check,
// and the program's own path.
#include <cerrno>
#include <cpuid.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "diag/log.h"
#include "platform/env_settings.h"
#include "platform/plat.h"
#include "platform/plat_dialog.h"
#include "platform/plat_input.h"
#include "platform/plat_link.h"
#include "platform/plat_names.h"

extern char** environ;

namespace {
constexpr size_t kPathMax = 4096;

// Names the descriptor of the first start's standard error across a restart.
constexpr const char* kConsoleEnv = "QUINSTREL_LOG_CONSOLE";

struct PlatInitState {
    char log_path[kPathMax];  // empty while the log stays where standard error goes
    int console = -1;         // the standard error we were started with, once the log took its place
};
PlatInitState g_plat_init;

// The console a restarted program was handed (see plat_restart), close-on-exec
// again; -1 on a fresh start. The variable is consumed either way.
int inherited_console() {
    const char* text = env_get(kConsoleEnv);
    int fd = -1;
    if (text) {
        char* end = nullptr;
        long v = strtol(text, &end, 10);
        if (end != text && *end == 0 && v > STDERR_FILENO && v < 65536 && fcntl((int)v, F_GETFD) >= 0) fd = (int)v;
        unsetenv(kConsoleEnv);
    }
    if (fd >= 0) fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
}

// Opens "corvale.log" in folder (which ends in '/'): appends with append,
// else first moves the earlier logs one generation back (three are kept).
int open_log_in(const char* folder, bool append, char* path, size_t size) {
    if ((size_t)snprintf(path, size, "%scorvale.log", folder) >= size) return -1;
    if (!append) {
        static const char* const kGenerations[] = {"corvale.log", "corvale.previous.log",
                                                   "corvale.previous2.log", "corvale.previous3.log"};
        char from[kPathMax], to[kPathMax];
        snprintf(to, sizeof to, "%s%s", folder, kGenerations[3]);
        unlink(to);
        for (int i = 2; i >= 0; i--) {
            snprintf(from, sizeof from, "%s%s", folder, kGenerations[i]);
            snprintf(to, sizeof to, "%s%s", folder, kGenerations[i + 1]);
            rename(from, to);
        }
    }
    return plat_open_own(AT_FDCWD, path, O_APPEND | (append ? 0 : O_TRUNC), 0644);
}

// Creates every missing folder of path (which ends in '/').
void make_folders(char* path) {
    for (char* p = path + 1; *p; p++) {
        if (*p != '/') continue;
        *p = 0;
        mkdir(path, 0755);
        *p = '/';
    }
}

// The log folder under the user's data folder, ending in '/'.
bool user_log_folder(char* out, size_t size) {
    const char* base = env_get(PLAT_USER_DATA_ENV);
    int n;
    if (base && base[0] == '/') {
        n = snprintf(out, size, "%s/rovuzodure/", base);
    } else {
        const char* home = env_get("HOME");
        if (home && home[0] == '/')
            n = snprintf(out, size, "%s/%s/rovuzodure/", home, PLAT_USER_DATA_UNDER_HOME);
        else
            n = snprintf(out, size, "./rovuzodure/");
    }
    if (n < 0 || (size_t)n >= size) return false;
    make_folders(out);
    return true;
}

// Standard error (unbuffered) and standard output into the log file.
void redirect_into(int fd, const char* path) {
    if (isatty(STDERR_FILENO)) {
        // Started from a terminal: say once where the log goes.
        dprintf(STDERR_FILENO, "[platform] log: %s\n", path);
    }
    fflush(stdout);
    fflush(stderr);
    // Fatal lines still reach whoever started us (a terminal or a pipe), also
    // after a restart, whose standard error is already the log.
    int console = g_plat_init.console;
    if (console < 0) console = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    g_plat_init.console = console;
    if (console >= 0) rt_log_console(console);
    dup2(fd, STDERR_FILENO);
    dup2(fd, STDOUT_FILENO);
    close(fd);
    setvbuf(stderr, nullptr, _IONBF, 0);
    snprintf(g_plat_init.log_path, sizeof g_plat_init.log_path, "%s", path);
    setenv("QUINSTREL_LOG_APPEND", "1", 1);
}

void open_log() {
    g_plat_init.console = inherited_console();
    if (g_plat_init.console >= 0) rt_log_console(g_plat_init.console);
    const bool append = env_get("QUINSTREL_LOG_APPEND") != nullptr;
    char folder[kPathMax], path[kPathMax];
    int fd = -1;
    if (plat_log_dir(folder, sizeof folder)) fd = open_log_in(folder, append, path, sizeof path);
    if (fd >= 0) {
        redirect_into(fd, path);
        return;
    }
    if (!user_log_folder(folder, sizeof folder)) return;
    fd = open_log_in(folder, append, path, sizeof path);
    if (fd < 0) return;  // the log stays where standard error goes
    redirect_into(fd, path);
    rt_log("[platform] the program's folder can't be written: this log is %s\n", path);
}

bool cpu_level_ok() {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const unsigned leaf1 = bit_SSE3 | bit_SSSE3 | bit_CMPXCHG16B | bit_SSE4_1 | bit_SSE4_2 | bit_POPCNT;
    if ((c & leaf1) != leaf1) return false;
    if (!__get_cpuid(0x80000001, &a, &b, &c, &d)) return false;
    return (d & bit_LM) && (c & bit_LAHF_LM);
}

[[noreturn]] void no_vulkan_driver() {
    rt_log("FATAL: %s not found: no Vulkan graphics driver\n", PLAT_VULKAN_LOADER);
    char text[2048];
    snprintf(text, sizeof text,
             "corvale needs a graphics driver with Vulkan 1.3, and none was found on this PC (%s is missing).\n"
             "\n"
             "Install the latest driver for your graphics card:\n"
             "    NVIDIA: %s\n"
             "    AMD: %s\n"
             "    Intel: %s\n"
             "\n"
             "%s\n"
             "\n"
             "Open the help page?",
             PLAT_VULKAN_LOADER, PLAT_DRIVER_PAGE_NVIDIA, PLAT_DRIVER_PAGE_AMD, PLAT_DRIVER_PAGE_INTEL,
             PLAT_DRIVER_ADVICE);
    if (plat_message_box_yes_no("corvale", text)) {
        const char* host = PLAT_VULKAN_HELP_HOST;
        plat_open_link(PLAT_VULKAN_HELP_PAGE, &host, 1);
    }
    exit(1);
}
}  // namespace

bool plat_exe_path(char* buf, size_t size) {
    char tmp[kPathMax];
    ssize_t n = readlink("/proc/self/exe", tmp, sizeof tmp);
    if (n <= 0 || (size_t)n >= sizeof tmp || (size_t)n >= size) return false;
    memcpy(buf, tmp, (size_t)n);
    buf[n] = 0;
    return true;
}

int plat_console_fd() { return g_plat_init.console; }

bool plat_log_dir(char* out, size_t size) {
    char exe[kPathMax];
    if (!plat_exe_path(exe, sizeof exe)) return false;
    // The folder above the program's folder, with its trailing '/'.
    char* slash = strrchr(exe, '/');
    if (slash) *slash = 0;  // exe is now the program's folder
    slash = strrchr(exe, '/');
    int n;
    if (slash) {
        slash[1] = 0;
        n = snprintf(out, size, "%scorvale_log/", exe);
    } else {
        n = snprintf(out, size, "./corvale_log/");
    }
    if (n < 0 || (size_t)n >= size) return false;
    mkdir(out, 0755);
    return true;
}

const char* plat_log_path() {
    return g_plat_init.log_path;
}

void plat_init(int (*vulkan_probe)()) {
    open_log();
    if (!cpu_level_ok()) {
        const char* text =
            "corvale needs a CPU with x86-64-v2 (Intel Nehalem / 2008 or newer, AMD Bulldozer or newer). "
            "AVX2 (Haswell / Zen or newer) is used when available, but not required.";
        rt_log("FATAL: %s\n", text);
        plat_message_box("corvale", text);
        exit(1);
    }
    if (vulkan_probe && !vulkan_probe()) no_vulkan_driver();
    plat_input_hints();
    // Fine-grained timers for every thread started from here on.
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
}
