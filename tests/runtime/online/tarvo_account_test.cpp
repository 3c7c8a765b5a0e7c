/*
 * Tests the account layer of the course-server client: the account hash against a separate Python
 * computation, maker-code shapes and the tarvo-maker.txt file, base64 decoding and Mii byte
 * bounds, JSON web calls against a local HTTPS server, and the refusal of malformed codes before
 * any request. File tests run inside an Account, which moves into a temporary folder and boots the
 * config. Network cases run in a forked child in a private namespace so it can bind port 443. A
 * child exit of 77 means namespaces are refused, and the test is skipped.
 */
#include "online/tarvo_account.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unistd.h>

#include "online/tarvo_api.h"
#include "online/tarvo_config.h"
#include "online/tarvo_profile.h"
#include "platform/plat_names.h"
#include "runtime/net/https_server.h"
#include "runtime/online/tarvo_account_fixture.h"
#include "support/net_namespace.h"
#include "support/test_child.h"
#include "support/test_files.h"
#include "support/test_output.h"

namespace {

const char* kToken = kTestToken;

TEST(TarvoAccount, HashMatchesPython) {
    // The script hashes the bytes of domain then token with no separator, masks to 64 bits each
    // round, and prints 16 lowercase hex digits and a newline, the same form snprintf builds
    // below.
    const char* script =
        "import sys\nh=0xcbf29ce484222325\nfor b in (sys.argv[1]+sys.argv[2]).encode():\n"
        "    h=((h^b)*0x100000001b3)&0xFFFFFFFFFFFFFFFF\nprint('%016x'%h)\n";
    // The empty pair checks that both sides agree on the hash of zero bytes.
    for (auto [d, t] : {std::pair<const char*, const char*>{"srv.example", kToken}, {"", ""}, {"a", "b-c"}}) {
        ProgramResult p = run_program({PLAT_PYTHON, "-c", script, d, t});
        char mine[32];
        snprintf(mine, sizeof mine, "%016llx\n", (unsigned long long)tarvo_account_hash(d, t));
        EXPECT_EQ(p.out, mine) << d << " " << t;
    }
}

TEST(TarvoAccount, MakerCodesAndTheMakerFile) {
    for (const char* good : {"ABC-123-XYZ", "000-000-000"}) EXPECT_TRUE(tarvo_maker_code_valid(good)) << good;
    // Rejected shapes: lowercase, no hyphens, a short or long last group, a punctuation byte, a
    // space for a hyphen, and empty.
    for (const char* bad : {"abc-123-xyz", "ABC123XYZ", "ABC-123-XY", "ABC-123-XYZ1", "AB/-123-XYZ", "ABC 123-XYZ", ""})
        EXPECT_FALSE(tarvo_maker_code_valid(bad)) << bad;

    Account account;
    char domain[64], code[12];
    ASSERT_TRUE(tarvo_account(domain, sizeof domain, code));
    EXPECT_STREQ(domain, "srv.example");
    EXPECT_STREQ(code, "");  // nothing learned yet
    char digits[10];
    // Before any code is learned, no digits are produced.
    EXPECT_FALSE(tarvo_maker_code_digits(digits));
    {
        std::lock_guard<std::mutex> hold(tarvo_account_lock());
        // A lowercase code must be refused and not written to the file.
        EXPECT_FALSE(tarvo_maker_learn("abc-def-ghi"));
        EXPECT_TRUE(tarvo_maker_learn("K7P-2QX-9ZZ"));
    }
    char line[64];
    // The file holds one line, the 16-digit account hash, a space and the code, so a file written
    // for another domain or token is not taken as this one's.
    snprintf(line, sizeof line, "%016llx K7P-2QX-9ZZ\n", (unsigned long long)tarvo_account_hash("srv.example", kToken));
    EXPECT_EQ(read_file("tarvo-maker.txt"), line);
    ASSERT_TRUE(tarvo_maker_code_digits(digits));
    // Digits drop both hyphens, so nine characters and the terminator fill the 10-byte buffer.
    EXPECT_STREQ(digits, "K7P2QX9ZZ");

    // Read back after a reset; a file for another token or with a bad code is ignored.
    struct Case {
        std::string text;
        const char* code;
    } cases[] = {
        {line, "K7P-2QX-9ZZ"},
        {"0000000000000000 K7P-2QX-9ZZ\n", ""},
        {std::string(line).substr(0, 17) + "K7P-2QX-9z!\n", ""},
        {"garbage", ""},
    };
    // The cases are a matching hash, an all-zero hash, the right hash with a bad code (substr
    // keeps the 16 digits and the space), and garbage. Each case resets the account so the file is
    // read again.
    for (const Case& c : cases) {
        write_file("tarvo-maker.txt", c.text);
        tarvo_account_reset();
        std::string log = stderr_of([&] { ASSERT_TRUE(tarvo_account(domain, sizeof domain, code)); });
        EXPECT_STREQ(code, c.code) << c.text;
        // The log names the file only when a code was taken from it.
        EXPECT_EQ(log.find("(from tarvo-maker.txt)") != std::string::npos, c.code[0] != 0) << log;
    }
}

TEST(TarvoAccount, Base64AndMiiChecks) {
    // 88 bytes encode to 120 characters, the last two of them '='.
    std::string b88(117, 'A');
    // This gives 30 groups of four. The last group has two pads and yields one byte, so 29*3+1 =
    // 88. 116 'A's give 29 full groups = 87, and 119 'A's plus one pad give 29*3+2 = 89.
    b88 += "A==";
    uint8_t mii[kMiiSize + 8];
    struct Case {
        std::string text;
        int64_t result;
    } cases[] = {
        {b88, 88},
        {std::string(116, 'A'), 87},
        {std::string(119, 'A') + "=", 89},
        {"AAAA*AAA", -1},
        {"AAAA AAA", -1},
        {"TWlp", 3},
        {"", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(tarvo_base64_decode(c.text.c_str(), mii, sizeof mii), c.result) << c.text;
    // Decoded again because the loop's last case, "", wrote no bytes to check.
    EXPECT_EQ(tarvo_base64_decode("TWlp", mii, sizeof mii), 3);
    EXPECT_EQ(memcmp(mii, "Mii", 3), 0);
    // 200 characters would decode to 150 bytes, more than the buffer.
    EXPECT_EQ(tarvo_base64_decode(std::string(200, 'A').c_str(), mii, sizeof mii), -1);  // beyond capacity

    uint8_t good[kMiiSize] = {};
    good[8] = 0x80;
    good[0x41] = 3;
    EXPECT_TRUE(tarvo_mii_valid(good));
    struct Bad {
        size_t offset;
        uint8_t value;
    } bad[] = {{0x41, 2}, {8, 0x7F}, {8, 0xC0}, {0x26, 4}, {0x31, 132}, {0x55, 17}, {0x56, 31}};
    good[0x26] = 3;  // each just below its bound still passes
    good[0x31] = 131;
    good[0x55] = 16;
    good[0x56] = 30;
    EXPECT_TRUE(tarvo_mii_valid(good));
    // Each case changes one byte of the passing array, so a failure comes from that byte alone.
    for (const Bad& b : bad) {
        uint8_t m[kMiiSize];
        memcpy(m, good, sizeof m);
        m[b.offset] = b.value;
        EXPECT_FALSE(tarvo_mii_valid(m)) << std::hex << b.offset;
    }
}

// The web API against the HTTPS fixture on port 443 of "localhost", in a
// private network, trusted through RAVOVE_HTTPS_CA.
TEST(TarvoAccount, WebApiAnswers) {
    TestCerts certs("localhost");
    ASSERT_TRUE(certs.ok);
    struct Case {
        const char* cert;
        int status;
        const char* body;
        JsonType want;
        const char* error;
    } cases[] = {
        {"server", 200, "{\"username\": \"Kim\"}", JSON_OBJECT, ""},
        {"server", 200, "[1, 2]", JSON_OBJECT, "not the expected JSON"},
        {"server", 200, "[1, 2]", JSON_ARRAY, ""},
        {"server", 200, "{oops", JSON_OBJECT, "not the expected JSON"},
        {"server", 404, "{}", JSON_OBJECT, "HTTP error 404"},
        {"self", 200, "{}", JSON_OBJECT, "TLS: certificate not trusted"},
    };
    for (const Case& c : cases) {
        // Forking keeps the namespace, server and environment changes out of the test process.
        ForkedChild child = run_forked([&] {
            if (!enter_net_namespace()) return 77;
            HttpsServer server(certs.dir / (std::string(c.cert) + ".pem"), certs.dir / (std::string(c.cert) + ".key"),
                               c.status, c.body, 443);
            if (server.port != 443) return 2;
            setenv("RAVOVE_HTTPS_CA", (certs.dir / "ca.pem").c_str(), 1);
            // With system roots off, only ca.pem can make a certificate trusted, so the "self"
            // case must fail TLS.
            setenv("RAVOVE_HTTPS_NO_SYSTEM_ROOTS", "1", 1);
            Account account("localhost");
            char error[128] = {};
            JsonNode* root = tarvo_api_json("/api/makers/K7P-2QX-9ZZ", c.want, 5000, error, sizeof error);
            // A case passes when a tree comes back exactly when no error is expected and the error
            // text matches. The zeroed buffer makes "" match on success.
            bool ok = (root != nullptr) == (c.error[0] == 0) && strcmp(error, c.error) == 0;
            if (!ok) fprintf(stderr, "got \"%s\"\n", error);
            json_free(root);
            return ok ? 0 : 1;
        });
        if (child.code == 77) GTEST_SKIP() << "the system refuses namespaces";
        EXPECT_EQ(child.code, 0) << c.body << " " << child.out;
    }
    HttpResponse r;
    // These ids fail the shape check, so no request is made even though no server runs here.
    for (const char* id : {"../../etc/x", "ABC123XYZ00", "ABC-123-XY/", "ABC-123-XYZ?a", "abc-123-xyz", ""}) {
        EXPECT_EQ(tarvo_api_thumbnail(id, 1000, &r), 0u) << id;
        EXPECT_STREQ(r.error, "bad course id") << id;
    }
}

// Maker codes are checked before a played-list or profile address is made;
// style values map to the game's order and nothing else.
TEST(TarvoApi, MakerCodeShapesAndStyleValues) {
    Account account;
    for (const char* code : {"", "K7P2QX9ZZ", "K7P-2QX-9Z/", "K7P-2QX-9ZZ&size=1", "k7p-2qx-9zz", "../../x",
                             "K7P-2QX-9ZZ/played", "K7P-2QX-9ZZ?a=b", "K7P-2QX-9ZZ "}) {
        char error[64] = {};
        EXPECT_EQ(tarvo_played_page(code, 0, 0, 1000, error, sizeof error), nullptr) << code;
        EXPECT_STREQ(error, "bad maker code") << code;
        TarvoPlayedStats stats = {};
        bool ok = true;
        // A bad code must fail without a request, logging exactly this one line.
        std::string log = stderr_of([&] { ok = tarvo_profile_stats(code, &stats); });
        EXPECT_FALSE(ok) << code;
        EXPECT_EQ(log, "[tarvo] profile: not a maker code, nothing asked\n") << code;
    }
    struct {
        const char* value;
        int index;
    } styles[] = {{"SMB1", 0},  {"SMB3", 1}, {"SMW", 2},   {"NSMBU", 3}, {"SM3DW", 4},
                  {"smb1", -1}, {"SMB", -1}, {"SMB1 ", -1}, {"", -1},     {nullptr, -1}};
    // Only the exact uppercase names map. Case changes, trailing spaces, empty and null give -1.
    for (const auto& c : styles) EXPECT_EQ(tarvo_style_index(c.value), c.index) << (c.value ? c.value : "null");
}

}  // namespace
