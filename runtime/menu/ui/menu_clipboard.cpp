#include "menu/ui/menu_clipboard.h"

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "config/utf8_cut.h"
#include "platform/plat_input.h"

namespace {

struct ClipboardExchange {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;  // the fields below
    uint64_t asked = 0;          // requests made
    uint64_t answered_up_to = 0;  // the last request answered
    char* answer = nullptr;      // the text of the last reading (null: none yet, or an empty clipboard)
    char* to_set = nullptr;      // handed over for the clipboard
    std::atomic<bool> served{false};  // a main loop serves the clipboard
    char* held = nullptr;  // drawing thread: the text it returned last
};
ClipboardExchange g_clip;

// Under the lock: the drawing thread's own copy of the last reading.
const char* hold_answer_locked() {
    ClipboardExchange& x = g_clip;
    free(x.held);
    x.held = strdup(x.answer ? x.answer : "");
    return x.held ? x.held : "";
}

// Under the lock: asks when no request waits for the main loop.
void refresh_locked() {
    if (g_clip.asked == g_clip.answered_up_to) g_clip.asked++;
}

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

uint64_t menu_clipboard_ask() {
    ClipboardExchange& x = g_clip;
    pthread_mutex_lock(&x.lock);
    uint64_t ticket = ++x.asked;
    pthread_mutex_unlock(&x.lock);
    return ticket;
}

const char* menu_clipboard_answer(uint64_t ticket) {
    ClipboardExchange& x = g_clip;
    if (!x.served.load()) return "";
    pthread_mutex_lock(&x.lock);
    const char* text = x.answered_up_to >= ticket ? hold_answer_locked() : nullptr;
    pthread_mutex_unlock(&x.lock);
    return text;
}

const char* menu_clipboard_text() {
    ClipboardExchange& x = g_clip;
    pthread_mutex_lock(&x.lock);
    refresh_locked();
    const char* text = hold_answer_locked();
    pthread_mutex_unlock(&x.lock);
    return text;
}

void menu_clipboard_refresh() {
    pthread_mutex_lock(&g_clip.lock);
    refresh_locked();
    pthread_mutex_unlock(&g_clip.lock);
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
    pthread_mutex_unlock(&x.lock);
}
