// The player's Mii and profile from the course server, generated Miis, and
// the GetUsers hook's work on planted user records in guest memory.
#include "online/tarvo_profile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "config/settings.h"
#include "online/tarvo_account.h"
#include "online/tarvo_mii.h"
#include "runtime/net/https_server.h"
#include "runtime/online/tarvo_account_fixture.h"
#include "support/guest_memory.h"
#include "support/net_namespace.h"
#include "support/test_child.h"

namespace {

// Runs body in a forked child inside a private network where "localhost" is
// a course server (port 443, trusted through RAVOVE_HTTPS_CA) answering every
// request with status and answer, with the server switched on for it; the
// body may stop the server (server.reset()).
template <class Body>
void with_server(const TestCerts& certs, int status, const std::string& answer, Body body) {
    // The child's exit code carries the outcome: 77 when network namespaces are refused, 2 when
    // the server did not get port 443, 1 when the body returns false, and 0 when it passes; the
    // parent turns 77 into a skip.
    ForkedChild child = run_forked([&] {
        if (!enter_net_namespace()) return 77;
        // Held in an optional so the body can destroy the server partway through and show that
        // later calls make no request at all.
        std::optional<HttpsServer> server;
        server.emplace(certs.dir / "server.pem", certs.dir / "server.key", status, answer, 443);
        // The course server is reached as plain "localhost", so the test needs exactly port 443;
        // exit code 2 keeps a port problem apart from a failed body.
        if (server->port != 443) return 2;
        // Only the test CA is trusted and the system roots are switched off, so the TLS check can
        // only pass against the certificate from certs.
        setenv("RAVOVE_HTTPS_CA", (certs.dir / "ca.pem").c_str(), 1);
        setenv("RAVOVE_HTTPS_NO_SYSTEM_ROOTS", "1", 1);
        // The account fixture lives until the body returns, so every request the body makes goes
        // to this server.
        Account account("localhost");
        return body(server) ? 0 : 1;
    });
    if (child.code == 77) GTEST_SKIP() << "the system refuses namespaces";
    EXPECT_EQ(child.code, 0) << answer << "\n" << child.out;
}

// tarvo_maker_learn is called with tarvo_account_lock held, the same way
// BlankMiiFixOfTheAnswerFilter calls it.
void learn_code(const char* code) {
    std::lock_guard<std::mutex> hold(tarvo_account_lock());
    tarvo_maker_learn(code);
}

TEST(TarvoMii, GeneratedMiisAreValidAndStable) {
    // The drawn fields and the ranges they must fill over many codes.
    struct Field {
        // lo and hi are inclusive and must equal the smallest and largest byte seen over all
        // codes, so both ends of each range have to be drawn at least once; a field with lo equal
        // to hi is fixed.
        int offset, lo, hi;
    } fields[] = {{0x27, 0, 11}, {0x28, 0, 1},  {0x29, 30, 100}, {0x2A, 30, 100}, {0x2D, 0, 11}, {0x2E, 0, 9},
                  {0x2F, 0, 11}, {0x30, 0, 11}, {0x31, 0, 131},  {0x32, 0, 7},    {0x33, 0, 1},  {0x34, 0, 59},
                  {0x35, 0, 5},  {0x36, 3, 5},  {0x37, 3, 3},    {0x38, 3, 5},    {0x39, 1, 3},  {0x3A, 11, 13},
                  {0x3B, 0, 23}, {0x3D, 3, 5},  {0x3E, 3, 3},    {0x3F, 5, 7},    {0x40, 1, 3},  {0x41, 9, 11},
                  {0x42, 0, 17}, {0x43, 3, 5},  {0x44, 8, 10},   {0x45, 0, 35},   {0x46, 0, 4},  {0x47, 3, 5},
                  {0x48, 3, 3},  {0x49, 12, 14}, {0x4B, 0, 5},   {0x4C, 0, 5},    {0x4D, 4, 4},  {0x4E, 10, 10},
                  {0x4F, 0, 8},  {0x50, 0, 5},  {0x51, 4, 4},    {0x52, 10, 10},  {0x53, 0, 1},  {0x54, 4, 4},
                  {0x55, 2, 2},  {0x56, 20, 20}, {0x57, 0, 0}};
    int lo[0x58], hi[0x58];
    // 256 and -1 lie outside any byte value, so the first Mii sets every minimum and maximum.
    for (int i = 0; i < 0x58; i++) lo[i] = 256, hi[i] = -1;
    std::set<std::string> ids;
    MiiCharInfo dflt;
    mii_build_default(&dflt, "Mii");
    for (int n = 0; n < 10000; n++) {
        char code[16];
        // Three groups of three hex digits vary independently; for n = 1 the code is
        // "001-EEF-000", since 7919 % 4096 = 3823 = 0xEEF, and n / 7 peaks at 1428 = 0x594, so it
        // always fits three digits.
        snprintf(code, sizeof code, "%03X-%03X-%03X", n % 4096, (n * 7919) % 4096, n / 7);
        MiiCharInfo a, b;
        tarvo_generate_mii(code, &a);
        // A second generation from the same code must give identical bytes: the Mii depends on the
        // code alone.
        tarvo_generate_mii(code, &b);
        ASSERT_EQ(memcmp(a.bytes, b.bytes, 88), 0) << code;
        ASSERT_TRUE(tarvo_mii_valid(a.bytes)) << code;
        // Both the TARVO check and the general charinfo check must accept every generated Mii.
        ASSERT_TRUE(mii_charinfo_valid(a.bytes, 88)) << code;
        ASSERT_NE(memcmp(a.bytes, dflt.bytes, 16), 0) << code;  // not the fallback
        ASSERT_EQ(memcmp(a.bytes + 16, dflt.bytes + 16, 0x26 - 16), 0) << code;  // the name "Mii" and the font region
        EXPECT_EQ(a.bytes[0x3C], a.bytes[0x32]);  // eyebrow colour = hair colour
        EXPECT_EQ(a.bytes[0x4A], a.bytes[0x32]);  // beard colour = hair colour
        EXPECT_EQ(a.bytes[8] & 0xC0, 0x80);
        // The first 16 bytes act as the Mii's id; the set must reach 10000 entries, so no two
        // codes may share one.
        ids.insert(std::string((const char*)a.bytes, 16));
        for (int i = 0; i < 0x58; i++) lo[i] = std::min(lo[i], (int)a.bytes[i]), hi[i] = std::max(hi[i], (int)a.bytes[i]);
    }
    EXPECT_EQ(ids.size(), 10000u);
    for (const Field& f : fields) {
        EXPECT_EQ(lo[f.offset], f.lo) << std::hex << f.offset;
        EXPECT_EQ(hi[f.offset], f.hi) << std::hex << f.offset;
    }
    EXPECT_EQ(lo[8], 0x80);
    EXPECT_EQ(hi[8], 0xBF);
}

TEST(TarvoMii, BlankMiiFixOfTheAnswerFilter) {
    Account account;
    {
        std::lock_guard<std::mutex> hold(tarvo_account_lock());
        // The player's own maker code must be known so that the hook can recognise and skip the
        // player further down.
        ASSERT_TRUE(tarvo_maker_learn("K7P-2QX-9ZZ"));
    }
    g_settings.replace_bad_mii = 1;
    uint8_t out[88];
    MiiCharInfo want;
    // The hook gets the nine symbols without dashes, yet its Mii has to match the one generated
    // from the dashed form, so the symbols are regrouped in threes before generating.
    tarvo_generate_mii("ABC-123-XYZ", &want);
    std::string log = stderr_of([&] { EXPECT_TRUE(tarvo_fix_blank_mii("ABC123XYZ", "Kim", out)); });
    EXPECT_EQ(memcmp(out, want.bytes, 88), 0);
    EXPECT_NE(log.find("[tarvo] the Mii TARVO sent for ABC-123-XYZ (Kim) is blank: a generated one goes to the game "
                       "instead\n"),
              std::string::npos)
        << log;
    // Not 9 symbols: the display text, cut to 11 characters, is the id.
    tarvo_generate_mii("A long name", &want);
    // "A long name here" cut to its first 11 characters is "A long name", the text generated from
    // just above.
    stderr_of([&] { EXPECT_TRUE(tarvo_fix_blank_mii("AB", "A long name here", out)); });
    EXPECT_EQ(memcmp(out, want.bytes, 88), 0);
    // The player himself, and the setting off: nothing.
    EXPECT_FALSE(tarvo_fix_blank_mii("K7P2QX9ZZ", "Me", out));
    // g_settings is shared by later tests in this process, so the setting is switched on again
    // once the off case has been checked.
    g_settings.replace_bad_mii = 0;
    EXPECT_FALSE(tarvo_fix_blank_mii("ABC123XYZ", "Kim", out));
    g_settings.replace_bad_mii = 1;
}

// The provider's answers for server Miis that are good or unusable.
TEST(TarvoMii, PlayerMiiFromTheServer) {
    TestCerts certs("localhost");
    ASSERT_TRUE(certs.ok);
    MiiCharInfo good = server_mii();
    // Byte 0x41 set to 2 and byte 8 set to 0x7F give Miis that the provider must turn down, as the
    // cases below expect.
    MiiCharInfo no_brow = good, bad_id = good;
    no_brow.bytes[0x41] = 2;
    bad_id.bytes[8] = 0x7F;
    // One byte longer than a Mii, with the extra byte zero, so length alone must make it unusable.
    uint8_t longer[89] = {};
    memcpy(longer, good.bytes, 88);
    struct Case {
        int status;
        std::string answer;
        bool found;
        const char* log;
    } cases[] = {
        {200, profile_json(base64(good.bytes, 88)), true, "[tarvo] the Mii of K7P-2QX-9ZZ read from TARVO\n"},
        {200, profile_json(base64(good.bytes, 87)), false, "the answer has no usable 88-byte Mii"},
        {200, profile_json(base64(longer, 89)), false, "the answer has no usable 88-byte Mii"},
        {200, profile_json(base64(good.bytes, 88).replace(10, 1, "*")), false, "the answer has no usable 88-byte Mii"},
        {200, profile_json(base64(no_brow.bytes, 88)), false, "the answer has no usable 88-byte Mii"},
        {200, profile_json(base64(bad_id.bytes, 88)), false, "the answer has no usable 88-byte Mii"},
        {200, "<html>", false, "the answer has no usable 88-byte Mii"},
        {404, "{}", false, "[tarvo] Mii of K7P-2QX-9ZZ: HTTP error 404\n"},
    };
    // Each case runs in its own forked child, so a cached Mii or a retry wait from one case never
    // carries into the next.
    for (const Case& c : cases) {
        with_server(certs, c.status, c.answer, [&](std::optional<HttpsServer>& server) {
            MiiCharInfo out = {};
            // Before any maker code is learned the fetch must fail without reaching the server;
            // asked_early has to stay false.
            bool asked_early = tarvo_fetch_player_mii(&out);  // no maker code known yet
            learn_code("K7P-2QX-9ZZ");
            bool found = false;
            std::string log = stderr_of([&] { found = tarvo_fetch_player_mii(&out); });
            bool ok = !asked_early && found == c.found && log.find(c.log) != std::string::npos;
            if (c.found) {
                ok = ok && memcmp(out.bytes, good.bytes, 88) == 0;
                // Cached: with the server gone the Mii is still there, without a request.
                server.reset();
                MiiCharInfo again = {};
                std::string quiet = stderr_of([&] { found = tarvo_fetch_player_mii(&again); });
                // The cached answer must come back without any "[tarvo]" line, which shows no
                // request and no log was made.
                ok = ok && found && memcmp(again.bytes, good.bytes, 88) == 0 && quiet.find("[tarvo]") == std::string::npos;
            } else {
                // A failure waits before the next try: asked again, no request and nothing logged.
                std::string quiet = stderr_of([&] { found = tarvo_fetch_player_mii(&out); });
                ok = ok && !found && quiet.find("[tarvo]") == std::string::npos;
            }
            // Anything written here ends up in child.out, which the parent prints when the exit
            // code is not 0.
            if (!ok) fprintf(stderr, "log: %s\n", log.c_str());
            return ok;
        });
    }
}

// The profile upload's Mii against the player's server Mii, in guest memory.
TEST(TarvoMii, ProfileUploadFix) {
    TestCerts certs("localhost");
    ASSERT_TRUE(certs.ok);
    MiiCharInfo good = server_mii();
    with_server(certs, 200, profile_json(base64(good.bytes, 88)), [&](std::optional<HttpsServer>&) {
        // Guest memory must be reserved before guest() addresses are written or the hook reads
        // them.
        reserve_guest();
        // The user name set here matches the name the default Mii is built with just below.
        setenv("RAVOVE_USER_NAME", "Ana", 1);
        learn_code("K7P-2QX-9ZZ");
        MiiCharInfo dflt, custom, blank = {}, renamed;
        mii_build_default(&dflt, "Ana");
        mii_build_default(&renamed, "Someone");  // the default looks under another name
        custom = dflt;
        // Changing one byte of the default is enough for the Mii to count as the player's own and
        // go up unchanged.
        custom.bytes[0x31] = 12;
        memset(blank.bytes + 16, 7, 72);  // a create id of zeros is blank, whatever follows
        struct Case {
            MiiCharInfo upload;
            bool replaced;
            const char* log;
        } cases[] = {
            {blank, true, "[tarvo] profile upload (registration): the game's Mii was blank: the player's Mii from "
                          "TARVO goes up instead\n"},
            {dflt, true, "the game's Mii was the default one"},
            {renamed, true, "the game's Mii was the default one"},
            {custom, false, "[tarvo] profile upload (registration): the game's own Mii goes up as it is\n"},
        };
        bool ok = true;
        uint64_t at = GUEST_HEAP_BASE + 0x1003;  // no alignment asked
        for (const Case& c : cases) {
            memcpy(guest(at), c.upload.bytes, 88);
            std::string log = stderr_of([&] { tarvo_profile_upload_fix(at, "registration"); });
            // A replaced upload must now hold the server Mii byte for byte; any other upload must
            // be left exactly as it was written.
            bool right = memcmp(guest(at), c.replaced ? good.bytes : c.upload.bytes, 88) == 0 &&
                         log.find(c.log) != std::string::npos;
            if (!right) fprintf(stderr, "case %s: %s\n", c.log, log.c_str());
            ok = ok && right;
        }
        // Outside guest memory or a null address: nothing touched.
        std::string log = stderr_of([&] {
            tarvo_profile_upload_fix(0, "registration");
            // An 88-byte Mii starting 40 bytes before the end would run 48 bytes past guest
            // memory, so the hook has to refuse it rather than read or write part of it.
            tarvo_profile_upload_fix(GUEST_RANGE_END - 40, "registration");
        });
        ok = ok && log.find("outside guest memory") != std::string::npos;
        return ok;
    });
}

// A user list with records in guest memory, as the game's GetUsers leaves it.
struct PlantedList {
    // Records begin 0x1000 after the list and code texts 0x8000 after it; the constructor clears
    // 0x10000 bytes from kList, so both areas start out zeroed.
    static constexpr uint64_t kList = GUEST_HEAP_BASE + 0x10000;
    static constexpr uint64_t kRecords = kList + 0x1000;
    static constexpr uint64_t kTexts = kList + 0x8000;
    uint32_t count = 0;
    void put_u32(uint64_t at, uint32_t v) { memcpy(guest(at), &v, 4); }
    uint32_t u32(uint64_t at) const {
        uint32_t v;
        memcpy(&v, guest(at), 4);
        return v;
    }
    static uint64_t record(uint32_t i) { return kRecords + i * kUserRecordSize; }
    PlantedList() {
        memset(guest(kList), 0, 0x10000);
        uint64_t records = kRecords;
        // The list holds an 8-byte guest address of its first record at kUserListRecords, and
        // record(i) steps kUserRecordSize from there.
        memcpy(guest(kList + kUserListRecords), &records, 8);
    }
    void add(const char* symbols, const uint8_t* mii) {
        uint64_t r = record(count), text = kTexts + count * 0x40;
        // Each symbol goes into the low byte of a 2-byte unit; the high bytes and the unit after
        // the last symbol stay zero from the constructor's memset.
        for (int i = 0; symbols[i]; i++) guest(text)[2 * i] = (uint8_t)symbols[i];
        memcpy(guest(r + kUserCodeText), &text, 8);
        put_u32(r + kUserCodeUnits, 10);
        if (mii) memcpy(guest(r + kUserMii), mii, 88);
        // The count in the list is rewritten after every add, so the list always reports exactly
        // the records planted so far.
        put_u32(kList + kUserListCount, ++count);
    }
    const uint8_t* mii(uint32_t i) const { return guest(record(i) + kUserMii); }
};

TEST(TarvoProfile, PlayHistoryOnPlantedRecords) {
    TestCerts certs("localhost");
    ASSERT_TRUE(certs.ok);
    MiiCharInfo good = server_mii();
    with_server(certs, 200, profile_json(base64(good.bytes, 88)), [&](std::optional<HttpsServer>&) {
        reserve_guest();
        g_settings.replace_bad_mii = 1;
        bool ok = true;
        auto check = [&](bool c, const char* what) {
            if (!c) fprintf(stderr, "failed: %s\n", what);
            ok = ok && c;
        };
        // The line's 16-digit hash belongs to another account, so the hook must leave this line
        // aside and write its own line in its place.
        write_file("tarvo-maker.txt", "0123456789abcdef ZZZ-ZZZ-ZZZ\n");  // for another account: ignored
        uint8_t blank[88] = {}, bad[88];
        memcpy(bad, good.bytes, 88);
        bad[0x41] = 2;
        PlantedList list;
        list.add("K7P2QX9ZZ", blank);  // the player's own record
        list.add("ABC123XYZ", blank);
        list.add("DEF456UVW", bad);
        list.add("GHJ789RST", good.bytes);
        list.add("abc123xyz", blank);  // no maker code
        // Nine records in total, indexes 0 to 8, one more than the eight the hook handles.
        for (const char* c : {"B00000001", "B00000002", "B00000003", "B00000004"}) list.add(c, blank);
        GuestContext ctx = {};
        ctx.x[0] = 0x1234;
        // The hook is given result 0x200; the skip case with 0x201 below shows that another value
        // makes it leave the list alone.
        std::string log = stderr_of([&] { tarvo_play_history(&ctx, PlantedList::kList, 0x200); });
        // x0 must come back unchanged: the hook may not clobber the game's return register.
        check(ctx.x[0] == 0x1234, "x0 kept");
        MiiCharInfo made;
        check(memcmp(list.mii(0), blank, 88) == 0, "the player's own Mii kept, blank as it is");
        tarvo_generate_mii("ABC-123-XYZ", &made);
        check(memcmp(list.mii(1), made.bytes, 88) == 0, "a blank Mii replaced");
        tarvo_generate_mii("DEF-456-UVW", &made);
        check(memcmp(list.mii(2), made.bytes, 88) == 0, "an invalid Mii replaced");
        check(memcmp(list.mii(3), good.bytes, 88) == 0, "a good Mii kept");
        // Lowercase symbols do not form a maker code, so this blank record is not touched.
        check(memcmp(list.mii(4), blank, 88) == 0, "a record without a code untouched");
        // Record 7 was replaced but record 8 is still blank: only the first eight records are
        // handled.
        check(memcmp(list.mii(7), blank, 88) != 0 && memcmp(list.mii(8), blank, 88) == 0, "only 8 records");
        uint64_t first = PlantedList::record(0);
        // 4294967295 is the largest uint32_t, the value a count that does not fit is clamped to.
        check(list.u32(first + kUserPlayed) == 12 && list.u32(first + kUserCleared) == 5 &&
                  list.u32(first + kUserAttempts) == 40 && list.u32(first + kUserLivesLost) == 4294967295u,
              "statistics written, numbers clamped");
        // Statistics go only to the player's own record; record 1 keeps its 0.
        check(list.u32(PlantedList::record(1) + kUserPlayed) == 0, "other records keep theirs");
        char line[64];
        // The expected file is one line: the account hash as 16 hex digits, a space, then the
        // dashed code of the first profile fetched.
        snprintf(line, sizeof line, "%016llx K7P-2QX-9ZZ\n",
                 (unsigned long long)tarvo_account_hash("localhost", kTestToken));
        check(read_file("tarvo-maker.txt") == line, "the maker file names the first profile's code");
        for (const char* want :
             {"[tarvo] the player's maker code K7P-2QX-9ZZ: the first profile the game fetched (kept in tarvo-maker.txt)\n",
              "[tarvo] the Mii TARVO has for ABC-123-XYZ is not usable: a generated one is shown instead\n",
              "[tarvo] play history of K7P-2QX-9ZZ: 12 played, 5 cleared, 40 attempts, 4294967295 lives lost\n"})
            check(log.find(want) != std::string::npos, want);

        TarvoPlayedStats stats = {};
        check(tarvo_profile_stats("K7P-2QX-9ZZ", &stats) && strcmp(stats.username, "Kim") == 0 &&
                  stats.world_records == 0 && stats.first_clears == 2 && stats.plays == 12,
              "the profile: name cleaned of its tag and blanks, numbers clamped");

        // Lists the hook leaves alone, and records beyond guest memory.
        struct Skip {
            const char* name;
            uint32_t busy;
            uint64_t result;
            uint32_t count;
            uint64_t records;
        } skips[] = {
            {"busy list", 1, 0, 9, PlantedList::kRecords},
            {"another state byte", 0, 0x201, 9, PlantedList::kRecords},
            {"no records", 0, 0, 0, PlantedList::kRecords},
            {"records outside guest memory", 0, 0, 9, GUEST_RANGE_END - 0x100},
        };
        // Played is reset to 0 before each skip case, so any write by the hook would show up in
        // the check.
        for (const Skip& k : skips) {
            list.put_u32(first + kUserPlayed, 0);
            list.put_u32(PlantedList::kList + kUserListBusy, k.busy);
            list.put_u32(PlantedList::kList + kUserListCount, k.count);
            // The records pointer is overwritten directly, so that a pointer near the end of guest
            // memory can be planted.
            memcpy(guest(PlantedList::kList + kUserListRecords), &k.records, 8);
            stderr_of([&] { tarvo_play_history(&ctx, PlantedList::kList, k.result); });
            check(list.u32(first + kUserPlayed) == 0, k.name);
        }
        // The list object itself at the end of guest memory.
        stderr_of([&] { tarvo_play_history(&ctx, GUEST_RANGE_END - 0x10, 0); });
        return ok;
    });
}

}  // namespace
