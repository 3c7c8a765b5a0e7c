#include "menu/ui/menu_clipboard.h"

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "config/utf8_cut.h"
#include "platform/plat.h"
#include "platform/plat_input.h"

namespace {

struct ClipboardExchange {
    // Guards the fields below; answered is its signal.
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t answered;
    uint64_t asked = 0;          // requests made
    uint64_t answered_up_to = 0;  // the last request answered
    char* answer = nullptr;      // its text (null: none)
    char* to_set = nullptr;      // handed over for the clipboard
    std::atomic<bool> served{false};  // a main loop serves the clipboard
    char* held = nullptr;  // drawing thread: the text it returned last
    ClipboardExchange() {
        pthread_condattr_t a;
        pthread_condattr_init(&a);
        pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
        pthread_cond_init(&answered, &a);
        pthread_condattr_destroy(&a);
    }
};
ClipboardExchange g_clip;

// A heap copy of text cut to kClipboardMax bytes at a character boundary.
char* bounded_copy(const char* text) {
    size_t n = utf8_cut_length(text, kClipboardMax);
    char* copy = (char*)malloc(n + 1);
    if (!copy) return nullptr;
    memcpy(copy, text, n);
    copy[n] = 0;
    return copy;
}

}  // namespace

const char* menu_clipboard_text() {
    ClipboardExchange& x = g_clip;
    free(x.held);
    x.held = nullptr;
    if (!x.served.load()) return "";
    uint64_t deadline = plat_now_ns() + (uint64_t)kClipboardWaitMs * 1000000ull;
    struct timespec ts = {(time_t)(deadline / 1000000000ull), (long)(deadline % 1000000000ull)};
    pthread_mutex_lock(&x.lock);
    uint64_t mine = ++x.asked;
    while (x.answered_up_to < mine)
        if (pthread_cond_timedwait(&x.answered, &x.lock, &ts) != 0) break;
    if (x.answered_up_to >= mine) {
        x.held = x.answer;
        x.answer = nullptr;
    }
    pthread_mutex_unlock(&x.lock);
    return x.held ? x.held : "";
}

void menu_clipboard_set(const char* text) {
    ClipboardExchange& x = g_clip;
    char* copy = bounded_copy(text ? text : "");
    if (!copy) return;
    pthread_mutex_lock(&x.lock);
    free(x.to_set);
    x.to_set = copy;
    pthread_mutex_unlock(&x.lock);
}

void menu_clipboard_serve() {
    ClipboardExchange& x = g_clip;
    x.served.store(true);
    pthread_mutex_lock(&x.lock);
    uint64_t asked = x.asked;
    bool wanted = asked > x.answered_up_to;
    char* set = x.to_set;
    x.to_set = nullptr;
    pthread_mutex_unlock(&x.lock);
    // A text handed over first: a paste right after a copy gets it.
    if (set) plat_clipboard_set(set);
    free(set);
    if (!wanted) return;
    char* sdl = plat_clipboard_text();
    char* text = sdl ? bounded_copy(sdl) : nullptr;
    free(sdl);
    pthread_mutex_lock(&x.lock);
    free(x.answer);
    x.answer = text;
    x.answered_up_to = asked;
    pthread_cond_broadcast(&x.answered);
    pthread_mutex_unlock(&x.lock);
}
