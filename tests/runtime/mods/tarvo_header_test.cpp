// The WebSocket upgrade request export: off, on, cut, and out-of-bounds input.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "mods/tarvo_header.h"
#include "online/tarvo_config.h"
#include "support/guest_memory.h"
#include "support/test_files.h"
#include "support/test_output.h"

namespace {

// One GiB into the guest range; the test commits 0x4000 bytes there: record at 0, buffer at
// 0x1000, texts from 0x3000.
constexpr uint64_t kArea = GUEST_RANGE_START + 0x40000000ull;
const char* kToken = "abcdefghijklmnopqrstuv";

// Guest copies of a record, a buffer and texts.
struct GuestCall {
    TarvoHeaderRequest* request = (TarvoHeaderRequest*)guest(kArea);
    char* buffer = (char*)guest(kArea + 0x1000);
    uint64_t text_at = kArea + 0x3000;
    // The member pointers above are computed before this body reserves and commits the area.
    GuestCall() {
        reserve_guest();
        plat_commit(kArea, 0x4000);
        // Every byte starts as 'x', so any byte the call leaves unwritten can be checked.
        memset(guest(kArea), 'x', 0x4000);
        *request = {};
    }
    // Appends s with its NUL after the previous text and returns its host address inside the guest
    // area; all texts of one GuestCall share the 0x1000 bytes up to the end of the area.
    const char* text(const std::string& s) {
        char* p = (char*)guest(text_at);
        memcpy(p, s.c_str(), s.size() + 1);
        text_at += s.size() + 1;
        return p;
    }
};

// The configuration is read only at boot, so the temporary file can go once tarvo_config_boot
// returns; stderr_of keeps its log out of the output.
void switch_on(bool on) {
    TempDir dir;
    std::string path = dir / "tarvo-config.json";
    write_file(path, on ? std::string("{\"domain\": \"srv.example\", \"token\": \"") + kToken + "\"}" : "{}");
    setenv("RAVOVE_TARVO_CONFIG", path.c_str(), 1);
    stderr_of([] { tarvo_config_boot(); });
    unsetenv("RAVOVE_TARVO_CONFIG");
}

TEST(TarvoHeader, ServerOffWritesNothingAndLeavesTheRecord) {
    switch_on(false);
    GuestCall g;
    *g.request = {(uint64_t)(uintptr_t)g.buffer, 512, 0, g.text("/ws"), g.text("example.org"), nullptr, nullptr};
    TarvoHeaderRequest before = *g.request;
    // With the server off the call fails before touching the record or the buffer, and a null
    // record is refused too.
    EXPECT_FALSE(qarn_tarvo_header(g.request));
    EXPECT_EQ(memcmp(g.request, &before, sizeof before), 0);
    for (int i = 0; i < 512; i++) ASSERT_EQ(g.buffer[i], 'x');
    EXPECT_FALSE(qarn_tarvo_header(nullptr));
}

TEST(TarvoHeader, DefaultsCutAndBounds) {
    switch_on(true);
    GuestCall g;
    // Without given texts the path is "/", the host is the configured domain, the key is empty and
    // the token header is named Token.
    const std::string full = std::string("GET / HTTP/1.1\r\nHost: srv.example\r\nUpgrade: websocket\r\nConnection: upgrade\r\n"
                                         "Sec-WebSocket-Key: \r\nSec-WebSocket-Version: 13\r\nToken: ") +
                             kToken + "\r\nMod-Version: 0.2\r\nGame-Version: 3.0.3\r\n\r\n";
    *g.request = {(uint64_t)(uintptr_t)g.buffer, 1024, 0, nullptr, nullptr, nullptr, nullptr};
    EXPECT_TRUE(qarn_tarvo_header(g.request));
    EXPECT_EQ(std::string(g.buffer), full);
    // On success the record's buffer field holds the length of the written text.
    EXPECT_EQ(g.request->buffer, full.size());

    // Given texts, and a buffer too small: a cut, terminated text and the
    // length of the whole text, so that the caller sees the cut.
    memset(g.buffer, 'x', 1024);
    *g.request = {(uint64_t)(uintptr_t)g.buffer, 40, 0, g.text("/ws?x=1"), g.text("h.example:443"), g.text("a2V5"),
                  g.text("X-Tok")};
    EXPECT_TRUE(qarn_tarvo_header(g.request));
    const std::string given = std::string("GET /ws?x=1 HTTP/1.1\r\nHost: h.example:443\r\nUpgrade: websocket\r\n"
                                          "Connection: upgrade\r\nSec-WebSocket-Key: a2V5\r\nSec-WebSocket-Version: 13\r\n"
                                          "X-Tok: ") +
                              kToken + "\r\nMod-Version: 0.2\r\nGame-Version: 3.0.3\r\n\r\n";
    EXPECT_EQ(g.request->buffer, given.size());
    // A 40-byte buffer gets 39 characters and a NUL; byte 40 keeps its 'x'.
    EXPECT_EQ(std::string(g.buffer), std::string("GET /ws?x=1 HTTP/1.1\r\nHost: h.example:443").substr(0, 39));
    EXPECT_EQ(g.buffer[40], 'x');

    // Out of bounds or unclean: false, record unchanged.
    char host_buffer[256];
    // In order: a buffer outside guest memory, a size of UINT64_MAX, CR LF in the path, a
    // 300-character path, a host text outside guest memory, a header name with ": ", and a buffer
    // address of 0.
    TarvoHeaderRequest bad[] = {
        {(uint64_t)(uintptr_t)host_buffer, sizeof host_buffer, 0, nullptr, nullptr, nullptr, nullptr},
        {(uint64_t)(uintptr_t)g.buffer, UINT64_MAX, 0, nullptr, nullptr, nullptr, nullptr},
        {(uint64_t)(uintptr_t)g.buffer, 1024, 0, g.text("/a\r\nX: y"), nullptr, nullptr, nullptr},
        {(uint64_t)(uintptr_t)g.buffer, 1024, 0, g.text(std::string(300, 'p')), nullptr, nullptr, nullptr},
        {(uint64_t)(uintptr_t)g.buffer, 1024, 0, nullptr, "host.outside.guest", nullptr, nullptr},
        {(uint64_t)(uintptr_t)g.buffer, 1024, 0, nullptr, nullptr, nullptr, g.text("A: b")},
        {0, 1024, 0, nullptr, nullptr, nullptr, nullptr},
    };
    for (const TarvoHeaderRequest& b : bad) {
        *g.request = b;
        EXPECT_FALSE(qarn_tarvo_header(g.request));
        EXPECT_EQ(memcmp(g.request, &b, sizeof b), 0);
    }
    TarvoHeaderRequest outside = {(uint64_t)(uintptr_t)g.buffer, 1024, 0, nullptr, nullptr, nullptr, nullptr};
    EXPECT_FALSE(qarn_tarvo_header(&outside));  // the record itself is not in guest memory
    // The configuration is process-wide; switching it off keeps the server off for later tests.
    switch_on(false);
}

}  // namespace
