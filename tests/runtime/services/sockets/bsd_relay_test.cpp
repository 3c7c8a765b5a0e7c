// The socket service in LAN-relay mode against a relay of the test's own on
// 127.0.0.1: the client's join, data datagrams both ways, the rings, the
// waits, and what is dropped. The virtual LAN is configured once for this
// program (room "abc", slot 2: this player is 10.13.37.3). Two players in
// processes of their own exchange datagrams through a forwarding relay.
#include "services/sockets/bsd_relay.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "net/vlan.h"
#include "platform/plat.h"
#include "services/nifm_service.h"
#include "support/exit_status.h"
#include "support/guest_memory.h"
#include "support/loopback.h"
#include "support/service_call.h"
#include "support/test_child.h"
#include "support/test_files.h"
#include "support/thread_wait.h"

extern char** environ;

using namespace svctest;

namespace {

// Slot 2 of the room maps to the last octet 3, one above the slot number.
constexpr uint32_t kMe = 0x0A0D2503;     // 10.13.37.3
// Slot 0's address: the only other player that the injected datagrams claim to come from.
constexpr uint32_t kOther = 0x0A0D2501;  // 10.13.37.1

// Builds a relay data datagram: the seven-byte tag, the source address and port, the destination
// address and port (all big-endian), then the payload. The header is 7 + 4 + 2 + 4 + 2 = 19 bytes,
// so the source port sits at bytes 11..12.
std::vector<uint8_t> data_datagram(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport, const std::string& payload) {
    std::vector<uint8_t> d = {'Q', 'X', 'J', 'D', 'V', 'L', '1'};
    for (uint32_t v : {src}) d.insert(d.end(), {(uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v});
    d.insert(d.end(), {(uint8_t)(sport >> 8), (uint8_t)sport});
    d.insert(d.end(), {(uint8_t)(dst >> 24), (uint8_t)(dst >> 16), (uint8_t)(dst >> 8), (uint8_t)dst});
    d.insert(d.end(), {(uint8_t)(dport >> 8), (uint8_t)dport});
    d.insert(d.end(), payload.begin(), payload.end());
    return d;
}

// The relay: one UDP socket on 127.0.0.1 whose thread keeps every datagram
// the client sends and where it came from. It lives for the program, as the
// client's configuration does.
struct TestRelay {
    int fd = -1;
    uint16_t port = 0;
    std::mutex lock;
    // Join datagrams are told apart from data by their first four bytes; everything else goes to
    // data in arrival order.
    std::vector<std::vector<uint8_t>> joins, data;
    // The last sender's address. The client's own socket is the only sender the tests expect, so
    // replies go there.
    sockaddr_in client = {};
    bool have_client = false;

    TestRelay() {
        fd = loopback_socket(SOCK_DGRAM, 0, &port);
        // The thread is detached and loops forever. The relay is never destroyed (relay() leaks it
        // on purpose), so the thread's this stays valid for the program's life.
        std::thread([this] {
            uint8_t buf[4096];
            for (;;) {
                sockaddr_in from = {};
                socklen_t flen = sizeof from;
                ssize_t n = recvfrom(fd, buf, sizeof buf, 0, (sockaddr*)&from, &flen);
                // A failed receive is ignored and the loop simply receives again.
                if (n < 0) continue;
                std::lock_guard<std::mutex> g(lock);
                client = from;
                have_client = true;
                (memcmp(buf, "QXJJ", 4) == 0 ? joins : data).emplace_back(buf, buf + n);
            }
        }).detach();
        // Setting these variables is what enables the virtual LAN; they must be in place before
        // the client reads its configuration.
        std::string relay = "127.0.0.1:" + std::to_string(port);
        setenv("QUINTREL_LAN_RELAY", relay.c_str(), 1);
        setenv("QUINTREL_LAN_ROOM", "abc", 1);
        setenv("QUINTREL_LAN_SLOT", "2", 1);
    }

    // Waits (at most 5 s) until the client has spoken to the relay.
    sockaddr_in client_address() {
        // 500 polls of 10 ms give the 5-second limit; the lock is dropped between polls so the
        // receiving thread can record the join.
        for (int i = 0; i < 500; i++) {
            {
                std::lock_guard<std::mutex> g(lock);
                if (have_client) return client;
            }
            usleep(10000);
        }
        ADD_FAILURE() << "the client never joined";
        // On time-out, a zeroed address is returned after the failure is recorded, so callers send
        // to nowhere rather than crash.
        return {};
    }
    // Sends a datagram to the client from the relay's socket (or from another).
    void to_client(const std::vector<uint8_t>& d, int from = -1) {
        sockaddr_in c = client_address();
        // Passing a socket other than the relay's makes the datagram arrive from an unexpected
        // source, which the client must drop.
        sendto(from < 0 ? fd : from, d.data(), d.size(), 0, (sockaddr*)&c, sizeof c);
    }
    // The next data datagram from the client (waits at most 5 s).
    std::vector<uint8_t> next_data() {
        for (int i = 0; i < 500; i++) {
            {
                std::lock_guard<std::mutex> g(lock);
                if (!data.empty()) {
                    std::vector<uint8_t> d = data.front();
                    // Takes the oldest datagram, so successive calls return the client's sends in
                    // order; an empty vector means nothing arrived within 5 s.
                    data.erase(data.begin());
                    return d;
                }
            }
            usleep(10000);
        }
        return {};
    }
};

// One player of the duo, in a child process: broadcasts and sends to the
// other player every 50 ms until it has had both from the other (and then
// some more, for the other's sake); prints what it got. Exit 0, or 1 after
// 10 s without.
[[noreturn]] void child_player() {
    // Distinct exit codes (2 setup, 3 socket or bind, 4 echo) tell the parent which step failed.
    if (!plat_reserve_guest(GUEST_RANGE_START, GUEST_RANGE_END)) _exit(2);
    // The in1 and out1 buffers are fixed at 16 bytes because they always carry a socket address.
    auto call = [](uint32_t cmd, std::vector<uint32_t> words, uint64_t in0, uint64_t in0_size, uint64_t in1,
                   uint64_t out0, uint64_t out0_size, uint64_t out1) {
        Call c;
        if (in0_size) c.in_buffer(in0, in0_size);
        if (in1) c.in_buffer(in1, 16);
        if (out0_size) c.out_buffer(out0, out0_size);
        if (out1) c.out_buffer(out1, 16);
        c.run(bsd_dispatch, cmd, words.data(), (uint32_t)words.size() * 4);
        return (int32_t)c.u32(0);
    };
    // Slot 0 becomes .1 and slot 1 becomes .2, so each child addresses the other one's unicast.
    uint32_t me = vlan_my_address(), other = me == 0x0A0D2501 ? 0x0A0D2502 : 0x0A0D2501;
    int32_t fd = call(2, {2, 2, 17}, 0, 0, 0, 0, 0, 0);
    auto addr = [](uint64_t at, uint32_t a, uint16_t port) {
        // Writes a 16-byte address record: length byte 16, family 2, then the port and the IPv4
        // address, most significant byte first.
        uint8_t b[16] = {16, 2, (uint8_t)(port >> 8), (uint8_t)port, (uint8_t)(a >> 24), (uint8_t)(a >> 16),
                         (uint8_t)(a >> 8), (uint8_t)a};
        memcpy(guest(at), b, 16);
    };
    // Binds to address 0 on port 7000, which every player uses, so both broadcast and unicast land
    // on the same socket.
    addr(SCRATCH, 0, 7000);
    if (fd < 0 || call(13, {(uint32_t)fd}, SCRATCH, 16, 0, 0, 0, 0) != 0) _exit(3);
    std::string bcast = "broadcast from " + std::to_string(me & 0xFF), uni = "unicast from " + std::to_string(me & 0xFF);
    bool got_bcast = false, got_uni = false;
    int after = 0;
    // At most 200 rounds of at least 50 ms each give the 10-second limit. Once both kinds have
    // arrived, ten more rounds keep sending so the other player can still finish.
    for (int i = 0; i < 200 && after < 10; i++) {
        addr(SCRATCH + 0x100, 0x0A0D25FF, 7000);
        memcpy(guest(SCRATCH + 0x200), bcast.data(), bcast.size());
        call(11, {(uint32_t)fd, 0}, SCRATCH + 0x200, bcast.size(), SCRATCH + 0x100, 0, 0, 0);
        addr(SCRATCH + 0x100, other, 7000);
        memcpy(guest(SCRATCH + 0x200), uni.data(), uni.size());
        call(11, {(uint32_t)fd, 0}, SCRATCH + 0x200, uni.size(), SCRATCH + 0x100, 0, 0, 0);
        usleep(50000);
        for (;;) {
            // Drains every pending datagram in a non-blocking receive (flags 0x80); a negative
            // result ends the drain.
            int32_t n = call(9, {(uint32_t)fd, 0x80}, 0, 0, 0, SCRATCH + 0x400, 256, SCRATCH + 0x300);
            if (n < 0) break;
            std::string text((const char*)guest(SCRATCH + 0x400), (size_t)n);
            // Bytes 4..7 of the returned address record hold the sender's IPv4 address.
            uint32_t from = (uint32_t)guest(SCRATCH + 0x300)[4] << 24 | guest(SCRATCH + 0x300)[5] << 16 |
                            guest(SCRATCH + 0x300)[6] << 8 | guest(SCRATCH + 0x300)[7];
            if (from == me) _exit(4);  // the relay never echoes a player's own datagrams
            // Each kind is printed only the first time, so the parent finds one line per kind in
            // the log.
            if (!got_bcast && text.rfind("broadcast", 0) == 0) fprintf(stderr, "got %s\n", text.c_str());
            if (!got_uni && text.rfind("unicast", 0) == 0) fprintf(stderr, "got %s\n", text.c_str());
            got_bcast = got_bcast || text.rfind("broadcast", 0) == 0;
            got_uni = got_uni || text.rfind("unicast", 0) == 0;
        }
        if (got_bcast && got_uni) after++;
    }
    _exit(got_bcast && got_uni ? 0 : 1);
}

// Runs during static initialisation, before the test runner starts. A child spawned with mode
// "player" therefore never returns from child_player and runs no tests.
[[maybe_unused]] const bool g_child_started = [] {
    const char* mode = test_child_mode();
    if (mode && !strcmp(mode, "player")) child_player();
    return mode != nullptr;
}();

TestRelay& relay() {
    // Allocated and never freed, so the detached receiving thread never outlives its object.
    static TestRelay* r = new TestRelay();
    return *r;
}

struct Buf {
    uint64_t address;
    uint64_t size;
};
struct Answer {
    int32_t r;
    uint32_t e;
    uint32_t n;
};

// Packs the command words into raw bytes and adds the in and out buffers in order. The answer is
// taken from three reply words: result, error code, and a size that the tests check as an address
// length of 16. With log, the call's stderr is captured into it.
Answer bsd(uint32_t cmd, std::vector<uint32_t> words, std::vector<Buf> in = {}, std::vector<Buf> out = {},
           std::string* log = nullptr) {
    Call c;
    for (const Buf& b : in) c.in_buffer(b.address, b.size);
    for (const Buf& b : out) c.out_buffer(b.address, b.size);
    std::vector<uint8_t> data(words.size() * 4);
    if (!words.empty()) memcpy(data.data(), words.data(), data.size());
    auto run = [&] { c.run(bsd_dispatch, cmd, data.data(), (uint32_t)data.size()); };
    if (log)
        *log = stderr_of(run);
    else
        run();
    return {(int32_t)c.u32(0), c.u32(4), c.u32(8)};
}

// Fixed guest offsets: two 16-byte address slots, a payload area with room for the 2048 bytes
// recvfrom clears, and the poll record.
constexpr uint64_t ADDR = SCRATCH, ADDR2 = SCRATCH + 0x100, DATA = SCRATCH + 0x1000, POLLS = SCRATCH + 0x3000;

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

class BsdRelay : public testing::Test {
protected:
    std::vector<int32_t> fds;
    void SetUp() override {
        // Guest memory must be reserved before any buffer is written. relay() must be constructed
        // before vlan_enabled() so its environment is seen.
        reserve_guest();
        relay();
        ASSERT_TRUE(vlan_enabled());
        // Waiting for the join here means every test can send to the client at once.
        relay().client_address();
    }
    void TearDown() override {
        // Closes every socket the test opened so ports such as 5000 are free for the next test.
        for (int32_t fd : fds) bsd(26, {(uint32_t)fd});
    }
    int32_t udp(uint16_t port = 0) {
        Answer a = bsd(2, {2, 2, 17});
        EXPECT_EQ(a.e, 0u);
        fds.push_back(a.r);
        // Binds to address 0 on the given port; port 0 leaves the socket unbound, for the
        // ephemeral-port test.
        if (port) EXPECT_EQ(bsd(13, {(uint32_t)a.r}, {guest_addr(ADDR, 0, port)}).r, 0);
        return a.r;
    }
    // Polls one descriptor for reading: the revents after at most ms.
    uint16_t poll_in(int32_t fd, int32_t ms) {
        // An 8-byte poll record: the descriptor at 0, requested events 1 at byte 4, returned
        // events read back from byte 6.
        uint8_t e[8] = {};
        memcpy(e, &fd, 4);
        e[4] = 1;
        memcpy(guest(POLLS), e, 8);
        bsd(6, {1, (uint32_t)ms}, {{POLLS, 8}}, {{POLLS, 8}});
        uint16_t r;
        memcpy(&r, guest(POLLS) + 6, 2);
        return r;
    }
    // Receives one datagram: the answer and the payload.
    std::string recvfrom(int32_t fd, uint64_t size, Answer* a, uint32_t flags = 0x80) {
        // Clearing the buffer first means the bytes returned can only have come from this receive.
        memset(guest(DATA), 0, 2048);
        *a = bsd(9, {(uint32_t)fd, flags}, {}, {{DATA, size}, {ADDR2, 16}});
        return a->r > 0 ? std::string((const char*)guest(DATA), (size_t)a->r) : std::string();
    }
};

TEST_F(BsdRelay, TheClientJoinsTheRoomAndIsTheThirdPlayer) {
    std::vector<uint8_t> want = {'Q', 'X', 'J', 'J', 2, 3, 'a', 'b', 'c'};
    // The lock keeps the relay thread from appending to joins while it is read.
    std::lock_guard<std::mutex> g(relay().lock);
    ASSERT_FALSE(relay().joins.empty());
    EXPECT_EQ(relay().joins[0], want);
    EXPECT_EQ(vlan_my_address(), kMe);
}

TEST_F(BsdRelay, ConfigurationsAreCheckedAndTheRelayResolved) {
    struct Case {
        const char* relay;
        const char* room;
        int32_t slot;
        const char* line;  // null: accepted
    } cases[] = {
        {"127.0.0.1:4000", "abc", 4, "[vlan] bad room / slot\n"},
        {"127.0.0.1:4000", "abc", -1, "[vlan] bad room / slot\n"},
        {"127.0.0.1:4000", "abcdefghijklmnopq", 0, "[vlan] bad room / slot\n"},
        {"127.0.0.1:4000", "", 0, "[vlan] bad room / slot\n"},
        {"127.0.0.1", "abc", 0, "[vlan] relay 127.0.0.1: host:port wanted\n"},
        {"no-such-host.invalid:4000", "abc", 0, "[vlan] relay no-such-host.invalid:4000: not found\n"},
        {"127.0.0.1:4000", "abcdefghijklmnop", 3, nullptr},
    };
    for (const Case& c : cases) {
        VlanConfig cfg;
        bool ok = false;
        std::string log = stderr_of([&] { ok = vlan_configure(c.relay, c.room, c.slot, &cfg); });
        EXPECT_EQ(ok, c.line == nullptr) << c.relay << " " << c.room << " " << c.slot;
        if (c.line) EXPECT_NE(log.find(c.line), std::string::npos) << log;
        if (ok) {
            const sockaddr_in& a = (const sockaddr_in&)cfg.relay;
            EXPECT_EQ(ntohs(a.sin_port), 4000);
            EXPECT_EQ(ntohl(a.sin_addr.s_addr), 0x7F000001u);
            EXPECT_EQ(cfg.slot, 3);
        }
    }
}

TEST_F(BsdRelay, DatagramsToThisPlayerAndTheBroadcastsReachEverySocketOnThePort) {
    // a and b share port 5000 and must each get every accepted datagram, while c on 5001 must get
    // none.
    int32_t a = udp(5000), b = udp(5000), c = udp(5001);
    relay().to_client(data_datagram(kOther, 6000, kMe, 5000, "unicast"));
    relay().to_client(data_datagram(kOther, 6000, 0x0A0D2509, 5000, "to 10.13.37.9"));
    relay().to_client(data_datagram(kOther, 6000, 0x0A0D25FF, 5000, "room broadcast"));
    relay().to_client(data_datagram(kOther, 6000, 0xFFFFFFFF, 5000, "broadcast"));
    relay().to_client(data_datagram(kOther, 6000, kMe, 5000, ""));  // exactly 19 bytes
    std::vector<uint8_t> short_one = data_datagram(kOther, 6000, kMe, 5000, "");
    short_one.pop_back();
    // One byte short of the 19-byte header, so it is dropped.
    relay().to_client(short_one);
    // Not from the relay: dropped.
    int stranger = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    relay().to_client(data_datagram(kOther, 6000, kMe, 5000, "stranger"), stranger);
    close(stranger);
    // Over 1400 bytes of payload: dropped.
    relay().to_client(data_datagram(kOther, 6000, kMe, 5000, std::string(1401, 'x')));
    // Sources no other player of the room can have: dropped.
    for (uint32_t spoofed : {kMe, 0x0A0D2505u, 0x0A0D2500u, 0x0A0D25FFu, 0xFFFFFFFFu, 0x7F000001u, 0x0A0D2601u})
        relay().to_client(data_datagram(spoofed, 6000, kMe, 5000, "spoofed"));
    // Sent last: once it arrives, everything before it has been processed, so a missing datagram
    // was dropped rather than delayed.
    relay().to_client(data_datagram(kOther, 6000, kMe, 5000, "last"));
    for (int32_t fd : {a, b}) {
        std::vector<std::string> got;
        // Five accepted datagrams are expected; a sixth receive must fail with 11 because nothing
        // else was delivered.
        for (int i = 0; i < 5; i++) {
            ASSERT_EQ(poll_in(fd, 3000), 1) << "datagram " << i;
            Answer r;
            got.push_back(recvfrom(fd, 2048, &r));
            EXPECT_EQ(r.e, 0u);
            EXPECT_EQ(r.n, 16u);
            EXPECT_EQ(addr_ip(ADDR2), kOther);
            EXPECT_EQ(addr_port(ADDR2), 6000);
        }
        EXPECT_EQ(got, (std::vector<std::string>{"unicast", "room broadcast", "broadcast", "", "last"}));
        Answer r;
        recvfrom(fd, 2048, &r);
        EXPECT_EQ(r.r, -1);
        EXPECT_EQ(r.e, 11u);
    }
    // A zero time-out checks c right away; the earlier sockets already proved delivery has
    // finished.
    EXPECT_EQ(poll_in(c, 0), 0);
}

// A room holds a player per slot: a count the protocol cannot have is dropped.
TEST_F(BsdRelay, MemberCountsOutsideTheSlotsAreDropped) {
    int32_t fd = udp(5200);
    std::string log = stderr_of([&] {
        // Counts 255, 5 and 0 are outside a four-slot room and must leave no log line; 4 is the
        // largest valid count and must be logged.
        for (uint8_t count : {255, 5, 0, 4}) relay().to_client({'Q', 'X', 'J', 'W', count});
        // Polling for this datagram inside the capture keeps stderr captured until the count
        // datagrams before it have been handled.
        relay().to_client(data_datagram(kOther, 6000, kMe, 5200, "after the counts"));
        EXPECT_EQ(poll_in(fd, 3000), 1);
    });
    for (const char* count : {"255 member", " 5 member", " 0 member"}) EXPECT_EQ(log.find(count), std::string::npos) << log;
    EXPECT_NE(log.find("[vlan] room \"abc\": 4 member(s)"), std::string::npos) << log;
}

TEST_F(BsdRelay, ARingHolds128DatagramsAndAShortBufferLosesTheRest) {
    int32_t fd = udp(5100);
    // Sends 130 datagrams; the ring keeps 128, so payloads "0" to "127" are read back and "128"
    // and "129" are lost.
    for (int i = 0; i < 130; i++) relay().to_client(data_datagram(kOther, 6000, kMe, 5100, std::to_string(i)));
    int32_t marker = udp(5101);
    // The marker is sent last: once it arrives the 130 are filed.
    relay().to_client(data_datagram(kOther, 6000, kMe, 5101, "marker"));
    ASSERT_EQ(poll_in(marker, 3000), 1);
    uint32_t pending = 0;
    // The 4-byte value read back is 1, the length of the oldest queued payload, "0".
    bsd(19, {(uint32_t)fd, 0x4004667F}, {}, {{DATA, 4}});
    memcpy(&pending, guest(DATA), 4);
    EXPECT_EQ(pending, 1u);  // "0"
    for (int i = 0; i < 128; i++) {
        Answer r;
        EXPECT_EQ(recvfrom(fd, 2048, &r), std::to_string(i));
    }
    Answer r;
    recvfrom(fd, 2048, &r);
    EXPECT_EQ(r.e, 11u);
    std::string big(100, 'q');
    relay().to_client(data_datagram(kOther, 6000, kMe, 5100, big));
    ASSERT_EQ(poll_in(fd, 3000), 1);
    // A 100-byte payload read into a 10-byte buffer returns its first 10 bytes; the following
    // receive fails, so the rest is discarded, not kept for later.
    EXPECT_EQ(recvfrom(fd, 10, &r), std::string(10, 'q'));
    EXPECT_EQ(r.r, 10);
    recvfrom(fd, 2048, &r);
    EXPECT_EQ(r.e, 11u);
}

TEST_F(BsdRelay, SendsGoThroughTheRelayFromEphemeralPorts) {
    int32_t a = udp(), b = udp();
    memcpy(guest(DATA), "hello", 5);
    Answer r = bsd(11, {(uint32_t)a, 0}, {{DATA, 5}, guest_addr(ADDR, 0x0A0D25FF, 7000)});
    EXPECT_EQ(r.r, 5);
    std::vector<uint8_t> first = relay().next_data();
    ASSERT_EQ(first.size(), 19u + 5);
    // Bytes 11..12 carry the source port chosen for the unbound socket, which must be at least
    // 49152.
    uint16_t port_a = (uint16_t)(first[11] << 8 | first[12]);
    EXPECT_GE(port_a, 49152);
    EXPECT_EQ(data_datagram(kMe, port_a, 0x0A0D25FF, 7000, "hello"), first);
    // The next socket that sends unbound takes the next port; a connected
    // socket sends to its peer; a 0-byte send is a datagram too.
    EXPECT_EQ(bsd(14, {(uint32_t)b}, {guest_addr(ADDR, kOther, 7001)}).r, 0);
    EXPECT_EQ(bsd(10, {(uint32_t)b, 0}, {{DATA, 0}}).r, 0);
    EXPECT_EQ(relay().next_data(), data_datagram(kMe, (uint16_t)(port_a + 1), kOther, 7001, ""));
    EXPECT_EQ(bsd(15, {(uint32_t)b}, {}, {{ADDR2, 16}}).n, 16u);
    EXPECT_EQ(addr_ip(ADDR2), kOther);
    bsd(16, {(uint32_t)b}, {}, {{ADDR2, 16}});
    EXPECT_EQ(addr_ip(ADDR2), kMe);
    EXPECT_EQ(addr_port(ADDR2), port_a + 1);
    // Refusals.
    r = bsd(11, {(uint32_t)a, 0}, {{DATA, 1500}, guest_addr(ADDR, kOther, 7000)});
    EXPECT_EQ(r.r, -1);
    EXPECT_EQ(r.e, 90u);
    // a was never given a peer, so an addressless send fails with 89, and asking for its peer
    // fails with 107.
    r = bsd(10, {(uint32_t)a, 0}, {{DATA, 1}});
    EXPECT_EQ(r.e, 89u);
    r = bsd(15, {(uint32_t)a}, {}, {{ADDR2, 16}});
    EXPECT_EQ(r.e, 107u);
}

TEST_F(BsdRelay, CommandsOutsideUdpAreRefused) {
    std::string log;
    // Type 1 is refused with 93 and a log line; domain 23 is refused with 97.
    Answer r = bsd(2, {2, 1, 6}, {}, {}, &log);
    EXPECT_EQ(r.r, -1);
    EXPECT_EQ(r.e, 93u);
    EXPECT_NE(log.find("[bsd] socket type 1 refused (UDP only)\n"), std::string::npos);
    EXPECT_EQ(bsd(2, {23, 2, 0}).e, 97u);
    int32_t fd = udp(5200);
    for (uint32_t cmd : {4u, 12u, 18u, 23u, 27u, 30u}) {
        r = bsd(cmd, {(uint32_t)fd}, {}, {}, &log);
        EXPECT_EQ(r.e, 100u) << cmd;
        EXPECT_NE(log.find("[bsd] cmd " + std::to_string(cmd) + " (fd " + std::to_string(fd) + "): not supported\n"),
                  std::string::npos);
    }
    // Descriptor numbers 64 and 63 are refused with 9.
    EXPECT_EQ(bsd(8, {64, 0}).e, 9u);
    EXPECT_EQ(bsd(13, {63}, {guest_addr(ADDR, 0, 1)}).e, 9u);
    // fcntl's flags follow the ioctl; getsockopt clears what it is given.
    uint32_t one = 1;
    memcpy(guest(DATA), &one, 4);
    // Setting the ioctl flag to 1 makes the fcntl query (3) return 4; setting through fcntl (4)
    // with 0 clears it again.
    bsd(19, {(uint32_t)fd, 0x8004667E}, {{DATA, 4}});
    EXPECT_EQ(bsd(20, {(uint32_t)fd, 3}).r, 4);
    bsd(20, {(uint32_t)fd, 4, 0});
    EXPECT_EQ(bsd(20, {(uint32_t)fd, 3}).r, 0);
    // The 0xEE fill shows that byte 7 was overwritten with zero, not left alone.
    memset(guest(DATA), 0xEE, 8);
    r = bsd(17, {(uint32_t)fd, 0xFFFF, 0x1007}, {}, {{DATA, 8}});
    EXPECT_EQ(r.n, 8u);
    EXPECT_EQ(guest(DATA)[7], 0);
}

TEST_F(BsdRelay, ABlockingReceiveEndsAtADeliveryOrAClose) {
    int32_t fd = udp(5300);
    std::atomic<int32_t> got{0};
    std::atomic<uint32_t> err{0};
    std::atomic<pid_t> tid{0};
    std::thread waiter([&] {
        // Publishes the thread id so wait_thread_sleeps can tell when the receive is blocked,
        // before the datagram is sent.
        tid = gettid();
        Answer r = bsd(8, {(uint32_t)fd, 0}, {}, {{DATA + 0x800, 64}});
        got = r.r;
        err = r.e;
    });
    EXPECT_TRUE(wait_thread_sleeps(tid));
    relay().to_client(data_datagram(kOther, 6000, kMe, 5300, "woken"));
    waiter.join();
    // 5 is the length of "woken", so the blocked receive ended with the delivered payload.
    EXPECT_EQ(got.load(), 5);
    tid = 0;
    std::thread closed([&] {
        tid = gettid();
        Answer r = bsd(8, {(uint32_t)fd, 0}, {}, {{DATA + 0x800, 64}});
        got = r.r;
        err = r.e;
    });
    EXPECT_TRUE(wait_thread_sleeps(tid));
    // Closing the descriptor while another thread waits on it must wake that thread with -1 and
    // error 9.
    bsd(26, {(uint32_t)fd});
    closed.join();
    EXPECT_EQ(got.load(), -1);
    EXPECT_EQ(err.load(), 9u);
    // select with a time-out: writable at once, readable after a delivery.
    int32_t s = udp(5301);
    uint8_t set[128] = {};
    // One select bit per descriptor: for example s = 5 sets bit 5 of byte 0, giving 0x20.
    set[s / 8] = (uint8_t)(1 << (s % 8));
    memcpy(guest(DATA), set, 128);
    memcpy(guest(DATA + 0x100), set, 128);
    // Seconds at index 1 and microseconds at index 2 are copied into words 8..15 and 16..23; bytes
    // 0..3 hold the descriptor count s + 1.
    uint64_t t[3] = {0, 1, 0};  // one second
    Call c;
    c.in_buffer(DATA, 128);
    c.out_buffer(DATA + 0x200, 128);
    std::vector<uint8_t> words(25);
    uint32_t n = (uint32_t)s + 1;
    memcpy(words.data(), &n, 4);
    memcpy(words.data() + 8, &t[1], 8);
    memcpy(words.data() + 16, &t[2], 8);
    // The datagram is sent before select runs, so the socket is readable within the one-second
    // limit and select returns 1 with s's bit still set in the output set.
    relay().to_client(data_datagram(kOther, 6000, kMe, 5301, "x"));
    c.run(bsd_dispatch, 5, words.data(), 24);
    EXPECT_EQ((int32_t)c.u32(0), 1);
    EXPECT_EQ(guest(DATA + 0x200)[s / 8], set[s / 8]);
}

TEST_F(BsdRelay, TheNetworkInterfaceReportsTheVirtualAddress) {
    Call c;
    // Command 12 returns the virtual address in one reply word; command 15 returns a 22-byte
    // record.
    c.run(nifm_general_service, 12);
    EXPECT_EQ(c.u32(0), 0x03250D0Au);  // 10.13.37.3, most significant byte first
    c.run(nifm_general_service, 15);
    const uint8_t want[22] = {1, 10, 13, 37, 3, 0xFF, 0xFF, 0xFF, 0, 10, 13, 37, 254};
    ASSERT_EQ(c.reply.data_size, 22u);
    EXPECT_EQ(memcmp(c.reply.data, want, 22), 0);
}

}  // namespace

// A relay that keeps every member that joined the room and passes each data
// datagram on to the room's other members, for 20 s at the most.
TEST(BsdRelayDuo, TwoPlayersInProcessesOfTheirOwnExchangeUnicastAndBroadcastDatagrams) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7F000001);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(fd, (sockaddr*)&a, sizeof a), 0);
    // Binding with port 0 lets the system pick one; getsockname reads it back for the children's
    // environment.
    getsockname(fd, (sockaddr*)&a, &len);
    std::atomic<bool> stop{false};
    std::atomic<int> forwarded{0};
    std::thread forwarder([&] {
        std::vector<sockaddr_in> members;
        uint8_t buf[2048];
        pollfd p = {fd, POLLIN, 0};
        // The forwarder stops after 20 seconds even if stop is never set, so a failed spawn cannot
        // leave it running.
        uint64_t end = plat_now_ns() + 20000000000ull;
        while (!stop && plat_now_ns() < end) {
            if (poll(&p, 1, 50) <= 0) continue;
            sockaddr_in from = {};
            socklen_t flen = sizeof from;
            ssize_t n = recvfrom(fd, buf, sizeof buf, 0, (sockaddr*)&from, &flen);
            // Anything shorter than a four-byte tag is ignored.
            if (n < 4) continue;
            bool known = false;
            for (const sockaddr_in& m : members) known = known || (m.sin_port == from.sin_port);
            if (!memcmp(buf, "QXJJ", 4)) {
                if (!known) members.push_back(from);
                // Answers each join with the current member count; a repeated join is answered but
                // not added again.
                uint8_t count[5] = {'Q', 'X', 'J', 'W', (uint8_t)members.size()};
                sendto(fd, count, 5, 0, (sockaddr*)&from, sizeof from);
                continue;
            }
            // Data goes to every member except its sender, so a player never receives its own
            // datagrams back.
            for (const sockaddr_in& m : members) {
                if (m.sin_port == from.sin_port) continue;
                sendto(fd, buf, (size_t)n, 0, (const sockaddr*)&m, sizeof m);
                forwarded++;
            }
        }
    });
    std::string relay = "QUINTREL_LAN_RELAY=127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    TempDir dir;
    pid_t pids[2];
    for (int slot = 0; slot < 2; slot++) {
        std::vector<std::string> env = {"CORVALE_TEST_CHILD=player", relay, "QUINTREL_LAN_ROOM=duo",
                                        "QUINTREL_LAN_SLOT=" + std::to_string(slot)};
        // Inherited variables of the same families are dropped so they cannot override the ones
        // set above.
        for (char** e = environ; *e; e++)
            if (strncmp(*e, "QUINTREL_", 9) && strncmp(*e, "CORVALE_TEST_CHILD=", 19)) env.push_back(*e);
        std::vector<char*> envp;
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string err = dir / ("player" + std::to_string(slot) + ".err");
        // Re-running this program makes each child pass through g_child_started and become a
        // player.
        char prog[] = "/proc/self/exe";
        char* argv[] = {prog, nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // Each child's stderr goes to its own file, which holds the "got" lines the parent checks.
        posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_EQ(posix_spawn(&pids[slot], prog, &fa, nullptr, argv, envp.data()), 0);
        posix_spawn_file_actions_destroy(&fa);
    }
    int status[2] = {-1, -1};
    for (int i = 0; i < 2; i++) {
        // Each child gets up to 400 checks 50 ms apart, 20 seconds in all. A status still at -1
        // afterwards marks a child with no reported exit, which is killed and reaped.
        for (int k = 0; k < 400 && waitpid(pids[i], &status[i], WNOHANG) == 0; k++) usleep(50000);
        if (status[i] == -1) {
            kill(pids[i], SIGKILL);
            waitpid(pids[i], &status[i], 0);
        }
    }
    // The forwarder is stopped only after both children are done, so neither loses its relay
    // mid-exchange.
    stop = true;
    forwarder.join();
    close(fd);
    for (int slot = 0; slot < 2; slot++) {
        std::string log = read_file(dir / ("player" + std::to_string(slot) + ".err"));
        EXPECT_TRUE(exited_with(status[slot])) << slot << ": " << status[slot] << "\n" << log;
        // Slot 0 is .1 and expects to hear from 2; slot 1 is .2 and expects to hear from 1, hence
        // 2 - slot.
        std::string other = std::to_string(2 - slot);
        EXPECT_NE(log.find("[vlan] virtual LAN: room \"duo\" on relay 127.0.0.1:"), std::string::npos) << log;
        EXPECT_NE(log.find("got broadcast from " + other + "\n"), std::string::npos) << log;
        EXPECT_NE(log.find("got unicast from " + other + "\n"), std::string::npos) << log;
    }
    // Both players passing without any forwarded datagram would mean the exchange bypassed this
    // relay.
    EXPECT_GT(forwarded.load(), 0);
}
