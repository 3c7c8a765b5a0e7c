// The client on eight threads at once (also run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "net/http_client.h"
#include "runtime/net/raw_server.h"

namespace {

TEST(HttpClient, EightThreadsAtOnce) {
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
                if (http_request("GET", server.url("/").c_str(), nullptr, nullptr, 0, 10000, 16 << 20, &r) == 200 && r.body &&
                    strncmp(r.body, "answer ", 7) == 0)
                    good++;
                http_response_free(&r);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), 80);
    EXPECT_EQ(server.seen().size(), 80u);
}

}  // namespace
