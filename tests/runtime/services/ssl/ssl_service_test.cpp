// The TLS service against openssl s_server on 127.0.0.1 with a certificate
// authority the test makes: handshake, write, read and ALPN; the trust
// policy's refusals; the non-blocking I/O mode. And a TLS WebSocket server
// (python3-websockets) whose crafted course-server frames the game reads
// rewritten.
#include "services/ssl/ssl_service.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <atomic>
#include <thread>
#include <unistd.h>
#include <vector>

#include "net/netcfg.h"
#include "rewrite_stream.h"
#include "services/sockets/bsd_host.h"
#include "services/sockets/bsd_socket.h"
#include "support/guest_memory.h"
#include "support/loopback.h"
#include "support/service_call.h"
#include "support/test_child.h"
#include "support/test_files.h"
#include "support/thread_wait.h"

// Passed to posix_spawn so the children see this process's environment.
extern char** environ;

using namespace svctest;

namespace {

// Guest addresses in scratch memory: the socket address, the data written or sent, and the buffer
// the service writes into.
constexpr uint64_t ADDR = SCRATCH, DATA = SCRATCH + 0x1000, OUT = SCRATCH + 0x8000;

// Runs the openssl tool with args and returns true only when it exits with status 0.
bool openssl(const std::vector<std::string>& args) {
    std::vector<std::string> a = {"openssl"};
    a.insert(a.end(), args.begin(), args.end());
    return run_program(a).status == 0;
}

// A CA and a server certificate for course.test signed by it.
void make_certificates(const TempDir& dir, const std::string& ca_name) {
    std::string ca = dir / (ca_name + ".pem"), ca_key = dir / (ca_name + ".key");
    // A self-signed P-256 CA, valid two days and marked CA:TRUE with keyCertSign so it may sign
    // the server certificate.
    ASSERT_TRUE(openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", ca_key, "-out", ca, "-days", "2",
                         "-subj", "/CN=" + ca_name, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                         "keyUsage=critical,keyCertSign"}));
    std::string key = dir / (ca_name + "-server.key"), csr = dir / "server.csr";
    // The server key and a request for CN course.test; each CA writes to the same request file.
    ASSERT_TRUE(openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=course.test"}));
    // The name also goes into subjectAltName, the field that host-name checks match against.
    write_file(dir / "ext.cnf", "subjectAltName=DNS:course.test\n");
    // Signed by this CA, so the certificate chains to its own CA file and not to another CA's.
    ASSERT_TRUE(openssl({"x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out",
                         dir / (ca_name + "-server.pem"), "-days", "2", "-extfile", dir / "ext.cnf"}));
}

// openssl s_server on a port of 127.0.0.1: what it is sent goes to a file,
// what the test writes to its standard input goes to the client.
struct Server {
    pid_t pid = -1;
    int input = -1;
    uint16_t port = 0;
    std::string out;
    // Spawns s_server with its standard input on a pipe and its output in a per-port file, then
    // waits until the port accepts connections.
    Server(const TempDir& dir, const std::string& ca_name) {
        port = loopback_free_port(SOCK_STREAM);
        out = dir / ("server-" + std::to_string(port) + ".out");
        int pipefd[2];
        // A failed pipe leaves pid and input at -1, so the destructor does nothing.
        if (pipe2(pipefd, O_CLOEXEC) != 0) return;
        // The write end stays with the test; O_CLOEXEC keeps both ends out of the child except for
        // the copy dup2'd onto its standard input.
        input = pipefd[1];
        // -alpn http/1.1 is the protocol the service's ALPN answer is expected to carry.
        std::vector<std::string> args = {"openssl", "s_server", "-quiet", "-accept", "127.0.0.1:" + std::to_string(port),
                                         "-cert", dir / (ca_name + "-server.pem"), "-key", dir / (ca_name + "-server.key"),
                                         "-alpn", "http/1.1"};
        std::vector<char*> argv;
        for (std::string& s : args) argv.push_back(s.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, pipefd[0], STDIN_FILENO);
        posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Standard error joins standard output in the file, so received() sees s_server's messages
        // as well.
        posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
        posix_spawnp(&pid, "openssl", &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        // The parent closes its read end, and s_server keeps the copy on its standard input.
        close(pipefd[0]);
        // Ready once it accepts connections (at most 10 s).
        for (int i = 0; i < 200; i++) {
            int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a = loopback_address(port);
            // A probe connection that closes at once; if none succeeds within the wait, the
            // constructor returns anyway and the test fails later.
            bool up = connect(s, (sockaddr*)&a, sizeof a) == 0;
            close(s);
            if (up) break;
            usleep(50000);
        }
    }
    ~Server() {
        // The pipe is closed first, then the process is killed and reaped, so nothing is left
        // running.
        if (input >= 0) close(input);
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    // Waits (at most 5 s) until the file holds text.
    bool received(const std::string& text) {
        // Rereads the whole file every 50 ms, up to 100 times.
        for (int i = 0; i < 100; i++) {
            if (read_file(out).find(text) != std::string::npos) return true;
            usleep(50000);
        }
        return false;
    }
};

// A Call whose target is obj.
Call call_on(ServiceObject* obj) {
    Call c;
    c.self = obj;
    return c;
}

struct Conn {
    ServiceObject* obj = nullptr;
    int32_t fd = -1;
    // Sends command cmd to the connection object: words go as the raw data at 4 bytes each, in
    // buffers as guest memory the service reads, and out buffers as guest memory it writes.
    Call run(uint32_t cmd, std::vector<uint32_t> words = {}, std::vector<std::pair<uint64_t, uint64_t>> in = {},
             std::vector<std::pair<uint64_t, uint64_t>> out = {}) {
        Call c = call_on(obj);
        for (auto& b : in) c.in_buffer(b.first, b.second);
        for (auto& b : out) c.out_buffer(b.first, b.second);
        c.run(ssl_connection, cmd, words.data(), (uint32_t)(words.size() * 4));
        return c;
    }
    ~Conn() {
        // Closes the connection object, then the guest socket through BSD command 26, the same
        // close the last test issues by hand.
        if (obj && obj->close_fn) obj->close_fn(obj);
        if (fd >= 0) {
            Call c;
            c.run_u32(bsd_host_dispatch, 26, (uint32_t)fd);
        }
    }
};

class SslService : public testing::Test {
protected:
    TempDir dir;
    ServiceObject* context = nullptr;
    // Each test gets guest memory and a fresh CA named testca, with its server certificate, in its
    // own directory.
    void SetUp() override {
        reserve_guest();
        make_certificates(dir, "testca");
    }
    // Mode full checks against ca_file, while mode any is refused for a non-local peer, as
    // TheTrustPolicyRefuses shows.
    void trust(const char* mode, const std::string& ca_file) {
        setenv("RAVOVE_NET_TLS_TRUST", mode, 1);
        setenv("RAVOVE_HTTPS_CA", ca_file.c_str(), 1);
        net_reset();
    }
    // A connection whose socket is connected to the port (port 0: a socket
    // not connected, whose peer the test sets).
    void open(Conn& c, uint16_t port, const char* host, uint32_t peer = 0x7F000001) {
        Call s;
        // Command 0 of the SSL service yields the service object, and command 2 on that object
        // yields a connection object.
        s.run(ipc_service_ssl, 0);
        ASSERT_NE(s.object(), nullptr);
        Call k = call_on(s.object());
        k.run(ssl_context, 2);
        ASSERT_NE(k.object(), nullptr);
        c.obj = k.object();
        // socket(AF_INET, SOCK_STREAM, IPPROTO_TCP) through BSD command 2.
        uint32_t words[3] = {2, 1, 6};
        Call b;
        b.run(bsd_host_dispatch, 2, words, 12);
        c.fd = (int32_t)b.u32(0);
        ASSERT_GE(c.fd, 0);
        if (port) {
            uint8_t a[16] = {16, 2, (uint8_t)(port >> 8), (uint8_t)port, 127, 0, 0, 1};
            memcpy(guest(ADDR), a, 16);
            Call con;
            con.in_buffer(ADDR, 16);
            con.run_u32(bsd_host_dispatch, 14, (uint32_t)c.fd);
            ASSERT_EQ(con.u32(0), 0u);
        } else {
            // Left unconnected, the socket has its peer address written in directly so the trust
            // policy sees that address; get and put bracket the access.
            BsdSocket* sock = bsd_socket_get(c.fd);
            sock->peer_address = peer;
            bsd_socket_put(sock);
        }
        // Command 0 ties the socket to the connection, and command 1 then sets the host name, NUL
        // included.
        EXPECT_EQ(c.run(0, {(uint32_t)c.fd}).reply.result, 0u);
        size_t n = strlen(host) + 1;
        memcpy(guest(DATA), host, n);
        c.run(1, {}, {{DATA, n}});
    }
};

// Lowercase hex, two digits per byte with no separators, as the traffic dump writes payloads.
std::string hex_of(const std::string& s) {
    std::string h;
    char two[3];
    for (unsigned char ch : s) {
        snprintf(two, sizeof two, "%02x", ch);
        h += two;
    }
    return h;
}

TEST_F(SslService, HandshakeWriteReadAndAlpnWithAServerOfTheTestCa) {
    // The traffic dump of this process (opened once), without the registered secret.
    static TempDir dump;
    setenv("RAVOVE_NET_HEX", (dump / "traffic.hex").c_str(), 1);
    // The secret is written as x's of the same length, which the dump check below expects.
    net_redact_add("SUPERSECRET99");
    trust("full", dir / "testca.pem");
    Server server(dir, "testca");
    Conn c;
    open(c, server.port, "course.test");
    // An ALPN list in wire format, each name prefixed by its length: h2 and http/1.1.
    const uint8_t alpn[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    memcpy(guest(DATA), alpn, sizeof alpn);
    // Command 26 sets the ALPN list, and the service offers http/1.1 alone.
    std::string log = stderr_of([&] { c.run(26, {}, {{DATA, sizeof alpn}}); });
    EXPECT_NE(log.find("[ssl] the game asks ALPN {h2,http/1.1}: offering http/1.1 only\n"), std::string::npos) << log;
    Call h;
    // Command 8 runs the handshake; a result of 0 is success.
    log = stderr_of([&] { h = c.run(8); });
    ASSERT_EQ(h.reply.result, 0u) << log;
    EXPECT_NE(log.find("[ssl] course.test: handshake done (TLSv1.2, "), std::string::npos) << log;
    // Command 27 writes the agreed protocol into OUT; the first reply word is 1 and the second is
    // its length.
    Call a = c.run(27, {}, {}, {{OUT, 32}});
    EXPECT_EQ(a.u32(0), 1u);
    EXPECT_EQ(std::string((const char*)guest(OUT), a.u32(4)), "http/1.1");
    const std::string line = "hello from the game, pass SUPERSECRET99\n";
    memcpy(guest(DATA), line.data(), line.size());
    // Command 11 writes and replies with the number of bytes sent.
    Call w = c.run(11, {}, {{DATA, line.size()}});
    EXPECT_EQ(w.u32(0), line.size());
    EXPECT_TRUE(server.received(line));
    std::string dumped = read_file(dump / "traffic.hex");
    // 40 is the line's length; the 13-character secret appears as 13 x's.
    EXPECT_NE(dumped.find(" course.test game-> 40 " + hex_of("hello from the game, pass xxxxxxxxxxxxx\n")),
              std::string::npos)
        << dumped;
    EXPECT_EQ(dumped.find(hex_of("SUPERSECRET99")), std::string::npos);
    ASSERT_EQ(write(server.input, "hello from the server\n", 22), 22);
    std::string got;
    // Up to ten reads with command 10, since the line may arrive in parts.
    for (int i = 0; i < 10 && got.size() < 22; i++) {
        Call r = c.run(10, {}, {}, {{OUT, 64}});
        ASSERT_EQ(r.reply.result, 0u);
        got.append((const char*)guest(OUT), r.u32(0));
    }
    EXPECT_EQ(got, "hello from the server\n");
    // Poll for writable alone answers at once; the certificate is there.
    EXPECT_EQ(c.run(14, {2, 0}).u32(0), 2u);
    EXPECT_GT(c.run(16).u32(0), 100u);
}

TEST_F(SslService, TheTrustPolicyRefuses) {
    make_certificates(dir, "otherca");
    Server good(dir, "testca");
    // Each case gives a trust mode, a CA file, a host name, a port to connect to (0 leaves the
    // socket unconnected with peer as its address) and the log text expected.
    struct Case {
        const char* trust;
        std::string ca;
        const char* host;
        uint16_t port;
        uint32_t peer;
        const char* line;
    } cases[] = {
        {"full", dir / "otherca.pem", "course.test", good.port, 0, "the server's certificate is not trusted"},
        {"full", dir / "testca.pem", "127.0.0.1", 0, 0x7F000001, "no host name to check a certificate against"},
        {"any", "", "course.test", 0, 0x08080808, "\"accept any certificate\" is for local addresses"},
    };
    for (const Case& k : cases) {
        trust(k.trust, k.ca);
        Conn c;
        // With port 0 no server is reached, so the refusal must come from the policy alone.
        open(c, k.port, k.host, k.peer);
        Call h;
        std::string log = stderr_of([&] { h = c.run(8); });
        // Every refusal is SSL_RESULT_NOT_TRUSTED, whatever reason is logged.
        EXPECT_EQ(h.reply.result, SSL_RESULT_NOT_TRUSTED) << k.line << "\n" << log;
        EXPECT_NE(log.find(k.line), std::string::npos) << log;
        EXPECT_EQ(c.run(11, {}, {{DATA, 4}}).reply.result, SSL_RESULT_FAILED);  // nothing before a handshake
    }
    // A name the certificate does not carry.
    trust("full", dir / "testca.pem");
    // Another s_server of the same CA, now asked for a name its certificate lacks.
    Server other(dir, "testca");
    Conn c;
    open(c, other.port, "wrong.test");
    Call h;
    std::string log = stderr_of([&] { h = c.run(8); });
    EXPECT_EQ(h.reply.result, SSL_RESULT_NOT_TRUSTED) << log;
    EXPECT_NE(log.find("[ssl] wrong.test: the server's certificate is not trusted"), std::string::npos) << log;
}

TEST_F(SslService, ANonBlockingHandshakeAnswersWouldBlockUntilItIsDone) {
    trust("full", dir / "testca.pem");
    Server server(dir, "testca");
    Conn c;
    open(c, server.port, "course.test");
    // Command 3 sets the I/O mode to 2 and command 7 reads it back; in this mode the handshake
    // answers would-block until it is done.
    c.run(3, {2});
    EXPECT_EQ(c.run(7).u32(0), 2u);
    uint32_t result = c.run(8).reply.result;
    EXPECT_EQ(result, SSL_RESULT_WOULD_BLOCK);
    // Retries every 20 ms, for up to 4 s.
    for (int i = 0; i < 200 && result == SSL_RESULT_WOULD_BLOCK; i++) {
        usleep(20000);
        result = c.run(8).reply.result;
    }
    EXPECT_EQ(result, 0u);
    // Nothing to read yet: would block, not an error.
    EXPECT_EQ(c.run(10, {}, {}, {{OUT, 64}}).reply.result, SSL_RESULT_WOULD_BLOCK);
}


// The WebSocket server of ws_server.py with the messages; its port, or 0.
struct WsServer {
    pid_t pid = -1;
    uint16_t port = 0;
    WsServer(const TempDir& dir, const std::vector<rwtest::Bytes>& messages) {
        rwtest::Bytes file;
        for (const rwtest::Bytes& m : messages) {
            // Each message is stored as a 32-bit length from le32 followed by its bytes, for the
            // script to serve.
            rwtest::le32(file, (uint32_t)m.size());
            rwtest::add(file, m);
        }
        write_file(dir / "messages.bin", std::string(file.begin(), file.end()));
        int pipefd[2];
        if (pipe2(pipefd, O_CLOEXEC) != 0) return;
        // The script gets the testca server certificate and key and the messages file, and its
        // first output line is read as its port.
        std::vector<std::string> args = {"/usr/bin/python3", CORVALE_SOURCE_DIR "/tests/runtime/services/ssl/ws_server.py",
                                         dir / "testca-server.pem", dir / "testca-server.key", dir / "messages.bin"};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // Standard input comes from /dev/null, and standard output goes to the pipe the port line
        // is read from.
        posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&fa, pipefd[1], STDOUT_FILENO);
        posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(pipefd[1]);
        std::string line;
        pollfd p = {pipefd[0], POLLIN, 0};
        // Up to 200 polls of 50 ms until a full line arrives; end of file or an error stops it
        // early.
        for (int i = 0; i < 200 && line.find('\n') == std::string::npos; i++) {
            if (poll(&p, 1, 50) <= 0) continue;
            char buf[32];
            ssize_t n = read(pipefd[0], buf, sizeof buf);
            if (n <= 0) break;
            line.append(buf, (size_t)n);
        }
        close(pipefd[0]);
        // atoi gives 0 when no number came, the failure the test checks for.
        port = (uint16_t)atoi(line.c_str());
    }
    ~WsServer() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

TEST_F(SslService, ACourseServersWebSocketStreamComesOutRewritten) {
    using namespace rwtest;
    trust("full", dir / "testca.pem");
    // A player list over three frames, one player without a country; a
    // name with a line break and a tag in a frame of its own.
    Bytes list = player_list({user_record("ABCDEF123", "Bob", "US"), user_record("QWERTY789", "\xd0\x9e\xd1\x96")});
    // The same three-way split as in the rewriter test; fragment numbers go 1, 2, then 0 on the
    // last part.
    size_t chunk = (list.size() + 2) / 3 + 2;
    std::vector<Bytes> messages;
    for (size_t i = 0; i < 3; i++) {
        Bytes part(list.begin() + (long)(i * chunk), list.begin() + (long)std::min(list.size(), (i + 1) * chunk));
        messages.push_back(game_message(i == 2 ? 0 : (uint8_t)(i + 1), part));
    }
    // A name with a line break and a #0 tag in a 16-byte field.
    messages.push_back(game_message(0, code_and_name("ABCDEF125", "Al\nex#0", 16)));
    WsServer server(dir, messages);
    ASSERT_NE(server.port, 0);
    Conn c;
    open(c, server.port, "course.test");
    ASSERT_EQ(c.run(8).reply.result, 0u);
    // A standard WebSocket upgrade request sent over the TLS connection.
    const std::string upgrade =
        "GET / HTTP/1.1\r\nHost: course.test\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    memcpy(guest(DATA), upgrade.data(), upgrade.size());
    ASSERT_EQ(c.run(11, {}, {{DATA, upgrade.size()}}).u32(0), upgrade.size());
    Bytes got;
    size_t head = std::string::npos;
    std::string log = stderr_of([&] {
        // Reads until an error, an empty read, or four whole frames after the 101 header, with at
        // most 200 reads.
        for (int i = 0; i < 200; i++) {
            Call r = c.run(10, {}, {}, {{OUT, 4096}});
            if (r.reply.result != 0 || r.u32(0) == 0) break;
            got.insert(got.end(), guest(OUT), guest(OUT) + r.u32(0));
            std::string text(got.begin(), got.end());
            head = text.find("\r\n\r\n");
            if (head != std::string::npos && frames_of(got, head + 4).size() >= 4) break;
        }
    });
    ASSERT_NE(head, std::string::npos) << log;
    EXPECT_EQ(std::string(got.begin(), got.begin() + 12), "HTTP/1.1 101");
    std::vector<Bytes> frames = frames_of(got, head + 4);
    ASSERT_EQ(frames.size(), 4u) << log;
    Bytes body = body_of({frames[0], frames[1], frames[2]});
    // The player without a country gained 3 bytes.
    ASSERT_EQ(body.size(), list.size() + 3);
    EXPECT_EQ(country_of(body, 0), "US");
    // The Cyrillic name with U+0456 came out as UA.
    EXPECT_EQ(country_of(body, 1), "UA");
    // The line break and #0 are gone, leaving Alex, 11 spaces of padding and the field's final
    // NUL.
    EXPECT_EQ(std::string(frames[3].begin() + 12 + frames[3][1] + 14, frames[3].end()), "Alex" + std::string(11, ' ') + '\0');
    // Each kind of rewrite logs its count on stderr.
    EXPECT_NE(log.find("[ssl] maker flags: 1 user record(s) in the server's answers were given a country\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("username(s) in the server's answer were cleaned"), std::string::npos) << log;
}


// A TCP relay between the game and a server that, once told, passes on only
// the first half of the server's next bytes and then closes both sides.
struct CuttingProxy {
    int listener = -1;
    uint16_t port = 0;
    std::atomic<bool> cut{false}, stop{false};
    std::thread thread;
    explicit CuttingProxy(uint16_t server_port) {
        // A loopback listener with backlog 1, whose port is stored in port.
        listener = loopback_socket(SOCK_STREAM, 1, &port);
        thread = std::thread([this, server_port] {
            pollfd l = {listener, POLLIN, 0};
            // Waits for the game's connection, checking stop every 50 ms.
            while (!stop && poll(&l, 1, 50) == 0) {}
            if (stop) return;
            // Takes a single connection and opens one to the server.
            int game = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in to = loopback_address(server_port);
            connect(server, (sockaddr*)&to, sizeof to);
            pollfd p[2] = {{game, POLLIN, 0}, {server, POLLIN, 0}};
            uint8_t buf[16384];
            while (!stop) {
                if (poll(p, 2, 50) <= 0) continue;
                // Bytes from the game go to the server unchanged.
                if (p[0].revents & (POLLIN | POLLHUP)) {
                    ssize_t n = recv(game, buf, sizeof buf, 0);
                    if (n <= 0) break;
                    send(server, buf, (size_t)n, MSG_NOSIGNAL);
                }
                if (p[1].revents & (POLLIN | POLLHUP)) {
                    ssize_t n = recv(server, buf, sizeof buf, 0);
                    if (n <= 0) break;
                    // Once cut is set, only half of the next chunk from the server is sent; the
                    // loop then ends and both sockets close, leaving the game a TLS record cut in
                    // the middle.
                    send(game, buf, cut ? (size_t)n / 2 : (size_t)n, MSG_NOSIGNAL);
                    if (cut) break;
                }
            }
            close(game);
            close(server);
        });
    }
    ~CuttingProxy() {
        // stop is set first so the thread's 50 ms polls see it before join.
        stop = true;
        thread.join();
        close(listener);
    }
};

TEST_F(SslService, APeerThatClosesMidRecordEndsTheStream) {
    trust("full", dir / "testca.pem");
    Server server(dir, "testca");
    CuttingProxy proxy(server.port);
    Conn c;
    open(c, proxy.port, "course.test");
    ASSERT_EQ(c.run(8).reply.result, 0u);
    memcpy(guest(DATA), "ping\n", 5);
    ASSERT_EQ(c.run(11, {}, {{DATA, 5}}).u32(0), 5u);
    ASSERT_TRUE(server.received("ping"));
    // The cut is set only after the handshake and the ping, so the next server record is the one
    // halved.
    proxy.cut = true;
    ASSERT_EQ(write(server.input, "a record that is cut in half\n", 29), 29);
    // A record cut short by the peer closing ends the stream: the read succeeds with 0 bytes
    // instead of failing.
    Call r = c.run(10, {}, {}, {{OUT, 64}});
    EXPECT_EQ(r.reply.result, 0u);
    EXPECT_EQ(r.u32(0), 0u);
    // Later reads stay at end of stream.
    EXPECT_EQ(c.run(10, {}, {}, {{OUT, 64}}).u32(0), 0u);
}


TEST_F(SslService, AWaitingReadEndsWhenTheGameClosesTheSocket) {
    trust("full", dir / "testca.pem");
    Server server(dir, "testca");
    Conn c;
    open(c, server.port, "course.test");
    ASSERT_EQ(c.run(8).reply.result, 0u);
    std::atomic<uint32_t> result{0};
    std::atomic<bool> done{false};
    std::atomic<pid_t> reader_tid{0};
    // The read (command 10) blocks in its own thread, since no data comes.
    std::thread reader([&] {
        reader_tid = gettid();
        result = c.run(10, {}, {}, {{OUT, 64}}).reply.result;
        done = true;
    });
    // Confirms the reader is asleep in the read before the socket is closed.
    EXPECT_TRUE(wait_thread_sleeps(reader_tid));
    EXPECT_FALSE(done.load());
    Call close_fd;
    // BSD command 26 closes the socket under the waiting read; setting fd to -1 keeps Conn's
    // destructor from closing it again.
    close_fd.run_u32(bsd_host_dispatch, 26, (uint32_t)c.fd);
    c.fd = -1;
    // Waits up to 2 s for the reader to finish.
    for (int i = 0; i < 100 && !done; i++) usleep(20000);
    EXPECT_TRUE(done.load());
    reader.join();
    // The woken read reports failure.
    EXPECT_EQ(result.load(), SSL_RESULT_FAILED);
}

}  // namespace
