// The runtime program runs the fixture game's online mode against a slow
// fixture course server in a private network: the game's GetUsers,
// RegisterUser and SyncUserProfile reach the course server's hooks through
// their addresses, and the game code asks for the WebSocket header.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "online/tarvo_account.h"
#include "runtime/net/https_server.h"
#include "runtime/online/tarvo_account_fixture.h"
#include "support/net_namespace.h"
#include "support/runtime_run.h"
#include "support/test_child.h"
#include "support/test_files.h"
#include "support/test_output.h"

namespace {

// The main thread's priority that picks the online mode (main.c).
constexpr uint8_t kOnlinePriority = 58;
// The game's server-name slot lies this far into main: the fixture's main
// module gets a bss that reaches past it.
constexpr uint32_t kSlotEnd = 0x22CC307 + 29;

// Grows the bss of the packed module so that its image reaches end.
bool grow_bss(const std::string& path, uint32_t end) {
    std::string nso;
    if (!read_file(path, &nso) || nso.size() < 0x40) return false;
    uint32_t mem_offset, size;
    memcpy(&mem_offset, &nso[0x34], 4);
    memcpy(&size, &nso[0x38], 4);
    uint32_t bss = end - (mem_offset + size);
    memcpy(&nso[0x3C], &bss, 4);
    write_file(path, nso);
    return true;
}

std::string hex(const uint8_t* p, size_t n) {
    std::string s;
    char two[3];
    for (size_t i = 0; i < n; i++) snprintf(two, sizeof two, "%02x", p[i]), s += two;
    return s;
}

TEST(TarvoGameProcess, HooksAndHeaderOnPlantedRecords) {
    TestCerts certs("tarvo.test");
    ASSERT_TRUE(certs.ok);
    TempDir dir;
    write_file(dir / "hosts", "127.0.0.1 localhost tarvo.test\n");
    MiiCharInfo mii = server_mii();
    std::string root = make_root();
    std::string game = make_game(root, kOnlinePriority);
    ASSERT_TRUE(grow_bss(game + "/exefs/main", kSlotEnd));
    write_file(root + "/data/tarvo-config.json",
               std::string("{\"domain\": \"tarvo.test\", \"token\": \"") + kTestToken + "\"}");
    ForkedChild child = run_forked([&] {
        if (!enter_net_namespace((dir / "hosts").c_str())) return 77;
        setenv("HTTPS_FIXTURE_DELAY", "1.5", 1);  // the hooks wait; other guest threads must not
        HttpsServer server(certs.dir / "server.pem", certs.dir / "server.key", 200,
                           profile_json(base64(mii.bytes, 88)), 443);
        if (server.port != 443) return 2;
        RuntimeRun r = run_runtime(root, {game},
                                   {"RAVOVE_HTTPS_CA=" + (certs.dir / "ca.pem"), "RAVOVE_HTTPS_NO_SYSTEM_ROOTS=1"});
        fprintf(stderr, "status %d\n", r.status);
        return r.exited_with(0) ? 0 : 1;
    });
    if (child.code == 77) GTEST_SKIP() << "the system refuses namespaces";
    RuntimeRun r;
    r.root = root;
    std::string log = r.log();
    EXPECT_EQ(child.code, 0) << child.out << "\n" << log;
    std::string header = std::string("GET / HTTP/1.1\r\nHost: tarvo.test\r\nUpgrade: websocket\r\nConnection: upgrade\r\n") +
                         "Sec-WebSocket-Key: \r\nSec-WebSocket-Version: 13\r\nToken: " + kTestToken +
                         "\r\nMod-Version: 0.2\r\nGame-Version: 3.0.3\r\n\r\n";
    expect_in_order(log,
                    {
                        "[tarvo] host \"tarvo.test\" written at main+0x22cc307 (was \"\")\n",
                        "main thread: prio 58",
                        "[guest] online slot=tarvo.test",
                        "[tarvo] the player's maker code K7P-2QX-9ZZ: the first profile the game fetched (kept in "
                        "tarvo-maker.txt)\n",
                        "[tarvo] the Mii TARVO has for ABC-123-XYZ is not usable: a generated one is shown instead\n",
                        // While the hook waits for the slow server the other thread takes the game's lock.
                        "[guest] online: second thread took the game lock while GetUsers waits\n",
                        "[tarvo] play history of K7P-2QX-9ZZ: 12 played, 5 cleared, 40 attempts, 4294967295 lives "
                        "lost\n",
                        "[guest] online getusers result=12a played=12 cleared=5 attempts=40 lost=4294967295 blank=100\n",
                        "[guest] online record2 id=12121212121212128012121212121212\n",
                        "[tarvo] the Mii of K7P-2QX-9ZZ read from TARVO\n",
                        "[tarvo] profile upload (registration): the game's Mii was blank: the player's Mii from TARVO "
                        "goes up instead\n",
                        "[guest] online register id=" + hex(mii.bytes, 16) + "\n",
                        "[tarvo] profile upload (profile sync): the game's own Mii goes up as it is\n",
                        "[guest] online sync id=66666666666666668066666666666666\n",
                        "[guest] online header made=1 length=" + std::to_string(header.size()) +
                            " start=GET / HTTP/1.1|/Host: tarvo.test|/Upgrad\n",  // its first 40 characters
                        "ExitProcess\n",
                    },
                    "online mode");
    char line[64];
    snprintf(line, sizeof line, "%016llx K7P-2QX-9ZZ\n", (unsigned long long)tarvo_account_hash("tarvo.test", kTestToken));
    EXPECT_EQ(r.file("data/tarvo-maker.txt"), line);
    EXPECT_EQ(log.find(kTestToken), std::string::npos) << "the token reached the log";
    EXPECT_EQ(log.find("FATAL"), std::string::npos) << log;
    remove_root(root);
}

}  // namespace
