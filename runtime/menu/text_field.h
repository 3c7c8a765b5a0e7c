// Text fields and their on-screen keyboard, the editing without the
// drawing: what a keyboard key or a typed character does to a text, the
// course-ID alphabet, the one pending keyboard that a field opens and whose
// result the field takes back by its id, and the test switch that puts the
// navigation cursor on a field and logs its text.
//
// Texts are UTF-8 and sizes count bytes: a field of 16 bytes holds 15
// characters of one byte, and no text is ever cut inside a character. All
// of it runs on the thread that builds the GUI frame, except the close
// request, which the menu sets from its own paths.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// ---- Texts ----

// The length of the longest prefix of text that fits in max bytes without
// cutting a character.
size_t utf8_fit(const char* text, size_t max);
// Characters of a UTF-8 text (its bytes that do not continue a character).
int utf8_chars(const char* text);

// ---- Keys ----

// The working text of a keyboard: at most OSK_TEXT_SIZE - 1 bytes.
constexpr int OSK_TEXT_SIZE = 128;

// The character limit of a keyboard for a text buffer of capacity bytes: the
// given maximum when it is 1 to capacity - 1, else capacity - 1.
int osk_limit(int capacity, int maximum);
// A typed or pressed character: appended when the mode takes it (course-ID
// mode: digits and the alphabet's letters, upper-cased; otherwise printable
// ASCII), the text has fewer than limit characters and its bytes fit in
// capacity with the terminator. True when it was appended.
bool osk_type(char* text, int capacity, int limit, uint32_t ch, bool course_id);
// Deletes the last character (all its bytes); false on an empty text.
bool osk_delete(char* text);
// Whether a key of the grid can be pressed: in course-ID mode only the keys
// of digits and the alphabet's letters, never the case key or Space.
bool osk_key_enabled(char key, bool course_id);
constexpr char OSK_KEY_CASE = 1;   // the "abc" / "ABC" key
constexpr char OSK_KEY_SPACE = ' ';

// ---- Course IDs ----

// Nine symbols out of the digits and "BCDFGHJKLMNPQRSTVWXY" (no vowels, no Z).
constexpr int COURSE_ID_SYMBOLS = 9;
bool course_id_char(char c);  // case-insensitive
// Keeps the first nine symbols of text, upper-cased; out holds 10 bytes.
void course_id_normalize(const char* text, char out[COURSE_ID_SYMBOLS + 1]);
// The normalised symbols in groups of three, "-" between: 12 bytes.
void course_id_display(const char* text, char out[COURSE_ID_SYMBOLS + 3]);

// ---- The pending keyboard ----

enum OskFieldFlags : int {
    OSK_READ_ONLY = 1,
    OSK_UPPER = 2,   // entered text is upper-cased
    OSK_MASKED = 4,  // a secret (the course-server token): never logged
};

// How a field was activated in this frame.
struct OskActivation {
    bool gamepad_nav;    // the last navigation input came from a gamepad
    bool nav_activated;  // activated through navigation
    bool activated;      // activated at all
    bool by_mouse;       // ... by the mouse
};

struct OskPending {
    std::atomic<uint8_t> open{0};
    uint8_t first_frame = 0;
    uint32_t field_id = 0;  // the field's GUI id
    int flags = 0;
    int capacity = 0;  // bytes of the working text: min(field size, OSK_TEXT_SIZE)
    char text[OSK_TEXT_SIZE] = {};
    char title[96] = {};
    // The ending, kept for the field to take on its next call.
    int32_t result = 0;  // 0 none, 1 entered, -1 cancelled
    uint32_t result_id = 0;
    uint64_t result_frame = 0;
    char entered[OSK_TEXT_SIZE] = {};
    uint8_t cancelled_last = 0;
    std::atomic<uint8_t> close_request{0};
};
extern OskPending g_osk;

// Whether an activated field opens the keyboard: from a gamepad, on a field
// that is not read-only, while none is pending, activated through
// navigation or by other than the mouse.
bool osk_should_open(const OskPending& k, const OskActivation& a, int flags);
// Opens the keyboard for a field of size bytes holding text: a copy of the
// text cut to the keyboard's capacity, the title (else the hint, else
// "Enter text") cut to 95 bytes. False when one is pending already.
bool osk_open(OskPending& k, uint32_t field_id, const char* text, size_t size, int flags, const char* title,
              const char* hint);
// The keyboard ended in frame (1 entered, -1 cancelled): entered text is kept
// (upper-cased for an upper-case field) for the field to take.
void osk_finish(OskPending& k, int result, uint64_t frame);
// A field's call in frame: when its keyboard ended in this frame or the
// previous one, 1 with the entered text copied into buf (cut to size) or -1
// when cancelled; else 0. The result is cleared once taken; a result that no
// field takes in time is dropped, so nothing is written for a field that is
// gone.
int osk_field_take(OskPending& k, uint32_t field_id, char* buf, size_t size, uint64_t frame);

// The menu's accessors on g_osk.
bool osk_is_open();
// Asks an open keyboard to cancel at its next frame; the previous request.
bool osk_request_close();
// The keyboard's side: takes and clears the close request.
bool osk_take_close_request();
// The last field call took a cancelled keyboard.
bool osk_was_cancelled();

// ---- The field focus test ----

// $QUINTREL_FIELD_FOCUS = "id:n" or "id:n:edit": on the n-th call of field
// id the navigation cursor goes to it (with ":edit" the player types in it)
// and the field is scrolled to the middle of its window while it is drawn in
// the next 10 frames; every change of its text is logged, except the text of
// a masked field.
enum OskFocusAction : int { OSK_FOCUS_NONE, OSK_FOCUS_CURSOR, OSK_FOCUS_EDIT };
struct OskFocusTest {
    char id[64] = {};  // empty: the switch is off
    int call_n = 0;
    bool edit = false;
    int calls = 0;
    bool logged = false;
    uint64_t last_hash = 0;  // of the text last logged
    int scroll_frames = 0;
};
// Reads a value of the switch (null: off).
void osk_focus_parse(OskFocusTest& t, const char* value);
// One call of a field; scroll is set while it is to be scrolled into view.
OskFocusAction osk_focus_call(OskFocusTest& t, const char* id, const char* text, int flags, bool editing,
                              bool* scroll);
// The same on the process's switch, read once.
OskFocusAction osk_focus_call(const char* id, const char* text, int flags, bool editing, bool* scroll);
