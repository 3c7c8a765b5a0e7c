// What the network tests share: a test CA with a server certificate for one
// DNS name (and a self-signed one nobody trusts), made by openssl, and the
// HTTPS fixture server (https_fixture.py) as a child process.
#pragma once

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/plat.h"
#include "platform/plat_names.h"
#include "support/test_child.h"
#include "support/test_files.h"

struct TestCerts {
    TempDir dir;
    bool ok = false;
    explicit TestCerts(const std::string& name = "localhost") {
        std::string ext = dir / "ext.cnf";
        write_file(ext, "subjectAltName=DNS:" + name + "\n");
        const std::vector<std::vector<std::string>> steps = {
            {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", dir / "ca.key", "-out", dir / "ca.pem", "-days", "2", "-subj", "/CN=corvale test CA"},
            {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             dir / "server.key", "-out", dir / "server.csr", "-subj", "/CN=" + name},
            {"openssl", "x509", "-req", "-in", dir / "server.csr", "-CA", dir / "ca.pem", "-CAkey", dir / "ca.key",
             "-CAcreateserial", "-out", dir / "server.pem", "-days", "2", "-extfile", ext},
            {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", dir / "self.key", "-out", dir / "self.pem", "-days", "2", "-subj", "/CN=" + name,
             "-addext", "subjectAltName=DNS:" + name},
        };
        for (const auto& s : steps)
            if (run_program(s).status != 0) return;
        ok = true;
    }
};

// A Python fixture server as a child process: its standard input stays open
// (the server ends when it closes) and the first line it prints is its port.
struct PyServer {
    pid_t pid = -1;
    int in = -1;
    int port = 0;
    // Starts Debian's python3 with args (the script first): a python3 found on
    // PATH may be a version manager's shell wrapper that spends seconds before
    // the interpreter starts. port stays 0 when no port line came within 20 s.
    void start(const std::vector<std::string>& args) {
        int to_child[2], from_child[2];
        if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) return;
        std::vector<char*> argv;
        argv.push_back((char*)PLAT_PYTHON);
        for (const std::string& a : args) argv.push_back((char*)a.c_str());
        argv.push_back(nullptr);
        pid = fork();
        if (pid == 0) {
            dup2(to_child[0], 0);
            dup2(from_child[1], 1);
            execv(PLAT_PYTHON, argv.data());
            _exit(127);
        }
        close(to_child[0]);
        close(from_child[1]);
        in = to_child[1];
        std::string line;
        uint64_t deadline = plat_now_ns() + 20000000000ull;
        while (line.find('\n') == std::string::npos && plat_now_ns() < deadline) {
            pollfd p = {from_child[0], POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[64];
            ssize_t n = read(from_child[0], buf, sizeof buf);
            if (n <= 0) break;
            line.append(buf, (size_t)n);
        }
        close(from_child[0]);
        port = atoi(line.c_str());
    }
    // Ends the server (also at destruction); a holder whose members the
    // server writes into stops it in its own destructor first.
    void stop() {
        if (in >= 0) close(in);
        in = -1;
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
    ~PyServer() { stop(); }
};

// The HTTPS fixture server answering every request with one status and body,
// on the given port (0: one the system picks) of address.
struct HttpsServer : PyServer {
    HttpsServer(const std::string& cert, const std::string& key, int status, const std::string& body = "fixture\n",
                int want_port = 0, const std::string& address = "127.0.0.1") {
        start({std::string(CORVALE_SOURCE_DIR) + "/tests/runtime/net/https_fixture.py", cert, key,
               std::to_string(status), body, std::to_string(want_port), address});
    }
};
