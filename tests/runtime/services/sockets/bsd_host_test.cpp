#include "services/sockets/bsd_host.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <atomic>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "net/netcfg.h"
#include "platform/plat.h"
#include "services/sockets/bsd_socket.h"
#include "support/guest_memory.h"
#include "support/loopback.h"
#include "support/service_call.h"
#include "support/test_child.h"
#include "support/test_files.h"
#include "support/thread_wait.h"

using namespace svctest;

namespace {

struct Buf {
    uint64_t address;
    uint64_t size;
};

struct Answer {
    int32_t r;
    uint32_t e;
    uint32_t n;
    uint32_t size;  // reply data bytes
};

// One request of the socket service with its argument words and buffers.
Answer bsd(uint32_t cmd, std::vector<uint32_t> words, std::vector<Buf> in = {}, std::vector<Buf> out = {},
           std::string* log = nullptr) {
    Call c;
    for (const Buf& b : in) c.in_buffer(b.address, b.size);
    for (const Buf& b : out) c.out_buffer(b.address, b.size);
    std::vector<uint8_t> data(words.size() * 4);
    if (!words.empty()) memcpy(data.data(), words.data(), data.size());
    auto run = [&] { c.run(bsd_host_dispatch, cmd, data.data(), (uint32_t)data.size()); };
    if (log)
        *log = stderr_of(run);
    else
        run();
    return {(int32_t)c.u32(0), c.u32(4), c.u32(8), c.reply.data_size};
}

// Guest memory for addresses, data and sets.
constexpr uint64_t ADDR = SCRATCH, ADDR2 = SCRATCH + 0x100, DATA = SCRATCH + 0x1000, DATA2 = SCRATCH + 0x9000;

Buf guest_addr(uint64_t at, uint32_t address, uint16_t port) {
    uint8_t b[16] = {16, 2, (uint8_t)(port >> 8), (uint8_t)port, (uint8_t)(address >> 24), (uint8_t)(address >> 16),
                     (uint8_t)(address >> 8), (uint8_t)address};
    memcpy(guest(at), b, 16);
    return {at, 16};
}
uint16_t addr_port(uint64_t at) { return (uint16_t)(guest(at)[2] << 8 | guest(at)[3]); }
uint32_t addr_ip(uint64_t at) {
    const uint8_t* b = guest(at);
    return (uint32_t)b[4] << 24 | b[5] << 16 | b[6] << 8 | b[7];
}

int32_t new_socket(uint32_t type) {
    Answer a = bsd(2, {2, type, 0});
    EXPECT_EQ(a.e, 0u);
    return a.r;
}

// A host TCP listener on 127.0.0.1 whose thread echoes one connection back.
struct EchoServer {
    int listener = -1;
    uint16_t port = 0;
    std::atomic<bool> stop{false};
    std::thread thread;
    EchoServer() {
        listener = loopback_socket(SOCK_STREAM, 4, &port);
        thread = std::thread([this] {
            pollfd p = {listener, POLLIN, 0};
            while (!stop && poll(&p, 1, 50) == 0) {}
            if (stop) return;
            int c = accept(listener, nullptr, nullptr);
            char buf[4096];
            pollfd q = {c, POLLIN, 0};
            while (!stop) {
                if (poll(&q, 1, 50) <= 0) continue;
                ssize_t n = recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                send(c, buf, (size_t)n, MSG_NOSIGNAL);
            }
            close(c);
        });
    }
    ~EchoServer() {
        stop = true;
        thread.join();
        close(listener);
    }
};

class BsdHost : public testing::Test {
protected:
    void SetUp() override {
        reserve_guest();
        unsetenv("RAVOVE_NET_LOG");
        stderr_of([] {
            net_reset();
            bsd_reset();
        });
    }
    void TearDown() override {
        unsetenv("RAVOVE_NET_LOG");
        stderr_of([] {
            bsd_reset();
            net_reset();
        });
    }
};

TEST_F(BsdHost, DescriptorsAndUnsupportedCommands) {
    EXPECT_EQ(new_socket(1), 0);
    EXPECT_EQ(bsd(26, {0}).r, 0);
    EXPECT_EQ(new_socket(1), 0);  // the lowest free slot again
    EXPECT_EQ(new_socket(2 | 0x20000000), 1);
    Answer a = bsd(20, {1, 3, 0});
    EXPECT_EQ(a.r, 0x802);
    a = bsd(20, {0, 3, 0});
    EXPECT_EQ(a.r, 2);
    EXPECT_EQ(bsd(20, {0, 4, 0x4}).r, 0);
    EXPECT_EQ(bsd(20, {0, 3, 0}).r, 0x802);

    struct Case {
        uint32_t cmd;
        std::vector<uint32_t> words;
        int32_t r;
        uint32_t e;
        uint32_t size;
        const char* log;
    } cases[] = {
        {2, {10, 1, 0}, -1, 97, 8, ""},
        {2, {2, 3, 0}, -1, 93, 8, "[bsd] socket type 3 refused\n"},
        {4, {0}, -1, 95, 8, "[bsd] cmd 4 (fd 0): not supported\n"},
        {4, {77}, -1, 9, 12, ""},
        {8, {128}, -1, 9, 12, ""},
        {8, {(uint32_t)-1}, -1, 9, 12, ""},
        {30, {0}, -1, 95, 8, "[bsd] cmd 30 (fd 0): not supported\n"},
        {0, {}, 0, 0, 8, ""},
        {7, {}, 0, 0, 8, ""},
        {1, {}, 0, 0, 0, ""},
        {23, {0}, 0, 0, 8, ""},
    };
    for (const Case& c : cases) {
        std::string log;
        a = bsd(c.cmd, c.words, {}, {}, &log);
        EXPECT_EQ(a.size, c.size) << c.cmd;
        if (c.size) {
            EXPECT_EQ(a.r, c.r) << c.cmd;
            EXPECT_EQ(a.e, c.e) << c.cmd;
        }
        EXPECT_EQ(log, c.log) << c.cmd;
    }
    // The table holds 128; a duplicate takes the lowest free slot.
    for (int i = 2; i < BSD_SLOTS; i++) ASSERT_EQ(new_socket(2), i);
    a = bsd(2, {2, 2, 0});
    EXPECT_EQ(a.r, -1);
    EXPECT_EQ(a.e, 24u);
    EXPECT_EQ(bsd(27, {0}).e, 24u);
    bsd(26, {5});
    EXPECT_EQ(bsd(27, {0}).r, 5);
    EXPECT_EQ(bsd(26, {0}).r, 0);
    EXPECT_EQ(bsd(20, {5, 3, 0}).r, 0x802);  // the duplicate lives on
}

TEST_F(BsdHost, TcpEchoThroughBlockingCalls) {
    EchoServer server;
    int32_t fd = new_socket(1);
    std::string log;
    Answer a = bsd(14, {(uint32_t)fd}, {guest_addr(ADDR, 0x7F000001, server.port)}, {}, &log);
    EXPECT_EQ(a.r, 0);
    EXPECT_EQ(a.e, 0u);
    EXPECT_EQ(log, "[bsd] connect 0 (TCP) to 127.0.0.1:" + std::to_string(server.port) + ": connected\n");
    memcpy(guest(DATA), "hello, echo", 11);
    a = bsd(10, {(uint32_t)fd, 0}, {{DATA, 11}});
    EXPECT_EQ(a.r, 11);
    memset(guest(DATA2), 0, 64);
    a = bsd(8, {(uint32_t)fd, 0x40}, {}, {{DATA2, 11}});  // wait-all
    EXPECT_EQ(a.r, 11);
    EXPECT_EQ(a.size, 12u);
    EXPECT_EQ(std::string((char*)guest(DATA2)), "hello, echo");
    // write and read
    a = bsd(24, {(uint32_t)fd}, {{DATA, 5}});
    EXPECT_EQ(a.r, 5);
    a = bsd(25, {(uint32_t)fd}, {}, {{DATA2, 64}});
    EXPECT_EQ(a.r, 5);
    a = bsd(15, {(uint32_t)fd}, {}, {{ADDR2, 16}});
    EXPECT_EQ(a.r, 0);
    EXPECT_EQ(a.n, 16u);
    EXPECT_EQ(addr_port(ADDR2), server.port);
    EXPECT_EQ(addr_ip(ADDR2), 0x7F000001u);
    EXPECT_EQ(guest(ADDR2)[0], 16);
    EXPECT_EQ(guest(ADDR2)[1], 2);
    a = bsd(16, {(uint32_t)fd}, {}, {{ADDR2, 16}});
    EXPECT_EQ(a.n, 16u);
    EXPECT_NE(addr_port(ADDR2), 0);
    // FIONREAD: nothing waiting.
    memset(guest(DATA2), 0xEE, 4);
    EXPECT_EQ(bsd(19, {(uint32_t)fd, 0x4004667F}, {}, {{DATA2, 4}}).r, 0);
    EXPECT_EQ(guest(DATA2)[0], 0);
}

// Sending on a connection the peer has closed fails with an errno: the
// process gets no SIGPIPE (which would end this test program).
TEST_F(BsdHost, ASendToAClosedPeerRaisesNoSignal) {
    uint16_t port = 0;
    int listener = loopback_socket(SOCK_STREAM, 1, &port);
    int32_t fd = new_socket(1);
    ASSERT_EQ(bsd(14, {(uint32_t)fd}, {guest_addr(ADDR, 0x7F000001, port)}).r, 0);
    close(accept(listener, nullptr, nullptr));
    close(listener);
    memset(guest(DATA), 'z', 4096);
    Answer a = {};
    for (int i = 0; i < 100 && a.r != -1; i++) {
        a = bsd(10, {(uint32_t)fd, 0}, {{DATA, 4096}});
        if (a.r != -1) usleep(1000);
    }
    EXPECT_EQ(a.r, -1);
    EXPECT_EQ(a.e, 104u);  // reset by the peer (the host's EPIPE included)
}

// A connection the peer reset answers ECONNRESET on every later call, as the
// console's sockets do (the host says EPIPE once the reset was reported), and
// a send after the game shut its own sending side answers ESHUTDOWN.
TEST_F(BsdHost, AResetOrShutConnectionAnswersTheConsolesErrno) {
    uint16_t port = 0;
    int listener = loopback_socket(SOCK_STREAM, 1, &port);
    int32_t reset = new_socket(1);
    ASSERT_EQ(bsd(14, {(uint32_t)reset}, {guest_addr(ADDR, 0x7F000001, port)}).r, 0);
    int peer = accept(listener, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    linger hard = {1, 0};  // closing with a zero linger sends a reset
    ASSERT_EQ(setsockopt(peer, SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
    close(peer);
    Answer a = bsd(8, {(uint32_t)reset, 0}, {}, {{DATA2, 64}});  // waits for the reset
    EXPECT_EQ(a.r, -1);
    EXPECT_EQ(a.e, 104u);
    memset(guest(DATA), 'z', 64);
    for (int i = 0; i < 2; i++) {
        a = bsd(10, {(uint32_t)reset, 0}, {{DATA, 64}});
        EXPECT_EQ(a.r, -1) << i;
        EXPECT_EQ(a.e, 104u) << i;
    }

    int32_t shut = new_socket(1);
    ASSERT_EQ(bsd(14, {(uint32_t)shut}, {guest_addr(ADDR, 0x7F000001, port)}).r, 0);
    peer = accept(listener, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    EXPECT_EQ(bsd(22, {(uint32_t)shut, 1}).r, 0);  // SHUT_WR
    a = bsd(10, {(uint32_t)shut, 0}, {{DATA, 64}});
    EXPECT_EQ(a.r, -1);
    EXPECT_EQ(a.e, 108u);
    close(peer);
    close(listener);
}

TEST_F(BsdHost, TheGameListensAndAccepts) {
    int32_t listener = new_socket(1);
    ASSERT_EQ(bsd(13, {(uint32_t)listener}, {guest_addr(ADDR, 0x7F000001, 0)}).r, 0);
    ASSERT_EQ(bsd(18, {(uint32_t)listener, 4}).r, 0);
    bsd(16, {(uint32_t)listener}, {}, {{ADDR2, 16}});
    uint16_t port = addr_port(ADDR2);
    ASSERT_NE(port, 0);
    int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = loopback_address(port);
    ASSERT_EQ(connect(client, (sockaddr*)&sa, sizeof sa), 0);
    Answer a = bsd(12, {(uint32_t)listener}, {}, {{ADDR2, 16}});
    ASSERT_GE(a.r, 0);
    EXPECT_EQ(a.n, 16u);
    EXPECT_EQ(addr_ip(ADDR2), 0x7F000001u);
    // A non-blocking listener with nobody waiting answers EAGAIN at once.
    bsd(20, {(uint32_t)listener, 4, 0x800});
    Answer none = bsd(12, {(uint32_t)listener}, {}, {{ADDR2, 16}});
    EXPECT_EQ(none.r, -1);
    EXPECT_EQ(none.e, 11u);
    send(client, "x", 1, 0);
    memset(guest(DATA2), 0, 4);
    EXPECT_EQ(bsd(8, {(uint32_t)a.r, 0}, {}, {{DATA2, 4}}).r, 1);
    EXPECT_EQ(guest(DATA2)[0], 'x');
    close(client);
}

TEST_F(BsdHost, WaitsEndByTimeoutCloseOrNonBlocking) {
    EchoServer server;
    int32_t fd = new_socket(1);
    ASSERT_EQ(bsd(14, {(uint32_t)fd}, {guest_addr(ADDR, 0x7F000001, server.port)}).r, 0);
    // A 200 ms receive time-out, as {seconds, microseconds}.
    int64_t tv[2] = {0, 200000};
    memcpy(guest(DATA), tv, 16);
    ASSERT_EQ(bsd(21, {(uint32_t)fd, 0xFFFF, 0x1006}, {{DATA, 16}}).r, 0);
    memset(guest(DATA2), 0xEE, 16);
    Answer a = bsd(17, {(uint32_t)fd, 0xFFFF, 0x1006}, {}, {{DATA2, 16}});
    EXPECT_EQ(a.n, 16u);
    EXPECT_EQ(memcmp(guest(DATA2), tv, 16), 0);
    uint64_t t0 = plat_now_ns();
    a = bsd(8, {(uint32_t)fd, 0}, {}, {{DATA2, 16}});
    uint64_t waited_ms = (plat_now_ns() - t0) / 1000000;
    EXPECT_EQ(a.r, -1);
    EXPECT_EQ(a.e, 11u);
    EXPECT_GE(waited_ms, 190u);
    // Do-not-wait and a non-blocking socket answer at once.
    a = bsd(8, {(uint32_t)fd, 0x80}, {}, {{DATA2, 16}});
    EXPECT_EQ(a.e, 11u);
    ASSERT_EQ(bsd(21, {(uint32_t)fd, 0xFFFF, 0x1006}, {{DATA, 0}}).r, 0);  // no value: nothing changes
    int64_t none[2] = {0, 0};
    memcpy(guest(DATA), none, 16);
    ASSERT_EQ(bsd(21, {(uint32_t)fd, 0xFFFF, 0x1006}, {{DATA, 16}}).r, 0);
    memcpy(guest(DATA), "\1\0\0\0", 4);
    bsd(19, {(uint32_t)fd, 0x8004667E}, {{DATA, 4}});
    a = bsd(8, {(uint32_t)fd, 0}, {}, {{DATA2, 16}});
    EXPECT_EQ(a.e, 11u);
    memcpy(guest(DATA), "\0\0\0\0", 4);
    bsd(19, {(uint32_t)fd, 0x8004667E}, {{DATA, 4}});

    // Another thread closes the descriptor: the blocking receive ends with EBADF.
    Answer blocked = {};
    std::atomic<bool> done{false};
    std::atomic<pid_t> waiter_tid{0};
    std::thread waiter([&] {
        waiter_tid = gettid();
        blocked = bsd(8, {(uint32_t)fd, 0}, {}, {{DATA2 + 0x100, 16}});
        done = true;
    });
    EXPECT_TRUE(wait_thread_sleeps(waiter_tid));
    EXPECT_FALSE(done.load());
    EXPECT_EQ(bsd(26, {(uint32_t)fd}).r, 0);
    waiter.join();
    EXPECT_EQ(blocked.r, -1);
    EXPECT_EQ(blocked.e, 9u);
}

TEST_F(BsdHost, SelectAndPoll) {
    EchoServer server;
    int32_t fd = new_socket(1);
    ASSERT_EQ(bsd(14, {(uint32_t)fd}, {guest_addr(ADDR, 0x7F000001, server.port)}).r, 0);
    auto select = [&](int32_t nfds, int64_t sec, int64_t usec, uint64_t set_size, bool no_timeout = false) {
        std::vector<uint32_t> words(8, 0);
        words[0] = (uint32_t)nfds;
        memcpy(&words[2], &sec, 8);
        memcpy(&words[4], &usec, 8);
        words[6] = no_timeout ? 1 : 0;
        return bsd(5, words, {{DATA, set_size}, {DATA + 0x100, set_size}, {DATA + 0x200, set_size}},
                   {{DATA2, set_size}, {DATA2 + 0x100, set_size}, {DATA2 + 0x200, set_size}});
    };
    memset(guest(DATA), 0, 0x300);
    uint64_t t0 = plat_now_ns();
    Answer a = select(0, 0, 100000, 128);
    EXPECT_EQ(a.r, 0);
    EXPECT_GE((plat_now_ns() - t0) / 1000000, 95u);

    // Read and write sets for fd 0 in 1-byte buffers: nothing past them is touched.
    guest(DATA)[0] = 1;
    guest(DATA + 0x100)[0] = 1;
    memset(guest(DATA + 1), 0xFF, 8);  // bits the game did not pass
    memset(guest(DATA2), 0xEE, 0x300);
    a = select(64, 1, 0, 1);
    EXPECT_EQ(a.r, 1);  // writable only
    EXPECT_EQ(guest(DATA2)[0], 0);
    EXPECT_EQ(guest(DATA2)[1], 0xEE);
    EXPECT_EQ(guest(DATA2 + 0x100)[0], 1);
    EXPECT_EQ(guest(DATA2 + 0x101)[0], 0xEE);
    EXPECT_EQ(guest(DATA2 + 0x200)[0], 0);
    memcpy(guest(DATA + 0x400), "ping", 4);
    bsd(10, {(uint32_t)fd, 0}, {{DATA + 0x400, 4}});
    guest(DATA + 0x100)[0] = 0;
    a = select(1, 5, 0, 128);  // readable once the echo comes
    EXPECT_EQ(a.r, 1);
    EXPECT_EQ(guest(DATA2)[0], 1);

    // poll: an fd that is not open reports 0x20 at once; the array is written back.
    struct PollFd {
        int32_t fd;
        uint16_t events, revents;
    } fds[3] = {{fd, 0x1, 0xAAAA}, {99, 0x1, 0xAAAA}, {-1, 0x1, 0xAAAA}};
    memcpy(guest(DATA), fds, sizeof fds);
    a = bsd(6, {3, (uint32_t)-1}, {{DATA, sizeof fds}}, {{DATA2, sizeof fds}});
    EXPECT_EQ(a.r, 1);
    PollFd back[3];
    memcpy(back, guest(DATA2), sizeof back);
    EXPECT_EQ(back[0].revents, 0);
    EXPECT_EQ(back[1].revents, 0x20);
    EXPECT_EQ(back[2].revents, 0);
    fds[1].fd = -1;
    memcpy(guest(DATA), fds, sizeof fds);
    a = bsd(6, {3, 1000}, {{DATA, sizeof fds}}, {{DATA2, sizeof fds}});
    EXPECT_EQ(a.r, 1);
    memcpy(back, guest(DATA2), sizeof back);
    EXPECT_EQ(back[0].revents, 0x1);
    // An output buffer shorter than the array is not written: nothing past it is touched.
    memset(guest(DATA2), 0xEE, 0x40);
    a = bsd(6, {3, 0}, {{DATA, sizeof fds}}, {{DATA2, sizeof fds - 8}});
    EXPECT_EQ(a.r, 1);
    for (size_t i = 0; i < 0x40; i++) ASSERT_EQ(guest(DATA2)[i], 0xEE) << i;
    // An array larger than the buffer, or too many entries, is refused.
    EXPECT_EQ(bsd(6, {4, 0}, {{DATA, sizeof fds}}, {{DATA2, 64}}).e, 22u);
    EXPECT_EQ(bsd(6, {4097, 0}, {{DATA, 0x8000}}, {{DATA2, 0x8000}}).e, 22u);
    EXPECT_EQ(bsd(6, {(uint32_t)-5, 0}, {{DATA, 0x8000}}, {{DATA2, 0x8000}}).e, 22u);
}

TEST_F(BsdHost, UdpPortsAreParkedAndSubstituted) {
    setenv("RAVOVE_NET_LOG", "1", 1);
    stderr_of([] { net_reset(); });
    uint16_t port = loopback_free_port(SOCK_DGRAM);
    int32_t fd = new_socket(2);
    std::string log;
    ASSERT_EQ(bsd(13, {(uint32_t)fd}, {guest_addr(ADDR, 0, port)}, {}, &log).r, 0);
    EXPECT_NE(log.find("[bsd] bind 0: 0.0.0.0:" + std::to_string(port)), std::string::npos) << log;
    bsd(26, {(uint32_t)fd}, {}, {}, &log);
    EXPECT_NE(log.find("[bsd] UDP port " + std::to_string(port) + " parked (10 s)\n"), std::string::npos) << log;
    fd = new_socket(2);
    ASSERT_EQ(bsd(13, {(uint32_t)fd}, {guest_addr(ADDR, 0, port)}, {}, &log).r, 0);
    EXPECT_EQ(log, "[bsd] bind 0: UDP port " + std::to_string(port) + " again: the parked host socket (port " +
                       std::to_string(port) + ") is reused\n");

    // The parked socket still receives: a datagram from loopback reaches the game.
    int sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = loopback_address(port);
    sendto(sender, "dgram", 5, 0, (sockaddr*)&to, sizeof to);
    memset(guest(DATA2), 0, 16);
    Answer a = bsd(9, {(uint32_t)fd, 0}, {}, {{DATA2, 16}, {ADDR2, 16}});
    EXPECT_EQ(a.r, 5);
    EXPECT_EQ(a.n, 16u);
    EXPECT_EQ(addr_ip(ADDR2), 0x7F000001u);
    EXPECT_EQ(std::string((char*)guest(DATA2)), "dgram");

    // The port is taken on the host now: another socket gets a substitute.
    int32_t other = new_socket(2);
    ASSERT_EQ(bsd(13, {(uint32_t)other}, {guest_addr(ADDR, 0, port)}, {}, &log).r, 0);
    EXPECT_NE(log.find("[bsd] UDP port " + std::to_string(port) + " is taken here: host port "), std::string::npos)
        << log;
    bsd(16, {(uint32_t)other}, {}, {{ADDR2, 16}});
    EXPECT_EQ(addr_port(ADDR2), port);
    // Sending to itself through the guest's view reaches the substitute's host port.
    bsd(26, {(uint32_t)other});
    close(sender);
}

TEST_F(BsdHost, SocketOptions) {
    int32_t fd = new_socket(1);
    struct Case {
        uint32_t level, option;
        std::vector<uint8_t> value;
        int32_t r;
        uint32_t e;
        uint32_t get_n;     // the third word of the get
        uint32_t get_value;  // its first u32
    } cases[] = {
        {0xFFFF, 0x4, {1, 0, 0, 0}, 0, 0, 4, 1},
        {0xFFFF, 0x8, {1}, 0, 0, 4, 1},  // a 1-byte value: its first byte
        {0xFFFF, 0x80, {1, 0, 0, 0, 7, 0, 0, 0}, 0, 0, 4, 0x70001},
        {0xFFFF, 0x1008, {}, 0, 0, 4, 1},
        {6, 1, {1, 0, 0, 0}, 0, 0, 4, 1},
        {0xFFFF, 0x9999, {1, 0, 0, 0}, 0, 0, 16, 0},  // unknown: the cleared buffer
        {5, 1, {1, 0, 0, 0}, -1, 92, 0, 0},
    };
    for (const Case& c : cases) {
        if (!c.value.empty()) memcpy(guest(DATA), c.value.data(), c.value.size());
        Answer a = bsd(21, {(uint32_t)fd, c.level, c.option}, {{DATA, c.value.size()}});
        EXPECT_EQ(a.r, c.r) << c.option;
        EXPECT_EQ(a.e, c.e) << c.option;
        memset(guest(DATA2), 0xEE, 16);
        a = bsd(17, {(uint32_t)fd, c.level, c.option}, {}, {{DATA2, 16}});
        EXPECT_EQ(a.r, c.r) << c.option;
        EXPECT_EQ(a.n, c.get_n) << c.option;
        uint32_t v;
        memcpy(&v, guest(DATA2), 4);
        if (c.r == 0) {
            EXPECT_EQ(v, c.get_value) << c.option;
        }
    }
    // A huge or odd value buffer is read only as far as needed.
    Answer a = bsd(21, {(uint32_t)fd, 0xFFFF, 0x1001}, {{DATA, 0x7000}});
    EXPECT_EQ(a.r, 0);
    a = bsd(17, {(uint32_t)fd, 0xFFFF, 0x1007}, {}, {{DATA2, 2}});
    EXPECT_EQ(a.r, 0);
    EXPECT_EQ(a.n, 4u);
    a = bsd(17, {(uint32_t)fd, 0xFFFF, 0x1007}, {}, {});
    EXPECT_EQ(a.r, 0);
    EXPECT_EQ(a.n, 0u);
}

TEST_F(BsdHost, ARebootClosesWhatTheGameLeftOpen) {
    int before = count_open_fds();
    for (int i = 0; i < 5; i++) new_socket(i % 2 ? 2 : 1);
    bsd(27, {0});
    EXPECT_EQ(count_open_fds(), before + 5);
    std::string log = stderr_of([] { bsd_reset(); });
    EXPECT_EQ(log, "[bsd] 6 sockets the game left open closed at the reboot\n");
    EXPECT_EQ(count_open_fds(), before);
    EXPECT_EQ(new_socket(1), 0);
}

}  // namespace

namespace {

constexpr uint32_t kPublic = 0xCB007105;  // 203.0.113.5, on this namespace's loopback

// In a fresh user and network namespace: loopback up, with 203.0.113.5 as a
// second address, so that a public address can be listened on and nothing
// can leave the machine. False when the system refuses namespaces.
bool enter_namespace() {
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr = {};
    strcpy(ifr.ifr_name, "lo");
    if (ioctl(s, SIOCGIFFLAGS, &ifr) != 0) return false;
    ifr.ifr_flags |= IFF_UP;
    if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0) return false;
    ifreq alias = {};
    strcpy(alias.ifr_name, "lo:1");
    sockaddr_in* a = (sockaddr_in*)&alias.ifr_addr;
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(kPublic);
    bool ok = ioctl(s, SIOCSIFADDR, &alias) == 0;
    close(s);
    return ok;
}

// A host socket bound to address:0 (listening when TCP) and its port.
int host_listener(int type, uint32_t address, uint16_t* port) {
    int fd = socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    socklen_t len = sizeof a;
    if (bind(fd, (sockaddr*)&a, sizeof a) != 0) return -1;
    if (type == SOCK_STREAM) listen(fd, 4);
    getsockname(fd, (sockaddr*)&a, &len);
    *port = ntohs(a.sin_port);
    return fd;
}

// Whether anything arrives at the listener within 200 ms.
bool sees_something(int fd) {
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 200) > 0;
}

// The steps run in a forked child inside its own namespace; the answer is
// the number of the first step that failed (0: all passed, 77: no namespace).
int policy_scenario() {
    if (!enter_namespace()) return 77;
    uint16_t tcp_port = 0, udp_port = 0;
    int tcp = host_listener(SOCK_STREAM, kPublic, &tcp_port);
    int udp = host_listener(SOCK_DGRAM, kPublic, &udp_port);
    if (tcp < 0 || udp < 0) return 1;
    std::string log;
    int32_t fd = new_socket(1);
    Answer a = bsd(14, {(uint32_t)fd}, {guest_addr(ADDR, kPublic, tcp_port)}, {}, &log);
    if (a.r != -1 || a.e != 101) return 2;
    if (log != "[bsd] connect to 203.0.113.5:" + std::to_string(tcp_port) +
                   " refused: not a local test address (runtime/net/netcfg)\n")
        return 3;
    if (sees_something(tcp)) return 4;
    int32_t u = new_socket(2);
    memcpy(guest(DATA), "leak", 4);
    a = bsd(11, {(uint32_t)u, 0}, {{DATA, 4}, guest_addr(ADDR2, kPublic, udp_port)});
    if (a.r != -1 || a.e != 101) return 5;
    if (sees_something(udp)) return 6;
    if (bsd(13, {(uint32_t)u}, {guest_addr(ADDR, kPublic, 0)}).e != 99) return 7;

    // A connection from a public address to the game's listener is dropped.
    int32_t listener = new_socket(1);
    if (bsd(13, {(uint32_t)listener}, {guest_addr(ADDR, 0, 0)}).r != 0) return 8;
    bsd(18, {(uint32_t)listener, 4});
    bsd(16, {(uint32_t)listener}, {}, {{ADDR2, 16}});
    uint16_t game_port = addr_port(ADDR2);
    int outsider = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), local = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from = {};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(kPublic);
    bind(outsider, (sockaddr*)&from, sizeof from);
    sockaddr_in to = loopback_address(game_port);
    if (connect(outsider, (sockaddr*)&to, sizeof to) != 0 || connect(local, (sockaddr*)&to, sizeof to) != 0) return 9;
    a = bsd(12, {(uint32_t)listener}, {}, {{ADDR2, 16}}, &log);
    if (a.r < 0 || addr_ip(ADDR2) != 0x7F000001) return 10;
    if (log.find("[bsd] connection from 203.0.113.5:") == std::string::npos) return 11;

    // The control: once the course host resolves there, the same packets arrive.
    stderr_of([] { net_set_server_host("course.test", "203.0.113.5"); });
    uint32_t address = 0;
    if (!net_resolve("course.test", &address) || address != kPublic) return 12;
    int32_t fd2 = new_socket(1);
    if (bsd(14, {(uint32_t)fd2}, {guest_addr(ADDR, kPublic, tcp_port)}).r != 0) return 13;
    if (!sees_something(tcp)) return 14;
    a = bsd(11, {(uint32_t)u, 0}, {{DATA, 4}, guest_addr(ADDR2, kPublic, udp_port)});
    if (a.r != 4 || !sees_something(udp)) return 15;
    a = bsd(14, {(uint32_t)new_socket(1)}, {guest_addr(ADDR, kPublic + 1, tcp_port)}, {}, &log);
    if (a.e != 101 || log.find("refused: not an address course.test resolves to (runtime/net/netcfg). Looking the "
                               "name up again\n") == std::string::npos)
        return 16;
    return 0;
}

TEST_F(BsdHost, AddressesOutsideThePolicyAreRefusedBeforeAnyPacket) {
    ForkedChild child = run_forked(policy_scenario);
    if (child.code == 77) GTEST_SKIP() << "the system refuses a user and network namespace";
    EXPECT_EQ(child.code, 0) << child.out;
}

}  // namespace
