/*
 * Tests the apm and lm services. apm answers fixed values and opens a session, and lm opens a
 * logger. lm_log_packet turns a log packet into at most one "[lm]" line on stderr. Packet builds
 * the packets: a 24-byte header followed by chunks of one type byte, one length byte and the data.
 * logged captures the line a packet produces. The last test sends one packet over the guest IPC
 * path to check the same output.
 */
#include "services/perf_log.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/service_call.h"

using namespace svctest;

namespace {

// A log packet: the 24-byte header, then the chunks as given.
struct Packet {
    // Every packet in these tests keeps this header unchanged: 24 bytes of 0xEE rather than zeros.
    std::vector<uint8_t> bytes = std::vector<uint8_t>(24, 0xEE);
    Packet& chunk(uint8_t type, const std::string& data) {
        bytes.push_back(type);
        // The length is one byte, so chunk(2, "abc") appends 2, 3, 'a', 'b', 'c'; the tests never
        // pass more than 200 bytes of data.
        bytes.push_back((uint8_t)data.size());
        bytes.insert(bytes.end(), data.begin(), data.end());
        return *this;
    }
    // Appends bytes with no length prefix, which is how the tests build truncated or inconsistent
    // tails.
    Packet& raw(std::initializer_list<uint8_t> b) {
        bytes.insert(bytes.end(), b);
        return *this;
    }
};

std::string logged(const Packet& p) {
    return stderr_of([&] { lm_log_packet(p.bytes.data(), p.bytes.size()); });
}

}  // namespace

TEST(PerfLog, ApmAnswers) {
    Call call;
    call.run(ipc_service_apm, 1);
    EXPECT_EQ(call.reply.data_size, 4u);
    // apm command 1 answers a single word, 1.
    EXPECT_EQ(call.u32(0), 1u);
    call.run(ipc_service_apm, 5);
    EXPECT_EQ(call.reply.data_size, 0u);
    EXPECT_EQ(call.reply.out_object_count, 0);
    call.run(ipc_service_apm, 0);
    ServiceObject* session = call.object();
    ASSERT_NE(session, nullptr);
    EXPECT_STREQ(session->name, "apm:ISession");
    EXPECT_EQ(session->handler, apm_session);

    call.self = session;
    call.run(apm_session, 1);
    EXPECT_EQ(call.reply.data_size, 4u);
    // Session command 1 answers 0x92220008; the commands below answer no data and result 0.
    EXPECT_EQ(call.u32(0), 0x92220008u);
    for (uint32_t command : {0u, 2u, 7u}) {
        call.run(apm_session, command);
        EXPECT_EQ(call.reply.data_size, 0u) << command;
        EXPECT_EQ(call.reply.result, 0u) << command;
    }
}

TEST(PerfLog, LmOpensTheLogger) {
    Call call;
    call.run(ipc_service_lm, 0);
    ServiceObject* logger = call.object();
    ASSERT_NE(logger, nullptr);
    EXPECT_STREQ(logger->name, "lm:ILogger");
    EXPECT_EQ(logger->handler, lm_logger);
    // lm command 1 answers with no object and no data.
    call.run(ipc_service_lm, 1);
    EXPECT_EQ(call.reply.out_object_count, 0);
    EXPECT_EQ(call.reply.data_size, 0u);
}

TEST(PerfLog, PacketRules) {
    struct Case {
        const char* what;
        Packet packet;
        const char* want;
    } cases[] = {
        {"two text chunks", Packet().chunk(2, "abc").chunk(4, "def"), "[lm] abc | def\n"},
        {"every text type", Packet().chunk(2, "a").chunk(4, "b").chunk(5, "c").chunk(6, "d").chunk(7, "e"),
         "[lm] a | b | c | d | e\n"},
        {"other types skipped", Packet().chunk(1, "no").chunk(2, "yes").chunk(3, "no").chunk(8, "no"),
         "[lm] yes\n"},
        {"only an empty chunk", Packet().chunk(2, "").chunk(9, ""), ""},
        {"empty first chunk", Packet().chunk(2, "").chunk(4, "x"), "[lm] x\n"},
        {"terminators left out", Packet().chunk(2, std::string("abc\0", 4)).chunk(4, std::string("\0", 1)).chunk(5, "d"),
         "[lm] abc | d\n"},
        {"chunk past the end", Packet().chunk(2, "kept").raw({4, 10, 'l', 'o', 's', 't'}), "[lm] kept\n"},
        {"lone type byte at the end", Packet().chunk(2, "kept").raw({4}), "[lm] kept\n"},
        {"nothing after the header", Packet().raw({2}), ""},
        {"header only", Packet(), ""},
    };
    // Types 2, 4, 5, 6 and 7 are joined with " | " and every other type is skipped. Empty chunks
    // and trailing NUL bytes are dropped. A chunk whose length runs past the end (10 claimed, 4
    // present) ends the parse but keeps the text before it, and a packet with no text prints
    // nothing.
    for (const Case& c : cases) EXPECT_EQ(logged(c.packet), c.want) << c.what;

    // 25 bytes or less is ignored, even with a chunk that would fit.
    Packet tiny;
    tiny.raw({2, 0});
    // 24 header bytes plus the type byte 2 and a zero length make 26 bytes.
    EXPECT_EQ(tiny.bytes.size(), 26u);
    EXPECT_EQ(logged(tiny), "");
    Packet p25;
    p25.raw({2});
    // The vector holds 25 bytes, and the size passed is 25, so the function returns 0.
    EXPECT_EQ(lm_log_packet(p25.bytes.data(), 25), 0);
}

TEST(PerfLog, AFullLineIsLoggedOnceAndTheRestDropped) {
    Packet p;
    for (int i = 0; i < 6; i++) p.chunk(2, std::string(200, (char)('a' + i)));
    p.chunk(2, "never");
    std::string log = logged(p);
    // 6 x 200 letters and 5 separators would be 1,215 characters: cut at 1,024.
    std::string want = "[lm] ";
    for (int i = 0; i < 6; i++) {
        if (i) want += " | ";
        want += std::string(200, (char)('a' + i));
    }
    // 5 is the length of "[lm] "; everything after LM_LINE_MAX characters of text is cut,
    // including the whole "never" chunk.
    want.resize(5 + LM_LINE_MAX);
    EXPECT_EQ(log, want + "\n");
}

TEST(PerfLog, PacketThroughTheIpcPath) {
    reserve_guest();
    Guest g;
    KernelHandle lm = g.open("lm");
    ASSERT_NE(lm, 0u);
    KernelHandle logger = g.object(lm, 0);
    ASSERT_NE(logger, 0u);
    Packet p;
    p.chunk(2, "hello").chunk(4, "world");
    memcpy(guest(SCRATCH), p.bytes.data(), p.bytes.size());
    TestIpcRequest log;
    log.command = 0;
    // The packet goes to the logger's command 0 as an X buffer pointing at the copy in SCRATCH.
    log.x.push_back({SCRATCH, p.bytes.size()});
    TestIpcReply r;
    std::string out = stderr_of([&] { r = g.send(logger, log); });
    EXPECT_EQ(r.result, 0u);
    EXPECT_NE(out.find("[lm] hello | world\n"), std::string::npos) << out;

    KernelHandle apm = g.open("apm");
    ASSERT_NE(apm, 0u);
    KernelHandle session = g.object(apm, 0);
    ASSERT_NE(session, 0u);
    TestIpcRequest config;
    config.command = 1;
    r = g.send(session, config);
    ASSERT_GE(r.data.size(), 4u);
    EXPECT_EQ(r.data_u32(0), 0x92220008u);
}
