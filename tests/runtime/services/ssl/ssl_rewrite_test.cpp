// The stream rewriter on crafted course-server streams: countries for player
// lists in WebSocket frames, names, blank Miis, the login clock, what is held
// back, and that any split of a stream gives the same bytes.
#include "services/ssl/ssl_rewrite.h"

#include <gtest/gtest.h>

#include <random>

#include "rewrite_stream.h"
#include "services/ssl/country_guess.h"
#include "services/ssl/username.h"

using namespace rwtest;

namespace {

// Copied into env.now; the login times in NamesMiisAndTheClockAreFixedInPlace are set two hours
// and two days away from this instant.
constexpr int64_t kNow = 1800000000;  // 2027-01-15 08:00:00 UTC
// Only the first nine bytes are non-zero and the rest are zero-filled, so the all-zero Mii slots
// the tests insert differ from what the callback writes.
const uint8_t kMii[REWRITE_MII_SIZE] = {1, 2, 3, 4, 5, 6, 7, 8, 9};

std::string g_mii_code, g_mii_name;
// Used as env.fix_blank_mii: it keeps the code and name it was given in the two globals so a test
// can check what the rewriter passed, writes kMii into out and always reports success.
bool fix_mii(const char* code, const char* name, uint8_t out[REWRITE_MII_SIZE]) {
    g_mii_code = code;
    g_mii_name = name;
    memcpy(out, kMii, REWRITE_MII_SIZE);
    return true;
}

// Turns on all three rewrite options, makes OWNCODE01 the reader's own code with flag FR, and sets
// the Mii callback, login title and clock; the memcpy lengths 3 and 10 include each string's
// terminating NUL.
RewriteEnv env_all() {
    RewriteEnv e = {};
    e.maker_flags = e.clean_usernames = e.strip_discord_tags = true;
    memcpy(e.own_flag, "FR", 3);
    memcpy(e.own_code, "OWNCODE01", 10);
    e.fix_blank_mii = fix_mii;
    e.login_title = kTitle;
    e.now = kNow;
    return e;
}

TEST(SslRewrite, APlayerListOverThreeFramesGetsItsCountryAndKeepsItsFrames) {
    RewriteEnv env = env_all();
    Bytes body = player_list({user_record("ABCDEF123", "Bob", "US"), user_record("QWERTY789", "\xe3\x81\x82\xea\xb0\x80"),
                              user_record("ZZZ000111", "Anna", "DE")},
                             {0x55, 0x66});
    // Example: a 100-byte body gives chunk 36, so frames of 36, 36 and 28 bytes; after the rewrite
    // the last grows to 31 and the first two keep their size.
    size_t chunk = (body.size() + 2) / 3 + 2;  // room for the 3 new bytes in the last part
    Bytes in;
    add(in, kUpgrade);
    add(in, message_frames(body, chunk));
    ASSERT_EQ(frames_of(in, kUpgrade.size()).size(), 3u);
    // Each pieces list sets a different way the source hands out the input, and every one must
    // produce the same three frames.
    for (std::vector<size_t> pieces : {std::vector<size_t>{}, {1}, {5, 17, 3}}) {
        RewriteCounts counts;
        Bytes out = rewrite_all(in, env, pieces, {1 << 20}, &counts);
        ASSERT_GT(out.size(), kUpgrade.size());
        EXPECT_EQ(Bytes(out.begin(), out.begin() + (long)kUpgrade.size()), Bytes(kUpgrade.begin(), kUpgrade.end()));
        std::vector<Bytes> frames = frames_of(out, kUpgrade.size());
        ASSERT_EQ(frames.size(), 3u);
        Bytes got = body_of(frames);
        // Only the record without a country changes, and it adds 3 bytes to the body.
        ASSERT_EQ(got.size(), body.size() + 3);
        // chunk, chunk and the rest, each frame's A saying so, fragment numbers kept.
        for (int i = 0; i < 3; i++) {
            // The added bytes land in the last frame, so the first two parts stay chunk long.
            size_t part = i < 2 ? chunk : got.size() - 2 * chunk;
            // A frame is 12 bytes, plus the count held in its byte 1, plus its part; bytes 2 and 3
            // hold the part's length little-endian, and byte 7 holds the fragment number: 1 and 2
            // for the first frames, 0 for the last.
            EXPECT_EQ(frames[i].size(), 12 + frames[i][1] + part);
            EXPECT_EQ((size_t)(frames[i][2] | frames[i][3] << 8), part);
            EXPECT_EQ(frames[i][7], i < 2 ? i + 1 : 0);
        }
        EXPECT_EQ(country_of(got, 0), "US");
        EXPECT_EQ(country_of(got, 1), "JP");  // kana and Hangul
        EXPECT_EQ(country_of(got, 2), "DE");
        uint32_t rest;
        // The body's first four bytes count the bytes after them, so the rewriter has to raise
        // that length by the 3 added bytes.
        memcpy(&rest, got.data(), 4);
        EXPECT_EQ(rest, got.size() - 4);
        // The 0x55, 0x66 trailer stays at the end of the body, after the grown record list.
        EXPECT_EQ(got[got.size() - 2], 0x55);
        // Only one record was given a country, whatever the split.
        EXPECT_EQ(counts.countries, 1);
    }
}

TEST(SslRewrite, ASingleFrameIsRewrittenOnlyWhenTheNewBodyStillFits) {
    RewriteEnv env = env_all();
    struct Case {
        size_t body;
        bool rewritten;
    } cases[] = {{500, true}, {1300 - 3, true}, {1300 - 2, false}, {1400, false}};
    for (const Case& c : cases) {
        Bytes rec = user_record("QWERTY789", "Mia");
        // The padding is sized so the whole body is exactly c.body bytes, counting 18 + 5 bytes as
        // the list's own overhead; the ASSERT below checks that sum.
        Bytes body = player_list({rec}, Bytes(c.body - 18 - 5 - rec.size(), 0x11));
        ASSERT_EQ(body.size(), c.body);
        Bytes in;
        add(in, kUpgrade);
        // A chunk of 65535 keeps each body in a single frame.
        add(in, message_frames(body, 65535));
        Bytes out = rewrite_all(in, env, {});
        // An unchanged size means the frame was passed through untouched.
        EXPECT_EQ(out.size() != in.size(), c.rewritten) << c.body;
        if (c.rewritten) EXPECT_EQ(body_of(frames_of(out, kUpgrade.size())).size(), c.body + 3);
    }
}

TEST(SslRewrite, TheUpgradeAnswerIsHeldBackUntilItsHeaderEnds) {
    RewriteEnv env = env_all();
    Bytes in(kUpgrade.begin(), kUpgrade.end());
    std::vector<size_t> pieces = {20, 0, 1000};  // 20 bytes, then nothing for a while
    Feed f = {in.data(), in.size(), 0, &pieces};
    RewriteState st = {};
    RewriteCounts counts = {};
    uint8_t out[256];
    // With only 20 bytes of the answer and no header end yet, nothing is handed out: the read
    // returns -1 and the bytes stay buffered in st.
    EXPECT_EQ(rewrite_read(&st, &env, feed_source, &f, out, sizeof out, false, &counts), -1);
    EXPECT_EQ(rewrite_pending(&st), 20u);
    // The next read gets the rest and hands over the whole answer at once, unchanged.
    EXPECT_EQ(rewrite_read(&st, &env, feed_source, &f, out, sizeof out, false, &counts), (int64_t)in.size());
    EXPECT_EQ(memcmp(out, in.data(), in.size()), 0);
    // Releases the buffers st holds after the direct calls to rewrite_read.
    rewrite_free(&st);
}

TEST(SslRewrite, AStreamWithNothingToRewritePassesThroughByteForByte) {
    std::mt19937 rng(7);
    Bytes plain;
    add(plain, "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n");
    // Random payload bytes, fixed by the seed, after an ordinary HTTP header.
    for (int i = 0; i < 5000; i++) plain.push_back((uint8_t)(rng() & 0xFF));
    Bytes frames;
    add(frames, kUpgrade);
    Bytes other = player_list({user_record("ABCDEF123", "Bob", "US")});  // every record has a country
    add(frames, message_frames(other, 40));
    add(frames, ws_frame(Bytes(300, 0x58), 0x81));  // a text frame
    for (const Bytes* in : {&plain, &frames}) {
        for (std::vector<size_t> pieces : {std::vector<size_t>{}, {1}, {3, 1000, 7}}) {
            // Reads of up to 1 MiB and of 5 bytes; both inputs must come back byte for byte under
            // every split.
            EXPECT_EQ(rewrite_all(*in, env_all(), pieces, {1 << 20, 5}), *in);
        }
    }
}

TEST(SslRewrite, NamesMiisAndTheClockAreFixedInPlace) {
    RewriteEnv env = env_all();
    Bytes in;
    add(in, "HTTP/1.1 200 OK\r\n\r\n");
    // A 20-byte name field whose #0 tag is stripped.
    add(in, code_and_name("ABCDEF123", "name#0", 20));
    // A line break and a three-byte character that the cleaner removes.
    add(in, code_and_name("ABCDEF124", "li\nne\xee\x82\xa0", 20));
    // A name that is only #0 keeps its tag.
    add(in, code_and_name("ABCDEF125", "#0", 8));
    // A Mii with a record before it.
    add(in, code_and_name("MIICODE99", "Kate", 8));
    in.insert(in.end(), {1, 2, 3, 4});
    in.insert(in.end(), {0x58, 0});
    in.insert(in.end(), REWRITE_MII_SIZE, 0);
    // The Mii's offset, used to check what the callback wrote there.
    size_t mii_at = in.size() - REWRITE_MII_SIZE;
    size_t far = in.size();
    add(in, login_time(pack_time(2027, 1, 17, 8, 0, 0)));  // two days ahead
    size_t near = in.size();
    add(in, login_time(pack_time(2027, 1, 15, 10, 0, 0)));  // two hours off
    add(in, "tail");
    RewriteCounts counts;
    // The output checked below comes from 7- and 64-byte pieces; the unsplit run on the next line
    // only collects counts.
    Bytes out = rewrite_all(in, env, {7, 64});
    rewrite_all(in, env, {}, {1 << 20}, &counts);
    ASSERT_EQ(out.size(), in.size());
    auto field = [&](size_t record) {
        // 19 is the length of the HTTP header; each record with a 20-byte name field is 34 bytes,
        // with its name 14 bytes in, and the first 19 bytes of the field are compared.
        size_t at = 19 + record * 34 + 14;
        return std::string((const char*)out.data() + at, 19);
    };
    // Removed characters are replaced by trailing spaces, so the field keeps its width.
    EXPECT_EQ(field(0), "name" + std::string(15, ' '));
    EXPECT_EQ(field(1), "line" + std::string(15, ' '));
    // The third record starts after two 34-byte records, and its #0 name is unchanged.
    EXPECT_EQ(std::string((const char*)out.data() + 19 + 68 + 14, 7), "#0     ");
    EXPECT_EQ(memcmp(out.data() + mii_at, kMii, REWRITE_MII_SIZE), 0);
    EXPECT_EQ(g_mii_code, "MIICODE99");
    // The callback receives the name field with its space padding.
    EXPECT_EQ(g_mii_name, "Kate   ");
    uint64_t far_t, near_t;
    // In each login_time block the 8-byte time follows one leading byte.
    memcpy(&far_t, out.data() + far + 1, 8);
    memcpy(&near_t, out.data() + near + 1, 8);
    // A time two days off is set to the environment's clock, while one two hours off is left
    // alone.
    EXPECT_EQ(far_t, pack_time(2027, 1, 15, 8, 0, 0));
    EXPECT_EQ(near_t, pack_time(2027, 1, 15, 10, 0, 0));
    // The third name needed no change, and only the far clock is counted.
    EXPECT_EQ(counts.names, 2);
    EXPECT_EQ(counts.miis, 1);
    EXPECT_EQ(counts.clocks, 1);
}

TEST(SslRewrite, UsernameFields) {
    struct Case {
        std::string in, clean, strip;
    } cases[] = {
        {"name#0    ", "name#0    ", "name      "},
        {"name#1234 ", "name#1234 ", "name#1234 "},
        {"#0        ", "#0        ", "#0        "},
        {"ab#  ", "ab#  ", "ab   "},
        {"a\nb\xee\x82\xa0 c", "ab c    ", "a\nb\xee\x82\xa0 c"},
        {"\n\xe2\x80\xa8", "?   ", "\n\xe2\x80\xa8"},
        // Invalid bytes (a lone surrogate, a cut sequence) become U+FFFD and the
        // rest is still cleaned; a replacement that no longer fits is cut.
        {"a\xed\xa0\x80\nb\x1b         ", "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd" "b     ",
         "a\xed\xa0\x80\nb\x1b         "},
        {"ok\xc3 \x1b  ", "ok\xef\xbf\xbd  ", "ok\xc3 \x1b  "},
        {"ok\xc3", "ok ", "ok\xc3"},
        // Nothing after a cut: the name keeps no character past one that did not fit.
        {"ok\xc3x", "ok  ", "ok\xc3x"},
        {"\xff\n", "? ", "\xff\n"},
    };
    // Each case runs both functions on its own copy; neither changes the length, so every expected
    // string is as long as its input.
    for (const Case& c : cases) {
        std::string a = c.in, b = c.in;
        // Cleaning drops control characters and some others and pads with spaces; a field left
        // with nothing becomes a question mark, as in the second and last cases.
        username_clean((uint8_t*)a.data(), a.size());
        // Stripping removes only a trailing #0 or bare # and never leaves the name empty, as the
        // #0 case shows.
        username_strip_tag((uint8_t*)b.data(), b.size());
        EXPECT_EQ(a, c.clean) << c.in;
        EXPECT_EQ(b, c.strip) << c.in;
    }
}

TEST(SslRewrite, CountriesFromTheOwnFlagTheScriptOrTheCode) {
    RewriteEnv env = env_all();
    auto country = [&](const char* code, const std::string& name) {
        char out[3] = {};
        rewrite_country(code, (const uint8_t*)name.data(), name.size(), &env, out);
        return std::string(out);
    };
    // The reader's own code gets the own flag, whatever the name.
    EXPECT_EQ(country("OWNCODE01", "me"), "FR");
    // Kana next to Hangul gives JP, while Hangul alone gives KR.
    EXPECT_EQ(country("QQQQQQQQQ", "\xe3\x81\x82\xea\xb0\x80"), "JP");
    EXPECT_EQ(country("QQQQQQQQQ", "\xea\xb0\x80"), "KR");
    EXPECT_EQ(country("QQQQQQQQQ", "\xd0\x9e\xd1\x96"), "UA");  // with U+0456
    // Without that letter, Cyrillic gives RU.
    EXPECT_EQ(country("QQQQQQQQQ", "\xd0\x9e\xd0\xbb"), "RU");
    EXPECT_EQ(country("QQQQQQQQQ", "Jos\xc3\xa9 Pe\xc3\xb1" "a"), "ES");
    // Plain letters: FNV-1a of the code, mod 100, through the weighted list.
    uint32_t h = 0x811C9DC5u;
    for (char c : std::string("ABCDEF123")) h = (h ^ (uint8_t)c) * 0x01000193u;
    // Buckets 0 to 34 give US and 35 to 64 give JP; above that the test only checks that a known
    // country comes out.
    const char* want = h % 100 < 35 ? "US" : h % 100 < 65 ? "JP" : nullptr;
    std::string got = country("ABCDEF123", "Plain");
    if (want) EXPECT_EQ(got, want);
    EXPECT_TRUE(country_known(got.c_str()));
    // The guess depends on the code alone, not on a plain name.
    EXPECT_EQ(country("ABCDEF123", "Other"), got);
    memcpy(env.own_flag, "XX", 3);  // not a country: the own record is guessed
    EXPECT_EQ(country("OWNCODE01", "\xea\xb0\x80"), "KR");
}

TEST(SslRewrite, AnySplitGivesTheSameBytes) {
    RewriteEnv env = env_all();
    Bytes in;
    add(in, kUpgrade);
    Bytes list = player_list({user_record("QWERTY789", "\xd0\x9e\xd1\x96"), user_record("ABCDEF123", "n#0")});
    add(in, message_frames(list, 50));
    add(in, ws_frame(game_message(0, code_and_name("ABCDEF125", "x\n#", 10))));
    Bytes mii = code_and_name("MIICODE99", "Kate", 8);
    mii.insert(mii.end(), {0x58, 0});
    mii.insert(mii.end(), REWRITE_MII_SIZE, 0);
    add(in, ws_frame(game_message(0, mii)));
    add(in, ws_frame(game_message(0, login_time(pack_time(2030, 1, 1, 0, 0, 0)))));
    // The same list again, in frames of 500 bytes so that one frame holds it all.
    add(in, message_frames(list, 500));
    // Reference output from an unsplit run.
    Bytes whole = rewrite_all(in, env, {});
    // Confirms the stream holds something to rewrite, so the comparisons below mean something.
    EXPECT_NE(whole, in);
    std::mt19937 rng(11);
    for (int trial = 0; trial < 40; trial++) {
        std::vector<size_t> pieces, reads;
        // The first 20 trials use pieces of 1 to 8 bytes and the rest up to 300; reads are 1 to
        // 400 bytes.
        for (int i = 0; i < 8; i++) pieces.push_back(1 + rng() % (trial < 20 ? 8 : 300));
        for (int i = 0; i < 8; i++) reads.push_back(1 + rng() % 400);
        ASSERT_EQ(rewrite_all(in, env, pieces, reads), whole) << "trial " << trial;
    }
}

}  // namespace
