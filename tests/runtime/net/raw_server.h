// A raw HTTP server on loopback for the client's tests: it plays a script
// on each connection and keeps every request head it read.
#pragma once

#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

// A raw HTTP server on 127.0.0.1 (port picked by the system): it reads each
// request's head, keeps it, and plays the script on the connection.
struct RawServer {
    using Script = std::function<void(int fd, int index)>;
    int listener = -1;
    int port = 0;
    std::atomic<bool> stop{false};
    std::mutex lock;
    std::vector<std::string> requests;
    Script script;
    std::thread thread;

    std::string host = "127.0.0.1";
    explicit RawServer(Script s, uint32_t address = 0x7F000001) : script(std::move(s)) {
        char text[16];
        snprintf(text, sizeof text, "%u.%u.%u.%u", address >> 24, (address >> 16) & 255, (address >> 8) & 255,
                 address & 255);
        host = text;
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(address);
        socklen_t len = sizeof a;
        if (bind(listener, (sockaddr*)&a, sizeof a) != 0 || listen(listener, 16) != 0) return;
        getsockname(listener, (sockaddr*)&a, &len);
        port = ntohs(a.sin_port);
        thread = std::thread([this] { run(); });
    }
    ~RawServer() {
        stop = true;
        if (thread.joinable()) thread.join();
        close(listener);
    }
    void run() {
        for (int index = 0; !stop; index++) {
            pollfd p = {listener, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) {
                index--;
                continue;
            }
            int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::string head;
            char c;
            // The request head, bounded; requests from the client carry no body.
            while (head.size() < 65536 && head.find("\r\n\r\n") == std::string::npos) {
                pollfd q = {fd, POLLIN, 0};
                if (poll(&q, 1, 5000) <= 0 || recv(fd, &c, 1, 0) != 1) break;
                head += c;
            }
            {
                std::lock_guard<std::mutex> hold(lock);
                requests.push_back(head);
            }
            script(fd, index);
            close(fd);
        }
    }
    std::string url(const std::string& path) const { return "http://" + host + ":" + std::to_string(port) + path; }
    std::vector<std::string> seen() {
        std::lock_guard<std::mutex> hold(lock);
        return requests;
    }
};

inline void send_text(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += (size_t)n;
    }
}

inline RawServer::Script answer(const std::string& text) {
    return [text](int fd, int) { send_text(fd, text); };
}

