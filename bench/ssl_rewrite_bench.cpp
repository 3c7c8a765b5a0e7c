// The course-server stream rewriter over 64 MiB of recorded WebSocket frames
// (game messages with a name and a blank Mii each, and a player list to give countries
// every 16th message), read as the game reads a TLS connection (16 KiB
// records, 64 KiB reads), against memcpy of the same bytes. Goal: at least
// 0.25x of memcpy's throughput.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "../tests/runtime/services/ssl/rewrite_stream.h"

using namespace rwtest;

namespace {

// Building stops at the first frame that reaches this size, so the recorded stream can run a
// little past 64 MiB.
constexpr size_t kStream = 64u << 20;
constexpr size_t kRecord = 16u << 10;
constexpr size_t kRead = 64u << 10;

// Fills every byte with 7 and reports success, so each blank Mii the rewriter meets is replaced;
// the pass is then checked through counts.miis.
bool fix_mii(const char*, const char*, uint8_t out[REWRITE_MII_SIZE]) {
    memset(out, 7, REWRITE_MII_SIZE);
    return true;
}

const Bytes& recorded() {
    // The stream is built once and reused by both benches; seed 5 makes it the same bytes on every
    // run.
    static Bytes s = [] {
        std::mt19937 rng(5);
        Bytes b;
        add(b, kUpgrade);
        for (uint32_t i = 0; b.size() < kStream; i++) {
            // Every 16th message (i = 0, 16, 32, …) is a player list of eight user records, the
            // odd ones with "US" and the even ones with an empty country.
            if (i % 16 == 0) {
                std::vector<Bytes> records;
                for (int r = 0; r < 8; r++)
                    records.push_back(user_record("ABCDEF12" + std::to_string(r), "Player\n#0", r % 2 ? "US" : ""));
                add(b, message_frames(player_list(records), 1000));
                continue;
            }
            // A random payload of 1024 to 4095 bytes, with the named block below copied over it
            // from offset 100.
            Bytes part(1024 + rng() % 3072);
            for (uint8_t& x : part) x = (uint8_t)(rng() & 0xFF);
            Bytes named = code_and_name("MIICODE99", "Kate", 8);
            named.insert(named.end(), {1, 2, 3, 4, 0x58, 0});
            // The name block ends in REWRITE_MII_SIZE zero bytes, the blank Mii the rewriter is
            // expected to fill.
            named.insert(named.end(), REWRITE_MII_SIZE, 0);
            memcpy(part.data() + 100, named.data(), named.size());
            add(b, ws_frame(game_message(0, part)));
        }
        return b;
    }();
    return s;
}

void BM_RewriteRecordedFrames(benchmark::State& state) {
    const Bytes& in = recorded();
    RewriteEnv env = {};
    env.maker_flags = env.clean_usernames = env.strip_discord_tags = true;
    memcpy(env.own_flag, "CA", 3);
    env.fix_blank_mii = fix_mii;
    env.login_title = kTitle;
    env.now = 1800000000;
    // The feed hands the input on in 16 KiB pieces, as the TLS records the game reads.
    std::vector<size_t> pieces = {kRecord};
    std::vector<uint8_t> out(kRead);
    for (auto _ : state) {
        // A fresh state for each pass, so every iteration rewrites the whole stream from the
        // upgrade onward.
        RewriteState st = {};
        RewriteCounts counts = {};
        Feed f = {in.data(), in.size(), 0, &pieces};
        uint64_t total = 0;
        for (;;) {
            int64_t n = rewrite_read(&st, &env, feed_source, &f, out.data(), kRead, false, &counts);
            if (n <= 0) break;
            total += (uint64_t)n;
        }
        rewrite_free(&st);
        benchmark::DoNotOptimize(total);
        // The output may not be shorter than the input, and countries, names and Miis must each
        // have been rewritten at least once; otherwise the result says nothing.
        if (total < in.size() || counts.countries == 0 || counts.names == 0 || counts.miis == 0)
            state.SkipWithError("the stream was not rewritten");
    }
    // Counted in input bytes, as the memcpy bench is, so the two throughputs compare directly.
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)in.size());
}

void BM_MemcpyRecordedFrames(benchmark::State& state) {
    const Bytes& in = recorded();
    std::vector<uint8_t> out(in.size());
    for (auto _ : state) {
        memcpy(out.data(), in.data(), in.size());
        benchmark::DoNotOptimize(out.data());
        // Keeps the copy from being dropped as unused.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)in.size());
}

}  // namespace

BENCHMARK(BM_RewriteRecordedFrames)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyRecordedFrames)->Unit(benchmark::kMillisecond);
