// A stand-in for the desktop's file dialog in tests of the file pick.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "test_files.h"

// A stand-in zenity on PATH: it writes its arguments to "args", noise to its
// error output, "answer" to its output and ends with the code in "code"; when
// "gate" is a FIFO it first waits for a line from it.
struct FakeZenity {
    TempDir dir;
    std::string saved_path = getenv("PATH") ? getenv("PATH") : "";
    FakeZenity() {
        std::string d = dir.path;
        write_file(dir / "bin/zenity", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + d +
                                           "/args'\necho 'Gtk-WARNING **: no theme' >&2\n"
                                           "[ -p '" + d + "/gate' ] && read line < '" + d + "/gate'\n"
                                           "cat '" + d + "/answer'\nexit \"$(cat '" + d + "/code')\"\n");
        chmod((dir / "bin/zenity").c_str(), 0755);
        setenv("PATH", (d + "/bin:/usr/bin:/bin").c_str(), 1);
        unsetenv("CI");
        setenv("DISPLAY", ":0", 1);
        unsetenv("SDL_VIDEODRIVER");
    }
    ~FakeZenity() { setenv("PATH", saved_path.c_str(), 1); }
    void answer(const std::string& text, int code) {
        write_file(dir / "answer", text);
        write_file(dir / "code", std::to_string(code));
    }
};
