/*
 * Keeps the one notice slot behind a mutex: notice_post writes its text and expiry, and
 * notice_current copies the text out while the clock is still before that expiry. All times are
 * seconds from start_ns, which is taken when the static state is built.
 */
#include "menu/notice.h"

#include <cstdint>
#include <cstring>
#include <pthread.h>

#include "config/utf8_cut.h"
#include "diag/log.h"
#include "platform/plat.h"

namespace {

struct NoticeState {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    char text[NOTICE_TEXT_MAX + 1] = {};
    double expires = 0;  // seconds since start; nothing shows at or after it
    bool posted = false;
    // Read once, at static initialization; it is the zero point of notice_now_seconds.
    uint64_t start_ns = plat_now_ns();
};
NoticeState g_notice;

}  // namespace

double notice_now_seconds() { return (double)(plat_now_ns() - g_notice.start_ns) / 1e9; }

void notice_post(const char* text, double seconds) {
    if (!text) text = "";
    size_t n = utf8_cut_length(text, NOTICE_TEXT_MAX);
    double now = notice_now_seconds();
    pthread_mutex_lock(&g_notice.lock);
    memcpy(g_notice.text, text, n);
    g_notice.text[n] = 0;
    g_notice.expires = now + seconds;
    g_notice.posted = true;
    pthread_mutex_unlock(&g_notice.lock);
    rt_log("[notice] queued for %.0f s at %.1f s: %.*s\n", seconds, now, (int)n, text);
}

bool notice_current(char* out, size_t size) {
    double now = notice_now_seconds();
    pthread_mutex_lock(&g_notice.lock);
    // A notice posted at 10 s for 8 s expires at 18 s, so it shows only while now is below 18.
    bool showing = g_notice.posted && now < g_notice.expires;
    if (showing && size > 0) utf8_copy(out, size, g_notice.text);
    pthread_mutex_unlock(&g_notice.lock);
    return showing;
}
