// The keyboard overlay: the game's (or a test script's) request for text,
// answered by the player over the game. The asking thread blocks in
// kbd_overlay_run with its emulated core given away; the drawing thread shows
// the request (kbd_overlay_view) and edits its text; the main thread's event
// filter or the drawing thread answers it. One request at a time: a second
// one waits, its core given away too, until the first has its answer.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t KBD_TEXT_SIZE = 400;
constexpr size_t KBD_HEADER_SIZE = 200;
constexpr int32_t KBD_COURSE_ID_LENGTH = 9;

enum KbdOverlayState : int32_t { KBD_IDLE = 0, KBD_TYPING = 1, KBD_ENTERED = 2, KBD_CANCELLED = 3 };

// The header of the calling thread's next request (null: none), at most 199
// bytes; kbd_overlay_run takes it.
void kbd_overlay_set_header(const char* text);
// Blocks until the player enters or cancels the text, a reboot begins or the
// reset hook ends the request. The maximum length is max for 1..99, else 8;
// max 9 asks for a course id (the initial text normalised to its alphabet).
// $QUINTREL_KBD_AUTO answers at once with its value, taken as typed text is
// (kbd_overlay_set_text). True when text was entered and is not empty: it is
// copied into out (cut to out_size - 1 bytes on a character boundary); else
// out is untouched.
bool kbd_overlay_run(const char* initial, uint32_t max, char* out, int32_t out_size);

bool kbd_overlay_typing();
int32_t kbd_overlay_state();

// The request being typed, for the drawing thread.
struct KbdOverlayView {
    uint32_t request;  // changes with every request
    int32_t max_length;
    bool course_id;
    char header[KBD_HEADER_SIZE];
    char text[KBD_TEXT_SIZE];
};
// False when nothing is being typed.
bool kbd_overlay_view(KbdOverlayView* out);
// Whether typing may put the character in a text: none below U+0020, nor
// U+007F.
bool kbd_char_accepted(uint32_t c);
// The edited text of the request (ignored when that request has ended): in
// course-id mode its first nine symbols of the alphabet; otherwise the
// characters kbd_char_accepted takes (a sequence that is not UTF-8 becomes
// U+FFFD), at most the request's maximum length of them.
void kbd_overlay_set_text(uint32_t request, const char* text);
// Ends the typing: entered or cancelled (nothing when not typing).
void kbd_overlay_answer(bool entered);
// The reset hook's part: the request ends unanswered.
void kbd_overlay_reset();
