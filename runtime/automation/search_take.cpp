// Taking a course to the game: the queue the software keyboard reads and the
// sequence that drives the game to its Course ID prompt.
#include "automation/search_take.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "automation/controls.h"
#include "cpu/guest_read.h"
#include "cpu/registry.h"
#include "diag/log.h"
#include "nvn/vulkan/vk_boot.h"
#include "platform/plat.h"
#include "services/software_keyboard.h"

namespace {

constexpr uint64_t kMs = 1000000ull;
constexpr uint64_t kButtonB = 2;       // the console's B button
constexpr AutomationOwner kOwner = AUTOMATION_COURSE_TAKE;
constexpr uint64_t kPressFrames = 6;   // a press lasts this many presented frames
constexpr uint64_t kFrameCheckNs = 10 * kMs;
// A wait for presented frames ends here even when the game presents none (a
// stalled game must not keep the sound muted and the presents fast-forwarded).
constexpr uint64_t kFrameWaitNs = 15000 * kMs;
constexpr int kPromptChecks = 100;  // 100 ms apart: 10 s for the prompt to open
constexpr uint64_t kPromptCheckNs = 100 * kMs;
constexpr int kTouchX = 1207, kTouchY = 187;  // the Course ID button in the 1280 x 720 touch space

void plain_sleep(uint64_t ns) {
    struct timespec ts = {(time_t)(ns / 1000000000ull), (long)(ns % 1000000000ull)};
    while (nanosleep(&ts, &ts) != 0) {
    }
}
constexpr SearchTakeClock kPlatformClock = {plat_now_ns, plain_sleep, vk_frame_number};

struct TakeState {
    std::atomic<const SearchTakeClock*> clock{&kPlatformClock};
    std::atomic<uint8_t> running{0};
    std::atomic<float> progress{0.0f};
    std::atomic<uint32_t> generation{0};  // advanced by every reset: a running sequence ends
    std::mutex lock;                      // guards the queue
    char queued[12];                      // empty when none
    uint64_t queued_ns;
};
TakeState g_take;

const SearchTakeClock* take_clock() { return g_take.clock.load(); }

bool symbol(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); }

bool on_course_screen() {
    uint64_t object = guest_read_u64(kTakeScreenObject);
    uint32_t screen = 0;
    return object && object <= UINT64_MAX - kTakeScreenValue &&
           guest_read(object + kTakeScreenValue, &screen, sizeof screen) && screen == 1;
}

// Waits until frames more frames were presented, keeping the fast-forward
// going; false when the wait's deadline passed or a reset came first.
bool wait_frames(uint64_t frames, uint32_t generation) {
    const SearchTakeClock* c = take_clock();
    uint64_t target = c->frame_number() + frames;
    uint64_t deadline = c->now_ns() + kFrameWaitNs;
    for (;;) {
        automation_claim(kOwner);
        if (c->frame_number() >= target) return true;
        if (g_take.generation.load() != generation || c->now_ns() >= deadline) return false;
        c->sleep_ns(kFrameCheckNs);
    }
}

bool queue_empty() {
    std::lock_guard<std::mutex> hold(g_take.lock);
    return g_take.queued[0] == 0;
}

// False when the sequence must stop (no frames, or a reset).
bool press_b(float progress, uint32_t generation) {
    g_take.progress.store(progress);
    automation_press(kOwner, kButtonB, take_clock()->frame_number() + kPressFrames);
    return wait_frames(30, generation);
}

void stopped(const char* id, uint32_t generation) {
    if (g_take.generation.load() != generation)
        rt_log("[search] taking %s to the game stopped: the game was reset\n", id);
    else
        rt_log("[search] taking %s to the game stopped: the game presents no frames\n", id);
}

void* search_take_thread(void* arg) {
    char id[12];
    memcpy(id, arg, sizeof id);
    free(arg);
    const SearchTakeClock* c = take_clock();
    uint32_t generation = g_take.generation.load();
    rt_log("[search] taking %s to the game\n", id);
    g_take.progress.store(0.05f);
    automation_claim(kOwner);  // the course take outranks every other owner: always granted

    bool ok = press_b(0.05f, generation) && press_b(0.15f, generation) && press_b(0.25f, generation);
    if (ok) {
        g_take.progress.store(0.4f);
        automation_touch(kOwner, kTouchX, kTouchY, true);
        ok = wait_frames(60, generation);
        automation_touch(kOwner, kTouchX, kTouchY, false);
    }
    if (ok) {
        g_take.progress.store(0.65f);
        bool taken = false;
        for (int i = 0; i < kPromptChecks && !taken && g_take.generation.load() == generation; i++) {
            c->sleep_ns(kPromptCheckNs);
            taken = queue_empty();
        }
        if (taken) {
            g_take.progress.store(0.85f);
            ok = wait_frames(90, generation);
        } else if (g_take.generation.load() == generation) {
            rt_log("[search] the Course ID prompt did not open\n");
        } else {
            ok = false;
        }
    }
    if (!ok) stopped(id, generation);
    search_queue_course_id(nullptr);  // an id nobody took is never filled in later by surprise
    automation_release(kOwner);
    g_take.running.store(0);
    return nullptr;
}

bool take_queue_source(char* out) { return search_queued_course_id(out); }

struct TakeRegister {
    TakeRegister() { swkbd_course_source_register(take_queue_source); }
};
TakeRegister g_take_register;

}  // namespace

bool search_course_id_valid(const char* id) {
    if (!id) return false;
    size_t n = strlen(id);
    if (n == 9) {
        for (size_t i = 0; i < 9; i++)
            if (!symbol(id[i])) return false;
        return true;
    }
    if (n != 11) return false;
    for (size_t i = 0; i < 11; i++)
        if ((i == 3 || i == 7) ? id[i] != '-' : !symbol(id[i])) return false;
    return true;
}

bool search_take_to_game(const char* course_id, char* text, size_t text_size) {
    if (!search_course_id_valid(course_id)) {
        snprintf(text, text_size, "Not a course ID");
        return false;
    }
    if (!on_course_screen()) {
        snprintf(text, text_size, "Open the game's online course screen first");
        return false;
    }
    if (g_take.running.exchange(1) != 0) {
        snprintf(text, text_size, "Already on its way");
        return false;
    }
    g_take.progress.store(0.0f);
    search_queue_course_id(course_id);
    char* copy = (char*)malloc(12);
    bool started = false;
    if (copy) {
        snprintf(copy, 12, "%s", course_id);
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_t t;
        started = pthread_create(&t, &attr, search_take_thread, copy) == 0;
        pthread_attr_destroy(&attr);
        if (!started) free(copy);
    }
    if (!started) {
        search_queue_course_id(nullptr);
        g_take.running.store(0);
        snprintf(text, text_size, "Could not start");
        return false;
    }
    if (text_size) text[0] = 0;
    return true;
}

bool search_queued_course_id(char out[12]) {
    std::lock_guard<std::mutex> hold(g_take.lock);
    bool given = g_take.queued[0] && take_clock()->now_ns() - g_take.queued_ns < kTakeQueueAgeNs;
    if (given) memcpy(out, g_take.queued, sizeof g_take.queued);
    g_take.queued[0] = 0;
    return given;
}

void search_queue_course_id(const char* id) {
    bool valid = search_course_id_valid(id);
    std::lock_guard<std::mutex> hold(g_take.lock);
    g_take.queued[0] = 0;
    if (!valid) return;
    snprintf(g_take.queued, sizeof g_take.queued, "%s", id);
    g_take.queued_ns = take_clock()->now_ns();
}

bool search_take_progress(float* progress) {
    bool running = g_take.running.load() != 0;
    if (running) *progress = g_take.progress.load();
    return running;
}

bool search_take_running() { return g_take.running.load() != 0; }

void search_take_clock_set(const SearchTakeClock* clock) { g_take.clock.store(clock ? clock : &kPlatformClock); }

void search_take_reset() {
    g_take.generation.fetch_add(1);
    search_queue_course_id(nullptr);
}
RESET_HOOK(search_take_reset, 39);
