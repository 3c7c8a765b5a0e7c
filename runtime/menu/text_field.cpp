/*
 * Implements the editing side of text fields: fitting and counting UTF-8 bytes, typing into and
 * deleting from the keyboard's working text, the course-ID alphabet, and the single pending
 * keyboard g_osk. A field checks osk_should_open and calls osk_open. The keyboard later calls
 * osk_finish, and the field collects the ending with osk_field_take within one frame. The focus
 * test parses its switch once, counts calls per id and logs text changes by hash.
 */
#include "menu/text_field.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>

#include "diag/log.h"
#include "platform/env_settings.h"

OskPending g_osk;

namespace {

constexpr char kAlphabetLetters[] = "BCDFGHJKLMNPQRSTVWXY";
constexpr int kScrollFrames = 10;

// A UTF-8 continuation byte has the top bits 10; every other byte starts a character.
bool continues(char c) { return ((uint8_t)c & 0xC0) == 0x80; }

// Only ASCII a-z changes; other bytes, including UTF-8 parts, pass through unchanged.
char upper(char c) { return c >= 'a' && c <= 'z' ? (char)(c - 'a' + 'A') : c; }

// Copies text into out (size bytes, at least 1) cut on a character boundary.
void copy_cut(char* out, size_t size, const char* text) {
    size_t n = utf8_fit(text, size - 1);
    memmove(out, text, n);
    out[n] = 0;
}

}  // namespace

size_t utf8_fit(const char* text, size_t max) {
    size_t n = strnlen(text, max);
    // Only when max bytes were reached can a character be split: text[n] is then the first byte
    // left out, and if it continues a character n backs up to that character's lead byte. For
    // example, "aé" (61 C3 A9) with max 2 gives n 2, sees A9 and returns 1, "a".
    if (n == max)
        while (n > 0 && continues(text[n])) n--;
    return n;
}

int utf8_chars(const char* text) {
    int n = 0;
    for (; *text; text++)
        if (!continues(*text)) n++;
    return n;
}

// Examples with capacity 16: maximum 8 gives 8, while 0 or 20 give 15.
int osk_limit(int capacity, int maximum) { return maximum >= 1 && maximum <= capacity - 1 ? maximum : capacity - 1; }

bool osk_type(char* text, int capacity, int limit, uint32_t ch, bool course_id) {
    if (course_id) {
        // Values above 0x7F are rejected before the cast, so a wide code point cannot turn into an
        // ASCII byte after truncation.
        if (ch > 0x7F || !course_id_char((char)ch)) return false;
        ch = (uint32_t)upper((char)ch);
    } else if (ch < 32 || ch > 126) {
        return false;
    }
    size_t len = strlen(text);
    // The 2 covers the new byte and the terminator: with capacity 16 the text grows to at most 15
    // bytes.
    if (utf8_chars(text) >= limit || len + 2 > (size_t)capacity) return false;
    text[len] = (char)ch;
    text[len + 1] = 0;
    return true;
}

bool osk_delete(char* text) {
    size_t len = strlen(text);
    if (len == 0) return false;
    // Steps back over continuation bytes to the lead byte, so "aé" (3 bytes) becomes "a".
    do len--;
    while (len > 0 && continues(text[len]));
    text[len] = 0;
    return true;
}

bool osk_key_enabled(char key, bool course_id) {
    if (!course_id) return true;
    if (key == OSK_KEY_CASE || key == OSK_KEY_SPACE) return false;
    return course_id_char(key);
}

bool course_id_char(char c) {
    if (c >= '0' && c <= '9') return true;
    c = upper(c);
    // The c != 0 test is needed because strchr finds the terminator when it searches for '\0'.
    return c != 0 && strchr(kAlphabetLetters, c) != nullptr;
}

void course_id_normalize(const char* text, char out[COURSE_ID_SYMBOLS + 1]) {
    int n = 0;
    for (; *text && n < COURSE_ID_SYMBOLS; text++)
        if (course_id_char(*text)) out[n++] = upper(*text);
    out[n] = 0;
}

void course_id_display(const char* text, char out[COURSE_ID_SYMBOLS + 3]) {
    char symbols[COURSE_ID_SYMBOLS + 1];
    course_id_normalize(text, symbols);
    int n = 0;
    for (int i = 0; symbols[i]; i++) {
        // A dash goes before the 4th and 7th symbols: "BCD123FGH" becomes "BCD-123-FGH", 11 bytes
        // plus the terminator.
        if (i == 3 || i == 6) out[n++] = '-';
        out[n++] = symbols[i];
    }
    out[n] = 0;
}

bool osk_should_open(const OskPending& k, const OskActivation& a, int flags) {
    if (!a.gamepad_nav || (flags & OSK_READ_ONLY) || k.open.load()) return false;
    return a.nav_activated || (a.activated && !a.by_mouse);
}

bool osk_open(OskPending& k, uint32_t field_id, const char* text, size_t size, int flags, const char* title,
              const char* hint) {
    // Size 0 is refused because copy_cut needs at least one byte.
    if (k.open.load() || size == 0) return false;
    // An ending not taken yet stays: it belongs to the field that opened
    // the keyboard before.
    k.first_frame = 1;
    k.field_id = field_id;
    k.flags = flags;
    k.capacity = size < (size_t)OSK_TEXT_SIZE ? (int)size : OSK_TEXT_SIZE;
    copy_cut(k.text, (size_t)k.capacity, text ? text : "");
    copy_cut(k.title, sizeof k.title, title ? title : hint ? hint : "Enter text");
    k.open.store(1);
    return true;
}

void osk_finish(OskPending& k, int result, uint64_t frame) {
    if (result == 1) {
        // The working text is copied out, so the result waits apart from anything a later opening
        // writes into k.text.
        copy_cut(k.entered, sizeof k.entered, k.text);
        if (k.flags & OSK_UPPER)
            for (char* c = k.entered; *c; c++) *c = upper(*c);
    }
    k.result = result;
    k.result_id = k.field_id;
    k.result_frame = frame;
    k.open.store(0);
}

int osk_field_take(OskPending& k, uint32_t field_id, char* buf, size_t size, uint64_t frame) {
    // Reset on every call, so osk_was_cancelled reports only the latest call.
    k.cancelled_last = 0;
    if (k.result == 0 || k.result_id != field_id) return 0;
    int result = k.result;
    k.result = 0;
    // The result was cleared above, so a late one is dropped, not kept. For example, a keyboard
    // that finished in frame 10 is taken in frame 11 but dropped in frame 12.
    if (frame > k.result_frame + 1) return 0;  // too late: the field that opened it is gone
    if (result == 1 && size > 0) copy_cut(buf, size, k.entered);
    if (result == -1) k.cancelled_last = 1;
    return result;
}

bool osk_is_open() { return g_osk.open.load() != 0; }
bool osk_request_close() { return g_osk.close_request.exchange(1) != 0; }
bool osk_take_close_request() { return g_osk.close_request.exchange(0) != 0; }
bool osk_was_cancelled() { return g_osk.cancelled_last != 0; }

void osk_focus_parse(OskFocusTest& t, const char* value) {
    t = OskFocusTest{};
    if (!value) return;
    const char* colon = strchr(value, ':');
    // A non-empty id shorter than t.id leaves room for the terminator, since t was zeroed.
    if (!colon || colon == value || (size_t)(colon - value) >= sizeof t.id) return;
    char* end;
    long n = strtol(colon + 1, &end, 10);
    // This rejects a value with no digits, a count outside 1 to 1000000, or trailing text other
    // than ":edit".
    if (end == colon + 1 || n < 1 || n > 1000000 || (*end && strcmp(end, ":edit") != 0)) return;
    memcpy(t.id, value, (size_t)(colon - value));
    t.call_n = (int)n;
    t.edit = *end != 0;
}

OskFocusAction osk_focus_call(OskFocusTest& t, const char* id, const char* text, int flags, bool editing,
                              bool* scroll) {
    *scroll = false;
    if (!t.id[0] || strcmp(id, t.id) != 0) return OSK_FOCUS_NONE;
    OskFocusAction action = OSK_FOCUS_NONE;
    // Only calls with a matching id are counted, and the equality fires the action once, on
    // exactly the n-th call.
    if (++t.calls == t.call_n) {
        action = t.edit ? OSK_FOCUS_EDIT : OSK_FOCUS_CURSOR;
        t.scroll_frames = kScrollFrames;
        rt_log("[osk] test: %s field %s\n", t.edit ? "typing in" : "cursor on", t.id);
    }
    if (t.scroll_frames > 0) {
        t.scroll_frames--;
        *scroll = true;
    }
    // Fields may be longer than a log line wants: a change is found by a
    // hash of the whole text.
    uint64_t hash = 0xCBF29CE484222325ull;
    // 64-bit FNV-1a over the bytes of the text.
    for (const char* c = text; *c; c++) hash = (hash ^ (uint8_t)*c) * 0x100000001B3ull;
    if (!t.logged || hash != t.last_hash) {
        t.logged = true;
        t.last_hash = hash;
        // A secret's changes are noted, its text never shown.
        if (flags & OSK_MASKED) {
            rt_log("[osk] test: %s changed (masked)%s\n", t.id, editing ? " (typing)" : "");
        } else {
            char shown[512];
            rt_log("[osk] test: %s = \"%s\"%s\n", t.id, rt_log_shown(text, shown, sizeof shown),
                   editing ? " (typing)" : "");
        }
    }
    return action;
}

OskFocusAction osk_focus_call(const char* id, const char* text, int flags, bool editing, bool* scroll) {
    static OskFocusTest test;
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    // The switch is read from the environment on the first call only.
    pthread_once(&once, [] { osk_focus_parse(test, env_get("QUINTREL_FIELD_FOCUS")); });
    return osk_focus_call(test, id, text, flags, editing, scroll);
}
