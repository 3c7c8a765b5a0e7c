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

}  // namespace
