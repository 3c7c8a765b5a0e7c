// What the setup screen decides without drawing: readiness and its line, the
// progress line, the copied error details, the automatic run's value, the
// files found where other programs keep them, a dialog's start folder and the
// trim of a typed path. Files live in a temporary data folder.
#include "setup/setup_screen_logic.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "menu/ui/menu_overlay.h"
#include "platform/plat.h"
#include "setup/launcher_ini.h"
#include "support/test_files.h"

namespace {

// The current folder is a fresh temporary one while the object lives.
struct InTemp {
    TempDir tmp;
    InTemp() {
        EXPECT_EQ(chdir(tmp.path.c_str()), 0);
        launcher_ini_load();
    }
    ~InTemp() {
        if (chdir("/") != 0) ADD_FAILURE();
    }
};

std::string load_keys() {
    launcher_ini_load();
    LauncherIni ini;
    launcher_ini_copy(&ini);
    std::string keys = ini.keys;
    launcher_ini_free(&ini);
    return keys;
}

LauncherIni ini_now() {
    LauncherIni ini;
    launcher_ini_copy(&ini);
    return ini;
}

TEST(SetupScreenLogic, ReadinessAndItsLine) {
    struct Case {
        const char* name;
        SetupReadiness r;
        bool can_start;
        const char* line;
        const char* label;
    };
    // already, font, sources, sources ok, keys ok, firmware ok, config named, config ok
    const Case cases[] = {
        {"nothing chosen", {false, false, 0, true, false, false, false, false}, false,
         "Add your game: its NSP / XCI, or the folder with the decrypted files.", "Setup"},
        {"a source that can't be used", {false, true, 2, false, true, true, false, false}, false,
         "One of the game files or folders can't be used.", "Setup"},
        {"no keys or firmware and no fonts", {false, false, 1, true, true, false, false, false}, false,
         "Choose prod.keys and the firmware: the fonts come from there.", "Setup"},
        {"keys and firmware, no course-server configuration",
         {false, false, 1, true, true, true, false, false}, true,
         "Ready to set up: the first time takes a while.", "Setup"},
        {"fonts there, no keys", {false, true, 1, true, false, false, false, false}, true,
         "Ready to set up: the first time takes a while.", "Setup"},
        {"a named configuration that fails", {false, true, 1, true, true, true, true, false}, false,
         "Choose your TARVO config (tarvo-config.json).", "Setup"},
        {"a named configuration that passes", {false, true, 1, true, true, true, true, true}, true,
         "Ready to set up: the first time takes a while.", "Setup"},
        {"already set up with fonts", {true, true, 1, false, false, false, false, false}, true,
         "Everything is set up.", "Play"},
        {"already set up without fonts", {true, false, 1, false, false, false, false, false}, true,
         "Ready to set up: the first time takes a while.", "Setup"},
        {"already set up, no source", {true, true, 0, true, true, true, false, false}, false,
         "Add your game: its NSP / XCI, or the folder with the decrypted files.", "Play"},
    };
    for (const Case& c : cases) {
        bool can = setup_can_start(c.r);
        EXPECT_EQ(can, c.can_start) << c.name;
        bool green = !can;
        EXPECT_STREQ(setup_ready_line(c.r, can, &green), c.line) << c.name;
        EXPECT_EQ(green, can) << c.name;
        EXPECT_STREQ(setup_start_label(c.r), c.label) << c.name;
    }
}

TEST(SetupScreenLogic, ProgressLine) {
    struct Case {
        float fraction;
        const char* line;
    } cases[] = {
        {0.04f, "[--------------------]   4%  step"},  {0.05f, "[#-------------------]   5%  step"},
        {0.5f, "[##########----------]  50%  step"},  {1.0f, "[####################] 100%  step"},
        {-0.2f, "[--------------------]   0%  step"}, {1.7f, "[####################] 100%  step"},
    };
    for (const Case& c : cases) {
        char line[128];
        menu_progress_line(line, sizeof line, c.fraction, "step");
        EXPECT_STREQ(line, c.line) << c.fraction;
    }
}

TEST(SetupScreenLogic, ErrorDetails) {
    InTemp t;
    const std::string head = "corvale v0.6.1: setup stopped.\nThe title\nThe hint\n";
    std::string lines;
    for (int i = 1; i <= 100; i++) lines += "line " + std::to_string(i) + "\n";
    std::string last41;
    for (int i = 60; i <= 100; i++) last41 += "line " + std::to_string(i) + "\n";
    // 200 lines of 40 bytes: more than 6000 bytes, the first kept line whole.
    std::string wide;
    for (int i = 0; i < 200; i++) {
        char l[64];
        snprintf(l, sizeof l, "%038d\n", i);
        wide += l;
    }
    write_file(t.tmp / "long.log", lines);
    write_file(t.tmp / "open.log", lines.substr(0, lines.size() - 1));  // no final line break
    write_file(t.tmp / "short.log", "only\n");
    write_file(t.tmp / "empty.log", "");
    write_file(t.tmp / "wide.log", wide);
    ASSERT_EQ(mkfifo((t.tmp / "fifo.log").c_str(), 0600), 0);
    const std::string end = "--- the end of the log ---\n";
    std::string wide41 = wide.substr(wide.size() - 41 * 39);
    struct Case {
        const char* name;
        std::string path;
        std::string expected;
    } cases[] = {
        {"no log path", "", head + "Log: (none)\n"},
        {"a log of 100 lines: its last 41", t.tmp / "long.log", head + "Log: " + (t.tmp / "long.log") + "\n" + end + last41},
        {"no final line break: still 41 lines", t.tmp / "open.log",
         head + "Log: " + (t.tmp / "open.log") + "\n" + end + last41.substr(0, last41.size() - 1)},
        {"a short log whole", t.tmp / "short.log", head + "Log: " + (t.tmp / "short.log") + "\n" + end + "only\n"},
        {"an empty log", t.tmp / "empty.log", head + "Log: " + (t.tmp / "empty.log") + "\n"},
        {"a missing log", t.tmp / "gone.log", head + "Log: " + (t.tmp / "gone.log") + "\n"},
        {"a FIFO is never waited on", t.tmp / "fifo.log", head + "Log: " + (t.tmp / "fifo.log") + "\n"},
        {"past 6000 bytes", t.tmp / "wide.log", head + "Log: " + (t.tmp / "wide.log") + "\n" + end + wide41},
    };
    for (const Case& c : cases) {
        char* text = setup_error_details("The title", "The hint", c.path.c_str());
        EXPECT_EQ(std::string(text), c.expected) << c.name;
        free(text);
    }
}

TEST(SetupScreenLogic, AutomaticRunValue) {
    InTemp t;
    ASSERT_TRUE(launcher_ini_add_source("/old/source"));
    setup_auto_apply("game=/a|keys=/k/prod.keys|other=x|game=/b|firmware=/fw|tarvo=/t.json|game|game=/a");
    LauncherIni ini = ini_now();
    std::vector<std::string> sources(ini.sources, ini.sources + ini.source_count);
    EXPECT_EQ(sources, (std::vector<std::string>{"/a", "/b", "/a"}));
    EXPECT_STREQ(ini.keys, "/k/prod.keys");
    EXPECT_STREQ(ini.firmware, "/fw");
    EXPECT_STREQ(ini.tarvo, "/t.json");
    launcher_ini_free(&ini);
}

TEST(SetupScreenLogic, AutoDetection) {
    InTemp t;
    const std::string xdg = t.tmp / "xdg", home = t.tmp / "home";
    struct Case {
        const char* name;
        std::vector<std::string> files;  // below the case's folder; a trailing '/' makes a folder
        const char* data_home;           // "xdg", "" (unset: home's .local/share)
        std::string keys, firmware;      // expected, relative to the case's folder
    };
    const Case cases[] = {
        {"nothing there", {}, "xdg", "", ""},
        {"Ryujinx first",
         {"xdg/yuzu/keys/prod.keys", "xdg/Ryujinx/system/prod.keys", "xdg/eden/nand/system/Contents/registered/",
          "xdg/Ryujinx/bis/system/Contents/registered/"},
         "xdg", "xdg/Ryujinx/system/prod.keys", "xdg/Ryujinx/bis/system/Contents/registered"},
        {"citron's keys, yuzu's firmware",
         {"xdg/citron/keys/prod.keys", "xdg/yuzu/nand/system/Contents/registered/"}, "xdg",
         "xdg/citron/keys/prod.keys", "xdg/yuzu/nand/system/Contents/registered"},
        {"a folder named prod.keys is passed over", {"xdg/suyu/keys/prod.keys/", "home/.switch/prod.keys"}, "xdg",
         "home/.switch/prod.keys", ""},
        {"a firmware path that is a file is passed over", {"xdg/yuzu/nand/system/Contents/registered"}, "xdg", "",
         ""},
        {"no XDG_DATA_HOME: the home's .local/share", {"home/.local/share/eden/keys/prod.keys"}, "",
         "home/.local/share/eden/keys/prod.keys", ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::string base = t.tmp / ("case" + std::to_string(n++));
        for (const std::string& f : c.files) {
            if (f.back() == '/') make_folder(base + "/" + f);
            else write_file(base + "/" + f, "x");
        }
        // Each case in a data folder of its own: what it found is saved
        // there, and the next case starts from nothing.
        make_folder(base + "/data");
        ASSERT_EQ(chdir((base + "/data").c_str()), 0);
        launcher_ini_load();
        std::string dh = c.data_home[0] ? base + "/" + c.data_home : "";
        bool found = setup_autodetect(dh.empty() ? nullptr : dh.c_str(), (base + "/home").c_str());
        LauncherIni ini = ini_now();
        EXPECT_EQ(found, !c.keys.empty() || !c.firmware.empty()) << c.name;
        EXPECT_EQ(std::string(ini.keys), c.keys.empty() ? "" : base + "/" + c.keys) << c.name;
        EXPECT_EQ(std::string(ini.firmware), c.firmware.empty() ? "" : base + "/" + c.firmware) << c.name;
        launcher_ini_free(&ini);
        EXPECT_TRUE(launcher_ini_save()) << c.name;
    }
    ASSERT_EQ(chdir(t.tmp.path.c_str()), 0);
    // A path already chosen stays.
    launcher_ini_load();
    ASSERT_TRUE(launcher_ini_set_path(kIniKeys, "/mine/prod.keys"));
    write_file(t.tmp / "case1/xdg/Ryujinx/system/prod.keys", "x");
    setup_autodetect((t.tmp / "case1/xdg").c_str(), nullptr);
    LauncherIni ini = ini_now();
    EXPECT_STREQ(ini.keys, "/mine/prod.keys");
    EXPECT_EQ(std::string(ini.firmware), t.tmp / "case1/xdg/Ryujinx/bis/system/Contents/registered");
    launcher_ini_free(&ini);
}

// Another process holds the lock of launcher.ini's temporary for as long as
// the test wants: the frame's save comes back without waiting for it, the
// screen's line says the edit is not saved, a retry is not due at once, and
// the edit is saved by a later frame once the lock is let go.
TEST(SetupScreenLogic, ASaveHeldUpByAnotherWriterNeitherWaitsNorIsLost) {
    InTemp t;
    write_file("launcher.ini", "game=/before\n");
    launcher_ini_load();
    int locked[2], release[2];
    ASSERT_EQ(pipe(locked), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        alarm(120);  // a test that never lets it go ends the holder
        int fd = open("launcher.ini.tmp", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
        char c = 'L';
        if (write(locked[1], &c, 1) != 1) _exit(1);
        if (read(release[0], &c, 1) < 0) _exit(1);  // held until the test writes or ends
        _exit(0);
    }
    close(locked[1]);
    close(release[0]);
    char c;
    ASSERT_EQ(read(locked[0], &c, 1), 1);

    ASSERT_TRUE(launcher_ini_add_source("/chosen"));
    SetupSaver saver = {};
    char text[512];
    EXPECT_EQ(setup_saver_line(saver, text, sizeof text), nullptr);
    // A save waits for another writer for 10 s; the frame's comes back long
    // before that, however loaded the machine.
    uint64_t begin = plat_now_ns();
    EXPECT_FALSE(setup_saver_step(&saver, begin, false));
    EXPECT_FALSE(setup_saver_step(&saver, begin, false));  // not due again yet
    EXPECT_FALSE(setup_saver_step(&saver, begin, true));   // the start presses it
    EXPECT_LT(plat_now_ns() - begin, 2000000000ull);
    const char* line = setup_saver_line(saver, text, sizeof text);
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, "Your changes are not saved yet: another program is writing launcher.ini. Trying again...");
    EXPECT_EQ(read_file("launcher.ini"), "game=/before\n");
    // The runner reloads the file: the edit is still there.
    launcher_ini_load();
    LauncherIni ini = ini_now();
    ASSERT_EQ(ini.source_count, 2u);
    EXPECT_STREQ(ini.sources[1], "/chosen");
    launcher_ini_free(&ini);

    ASSERT_EQ(write(release[1], "x", 1), 1);
    int status = -1;
    ASSERT_EQ(waitpid(holder, &status, 0), holder);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    close(locked[0]);
    close(release[1]);
    // The frames after it: the next try that is due saves.
    bool saved = false;
    for (int frame = 1; frame <= 120 && !saved; frame++)
        saved = setup_saver_step(&saver, begin + frame * 16666667ull, false);
    EXPECT_TRUE(saved);
    EXPECT_EQ(setup_saver_line(saver, text, sizeof text), nullptr);
    EXPECT_EQ(read_file("launcher.ini"), "# corvale setup screen: where your own files are (paths only)\n"
                                         "game=/before\ngame=/chosen\nkeys=\nfirmware=\ntarvo=\nupdate_check=1\n");

    // Any other failure is said with its reason, and tried again as well.
    std::string before = read_file("launcher.ini");
    ASSERT_EQ(truncate("launcher.ini", 17 << 20), 0);  // too large to read: never rewritten
    ASSERT_TRUE(launcher_ini_set_path(kIniKeys, "/k"));
    EXPECT_FALSE(setup_saver_step(&saver, begin, false));
    line = setup_saver_line(saver, text, sizeof text);
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, "Your changes could not be saved in launcher.ini (File too large). Trying again...");
    write_file("launcher.ini", before);
    EXPECT_TRUE(setup_saver_step(&saver, begin + 1000000000ull, false));
    EXPECT_EQ(load_keys(), "/k");
}

TEST(SetupScreenLogic, DialogFolderAndTrim) {
    InTemp t;
    make_folder(t.tmp / "games");
    struct Case {
        std::string path;
        const char* home;
        std::string folder;
    } cases[] = {
        {t.tmp / "games", "/home/p", t.tmp / "games"},
        {t.tmp / "games/missing.nsp", "/home/p", t.tmp / "games"},
        {"/prod.keys", "/home/p", "/"},
        {"prod.keys", "/home/p", "/home/p"},
        {"", "/home/p", "/home/p"},
        {"", nullptr, ""},
    };
    for (const Case& c : cases) {
        char out[4096];
        setup_dialog_folder(c.path.c_str(), c.home, out, sizeof out);
        EXPECT_EQ(std::string(out), c.folder) << c.path;
    }
    struct Trim {
        const char* in;
        const char* out;
    } trims[] = {{"  /a b/c \t\r\n", "/a b/c"}, {"\t/x", "/x"}, {" \r\n ", ""}, {"", ""}, {"/y\r\n", "/y"}};
    for (const Trim& c : trims) {
        char buf[64];
        snprintf(buf, sizeof buf, "%s", c.in);
        setup_trim(buf);
        EXPECT_STREQ(buf, c.out) << c.in;
    }
}

TEST(SetupScreenLogic, WhyTheFileDialogsAreNotThere) {
    EXPECT_EQ(setup_dialogs_note(true, true), nullptr);
    EXPECT_STREQ(setup_dialogs_note(false, false),
                 "\"Browse...\" and the add buttons need zenity: type the path, or install zenity for file dialogs "
                 "(sudo apt-get install zenity).");
    EXPECT_STREQ(setup_dialogs_note(false, true),
                 "\"Browse...\" and the add buttons need a desktop session's file dialogs: type the path.");
}

}  // namespace
