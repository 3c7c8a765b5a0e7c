#include "xvfb.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>


namespace {
constexpr int kStartWaitMs = 20000;
constexpr const char* kGpuEnv[] = {
    "VK_ICD_FILENAMES=/usr/share/vulkan/icd.d/lvp_icd.x86_64.json",
    "QUINTREL_VK_VALIDATION=1",
    "LP_NUM_THREADS=2",  // lavapipe's rasterizer threads: parallel tests share the cores
    "CI=1",
    nullptr,
};
}  // namespace

Xvfb::Xvfb() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return;
    }
    pid = fork();
    if (pid == 0) {
        // The server goes with the test even when the test never reaches its end.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        int fd = dup(fds[1]);  // without close-on-exec, for the server
        int devnull = open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            dup2(devnull, 0);
            dup2(devnull, 1);
            dup2(devnull, 2);
        }
        std::string fd_text = std::to_string(fd);
        execlp("Xvfb", "Xvfb", "-displayfd", fd_text.c_str(), "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
               "-noreset", (char*)nullptr);
        _exit(127);
    }
    close(fds[1]);
    std::string got;
    for (int waited = 0; pid > 0 && waited < kStartWaitMs && got.find('\n') == std::string::npos;) {
        struct pollfd p = {fds[0], POLLIN, 0};
        int n = poll(&p, 1, 100);
        waited += 100;
        if (n <= 0) continue;
        char buf[32];
        ssize_t r = read(fds[0], buf, sizeof buf);
        if (r <= 0) break;
        got.append(buf, (size_t)r);
    }
    close(fds[0]);
    size_t nl = got.find('\n');
    if (nl == std::string::npos || nl == 0) {
        ADD_FAILURE() << "Xvfb did not start (is the xvfb package installed?)";
        return;
    }
    display = ":" + got.substr(0, nl);
}

Xvfb::~Xvfb() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

const char* const* gpu_test_env_entries() { return kGpuEnv; }

void gpu_test_env_apply(const std::string& display) {
    for (const char* const* e = kGpuEnv; *e; e++) putenv(const_cast<char*>(*e));
    unsetenv("SDL_VIDEODRIVER");
    if (display.empty())
        unsetenv("DISPLAY");
    else
        setenv("DISPLAY", display.c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
}

// Under ThreadSanitizer: what the software Vulkan driver and the X client
// libraries do with their own locks and threads is not this program's to
// check (they are not instrumented, and their internal hand-offs look like
// races and misordered locks from outside).
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libvulkan_lvp.so\n"
           "called_from_lib:libxcb.so.1\n"
           "called_from_lib:libX11.so.6\n"
           "called_from_lib:libXext.so.6\n"
           "mutex:libX\n"
           "deadlock:libX\n"
           "deadlock:libxcb\n";
}
