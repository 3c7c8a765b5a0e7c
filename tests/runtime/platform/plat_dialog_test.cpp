#include <cstdlib>
#include <gtest/gtest.h>

#include <string>

#include "platform/plat_dialog.h"
#include "support/test_output.h"
#include "support/xvfb.h"

namespace {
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
    EXPECT_EQ(x_windows_titled(x.display, "corvale"), 0);
}
