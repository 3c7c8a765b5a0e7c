// "Take to the Game" on the Search page, end to end: a copy of this program
// runs the runtime's start-up on the fixture game's Course ID prompt mode
// (its online course screen), with the fixture course server on localhost in
// a private network. The fixture game presents no frames there, so a thread
// of the copy builds the menu's frames itself (the row dump in the log shows
// them): it opens the Search tab, finds a course and takes it to the game.
// The menu closes and the game's 9-character prompt gets the course's id
// through the software keyboard.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "automation/search_take.h"
#include "diag/log.h"
#include "menu/kbd_overlay.h"
#include "menu/menu.h"
#include "menu/menu_input.h"
#include "menu/ui/menu_overlay.h"
#include "platform/plat.h"
#include "platform/plat_input.h"
#include "runtime/online/course_server.h"
#include "support/menu_dump.h"
#include "support/runtime_run.h"
#include "support/test_output.h"

namespace {

// The main thread's priority that picks the prompt mode (main.c).
constexpr uint8_t kPromptPriority = 60;
constexpr int kSearchTab = 7;

void sleep_ns(uint64_t ns) {
    struct timespec t = {(time_t)(ns / 1000000000ull), (long)(ns % 1000000000ull)};
    nanosleep(&t, nullptr);
}

// Set once the driver has logged whether the take closed the menu. The take
// queues the id at once, and the game's next prompt takes it and ends the
// run: every thread but the driver's waits for the log line (5 s at most)
// when it reads the take's clock, as the prompt does before it takes the id.
std::mutex g_lock;
std::condition_variable g_cond;
bool g_menu_checked = false;
thread_local bool t_driver = false;

void menu_checked() {
    std::lock_guard<std::mutex> hold(g_lock);
    g_menu_checked = true;
    g_cond.notify_all();
}

uint64_t take_now_ns() {
    if (!t_driver) {
        std::unique_lock<std::mutex> hold(g_lock);
        g_cond.wait_for(hold, std::chrono::seconds(5), [] { return g_menu_checked; });
    }
    return plat_now_ns();
}

// The fixture game presents no frames: the sequence counts one a millisecond.
uint64_t frames() { return plat_now_ns() / 1000000ull; }
const SearchTakeClock kClock = {take_now_ns, sleep_ns, frames};

// The log from the byte offset on (standard error went to the log file).
std::string log_from(off_t at) {
    std::string s;
    int fd = open("/proc/self/fd/2", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return s;
    char buf[65536];
    ssize_t n;
    while ((n = pread(fd, buf, sizeof buf, at)) > 0) {
        s.append(buf, (size_t)n);
        at += n;
    }
    close(fd);
    return s;
}

// One menu frame's log: what the log got during it (the row dump's lines
// are whole lines among the other threads').
std::string frame_log(uint32_t width, uint32_t height) {
    struct stat st {};
    off_t before = fstat(STDERR_FILENO, &st) == 0 ? st.st_size : 0;
    menu_frame_build(width, height);
    return log_from(before);
}

std::string value(MenuRows& rows, const std::string& label) { return rows.count(label) ? rows[label].value : "-"; }

// Frames until cond(rows) holds, for up to the seconds.
template <class Cond>
bool frames_until(MenuRows* rows, Cond cond, double seconds) {
    return wait_for(
        [&] {
            *rows = menu_dump_frame();
            return cond(*rows);
        },
        seconds);
}

// Stops the driver with the reason in the log.
void* give_up(const char* why) {
    rt_log("[test] gave up: %s\n", why);
    return nullptr;
}

// The game opens its prompt again 50 ms after each cancel, and the keyboard
// covers the menu while it waits: every prompt is dismissed at once.
void dismiss() {
    if (kbd_overlay_typing()) kbd_overlay_answer(false);
}

// Clicks the row right after a dismissed prompt until done(rows) holds in
// one of the three frames after (a prompt that opened in between took the
// click), at most 20 times.
template <class Done>
bool click_until(MenuRows* rows, const std::string& label, Done done) {
    for (int i = 0; i < 20; i++) {
        if (!rows->count(label)) *rows = menu_dump_frame();
        if (!rows->count(label)) continue;
        MenuRow r = menu_dump_in_view((*rows)[label]);
        dismiss();
        *rows = menu_dump_click(r, 1, false);
        for (int f = 0; f < 3; f++) {
            if (done(*rows)) return true;
            *rows = menu_dump_frame();
        }
    }
    return false;
}

// The player: opens the Search tab once the game is on its course screen,
// finds a course (Unplayed off: the server knows no played list here) and
// takes it to the game.
void* driver_thread(void*) {
    t_driver = true;
    search_take_clock_set(&kClock);
    menu_dump_source_set(frame_log);
    for (int i = 0; i < 2000 && !kbd_overlay_typing(); i++) sleep_ns(10000000);
    if (!kbd_overlay_typing()) return give_up("no prompt");
    dismiss();
    menu_force_open();  // on the tab QUINTREL_MENU_TAB names (no setenv here: the boot reads its environment)
    MenuRows rows;
    bool listed = frames_until(
        &rows,
        [&](MenuRows& r) {
            dismiss();
            return r.count("Unplayed") && value(r, "Course List").find(" courses") != std::string::npos;
        },
        40);
    if (!listed) return give_up("no course list");
    if (!click_until(&rows, "Unplayed", [](MenuRows& r) { return value(r, "Unplayed") == "Off"; }))
        return give_up("Unplayed stays on");
    // A pick may end with every course it drew cleared: Find again draws
    // among the rest.
    bool found = false;
    for (int round = 0; round < 4 && !found; round++) {
        std::string find = rows.count("Find Another") ? "Find Another" : "Find a Course";
        auto started = [](MenuRows& r) {
            return value(r, "Looking") != "-" || value(r, "Picture") != "-" || value(r, "Result") != "-";
        };
        if (!click_until(&rows, find, started)) return give_up("Find does nothing");
        found = frames_until(
            &rows,
            [&](MenuRows& r) {
                dismiss();
                return value(r, "Picture") == "No picture" || value(r, "Result") != "-";
            },
            40);
        if (found && value(rows, "Picture") != "No picture") found = false;
    }
    if (!found) return give_up("no course found");
    rt_log("[test] found %s\n", value(rows, "Course ID").c_str());
    bool closed = click_until(&rows, "Take to the Game", [](MenuRows&) { return !menu_is_open(); });
    rt_log("[test] menu %s\n", closed ? "closed" : "stays open");
    menu_checked();
    if (!closed) return nullptr;
    // The prompts until the sequence queued the id are dismissed; the one
    // that gets it answers at once and shows no keyboard.
    for (int i = 0; i < 2000; i++) {
        dismiss();
        sleep_ns(10000000);
    }
    return nullptr;
}

// A copy of this program started with CORVALE_MENU_TAKE_BOOT set starts the
// driver and runs the program's start-up on its own command line (the test
// runner's options start with "-" and are skipped), never returning.
class TakeBootEnvironment : public testing::Environment {
public:
    void SetUp() override { run_self_as_runtime({driver_thread}); }
};

__attribute__((constructor)) void take_boot_child() {
    if (getenv("CORVALE_MENU_TAKE_BOOT")) testing::AddGlobalTestEnvironment(new TakeBootEnvironment);
}

bool ended(const std::string& log) {
    for (const char* end : {"[guest] prompt result=", "[test] gave up", "[test] menu stays open"})
        if (log.find(end) != std::string::npos) return true;
    return false;
}

// The id as the prompt gets it: its 9 symbols without the dashes.
std::string plain(const std::string& id) {
    std::string s;
    for (char c : id)
        if (c != '-') s += c;
    return s;
}

}  // namespace

TEST(MenuSearchTake, TheMenuClosesAndTheGamesPromptGetsTheId) {
    TestCerts certs;
    ASSERT_TRUE(certs.ok);
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = 0;
    with_course_server(certs, "\"courses\": 60", [&](CourseServer&) {
        std::string root = make_root(self);
        std::string game = make_game(root, kPromptPriority);
        write_file(root + "/data/tarvo-config.json",
                   "{\"domain\": \"localhost\", \"token\": \"" + std::string(kTestToken) + "\"}");
        RuntimeRun r = run_runtime(
            root, {"--gtest_filter=MenuSearchTake.*", game},
            {"CORVALE_MENU_TAKE_BOOT=1", "QUINTREL_MENU_DUMP=1", "QUINTREL_MENU_TAB=" + std::to_string(kSearchTab),
             "RAVOVE_HTTPS_CA=" + (certs.dir / "ca.pem"), "RAVOVE_HTTPS_NO_SYSTEM_ROOTS=1"},
            ended);
        std::string log = r.log();
        auto check = [&](bool ok, const char* what) {
            if (ok) return;
            fprintf(stderr, "%s\n%s\n", what, log.c_str());
            _exit(1);
        };
        size_t at = log.find("[test] found ");
        check(at != std::string::npos, "no course found");
        std::string id = log.substr(at + 13, log.find('\n', at) - at - 13);
        // A course the fixture lists.
        SearchCourse course{};
        uint32_t k = 0;
        while (k < 60 && !(fixture_course(k, &course) && id == course.id)) k++;
        check(k < 60, "not a listed course");
        check(log.find("[test] menu closed\n") != std::string::npos, "the menu stayed open");
        const std::string p = plain(id);
        check(log.find("[swkbd] \"Course ID\" (max 9, initial \"" + p + "\"): entered \"" + p + "\"\n") !=
                  std::string::npos,
              "the keyboard did not answer with the id");
        check(log.find("[guest] prompt result=0 text=" + p + " tries=") != std::string::npos,
              "the game did not get the id");
        check(count_of(log, "entered \"" + p + "\"") == 1, "the id was handed out more than once");
        check(log.find("FATAL") == std::string::npos, "a fatal stop");
        remove_root(root);
        return true;
    });
}
