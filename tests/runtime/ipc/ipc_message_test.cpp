// The IPC message layout at byte level: requests written by the test builder
// are parsed by the runtime, and replies written by the runtime are read by
// the test reader.
#include <gtest/gtest.h>

#include <cstring>

#include "cpu/guest_context.h"
#include "ipc/ipc.h"
#include "ipc/ipc_message.h"
#include "support/ipc_builder.h"

namespace {

constexpr uint64_t G = GUEST_RANGE_START;

struct Parsed {
    uint32_t status;
    IpcRequest req;
    IpcParsed info;
};

class IpcMessage : public testing::Test {
protected:
    alignas(16) uint8_t buf[0x110] = {};
    uint8_t* msg = buf;

    Parsed parse(const TestIpcRequest& r, bool domain = false) {
        test_ipc_write_request(msg, r);
        Parsed p;
        memset(&p.req, 0, sizeof p.req);
        p.status = ipc_parse_request(msg, domain, &p.req, &p.info);
        return p;
    }
};

TEST_F(IpcMessage, DataSizeFollowsTheRawWords) {
    const struct {
        int raw_words;
        uint32_t data_size;
    } cases[] = {{0, 0}, {8, 0}, {9, 4}, {10, 8}, {20, 48}};
    for (const auto& c : cases) {
        TestIpcRequest r;
        r.command = 77;
        r.raw_words = c.raw_words;
        Parsed p = parse(r);
        ASSERT_EQ(p.status, 0u) << c.raw_words;
        EXPECT_EQ(p.req.type, 4u);
        EXPECT_EQ(p.req.command, 77u);
        EXPECT_EQ(p.req.data_size, c.data_size) << c.raw_words;
        EXPECT_EQ(p.req.data, msg + 8 + 8 + 16) << "payload at 16, arguments after the command header";
        EXPECT_TRUE(p.info.magic_ok);
    }
}

TEST_F(IpcMessage, HandlesPidAndArguments) {
    TestIpcRequest r;
    r.command = 5;
    r.send_pid = true;
    r.pid = 0x1122334455667788ull;
    r.copies = {0x101, 0x102};
    r.moves = {0x203};
    r.arg_u32(0xCAFE);
    r.arg_u64(0xDEADBEEF00000001ull);
    Parsed p = parse(r);
    ASSERT_EQ(p.status, 0u);
    EXPECT_EQ(p.req.pid, 0x1122334455667788ull);
    ASSERT_EQ(p.req.copy_count, 2);
    ASSERT_EQ(p.req.move_count, 1);
    EXPECT_EQ(p.req.copy_handles[0], 0x101u);
    EXPECT_EQ(p.req.copy_handles[1], 0x102u);
    EXPECT_EQ(p.req.move_handles[0], 0x203u);
    EXPECT_EQ(p.req.data_size, 12u);  // 3 words of arguments (the size counts whole words)
    EXPECT_EQ(ipc_request_u32(&p.req, 0), 0xCAFEu);
    EXPECT_EQ(ipc_request_u64(&p.req, 4), 0xDEADBEEF00000001ull);
    // Bytes the game did not send read as zero.
    EXPECT_EQ(ipc_request_u32(&p.req, 12), 0u);
    uint8_t tail[8];
    EXPECT_FALSE(ipc_request_read(&p.req, 8, tail, 8));
    EXPECT_EQ(tail[3], 0xDE);
    EXPECT_EQ(tail[4], 0);
}

TEST_F(IpcMessage, DescriptorsCarryTheirHighAddressAndSizeBits) {
    TestIpcRequest r;
    r.x = {{0x7123456789, 0xFFFF}, {G + 0x10, 0}};
    r.a = {{0x72F0000010, 0x1234}, {0, 0}};
    r.b = {{0x7000000000, 0x3'0000'0010}};  // size bits 32-35
    r.c = {{0x7200000040, 0x200}, {0x7010000000, 1}};
    Parsed p = parse(r);
    ASSERT_EQ(p.status, 0u);
    ASSERT_EQ(p.req.x_count, 2);
    ASSERT_EQ(p.req.a_count, 2);
    ASSERT_EQ(p.req.b_count, 1);
    ASSERT_EQ(p.req.c_count, 2);
    EXPECT_EQ(p.req.x[0].address, 0x7123456789ull);
    EXPECT_EQ(p.req.x[0].size, 0xFFFFull);
    EXPECT_EQ(p.req.x[1].address, G + 0x10);
    EXPECT_EQ(p.req.a[0].address, 0x72F0000010ull);
    EXPECT_EQ(p.req.a[0].size, 0x1234ull);
    EXPECT_EQ(p.req.a[1].address, 0u);
    EXPECT_EQ(p.req.b[0].address, 0x7000000000ull);
    EXPECT_EQ(p.req.b[0].size, 0x3'0000'0010ull);
    EXPECT_EQ(p.req.c[0].address, 0x7200000040ull);
    EXPECT_EQ(p.req.c[0].size, 0x200ull);
    EXPECT_EQ(p.req.c[1].address, 0x7010000000ull);
}

TEST_F(IpcMessage, CModeGivesTheNumberOfCDescriptors) {
    const struct {
        int mode;
        int count;
    } cases[] = {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 2}, {10, 8}};
    for (const auto& c : cases) {
        TestIpcRequest r;
        r.c_mode = c.mode;
        for (int i = 0; i < (c.mode > 2 ? c.mode - 2 : c.mode == 2); i++) r.c.push_back({G + 0x1000u * (uint64_t)i, 16});
        Parsed p = parse(r);
        ASSERT_EQ(p.status, 0u) << c.mode;
        ASSERT_EQ(p.req.c_count, c.count) << c.mode;
        for (int i = 0; i < c.count; i++) EXPECT_EQ(p.req.c[i].address, G + 0x1000u * (uint64_t)i);
    }
}

TEST_F(IpcMessage, CountsAboveEightAreCutButThePartsAreSkipped) {
    TestIpcRequest r;
    for (uint32_t i = 0; i < 15; i++) {
        r.copies.push_back(0x100 + i);
        r.moves.push_back(0x200 + i);
    }
    r.x = {{G + 0x40, 2}};
    r.command = 9;
    r.arg_u32(0xABCD);
    Parsed p = parse(r);
    ASSERT_EQ(p.status, 0u);
    EXPECT_EQ(p.info.sent_copies, 15u);
    EXPECT_EQ(p.info.sent_moves, 15u);
    EXPECT_EQ(p.req.copy_count, 8);
    EXPECT_EQ(p.req.move_count, 8);
    EXPECT_EQ(p.req.copy_handles[7], 0x107u);
    EXPECT_EQ(p.req.move_handles[0], 0x200u);  // after all 15 copy handles
    EXPECT_EQ(p.req.move_handles[7], 0x207u);
    EXPECT_EQ(p.req.x[0].address, G + 0x40);  // after all 30 handles
    EXPECT_EQ(p.req.command, 9u);
    EXPECT_EQ(ipc_request_u32(&p.req, 0), 0xABCDu);

    TestIpcRequest many_x;
    for (uint64_t i = 0; i < 15; i++) many_x.x.push_back({G + i, 1});
    many_x.a = {{G + 0x80, 3}};
    many_x.command = 10;
    p = parse(many_x);
    ASSERT_EQ(p.status, 0u);
    EXPECT_EQ(p.info.sent_x, 15u);
    EXPECT_EQ(p.req.x_count, 8);
    EXPECT_EQ(p.req.x[7].address, G + 7);
    EXPECT_EQ(p.req.a[0].address, G + 0x80);  // after all 15 X descriptors
    EXPECT_EQ(p.req.command, 10u);

    TestIpcRequest many_c;
    many_c.c_mode = 15;  // 13 C descriptors
    for (uint64_t i = 0; i < 13; i++) many_c.c.push_back({G + 0x100 * i, 4});
    p = parse(many_c);
    ASSERT_EQ(p.status, 0u);
    EXPECT_EQ(p.info.sent_c, 13u);
    EXPECT_EQ(p.req.c_count, 8);
    EXPECT_EQ(p.req.c[7].address, G + 0x700);
}

TEST_F(IpcMessage, DomainRequestsCarryTheDomainHeaderAndInputObjects) {
    TestIpcRequest r;
    r.domain = true;
    r.object_id = 3;
    r.command = 12;
    r.in_objects = {5, 6};
    r.arg_u32(0x5151);
    Parsed p = parse(r, true);
    ASSERT_EQ(p.status, 0u);
    EXPECT_TRUE(p.info.domain_header);
    EXPECT_EQ(p.info.domain_command, 1);
    EXPECT_EQ(p.req.domain_object, 3u);
    EXPECT_EQ(p.req.command, 12u);
    ASSERT_EQ(p.req.in_object_count, 2);
    EXPECT_EQ(p.req.in_objects[0], 5u);
    EXPECT_EQ(p.req.in_objects[1], 6u);
    EXPECT_EQ(ipc_request_u32(&p.req, 0), 0x5151u);
    // 16 padding + 16 domain + 16 command + 4 argument + 8 ids = 15 words;
    // the size is not reduced for the domain header and ids.
    EXPECT_EQ(p.req.data_size, 15u * 4 - 32);
    EXPECT_EQ(p.req.data, msg + 16 + 32);

    // The same request on a plain session is read without a domain header.
    p = parse(r, false);
    ASSERT_EQ(p.status, 0u);
    EXPECT_FALSE(p.info.domain_header);
    EXPECT_FALSE(p.info.magic_ok);  // the domain header sits where the command header is looked for

    // A control message on a domain session has no domain header.
    TestIpcRequest control;
    control.type = 5;
    control.command = 3;
    p = parse(control, true);
    ASSERT_EQ(p.status, 0u);
    EXPECT_FALSE(p.info.domain_header);
    EXPECT_EQ(p.req.command, 3u);
    EXPECT_TRUE(p.info.magic_ok);
}

// Every count the header sends lands in its own byte, also on a domain,
// whose input object count is read later: distinct counts catch a count in
// the wrong place or one lost to the later write.
TEST_F(IpcMessage, EachSentCountKeepsItsOwnPlace) {
    TestIpcRequest r;
    r.copies = {1};
    r.moves = {2, 3};
    r.x.assign(3, {G, 4});
    r.a.assign(4, {G, 4});
    r.b.assign(5, {G, 4});
    r.c.assign(6, {G, 4});
    for (bool domain : {false, true}) {
        r.domain = domain;
        r.object_id = 1;
        if (domain) {  // room for the domain header and the ids
            r.x.resize(1);
            r.a.resize(1);
            r.b.resize(1);
            r.c.resize(1);
            r.in_objects = {7, 8, 9, 10, 11, 12, 13};
        }
        Parsed p = parse(r, domain);
        ASSERT_EQ(p.status, 0u) << domain;
        const struct {
            uint8_t got, sent;
        } counts[] = {{p.info.sent_copies, 1},
                      {p.info.sent_moves, 2},
                      {p.info.sent_x, (uint8_t)r.x.size()},
                      {p.info.sent_a, (uint8_t)r.a.size()},
                      {p.info.sent_b, (uint8_t)r.b.size()},
                      {p.info.sent_c, (uint8_t)r.c.size()},
                      {p.info.sent_in_objects, (uint8_t)r.in_objects.size()},
                      {p.info.sent_none, 0}};
        for (size_t i = 0; i < sizeof counts / sizeof counts[0]; i++)
            EXPECT_EQ(counts[i].got, counts[i].sent) << "count " << i << " domain " << domain;
        EXPECT_FALSE(ipc_parse_cut(p.info)) << domain;
    }
    // Nine of one kind is a cut, wherever it is.
    r = TestIpcRequest{};
    r.moves.assign(9, 5);
    Parsed p = parse(r);
    ASSERT_EQ(p.status, 0u);
    EXPECT_EQ(p.info.sent_moves, 9u);
    EXPECT_EQ(p.info.sent_copies, 0u);
    EXPECT_TRUE(ipc_parse_cut(p.info));
}

TEST_F(IpcMessage, InputObjectCountsAreCutOrRefused) {
    TestIpcRequest r;
    r.domain = true;
    r.object_id = 1;
    for (uint32_t i = 0; i < 12; i++) r.in_objects.push_back(10 + i);
    Parsed p = parse(r, true);
    ASSERT_EQ(p.status, 0u);
    EXPECT_EQ(p.info.sent_in_objects, 12u);
    EXPECT_EQ(p.req.in_object_count, 8);
    EXPECT_EQ(p.req.in_objects[7], 17u);

    // A count of 255: the first 8 ids are read.
    r.in_objects.assign(255, 1);
    r.raw_words = 12;
    p = parse(r, true);
    ASSERT_EQ(p.status, 0u);
    EXPECT_EQ(p.info.sent_in_objects, 255u);
    EXPECT_EQ(p.req.in_object_count, 8);
    // Ids that would start past the message are refused.
    test_ipc_write_request(msg, r);
    msg[16 + 2] = 0xF0;  // payload size 0xF0
    IpcRequest req;
    memset(&req, 0, sizeof req);
    IpcParsed info;
    EXPECT_EQ(ipc_parse_request(msg, true, &req, &info), IPC_RESULT_OUT_OF_RANGE);
}

// The core logs a cut only when some count is over IPC_MAX: each count at
// the limit and one over it, every count together, the largest input object
// count, and counts whose bits together would look like more than the limit.
TEST(IpcParseCut, OnlyACountOverTheLimitIsACut) {
    uint8_t IpcParsed::* const fields[] = {&IpcParsed::sent_copies, &IpcParsed::sent_moves, &IpcParsed::sent_x,
                                           &IpcParsed::sent_a,      &IpcParsed::sent_b,     &IpcParsed::sent_c,
                                           &IpcParsed::sent_in_objects};
    for (auto field : fields) {
        const struct {
            uint8_t value;
            bool cut;
        } cases[] = {{0, false}, {7, false}, {8, false}, {9, true}, {15, true}, {0x80, true}, {255, true}};
        for (const auto& c : cases) {
            IpcParsed p{};
            p.*field = c.value;
            EXPECT_EQ(ipc_parse_cut(p), c.cut) << (int)c.value;
            // The same with every other count at the limit.
            for (auto other : fields)
                if (other != field) p.*other = 8;
            EXPECT_EQ(ipc_parse_cut(p), c.cut) << (int)c.value << " with the others at 8";
        }
    }
    IpcParsed p{};
    p.sent_copies = 8;
    p.sent_moves = 1;
    p.sent_x = 6;
    EXPECT_FALSE(ipc_parse_cut(p));
    p.sent_in_objects = 255;
    p.sent_c = 8;
    EXPECT_TRUE(ipc_parse_cut(p));
}

TEST_F(IpcMessage, DomainCloseNeedsNoCommandHeader) {
    TestIpcRequest r;
    r.domain = true;
    r.domain_command = 2;
    r.object_id = 4;
    r.raw_words = 8;
    Parsed p = parse(r, true);
    ASSERT_EQ(p.status, 0u);
    EXPECT_EQ(p.info.domain_command, 2);
    EXPECT_EQ(p.req.domain_object, 4u);
    EXPECT_FALSE(p.info.has_command);
}

TEST_F(IpcMessage, MessagesThatOverrunTheAreaAreRefused) {
    struct Case {
        const char* what;
        TestIpcRequest r;
        bool domain = false;
    };
    Case cases[4];
    cases[0].what = "raw size of 1023 words";
    cases[0].r.raw_words = 1023;
    cases[1].what = "15 A and 15 B descriptors";
    for (int i = 0; i < 15; i++) {
        cases[1].r.a.push_back({G, 1});
        cases[1].r.b.push_back({G, 1});
    }
    cases[2].what = "raw data up to the end, then C descriptors";
    cases[2].r.raw_words = 61;
    cases[2].r.c = {{G, 1}};
    cases[3].what = "no room for the domain header";
    cases[3].domain = true;
    cases[3].r.domain = true;
    for (int i = 0; i < 15; i++) {
        cases[3].r.copies.push_back(1);
        cases[3].r.moves.push_back(1);
        cases[3].r.x.push_back({G, 1});
    }
    cases[3].r.raw_words = 1;  // the message ends at 0x100, where the payload would start
    for (Case& c : cases) {
        Parsed p = parse(c.r, c.domain);
        EXPECT_EQ(p.status, IPC_RESULT_OUT_OF_RANGE) << c.what;
    }
}

TEST_F(IpcMessage, BuffersOutsideGuestMemoryAreRefused) {
    const struct {
        char kind;
        uint64_t address, size;
        uint32_t status;
    } cases[] = {
        {'x', 0, 0, 0},  // empty buffers may point anywhere
        {'a', 0x1000, 0, 0},
        {'b', G, 0x1000, 0},
        {'c', GUEST_RANGE_END - 0x10, 0x10, 0},  // the last bytes
        {'x', 0x10000, 0x10, IPC_RESULT_BAD_ADDRESS},
        {'a', 0x10000, 0x10, IPC_RESULT_BAD_ADDRESS},
        {'b', GUEST_RANGE_END - 0x10, 0x11, IPC_RESULT_BAD_ADDRESS},  // runs past the end
        {'b', 0x7F00000000ull, 0xF'FFFF'FFFFull, IPC_RESULT_BAD_ADDRESS},
        {'c', 0xFFFF'0000'0000ull, 0x100, IPC_RESULT_BAD_ADDRESS},
        {'c', G - 1, 2, IPC_RESULT_BAD_ADDRESS},
    };
    for (const auto& c : cases) {
        TestIpcRequest r;
        std::vector<TestIpcBuffer>* list = c.kind == 'x' ? &r.x : c.kind == 'a' ? &r.a : c.kind == 'b' ? &r.b : &r.c;
        list->push_back({G, 8});  // a good one first
        list->push_back({c.address, c.size});
        Parsed p = parse(r);
        EXPECT_EQ(p.status, c.status) << c.kind << " " << std::hex << c.address << "+" << c.size;
    }
}

TEST_F(IpcMessage, WrongMagicIsReported) {
    TestIpcRequest r;
    r.magic = 0x12345678;
    Parsed p = parse(r);
    ASSERT_EQ(p.status, 0u);
    EXPECT_TRUE(p.info.has_command);
    EXPECT_FALSE(p.info.magic_ok);
}

TEST_F(IpcMessage, BufferChoicePrefersBThenCWithASize) {
    // The output rule over B and C; the input rule over A and X is given the
    // same buffers and must answer the same.
    const struct {
        int b_count;
        uint64_t b_size;
        int c_count;
        uint64_t c_size;
        int n;
        char expect;  // 'b', 'c' or 0 for none
    } cases[] = {
        {1, 16, 1, 16, 0, 'b'}, {1, 0, 1, 16, 0, 'c'}, {1, 0, 1, 0, 0, 'b'}, {0, 0, 1, 0, 0, 'c'},
        {0, 0, 0, 0, 0, 0},     {1, 16, 1, 16, 1, 0},  {2, 0, 2, 16, 1, 'c'}, {2, 16, 0, 0, 1, 'b'},
        {1, 16, 1, 16, -1, 0},
    };
    for (const auto& c : cases) {
        IpcRequest req;
        memset(&req, 0, sizeof req);
        req.b_count = req.a_count = c.b_count;
        req.c_count = req.x_count = c.c_count;
        for (int i = 0; i < 8; i++) {
            req.b[i] = {G + 0x100 + (uint64_t)i, c.b_size};
            req.a[i] = {G + 0x100 + (uint64_t)i, c.b_size};
            req.c[i] = {G + 0x200 + (uint64_t)i, c.c_size};
            req.x[i] = {G + 0x200 + (uint64_t)i, c.c_size};
        }
        IpcBuffer out, in;
        bool got_out = ipc_out_buffer(&req, c.n, &out);
        bool got_in = ipc_in_buffer(&req, c.n, &in);
        EXPECT_EQ(got_out, c.expect != 0);
        EXPECT_EQ(got_in, c.expect != 0);
        uint64_t want = c.expect == 'b' ? G + 0x100 + (uint64_t)c.n : c.expect == 'c' ? G + 0x200 + (uint64_t)c.n : 0;
        EXPECT_EQ(out.address, want) << c.b_count << c.b_size << c.c_count << c.c_size << c.n;
        EXPECT_EQ(in.address, want);
    }
}

// ---- Replies ----

// A reply whose copy and move handles are both taken from the start of handles.
IpcReplyMessage reply_message(bool domain, const uint8_t* data, uint32_t data_size, const uint32_t* handles, int copies,
                              int moves, const uint32_t* ids, int objects) {
    IpcReplyMessage m{};
    m.domain = domain;
    m.data = data;
    m.data_size = data_size;
    m.copies = handles;
    m.copy_count = copies;
    m.moves = handles;
    m.move_count = moves;
    m.object_ids = ids;
    m.object_count = objects;
    return m;
}

TEST_F(IpcMessage, PlainReplyLayout) {
    memset(buf, 0xEE, sizeof buf);
    const uint8_t data[6] = {1, 2, 3, 4, 5, 6};
    const uint32_t copies[1] = {0x111};
    const uint32_t moves[1] = {0x222};
    IpcReplyMessage m{};
    m.result = 0x1234;
    m.data = data;
    m.data_size = 6;
    m.copies = copies;
    m.copy_count = 1;
    m.moves = moves;
    m.move_count = 1;
    ASSERT_TRUE(ipc_write_reply(msg, &m));
    TestIpcReply r = test_ipc_read_reply(msg, false);
    EXPECT_EQ(r.word0, 0u);
    EXPECT_EQ(r.raw_words, 8u + 2);  // 6 bytes are sent as 2 words
    EXPECT_TRUE(r.has_handles);
    EXPECT_EQ(r.handle_descriptor, 0x22u);
    EXPECT_EQ(r.copies, std::vector<uint32_t>{0x111});
    EXPECT_EQ(r.moves, std::vector<uint32_t>{0x222});
    EXPECT_EQ(r.magic, 0x4F434653u);
    EXPECT_EQ(r.version, 0u);
    EXPECT_EQ(r.result, 0x1234u);
    ASSERT_EQ(r.data.size(), 8u);
    EXPECT_EQ(memcmp(r.data.data(), data, 6), 0);
    EXPECT_EQ(r.data[6], 0);  // the rest of the area is zeroed
    EXPECT_EQ(msg[0xFF], 0);
    EXPECT_EQ(buf[0x100], 0xEE);  // nothing beyond the area
    // Without handles the reply header starts at 0x10.
    IpcReplyMessage bare{};
    ASSERT_TRUE(ipc_write_reply(msg, &bare));
    uint32_t w1, magic;
    memcpy(&w1, msg + 4, 4);
    memcpy(&magic, msg + 0x10, 4);
    EXPECT_EQ(w1, 8u);
    EXPECT_EQ(magic, 0x4F434653u);
}

// Every byte of the area after the first word is the reply's own: written
// over a buffer full of 0xEE and over one full of zeros, each shape of reply
// leaves the same bytes (padding between the parts and the rest zeroed), and
// reads back as it was given. The message's address decides where the
// header goes, so each shape is written at each word offset from 16 too.
TEST_F(IpcMessage, RepliesWriteEveryByteOfTheArea) {
    uint8_t data[40];
    for (int i = 0; i < 40; i++) data[i] = (uint8_t)(i + 1);
    const uint32_t handles[3] = {0x101, 0x102, 0x103};
    const uint32_t ids[2] = {4, 5};
    const struct {
        bool domain;
        uint32_t data_size;
        int copies, moves, objects;
    } cases[] = {
        {false, 0, 0, 0, 0},  {false, 1, 0, 0, 0},  {false, 4, 0, 0, 0}, {false, 7, 0, 0, 0},
        {false, 8, 0, 0, 0},  {false, 13, 0, 0, 0}, {false, 16, 0, 0, 0}, {false, 17, 0, 0, 0},
        {false, 40, 0, 0, 0}, {false, 3, 1, 0, 0},  {false, 5, 2, 1, 0}, {false, 6, 3, 3, 0},
        {false, 12, 1, 0, 0}, {true, 0, 0, 0, 0},   {true, 2, 0, 0, 2},  {true, 7, 1, 2, 1},
        {true, 5, 0, 1, 0},   {true, 40, 0, 0, 2},
    };
    for (size_t at = 0; at < 16; at += 4) {
        uint8_t* m_at = buf + at;
        for (const auto& c : cases) {
            IpcReplyMessage m =
                reply_message(c.domain, data, c.data_size, handles, c.copies, c.moves, ids, c.objects);
            m.result = 0x77;
            uint8_t images[2][0x100];
            const uint8_t fills[2] = {0xEE, 0x00};
            for (int k = 0; k < 2; k++) {
                memset(buf, fills[k], sizeof buf);
                ASSERT_TRUE(ipc_write_reply(m_at, &m));
                memcpy(images[k], m_at, 0x100);
                EXPECT_EQ(m_at[0x100], fills[k]) << "nothing beyond the area";
                if (at > 0) EXPECT_EQ(buf[at - 1], fills[k]) << "nothing before the area";
            }
            for (int i = 0; i < 0x100; i++)
                ASSERT_EQ(images[0][i], images[1][i])
                    << "byte " << i << " left unwritten (offset " << at << ", domain " << c.domain << ", data "
                    << c.data_size << ", copies " << c.copies << ", moves " << c.moves << ", objects " << c.objects
                    << ")";
            // A reply of only data: the data writer leaves the same bytes.
            if (c.copies == 0 && c.moves == 0 && c.objects == 0) {
                memset(buf, 0xEE, sizeof buf);
                ASSERT_TRUE(ipc_write_data_reply(m_at, c.domain, 0x77, data, c.data_size));
                EXPECT_EQ(memcmp(m_at, images[0], 0x100), 0)
                    << "data writer, offset " << at << ", domain " << c.domain << ", data " << c.data_size;
                EXPECT_EQ(m_at[0x100], 0xEE) << "nothing beyond the area";
                if (at > 0) EXPECT_EQ(buf[at - 1], 0xEE) << "nothing before the area";
            }
            TestIpcReply r = test_ipc_read_reply(m_at, c.domain);
            EXPECT_EQ(r.magic, IPC_MAGIC_REPLY) << at;
            EXPECT_EQ(r.result, 0x77u) << at;
            EXPECT_EQ(r.copies, std::vector<uint32_t>(handles, handles + c.copies)) << at;
            EXPECT_EQ(r.moves, std::vector<uint32_t>(handles, handles + c.moves)) << at;
            ASSERT_EQ(r.data.size(), (c.data_size + 3) / 4 * 4) << at << " " << c.data_size;
            for (uint32_t i = 0; i < r.data.size(); i++)
                EXPECT_EQ(r.data[i], i < c.data_size ? data[i] : 0) << "data byte " << i << " of " << c.data_size;
            if (c.domain) EXPECT_EQ(r.object_ids, std::vector<uint32_t>(ids, ids + c.objects)) << at;
        }
    }
}

TEST_F(IpcMessage, DomainReplyLayout) {
    const uint8_t data[4] = {9, 9, 9, 9};
    const uint32_t ids[2] = {2, 3};
    IpcReplyMessage m{};
    m.domain = true;
    m.data = data;
    m.data_size = 4;
    m.object_ids = ids;
    m.object_count = 2;
    ASSERT_TRUE(ipc_write_reply(msg, &m));
    TestIpcReply r = test_ipc_read_reply(msg, true);
    EXPECT_FALSE(r.has_handles);
    EXPECT_EQ(r.raw_words, 14u + 1);
    EXPECT_EQ(r.domain_object_count, 2u);
    EXPECT_EQ(r.magic, 0x4F434653u);
    ASSERT_EQ(r.data.size(), 4u);
    EXPECT_EQ(r.data[0], 9);
    EXPECT_EQ(r.object_ids, (std::vector<uint32_t>{2, 3}));
    uint32_t first_id;
    memcpy(&first_id, msg + 0x10 + 16 + 16 + 4, 4);  // right after the data
    EXPECT_EQ(first_id, 2u);
}

TEST_F(IpcMessage, RepliesThatDoNotFitAreNotWritten) {
    static uint8_t big[IPC_REPLY_DATA_MAX];
    uint32_t handles[15] = {};
    const struct {
        uint32_t data_size;
        int copies, moves, ids;
        bool domain;
        bool fits;
    } cases[] = {
        {0x100 - 0x20, 0, 0, 0, false, true},   // exactly to the end
        {0x100 - 0x1C, 0, 0, 0, false, false},  // one word more
        {200, 8, 8, 0, false, false},
        {0x100 - 0x30 - 8, 0, 0, 2, true, true},
        {0x100 - 0x30 - 8, 0, 0, 3, true, false},
        {IPC_REPLY_DATA_MAX, 0, 0, 0, false, false},
        {IPC_REPLY_DATA_MAX + 1, 0, 0, 0, false, false},  // more than a reply's data can hold
        {0x100 - 0x30, 0, 0, 0, true, true},              // a domain reply to the end
        {0x100 - 0x2C, 0, 0, 0, true, false},
        {0, 16, 0, 0, false, false},  // more than a descriptor can count
    };
    for (const auto& c : cases) {
        memset(msg, 0xAB, 0x100);
        IpcReplyMessage m = reply_message(c.domain, big, c.data_size, handles, c.copies, c.moves, handles, c.ids);
        EXPECT_EQ(ipc_write_reply(msg, &m), c.fits) << c.data_size << " " << c.ids;
        if (!c.fits) {
            EXPECT_EQ(msg[8], 0xAB) << "the buffer is untouched";
        }
        if (c.copies == 0 && c.moves == 0 && c.ids == 0) {
            memset(msg, 0xAB, 0x100);
            EXPECT_EQ(ipc_write_data_reply(msg, c.domain, 0, big, c.data_size), c.fits) << c.data_size;
            if (!c.fits) EXPECT_EQ(msg[8], 0xAB) << "the buffer is untouched";
        }
    }
}

// The fixed-size readers at every offset around the end of the arguments:
// the bytes sent, low byte first, and 0 for each byte past data_size.
TEST(IpcFixedReaders, GiveTheBytesSentAndZerosPastThem) {
    uint8_t args[24];
    for (int i = 0; i < 24; i++) args[i] = (uint8_t)(0x11 * (i % 15 + 1));
    IpcRequest req;
    memset(&req, 0, sizeof req);
    req.data = args;
    for (uint32_t data_size : {0u, 3u, 8u, 13u, 16u}) {
        req.data_size = data_size;
        for (uint32_t offset = 0; offset <= data_size + 9; offset++) {
            uint64_t want[9] = {};  // by size: the bytes from offset that were sent
            for (uint32_t size = 1; size <= 8; size++)
                for (uint32_t i = 0; i < size; i++)
                    if (offset + i < data_size) want[size] |= (uint64_t)args[offset + i] << (8 * i);
            EXPECT_EQ(ipc_request_u8(&req, offset), want[1]) << data_size << " " << offset;
            EXPECT_EQ(ipc_request_u16(&req, offset), want[2]) << data_size << " " << offset;
            EXPECT_EQ(ipc_request_u32(&req, offset), want[4]) << data_size << " " << offset;
            EXPECT_EQ(ipc_request_u64(&req, offset), want[8]) << data_size << " " << offset;
        }
    }
    req.data_size = 8;
    EXPECT_EQ(ipc_request_u32(&req, 0xFFFFFFFE), 0u) << "an offset that wraps reads nothing";
}

// The fixed-size writers: appended at data_size, placed elsewhere through
// ipc_reply_put (bytes skipped over read as 0 whatever the array held), and
// refused past IPC_REPLY_DATA_MAX.
TEST(IpcFixedWriters, AppendPlaceOrRefuse) {
    static IpcReply reply;
    const struct {
        uint32_t data_size;  // before
        uint32_t offset;
        int size;
        bool ok;
        uint32_t data_size_after;
    } cases[] = {
        {0, 0, 4, true, 4},      {4, 4, 8, true, 12},      {2, 6, 2, true, 8},     {12, 4, 1, true, 12},
        {0, 9, 8, true, 17},     {508, 508, 4, true, 512}, {510, 510, 4, false, 510},
        {512, 512, 1, false, 512}, {0, 0xFFFFFFFC, 8, false, 0},
    };
    for (const auto& c : cases) {
        memset(&reply, 0xA5, sizeof reply);
        ipc_reply_reset(&reply);
        ASSERT_EQ(reply.data_size, 0u);
        ASSERT_EQ(reply.copy_count | reply.move_count | reply.out_object_count | (int32_t)reply.result, 0);
        if (c.data_size) ipc_reply_zeros(&reply, c.data_size);
        const uint64_t value = 0x8877665544332211ull;
        bool ok = c.size == 1   ? ipc_reply_u8(&reply, c.offset, (uint8_t)value)
                  : c.size == 2 ? ipc_reply_u16(&reply, c.offset, (uint16_t)value)
                  : c.size == 4 ? ipc_reply_u32(&reply, c.offset, (uint32_t)value)
                                : ipc_reply_u64(&reply, c.offset, value);
        EXPECT_EQ(ok, c.ok) << c.data_size << " " << c.offset << " " << c.size;
        EXPECT_EQ(reply.data_size, c.data_size_after) << c.data_size << " " << c.offset << " " << c.size;
        for (uint32_t i = 0; i < reply.data_size; i++) {
            bool written = ok && i >= c.offset && i < c.offset + (uint32_t)c.size;
            uint8_t want = written ? (uint8_t)(value >> (8 * (i - c.offset))) : 0;
            ASSERT_EQ(reply.data[i], want) << "byte " << i << " of " << c.data_size << " " << c.offset << " " << c.size;
        }
    }
}

TEST_F(IpcMessage, ReplyHelpersStayInsideTheirArrays) {
    static IpcReply reply;
    memset(&reply, 0, sizeof reply);
    static char name[] = "sub";
    static ServiceObject obj = {name, nullptr, nullptr, 0, nullptr};
    EXPECT_TRUE(ipc_reply_u32(&reply, 4, 0x01020304));
    EXPECT_EQ(reply.data_size, 8u);
    EXPECT_TRUE(ipc_reply_u8(&reply, 0, 7));
    EXPECT_EQ(reply.data_size, 8u) << "never lowered";
    ipc_reply_zeros(&reply, 64);
    EXPECT_EQ(reply.data_size, 64u);
    EXPECT_TRUE(ipc_reply_u64(&reply, IPC_REPLY_DATA_MAX - 8, 1));
    EXPECT_FALSE(ipc_reply_u64(&reply, IPC_REPLY_DATA_MAX - 4, 1));
    EXPECT_FALSE(ipc_reply_u16(&reply, 0xFFFFFFFF, 1));
    EXPECT_EQ(reply.data_size, IPC_REPLY_DATA_MAX);
    for (int i = 0; i < IPC_MAX; i++) {
        EXPECT_TRUE(ipc_reply_copy_handle(&reply, 0x100 + i));
        EXPECT_TRUE(ipc_reply_move_handle(&reply, 0x200 + i));
        EXPECT_EQ(ipc_reply_push_object(&reply, &obj), i);
    }
    testing::internal::CaptureStderr();
    EXPECT_FALSE(ipc_reply_copy_handle(&reply, 0x999));
    EXPECT_FALSE(ipc_reply_move_handle(&reply, 0x999));
    EXPECT_EQ(ipc_reply_push_object(&reply, &obj), -1);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[ipc] reply has no room for copy handle 999"), std::string::npos) << log;
    EXPECT_EQ(reply.copy_count, IPC_MAX);
    EXPECT_EQ(reply.move_count, IPC_MAX);
    EXPECT_EQ(reply.out_object_count, IPC_MAX);
}

}  // namespace
