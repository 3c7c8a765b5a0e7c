// The stream rewriter on any input: byte 0 switches the passes (bit 0
// countries, 1 name cleaning, 2 tag stripping, 3 Miis, 4 the clock), bytes
// 1-8 are the sizes of the pieces the source hands out, bytes 9-12 the sizes
// of the game's reads; the rest is the stream. Read in those pieces it must
// come out as it does from one whole read.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "rewrite_stream.h"

using namespace rwtest;

namespace {

bool fix_mii(const char* code, const char* name, uint8_t out[REWRITE_MII_SIZE]) {
    for (uint64_t i = 0; i < REWRITE_MII_SIZE; i++) out[i] = (uint8_t)(code[i % 10] ^ name[0] ^ i);
    return name[0] != 'N';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 13) return 0;
    RewriteEnv env = {};
    env.maker_flags = data[0] & 1;
    env.clean_usernames = data[0] & 2;
    env.strip_discord_tags = data[0] & 4;
    env.fix_blank_mii = data[0] & 8 ? fix_mii : nullptr;
    env.login_title = data[0] & 16 ? kTitle : nullptr;
    env.now = 1800000000;
    memcpy(env.own_flag, "FR", 3);
    memcpy(env.own_code, "OWNCODE01", 10);
    std::vector<size_t> pieces, reads;
    for (int i = 1; i <= 8; i++) pieces.push_back(1 + data[i]);
    for (int i = 9; i <= 12; i++) reads.push_back(1 + data[i] * 4);
    Bytes in(data + 13, data + size);
    Bytes whole = rewrite_all(in, env, {}, {in.size() + 16});
    Bytes split = rewrite_all(in, env, pieces, reads);
    if (whole != split) abort();
    return 0;
}
