/*
 * Tests the nifm handlers by calling them directly through svctest's Call. The static services
 * open the general service, whose command 4 opens a request holding two events. The general
 * service and the request are checked twice, first online and then after go_offline makes online
 * use unavailable, because several commands change their answers. Every row of check_rows compares
 * the result code, the reply bytes and the stderr log at once.
 */
#include "services/nifm_service.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "menu/notice.h"
#include "net/netcfg.h"
#include "support/guest_memory.h"
#include "support/loopback.h"
#include "support/service_call.h"
#include "support/test_child.h"

using namespace svctest;

namespace {

// One scratch guest address serves as the out buffer of every call in this file.
constexpr uint64_t OUT = SCRATCH;

// Makes online use unavailable: the course server is a loopback port nothing
// listens on, and the probe has found it silent.
void go_offline() {
    std::string host = "localhost:" + std::to_string(loopback_free_port(SOCK_STREAM));
    stderr_of([&] {
        net_set_server_host(host.c_str(), nullptr);
        // Probes every 20 ms, at most 500 times (about 10 s), and stops as soon as
        // net_probe_server returns 0; stderr_of keeps the probe's log out of the test output.
        for (int i = 0; i < 500 && net_probe_server() != 0; i++) usleep(20000);
    });
    // A fatal assertion here returns only from go_offline, so a caller keeps running even when the
    // switch failed.
    ASSERT_FALSE(net_online_available());
}

class Nifm : public testing::Test {
protected:
    void SetUp() override {
        reserve_guest();
        // Clears the pretend flag so that a value left by an earlier test cannot make offline
        // checks pass.
        unsetenv("RAVOVE_PRETEND_ONLINE");
        stderr_of([] { net_reset(); });
    }
    void TearDown() override { stderr_of([] { net_set_server_host(nullptr, nullptr); }); }
};

struct Row {
    uint32_t command;
    uint32_t result;
    std::vector<uint8_t> data;
    const char* log;  // or null for none
};

void check_rows(IpcHandler handler, ServiceObject* self, const std::vector<Row>& rows, const char* mode) {
    for (const Row& r : rows) {
        Call c;
        c.self = self;
        // The 0xEE fill means bytes a handler did not write never look like the zeros a row might
        // expect.
        memset(guest(OUT), 0xEE, 64);
        c.out_buffer(OUT, 8);
        std::string log = stderr_of([&] { c.run(handler, r.command); });
        SCOPED_TRACE(std::string(mode) + " cmd " + std::to_string(r.command));
        EXPECT_EQ(c.reply.result, r.result);
        // Stops the loop on a size mismatch, before the next check reads r.data.size() bytes of
        // the reply.
        ASSERT_EQ(c.reply.data_size, r.data.size());
        EXPECT_EQ(std::vector<uint8_t>(c.reply.data, c.reply.data + r.data.size()), r.data);
        // A null log in a row means the command must print nothing at all.
        EXPECT_EQ(log, r.log ? r.log : "");
    }
}

ServiceObject* general_service() {
    Call c;
    c.run(ipc_service_nifm_u, 5);
    return c.object();
}

TEST_F(Nifm, StaticServicesOpenTheGeneralService) {
    for (IpcHandler h : {ipc_service_nifm_u, ipc_service_nifm_s, ipc_service_nifm_a}) {
        for (uint32_t cmd : {4u, 5u}) {
            Call c;
            c.run(h, cmd);
            ASSERT_NE(c.object(), nullptr);
            EXPECT_STREQ(c.object()->name, "nifm:IGeneralService");
        }
        // Command 2 of each static service answers 16 zero bytes and logs one line.
        check_rows(h, nullptr, {{2, 0, std::vector<uint8_t>(16, 0), "[nifm] IStaticService cmd 2 (ok)\n"}}, "static");
    }
}

TEST_F(Nifm, GeneralServiceOnlineAndOffline) {
    std::vector<uint8_t> z16(16, 0), z22(22, 0);
    ServiceObject* g = general_service();
    ASSERT_NE(g, nullptr);
    std::vector<Row> online = {
        {1, 0, {}, nullptr},          {5, 0, {}, nullptr},        {12, 0, {0x7F, 0, 0, 1}, nullptr},
        {15, 0, z22, nullptr},        {18, 0, {2, 3, 4}, nullptr}, {21, 0, {1}, nullptr},
        {22, 0, {1}, nullptr},        {9, 0, z16, "[nifm] IGeneralService cmd 9 (ok)\n"},
    };
    check_rows(nifm_general_service, g, online, "online");
    Call c;
    memset(guest(OUT), 0xEE, 16);
    c.out_buffer(OUT, 8);
    c.run(nifm_general_service, 1);
    // Command 1 writes exactly 4 zero bytes into the out buffer: the 0xEE after them shows where
    // the write stops, and command 5 writes 8.
    EXPECT_EQ(std::vector<uint8_t>(guest(OUT), guest(OUT) + 5), std::vector<uint8_t>({0, 0, 0, 0, 0xEE}));
    c.run(nifm_general_service, 5);
    EXPECT_EQ(std::vector<uint8_t>(guest(OUT), guest(OUT) + 9), std::vector<uint8_t>({0, 0, 0, 0, 0, 0, 0, 0, 0xEE}));

    go_offline();
    // Offline, commands 5, 12, 15 and 18 fail with NIFM_RESULT_NO_CONNECTION and reply with no
    // data, command 21 is unchanged, and command 22 answers 16 zero bytes instead of the single
    // byte 1.
    std::vector<Row> offline = {
        {1, 0, {}, nullptr},
        {5, NIFM_RESULT_NO_CONNECTION, {}, nullptr},
        {12, NIFM_RESULT_NO_CONNECTION, {}, nullptr},
        {15, NIFM_RESULT_NO_CONNECTION, {}, nullptr},
        {18, NIFM_RESULT_NO_CONNECTION, {}, nullptr},
        {21, 0, {1}, nullptr},
        {22, 0, z16, "[nifm] IGeneralService cmd 22 (ok)\n"},
    };
    check_rows(nifm_general_service, g, offline, "offline");
    // With the pretend flag set, command 12 answers the loopback address again even though the
    // probe found the server silent.
    setenv("RAVOVE_PRETEND_ONLINE", "1", 1);
    check_rows(nifm_general_service, g, {{12, 0, {0x7F, 0, 0, 1}, nullptr}}, "pretend");
    unsetenv("RAVOVE_PRETEND_ONLINE");
}

TEST_F(Nifm, RequestsAndTheirEvents) {
    Call open;
    open.run(nifm_general_service, 4);
    ServiceObject* r = open.object();
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->name, "nifm:IRequest");
    check_rows(nifm_request, r,
               {{0, 0, {3, 0, 0, 0}, nullptr}, {1, 0, {}, nullptr}, {3, 0, {}, nullptr}, {11, 0, {}, nullptr},
                {21, 0, {}, nullptr}, {9, 0, {}, nullptr}},
               "online");

    // The two events are made once and signalled by a submit.
    Call c;
    c.self = r;
    c.run(nifm_request, 2);
    ASSERT_EQ(c.reply.copy_count, 2);
    KernelHandle a = c.reply.copy_handles[0], b = c.reply.copy_handles[1];
    EXPECT_NE(a, b);
    // A second command 2 returns the same two handles, so the events are not made again.
    c.run(nifm_request, 2);
    EXPECT_EQ(c.reply.copy_handles[0], a);
    EXPECT_EQ(c.reply.copy_handles[1], b);
    Guest game;
    EXPECT_NE(game.poll(a), 0u);
    c.run(nifm_request, 4);
    EXPECT_EQ(game.poll(a), 0u);
    EXPECT_EQ(game.poll(b), 0u);

    go_offline();
    // Offline, command 0 answers 1 instead of 3, and command 21 is refused.
    check_rows(nifm_request, r,
               {{0, 0, {1, 0, 0, 0}, nullptr}, {21, NIFM_RESULT_REQUEST_REFUSED, {}, nullptr},
                {9, 0, std::vector<uint8_t>(16, 0), "[nifm] IRequest cmd 9 (ok)\n"}},
               "offline");
}

// A submit while offline shows the notice, at most once per 20 s (in a fresh
// process, so that no earlier notice counts).
TEST_F(Nifm, AnOfflineSubmitShowsTheNoticeOnce) {
    // The exit code of the child tells which check failed: 10 means no notice is shown, 11 means
    // the notice has the wrong text, and 12 means the log does not hold exactly one notice line
    // for the two submits.
    ForkedChild child = run_forked([] {
        go_offline();
        Call open;
        open.run(nifm_general_service, 4);
        Call c;
        c.self = open.object();
        std::string log = stderr_of([&] {
            c.run(nifm_request, 4);
            c.run(nifm_request, 4);
        });
        char shown[600] = {};
        if (!notice_current(shown, sizeof shown)) return 10;
        if (std::string(shown).find("The course server cannot be reached") != 0) return 11;
        return count_of(log, "[online] notice: The course server cannot be reached") == 1 ? 0 : 12;
    });
    EXPECT_EQ(child.code, 0) << child.out;
}

}  // namespace
