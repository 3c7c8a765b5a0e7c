/*
 * Tests the network settings: name resolution and its cache, kept server addresses, the
 * private-address policy, log redaction, the built-in roots, settings read at reset and the HTTPS
 * probe. A fake lookup and a fake clock are installed through net_lookup_set and net_clock_set,
 * and their state lives in the globals g_lookup and g_now. SetUp clears the environment, installs
 * both hooks and only then calls net_reset, so every test starts with no host and nothing kept.
 * TearDown clears the host and both hooks. Time only moves when a test adds to g_now, so cache
 * expiry can be stepped exactly.
 */
#include "net/netcfg.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "runtime/net/https_server.h"
#include "platform/plat.h"
#include "support/loopback.h"
#include "support/test_child.h"
#include "support/test_files.h"
#include "support/test_output.h"

namespace {

// A lookup the test controls: the addresses it answers and how often it ran.
struct FakeLookup {
    std::vector<uint32_t> answer;
    int error = 0;  // negative: the lookup fails
    // Counts every call, failed ones too; tests compare it to prove that an answer came from the
    // cache.
    int calls = 0;
};
// A global, because the plain function handed to net_lookup_set has no other way to reach it.
FakeLookup g_lookup;
// The steps below treat one unit as one second: 14 and then 1 more reach the 15 s retry.
int64_t g_now = 1000000;

// Counts the call, returns the error if it is negative, else copies at most max addresses in order
// and returns how many it copied; an answer of two with max 1 gives 1.
int fake_lookup(const char* host, uint32_t* out, int max) {
    g_lookup.calls++;
    if (g_lookup.error < 0) return g_lookup.error;
    int n = 0;
    for (uint32_t a : g_lookup.answer)
        if (n < max) out[n++] = a;
    return n;
}
int64_t fake_clock() { return g_now; }

class NetConfigTest : public testing::Test {
protected:
    void SetUp() override {
        unsetenv("RAVOVE_NET_LOG");
        unsetenv("RAVOVE_NET_LOG_DATA");
        unsetenv("RAVOVE_NET_TLS_TRUST");
        unsetenv("RAVOVE_PRETEND_ONLINE");
        g_lookup = {};
        g_now += 100000;  // far from any earlier test's times
        net_lookup_set(fake_lookup);
        net_clock_set(fake_clock);
        // net_reset reads the variables cleared above, so it must come after them; its log is
        // swallowed.
        stderr_of([] { net_reset(); });
    }
    void TearDown() override {
        // Clears the host so that no host or kept address carries into the next test.
        stderr_of([] { net_set_server_host(nullptr, nullptr); });
        net_lookup_set(nullptr);
        net_clock_set(nullptr);
    }
    // Resolves with the log captured; 0 when the name is unknown.
    uint32_t resolve(const char* name, std::string* log = nullptr) {
        // A failed resolution yields 0, so 0 stands for unknown in every case table.
        uint32_t a = 0;
        bool ok = false;
        std::string text = stderr_of([&] { ok = net_resolve(name, &a); });
        if (log) *log = text;
        return ok ? a : 0;
    }
};

TEST_F(NetConfigTest, LiteralsAndLocalhostResolveWithoutALookup) {
    struct Case {
        const char* name;
        uint32_t want;  // 0: unknown
    } cases[] = {
        {"LocalHost.", 0x7F000001}, {"localhost", 0x7F000001}, {"1.2.3.4", 0x01020304},
        {"255.255.255.255", 0xFFFFFFFF}, {"10.0.0.5..", 0x0A000005}, {"1.2.3.4.5", 0}, {"1.2.3", 0},
        {"256.1.1.1", 0}, {"1.2.3.4x", 0}, {"", 0}, {"example.test", 0}, {"0001.2.3.4", 0},
    };
    // The configured host is another name, so example.test gets no lookup either and calls stays
    // 0.
    stderr_of([] { net_set_server_host("Other.Test", nullptr); });
    for (const Case& c : cases) EXPECT_EQ(resolve(c.name), c.want) << c.name;
    EXPECT_EQ(g_lookup.calls, 0);
    char name[64];
    EXPECT_FALSE(net_reverse_name(0x01020304, name, sizeof name));  // literals leave no reverse entry
}

TEST_F(NetConfigTest, TheHostIsLookedUpAgainOnlyWhenItsAnswerIsStale) {
    std::string log = stderr_of([] { net_set_server_host("Example.Test..", nullptr); });
    EXPECT_EQ(log, "[net] tarvo host \"example.test\"\n");
    char host[8];
    EXPECT_TRUE(net_server_host(host, sizeof host));
    EXPECT_STREQ(host, "example");  // cut to size - 1

    // A failed lookup keeps nothing and is retried after 15 s.
    g_lookup.error = -2;
    EXPECT_EQ(resolve("EXAMPLE.TEST", &log), 0u);
    EXPECT_EQ(log, "[net] tarvo: cannot resolve example.test (-2)\n");
    // 14 after the failure is inside the retry window: no second lookup, so calls stays 1.
    g_now += 14;
    EXPECT_EQ(resolve("example.test"), 0u);
    EXPECT_EQ(g_lookup.calls, 1);
    // The 15th step opens the window; the first address of the answer is returned and each one is
    // logged.
    g_now += 1;
    g_lookup.error = 0;
    g_lookup.answer = {0xC6336401, 0xC6336402};
    EXPECT_EQ(resolve("example.test.", &log), 0xC6336401u);
    EXPECT_EQ(log, "[net] tarvo example.test -> 198.51.100.1\n[net] tarvo example.test -> 198.51.100.2\n");
    EXPECT_EQ(g_lookup.calls, 2);
    char name[64];
    ASSERT_TRUE(net_reverse_name(0xC6336401, name, sizeof name));
    EXPECT_STREQ(name, "example.test");

    // With addresses kept, the answer holds for 300 s.
    g_lookup.answer = {0xC6336403};
    // 299 since the last lookup still uses the cache, which is why calls stays 2; one more reaches
    // 300 and the new single answer replaces the first.
    g_now += 299;
    EXPECT_EQ(resolve("example.test"), 0xC6336401u);
    EXPECT_EQ(g_lookup.calls, 2);
    g_now += 1;
    EXPECT_EQ(resolve("example.test", &log), 0xC6336403u);
    EXPECT_EQ(log, "[net] tarvo example.test -> 198.51.100.3\n"
                   "[net] tarvo example.test now at 198.51.100.3 (was 198.51.100.1)\n");
    EXPECT_EQ(g_lookup.calls, 3);

    // A refused destination makes the next resolution look again at once.
    EXPECT_TRUE(net_server_address_known(0xC6336402));
    EXPECT_TRUE(net_server_address_known(0x7F000002));
    EXPECT_FALSE(net_server_address_known(0x08080808));
    resolve("example.test");
    EXPECT_EQ(g_lookup.calls, 4);
}

// Each pass adds a new address that is looked up after the cache expired. With eight slots, the
// ninth address drops .1 and the tenth drops .2.
TEST_F(NetConfigTest, TheNinthAddressReplacesTheOldestSlot) {
    stderr_of([] { net_set_server_host("rotate.test", nullptr); });
    std::string log;
    for (uint32_t i = 1; i <= 10; i++) {
        g_lookup.answer = {0xCB007100 + i};  // 203.0.113.i
        // 301 is past the 300 s life of an answer, so every pass looks up again.
        g_now += 301;
        EXPECT_EQ(resolve("rotate.test", &log), 0xCB007100 + i);
        if (i == 9) EXPECT_NE(log.find("[net] tarvo rotate.test: 203.0.113.9 replaces 203.0.113.1 (8 kept)\n"), std::string::npos) << log;
        if (i == 10) EXPECT_NE(log.find("[net] tarvo rotate.test: 203.0.113.10 replaces 203.0.113.2 (8 kept)\n"), std::string::npos) << log;
    }
    // Kept addresses are allowed peers even though 203.0.113.x is not private; only .3 to .10
    // remain.
    for (uint32_t i = 1; i <= 10; i++) EXPECT_EQ(net_peer_allowed(0xCB007100 + i), i > 2) << i;
    EXPECT_FALSE(net_server_address_known(0xCB007101));
}

TEST_F(NetConfigTest, AFixedAddressStandsInForTheLookup) {
    // With a fixed address, resolving the host parses that text and never calls the lookup.
    stderr_of([] { net_set_server_host("fixed.test", "10.0.0.5"); });
    EXPECT_EQ(resolve("fixed.test"), 0x0A000005u);
    EXPECT_TRUE(net_server_address_known(0x0A000005));
    EXPECT_EQ(g_lookup.calls, 0);

    // A malformed fixed address is accepted here and only reported when resolving.
    std::string log = stderr_of([] { net_set_server_host("fixed.test", "10.0.0"); });
    EXPECT_EQ(log, "[net] tarvo host \"fixed.test\" at 10.0.0\n");
    EXPECT_EQ(resolve("fixed.test", &log), 0u);
    EXPECT_EQ(log, "[net] tarvo ip=\"10.0.0\": not an IPv4 address\n");
    EXPECT_FALSE(net_server_address_known(0x0A000005));  // a new host forgets the kept ones

    // A dotted host needs no lookup either.
    stderr_of([] { net_set_server_host("192.0.2.7", nullptr); });
    EXPECT_EQ(resolve("192.0.2.7"), 0xC0000207u);
    EXPECT_TRUE(net_server_address_known(0xC0000207));
    EXPECT_EQ(g_lookup.calls, 0);
}

// The cases sit on the edges of 10/8, 127/8, 172.16/12, 169.254/16, 192.168/16 and 100.64/10, with
// one value just outside each where shown. SetUp left no host, so peer_allowed equals the private
// test here, and only loopback is a known server address.
TEST_F(NetConfigTest, TheAddressPolicy) {
    struct Case {
        uint32_t address;
        bool is_private;
    } cases[] = {
        {0x0A000001, true},  {0x7F000001, true},  {0x7FFFFFFF, true},  {0xAC100000, true},
        {0xAC1FFFFF, true},  {0xAC200000, false}, {0xAC0FFFFF, false}, {0xA9FE0101, true},
        {0xA9FF0000, false}, {0xC0A80101, true},  {0xC0A90000, false}, {0x64400000, true},
        {0x647FFFFF, true},  {0x64800000, false}, {0x08080808, false}, {0x00000000, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(net_is_private_ip4(c.address), c.is_private) << std::hex << c.address;
        EXPECT_EQ(net_peer_allowed(c.address), c.is_private) << std::hex << c.address;
        EXPECT_EQ(net_server_address_known(c.address), (c.address >> 24) == 127) << std::hex << c.address;
    }
    char text[16];
    net_ip4_format(0xC0A80A01, text);
    EXPECT_STREQ(text, "192.168.10.1");
}

TEST_F(NetConfigTest, RedactionHidesIdsAndEverySecret) {
    // With a null argument included, nothing should be kept or crash.
    net_redact_add("short7!");               // under 8 characters: never kept
    net_redact_add(nullptr);
    // Seven secrets are added in all, and the fifth and sixth still get hidden, so more than six
    // are kept.
    for (int i = 0; i < 6; i++) net_redact_add(("secret-" + std::to_string(i) + "x").c_str());
    net_redact_add("TOKENabcdefgh");
    struct Case {
        const char* src;
        size_t size;
        const char* want;
    } cases[] = {
        {"a PID=123&b", 64, "a PID=<hidden>&b"},
        {"pid=x", 64, "pid=x"},
        {"pId=7", 64, "pId=<hidden>"},
        {"short7! stays", 64, "short7! stays"},
        {"t=TOKENabcdefgh;u=TOKENabcdefgh", 64, "t=xxxxxxxxxxxxx;u=xxxxxxxxxxxxx"},
        {"fifth secret-4x and sixth secret-5x", 64, "fifth xxxxxxxxx and sixth xxxxxxxxx"},
        // A secret cut by the end of the copy leaks none of its characters.
        {"key TOKENabcdefgh", 9, "key xxxx"},
        {"a pid=1234567", 9, "a pid=<h"},
        {"abc", 1, ""},
    };
    for (const Case& c : cases) {
        char dst[64];
        // Filling with '#' makes a missing terminator or a stray write show up in the comparison.
        memset(dst, '#', sizeof dst);
        net_redact(c.src, dst, c.size);
        EXPECT_STREQ(dst, c.want) << c.src;
    }
    char untouched = '#';
    // With size 0 nothing is written, not even a terminator.
    net_redact("abc", &untouched, 0);
    EXPECT_EQ(untouched, '#');
}

TEST_F(NetConfigTest, TheBuiltInRootsAreDebiansFilesByteForByte) {
    // The built-in roots must equal the concatenation of these seven system files in this order.
    std::string want;
    for (const char* name : {"GTS_Root_R1", "GTS_Root_R4", "GlobalSign_Root_CA", "ISRG_Root_X1", "ISRG_Root_X2",
                             "USERTrust_RSA_Certification_Authority",
                             "Sectigo_Public_Server_Authentication_Root_R46"}) {
        std::string bytes;
        ASSERT_TRUE(read_file(std::string("/usr/share/ca-certificates/mozilla/") + name + ".crt", &bytes)) << name;
        want += bytes;
    }
    // The total length catches a missing or empty file before the comparison.
    EXPECT_EQ(want.size(), 10740u);
    EXPECT_EQ(std::string(net_builtin_roots()), want);
}

TEST_F(NetConfigTest, SettingsAreReadAgainAtEveryReset) {
    // With no variables set, tls_trust is 3 and both logs are off.
    std::string log = stderr_of([] { net_reset(); });
    EXPECT_EQ(log, "[net] the game's own online client: its certificate is checked against the public roots and "
                   "the host name\n");
    EXPECT_FALSE(net_log_on());
    EXPECT_FALSE(net_log_data_on());
    EXPECT_EQ(net_tls_trust(), 3);
    // Any value other than "0" turns the log on, while "0" keeps data logging off.
    setenv("RAVOVE_NET_LOG", "2", 1);
    setenv("RAVOVE_NET_LOG_DATA", "0", 1);
    setenv("RAVOVE_NET_TLS_TRUST", "any", 1);
    log = stderr_of([] { net_reset(); });
    EXPECT_EQ(log, "[net] the game's own online client: its certificate is NOT checked (tls_trust=any: a server of "
                   "your own)\n");
    EXPECT_TRUE(net_log_on());
    EXPECT_FALSE(net_log_data_on());
    EXPECT_EQ(net_tls_trust(), 1);
    // The match on "any" is case-sensitive: "Any" falls back to 3.
    setenv("RAVOVE_NET_TLS_TRUST", "Any", 1);
    stderr_of([] { net_reset(); });
    EXPECT_EQ(net_tls_trust(), 3);

    // The reset forgets the host and the reverse table.
    stderr_of([] { net_set_server_host("reset.test", "10.1.2.3"); });
    EXPECT_EQ(resolve("reset.test"), 0x0A010203u);
    // A reset forgets the fixed host, its address and its reverse entry, so resolving it fails
    // afterwards.
    stderr_of([] { net_reset(); });
    char text[64];
    EXPECT_FALSE(net_server_host(text, sizeof text));
    EXPECT_FALSE(net_reverse_name(0x0A010203, text, sizeof text));
    EXPECT_EQ(resolve("reset.test"), 0u);
    // These are fixed values that a reset leaves in place.
    EXPECT_STREQ(net_environment_id(), "lp1");
    uint64_t id = 0;
    EXPECT_TRUE(net_account_id(&id));
    EXPECT_EQ(id, 0xCAFEu);
}

}  // namespace

namespace {

// A loopback port nothing listens on.
int closed_port() { return loopback_free_port(SOCK_STREAM); }

// The probe's answer once it has come (bounded), with the log meanwhile.
int32_t probe_answer(std::string* log) {
    // -1 means the answer is still pending, so the probe is asked again every 20 ms, 1000 times at
    // most (about 20 s).
    int32_t state = -1;
    *log = stderr_of([&] {
        state = net_probe_server();
        for (int i = 0; i < 1000 && state == -1; i++) {
            usleep(20000);
            state = net_probe_server();
        }
    });
    return state;
}

TEST_F(NetConfigTest, TheProbeAsksTheServerOverHttps) {
    TestCerts certs;
    ASSERT_TRUE(certs.ok);
    // With no host set, the probe stays pending and online still counts as available.
    EXPECT_EQ(net_probe_server(), -1);  // no host: nothing to ask
    EXPECT_TRUE(net_online_available());
    struct Case {
        const char* name;
        const char* cert;  // null: nothing listens
        int status;
        bool trust_ca;
        int32_t want;
        const char* log;
    } cases[] = {
        {"404 answers", "server", 404, true, 1, "answers (404)"},
        {"200 answers", "server", 200, true, 1, "answers (200)"},
        {"503 is silence", "server", 503, true, 0, "does not answer (503)"},
        {"an untrusted certificate still answers", "self", 200, false, 1,
         "answers (0: TLS: certificate not trusted)"},
        {"nothing listening", nullptr, 0, true, 0, "does not answer (0: cannot connect to "},
    };
    // Any HTTP answer but 503 counts, even a TLS failure, while a failed connect does not. Online
    // follows the result unless RAVOVE_PRETEND_ONLINE is set.
    for (const Case& c : cases) {
        std::unique_ptr<HttpsServer> server;
        int port = closed_port();
        if (c.cert) {
            server.reset(new HttpsServer(certs.dir / (std::string(c.cert) + ".pem"),
                                         certs.dir / (std::string(c.cert) + ".key"), c.status));
            ASSERT_GT(server->port, 0) << c.name;
            port = server->port;
        }
        // System roots are turned off, so only the test CA decides whether the certificate is
        // trusted.
        if (c.trust_ca)
            setenv("RAVOVE_HTTPS_CA", (certs.dir / "ca.pem").c_str(), 1);
        else
            unsetenv("RAVOVE_HTTPS_CA");
        setenv("RAVOVE_HTTPS_NO_SYSTEM_ROOTS", "1", 1);
        std::string host = "localhost:" + std::to_string(port);
        stderr_of([&] { net_set_server_host(host.c_str(), nullptr); });
        std::string log;
        EXPECT_EQ(probe_answer(&log), c.want) << c.name;
        // When nothing listens, the log line ends with the host:port and a closing bracket.
        std::string want = std::string(c.log) + (c.cert ? "" : host + ")");
        EXPECT_NE(log.find("[net] tarvo: " + host + " " + want + "\n"), std::string::npos) << c.name << "\n" << log;
        EXPECT_EQ(net_online_available(), c.want == 1) << c.name;
        // Pretending online overrides a failed probe; it is unset at once so the next case starts
        // clean.
        setenv("RAVOVE_PRETEND_ONLINE", "1", 1);
        EXPECT_TRUE(net_online_available()) << c.name;
        unsetenv("RAVOVE_PRETEND_ONLINE");
    }
    // These were set inside the loop and would leak into later tests.
    unsetenv("RAVOVE_HTTPS_CA");
    unsetenv("RAVOVE_HTTPS_NO_SYSTEM_ROOTS");
}

}  // namespace
