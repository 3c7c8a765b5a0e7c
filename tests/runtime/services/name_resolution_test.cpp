/*
 * Tests the nsd and sfdnsres handlers through one fixture that resets the network setup before
 * each test. The run helper lays out the inputs at fixed scratch addresses: up to three
 * zero-terminated texts as in-buffers, plus an optional hints buffer. It prefills the output area
 * with 0xEE and captures the log. Each test then checks the output bytes, the reply's data words
 * and the exact log line, so a byte past what was written shows up as 0xEE.
 */
#include "services/name_resolution.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "net/netcfg.h"
#include "support/guest_memory.h"
#include "support/service_call.h"

using namespace svctest;

namespace {

// The four areas sit 0x1000 apart; a hints buffer reuses IN2, so only calls with at most two texts
// pass hints.
constexpr uint64_t IN0 = SCRATCH, IN1 = SCRATCH + 0x1000, IN2 = SCRATCH + 0x2000, OUT = SCRATCH + 0x3000;

// Reading one byte more than the expected length shows whether the 0xEE fill beyond the answer
// survived.
std::vector<uint8_t> out_bytes(uint32_t n) { return std::vector<uint8_t>(guest(OUT), guest(OUT) + n); }

// Copies the terminator too, so the handler sees a zero-terminated text.
void put_text(uint64_t at, const std::string& s) { memcpy(guest(at), s.c_str(), s.size() + 1); }

class NameResolution : public testing::Test {
protected:
    void SetUp() override {
        reserve_guest();
        // The reset runs inside stderr_of so whatever it prints stays out of each test's captured
        // log.
        stderr_of([] { net_reset(); });
    }
    // Runs the command with the given input texts (null: no buffer), an
    // output buffer of out_size bytes filled with 0xEE first, and the log captured.
    Call run(IpcHandler handler, uint32_t cmd, std::vector<const char*> texts, uint64_t out_size, std::string* log,
             uint64_t hints_size = 0) {
        Call call;
        uint64_t at[3] = {IN0, IN1, IN2};
        for (size_t i = 0; i < texts.size(); i++) {
            // A null text still puts an empty string at its address but is passed as a zero-size
            // buffer, so the handler sees no input there.
            put_text(at[i], texts[i] ? texts[i] : "");
            call.in_buffer(at[i], texts[i] ? strlen(texts[i]) + 1 : 0);
        }
        // The hints buffer is added after the texts, at IN2, with exactly hints_size bytes.
        if (hints_size) call.in_buffer(IN2, hints_size);
        // The whole 0x1000-byte area is filled, not just out_size bytes, so writes past the
        // buffer's size are caught.
        memset(guest(OUT), 0xEE, 0x1000);
        call.out_buffer(OUT, out_size);
        *log = stderr_of([&] { call.run(handler, cmd); });
        return call;
    }
};

TEST_F(NameResolution, NsdAnswers) {
    std::string log;
    // Command 11 writes the three-character text and zero-fills the rest of the 8-byte buffer,
    // with an empty reply.
    Call c = run(nsd_handler, 11, {}, 8, &log);
    EXPECT_EQ(c.reply.data_size, 0u);
    EXPECT_EQ(out_bytes(8), std::vector<uint8_t>({'l', 'p', '1', 0, 0, 0, 0, 0}));
    c = run(nsd_handler, 10, {}, 3, &log);
    // With a 3-byte buffer only size - 1 = 2 characters and a zero are written; the fourth byte
    // keeps the fill.
    EXPECT_EQ(out_bytes(4), std::vector<uint8_t>({'l', 'p', 0, 0xEE}));  // size - 1 bytes and a zero
    c = run(nsd_handler, 12, {}, 8, &log);
    EXPECT_EQ(out_bytes(9), std::vector<uint8_t>({'0', '0', '0', '0', '0', '0', '0', '0', 0xEE}));
    // Even a 40-byte buffer receives at most sixteen '0' characters and no terminator.
    c = run(nsd_handler, 12, {}, 40, &log);
    EXPECT_EQ(out_bytes(17)[15], '0');
    EXPECT_EQ(out_bytes(17)[16], 0xEE);  // at most 16

    setenv("RAVOVE_NET_LOG", "1", 1);
    // The log switch is set before the reset so the resolve below logs its line; each '%' in the
    // pattern is replaced by the same text as command 11.
    stderr_of([] { net_reset(); });
    c = run(nsd_handler, 21, {"srv-%.%.example"}, 64, &log);
    EXPECT_EQ(std::string((char*)guest(OUT)), "srv-lp1.lp1.example");
    EXPECT_EQ(c.reply.data_size, 4u);
    EXPECT_EQ(c.u32(0), 0u);
    EXPECT_EQ(log, "[nsd] resolve \"srv-%.%.example\" -> \"srv-lp1.lp1.example\"\n");
    unsetenv("RAVOVE_NET_LOG");
    stderr_of([] { net_reset(); });
    // After the switch is cleared and the setup reset, command 20 resolves the same way but logs
    // nothing and answers no data words.
    c = run(nsd_handler, 20, {"a%"}, 64, &log);
    EXPECT_EQ(c.reply.data_size, 0u);
    EXPECT_EQ(log, "");
    EXPECT_EQ(std::string((char*)guest(OUT)), "alp1");

    c = run(nsd_handler, 63, {}, 0, &log);
    EXPECT_EQ(c.reply.data_size, 1u);
    // An unknown command logs its number, answers a 16-byte reply and zeroes the eight bytes of
    // its out-buffer.
    c = run(nsd_handler, 77, {}, 8, &log);
    EXPECT_EQ(log, "[nsd] cmd 77 (ok, empty)\n");
    EXPECT_EQ(c.reply.data_size, 16u);
    EXPECT_EQ(out_bytes(9), std::vector<uint8_t>({0, 0, 0, 0, 0, 0, 0, 0, 0xEE}));
}

TEST_F(NameResolution, HostByName) {
    std::string log;
    for (uint32_t cmd : {2u, 10u}) {
        Call c = run(ipc_service_sfdnsres, cmd, {"localhost"}, 64, &log);
        // Commands 2 and 10 put the same two words at different offsets: status at 0 and byte
        // count at 8 for command 2, count at 0 and status at 4 for command 10.
        uint32_t status = c.u32(cmd == 2 ? 0 : 4), written = c.u32(cmd == 2 ? 8 : 0);
        EXPECT_EQ(status, 0u);
        EXPECT_EQ(written, 26u);
        EXPECT_EQ(c.reply.data_size, cmd == 2 ? 12u : 16u);
        std::vector<uint8_t> want = {'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't', 0, 0, 0, 0, 0,
                                     0,   2,   0,   4,   0,   0,   0,   1,   1,   0, 0, 0x7F, 0xEE};
        EXPECT_EQ(out_bytes(27), want) << cmd;
        EXPECT_EQ(log, "[sfdnsres] gethostbyname \"localhost\": 127.0.0.1\n");
    }
    // A name outside the redirect table gives status 1, a count of 0 and leaves the buffer
    // untouched.
    Call c = run(ipc_service_sfdnsres, 2, {"nintendo.example"}, 64, &log);
    EXPECT_EQ(c.u32(0), 1u);
    EXPECT_EQ(c.u32(8), 0u);
    EXPECT_EQ(out_bytes(1)[0], 0xEE);
    EXPECT_EQ(log, "[sfdnsres] gethostbyname \"nintendo.example\": no such name (not in the redirect table)\n");
    // Cut at the buffer's size.
    c = run(ipc_service_sfdnsres, 2, {"10.1.2.3"}, 12, &log);
    EXPECT_EQ(c.u32(8), 12u);
    EXPECT_EQ(out_bytes(13)[12], 0xEE);
}

TEST_F(NameResolution, AddressInfo) {
    std::string log;
    // For command 6 the result sits at word 4 and the byte count at word 8; 86 bytes are two
    // 41-byte entries and four zero bytes.
    Call c = run(ipc_service_sfdnsres, 6, {"", "https"}, 256, &log);
    EXPECT_EQ(c.u32(0), 0u);
    EXPECT_EQ(c.u32(4), 0u);
    EXPECT_EQ(c.u32(8), 86u);
    std::vector<uint8_t> entry = {0xBE, 0xEF, 0xCA, 0xFE, 0, 0, 0, 0, 0, 0,    0, 2, 0, 0, 0, 1, 0, 0, 0, 6,
                                  0,    0,    0,    16,   16, 2, 0xBB, 1, 1, 0, 0, 0x7F, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    std::vector<uint8_t> got = out_bytes(87);
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 41), entry);
    // The second entry matches the first except at bytes 15 and 19.
    entry[15] = 2;
    entry[19] = 17;
    EXPECT_EQ(std::vector<uint8_t>(got.begin() + 41, got.begin() + 82), entry);
    EXPECT_EQ(std::vector<uint8_t>(got.begin() + 82, got.end()), std::vector<uint8_t>({0, 0, 0, 0, 0xEE}));
    EXPECT_EQ(log, "[sfdnsres] getaddrinfo \"\" port \"https\": 127.0.0.1\n");

    // Hints: datagram only, a protocol of its own, passive; bad family; bad type.
    auto hints = [](uint8_t flags, uint32_t family, uint32_t type, uint32_t protocol) {
        uint8_t* h = guest(IN2);
        memset(h, 0, 32);
        h[0] = 0xBE, h[1] = 0xEF, h[2] = 0xCA, h[3] = 0xFE, h[7] = flags;
        h[11] = (uint8_t)family, h[15] = (uint8_t)type, h[19] = (uint8_t)protocol;
    };
    // For command 12 the written count is at word 0 and the result at word 4, and the last four
    // fields are bytes at offsets 19, 26, 27 and 28 of the first entry.
    struct Case {
        const char* node;
        const char* service;
        uint8_t flags;
        uint32_t family, type, protocol;
        uint32_t result, written;
        uint8_t proto_byte, port0, port1, addr0;
    } cases[] = {
        {"localhost", "8080", 0, 2, 2, 0, 0, 54, 17, 0x90, 0x1F, 1},
        {"", "http", 1, 0, 1, 99, 0, 45, 99, 80, 0, 0},
        {"", "65536", 1, 0, 1, 0, 0, 45, 6, 0, 0, 0},
        {"", "x", 0, 10, 0, 0, 5, 0, 0, 0, 0, 0},
        {"", "x", 0, 2, 3, 0, 10, 0, 0, 0, 0, 0},
        {"unknown.example", "80", 0, 0, 0, 0, 8, 0, 0, 0, 0, 0},
    };
    // The first case's 54 bytes and the non-zero results of 5, 10 and 8 are checked as given; on
    // any failure nothing reaches the out-buffer.
    for (const Case& k : cases) {
        hints(k.flags, k.family, k.type, k.protocol);
        c = run(ipc_service_sfdnsres, 12, {k.node, k.service}, 256, &log, 24);
        EXPECT_EQ(c.u32(4), k.result) << k.node << " " << k.service;
        EXPECT_EQ(c.u32(0), k.written) << k.node << " " << k.service;
        if (k.written) {
            got = out_bytes(45);
            EXPECT_EQ(got[19], k.proto_byte);
            EXPECT_EQ(got[26], k.port0);
            EXPECT_EQ(got[27], k.port1);
            EXPECT_EQ(got[28], k.addr0);
        } else {
            EXPECT_EQ(out_bytes(1)[0], 0xEE);
        }
    }
    // Hints of 23 bytes are not read: both entries.
    hints(0, 10, 2, 0);
    // Only 23 bytes of hints are passed, so the family of 10, which the fourth case rejects, is
    // not seen and both entries come back.
    c = run(ipc_service_sfdnsres, 6, {"", ""}, 256, &log, 23);
    EXPECT_EQ(c.u32(4), 0u);
    EXPECT_EQ(c.u32(8), 86u);
}

TEST_F(NameResolution, OtherSfdnsresCommands) {
    std::string log;
    Call c = run(ipc_service_sfdnsres, 8, {}, 0, &log);
    EXPECT_EQ(c.reply.data_size, 4u);
    EXPECT_EQ(c.u32(0), 1u);
    c = run(ipc_service_sfdnsres, 9, {}, 0, &log);
    EXPECT_EQ(c.reply.data_size, 0u);
    // Every command in this list answers a 16-byte reply with 1 at word 4 and one log line naming
    // it.
    for (uint32_t cmd : {3u, 4u, 5u, 7u, 11u, 13u, 1u}) {
        c = run(ipc_service_sfdnsres, cmd, {}, 0, &log);
        EXPECT_EQ(c.reply.data_size, 16u);
        EXPECT_EQ(c.u32(4), 1u);
        EXPECT_EQ(log, "[sfdnsres] cmd " + std::to_string(cmd) + ": not supported (no such name)\n");
    }
}

}  // namespace
