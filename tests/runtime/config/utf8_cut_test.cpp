#include "config/utf8_cut.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(Utf8Cut, CutsNeverSplitACharacter) {
    struct Case {
        const char* text;
        size_t max;
        size_t length;
    } cases[] = {
        {"plain", 10, 5},
        {"plain", 5, 5},
        {"plain", 3, 3},
        {"", 4, 0},
        {"caf\xc3\xa9", 4, 3},              // é is two bytes: cut before it
        {"caf\xc3\xa9", 5, 5},
        {"\xe2\x82\xac\xe2\x82\xac", 5, 3},  // euro signs of three bytes
        {"\xe2\x82\xac\xe2\x82\xac", 2, 0},
        {"a\xf0\x9f\x98\x80", 4, 1},        // a four-byte emoji
        {"a\xf0\x9f\x98\x80", 5, 5},
        {"\x80\x80\x80\x80\x80", 3, 3},      // not UTF-8: a plain cut
        {"ab\xc3", 2, 2},
        {"x", 0, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(utf8_cut_length(c.text, c.max), c.length) << c.text << " " << c.max;
}

TEST(Utf8Cut, CopyFillsTheBufferToItsEnd) {
    char out[6];
    memset(out, '#', sizeof out);
    utf8_copy(out, sizeof out, "Mod \xc3\xa9t\xc3\xa9");  // "Mod " + é: 6 bytes do not fit in 5
    EXPECT_STREQ(out, "Mod ");
    utf8_copy(out, sizeof out, nullptr);
    EXPECT_STREQ(out, "");
    utf8_copy(out, sizeof out, "abcdefgh");
    EXPECT_STREQ(out, "abcde");
    char none = '#';
    utf8_copy(&none, 0, "abc");
    EXPECT_EQ(none, '#');
}

// A zero byte inside outside text becomes the visible mark, and the rest of
// the text follows it; the cut still keeps whole characters (the mark too).
TEST(Utf8Cut, CopyMarkingNulShowsTheRestOfTheText) {
    struct Case {
        std::string in;
        size_t size;
        const char* out;
    } cases[] = {
        {std::string("nul \0 after", 11), 32, "nul \xc2\xb7 after"},
        {std::string("\0\0", 2), 32, "\xc2\xb7\xc2\xb7"},
        {std::string("ab\0", 3), 4, "ab"},  // the mark's two bytes do not fit in 3
        {std::string("ab\0", 3), 5, "ab\xc2\xb7"},
        {std::string("caf\xc3\xa9\0x", 7), 5, "caf"},
        {std::string("caf\xc3\xa9\0x", 7), 32, "caf\xc3\xa9\xc2\xb7x"},
        {std::string("plain"), 3, "pl"},
        {std::string(""), 8, ""},
    };
    for (const Case& c : cases) {
        char out[32];
        memset(out, '#', sizeof out);
        utf8_copy_marking_nul(out, c.size, c.in.data(), c.in.size());
        EXPECT_STREQ(out, c.out) << c.size;
    }
    char none = '#';
    utf8_copy_marking_nul(&none, 0, "abc", 3);
    EXPECT_EQ(none, '#');
}

}  // namespace
