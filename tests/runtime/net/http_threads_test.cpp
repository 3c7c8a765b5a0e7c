// The client on eight threads at once (also run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "net/http_client.h"
#include "runtime/net/https_server.h"
#include "runtime/net/raw_server.h"
#include "support/test_files.h"

namespace {

// Eighty GET requests over eight threads against one raw server. This checks that concurrent calls
// neither lose nor mix up responses.
TEST(HttpClient, EightThreadsAtOnce) {
    // Each connection gets a body carrying its index, so bodies differ between requests.
    RawServer server([](int fd, int index) {
        std::string body = "answer " + std::to_string(index);
        send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    });
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < 10; i++) {
                HttpResponse r;
                // Only the prefix is checked because which index a given thread receives is
                // unordered.
                if (http_request("GET", server.url("/").c_str(), nullptr, nullptr, 0, 10000, 16 << 20, &r) == 200 && r.body &&
                    strncmp(r.body, "answer ", 7) == 0)
                    good++;
                // The response is freed after every attempt, including failed ones.
                http_response_free(&r);
            }
        });
    for (auto& t : threads) t.join();
    // 8 threads * 10 requests = 80. Every request must succeed and be seen once by the server.
    EXPECT_EQ(good.load(), 80);
    EXPECT_EQ(server.seen().size(), 80u);
}

// Downloads of bodies more file pieces long than the writer holds, four at
// once: each file is whole and in order.
TEST(HttpClient, LongDownloadsAtOnce) {
    // Body k starts with the byte k: the file names its body.
    std::vector<std::string> bodies(4, std::string((1 << 20) + 12345, 0));
    // At i = 0 the byte equals k, so a file's first byte tells which body it holds. Each body is
    // 1060921 bytes, longer than 1 MiB.
    for (int k = 0; k < 4; k++)
        for (size_t i = 0; i < bodies[k].size(); i++) bodies[k][i] = (char)(i * 131 + i / 4093 + k);
    RawServer server([&](int fd, int index) {
        // Connection indexes 0 to 3 map to the four bodies, so each of the four downloads should
        // receive a different one.
        const std::string& body = bodies[index % 4];
        send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    });
    TempDir dir;
    std::string errors[4];
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&, t] {
            HttpResponse r;
            // Each thread writes its own file named by its thread number.
            if (http_download(server.url("/").c_str(), (dir / std::to_string(t)).c_str(), nullptr, 10000, 16 << 20,
                              nullptr, 0, nullptr, &r) != 200)
                errors[t] = r.error;
        });
    for (auto& t : threads) t.join();
    bool seen[4] = {};
    for (int t = 0; t < 4; t++) {
        EXPECT_EQ(errors[t], "");
        std::string content;
        ASSERT_TRUE(read_file(dir / std::to_string(t), &content)) << t;
        ASSERT_FALSE(content.empty()) << t;
        // The first byte picks the expected body, because the server's connection order need not
        // match the thread order.
        int k = (unsigned char)content[0];
        ASSERT_LT(k, 4) << t;
        EXPECT_TRUE(content == bodies[k]) << t;
        seen[k] = true;
    }
    // All four bodies must have arrived, which shows no two downloads shared a connection's
    // answer.
    EXPECT_TRUE(seen[0] && seen[1] && seen[2] && seen[3]);
}

// TLS downloads on two threads at once, each with its receiving and file
// writing threads: both files whole.
TEST(HttpClient, TlsDownloadsAtOnce) {
    // The certificates are issued for localhost, the host name used in the URL below.
    TestCerts local("localhost");
    ASSERT_TRUE(local.ok);
    HttpsServer server(local.dir / "server.pem", local.dir / "server.key", 200);
    // A port of 0 means the fixture never printed its port line.
    ASSERT_NE(server.port, 0);
    // Points the client at the test CA. It is set before any thread starts because the environment
    // is shared by the whole process.
    setenv("RAVOVE_HTTPS_CA", (local.dir / "ca.pem").c_str(), 1);
    constexpr size_t kSize = (2 << 20) + 4321;
    // kSize is 2101473 bytes, passed to the fixture as the size parameter.
    std::string url = "https://localhost:" + std::to_string(server.port) + "/?size=" + std::to_string(kSize);
    TempDir dir;
    std::string errors[2];
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; t++)
        threads.emplace_back([&, t] {
            HttpResponse r;
            if (http_download(url.c_str(), (dir / std::to_string(t)).c_str(), nullptr, 10000, 16 << 20, nullptr, 0,
                              nullptr, &r) != 200)
                errors[t] = r.error;
        });
    for (auto& t : threads) t.join();
    // Removed after the joins so later tests do not trust the test CA.
    unsetenv("RAVOVE_HTTPS_CA");
    std::string expected(kSize, 0);
    // The test expects the fixture to send bytes i % 251 up to the requested size.
    for (size_t i = 0; i < kSize; i++) expected[i] = (char)(i % 251);
    for (int t = 0; t < 2; t++) {
        EXPECT_EQ(errors[t], "");
        std::string content;
        EXPECT_TRUE(read_file(dir / std::to_string(t), &content) && content == expected) << t;
    }
}

}  // namespace
