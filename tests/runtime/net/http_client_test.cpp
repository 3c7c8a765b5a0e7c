#include "net/http_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <csignal>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "net/http_wire.h"
#include "platform/plat.h"
#include "runtime/net/raw_server.h"
#include "runtime/net/https_server.h"
#include "support/net_namespace.h"
#include "support/test_child.h"
#include "support/test_files.h"
#include "support/test_output.h"

namespace {

constexpr uint64_t kCap = 16 << 20;

std::string read_file_text(const std::string& path) {
    std::string s;
    return read_file(path, &s) ? s : "<none>";
}

TEST(HttpWire, Urls) {
    struct Case {
        const char* url;
        bool ok, https;
        const char *host, *port, *path;
    } cases[] = {
        {"https://host:8443/a?b", true, true, "host", "8443", "/a?b"},
        {"https://host:443", true, true, "host", "443", "/"},
        {"http://h", true, false, "h", "80", "/"},
        {"http://h?q=1", true, false, "h", "80", "?q=1"},
        {"http://h:1234567/x", true, false, "h", "1234567", "/x"},
        {"http://h:12345678/x", false, false, "", "", ""},
        {"http://h:/x", false, false, "", "", ""},
        {"http://h:8x/", false, false, "", "", ""},
        {"http:///x", false, false, "", "", ""},
        {"ftp://h/x", false, false, "", "", ""},
        {"https://h/a b", false, false, "", "", ""},
        {"https://h/a\r\nX: 1", false, false, "", "", ""},
        {"https://h/\x7f", false, false, "", "", ""},
    };
    for (const Case& c : cases) {
        HttpUrl u;
        ASSERT_EQ(http_parse_url(c.url, &u), c.ok) << c.url;
        if (!c.ok) continue;
        EXPECT_EQ(u.https, c.https) << c.url;
        EXPECT_STREQ(u.host, c.host);
        EXPECT_STREQ(u.port, c.port);
        EXPECT_STREQ(u.path, c.path);
    }
    std::string h255 = "http://" + std::string(255, 'a') + "/", h256 = "http://" + std::string(256, 'a') + "/";
    HttpUrl u;
    EXPECT_TRUE(http_parse_url(h255.c_str(), &u));
    EXPECT_FALSE(http_parse_url(h256.c_str(), &u));
}

TEST(HttpWire, DechunkAndHead) {
    struct Case {
        std::string in;
        int64_t result;
        std::string out;
    } cases[] = {
        {"4\r\nabcd\r\n5\r\nefghi\r\n0\r\n\r\n", 9, "abcdefghi"},
        {"4;ext=1\r\nabcd\r\nA\r\n0123456789\r\n0\r\n", 14, "abcd0123456789"},
        {"4\r\nabcd\r\n5\r\nefghi\r\n", -1, ""},
        {"4\r\nabc", -1, ""},
        {"4\r\nabcdXY0\r\n", -1, ""},
        {"\r\nabcd\r\n0\r\n", -1, ""},
        {"ffffffffffffffffff\r\nab\r\n0\r\n", -1, ""},
        {"7fffffffffffffff\r\nab\r\n0\r\n", -1, ""},
        {"0\r\n\r\n", 0, ""},
    };
    for (Case& c : cases) {
        std::string data = c.in;
        int64_t n = http_dechunk(data.data(), data.size());
        EXPECT_EQ(n, c.result) << c.in;
        if (n >= 0) {
            EXPECT_EQ(data.substr(0, (size_t)n), c.out);
        }
    }
    const char* head = "HTTP/1.1 200 OK\r\ncontent-length:   12\r\nX-A: b\r\n\r\nLocation: no\r\n";
    uint32_t status = 0;
    EXPECT_TRUE(http_parse_status(head, &status));
    EXPECT_EQ(status, 200u);
    const char* v = http_header_find(head, "Content-Length");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(strncmp(v, "12\r\n", 4), 0);
    EXPECT_EQ(http_header_find(head, "Location"), nullptr);  // after the head's end
    EXPECT_EQ(http_header_find(head, "X"), nullptr);
    for (const char* bad : {"HTTP/1.1 20 OK", "HTTP/x.1 200", "HTTP/1. 200", "HTTZ/1.1 200", ""})
        EXPECT_FALSE(http_parse_status(bad, &status)) << bad;
    uint64_t len = 0;
    EXPECT_TRUE(http_parse_length("9223372036854775807\r\n", &len));
    EXPECT_EQ(len, 9223372036854775807ull);
    for (const char* bad : {"9223372036854775808", "99999999999999999999999", "-1", "", "12a", "0x10"})
        EXPECT_FALSE(http_parse_length(bad, &len)) << bad;
    std::string big(kHttpHeadMax + 10, 'a');
    big.replace(kHttpHeadMax - 2, 4, "\r\n\r\n");
    EXPECT_EQ(http_head_end(big.data(), big.size()), 0u);  // ends past the limit
    big.replace(kHttpHeadMax - 4, 4, "\r\n\r\n");
    EXPECT_EQ(http_head_end(big.data(), big.size()), kHttpHeadMax);
}

TEST(HttpClient, AnswersFromARawServer) {
    std::string long_head = "HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'a') + "\r\n\r\nbody";
    std::string endless_interim;
    while (endless_interim.size() < 70000) endless_interim += "HTTP/1.1 100 Continue\r\n\r\n";
    endless_interim += "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    struct Case {
        std::string answer;
        uint32_t status;
        std::string body_or_error;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA", 200, "hello"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabc", 0, "truncated body"},
        {"HTTP/1.1 200 OK\r\n\r\nabc", 200, "abc"},
        {"HTTP/1.1 200 OK\r\ncontent-length:  3\r\n\r\nxyz", 200, "xyz"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n5;x=y\r\nefghi\r\n0\r\n\r\n", 200,
         "abcdefghi"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n", 0, "truncated chunked body"},
        {"HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone", 404, "gone"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", 0, "bad answer"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 1000000000\r\n\r\n", 0, "answer too large"},
        {"SSH-2.0-OpenSSH\r\n\r\n", 0, "bad answer"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n", 0, "no answer"},
        {"", 0, "no answer"},
        {long_head, 0, "bad answer"},
        // Interim answers are skipped, however many there are within a head's room.
        {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\nX: y\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
         200, "ok"},
        {endless_interim, 0, "bad answer"},
        // Lengths that disagree are no answer; the same one twice is.
        {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 5\r\n\r\nabcde", 0, "bad answer"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\ncontent-length: 3\r\n\r\nabc", 200, "abc"},
    };
    for (const Case& c : cases) {
        RawServer server(answer(c.answer));
        HttpResponse r;
        uint32_t status = http_request("GET", server.url("/a?b").c_str(), "Accept: */*\r\n", nullptr, 0, 5000, kCap, &r);
        EXPECT_EQ(status, c.status) << c.answer.substr(0, 60);
        EXPECT_EQ(r.status, c.status);
        if (c.status) {
            EXPECT_EQ(std::string(r.body ? r.body : "", r.body_len), c.body_or_error);
            EXPECT_STREQ(r.error, "");
            if (r.body) {
                EXPECT_EQ(r.body[r.body_len], 0);
            }
        } else {
            EXPECT_STREQ(r.error, c.body_or_error.c_str()) << c.answer.substr(0, 60);
            EXPECT_EQ(r.body, nullptr);
        }
        http_response_free(&r);
        EXPECT_EQ(r.body, nullptr);
        std::vector<std::string> seen = server.seen();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0], "GET /a?b HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port) +
                               "\r\nConnection: close\r\nUser-Agent: rovuzodure\r\nContent-Length: 0\r\n"
                               "Accept: */*\r\n\r\n");
    }
}

TEST(HttpClient, SlowDripEndlessBodyAndSilence) {
    // One byte at a time with pauses still makes one answer.
    RawServer drip([](int fd, int) {
        std::string a = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndrip";
        for (char c : a) {
            send_text(fd, std::string(1, c));
            usleep(500);
        }
    });
    HttpResponse r;
    EXPECT_EQ(http_request("GET", drip.url("/").c_str(), nullptr, nullptr, 0, 10000, kCap, &r), 200u);
    EXPECT_EQ(std::string(r.body, r.body_len), "drip");
    http_response_free(&r);

    // An endless body stops at the cap.
    RawServer endless([](int fd, int) {
        send_text(fd, "HTTP/1.1 200 OK\r\n\r\n");
        std::string piece(65536, 'x');
        for (int i = 0; i < 1000; i++)
            if (send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) <= 0) break;
    });
    EXPECT_EQ(http_request("GET", endless.url("/").c_str(), nullptr, nullptr, 0, 10000, 1 << 20, &r), 0u);
    EXPECT_STREQ(r.error, "answer too large");

    // A server that never answers ends the request at its time-out.
    RawServer silent([](int fd, int) {
        char c;
        pollfd p = {fd, POLLIN, 0};
        poll(&p, 1, 3000);  // until the client gives up and closes
        (void)recv(fd, &c, 1, 0);
    });
    uint64_t start = plat_now_ns();
    EXPECT_EQ(http_request("GET", silent.url("/").c_str(), nullptr, nullptr, 0, 200, kCap, &r), 0u);
    EXPECT_STREQ(r.error, "read timed out");
    EXPECT_LT(plat_now_ns() - start, 2500000000ull);
}

TEST(HttpClient, RefusesBadLinesWithoutConnecting) {
    RawServer server(answer("HTTP/1.1 200 OK\r\n\r\n"));
    HttpResponse r;
    for (const char* extra : {"X: a\r\nY: b", "X: a\nHost: evil\r\n", "X: a\r\n\r\nGET / HTTP/1.1\r\n", "X:\ta\r\n"})
        EXPECT_EQ(http_request("GET", server.url("/").c_str(), extra, nullptr, 0, 2000, kCap, &r), 0u) << extra;
    EXPECT_EQ(http_request("GET / HTTP/1.0\r\n", server.url("/").c_str(), nullptr, nullptr, 0, 2000, kCap, &r), 0u);
    EXPECT_STREQ(r.error, "bad request line");
    EXPECT_EQ(http_request("GET", "http://127.0.0.1/a\r\nX: y", nullptr, nullptr, 0, 2000, kCap, &r), 0u);
    EXPECT_EQ(strncmp(r.error, "bad url ", 8), 0);
    // A good request last: the server takes connections in the order they
    // came, so one opened by a refused request would be seen before it.
    EXPECT_EQ(http_request("GET", server.url("/last").c_str(), nullptr, nullptr, 0, 2000, kCap, &r), 200u) << r.error;
    std::vector<std::string> seen = server.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].rfind("GET /last ", 0), 0u) << seen[0];
    EXPECT_EQ(http_request("GET", "http://no-such-host.invalid/", nullptr, nullptr, 0, 2000, kCap, &r), 0u);
    EXPECT_STREQ(r.error, "cannot resolve no-such-host.invalid");
}

std::vector<std::pair<uint64_t, uint64_t>> g_progress;
void record_progress(uint64_t done, uint64_t total, uint64_t) { g_progress.push_back({done, total}); }

TEST(HttpClient, Downloads) {
    TempDir dir;
    std::string file = dir / "out.bin";
    std::string body(300000, 0);
    for (size_t i = 0; i < body.size(); i++) body[i] = (char)(i * 7);
    RawServer plain(answer("HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n" + body));
    HttpResponse r;
    g_progress.clear();
    EXPECT_EQ(http_download(plain.url("/f").c_str(), file.c_str(), nullptr, 5000, kCap, record_progress, 7, nullptr, &r), 200);
    EXPECT_EQ(read_file_text(file), body);
    EXPECT_FALSE(exists(file + ".part"));
    ASSERT_FALSE(g_progress.empty());
    EXPECT_EQ(g_progress.back().first, 300000u);
    EXPECT_EQ(g_progress.back().second, 300000u);
    unlink(file.c_str());

    struct Case {
        std::string answer;
        int result;
        const char* error;
        std::string content;  // "<none>" when no file may exist
    } cases[] = {
        {"HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nno", 404, "", "<none>"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", 0, "the download stopped early", "<none>"},
        {"HTTP/1.1 200 OK\r\n\r\nto the end", 200, "", "to the end"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", 200, "", "abcde"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", 0, "the download stopped early", "<none>"},
        {"HTTP/1.1 302 Found\r\n\r\n", 0, "redirect without a location", "<none>"},
        {"HTTP/1.1 302 Found\r\nLocation: ftp://x/\r\n\r\n", 0, "bad url ftp://x/", "<none>"},
        {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", 200, "", "abc"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 5\r\n\r\nabcde", 0, "bad answer", "<none>"},
    };
    for (const Case& c : cases) {
        RawServer server(answer(c.answer));
        EXPECT_EQ(http_download(server.url("/f").c_str(), file.c_str(), nullptr, 5000, kCap, nullptr, 0, nullptr, &r),
                  c.result)
            << c.answer;
        EXPECT_STREQ(r.error, c.error);
        EXPECT_EQ(read_file_text(file), c.content);
        EXPECT_FALSE(exists(file + ".part"));
        unlink(file.c_str());
    }
}

TEST(HttpClient, DownloadRedirects) {
    TempDir dir;
    std::string file = dir / "out.bin";
    HttpResponse r;
    // Always redirecting, with a relative Location: seven requests, then the end.
    RawServer loop([](int fd, int index) {
        send_text(fd, "HTTP/1.1 302 Found\r\nLocation: /hop" + std::to_string(index + 1) + "\r\n\r\n");
    });
    EXPECT_EQ(http_download(loop.url("/hop0").c_str(), file.c_str(), "X-Key: k\r\n", 5000, kCap, nullptr, 0, nullptr, &r), 0);
    EXPECT_STREQ(r.error, "too many redirects");
    std::vector<std::string> seen = loop.seen();
    ASSERT_EQ(seen.size(), 7u);
    for (int i = 0; i < 7; i++) {
        EXPECT_EQ(seen[i].rfind("GET /hop" + std::to_string(i) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                    std::to_string(loop.port) + "\r\n",
                                0),
                  0u)
            << seen[i];
        EXPECT_NE(seen[i].find("X-Key: k\r\n"), std::string::npos);  // the same host keeps them
    }
    EXPECT_FALSE(exists(file));

    // To another host: the file arrives, the extra lines stay behind.
    RawServer target(answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
    std::string to = target.url("/there");
    RawServer hop([to](int fd, int) { send_text(fd, "HTTP/1.1 301 Moved\r\nLocation: " + to + "\r\n\r\n"); });
    EXPECT_EQ(http_download(hop.url("/").c_str(), file.c_str(), "X-Key: k\r\n", 5000, kCap, nullptr, 0, nullptr, &r), 200);
    EXPECT_EQ(read_file_text(file), "ok");
    ASSERT_EQ(target.seen().size(), 1u);
    EXPECT_EQ(target.seen()[0].find("X-Key"), std::string::npos);

    // A Location with a blank or a control byte is refused before any request.
    RawServer dirty(answer("HTTP/1.1 302 Found\r\nLocation: /a b\r\n\r\n"));
    EXPECT_EQ(http_download(dirty.url("/").c_str(), file.c_str(), nullptr, 5000, kCap, nullptr, 0, nullptr, &r), 0);
    EXPECT_STREQ(r.error, "redirect refused");
    EXPECT_EQ(dirty.seen().size(), 1u);
}

// A file that stops growing (here the process's file size limit) fails the
// download, also when the failing write comes after later pieces arrived.
TEST(HttpClient, DownloadWriteFailure) {
    TempDir dir;
    std::string file = dir / "out.bin";
    std::string body(3 << 20, 'w');
    RawServer server(answer("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
    ForkedChild child = run_forked([&] {
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit = {1 << 20, 1 << 20};
        CHILD_CHECK(setrlimit(RLIMIT_FSIZE, &limit) == 0);
        HttpResponse r;
        CHILD_CHECK(http_download(server.url("/").c_str(), file.c_str(), nullptr, 5000, kCap, nullptr, 0, nullptr, &r) == 0);
        CHILD_CHECK(strcmp(r.error, "write failed (disk full?)") == 0);
        return 0;
    });
    EXPECT_EQ(child.code, 0) << child.out;
    EXPECT_FALSE(exists(file));
    EXPECT_FALSE(exists(file + ".part"));
}

std::atomic<int> g_cancel{0};
void cancel_after_first(uint64_t done, uint64_t, uint64_t) {
    if (done > 0) g_cancel = 1;
}

TEST(HttpClient, DownloadCancelAndStaleParts) {
    TempDir dir;
    std::string file = dir / "out.bin";
    HttpResponse r;
    RawServer endless([](int fd, int) {
        send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\nfirst");
        std::string piece(4096, 'x');
        for (int i = 0; i < 2000; i++) {
            if (send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) <= 0) break;
            usleep(1000);
        }
    });
    g_cancel = 0;
    EXPECT_EQ(http_download(endless.url("/").c_str(), file.c_str(), nullptr, 5000, 1ull << 30, cancel_after_first, 0, &g_cancel, &r),
              0);
    EXPECT_STREQ(r.error, "cancelled");
    EXPECT_FALSE(exists(file));
    EXPECT_FALSE(exists(file + ".part"));

    // A ".part" link left behind is replaced, never followed.
    std::string victim = dir / "victim";
    write_file(victim, "keep");
    ASSERT_EQ(symlink(victim.c_str(), (file + ".part").c_str()), 0);
    RawServer ok(answer("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nnew"));
    EXPECT_EQ(http_download(ok.url("/").c_str(), file.c_str(), nullptr, 5000, kCap, nullptr, 0, nullptr, &r), 200);
    EXPECT_EQ(read_file_text(file), "new");
    EXPECT_EQ(read_file_text(victim), "keep");
}

// True when a client connected to the server (accepted or still waiting).
bool touched(RawServer& server) {
    pollfd p = {server.listener, POLLIN, 0};
    return !server.seen().empty() || poll(&p, 1, 0) > 0;
}
// A chunked body's count as it arrives, a byte at a time and all at once:
// at every length the body bytes within it, framing and extensions left out,
// up to the size-0 line or a size line that is not one.
TEST(HttpWire, ChunkScanCountsTheBody) {
    using Parts = std::vector<std::pair<std::string, bool>>;  // (text, body)
    const Parts cases[] = {
        {{"4\r\n", false}, {"abcd", true}, {"\r\n5;ext=1\r\n", false}, {"efghi", true}, {"\r\n0\r\n\r\n", false}},
        {{"1;" + std::string(40, 'x') + "\r\n", false}, {"d", true}, {"\r\n1;" + std::string(40, 'y') + "\r\n", false},
         {"e", true}, {"\r\n0\r\n\r\n", false}},
        {{"10\r\n", false}, {std::string(16, 'z'), true}, {"\r\n0\r\n\r\n3\r\nabc\r\n", false}},
        {{"2\r\n", false}, {"ab", true}, {"\r\nzz\r\n3\r\nabc\r\n", false}},
    };
    for (const Parts& parts : cases) {
        std::string text, mask;
        for (const auto& [t, body] : parts) {
            text += t;
            mask += std::string(t.size(), body ? 'b' : '.');
        }
        HttpChunkScan whole;
        EXPECT_EQ(http_chunk_scan(&whole, text.data(), text.size()), (uint64_t)count_of(mask, "b")) << text;
        HttpChunkScan bytewise;
        uint64_t counted = 0;
        for (size_t n = 0; n <= text.size(); n++) {
            counted += http_chunk_scan(&bytewise, text.data(), n);
            EXPECT_EQ(counted, (uint64_t)count_of(mask.substr(0, n), "b")) << text << " at " << n;
        }
    }
}

// A body that drips: one byte every gap_ms, up to count bytes, then the
// end of the connection (or sooner, once the client has gone).
RawServer::Script dripping(const std::string& head, int count, int gap_ms) {
    return [head, count, gap_ms](int fd, int) {
        send_text(fd, head);
        for (int i = 0; i < count; i++) {
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, gap_ms) > 0) break;  // the client closed its end
            if (send(fd, "d", 1, MSG_NOSIGNAL) != 1) break;
        }
    };
}

// The head, then each piece gap_ms after the one before, then the tail (or
// less, once the client has gone).
RawServer::Script paced(const std::string& head, const std::vector<std::string>& pieces, int gap_ms,
                        const std::string& tail) {
    return [=](int fd, int) {
        send_text(fd, head);
        for (size_t i = 0; i < pieces.size(); i++) {
            pollfd p = {fd, POLLIN, 0};
            if (i > 0 && poll(&p, 1, gap_ms) > 0) return;  // the client closed its end
            if (send(fd, pieces[i].data(), pieces[i].size(), MSG_NOSIGNAL) != (ssize_t)pieces[i].size()) return;
        }
        send_text(fd, tail);
    };
}

// The time-out bounds each receive, not the whole request: a slow answer
// whose pieces each come well within it completes. An answer held in memory
// that drips on stops at its ceiling of three time-outs whatever its cap; a
// download's body that drips under the floor stops there ("too slow"), one
// that stops coming at the time-out; a download names its cap and stops
// past it. The floor counts the body, not its chunked framing: a body well
// over it that takes many spans completes, also in one chunk; one byte a
// chunk with long chunk extensions (2 KB/s on the wire, 45 bytes of body)
// is too slow.
TEST(HttpClient, TimeOutsCeilingAndCaps) {
    HttpResponse r;
    RawServer slow(dripping("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n", 6, 200));
    EXPECT_EQ(http_request("GET", slow.url("/").c_str(), nullptr, nullptr, 0, 1000, kCap, &r), 200u) << r.error;
    EXPECT_EQ(std::string(r.body ? r.body : "", r.body_len), std::string(6, 'd'));
    http_response_free(&r);

    // The ceiling with a 200 ms time-out is 0.6 s, also with a large cap; the
    // drip would go on for 12 s (1.8 s for the 30 bytes announced).
    for (uint64_t cap : {(uint64_t)40, kCap}) {
        for (const char* head : {"HTTP/1.1 200 OK\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 30\r\n\r\n"}) {
            RawServer drip(dripping(head, 200, 60));
            EXPECT_EQ(http_request("GET", drip.url("/").c_str(), nullptr, nullptr, 0, 200, cap, &r), 0u) << head << cap;
            EXPECT_STREQ(r.error, "read timed out") << head << cap;
            EXPECT_EQ(r.body, nullptr);
        }
    }

    TempDir dir;
    std::string file = dir / "out.bin";
    struct Case {
        const char* name;
        RawServer::Script script;
        uint64_t cap;
        int result;
        const char* error;
    } cases[] = {
        {"a dripping body without a length", dripping("HTTP/1.1 200 OK\r\n\r\n", 200, 60), 40, 0, "too slow"},
        {"a dripping body with a length", dripping("HTTP/1.1 200 OK\r\nContent-Length: 30\r\n\r\n", 200, 60), 40, 0,
         "too slow"},
        // Under the floor (409 bytes in each 0.4 s) far below its cap, each byte well within the time-out.
        {"a body dripping under the floor", dripping("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", 300, 40),
         kCap, 0, "too slow"},
        // 80 KB/s over 1.5 s, nearly 4 spans of the floor: in pieces, in one chunk paced the same.
        {"a body paced over many spans",
         paced("HTTP/1.1 200 OK\r\nContent-Length: 122880\r\n\r\n", std::vector<std::string>(30, std::string(4096, 'p')),
               50, ""),
         kCap, 200, ""},
        {"a chunked body paced over many spans",
         paced("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1e000\r\n",
               std::vector<std::string>(30, std::string(4096, 'p')), 50, "\r\n0\r\n\r\n"),
         kCap, 200, ""},
        {"one byte a chunk under long chunk extensions",
         paced("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
               std::vector<std::string>(100, "1;" + std::string(40, 'x') + "\r\nd\r\n"), 22, "0\r\n\r\n"),
         kCap, 0, "too slow"},
        // A head that drips on ends at its ceiling of four time-outs (the drip would go on for 12 s).
        {"a head that drips on", dripping("HTTP/1.1 200 OK\r\nX-Drip: ", 200, 60), kCap, 0, "read timed out"},
        {"a body that stops coming", [](int fd, int) {
             send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + std::string(3000, 'x'));
             pollfd p = {fd, POLLIN, 0};
             poll(&p, 1, 5000);  // silent until the client has gone
         },
         kCap, 0, "read timed out"},
        {"a length over the cap", answer("HTTP/1.1 200 OK\r\nContent-Length: 41\r\n\r\n" + std::string(41, 'x')), 40, 0,
         "answer too large"},
        {"a body without a length over the cap", answer("HTTP/1.1 200 OK\r\n\r\n" + std::string(100000, 'x')), 40, 0,
         "answer too large"},
        {"a body at the cap", answer("HTTP/1.1 200 OK\r\n\r\n" + std::string(40, 'x')), 40, 200, ""},
        {"a chunked body over the cap",
         answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n20\r\n" + std::string(32, 'x') + "\r\n10\r\n" +
                std::string(16, 'y') + "\r\n0\r\n\r\n"),
         40, 0, "answer too large"},
    };
    for (const Case& c : cases) {
        RawServer server(c.script);
        EXPECT_EQ(http_download(server.url("/").c_str(), file.c_str(), nullptr, 200, c.cap, nullptr, 0, nullptr, &r),
                  c.result)
            << c.name;
        EXPECT_STREQ(r.error, c.error) << c.name;
        EXPECT_EQ(exists(file), c.result == 200) << c.name;
        EXPECT_FALSE(exists(file + ".part")) << c.name;
        unlink(file.c_str());
    }
}

// A body of many TLS records arrives whole and in order, in memory and in a
// file (reads gather the records already received into one piece).
TEST(HttpClient, ManyRecordsOverTls) {
    TestCerts local("localhost");
    ASSERT_TRUE(local.ok);
    std::string body(100000, 0);
    for (size_t i = 0; i < body.size(); i++) body[i] = (char)('a' + (i * 7 + i / 251) % 26);
    HttpsServer server(local.dir / "server.pem", local.dir / "server.key", 200, body);
    ASSERT_NE(server.port, 0);
    setenv("RAVOVE_HTTPS_CA", (local.dir / "ca.pem").c_str(), 1);
    std::string url = "https://localhost:" + std::to_string(server.port) + "/";
    HttpResponse r;
    EXPECT_EQ(http_request("GET", url.c_str(), nullptr, nullptr, 0, 5000, kCap, &r), 200u) << r.error;
    EXPECT_EQ(std::string(r.body ? r.body : "", r.body_len), body);
    http_response_free(&r);
    TempDir dir;
    std::string file = dir / "out.bin";
    g_progress.clear();
    EXPECT_EQ(http_download(url.c_str(), file.c_str(), nullptr, 5000, kCap, record_progress, 0, nullptr, &r), 200)
        << r.error;
    EXPECT_EQ(read_file_text(file), body);
    ASSERT_FALSE(g_progress.empty());
    EXPECT_EQ(g_progress.back().first, body.size());
    unsetenv("RAVOVE_HTTPS_CA");
}

// The body of i % 251 that the fixture sends for "/?size=N".
std::string fixture_body(size_t size) {
    std::string body(size, 0);
    for (size_t i = 0; i < size; i++) body[i] = (char)(i % 251);
    return body;
}

// Downloads over TLS many receive buffers and file pieces long arrive whole
// and in order; every receive waits for the socket up to the time-out: a
// body that pauses for less goes on, one that stops coming ends with it.
// The floor counts the body after TLS: a body well over it that takes many
// spans completes; one byte a record at 45 bytes a second (1.3 KB/s on the
// wire) is too slow.
TEST(HttpClient, LongDownloadsOverTls) {
    TestCerts local("localhost");
    ASSERT_TRUE(local.ok);
    HttpsServer server(local.dir / "server.pem", local.dir / "server.key", 200);
    ASSERT_NE(server.port, 0);
    setenv("RAVOVE_HTTPS_CA", (local.dir / "ca.pem").c_str(), 1);
    TempDir dir;
    std::string file = dir / "out.bin";
    struct Case {
        size_t size;
        int hold;  // bytes announced over the body, the connection then held open
        int pause_ms;  // a pause halfway through the body
        int pieces, gap_ms;  // the body in this many records, each gap_ms after the one before
        int32_t timeout_ms;
        int result;
        const char* error;
    } cases[] = {
        {(3 << 20) + 777, 0, 0, 1, 0, 5000, 200, ""},
        {1 << 20, 0, 400, 1, 0, 5000, 200, ""},
        {1 << 20, 1000, 0, 1, 0, 300, 0, "read timed out"},
        // 80 KB/s over 1.5 s, nearly 4 spans of the floor.
        {122880, 0, 0, 30, 50, 200, 200, ""},
        {200, 0, 0, 200, 22, 200, 0, "too slow"},
    };
    for (const Case& c : cases) {
        std::string url = "https://localhost:" + std::to_string(server.port) + "/?size=" + std::to_string(c.size) +
                          "&hold=" + std::to_string(c.hold) + "&pause=" + std::to_string(c.pause_ms) +
                          "&pieces=" + std::to_string(c.pieces) + "&gap=" + std::to_string(c.gap_ms);
        uint64_t start = plat_now_ns();
        HttpResponse r;
        g_progress.clear();
        EXPECT_EQ(http_download(url.c_str(), file.c_str(), nullptr, c.timeout_ms, kCap, record_progress, 0, nullptr, &r),
                  c.result)
            << url;
        EXPECT_STREQ(r.error, c.error) << url;
        EXPECT_EQ(exists(file), c.result == 200) << url;
        EXPECT_FALSE(exists(file + ".part")) << url;
        if (c.result == 200) EXPECT_TRUE(read_file_text(file) == fixture_body(c.size)) << url;
        // A silent server is waited for, never given up on at once.
        if (c.hold) EXPECT_GE(plat_now_ns() - start, (uint64_t)c.timeout_ms * 1000000) << url;
        // All that came was taken; a body too slow is cut short.
        ASSERT_FALSE(g_progress.empty()) << url;
        if (c.result == 200 || c.hold) EXPECT_EQ(g_progress.back().first, c.size) << url;
        else EXPECT_LT(g_progress.back().first, c.size) << url;
        unlink(file.c_str());
    }
    unsetenv("RAVOVE_HTTPS_CA");
}

// TLS in a private network: "localhost" on loopback and "pub.test" on the
// public-looking 203.0.113.5, each with a certificate of its own test CA.
TEST(HttpClient, TrustAndRedirectsBetweenPeers) {
    TestCerts local("localhost"), pub("pub.test");
    ASSERT_TRUE(local.ok && pub.ok);
    TempDir dir;
    write_file(dir / "hosts", "127.0.0.1 localhost\n203.0.113.5 pub.test\n");
    struct Case {
        const char* name;
        int scenario;
        uint32_t status;
        const char* error;
        const char* log;
    } cases[] = {
        {"a loopback server the test CA signed", 0, 200, "", ""},
        {"a self-signed loopback server", 1, 0, "TLS: certificate not trusted", ""},
        {"the test CA is not for a public peer", 2, 0, "TLS: certificate not trusted",
         "[http] RAVOVE_HTTPS_CA is for local test servers only: ignored for this host\n"},
        {"a public peer redirecting to a private one", 3, 0, "redirect refused", ""},
        {"https redirecting to http", 4, 0, "redirect refused", ""},
    };
    for (const Case& c : cases) {
        ForkedChild child = run_forked([&] {
            if (!enter_net_namespace((dir / "hosts").c_str())) return 77;
            setenv("RAVOVE_HTTPS_NO_SYSTEM_ROOTS", "1", 1);
            HttpResponse r;
            uint32_t status = 0;
            if (c.scenario <= 1) {
                const char* cert = c.scenario == 0 ? "server" : "self";
                HttpsServer server(local.dir / (std::string(cert) + ".pem"), local.dir / (std::string(cert) + ".key"), 200);
                setenv("RAVOVE_HTTPS_CA", (local.dir / "ca.pem").c_str(), 1);
                status = http_request("GET", ("https://localhost:" + std::to_string(server.port) + "/").c_str(), nullptr,
                                      nullptr, 0, 5000, kCap, &r);
            } else if (c.scenario == 2) {
                HttpsServer server(pub.dir / "server.pem", pub.dir / "server.key", 200, "x", 443, "203.0.113.5");
                setenv("RAVOVE_HTTPS_CA", (pub.dir / "ca.pem").c_str(), 1);
                status = http_request("GET", "https://pub.test/", nullptr, nullptr, 0, 5000, kCap, &r);
            } else if (c.scenario == 4) {
                RawServer plain(answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nno"));
                HttpsServer server(local.dir / "server.pem", local.dir / "server.key", 302, plain.url("/plain"));
                setenv("RAVOVE_HTTPS_CA", (local.dir / "ca.pem").c_str(), 1);
                status = (uint32_t)http_download(("https://localhost:" + std::to_string(server.port) + "/").c_str(),
                                                 (dir / "out").c_str(), nullptr, 5000, kCap, nullptr, 0, nullptr, &r);
                if (touched(plain)) return 3;
            } else {
                RawServer inside(answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nno"));
                std::string to = inside.url("/secret");
                RawServer outside([to](int fd, int) { send_text(fd, "HTTP/1.1 302 Found\r\nLocation: " + to + "\r\n\r\n"); },
                                  kNamespacePublicPeer);
                status = (uint32_t)http_download(outside.url("/").c_str(), (dir / "out").c_str(), nullptr, 5000, kCap, nullptr, 0,
                                                 nullptr, &r);
                // Judged by the looked-up address, before any connection.
                if (touched(inside)) return 3;
            }
            fprintf(stderr, "status %u error \"%s\"\n", status, r.error);
            http_response_free(&r);
            return status == c.status && strcmp(r.error, c.error) == 0 ? 0 : 1;
        });
        if (child.code == 77) GTEST_SKIP() << "the system refuses namespaces";
        EXPECT_EQ(child.code, 0) << c.name << "\n" << child.out;
        EXPECT_NE(child.out.find(c.log), std::string::npos) << c.name << "\n" << child.out;
    }
}

// A name server that takes the question and never answers: the lookup ends
// with the request's time-out, not after the resolver's own retries (30 s
// each here); the child is stopped by an alarm when it does not.
TEST(HttpClient, LookupWithoutAnswerEndsWithTheTimeout) {
    TempDir dir;
    write_file(dir / "hosts", "127.0.0.1 localhost\n");
    write_file(dir / "resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n");
    ForkedChild child = run_forked([&] {
        if (!enter_net_namespace((dir / "hosts").c_str())) return 77;
        CHILD_CHECK(namespace_bind((dir / "resolv.conf").c_str(), "/etc/resolv.conf"));
        sockaddr_in at = {};
        at.sin_family = AF_INET;
        at.sin_port = htons(53);
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        CHILD_CHECK(udp >= 0 && bind(udp, (sockaddr*)&at, sizeof at) == 0);
        CHILD_CHECK(tcp >= 0 && bind(tcp, (sockaddr*)&at, sizeof at) == 0 && listen(tcp, 8) == 0);
        alarm(20);
        const struct {
            const char* name;
            bool download;
        } cases[] = {{"a request", false}, {"a download", true}};
        for (const auto& c : cases) {
            HttpResponse r;
            uint32_t status = c.download ? (uint32_t)http_download("http://nowhere.test/f", (dir / "f").c_str(), nullptr,
                                                                   300, kCap, nullptr, 0, nullptr, &r)
                                         : http_request("GET", "http://nowhere.test/", nullptr, nullptr, 0, 300, kCap, &r);
            fprintf(stderr, "%s: status %u error \"%s\"\n", c.name, status, r.error);
            http_response_free(&r);
            CHILD_CHECK(status == 0 && strcmp(r.error, "cannot resolve nowhere.test") == 0);
        }
        // The question did reach the stand-in.
        pollfd asked = {udp, POLLIN, 0};
        CHILD_CHECK(poll(&asked, 1, 0) == 1);
        return 0;
    });
    if (child.code == 77) GTEST_SKIP() << "the system refuses namespaces";
    EXPECT_EQ(child.code, 0) << child.out;
}

}  // namespace
