// The signal handlers' line builder writes what printf would, and never past
// the end of its buffer.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/plat.h"

namespace {

// Each value is appended to an empty line and compared with snprintf's text for it; INT64_MIN
// checks the one value whose magnitude has no positive int64_t.
TEST(PlatSignalText, NumbersReadAsPrintfWritesThem) {
    const int64_t ints[] = {0, 7, -6, 11, INT_MIN, INT64_MAX, INT64_MIN};
    for (int64_t v : ints) {
        char out[64], want[64];
        size_t len = 0;
        plat_text_append_int(out, sizeof out, &len, v);
        snprintf(want, sizeof want, "%lld", (long long)v);
        EXPECT_STREQ(out, want);
        EXPECT_EQ(len, strlen(want));
    }
    const uint64_t hexes[] = {0, 0x28, 0xf, 0xdeadbeef, UINT64_MAX};
    for (uint64_t v : hexes) {
        char out[64], want[64];
        size_t len = 0;
        plat_text_append_hex(out, sizeof out, &len, v);
        // With "%#llx", zero prints as a bare "0" while 0x28 prints as "0x28", so zero must come
        // out without the prefix.
        snprintf(want, sizeof want, "%#llx", (unsigned long long)v);
        EXPECT_STREQ(out, want);
    }
}

// An 8-byte buffer holds 7 characters and the terminator, and "FATAL: " fills all 7, so the hex
// number and later text leave the line unchanged.
TEST(PlatSignalText, ALineStopsAtItsBufferEnded) {
    char out[8];
    memset(out, 'x', sizeof out);
    size_t len = 0;
    plat_text_append(out, sizeof out, &len, "FATAL: ");
    plat_text_append_hex(out, sizeof out, &len, 0x1234);
    // len stays at 7, the room before the terminator, after a value that did not fit.
    EXPECT_EQ(len, sizeof out - 1);
    EXPECT_EQ(std::string(out), "FATAL: ");
    plat_text_append(out, sizeof out, &len, "more");
    EXPECT_EQ(std::string(out), "FATAL: ");
}

}  // namespace
