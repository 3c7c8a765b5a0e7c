// Course-server streams for the stream rewriter's tests, fuzzer and
// benchmark: WebSocket frames of the game's messages, player lists, name
// records, Mii blobs and login time records, and a reader that feeds a
// stream to the rewriter in given pieces.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "services/ssl/ssl_rewrite.h"

namespace rwtest {

using Bytes = std::vector<uint8_t>;

inline void add(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }
inline void add(Bytes& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }
inline void le16(Bytes& b, uint32_t v) { b.insert(b.end(), {(uint8_t)v, (uint8_t)(v >> 8)}); }
inline void le32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; i++) b.push_back((uint8_t)(v >> (8 * i)));
}

inline const std::string kUpgrade = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n";
// The login title text the tests configure (19 characters and a 0).
inline const uint8_t kTitle[REWRITE_TITLE_SIZE] = {'Q', 'u', 'i', 'n', 't', 'r', 'e', 'l', ' ', 'L',
                                                     'o', 'g', 'i', 'n', ' ', 'T', 'i', 'm', 'e', 0};

// An unmasked binary WebSocket frame.
inline Bytes ws_frame(const Bytes& payload, uint8_t first = 0x82) {
    Bytes f = {first};
    uint64_t n = payload.size();
    if (n <= 125) {
        f.push_back((uint8_t)n);
    } else if (n <= 65535) {
        f.insert(f.end(), {126, (uint8_t)(n >> 8), (uint8_t)n});
    } else {
        f.push_back(127);
        for (int k = 7; k >= 0; k--) f.push_back((uint8_t)(n >> (8 * k)));
    }
    add(f, payload);
    return f;
}

// A game message frame payload: kind 2, the fragment number, B bytes of
// extra header, the body part.
inline Bytes game_message(uint8_t fragment, const Bytes& part, uint8_t extra = 4) {
    Bytes m = {0x80, extra};
    le16(m, (uint32_t)part.size());
    m.insert(m.end(), {7, 7, 7, fragment, 0x42, 9, 9, 9});
    for (uint8_t i = 0; i < extra; i++) m.push_back((uint8_t)(0xE0 + i));
    add(m, part);
    return m;
}

// The code-and-name part of a record: 0x0A 0x00, the code, 0, u16 n, name
// padded with spaces to n - 1 bytes and a 0.
inline Bytes code_and_name(const std::string& code, const std::string& name, uint32_t n) {
    Bytes b = {0x0A, 0x00};
    add(b, code);
    b.push_back(0);
    le16(b, n);
    std::string field = name;
    field.resize(n - 1, ' ');
    add(b, field);
    b.push_back(0);
    return b;
}

// User record data: 8 bytes, code and name, 1 byte, X, Y, and the country
// field (empty: none).
inline Bytes user_record(const std::string& code, const std::string& name, const std::string& country = "") {
    Bytes d = {1, 2, 3, 4, 5, 6, 7, 8};
    add(d, code_and_name(code, name, (uint32_t)name.size() + 4));
    d.push_back(0x33);
    le32(d, 3);
    d.insert(d.end(), {0xAA, 0xBB, 0xCC});
    le16(d, 2);
    d.insert(d.end(), {0xDD, 0xEE});
    le16(d, country.empty() ? 0 : 3);
    if (!country.empty()) {
        add(d, country);
        d.push_back(0);
    }
    return d;
}

// A player list body of the records (each record: kind 1, u32 length, data).
inline Bytes player_list(const std::vector<Bytes>& records, const Bytes& trailer = {}) {
    Bytes b = {0, 0, 0, 0, 0x73, 1, 0, 0, 0, 0, 0, 0, 0, 0};
    le32(b, (uint32_t)records.size());
    for (const Bytes& r : records) {
        b.push_back(1);
        le32(b, (uint32_t)r.size());
        add(b, r);
    }
    add(b, trailer);
    uint32_t rest = (uint32_t)b.size() - 4;
    memcpy(b.data(), &rest, 4);
    return b;
}

// A body split over frames numbered 1, 2, ..., 0 (one frame: 0) of parts of
// at most chunk bytes.
inline Bytes message_frames(const Bytes& body, size_t chunk) {
    Bytes out;
    size_t n = (body.size() + chunk - 1) / chunk;
    for (size_t i = 0; i < n; i++) {
        Bytes part(body.begin() + (long)(i * chunk), body.begin() + (long)std::min(body.size(), (i + 1) * chunk));
        add(out, ws_frame(game_message(i + 1 == n ? 0 : (uint8_t)(i + 1), part)));
    }
    return out;
}

inline uint64_t pack_time(int y, int mo, int d, int h, int mi, int s) {
    return (uint64_t)y << 26 | (uint64_t)mo << 22 | (uint64_t)d << 17 | (uint64_t)h << 12 | (uint64_t)mi << 6 |
           (uint64_t)s;
}

inline Bytes login_time(uint64_t packed) {
    Bytes b = {0};
    for (int i = 0; i < 8; i++) b.push_back((uint8_t)(packed >> (8 * i)));
    le16(b, 20);
    b.insert(b.end(), kTitle, kTitle + REWRITE_TITLE_SIZE);
    return b;
}

// Feeds a stream in pieces (cycled through; a piece of 0 answers "nothing
// now" once) and reads it all with reads of read_size bytes.
struct Feed {
    const uint8_t* data;
    size_t size, at = 0;
    const std::vector<size_t>* pieces;
    size_t next = 0;
};

inline int64_t feed_source(void* user, uint8_t* buf, uint64_t size, bool) {
    Feed* f = (Feed*)user;
    if (f->at >= f->size) return 0;
    size_t piece = f->pieces->empty() ? f->size : (*f->pieces)[f->next++ % f->pieces->size()];
    if (piece == 0) return -1;
    size_t n = std::min({piece, (size_t)size, f->size - f->at});
    memcpy(buf, f->data + f->at, n);
    f->at += n;
    return (int64_t)n;
}

// The whole rewritten stream; read sizes cycle through reads.
inline Bytes rewrite_all(const Bytes& in, const RewriteEnv& env, const std::vector<size_t>& pieces,
                         const std::vector<size_t>& reads = {1 << 20}, RewriteCounts* counts = nullptr) {
    RewriteState st = {};
    RewriteCounts c = {};
    Feed f = {in.data(), in.size(), 0, &pieces};
    Bytes out;
    std::vector<uint8_t> buf(*std::max_element(reads.begin(), reads.end()) + 1);
    for (size_t i = 0, stalls = 0; stalls < 4; i++) {
        size_t want = reads[i % reads.size()];
        int64_t n = rewrite_read(&st, &env, feed_source, &f, buf.data(), want, false, &c);
        if (n > 0) {
            out.insert(out.end(), buf.begin(), buf.begin() + n);
            stalls = 0;
        } else if (n == 0 && f.at >= f.size && want) {
            stalls++;
        } else if (n < -1) {
            break;
        }
    }
    rewrite_free(&st);
    if (counts) *counts = c;
    return out;
}

// The frames of a stream after the upgrade header: each frame's payload.
inline std::vector<Bytes> frames_of(const Bytes& s, size_t from) {
    std::vector<Bytes> out;
    size_t p = from;
    while (p + 2 <= s.size()) {
        size_t n = s[p + 1] & 0x7F, h = 2;
        if (n == 126) n = (size_t)s[p + 2] << 8 | s[p + 3], h = 4;
        if (p + h + n > s.size()) break;
        out.emplace_back(s.begin() + (long)(p + h), s.begin() + (long)(p + h + n));
        p += h + n;
    }
    return out;
}

inline Bytes body_of(const std::vector<Bytes>& frames) {
    Bytes body;
    for (const Bytes& f : frames) body.insert(body.end(), f.begin() + 12 + f[1], f.end());
    return body;
}

// The country field of the i-th record of a player list body ("" for none).
inline std::string country_of(const Bytes& body, int index) {
    size_t p = 18;
    for (int i = 0; i < index; i++) p += 5 + (body[p + 1] | body[p + 2] << 8);
    const uint8_t* d = body.data() + p + 5;
    size_t n = d[20] | d[21] << 8;
    size_t at = 27 + n + (d[23 + n] | d[24 + n] << 8);
    at += 2 + (d[at] | d[at + 1] << 8);
    size_t c = d[at] | d[at + 1] << 8;
    return c == 3 ? std::string((const char*)d + at + 2, 2) : std::string();
}

}  // namespace rwtest
