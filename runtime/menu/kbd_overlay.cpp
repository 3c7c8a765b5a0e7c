#include "menu/kbd_overlay.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>

#include "diag/log.h"
#include "kernel/kernel.h"
#include "menu/menu.h"
#include "menu/text_field.h"
#include "config/utf8_cut.h"
#include "platform/env_settings.h"
#include "platform/plat.h"

namespace {

constexpr int32_t kDefaultMaxLength = 8;
constexpr uint64_t kStepNs = 16000000;

struct KbdOverlay {
    // Held by the request being typed for its whole run; a second request
    // waits here with its core given away.
    pthread_mutex_t request_lock = PTHREAD_MUTEX_INITIALIZER;
    // Guards the fields below and the state's changes; answered is its signal.
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t answered;
    std::atomic<int32_t> state{KBD_IDLE};
    uint32_t request = 0;
    int32_t max_length = kDefaultMaxLength;
    bool course_id = false;
    char header[KBD_HEADER_SIZE] = "";
    char text[KBD_TEXT_SIZE] = "";
    KbdOverlay() {
        pthread_condattr_t a;
        pthread_condattr_init(&a);
        pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
        pthread_cond_init(&answered, &a);
        pthread_condattr_destroy(&a);
    }
};
KbdOverlay g_kbd;

thread_local char t_header[KBD_HEADER_SIZE];

// QUINTREL_KBD_AUTO, read once: null when unset.
const char* auto_answer() {
    static const char* value = env_get("QUINTREL_KBD_AUTO");
    return value;
}

// The text of a request as the keyboard holds it: in course-id mode the
// alphabet's first nine symbols; otherwise each character the typing filter
// accepts (a sequence that is not UTF-8 as U+FFFD), at most max_length of
// them. Typed edits and a scripted answer alike. Under the lock.
void take_text(KbdOverlay& k, const char* text) {
    if (!text) text = "";
    if (k.course_id) {
        course_id_normalize(text, k.text);
        return;
    }
    size_t n = 0;
    int32_t chars = 0;
    const uint8_t* p = (const uint8_t*)text;
    while (*p && chars < k.max_length) {
        uint32_t c = 0xFFFD;
        int len = utf8_decode(p, strnlen((const char*)p, 4), &c);
        const uint8_t* from = len ? p : (const uint8_t*)"\xEF\xBF\xBD";
        size_t bytes = len ? (size_t)len : 3;
        p += len ? len : 1;
        if (!kbd_char_accepted(c)) continue;
        if (n + bytes >= sizeof k.text) break;
        memcpy(k.text + n, from, bytes);
        n += bytes;
        chars++;
    }
    k.text[n] = 0;
}

// From typing to the given state, under the lock.
void finish_locked(int32_t to) {
    int32_t typing = KBD_TYPING;
    if (g_kbd.state.compare_exchange_strong(typing, to)) pthread_cond_broadcast(&g_kbd.answered);
}

void clear_held_keys() {
    const MenuHooks& h = menu_hooks();
    if (h.clear_held_keys) h.clear_held_keys();
}

// One 16 ms step of the wait: the last frame shown again when the game
// presents none, then a wait for the answer for the rest of the step.
void wait_step() {
    uint64_t start = plat_now_ns();
    const MenuHooks& h = menu_hooks();
    if (h.idle_present) h.idle_present();
    uint64_t deadline = start + kStepNs;
    struct timespec ts = {(time_t)(deadline / 1000000000ull), (long)(deadline % 1000000000ull)};
    pthread_mutex_lock(&g_kbd.lock);
    if (g_kbd.state.load() == KBD_TYPING && plat_now_ns() < deadline)
        pthread_cond_timedwait(&g_kbd.answered, &g_kbd.lock, &ts);
    pthread_mutex_unlock(&g_kbd.lock);
}

}  // namespace

void kbd_overlay_set_header(const char* text) { utf8_copy(t_header, sizeof t_header, text); }

bool kbd_overlay_run(const char* initial, uint32_t max, char* out, int32_t out_size) {
    KbdOverlay& k = g_kbd;
    // The player may take minutes: the emulated core goes to the game's other
    // threads meanwhile, also while another request is still being answered.
    kernel_core_release();
    pthread_mutex_lock(&k.request_lock);

    pthread_mutex_lock(&k.lock);
    k.max_length = max >= 1 && max <= 99 ? (int32_t)max : kDefaultMaxLength;
    k.course_id = max == (uint32_t)KBD_COURSE_ID_LENGTH;
    if (k.course_id)
        course_id_normalize(initial ? initial : "", k.text);
    else
        utf8_copy(k.text, sizeof k.text, initial);
    memcpy(k.header, t_header, sizeof k.header);
    k.request++;
    pthread_mutex_unlock(&k.lock);

    clear_held_keys();
    pthread_mutex_lock(&k.lock);
    k.state.store(KBD_TYPING);
    if (const char* answer = auto_answer()) {
        take_text(k, answer);
        finish_locked(KBD_ENTERED);
    }
    pthread_mutex_unlock(&k.lock);

    while (k.state.load() == KBD_TYPING && !kernel_rebooting()) wait_step();

    pthread_mutex_lock(&k.lock);
    bool entered = k.state.load() == KBD_ENTERED && k.text[0] != 0;
    if (entered && out && out_size > 0) utf8_copy(out, (size_t)out_size, k.text);
    k.state.store(KBD_IDLE);
    k.header[0] = 0;
    pthread_mutex_unlock(&k.lock);
    t_header[0] = 0;
    clear_held_keys();

    pthread_mutex_unlock(&k.request_lock);
    // Last: during a reboot this leaves through the thread's unwind point.
    kernel_core_acquire();
    return entered;
}

bool kbd_char_accepted(uint32_t c) { return c >= 0x20 && c != 0x7F; }

bool kbd_overlay_typing() { return g_kbd.state.load() == KBD_TYPING; }
int32_t kbd_overlay_state() { return g_kbd.state.load(); }

bool kbd_overlay_view(KbdOverlayView* out) {
    KbdOverlay& k = g_kbd;
    pthread_mutex_lock(&k.lock);
    bool typing = k.state.load() == KBD_TYPING;
    if (typing) {
        out->request = k.request;
        out->max_length = k.max_length;
        out->course_id = k.course_id;
        memcpy(out->header, k.header, sizeof out->header);
        memcpy(out->text, k.text, sizeof out->text);
    }
    pthread_mutex_unlock(&k.lock);
    return typing;
}

void kbd_overlay_set_text(uint32_t request, const char* text) {
    KbdOverlay& k = g_kbd;
    pthread_mutex_lock(&k.lock);
    if (k.state.load() == KBD_TYPING && k.request == request) take_text(k, text);
    pthread_mutex_unlock(&k.lock);
}

void kbd_overlay_answer(bool entered) {
    pthread_mutex_lock(&g_kbd.lock);
    finish_locked(entered ? KBD_ENTERED : KBD_CANCELLED);
    pthread_mutex_unlock(&g_kbd.lock);
}

void kbd_overlay_reset() {
    // The request ends unanswered: its run sees a state other than typing.
    pthread_mutex_lock(&g_kbd.lock);
    finish_locked(KBD_CANCELLED);
    pthread_mutex_unlock(&g_kbd.lock);
}
