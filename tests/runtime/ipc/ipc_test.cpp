// The IPC core and the service manager end to end: requests written into a
// message buffer in guest memory and sent with supervisor call 0x21 (or 0x22)
// through rt_svc on session handles of the real kernel.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>
#include <sys/socket.h>
#include <unistd.h>

#include "ipc/ipc.h"
#include "ipc/ipc_message.h"
#include "kernel/kernel.h"
#include "platform/plat.h"
#include "cpu/registry.h"
#include "support/ipc_builder.h"

namespace {

// Each area starts 0x10000 after the one before, so filling 0x120 bytes of a message area or
// writing at DATA + 0x1000 never reaches a neighbour. SetUp points the thread's tls at MSG, and
// call 0x21 takes its message from wherever tls points.
constexpr uint64_t MSG = GUEST_STACK_BASE + 0x200000;      // the message buffer
constexpr uint64_t USER_MSG = GUEST_STACK_BASE + 0x210000;  // a buffer for call 0x22
constexpr uint64_t NAME = GUEST_STACK_BASE + 0x220000;      // port names
constexpr uint64_t DATA = GUEST_STACK_BASE + 0x230000;      // buffers the descriptors point at
constexpr uint64_t MSG2 = GUEST_STACK_BASE + 0x240000;      // a second thread's message buffer

// Handlers write here so a test can see afterwards which object ran, how often, and a copy of the
// request it parsed. SetUp zeroes it before each test, so counts start at 0 and pointers at null.
struct TestState {
    ServiceObject* last_self;
    IpcRequest last_req;
    int calls;
    int sub_closes;
    int root_closes;
    // Only command 6 of the root handler sets these: the objects it resolved for input objects 0
    // and 1, or null.
    ServiceObject* in0;
    ServiceObject* in1;
};
TestState g_t;
// These are atomics because command 12 runs on a second thread while the test thread polls and
// releases it. SetUp sets g_closes_seen to -1, so reading 0 shows command 12 stored the count
// before it returned.
std::atomic<int> g_blocked;      // command 12 is waiting for release
std::atomic<bool> g_release;
std::atomic<int> g_closes_seen;  // root closes counted when command 12 ended

// Installed as close functions. The tests read these counts to learn whether a close function ran,
// when, and how many times, for example exactly once after two close messages.
void count_sub_close(ServiceObject*) { g_t.sub_closes++; }
void count_root_close(ServiceObject*) { g_t.root_closes++; }

// Answers command n with 0x5B00 + n, so the reply shows which sub-object command arrived: command
// 7 gives 0x5B07. It also records the object, so a test can tell which domain id reached which
// sub-object.
void sub_handler(ServiceObject* self, IpcRequest* req, IpcReply* reply) {
    g_t.last_self = self;
    g_t.calls++;
    ipc_reply_u32(reply, 0, 0x5B00 + req->command);
}

// Each call makes a separate object that counts its own close in g_t.sub_closes. The tests use it
// wherever a reply should carry a sub-interface.
ServiceObject* new_sub() {
    ServiceObject* obj = ipc_service_new("ipct:sub", sub_handler, nullptr);
    obj->close_fn = count_sub_close;
    return obj;
}

// Handler of "ipct:a". It installs count_root_close on every call, so a session's close is only
// counted once some request has reached the handler. The close tests first send command 1 for that
// reason.
void root_handler(ServiceObject* self, IpcRequest* req, IpcReply* reply) {
    g_t.last_self = self;
    g_t.last_req = *req;
    g_t.calls++;
    self->close_fn = count_root_close;
    switch (req->command) {
    case 1:
        // Echo plus one: 41 comes back as 42, 7 as 8, and 99 as 100. The domain and magic tests
        // use it to see that the argument got through.
        ipc_reply_u32(reply, 0, ipc_request_u32(req, 0) + 1);
        break;
    case 2:
        // Two sub-interfaces. On a plain session they become move handles; on a domain they take
        // the two lowest free ids, 2 and 3 right after conversion.
        ipc_reply_push_object(reply, new_sub());
        ipc_reply_push_object(reply, new_sub());
        break;
    case 3: {
        KernelHandle w, r;
        // Only the readable end r goes into the reply, as a copy handle. The test then checks that
        // the copy comes before the sub-interface's move handle.
        kernel_event_create_hle(&w, &r);
        ipc_reply_push_object(reply, new_sub());
        ipc_reply_copy_handle(reply, r);
        break;
    }
    case 4: {
        const uint8_t six[6] = {1, 2, 3, 4, 5, 6};
        // Six data bytes with a non-zero result. The test expects 10 raw words and data[6] == 0,
        // showing the last partial word is padded with zeros.
        ipc_reply_put(reply, 0, six, 6);
        reply->result = 0x2A;
        break;
    }
    case 5:
        // 300 data bytes are more than a reply may carry. The dispatcher then sends an 8-word
        // reply with IPC_RESULT_OUT_OF_RANGE instead.
        ipc_reply_zeros(reply, 300);
        break;
    case 6:
        // Objects are resolved in the order the request lists them. Anything that is not a
        // session, or a domain id 0, comes back as null.
        g_t.in0 = ipc_request_in_object(req, 0);
        g_t.in1 = ipc_request_in_object(req, 1);
        break;
    case 7: {  // copies the input buffer into the output buffer, reversed
        IpcBuffer in, out;
        if (!ipc_in_buffer(req, 0, &in) || !ipc_out_buffer(req, 0, &out)) break;
        // n is the smaller size, so neither buffer is overrun. With 16 input bytes 1..16 and a
        // 16-byte output, out[0] becomes 16 and out[15] becomes 1. An 8-byte A buffer at DATA + 8
        // holds 9..16, giving out[0] = 16 and out[7] = 9.
        uint64_t n = in.size < out.size ? in.size : out.size;
        for (uint64_t i = 0; i < n; i++) ((uint8_t*)out.address)[i] = ((const uint8_t*)in.address)[n - 1 - i];
        ipc_reply_u64(reply, 0, n);
        break;
    }
    case 8:
        // A single new object per call. It fills a domain's slots one at a time and shows which
        // slot the next object takes.
        ipc_reply_push_object(reply, new_sub());
        break;
    case 10:
        // The dispatcher checks the counts after the handler returns. The death test expects the
        // process to end with a message naming copy 9.
        reply->copy_count = 9;  // a handler that wrote past its array
        break;
    case 12:  // waits until the test releases it
        g_blocked = 1;
        // The wait is at most 20000 polls of 500 µs, about ten seconds, so a test that never sets
        // g_release cannot hang forever. g_closes_seen then records whether the close function ran
        // while the request was still inside.
        for (int i = 0; i < 20000 && !g_release; i++) usleep(500);
        g_closes_seen = g_t.root_closes;
        ipc_reply_u32(reply, 0, 0x1212);
        break;
    case 11:  // 8 move handles and 8 new sessions: more than a descriptor counts
        // With IPC_MAX at 8, the reply carries 16 handles. The test expects it refused with "8
        // handles, 8 objects", with no session opened for the new objects.
        for (int i = 0; i < IPC_MAX; i++) {
            ipc_reply_move_handle(reply, 0x500 + i);
            ipc_reply_push_object(reply, new_sub());
        }
        break;
    default:
        break;
    }
}

// Registered under an eight-character name, so the manager must match a name that fills all 8
// bytes with no terminator.
void eight_handler(ServiceObject* self, IpcRequest*, IpcReply* reply) {
    g_t.last_self = self;
    ipc_reply_u32(reply, 0, 0x8888);
}

// A connection whose request blocks in a read of a real socket, like a TLS
// connection waiting for its peer. Its close function poisons the record
// (and parks it in a graveyard instead of freeing it): a request that used
// the record after the close would find the poison.
constexpr uint32_t CONN_LIVE = 0xC0111EC7, CONN_POISON = 0xDDDDDDDD;
// magic is CONN_LIVE while the connection is open and CONN_POISON once conn_close has run. fd is
// the reading end of the test's socket pair.
struct Conn {
    uint32_t magic;
    int fd;
};
struct ConnState {
    std::atomic<int> reading{0};   // a request is inside the read
    std::atomic<int> closes{0};
    std::atomic<int> closes_during_read{0};
    std::atomic<int> fd{-1};
    std::vector<Conn*> graveyard;  // under the close function's order (one closer at a time here)
};
ConnState g_conn;

// The record is parked, not freed, so a request that reads it after the close sees the poison, not
// freed memory. The test frees the graveyard only after every case has finished.
void conn_close(ServiceObject* self) {
    Conn* c = (Conn*)self->data;
    // A close that arrives while conn_handler is between its two stores to reading is counted
    // here. The test expects this count to stay 0.
    if (g_conn.reading.load()) g_conn.closes_during_read++;
    c->magic = CONN_POISON;
    c->fd = -1;
    g_conn.graveyard.push_back(c);
    g_conn.closes++;
}

void conn_handler(ServiceObject* self, IpcRequest* req, IpcReply* reply) {
    Conn* c = (Conn*)self->data;
    if (req->command != 1) return;
    uint32_t got = 0;
    g_conn.reading = 1;
    // Blocks until the test writes 4 bytes to the other end of the socket pair, which is what
    // keeps the request inside the handler while the close is sent.
    ssize_t n = read(c->fd, &got, sizeof got);
    g_conn.reading = 0;
    // Word 0 is the value read, or 0 on a short read or an error. Word 4 is the magic read after
    // the read, which shows whether the record was closed underneath the request.
    ipc_reply_u32(reply, 0, n == (ssize_t)sizeof got ? got : 0);
    ipc_reply_u32(reply, 4, c->magic);  // the record after the read
}

// Command 0 opens a connection on the test's socket.
void conn_opener(ServiceObject*, IpcRequest* req, IpcReply* reply) {
    if (req->command != 0) return;
    // Each command 0 opens a new connection on whatever socket the test last put into g_conn.fd.
    // The record becomes the object's data, which conn_handler and conn_close read back.
    Conn* c = new Conn{CONN_LIVE, g_conn.fd.load()};
    ServiceObject* obj = ipc_service_new("ipct:conn", conn_handler, c);
    obj->close_fn = conn_close;
    ipc_reply_push_object(reply, obj);
}

// Answers command n with n bytes (1, 2, 3, ...) and result 0x77, over a
// data array full of what earlier replies might have left there.
void stale_handler(ServiceObject*, IpcRequest* req, IpcReply* reply) {
    // Fills the whole data array with 0xA5 first, so any byte past the requested size that reached
    // the message would show up as a mismatch.
    memset(reply->data, 0xA5, sizeof reply->data);
    uint8_t bytes[IPC_REPLY_DATA_MAX];
    for (uint32_t i = 0; i < sizeof bytes; i++) bytes[i] = (uint8_t)(i + 1);
    // The command number doubles as the data size. The data test sends sizes 0 to 40, and the
    // expected bytes are built the same way, as 1, 2, 3 and so on.
    ipc_reply_put(reply, 0, bytes, req->command);
    reply->result = 0x77;
}

// Does nothing when called. Installing it is what makes the held variant of the data-reply test
// differ from the plain one.
void no_close(ServiceObject*) {}

}  // namespace

// Registers handlers under names that the manager's GetService looks up. A name with no binding,
// such as "ipct:no", is answered by the logging stub instead.
SVC_BINDING("ipct:a", root_handler);
SVC_BINDING("ipct:cn", conn_opener);
SVC_BINDING("ipct:eig", eight_handler);

namespace {

class Ipc : public testing::Test {
protected:
    GuestContext ctx;
    uint8_t* msg = (uint8_t*)(uintptr_t)MSG;

    // Reserves the guest range so the fixed addresses above are backed. kernel_reset empties the
    // handle table, and tls = MSG is where call 0x21 finds the message.
    void SetUp() override {
        ASSERT_TRUE(plat_reserve_guest(GUEST_RANGE_START, GUEST_RANGE_END));
        kernel_reset();
        memset(&g_t, 0, sizeof g_t);
        g_blocked = 0;
        g_release = false;
        g_closes_seen = -1;
        memset(&ctx, 0, sizeof ctx);
        ctx.tls = MSG;
    }
    // Resets again after each test, so sessions and handles from one test cannot take slots in the
    // next.
    void TearDown() override { kernel_reset(); }

    // Loads x0 to x2, enters the supervisor call, and returns the low 32 bits of x0, the result
    // code. Outputs such as a new handle stay in ctx.x[1] for the caller to read.
    uint32_t svc(uint32_t number, uint64_t x0, uint64_t x1 = 0, uint64_t x2 = 0) {
        ctx.x[0] = x0;
        ctx.x[1] = x1;
        ctx.x[2] = x2;
        rt_svc(&ctx, number, 0x7000001000);
        return (uint32_t)ctx.x[0];
    }
    // Writes the request and sends it on the handle; returns the call's x0.
    uint32_t send(KernelHandle h, const TestIpcRequest& r) {
        // Always writes at msg, the default tls area. Tests that move tls or use a second thread's
        // buffer call test_ipc_write_request themselves.
        test_ipc_write_request(msg, r);
        return svc(0x21, h);
    }
    // Reads the reply back from msg. Pass true for domain sessions, whose replies carry a domain
    // header in front of the data.
    TestIpcReply reply(bool domain = false) { return test_ipc_read_reply(msg, domain); }

    KernelHandle connect(const char* port) {
        // Call 0x1F takes the address of the name in x1 and returns the new handle in x1 on
        // success. A failure here returns 0, so the caller's checks fail instead of using a stale
        // handle.
        strcpy((char*)(uintptr_t)NAME, port);
        uint32_t x0 = svc(0x1F, 0, NAME);
        return x0 == 0 ? (KernelHandle)ctx.x[1] : 0;
    }
    KernelHandle get_service(KernelHandle sm, const char* name) {
        TestIpcRequest r;
        r.command = 1;
        // The name is zero-padded to 8 bytes, and strnlen caps it at 8. An eight-character name
        // such as "ipct:eig" therefore goes without a terminator.
        char padded[8] = {};
        memcpy(padded, name, strnlen(name, 8));
        r.arg_bytes(padded, 8);
        EXPECT_EQ(send(sm, r), 0u);
        TestIpcReply rep = reply();
        EXPECT_EQ(rep.result, 0u);
        EXPECT_EQ(rep.moves.size(), 1u);
        // Returns 0 when no move handle came back, so later sends fail visibly instead of indexing
        // an empty vector.
        return rep.moves.empty() ? 0 : rep.moves[0];
    }
    // Opens a fresh manager session each time, so every call yields a separate root session.
    KernelHandle open_root() { return get_service(connect("sm:"), "ipct:a"); }
    ServiceObject* service_of(KernelHandle h) {
        KernelObject* obj = kernel_handle_get(h);
        // Event handles and unknown handles give null here. That lets tests assert that a handle
        // does or does not name a session.
        if (!obj || obj->kind != KOBJ_SESSION) return nullptr;
        return ((KernelSession*)obj)->service;
    }
    static TestIpcRequest req(uint32_t command) {
        TestIpcRequest r;
        r.command = command;
        return r;
    }
    static TestIpcRequest control(uint32_t command) {
        TestIpcRequest r;
        // Type 5 makes a control request. The tests use command 0 to convert to a domain, 2 and 4
        // to clone, and 3, which answers 0x8000.
        r.type = 5;
        r.command = command;
        return r;
    }
    static TestIpcRequest domain_req(uint32_t object, uint32_t command) {
        TestIpcRequest r;
        r.domain = true;
        r.object_id = object;
        r.command = command;
        return r;
    }
    static TestIpcRequest domain_close(uint32_t object) {
        // domain_command 2 selects a close of the object id instead of a call, so the command
        // value 0 here is never used.
        TestIpcRequest r = domain_req(object, 0);
        r.domain_command = 2;
        return r;
    }
    void make_domain(KernelHandle h) {
        // Control command 0 converts the session to a domain. Its 9-word reply holds 1, the id by
        // which later domain requests reach the session's own object.
        ASSERT_EQ(send(h, control(0)), 0u);
        TestIpcReply rep = reply();
        EXPECT_EQ(rep.raw_words, 9u);
        EXPECT_EQ(rep.data_u32(0), 1u);
    }
};

bool has(const std::string& log, const char* text) { return log.find(text) != std::string::npos; }

TEST_F(Ipc, NamedPortGivesANewManagerSessionEachTime) {
    testing::internal::CaptureStderr();
    KernelHandle a = connect("sm:");
    KernelHandle b = connect("sm:");
    // Seeds x1 so the check below proves that the failing call clears it, rather than leaving
    // whatever was there before.
    ctx.x[1] = 0x55;
    KernelHandle c = connect("sm:x");
    EXPECT_EQ(ctx.x[0], 0xF201u);
    EXPECT_EQ(ctx.x[1], 0u);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(a, 0u);
    EXPECT_NE(b, 0u);
    EXPECT_NE(a, b);
    EXPECT_EQ(c, 0u);
    ASSERT_NE(service_of(a), nullptr);
    // Each connection to "sm:" gets its own manager object, held only by its one session, hence
    // refcount 1.
    EXPECT_NE(service_of(a), service_of(b));
    EXPECT_STREQ(service_of(a)->name, "sm:");
    EXPECT_EQ(service_of(a)->handler, ipc_service_sm);
    EXPECT_EQ(service_of(a)->refcount, 1);
    EXPECT_TRUE(has(log, "[ipc] ConnectToNamedPort('sm:x') unsupported\n")) << log;
}

TEST_F(Ipc, ServiceManagerLooksServicesUpByTheirEightBytes) {
    KernelHandle sm = connect("sm:");
    // Calling the reply helper twice below reads the same buffer twice; no second request is sent
    // in between.
    ASSERT_EQ(send(sm, req(0)), 0u);  // initialise
    EXPECT_EQ(reply().result, 0u);
    EXPECT_EQ(reply().raw_words, 8u);

    testing::internal::CaptureStderr();
    KernelHandle eig = get_service(sm, "ipct:eig");  // 8 characters, no terminator
    KernelHandle a1 = get_service(sm, "ipct:a");
    KernelHandle a2 = get_service(sm, "ipct:a");
    // Command 9 is unknown to the manager. It is logged by the manager, answered with result 0,
    // and never passed to the logging stub.
    ASSERT_EQ(send(sm, req(9)), 0u);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(has(log, "[sm] GetService ipct:eig\n")) << log;
    EXPECT_TRUE(has(log, "[sm] unknown cmd 9\n")) << log;
    EXPECT_FALSE(has(log, "no HLE implementation")) << log;
    EXPECT_EQ(reply().result, 0u);

    ASSERT_EQ(send(eig, req(0)), 0u);
    EXPECT_EQ(reply().data_u32(0), 0x8888u);
    EXPECT_STREQ(g_t.last_self->name, "ipct:eig");
    // Two sessions of one service: two objects, one handler.
    ASSERT_NE(service_of(a1), nullptr);
    EXPECT_NE(service_of(a1), service_of(a2));
    EXPECT_EQ(service_of(a1)->handler, service_of(a2)->handler);
    TestIpcRequest echo = req(1);
    echo.arg_u32(41);
    ASSERT_EQ(send(a2, echo), 0u);
    EXPECT_EQ(g_t.last_self, service_of(a2));
    EXPECT_EQ(reply().data_u32(0), 42u);
}

TEST_F(Ipc, UnknownServicesAnswerThroughTheLoggingStub) {
    KernelHandle sm = connect("sm:");
    testing::internal::CaptureStderr();
    KernelHandle h = get_service(sm, "ipct:no");
    TestIpcRequest r = req(17);
    r.arg_u64(5);
    r.x = {{DATA, 4}};
    // The second B descriptor has size 0 but still counts. The stub's log line shows x1, a0, b2
    // and c0 along with the 8 argument bytes.
    r.b = {{DATA + 0x100, 0x40}, {DATA + 0x200, 0}};
    ASSERT_EQ(send(h, r), 0u);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(has(log, "[ipc] no HLE implementation for service 'ipct:no', using logging stub\n")) << log;
    EXPECT_TRUE(has(log, "[ipc] STUB ipct:no cmd 17 (in 8 bytes, x1 a0 b2 c0) -> ok\n")) << log;
    TestIpcReply rep = reply();
    EXPECT_EQ(rep.result, 0u);
    // The stub answers with 16 extra raw words, 64 bytes, all zero, on top of the 8-word empty
    // reply.
    EXPECT_EQ(rep.raw_words, 8u + 16);
    ASSERT_EQ(rep.data.size(), 64u);
    for (uint8_t b : rep.data) EXPECT_EQ(b, 0);
}

TEST_F(Ipc, PlainRequestsReachTheirHandler) {
    KernelHandle h = open_root();
    ServiceObject* root = service_of(h);
    TestIpcRequest echo = req(1);
    echo.arg_u32(7);
    // A process id and one copy handle make this a type 4 request with handles. The handler must
    // still see no domain, and the reply must carry no handles.
    echo.send_pid = true;
    echo.copies = {0x1234};
    ASSERT_EQ(send(h, echo), 0u);
    EXPECT_EQ(g_t.last_self, root);
    EXPECT_EQ(g_t.last_req.type, 4u);
    EXPECT_EQ(g_t.last_req.copy_count, 1);
    EXPECT_EQ(g_t.last_req.domain, nullptr);
    TestIpcReply rep = reply();
    EXPECT_FALSE(rep.has_handles);
    EXPECT_EQ(rep.magic, 0x4F434653u);
    // 8 words for the bare reply plus one for the echoed value. Six bytes need two words, which is
    // why command 4 below gives 10.
    EXPECT_EQ(rep.raw_words, 9u);
    EXPECT_EQ(rep.data_u32(0), 8u);

    ASSERT_EQ(send(h, req(4)), 0u);  // six bytes of data go out as two words
    rep = reply();
    EXPECT_EQ(rep.result, 0x2Au);
    EXPECT_EQ(rep.raw_words, 10u);
    EXPECT_EQ(rep.data[5], 6);
    EXPECT_EQ(rep.data[6], 0);
}

// A handler's reply of only data leaves the same bytes as the message
// writer given the same data: nothing of the reply record's array past the
// data reaches the message, and nothing outside the area is written. On
// plain sessions and domains, with and without the session hold, at each
// word offset from 16 (the header's place follows the address).
TEST_F(Ipc, DataRepliesLeaveTheWritersBytesOnEveryPath) {
    // Each combination gets a new object, and on the domain pass a new conversion, so no state
    // carries over between passes. tls moves across the word offsets 0, 4, 8 and 12.
    for (bool domain : {false, true}) {
        for (bool held : {false, true}) {
            ServiceObject* obj = ipc_service_new("ipct:stale", stale_handler, nullptr);
            if (held) obj->close_fn = no_close;
            KernelHandle h = ipc_session_open(obj);
            if (domain) make_domain(h);
            for (uint64_t at = 0; at < 16; at += 4) {
                uint8_t* m = (uint8_t*)(uintptr_t)(MSG + at);
                ctx.tls = MSG + at;
                // The sizes cover zero, sizes that are not a multiple of 4, sizes around 16, and
                // the 40-byte maximum used here.
                for (uint32_t size : {0u, 1u, 3u, 4u, 5u, 8u, 12u, 15u, 16u, 17u, 31u, 40u}) {
                    TestIpcRequest r = domain ? domain_req(1, size) : req(size);
                    // Fills from MSG, not from m, so the bytes in front of a shifted message are
                    // checked as well.
                    memset(msg, 0xEE, 0x120);
                    test_ipc_write_request(m, r);
                    ASSERT_EQ(svc(0x21, h), 0u);
                    uint8_t want[0x120];
                    memset(want, 0xEE, sizeof want);
                    uint8_t bytes[40];
                    for (uint32_t i = 0; i < sizeof bytes; i++) bytes[i] = (uint8_t)(i + 1);
                    // Builds the expected image in want at the same offset, using the message
                    // writer directly with the handler's result and bytes.
                    ASSERT_TRUE(ipc_write_data_reply(want + at, domain, 0x77, bytes, size));
                    // The full 0x120-byte area is compared, so a stray write before the message or
                    // past its end fails as surely as wrong data.
                    for (int i = 0; i < 0x120; i++)
                        ASSERT_EQ(msg[i], want[i]) << "byte " << i - (int)at << " of the area; domain " << domain
                                                   << ", held " << held << ", offset " << at << ", size " << size;
                }
            }
            // Puts tls back for the next pass and for any later use of msg.
            ctx.tls = MSG;
        }
    }
}

TEST_F(Ipc, SubInterfacesOfPlainSessionsAreMoveHandlesAfterTheCopies) {
    KernelHandle h = open_root();
    ASSERT_EQ(send(h, req(3)), 0u);
    TestIpcReply rep = reply();
    // The descriptor word is checked exactly: one copy handle and one move handle, with the copy
    // placed first.
    EXPECT_EQ(rep.handle_descriptor, 0x22u);
    ASSERT_EQ(rep.copies.size(), 1u);
    ASSERT_EQ(rep.moves.size(), 1u);
    KernelObject* event = kernel_handle_get(rep.copies[0]);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->kind, (uint32_t)KOBJ_EVENT);
    ServiceObject* sub = service_of(rep.moves[0]);
    ASSERT_NE(sub, nullptr);
    EXPECT_STREQ(sub->name, "ipct:sub");
    // The new sub-object is held only by the move handle's session, so its count is 1.
    EXPECT_EQ(sub->refcount, 1);
    ASSERT_EQ(send(rep.moves[0], req(4)), 0u);
    EXPECT_EQ(g_t.last_self, sub);
    EXPECT_EQ(reply().data_u32(0), 0x5B04u);
}

TEST_F(Ipc, DomainsHoldObjectsByIdAndCloseThem) {
    KernelHandle h = open_root();
    ServiceObject* root = service_of(h);
    make_domain(h);
    // Converting does not take a second reference for id 1, so the session's own count stays at 1.
    EXPECT_EQ(root->refcount, 1) << "slot 1 shares the session's count";

    TestIpcRequest echo = domain_req(1, 1);
    echo.arg_u32(99);
    ASSERT_EQ(send(h, echo), 0u);
    EXPECT_EQ(g_t.last_self, root);
    EXPECT_NE(g_t.last_req.domain, nullptr);
    TestIpcReply rep = reply(true);
    // A domain reply adds 4 words of header to the plain 8, giving 12, plus one word for the
    // value.
    EXPECT_EQ(rep.raw_words, 12u + 1);
    EXPECT_EQ(rep.data_u32(0), 100u);

    ASSERT_EQ(send(h, domain_req(1, 2)), 0u);  // two sub-interfaces
    rep = reply(true);
    EXPECT_FALSE(rep.has_handles);
    // Two object ids instead of handles: 12 + 2 raw words, and no handle descriptor.
    EXPECT_EQ(rep.word1, 14u);
    EXPECT_EQ(rep.object_ids, (std::vector<uint32_t>{2, 3}));

    ASSERT_EQ(send(h, domain_req(3, 7)), 0u);
    EXPECT_STREQ(g_t.last_self->name, "ipct:sub");
    EXPECT_EQ(reply(true).data_u32(0), 0x5B07u);
    ServiceObject* three = g_t.last_self;

    // Input objects of a domain request are ids.
    TestIpcRequest in = domain_req(1, 6);
    // Ids 3, 2 and 0. The handler reads only the first two, so in0 is object 3 and in1 is object
    // 2.
    in.in_objects = {3, 2, 0};
    ASSERT_EQ(send(h, in), 0u);
    EXPECT_EQ(g_t.in0, three);
    ServiceObject* two = g_t.in1;
    ASSERT_NE(two, nullptr);
    EXPECT_NE(two, three);

    ASSERT_EQ(send(h, domain_close(2)), 0u);
    EXPECT_EQ(g_t.sub_closes, 1);
    // Closing id 2 drops the only hold on that object: its close function runs once and its count
    // reaches 0.
    EXPECT_EQ(two->refcount, 0);
    rep = reply(true);
    EXPECT_EQ(rep.result, 0u);
    EXPECT_EQ(rep.raw_words, 12u);
    EXPECT_EQ(rep.domain_object_count, 0u);

    testing::internal::CaptureStderr();
    memset(msg, 0, 0x100);
    test_ipc_write_request(msg, domain_req(2, 1));
    uint8_t before[0x100];
    memcpy(before, msg, sizeof before);
    int calls = g_t.calls;
    // Requests on an empty slot, on 256 (past the last id, 255) and on 0 are refused with 0xE401.
    // No handler runs and no reply is written.
    EXPECT_EQ(svc(0x21, h), 0xE401u);
    EXPECT_EQ(memcmp(before, msg, sizeof before), 0) << "no reply is written";
    EXPECT_EQ(send(h, domain_req(256, 1)), 0xE401u);
    EXPECT_EQ(send(h, domain_req(0, 1)), 0xE401u);
    EXPECT_EQ(g_t.calls, calls);
    // Closing an empty slot (or one that cannot exist) changes nothing.
    EXPECT_EQ(send(h, domain_close(2)), 0u);
    EXPECT_EQ(reply(true).result, 0u);
    EXPECT_EQ(send(h, domain_close(300)), 0u);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_t.sub_closes, 1);
    EXPECT_TRUE(has(log, "[ipc] domain object 2 missing\n")) << log;
    EXPECT_TRUE(has(log, "[ipc] domain object 256 missing\n")) << log;
    EXPECT_TRUE(has(log, "[ipc] domain close of missing object 2 on ipct:a\n")) << log;

    // A new object takes the lowest empty slot.
    ASSERT_EQ(send(h, domain_req(1, 8)), 0u);
    // Id 2 was freed above; ids 1 and 3 are still taken, so the new object gets 2.
    EXPECT_EQ(reply(true).object_ids, std::vector<uint32_t>{2});
}

TEST_F(Ipc, AFullDomainRefusesMoreObjects) {
    KernelHandle h = open_root();
    make_domain(h);
    // Ids 2 through 255 fill the table's 254 free slots, one new object per request.
    for (uint32_t id = 2; id < 256; id++) {
        ASSERT_EQ(send(h, domain_req(1, 8)), 0u);
        ASSERT_EQ(reply(true).object_ids, std::vector<uint32_t>{id});
    }
    testing::internal::CaptureStderr();
    ASSERT_EQ(send(h, domain_req(1, 2)), 0u);
    std::string log = testing::internal::GetCapturedStderr();
    TestIpcReply rep = reply(true);
    // Command 2 needs two ids and none is free. The whole reply is refused, and none of its
    // objects receives an id.
    EXPECT_EQ(rep.result, IPC_RESULT_OUT_OF_RANGE);
    EXPECT_TRUE(rep.object_ids.empty());
    EXPECT_TRUE(has(log, "[ipc] domain of ipct:a is full: 2 new objects have no slot\n")) << log;
    ASSERT_EQ(send(h, domain_close(77)), 0u);
    // Closing 77 frees one slot, which is still not enough for two objects, so the reply is
    // refused again.
    ASSERT_EQ(send(h, domain_req(1, 2)), 0u);  // two objects, one slot
    EXPECT_EQ(reply(true).result, IPC_RESULT_OUT_OF_RANGE);
    ASSERT_EQ(send(h, domain_req(1, 8)), 0u);
    // The single-object reply then gets 77, showing that the refused reply did not keep the slot.
    EXPECT_EQ(reply(true).object_ids, std::vector<uint32_t>{77}) << "a refused reply gave its slot back";
}

TEST_F(Ipc, ControlCommands) {
    KernelHandle h = open_root();
    ServiceObject* root = service_of(h);

    testing::internal::CaptureStderr();
    ASSERT_EQ(send(h, control(3)), 0u);
    TestIpcReply rep = reply();
    EXPECT_EQ(rep.result, 0u);
    EXPECT_EQ(rep.raw_words, 9u);
    // Control 3 answers one word, 0x8000, in a plain 9-word reply, and logs the session and its
    // handle.
    EXPECT_EQ(rep.data_u32(0), 0x8000u);

    ASSERT_EQ(send(h, control(1)), 0u);
    EXPECT_EQ(reply().raw_words, 8u);
    TestIpcRequest odd = req(0);
    odd.type = 9;
    // An unknown message type is logged but still answered with an 8-word reply carrying the usual
    // magic.
    ASSERT_EQ(send(h, odd), 0u);
    EXPECT_EQ(reply().raw_words, 8u);
    EXPECT_EQ(reply().magic, 0x4F434653u);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(has(log, "[ipc] control cmd 1\n")) << log;
    EXPECT_TRUE(has(log, "[ipc] message type 9\n")) << log;
    EXPECT_TRUE(has(log, "[ipc] control 3 on ipct:a (handle ")) << log;

    // Clone: a second session on the same object.
    ASSERT_EQ(send(h, control(2)), 0u);
    rep = reply();
    ASSERT_EQ(rep.moves.size(), 1u);
    EXPECT_TRUE(rep.copies.empty());
    KernelHandle clone = rep.moves[0];
    EXPECT_NE(clone, h);
    EXPECT_EQ(service_of(clone), root);
    // The clone is a second session on the same object, so the object's count rises to 2.
    EXPECT_EQ(root->refcount, 2);
    ASSERT_EQ(send(clone, req(1)), 0u);
    EXPECT_EQ(g_t.last_self, root);

    // A clone of a domain session shares its table, and control replies stay plain.
    make_domain(h);
    // Control 4 on a domain session also clones. The object made through dclone is then reached by
    // its id on h, because both sessions share one table.
    ASSERT_EQ(send(h, control(4)), 0u);
    rep = reply();
    ASSERT_EQ(rep.moves.size(), 1u);
    KernelHandle dclone = rep.moves[0];
    ASSERT_EQ(send(dclone, domain_req(1, 8)), 0u);
    std::vector<uint32_t> ids = reply(true).object_ids;
    ASSERT_EQ(ids.size(), 1u);
    ASSERT_EQ(send(h, domain_req(ids[0], 5)), 0u);
    EXPECT_STREQ(g_t.last_self->name, "ipct:sub");
    // The first clone was made before the conversion: it stays plain.
    ASSERT_EQ(send(clone, req(1)), 0u);
    EXPECT_EQ(g_t.last_self, root);

    // Converting twice keeps the table and its objects.
    testing::internal::CaptureStderr();
    // A second conversion only logs. The existing table and object ids[0] keep working.
    make_domain(h);
    log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(has(log, "[ipc] ipct:a is a domain already\n")) << log;
    ASSERT_EQ(send(h, domain_req(ids[0], 5)), 0u);
    EXPECT_STREQ(g_t.last_self->name, "ipct:sub");
}

TEST_F(Ipc, CloseMessagesDropTheSessionsHold) {
    KernelHandle h = open_root();
    ServiceObject* root = service_of(h);
    ASSERT_EQ(send(h, req(1)), 0u);  // the handler sets the close function
    memset(msg, 0x5A, 0x100);
    testing::internal::CaptureStderr();
    TestIpcRequest close = req(0);
    close.type = 2;
    // A type 2 close message carries no raw words, and no reply is written for it: the buffer
    // filled with 0x5A must stay byte for byte unchanged.
    close.raw_words = 0;
    test_ipc_write_request(msg, close);
    uint8_t before[0x100];
    memcpy(before, msg, sizeof before);
    EXPECT_EQ(svc(0x21, h), 0u);
    EXPECT_EQ(memcmp(before, msg, sizeof before), 0) << "no reply";
    EXPECT_EQ(g_t.root_closes, 1);
    EXPECT_EQ(root->refcount, 0);
    // The close drops the hold but leaves the handle pointing at the session.
    EXPECT_EQ(service_of(h), root) << "the handle still names the session";
    // A second close finds the count already at 0. It logs, and runs the close function no second
    // time.
    EXPECT_EQ(send(h, close), 0u);  // once more: nothing to drop
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_t.root_closes, 1);
    EXPECT_EQ(root->refcount, 0);
    EXPECT_TRUE(has(log, "[ipc] close session ipct:a (handle ")) << log;
    EXPECT_TRUE(has(log, "[ipc] ipct:a closed more often than it was opened\n")) << log;

    // On a domain session a close message leaves the objects alone.
    KernelHandle d = open_root();
    ASSERT_EQ(send(d, req(1)), 0u);
    make_domain(d);
    EXPECT_EQ(send(d, close), 0u);
    EXPECT_EQ(g_t.root_closes, 1);
    // On a domain session the close message leaves the count at 1 and runs no close function.
    EXPECT_EQ(service_of(d)->refcount, 1);
}

TEST_F(Ipc, ACloseWaitsForTheRequestsInProgressAndLaterRequestsAreRefused) {
    KernelHandle h = open_root();
    ASSERT_EQ(send(h, req(1)), 0u);  // the handler sets the close function
    // Another thread is inside a request on the session when the game closes it.
    GuestContext other = ctx;
    // The second thread gets its own message area, MSG2, so the test thread's own sends on msg do
    // not overwrite the blocked request.
    other.tls = MSG2;
    other.x[0] = h;
    test_ipc_write_request((uint8_t*)(uintptr_t)MSG2, req(12));
    // The lambda holds a reference to other, so t is joined on every path before the function
    // returns, including the failure path just below.
    std::thread t([&] { rt_svc(&other, 0x21, 0x7000001000); });
    for (int i = 0; i < 20000 && !g_blocked; i++) usleep(500);
    if (!g_blocked) {
        // Releases the handler before joining, so a request that arrives late cannot keep the
        // thread waiting for its full ten seconds.
        g_release = true;
        t.join();
        FAIL() << "the request never reached its handler";
    }
    TestIpcRequest close = req(0);
    close.type = 2;
    close.raw_words = 0;
    testing::internal::CaptureStderr();
    // The close returns at once, but the close function is deferred while command 12 is still
    // inside the handler.
    EXPECT_EQ(send(h, close), 0u);
    EXPECT_EQ(g_t.root_closes, 0) << "the close function ran under a request in progress";
    g_release = true;
    t.join();
    // 0 here means the handler returned before the close function ran; 1 means it ran inside the
    // request.
    EXPECT_EQ(g_closes_seen.load(), 0);
    EXPECT_EQ(g_t.root_closes, 1) << "the last request's end runs the close function";
    EXPECT_EQ(test_ipc_read_reply((uint8_t*)(uintptr_t)MSG2, false).data_u32(0), 0x1212u);
    // The handle still names the closed session: its requests never reach the handler.
    int calls = g_t.calls;
    // The session is closed: a new request is refused with IPC_RESULT_INVALID_HANDLE and never
    // reaches the handler.
    EXPECT_EQ(send(h, req(1)), IPC_RESULT_INVALID_HANDLE);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_t.calls, calls);
    EXPECT_EQ(g_t.root_closes, 1);
    EXPECT_TRUE(has(log, "[ipc] request on closed ipct:a refused\n")) << log;
}

TEST_F(Ipc, InputObjectsOfPlainRequestsAreSessionHandles) {
    KernelHandle h = open_root();
    ASSERT_EQ(send(h, req(3)), 0u);
    TestIpcReply rep = reply();
    KernelHandle event = rep.copies[0];
    KernelHandle sub = rep.moves[0];
    // Plain input objects are the request's handles, copies first and then moves. Handle 0, the
    // event, 0xFFFF8000 and the unknown 0x10FE all resolve to null, and only session handles
    // resolve to their object.
    const struct {
        std::vector<uint32_t> copies, moves;
        ServiceObject* in0;
        ServiceObject* in1;
    } cases[] = {
        {{sub}, {0}, service_of(sub), nullptr},
        {{event}, {sub}, nullptr, service_of(sub)},
        {{}, {0xFFFF8000u, h}, nullptr, service_of(h)},
        {{0x10FEu}, {}, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        TestIpcRequest r = req(6);
        r.copies = c.copies;
        r.moves = c.moves;
        ASSERT_EQ(send(h, r), 0u);
        EXPECT_EQ(g_t.in0, c.in0);
        EXPECT_EQ(g_t.in1, c.in1);
    }
}

TEST_F(Ipc, HandlersReachTheBuffersAndUserBuffersWork) {
    KernelHandle h = open_root();
    uint8_t* in = (uint8_t*)(uintptr_t)DATA;
    uint8_t* out = (uint8_t*)(uintptr_t)(DATA + 0x1000);
    for (int i = 0; i < 16; i++) in[i] = (uint8_t)(i + 1);
    memset(out, 0, 16);
    TestIpcRequest r = req(7);
    r.x = {{DATA, 16}};
    r.b = {{DATA + 0x1000, 0}};
    // Reversing the 16 input bytes 1..16 into the output gives out[0] = 16 and out[15] = 1.
    r.c = {{DATA + 0x1000, 16}};  // the B buffer is empty: C is chosen
    ASSERT_EQ(send(h, r), 0u);
    EXPECT_EQ(reply().data_u32(0), 16u);
    EXPECT_EQ(out[0], 16);
    EXPECT_EQ(out[15], 1);

    // Supervisor call 0x22: the message lives in the game's own buffer.
    memset(out, 0, 16);
    memset(msg, 0x77, 0x100);
    r.x.clear();
    // The A buffer is the input for this request: 8 bytes starting at DATA + 8, holding 9 to 16.
    r.a = {{DATA + 8, 8}};
    uint8_t* user = (uint8_t*)(uintptr_t)USER_MSG;
    test_ipc_write_request(user, r);
    // Call 0x22 takes the buffer address in x0, its size in x1 and the handle in x2. The reply
    // goes back to that buffer, and tls stays at MSG.
    EXPECT_EQ(svc(0x22, USER_MSG, 0x100, h), 0u);
    EXPECT_EQ(ctx.tls, MSG);
    TestIpcReply rep = test_ipc_read_reply(user, false);
    EXPECT_EQ(rep.data_u32(0), 8u);
    EXPECT_EQ(out[0], 16);
    EXPECT_EQ(out[7], 9);
    EXPECT_EQ(msg[0], 0x77) << "the thread's own buffer is untouched";
}

TEST_F(Ipc, BadHandlesAndBadMessagesAreRefusedWithoutTouchingMemory) {
    KernelHandle h = open_root();
    const struct {
        const char* what;
        uint32_t result;
        const char* log;
        void (*shape)(TestIpcRequest*);
    } cases[] = {
        {"B buffer below guest memory", IPC_RESULT_BAD_ADDRESS, "refused: a buffer lies outside guest memory",
         [](TestIpcRequest* r) { r->b = {{0x1000, 0x10}}; }},
        {"A buffer past its end", IPC_RESULT_BAD_ADDRESS, "refused: a buffer lies outside guest memory",
         [](TestIpcRequest* r) { r->a = {{GUEST_RANGE_END - 8, 9}}; }},
        {"C buffer with high bits", IPC_RESULT_BAD_ADDRESS, "refused: a buffer lies outside guest memory",
         [](TestIpcRequest* r) { r->c = {{0xFFFF00000000ull, 1}}; }},
        {"raw data past the message", IPC_RESULT_OUT_OF_RANGE, "refused: its parts overrun the message buffer",
         [](TestIpcRequest* r) { r->raw_words = 200; }},
    };
    for (const auto& c : cases) {
        TestIpcRequest r = req(1);
        c.shape(&r);
        test_ipc_write_request(msg, r);
        uint8_t before[0x100];
        memcpy(before, msg, sizeof before);
        int calls = g_t.calls;
        testing::internal::CaptureStderr();
        EXPECT_EQ(svc(0x21, h), c.result) << c.what;
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(has(log, c.log)) << c.what << ": " << log;
        EXPECT_EQ(g_t.calls, calls) << c.what;
        EXPECT_EQ(memcmp(before, msg, sizeof before), 0) << c.what;
    }
    // A handle that names no session.
    KernelHandle w, rd;
    // A real event handle: a valid handle that names no session is refused with the same 0xE401 as
    // an unknown one.
    kernel_event_create_hle(&w, &rd);
    testing::internal::CaptureStderr();
    EXPECT_EQ(svc(0x21, 0x999), 0xE401u);
    EXPECT_EQ(svc(0x21, rd), 0xE401u);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(has(log, "[ipc] SendSyncRequest on bad handle 999\n")) << log;
    // A message buffer outside guest memory.
    ctx.tls = 0x1000;
    EXPECT_EQ(svc(0x21, h), IPC_RESULT_BAD_ADDRESS);
}

TEST_F(Ipc, OversizedCountsAreCutWithALogLine) {
    KernelHandle h = open_root();
    TestIpcRequest r = req(9);
    for (uint64_t i = 0; i < 15; i++) r.x.push_back({DATA + i, 1});
    // c_mode 12 is passed as it stands. With 15 X and 10 C descriptors, each count is cut to 8,
    // and x[7] shows the first 8 are the ones kept.
    r.c_mode = 12;
    for (uint64_t i = 0; i < 10; i++) r.c.push_back({DATA, 2});
    testing::internal::CaptureStderr();
    ASSERT_EQ(send(h, r), 0u);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_t.last_req.x_count, 8);
    EXPECT_EQ(g_t.last_req.c_count, 8);
    EXPECT_EQ(g_t.last_req.x[7].address, DATA + 7);
    EXPECT_TRUE(has(log, "[ipc] request on ipct:a sends 15 X descriptors; the first 8 are read\n")) << log;
    EXPECT_TRUE(has(log, "[ipc] request on ipct:a sends 10 C descriptors; the first 8 are read\n")) << log;
}

TEST_F(Ipc, RepliesThatDoNotFitBecomeAnError) {
    KernelHandle h = open_root();
    testing::internal::CaptureStderr();
    ASSERT_EQ(send(h, req(5)), 0u);
    std::string log = testing::internal::GetCapturedStderr();
    TestIpcReply rep = reply();
    EXPECT_EQ(rep.result, IPC_RESULT_OUT_OF_RANGE);
    EXPECT_EQ(rep.raw_words, 8u);
    EXPECT_TRUE(has(log, "[ipc] reply of ipct:a cmd 5 does not fit the message buffer (300 data bytes")) << log;

    // Sixteen move handles on a plain session: refused before any session is made.
    KernelHandle next_free = kernel_handle_alloc(kernel_handle_get(h));  // the lowest free handle
    kernel_handle_close(next_free);
    testing::internal::CaptureStderr();
    ASSERT_EQ(send(h, req(11)), 0u);
    log = testing::internal::GetCapturedStderr();
    rep = reply();
    EXPECT_EQ(rep.result, IPC_RESULT_OUT_OF_RANGE);
    EXPECT_FALSE(rep.has_handles);
    EXPECT_TRUE(has(log, "[ipc] reply of ipct:a cmd 11 does not fit the message buffer (0 data bytes, 8 handles, 8 objects)"))
        << log;
    // Still free after the refused reply, so none of the eight new objects was given a session
    // handle.
    EXPECT_EQ(kernel_handle_get(next_free), nullptr) << "no session was opened";
}

TEST_F(Ipc, WrongMagicIsLoggedAndHandled) {
    KernelHandle h = open_root();
    TestIpcRequest r = req(1);
    r.magic = 0x11223344;
    r.arg_u32(1);
    testing::internal::CaptureStderr();
    // A wrong magic is logged with the message's first words in hex, then handled as usual: the
    // echo of 1 is 2.
    ASSERT_EQ(send(h, r), 0u);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(reply().data_u32(0), 2u);
    // Word 0: type 4; word 1: 9 raw words; then the padding up to 0x10.
    EXPECT_TRUE(has(log, "[ipc] bad SFCI magic on ipct:a (domain=0): 00000004 00000009 00000000 00000000 "
                         "11223344 00000000 00000001 00000000 00000001")) << log;
}

// A service may hand out a new event on every call of a command. Once the
// game closes the handle it got, no handle slot may stay taken: a game that
// asks again and again for a whole session must never fill the table.
TEST_F(Ipc, NewEventsLeaveNoHandleBehind) {
    // probe serves only as an object to hand to kernel_handle_alloc, to find the lowest free
    // handle number.
    KernelEvent probe{};
    probe.head.kind = KOBJ_EVENT;
    for (bool signalled : {false, true}) {
        SCOPED_TRACE(signalled);
        KernelHandle lowest_free = kernel_handle_alloc(&probe.head);
        kernel_handle_close(lowest_free);

        IpcReply reply;
        memset(&reply, 0, sizeof reply);
        ipc_reply_new_event(&reply, signalled);
        ASSERT_EQ(reply.copy_count, 1);
        EXPECT_EQ(reply.move_count, 0);
        KernelHandle readable = reply.copy_handles[0];
        KernelObject* event = kernel_handle_get(readable);
        ASSERT_NE(event, nullptr);
        EXPECT_EQ(event->kind, (uint32_t)KOBJ_EVENT);
        EXPECT_EQ(event->signaled, signalled ? 1 : 0);
        // Only the readable end gets a handle, so closing that one handle frees the slot and the
        // event.
        EXPECT_EQ(event->refcount, 1) << "the readable handle is the only one";

        kernel_handle_close(readable);
        KernelHandle again = kernel_handle_alloc(&probe.head);
        // Getting the same number back shows that ipc_reply_new_event left no other handle taken.
        EXPECT_EQ(again, lowest_free);
        kernel_handle_close(again);
    }
    // Far more calls than the table has slots.
    const uint32_t slots = KERNEL_HANDLE_LAST - KERNEL_HANDLE_FIRST + 1;
    // Twice as many calls as the table has slots. If any call left a slot taken, the table would
    // fill and copy_count would stop being 1.
    for (uint32_t i = 0; i < 2 * slots; i++) {
        IpcReply reply;
        memset(&reply, 0, sizeof reply);
        ipc_reply_new_event(&reply, (i & 1) != 0);
        ASSERT_EQ(reply.copy_count, 1) << i;
        kernel_handle_close(reply.copy_handles[0]);
    }
}

TEST_F(Ipc, AHandlerThatOverrunsItsCountsEndsTheProcess) {
    // The threadsafe style re-executes the test binary for the death check instead of only forking
    // this process.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    KernelHandle h = open_root();
    // The pattern escapes the parentheses, which EXPECT_DEATH treats as a regular expression.
    EXPECT_DEATH(send(h, req(10)), "FATAL: handler of ipct:a cmd 10 left bad counts \\(copy 9, move 0, objects 0\\)");
}

// A session closed while another thread is inside a blocking read on it:
// the close lets go of the connection only once the read has ended, so the
// request never sees the poisoned record. The table: the close message on
// the reading session; two close messages on another session of the same
// connection, while a clone stays open (the second must not drop the
// clone's hold); the domain close of the connection's object id.
TEST_F(Ipc, AConnectionClosedDuringABlockingReadIsLetGoOnlyAfterTheRead) {
    enum How { CLOSE_SESSION, CLOSE_OTHER_SESSION_TWICE, CLOSE_DOMAIN_OBJECT };
    const struct {
        How how;
        const char* name;
        // 0 for the clone case, because the reader's own session still holds the connection after
        // the clone's hold is dropped.
        int closes_after_read;  // close functions run once the read has ended
    } cases[] = {
        {CLOSE_SESSION, "close message on the reading session", 1},
        {CLOSE_OTHER_SESSION_TWICE, "two closes of a clone while the reader's session stays open", 0},
        {CLOSE_DOMAIN_OBJECT, "domain close of the object", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Resets the kernel per case, since the fixture's SetUp runs only once for the whole
        // table. The socket pair gives each case a fresh read to block in.
        kernel_reset();
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        g_conn.reading = 0;
        g_conn.closes = 0;
        g_conn.closes_during_read = 0;
        g_conn.fd = sv[0];
        KernelHandle opener = get_service(connect("sm:"), "ipct:cn");
        bool domain = c.how == CLOSE_DOMAIN_OBJECT;
        // In the domain case the connection becomes an object id on the opener's own session.
        // Otherwise it arrives as a move handle.
        if (domain) make_domain(opener);
        ASSERT_EQ(send(opener, domain ? domain_req(1, 0) : req(0)), 0u);
        TestIpcReply opened = reply(domain);
        KernelHandle conn = domain ? opener : (opened.moves.empty() ? 0 : opened.moves[0]);
        uint32_t object = domain && !opened.object_ids.empty() ? opened.object_ids[0] : 0;
        ASSERT_NE(conn, 0u);
        KernelHandle other = 0;
        if (c.how == CLOSE_OTHER_SESSION_TWICE) {
            // Control 2 clones the connection's session. Only the clone receives the two close
            // messages below.
            ASSERT_EQ(send(conn, control(2)), 0u);
            ASSERT_EQ(reply().moves.size(), 1u);
            other = reply().moves[0];
        }

        GuestContext reader = ctx;
        reader.tls = MSG2;
        reader.x[0] = conn;
        test_ipc_write_request((uint8_t*)(uintptr_t)MSG2, domain ? domain_req(object, 1) : req(1));
        // The reader has its own tls and buffer, MSG2, and blocks in conn_handler's read until the
        // test writes to sv[1].
        std::thread t([&] { rt_svc(&reader, 0x21, 0x7000001000); });
        for (int i = 0; i < 20000 && !g_conn.reading.load(); i++) usleep(500);
        ASSERT_EQ(g_conn.reading.load(), 1) << "the request never reached its read";

        TestIpcRequest close_msg = req(0);
        close_msg.type = 2;
        close_msg.raw_words = 0;
        testing::internal::CaptureStderr();
        if (c.how == CLOSE_SESSION) {
            EXPECT_EQ(send(conn, close_msg), 0u);
        } else if (c.how == CLOSE_OTHER_SESSION_TWICE) {
            EXPECT_EQ(send(other, close_msg), 0u);
            EXPECT_EQ(send(other, close_msg), 0u);
        } else {
            EXPECT_EQ(send(conn, domain_close(object)), 0u);
        }
        std::string log = testing::internal::GetCapturedStderr();
        uint32_t peer = 0x5EED;
        // The close has already been sent. Writing the 4 bytes now ends the read, and only then
        // may the deferred close run.
        ASSERT_EQ(write(sv[1], &peer, sizeof peer), (ssize_t)sizeof peer);
        t.join();
        TestIpcReply answer = test_ipc_read_reply((uint8_t*)(uintptr_t)MSG2, domain);
        EXPECT_EQ(reader.x[0], 0u);
        EXPECT_EQ(answer.data_u32(0), 0x5EEDu);
        // The magic comes from after the read. CONN_LIVE shows the record had not yet been closed
        // while the request used it.
        EXPECT_EQ(answer.data_u32(4), CONN_LIVE) << "the request read the connection after its close";
        EXPECT_EQ(g_conn.closes_during_read.load(), 0);
        EXPECT_EQ(g_conn.closes.load(), c.closes_after_read);
        if (c.how == CLOSE_OTHER_SESSION_TWICE) {
            EXPECT_TRUE(has(log, "closed more often than it was opened")) << log;
            // The reader's session still works.
            ASSERT_EQ(write(sv[1], &peer, sizeof peer), (ssize_t)sizeof peer);
            EXPECT_EQ(send(conn, req(1)), 0u);
            EXPECT_EQ(reply().data_u32(4), CONN_LIVE);
        }
        close(sv[0]);
        close(sv[1]);
    }
    // Records stay parked until every case is done, so no request can read freed memory; only then
    // are they deleted.
    for (Conn* c : g_conn.graveyard) delete c;
    g_conn.graveyard.clear();
}

}  // namespace
