#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/plat_dialog.h"
#include "support/test_files.h"
#include "support/test_output.h"
#include "support/xvfb.h"

namespace {
// A box's process with a child of its own, in place of the box: with
// PLAT_DIALOG_TEST_HELPER_PID naming a file, a copy started in the box-only
// mode starts a helper that lives for 30 s, writes the helper's pid there
// and waits to be killed. Runs before every initialiser, so ahead of
// the box-only mode's own.
void box_with_a_helper(int argc, char** argv, char** envp) {
    static const char kName[] = "PLAT_DIALOG_TEST_HELPER_PID=";
    const char* pid_file = nullptr;  // from envp: the C library's environment is not set up yet
    for (char** e = envp; *e && !pid_file; e++)
        if (strncmp(*e, kName, sizeof kName - 1) == 0) pid_file = *e + sizeof kName - 1;
    if (argc != 4 || strcmp(argv[1], "--corvale-message-box") != 0 || !pid_file) return;
    pid_t helper = fork();
    if (helper == 0) {
        sleep(30);
        _exit(0);
    }
    int fd = open(pid_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
        std::string text = std::to_string(helper);
        (void)!write(fd, text.data(), text.size());
        close(fd);
    }
    for (;;) pause();
}
__attribute__((section(".preinit_array"), used)) void (*const g_box_with_a_helper)(int, char**, char**) =
    box_with_a_helper;

struct EnvCase {
    const char* ci;
    const char* display;
    const char* wayland;
    const char* video_driver;
    bool available;
};

void set_or_unset(const char* name, const char* value) {
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}
}  // namespace

TEST(PlatDialog, ShownOnlyWithADisplayAndOutsideCi) {
    const EnvCase cases[] = {
        {nullptr, ":99", nullptr, nullptr, true},
        {nullptr, nullptr, "wayland-0", nullptr, true},
        {nullptr, nullptr, nullptr, nullptr, false},
        {nullptr, "", "", nullptr, false},
        {"1", ":99", nullptr, nullptr, false},
        {"true", nullptr, "wayland-0", nullptr, false},
        {nullptr, ":99", nullptr, "dummy", false},
        {nullptr, ":99", nullptr, "x11", true},
    };
    for (const EnvCase& c : cases) {
        set_or_unset("CI", c.ci);
        set_or_unset("DISPLAY", c.display);
        set_or_unset("WAYLAND_DISPLAY", c.wayland);
        set_or_unset("SDL_VIDEODRIVER", c.video_driver);
        EXPECT_EQ(plat_dialogs_available(), c.available)
            << "CI=" << (c.ci ? c.ci : "-") << " DISPLAY=" << (c.display ? c.display : "-")
            << " WAYLAND_DISPLAY=" << (c.wayland ? c.wayland : "-");
    }
}

TEST(PlatDialog, HeadlessBoxesReturnWithoutBlocking) {
    setenv("CI", "1", 1);
    setenv("DISPLAY", ":99", 1);
    EXPECT_FALSE(plat_message_box("corvale", "text"));
    EXPECT_FALSE(plat_message_box_info("corvale", "text"));
    EXPECT_FALSE(plat_message_box_yes_no("corvale", "text?"));
}

// The box of a fatal path comes from a process of its own; when nobody closes
// it, the wait ends after its time and the box goes with its process.
TEST(PlatDialog, ABoxApartNobodyClosesGoesAfterItsTime) {
    Xvfb x;
    ASSERT_FALSE(x.display.empty());
    unsetenv("CI");
    unsetenv("SDL_VIDEODRIVER");
    setenv("DISPLAY", x.display.c_str(), 1);
    bool closed = true;
    std::string err = stderr_of([&] { closed = plat_message_box_apart("corvale", "text", 2000000000ull); });
    EXPECT_FALSE(closed);
    EXPECT_NE(err.find("[platform] message box not closed within 2 s: closed\n"), std::string::npos) << err;
    // The window goes once the X server has seen the killed processes'
    // connections close, which a loaded machine may take a moment over.
    int windows = 1;
    for (int i = 0; i < 500 && windows != 0; i++) {
        windows = x_windows_titled(x.display, "corvale");
        if (windows != 0) usleep(20000);
    }
    EXPECT_EQ(windows, 0);
}

// The box's process goes with its whole process group: a child it started
// (a helper of the window system) does not outlive the wait. This process
// takes the orphans in, so the helper's end is seen here.
TEST(PlatDialog, ABoxApartGoesWithItsProcessGroup) {
    TempDir dir;
    const std::string pid_file = dir.path + "/helper.pid";
    unsetenv("CI");
    unsetenv("SDL_VIDEODRIVER");
    setenv("DISPLAY", ":0", 1);  // the copy never reaches the window system
    setenv("PLAT_DIALOG_TEST_HELPER_PID", pid_file.c_str(), 1);
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    bool closed = true;
    std::string err = stderr_of([&] { closed = plat_message_box_apart("corvale", "text", 10000000000ull); });
    unsetenv("PLAT_DIALOG_TEST_HELPER_PID");
    EXPECT_FALSE(closed);
    EXPECT_NE(err.find("[platform] message box not closed within 10 s: closed\n"), std::string::npos) << err;
    pid_t helper = 0;
    std::ifstream(pid_file) >> helper;
    ASSERT_GT(helper, 0);
    int status = 0;
    ASSERT_EQ(waitpid(helper, &status, 0), helper);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
}

// Only a copy started with the box-only mode's own first argument shows a
// box: the program started with three other arguments runs as it is.
TEST(PlatDialog, ThreeOtherArgumentsRunTheProgram) {
    setenv("CI", "1", 1);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        execl("/proc/self/exe", "/proc/self/exe", "--gtest_filter=PlatDialog.HeadlessBoxesReturnWithoutBlocking",
              "--gtest_color=no", "--gtest_brief=1", (char*)nullptr);
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, (size_t)n);
    close(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << text;
    EXPECT_NE(text.find("[  PASSED  ] 1 test"), std::string::npos) << text;
}
