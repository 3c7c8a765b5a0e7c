// The fixture course server (course_fixture.py) for the course-search and
// played-list tests: started on port 443 of a private network where
// "localhost" is the course server, with a control file the test rewrites
// and a log of every request's path.
#pragma once

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "online/search_records.h"
#include "online/tarvo_account.h"
#include "online/tarvo_config.h"
#include "platform/plat.h"
#include "runtime/net/https_server.h"
#include "runtime/online/tarvo_account_fixture.h"
#include "support/net_namespace.h"
#include "support/test_child.h"
#include "support/test_files.h"

struct CourseServer : PyServer {
    TempDir dir;
    std::string control_path = dir / "control.json", log_path = dir / "requests.log";

    CourseServer(const TestCerts& certs, const std::string& knobs, int want_port = 443) {
        control(knobs);
        start({std::string(CORVALE_SOURCE_DIR) + "/tests/runtime/online/course_fixture.py", certs.dir / "server.pem",
               certs.dir / "server.key", std::to_string(want_port), control_path});
    }
    ~CourseServer() { stop(); }  // before its folder goes
    // Replaces the knobs whole (a JSON object's members, without braces).
    void control(const std::string& members) {
        std::string tmp = dir / "control.tmp";
        write_file(tmp, "{\"log\": \"" + log_path + "\"" + (members.empty() ? "" : ", ") + members + "}");
        rename(tmp.c_str(), control_path.c_str());
    }
    // The paths asked for so far, in order.
    std::vector<std::string> requests() const {
        std::vector<std::string> out;
        std::string all = read_file(log_path);
        for (size_t at = 0, end; (end = all.find('\n', at)) != std::string::npos; at = end + 1)
            out.push_back(all.substr(at, end - at));
        return out;
    }
    // How many requests start with prefix.
    size_t count(const std::string& prefix) const {
        auto r = requests();
        return (size_t)std::count_if(r.begin(), r.end(), [&](const std::string& s) { return s.rfind(prefix, 0) == 0; });
    }
};

// The fixture's course number n as the cache should hold it; false for a
// course the list skips (deleted, or a bad id).
inline bool fixture_course(uint32_t n, SearchCourse* c) {
    if (n % 17 == 16 || n % 23 == 22) return false;
    *c = {};
    const char* abc = "0123456789BCDFGHJKLMNPQRSTVWXY";
    char s[10];
    uint32_t v = n;
    for (int i = 8; i >= 0; i--, v /= 30) s[i] = abc[v % 30];
    snprintf(c->id, sizeof c->id, "%.3s-%.3s-%.3s", s, s + 3, s + 6);
    c->style = n % 31 == 30 ? 255 : (uint8_t)(n % 5);
    c->theme = n % 29 == 28 ? 255 : (uint8_t)(n % 10);
    c->tag1 = (uint8_t)(n % 16);
    c->tag2 = (uint8_t)(n * 3 % 16);
    c->has_condition = n % 4 != 0;
    c->clears = n % 3 == 0 ? 0 : n;
    c->tries = 2 * n + 1;
    c->upload_time = 100000 + n;
    if (n % 37 == 36) {
        c->tag1 = 255;
        c->tag2 = 0;
        c->clears = 0;
        c->tries = 4294967295u;
        c->upload_time = 0;
    }
    return true;
}

inline const char* kPlayerCode = "K7P-2QX-9ZZ";

// The children of with_course_server enter their private networks while this
// program runs threads (ThreadSanitizer's own in every forked child): the
// program takes what that needs at its start.
inline const bool g_course_server_namespaces = (net_namespace_prepare(), true);

// Runs body(server) in a forked child inside a private network with the
// fixture course server on localhost:443 (trusted through RAVOVE_HTTPS_CA),
// the course server switched on for "localhost" in a temporary current
// folder, and the player's maker code known unless code is empty.
template <class Body>
void with_course_server(const TestCerts& certs, const std::string& knobs, Body body, const char* code = kPlayerCode) {
    TempDir home;  // removed here once the child and every thread it ran are gone
    ForkedChild child = run_forked([&] {
        if (!enter_net_namespace()) return 77;
        CourseServer server(certs, knobs);
        if (server.port != 443) return 2;
        setenv("RAVOVE_HTTPS_CA", (certs.dir / "ca.pem").c_str(), 1);
        setenv("RAVOVE_HTTPS_NO_SYSTEM_ROOTS", "1", 1);
        Account account("localhost", kTestToken, home.path.c_str());
        if (code[0]) {
            std::lock_guard<std::mutex> hold(tarvo_account_lock());
            tarvo_maker_learn(code);
        }
        return body(server) ? 0 : 1;
    });
    if (child.code == 77) GTEST_SKIP() << "the system refuses namespaces";
    EXPECT_EQ(child.code, 0) << child.out;
}

// Polls cond every 20 ms for up to seconds; whether it came true.
template <class Cond>
bool wait_for(Cond cond, double seconds = 20) {
    uint64_t deadline = plat_now_ns() + (uint64_t)(seconds * 1e9);
    while (!cond()) {
        if (plat_now_ns() > deadline) return false;
        usleep(20000);
    }
    return true;
}
