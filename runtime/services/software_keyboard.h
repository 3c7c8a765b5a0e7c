// The software keyboard: nn::swkbd::ShowKeyboard answered with the in-game
// menu's on-screen keyboard, or at once with a course ID the course search
// queued for the game's 9-character course-ID prompt.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t SWKBD_RESULT_CANCELLED = 0x202;

// The menu's keyboard, registered by the menu: set_header (UTF-8 title or
// null) and run (initial text or null, maximum length, out, out size), which
// blocks until the player answers and returns true with the entered text in
// out. Without one every prompt is cancelled.
void swkbd_ui_register(void (*set_header)(const char* title),
                       bool (*run)(const char* initial, uint32_t max_length, char* out, int32_t out_size));
// The course search's queue, registered by it: writes a queued course ID
// (at most 11 characters and a 0) into out (at least 12 bytes) and returns
// true, once per ID.
void swkbd_course_source_register(bool (*queued_course_id)(char* out));

// UTF-16 units (little-endian, up to count or a 0 unit) as UTF-8 into dest,
// stopping while fewer than 6 bytes are left so that a character is never
// cut; a high surrogate joins only a low one (0xDC00-0xDFFF) that follows
// it, and a surrogate without its other half becomes U+FFFD. dest is always
// terminated (size >= 1). Returns the bytes written without the 0.
size_t swkbd_utf16_to_utf8(const uint8_t* units, size_t count, char* dest, size_t size);
// UTF-8 text (to its 0) as UTF-16 units into dest, at most max_units; each
// byte that starts no valid sequence becomes U+FFFD; a character above
// U+FFFF becomes a surrogate pair when two units still fit, else the
// conversion stops. Returns the units written.
size_t swkbd_utf8_to_utf16(const char* text, uint8_t* dest, size_t max_units);
