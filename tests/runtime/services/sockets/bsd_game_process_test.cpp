// The fixture game's own TCP connection through the socket service, in the
// runtime program booted headless: an echo server of the test on loopback
// answers it; then the game waits in a receive with its core given away,
// until a reboot ends the wait and closes the socket it left open.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/loopback.h"
#include "support/runtime_run.h"
#include "support/test_files.h"
#include "support/test_output.h"

namespace {

constexpr uint8_t kNetPriority = 50;  // FIXTURE_NET_PRIORITY of the fixture game

// A TCP echo server on 127.0.0.1 that answers every connection until stopped
// (polling in 50 ms steps); it keeps the connections open after echoing.
struct EchoServer {
    int listener = -1;
    uint16_t port = 0;
    std::atomic<bool> stop{false};
    std::atomic<int> connections{0};
    std::thread thread;
    EchoServer() {
        listener = loopback_socket(SOCK_STREAM, 4, &port);
        thread = std::thread([this] {
            std::vector<pollfd> fds = {{listener, POLLIN, 0}};
            while (!stop) {
                if (poll(fds.data(), fds.size(), 50) <= 0) continue;
                for (size_t i = 0; i < fds.size(); i++) {
                    if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
                    if (i == 0) {
                        fds.push_back({accept4(listener, nullptr, nullptr, SOCK_CLOEXEC), POLLIN, 0});
                        connections++;
                        continue;
                    }
                    char buf[256];
                    ssize_t n = recv(fds[i].fd, buf, sizeof buf, 0);
                    if (n > 0) {
                        send(fds[i].fd, buf, (size_t)n, MSG_NOSIGNAL);
                    } else {
                        fds[i].events = 0;  // the game closed it; keep the slot
                    }
                }
            }
            for (size_t i = 1; i < fds.size(); i++) close(fds[i].fd);
        });
    }
    ~EchoServer() {
        stop = true;
        thread.join();
        close(listener);
    }
};

bool second_boot_echoed(const std::string& log) { return count_of(log, "[guest] net echo=") >= 2; }

TEST(BsdGameProcess, TheGameTalksToAnEchoServerAndAWaitEndsAtTheReboot) {
    EchoServer server;
    std::string root = make_root();
    make_game(root, kNetPriority);
    // The game reads the server's port from its save data.
    std::string folder = root + "/data/save/save_0";
    mkdir((root + "/data/save").c_str(), 0755);
    mkdir(folder.c_str(), 0755);
    uint64_t port = server.port;
    write_file(folder + "/port", std::string((const char*)&port, 8));
    RuntimeRun r = run_runtime(root, {root + "/game"}, {"QUINTREL_REBOOT_AT=90:boot"}, second_boot_echoed);
    std::string log = r.log();
    ASSERT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGKILL) << "status " << r.status << "\n" << log;
    expect_in_order(log,
                    {
                        "main thread: prio 50, stack 0x40000\n",
                        "[bsd] connect 0 (TCP) to 127.0.0.1:" + std::to_string(port) + ": connected\n",
                        "[guest] net echo=ping through bsd:u\n",
                        // The main thread waits in its receive; the second one, on the same core, runs.
                        "[guest] net: second thread ran while the first waits\n",
                        "[reboot] requested (boot)\n",
                        "[bsd] 1 socket the game left open closed at the reboot\n",
                        "[reboot] game torn down in ",
                        "main thread: prio 50, stack 0x40000\n",
                        "[bsd] connect 0 (TCP) to 127.0.0.1:" + std::to_string(port) + ": connected\n",
                        "[guest] net echo=ping through bsd:u\n",
                    },
                    "net");
    EXPECT_EQ(log.find("starting the program again"), std::string::npos) << log;
    EXPECT_EQ(log.find("FATAL"), std::string::npos) << log;
    EXPECT_EQ(server.connections.load(), 2);
    remove_root(root);
}

}  // namespace
