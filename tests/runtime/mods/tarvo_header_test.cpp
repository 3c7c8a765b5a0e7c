// The WebSocket upgrade request export while the course server is off.
#include <gtest/gtest.h>

#include <cstring>

#include "mods/tarvo_header.h"

namespace {

TEST(TarvoHeader, ServerOffWritesNothingAndLeavesTheRecord) {
    char buffer[512];
    memset(buffer, 'x', sizeof buffer);
    TarvoHeaderRequest request = {reinterpret_cast<uint64_t>(buffer), sizeof buffer, 0, "/ws", "example.org",
                                  "dGhlIHNhbXBsZSBub25jZQ==", nullptr};
    TarvoHeaderRequest before = request;
    EXPECT_FALSE(qarn_tarvo_header(&request));
    EXPECT_EQ(memcmp(&request, &before, sizeof request), 0);
    for (char c : buffer) ASSERT_EQ(c, 'x');
    EXPECT_FALSE(qarn_tarvo_header(nullptr));
}

}  // namespace
