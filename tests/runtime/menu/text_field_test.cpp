// Text fields and their keyboard without the drawing: capacities counted in
// bytes, keys in course-ID mode, the course-ID forms, the pending keyboard
// handing its text to the field by id, and the field focus test's log.
#include "menu/text_field.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/test_output.h"

namespace {

// Types 'a' into the keyboard a field of size bytes opened with text until
// it refuses; the text it ends with.
std::string fill(const char* initial, size_t size) {
    OskPending k;
    EXPECT_TRUE(osk_open(k, 1, initial, size, 0, nullptr, nullptr));
    // size - 1 leaves room for the terminator. For size 1 that is 0, which osk_limit treats as no
    // maximum (127 for a 128-byte grid). The 1-byte case is therefore stopped by k.capacity, not
    // by the limit.
    int limit = osk_limit(OSK_TEXT_SIZE, (int)size - 1);
    // i is counted only when a key is taken, and the loop ends at the first refusal. 300 tries
    // exceed the 127 characters any case can reach.
    for (int i = 0; i < 300 && osk_type(k.text, k.capacity, limit, 'a', false);) i++;
    return k.text;
}

}  // namespace

TEST(TextField, CapacityIsCountedInBytesAndCutOnCharacters) {
    const std::string two_byte = "\xC3\xA9";  // é
    std::string nine_e, hundred_e;
    for (int i = 0; i < 9; i++) nine_e += two_byte;
    for (int i = 0; i < 100; i++) hundred_e += two_byte;
    struct Case {
        const char* what;
        std::string initial;
        size_t size;
        std::string want;
    };
    // The byte room is the smaller of the field size and the 128-byte keyboard, less one for the
    // terminator: 4200 gives 127, and 2 gives one. nine_e is 18 bytes. In 16 the eighth é would
    // need bytes 15 and 16, so 14 bytes stay, and one 'a' takes byte 15. Twenty x's into 16 are
    // cut to 15, leaving no room for an 'a'.
    const Case cases[] = {
        {"16 bytes: 15 characters", "", 16, std::string(15, 'a')},
        {"128 bytes: 127", "", 128, std::string(127, 'a')},
        {"more than 128 bytes: still 127", "", 4200, std::string(127, 'a')},
        {"2 bytes: one", "", 2, "a"},
        {"1 byte: none", "", 1, ""},
        // 18 bytes of é into 16: cut before the character that would not fit,
        // then one more byte fits.
        {"a longer text is cut on a character", nine_e, 16, nine_e.substr(0, 14) + "a"},
        // 200 bytes into the 128-byte keyboard: 126 bytes (63 characters).
        {"a long text into the keyboard", hundred_e, 4200, hundred_e.substr(0, 126) + "a"},
        {"a full text", std::string(20, 'x'), 16, std::string(15, 'x')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // want holds both the cut initial text and the a's typed after it.
        EXPECT_EQ(fill(c.initial.c_str(), c.size), c.want);
    }
}

TEST(TextField, LimitsOfTheKeyGrid) {
    struct Case {
        int capacity, maximum, limit;
    };
    // A positive maximum below capacity less one wins (32, 9). Zero or a negative maximum gives
    // capacity less one. A maximum at or above that is capped to it, so 128 gives 127.
    const Case cases[] = {{128, 32, 32}, {128, 0, 127}, {128, 127, 127}, {128, 128, 127}, {16, -1, 15}, {16, 9, 9}};
    for (const Case& c : cases) EXPECT_EQ(osk_limit(c.capacity, c.maximum), c.limit) << c.capacity << " " << c.maximum;
    // The limit counts characters; the capacity bytes.
    char text[8] = "\xC3\xA9\xC3\xA9";  // two characters, four bytes
    // With four bytes and two characters, limit 3 allows one more character. 'a' is taken and 'b'
    // is refused on the character count, although bytes remain.
    EXPECT_TRUE(osk_type(text, 8, 3, 'a', false));
    EXPECT_FALSE(osk_type(text, 8, 3, 'b', false));  // three characters
    EXPECT_STREQ(text, "\xC3\xA9\xC3\xA9" "a");
    // With the limit at 6 the byte capacity governs: five bytes plus 'b' and 'c' fill the 8-byte
    // buffer with its terminator.
    EXPECT_TRUE(osk_type(text, 8, 6, 'b', false));
    EXPECT_TRUE(osk_type(text, 8, 6, 'c', false));
    EXPECT_FALSE(osk_type(text, 8, 6, 'd', false));  // 7 bytes and the terminator
    EXPECT_EQ(utf8_chars(text), 5);
}

TEST(TextField, TypedCharactersByMode) {
    struct Case {
        uint32_t ch;
        bool course_id;
        const char* want;  // the text after typing into "1"
    };
    // In course-ID mode lower case is raised to upper case and digits pass, while vowels, Z,
    // punctuation, space and non-ASCII leave the text unchanged. Outside it printable ASCII
    // passes, while DEL, line feed and non-ASCII code points leave "1" as it was.
    const Case cases[] = {
        {'b', true, "1B"},   {'B', true, "1B"},   {'y', true, "1Y"},  {'7', true, "17"},  {'a', true, "1"},
        {'e', true, "1"},    {'i', true, "1"},    {'o', true, "1"},   {'u', true, "1"},   {'z', true, "1"},
        {'Z', true, "1"},    {'-', true, "1"},    {' ', true, "1"},   {0xE9, true, "1"},  {0x142, true, "1"},
        {'a', false, "1a"},  {' ', false, "1 "},  {'~', false, "1~"}, {0x7F, false, "1"}, {'\n', false, "1"},
        {0xE9, false, "1"},  {0x1F600, false, "1"},
    };
    for (const Case& c : cases) {
        char text[16] = "1";
        // The return value is not checked here; the text alone shows whether the key was taken.
        osk_type(text, sizeof text, 15, c.ch, c.course_id);
        EXPECT_STREQ(text, c.want) << std::hex << c.ch << " course id " << c.course_id;
    }
}

TEST(TextField, DeleteTakesAWholeCharacter) {
    struct Case {
        const char* text;
        const char* want;
        bool deleted;
    };
    // Each case removes one whole UTF-8 sequence of one to four bytes, never leaving a stray
    // continuation byte. An empty text returns false.
    const Case cases[] = {
        {"abc", "ab", true},
        {"a\xC3\xA9", "a", true},                  // é, two bytes
        {"a\xE2\x82\xAC", "a", true},              // €, three bytes
        {"\xF0\x9F\x98\x80", "", true},            // an emoji, four bytes
        {"\xC3\xA9\xC3\xA9", "\xC3\xA9", true},
        {"x", "", true},
        {"", "", false},
    };
    for (const Case& c : cases) {
        char text[16];
        // Sixteen bytes hold every case; the longest text is four bytes.
        strcpy(text, c.text);
        EXPECT_EQ(osk_delete(text), c.deleted) << c.text;
        EXPECT_STREQ(text, c.want);
    }
}

TEST(TextField, KeysOfTheCourseIdMode) {
    const char all[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ-.'!0123456789";
    const std::string disabled = "AEIOUZ-.'!";
    // Every key in all is enabled in normal mode, and in course-ID mode exactly the ten in
    // disabled are off.
    for (const char* k = all; *k; k++) {
        EXPECT_TRUE(osk_key_enabled(*k, false)) << *k;
        EXPECT_EQ(osk_key_enabled(*k, true), disabled.find(*k) == std::string::npos) << *k;
    }
    // These match TypedCharactersByMode, where course-ID mode raises lower case itself and refuses
    // space.
    EXPECT_FALSE(osk_key_enabled(OSK_KEY_CASE, true));
    EXPECT_FALSE(osk_key_enabled(OSK_KEY_SPACE, true));
    EXPECT_TRUE(osk_key_enabled(OSK_KEY_CASE, false));
    EXPECT_TRUE(osk_key_enabled(OSK_KEY_SPACE, false));
}

TEST(TextField, CourseIdForms) {
    struct Case {
        const char* text;
        const char* normal;
        const char* display;
    };
    // Normalizing drops vowels, Z, dashes, whitespace and non-ASCII, raises case and keeps at most
    // COURSE_ID_SYMBOLS. Display puts a dash after every third symbol, so five symbols give
    // 123-45.
    const Case cases[] = {
        {"12345", "12345", "123-45"},
        {"123456789", "123456789", "123-456-789"},
        {"1234567890", "123456789", "123-456-789"},  // a tenth symbol is ignored
        {"b2c-d3f-g4h", "B2CD3FG4H", "B2C-D3F-G4H"},
        {"aeiouz", "", ""},
        {"x y\tz 1", "XY1", "XY1"},
        {"\xC3\xA9" "BCD", "BCD", "BCD"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        // Display needs two more bytes than the symbols for the dashes between three groups, plus
        // one for the terminator.
        char normal[COURSE_ID_SYMBOLS + 1], display[COURSE_ID_SYMBOLS + 3];
        course_id_normalize(c.text, normal);
        course_id_display(c.text, display);
        EXPECT_STREQ(normal, c.normal) << c.text;
        EXPECT_STREQ(display, c.display) << c.text;
    }
}

TEST(TextField, OnlyAGamepadOpensTheKeyboard) {
    struct Case {
        const char* what;
        OskActivation a;
        int flags;
        bool pending, open;
    };
    // By these cases the keyboard opens only when the first and third OskActivation flags are set
    // and the fourth is not. The field must also not be read-only, with no keyboard pending. The
    // second flag with the first clear does not open it.
    const Case cases[] = {
        {"navigated to and activated", {true, true, true, false}, 0, false, true},
        {"activated by a key after gamepad navigation", {true, false, true, false}, 0, false, true},
        {"a click", {true, false, true, true}, 0, false, false},
        {"a click after mouse use", {false, false, true, true}, 0, false, false},
        {"keyboard navigation", {false, true, true, false}, 0, false, false},
        {"not activated", {true, false, false, false}, 0, false, false},
        {"read-only", {true, true, true, false}, OSK_READ_ONLY, false, false},
        {"one is pending", {true, true, true, false}, 0, true, false},
    };
    for (const Case& c : cases) {
        OskPending k;
        // A true open stands for a keyboard already pending, which blocks another.
        k.open.store(c.pending);
        EXPECT_EQ(osk_should_open(k, c.a, c.flags), c.open) << c.what;
    }
}

// The keyboard's ending goes to the field that opened it, on that field's
// call in the same frame or the next, by id: nothing is written for a field
// that is not drawn in time (a page reset or another tab).
TEST(TextField, TheFieldTakesTheEndingByItsId) {
    struct Take {
        uint32_t id;
        uint64_t frame;
        int result;
        const char* text;  // the field's text afterwards
    };
    struct Case {
        const char* what;
        int flags;
        int result;  // how the keyboard ended at frame 10
        std::vector<Take> takes;
        bool cancelled;  // osk_was_cancelled after the last take
    };
    // A take returns 1 with the entered text written, -1 for a cancel, or 0 for nothing. A take
    // for another id returns 0 without using the ending up. Id 7 gets it once, in frame 10 or 11;
    // frame 12 finds nothing. cancelled_last follows the last take: a later empty take clears it.
    // OSK_UPPER raises the whole result, so old plus X gives OLDX.
    const Case cases[] = {
        {"entered, taken the next frame", 0, 1, {{7, 11, 1, "oldX"}, {7, 11, 0, "oldX"}}, false},
        {"entered, taken in the same frame", 0, 1, {{7, 10, 1, "oldX"}}, false},
        {"entered, the field gone", 0, 1, {{7, 12, 0, "old"}, {7, 12, 0, "old"}}, false},
        {"another field first", 0, 1, {{8, 11, 0, "old"}, {7, 11, 1, "oldX"}}, false},
        {"Escape keeps the field", 0, -1, {{7, 11, -1, "old"}}, true},
        {"a cancel is reported once", 0, -1, {{7, 11, -1, "old"}, {7, 12, 0, "old"}}, false},
        {"an upper-case field", OSK_UPPER, 1, {{7, 11, 1, "OLDX"}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OskPending k;
        char field[16] = "old";
        // The keyboard works on a copy in k.text, so typing leaves field untouched until a take.
        ASSERT_TRUE(osk_open(k, 7, field, sizeof field, c.flags, nullptr, "Name"));
        EXPECT_STREQ(k.title, "Name");
        EXPECT_FALSE(osk_open(k, 8, "other", 16, 0, nullptr, nullptr));  // only one at a time
        // 15 is the field's size less one, as in fill.
        ASSERT_TRUE(osk_type(k.text, k.capacity, osk_limit(OSK_TEXT_SIZE, 15), 'X', false));
        EXPECT_STREQ(field, "old");  // the field changes only when it takes the text
        // Frame 10 is when the keyboard ended; the takes' frames are counted from it.
        osk_finish(k, c.result, 10);
        EXPECT_FALSE(k.open.load());
        for (const Take& t : c.takes) {
            EXPECT_EQ(osk_field_take(k, t.id, field, sizeof field, t.frame), t.result) << t.id << " @" << t.frame;
            EXPECT_STREQ(field, t.text);
        }
        EXPECT_EQ(k.cancelled_last != 0, c.cancelled);
    }
}

// A second field opens the keyboard before the first took its text: the
// first still gets what was entered for it.
TEST(TextField, AnEndingOutlivesTheNextOpening) {
    OskPending k;
    char a[8] = "", b[8] = "b";
    ASSERT_TRUE(osk_open(k, 1, a, sizeof a, 0, "Title", "hint"));
    EXPECT_STREQ(k.title, "Title");
    osk_type(k.text, k.capacity, 7, 'q', false);
    osk_finish(k, 1, 5);
    // Opening succeeds because finishing cleared open. The text entered for id 1 is not lost when
    // k.text is replaced by b's contents, and a take in frame 6 still delivers it.
    ASSERT_TRUE(osk_open(k, 2, b, sizeof b, 0, nullptr, nullptr));
    EXPECT_STREQ(k.title, "Enter text");
    EXPECT_STREQ(k.text, "b");
    EXPECT_EQ(osk_field_take(k, 1, a, sizeof a, 6), 1);
    EXPECT_STREQ(a, "q");
}

TEST(TextField, TitleIsCutOnACharacter) {
    OskPending k;
    // é would need bytes 95 and 96, and the stored title ends after the 94 t's, so é is dropped
    // whole rather than split.
    std::string title = std::string(94, 't') + "\xC3\xA9";  // 96 bytes
    ASSERT_TRUE(osk_open(k, 1, "", 8, 0, title.c_str(), nullptr));
    EXPECT_EQ(std::string(k.title), std::string(94, 't'));
}

TEST(TextField, CloseRequestIsTakenOnce) {
    // osk_request_close returns whether a request was already pending. Taking one clears it, so
    // the second take is false.
    EXPECT_FALSE(osk_take_close_request());
    EXPECT_FALSE(osk_request_close());
    EXPECT_TRUE(osk_request_close());
    EXPECT_TRUE(osk_take_close_request());
    EXPECT_FALSE(osk_take_close_request());
}

TEST(TextFieldFocus, SwitchValues) {
    struct Case {
        const char* value;
        const char* id;
        int n;
        bool edit;
    };
    // A value is id:n or id:n:edit with n at least 1. Anything else, null included, leaves an
    // empty id, n 0 and no edit.
    const Case cases[] = {
        {"name:2", "name", 2, false}, {"name:2:edit", "name", 2, true}, {"##path:1", "##path", 1, false},
        {"name", "", 0, false},       {":3", "", 0, false},            {"name:0", "", 0, false},
        {"name:2:x", "", 0, false},   {"name:x", "", 0, false},        {nullptr, "", 0, false},
    };
    for (const Case& c : cases) {
        OskFocusTest t;
        osk_focus_parse(t, c.value);
        EXPECT_STREQ(t.id, c.id) << (c.value ? c.value : "null");
        EXPECT_EQ(t.call_n, c.n);
        EXPECT_EQ(t.edit, c.edit);
    }
}

TEST(TextFieldFocus, TheNamedFieldGetsTheCursorAndItsTextIsLogged) {
    OskFocusTest t;
    osk_focus_parse(t, "name:2:edit");
    std::vector<OskFocusAction> actions;
    int scrolled = 0;
    std::string log = stderr_of([&] {
        // The text changes only in the third and fourth rounds, so with the first call the name is
        // logged three times, and the line feed is logged as ?. The other field is never named in
        // the log.
        const char* texts[] = {"bob", "bob", "bo\nb", "bob", "bob", "bob", "bob", "bob", "bob", "bob", "bob", "bob", "bob"};
        for (const char* text : texts) {
            bool scroll;
            EXPECT_EQ(osk_focus_call(t, "other", text, 0, false, &scroll), OSK_FOCUS_NONE);
            EXPECT_FALSE(scroll);
            actions.push_back(osk_focus_call(t, "name", text, 0, true, &scroll));
            scrolled += scroll;
        }
    });
    ASSERT_EQ(actions.size(), 13u);
    // n = 2 makes the second call for name, index 1, the only one that gets OSK_FOCUS_EDIT.
    for (size_t i = 0; i < actions.size(); i++) EXPECT_EQ(actions[i], i == 1 ? OSK_FOCUS_EDIT : OSK_FOCUS_NONE) << i;
    EXPECT_EQ(scrolled, 10);
    expect_in_order(log,
                    {"[osk] test: name = \"bob\" (typing)\n", "[osk] test: typing in field name\n",
                     "[osk] test: name = \"bo?b\" (typing)\n", "[osk] test: name = \"bob\" (typing)\n"},
                    "focus log");
    EXPECT_EQ(count_of(log, "[osk] test: name = "), 3);
    EXPECT_EQ(log.find("other"), std::string::npos);
}

// The course-server token is a masked field: its changes are logged, its
// text never.
TEST(TextFieldFocus, AMaskedFieldsTextIsNeverLogged) {
    OskFocusTest t;
    osk_focus_parse(t, "token:1");
    std::string log = stderr_of([&] {
        bool scroll;
        // As with name above, passing true adds (typing) to the log line. The token text is passed
        // three times, once changed, and none of its characters may reach the log.
        osk_focus_call(t, "token", "s3cr3t-t0ken", OSK_MASKED, false, &scroll);
        osk_focus_call(t, "token", "s3cr3t-t0ken", OSK_MASKED, false, &scroll);
        osk_focus_call(t, "token", "s3cr3t-t0ken2", OSK_MASKED, true, &scroll);
    });
    EXPECT_EQ(log.find("s3cr3t"), std::string::npos) << log;
    expect_in_order(log,
                    {"[osk] test: cursor on field token\n", "[osk] test: token changed (masked)\n",
                     "[osk] test: token changed (masked) (typing)\n"},
                    "masked log");
}
