// The course server's decrypted stream, rewritten between the TLS layer and
// the game's read buffer: player lists without a country get one (WebSocket
// frames of the game's messages, re-chunked into as many frames as came),
// player names lose symbols the game cannot draw and a trailing "#0" tag,
// blank Miis are replaced, and a login clock more than a day off becomes
// this machine's UTC time.
//
// Pure: bytes in, bytes out, no I/O, logging or settings of its own. Bytes
// that a pass cannot judge yet (an incomplete frame, or the last bytes that
// may start a record) are held back; any split of the same stream into reads
// gives the same output. Only an incomplete WebSocket frame makes a read
// wait for more; a record that may go on is released as soon as the source
// has nothing more at the moment.
#pragma once

#include <cstdint>

constexpr uint64_t REWRITE_MII_SIZE = 88;
constexpr uint64_t REWRITE_TITLE_SIZE = 20;

struct RewriteEnv {
    bool maker_flags;         // give the player list's records a country
    bool clean_usernames;
    bool strip_discord_tags;
    char own_flag[3];         // the player's own country, two letters
    char own_code[10];        // the player's own maker code, 9 characters; empty when unknown
    // A replacement for a blank Mii of the record (code may be empty): true
    // when out was written. Null: blank Miis stay.
    bool (*fix_blank_mii)(const char* code, const char* name, uint8_t out[REWRITE_MII_SIZE]);
    // The game's 20-byte title text that ends a login time record (19
    // characters and a 0); null: no clock pass.
    const uint8_t* login_title;
    int64_t now;              // UTC seconds
};

struct RewriteCounts {
    int32_t countries;  // records given a country
    int32_t names;      // names cleaned or stripped of a tag
    int32_t miis;       // blank Miis replaced
    int32_t clocks;     // login times replaced
};

struct RewriteState {
    uint8_t* buf;
    uint64_t len, cap;
    bool fetch_more;  // bytes are held back
    bool incomplete;  // the frame walk stopped at an incomplete frame
    int32_t upgrade;  // 0 not known yet, 1 WebSocket frames are walked, -1 never
    uint64_t scan;    // where the frame walk goes on
    uint64_t names_pos, mii_pos, clock_pos;  // where the record passes go on
};

// The source of decrypted bytes: at most size bytes into buf. wait = false
// asks only for what is there now. Answers the count, 0 at the end of the
// stream, -1 when nothing is there (without waiting, or in a non-blocking
// mode), or another negative value for a failure.
typedef int64_t (*RewriteSource)(void* user, uint8_t* buf, uint64_t size, bool wait);

// One read (or peek) of at most size bytes into out: the count delivered
// (0 also at the end of the stream), -1 when the source would block, or the
// source's failure. Counts what the passes changed.
int64_t rewrite_read(RewriteState* st, const RewriteEnv* env, RewriteSource source, void* user, uint8_t* out,
                     uint64_t size, bool peek, RewriteCounts* counts);
// Bytes held back for the game.
uint64_t rewrite_pending(const RewriteState* st);
void rewrite_free(RewriteState* st);
