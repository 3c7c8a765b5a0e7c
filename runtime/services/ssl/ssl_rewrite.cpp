/*
 * Buffers bytes read from a connection and rewrites them before they reach the game. rewrite_read
 * pulls from a source into RewriteState's buffer. run_passes returns how many leading bytes are
 * settled, and consume drops the bytes handed out while moving every pass position back by the
 * same amount. When maker_flags is set and the stream opens with an HTTP 101 upgrade, frame_walk
 * parses WebSocket frames, joins fragmented game messages and gives player lists their missing
 * countries. The names, Mii and clock passes then search the raw bytes for name fields, blank Miis
 * and login times. Each pass holds back a tail where a match may still be incomplete, and never
 * runs past the position of the pass before it.
 */
#include "services/ssl/ssl_rewrite.h"

#include "platform/byte_order.h"
#include "services/ssl/country_guess.h"
#include "services/ssl/username.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

namespace {

constexpr uint64_t kFrameMax = 0x100000;  // 1 MiB: a frame, and a message's body
constexpr int kRunMax = 255;              // frames of one message
// A single-frame message may grow to this body size, or to its old size if that is larger, and
// still stay one frame.
constexpr uint64_t kChunkSingleMin = 1300;
// How far each record pass must see past a record's start, and how far the
// Mii pass looks back: what the passes hold back while more may come.
constexpr uint64_t kNameSpan = 14 + 200;
constexpr uint64_t kMiiSpan = 2 + REWRITE_MII_SIZE;
constexpr uint64_t kMiiLookBack = 96;
constexpr uint64_t kClockLag = 128;  // the clock pass stays behind the Mii pass's look-back
// A login-time record is a 0 byte and an 8-byte packed time, followed from offset 9 by the title
// needle.
constexpr uint64_t kClockSpan = 31;
constexpr uint64_t kReadMax = 1ull << 20;
// Returned by rewrite_read when the buffer cannot grow.
constexpr int64_t kNoMemory = -1000;

uint64_t min64(uint64_t a, uint64_t b) { return a < b ? a : b; }
uint64_t max64(uint64_t a, uint64_t b) { return a > b ? a : b; }

// Room for need bytes (and one spare).
bool reserve(RewriteState* st, uint64_t need) {
    // Capacity doubles from 4096 until need + 1 fits. For example, need 5000 gives 8192. If
    // realloc fails, the old buffer is kept.
    if (need + 1 <= st->cap) return true;
    uint64_t cap = st->cap ? st->cap : 4096;
    while (cap < need + 1) cap *= 2;
    uint8_t* b = (uint8_t*)realloc(st->buf, cap);
    if (!b) return false;
    st->buf = b;
    st->cap = cap;
    return true;
}

// ---- WebSocket frames and the game's messages ----

struct Frame {
    // Offsets into the buffer: the frame's first byte, the header size, the payload size, and the
    // byte just after the frame.
    uint64_t start, header, payload, end;
};

// The frame at pos: 1 complete, 0 not complete in the buffer, -1 a length
// that can never be (over 1 MiB, or high bits set).
int frame_at(const uint8_t* b, uint64_t len, uint64_t pos, Frame* f) {
    // Callers keep pos at or below len.
    if (len - pos < 2) return 0;
    uint8_t l7 = b[pos + 1] & 0x7F;
    // A 7-bit length of 126 means a 16-bit length follows, and 127 means a 64-bit length follows.
    // The mask bit adds a 4-byte key. For example, bytes 82 7E 01 00 give header 4 and payload
    // 256.
    uint64_t header = l7 == 126 ? 4 : l7 == 127 ? 10 : 2;
    if (b[pos + 1] & 0x80) header += 4;
    if (len - pos < header) return 0;
    uint64_t payload = l7;
    if (l7 == 126) payload = (uint64_t)b[pos + 2] << 8 | b[pos + 3];
    if (l7 == 127) {
        payload = 0;
        for (int i = 0; i < 8; i++) payload = payload << 8 | b[pos + 2 + i];
        if (payload >> 32 || payload > kFrameMax) return -1;
    }
    if (len - pos - header < payload) return 0;
    *f = {pos, header, payload, pos + header + payload};
    return 1;
}

// A frame carrying a game message of kind 2 with a consistent length: its
// fragment number, or -1.
int candidate(const uint8_t* b, const Frame& f) {
    // Only unmasked final binary frames (0x82) qualify. Their 12-byte message header holds 0x80,
    // an extra-byte count at [1], the body length at [2..3], the fragment number at [7] and the
    // kind in the low 5 bits of [8]. The payload must equal 12 + extra + body exactly.
    if (b[f.start] != 0x82 || (b[f.start + 1] & 0x80) || f.payload < 12) return -1;
    const uint8_t* p = b + f.start + f.header;
    uint16_t body = le16(p + 2);
    if (p[0] != 0x80 || body == 0 || f.payload != 12u + p[1] + body || (p[8] & 0x1F) != 2) return -1;
    return p[7];
}

const uint8_t* body_part(const uint8_t* b, const Frame& f, uint64_t* size) {
    const uint8_t* p = b + f.start + f.header;
    *size = le16(p + 2);
    // The body starts after the 12 header bytes and the p[1] extra bytes.
    return p + 12 + p[1];
}

bool code_char(uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); }

// The offset of a user record's country length field, or -1.
int64_t country_field(const uint8_t* d, uint64_t len) {
    // A record has 10 at [8..9], nine code characters at 10-18 and a 0 at 19. The name's 16-bit
    // length (1-200) is at 20, with the name ending in a 0 from 22. After one byte comes a
    // 32-bit-length field and then a 16-bit-length field. The returned offset is the country's
    // 16-bit length, and its data must also fit.
    if (len < 22 || le16(d + 8) != 10 || d[19] != 0) return -1;
    for (int i = 10; i < 19; i++)
        if (!code_char(d[i])) return -1;
    uint64_t n = le16(d + 20);
    if (n < 1 || n > 200 || 27 + n > len || d[22 + n - 1] != 0) return -1;
    uint64_t at = 27 + n + le32(d + 23 + n);
    if (at + 2 > len) return -1;
    at += 2 + le16(d + at);
    if (at + 2 > len || at + 2 + le16(d + at) > len) return -1;
    return (int64_t)at;
}

// A player list with every record complete and located and at least one
// without a country, rewritten with countries into out (malloc'd): its size,
// or 0 when the body stays as it is. Counts the records given a country.
uint64_t rewrite_player_list(const uint8_t* body, uint64_t len, const RewriteEnv* env, uint8_t** out, int32_t* given) {
    // The body's first 32 bits hold its length minus 4, and bytes 4 and 5 must be 0x73 and 1. The
    // record count (1-1000) is at 14. Records start at 18, each being a byte, a 32-bit length and
    // that many bytes.
    if (len < 18 || le32(body) != len - 4 || body[4] != 0x73 || body[5] != 1) return 0;
    uint32_t count = le32(body + 14);
    if (count < 1 || count > 1000) return 0;
    uint64_t pos = 18;
    int32_t blank = 0;
    for (uint32_t i = 0; i < count; i++) {
        // The two subtractions cannot wrap, so an oversized record length is rejected rather than
        // overflowing pos.
        if (len - pos < 5 || len - pos - 5 < le32(body + pos + 1)) return 0;
        uint64_t l = le32(body + pos + 1);
        int64_t c = country_field(body + pos + 5, l);
        if (c < 0) return 0;
        if (le16(body + pos + 5 + c) == 0) blank++;
        pos += 5 + l;
    }
    if (!blank) return 0;
    // Each blank record grows by 3 bytes: its country length changes from 0 to 3, followed by two
    // letters and a 0.
    uint64_t size = len + 3 * (uint64_t)blank;
    uint8_t* n = (uint8_t*)malloc(size);
    if (!n) return 0;
    memcpy(n, body, 18);
    uint64_t in = 18, o = 18;
    for (uint32_t i = 0; i < count; i++) {
        uint64_t l = le32(body + in + 1);
        const uint8_t* d = body + in + 5;
        uint64_t c = (uint64_t)country_field(d, l);
        if (le16(d + c) != 0) {
            memcpy(n + o, body + in, 5 + l);
            o += 5 + l;
        } else {
            n[o] = body[in];
            put_le32(n + o + 1, (uint32_t)(l + 3));
            memcpy(n + o + 5, d, c);
            uint8_t* f = n + o + 5 + c;
            put_le16(f, 3);
            uint64_t name_len = le16(d + 20);
            // The name length includes its 0, so rewrite_country gets the bare name.
            rewrite_country((const char*)d + 10, d + 22, name_len - 1, env, (char*)f + 2);
            f[4] = 0;
            memcpy(f + 5, d + c + 2, l - c - 2);
            o += 5 + l + 3;
        }
        in += 5 + l;
    }
    // Bytes after the last record are copied unchanged, and the overall length at 0 is updated to
    // match.
    memcpy(n + o, body + in, len - in);
    put_le32(n, (uint32_t)(size - 4));
    *out = n;
    *given = blank;
    return size;
}

uint64_t frame_header_size(uint64_t payload) { return payload <= 125 ? 2 : payload <= 65535 ? 4 : 10; }

// Replaces the message in frames[0..n) by the rewritten body spread over as
// many frames: the new end of the message in the buffer, or 0 when it stays.
uint64_t reemit(RewriteState* st, const Frame* frames, int n, const uint8_t* body, uint64_t len) {
    // The frame count is kept. The chunk is the largest old body part, every frame but the last
    // carries exactly chunk bytes, and the last must be non-empty. For example, with n 2 and chunk
    // 1000, len 1500 splits as 1000 + 500, while len 2100 or 900 leaves the message as it was.
    uint64_t chunk = 0;
    for (int i = 0; i < n; i++) {
        uint64_t part;
        body_part(st->buf, frames[i], &part);
        chunk = max64(chunk, part);
    }
    if (n == 1) chunk = max64(chunk, kChunkSingleMin);
    if (len > n * chunk || (n > 1 && len <= (n - 1) * chunk)) return 0;
    uint64_t total = 0;
    for (int i = 0; i < n; i++) {
        uint64_t part = i < n - 1 ? chunk : len - (n - 1) * chunk;
        // Each frame keeps its own 12-byte header and extra bytes, and only the body length is
        // rewritten.
        uint64_t payload = 12 + st->buf[frames[i].start + frames[i].header + 1] + part;
        total += frame_header_size(payload) + payload;
    }
    uint8_t* out = (uint8_t*)malloc(total);
    if (!out) return 0;
    uint64_t o = 0;
    for (int i = 0; i < n; i++) {
        const uint8_t* p = st->buf + frames[i].start + frames[i].header;
        uint64_t part = i < n - 1 ? chunk : len - (n - 1) * chunk;
        uint64_t payload = 12 + p[1] + part;
        out[o++] = 0x82;
        if (payload <= 125) {
            out[o++] = (uint8_t)payload;
        } else if (payload <= 65535) {
            out[o++] = 126;
            out[o++] = (uint8_t)(payload >> 8);
            out[o++] = (uint8_t)payload;
        } else {
            out[o++] = 127;
            for (int k = 7; k >= 0; k--) out[o++] = (uint8_t)(payload >> (8 * k));
        }
        memcpy(out + o, p, 12 + p[1]);
        put_le16(out + o + 2, (uint16_t)part);
        o += 12 + p[1];
        memcpy(out + o, body + (uint64_t)i * chunk, part);
        o += part;
    }
    uint64_t start = frames[0].start, old_end = frames[n - 1].end;
    // The new frames are spliced in place of the old ones, with the rest of the buffer moved to
    // follow them.
    if (!reserve(st, st->len - (old_end - start) + total)) {
        free(out);
        return 0;
    }
    memmove(st->buf + start + total, st->buf + old_end, st->len - old_end);
    memcpy(st->buf + start, out, total);
    st->len = st->len - (old_end - start) + total;
    free(out);
    return start + total;
}

// The frame walk from the scan position: the position of an incomplete
// message (held back), or len.
uint64_t frame_walk(RewriteState* st, const RewriteEnv* env, bool final, RewriteCounts* counts) {
    // A run starts at a fragment 0, which is complete alone, or at a fragment 1. The following
    // fragments must be numbered 2, 3 and so on, and a 0 ends the run.
    uint64_t pos = st->scan;
    Frame run[kRunMax];
    while (pos < st->len) {
        Frame f;
        int got = frame_at(st->buf, st->len, pos, &f);
        if (got < 0) {
            // An impossible length stops the frame walk for this connection, and the whole buffer
            // is released.
            st->upgrade = -1;
            st->scan = st->len;
            return st->len;
        }
        if (got == 0) break;
        int frag = candidate(st->buf, f);
        if (frag < 0 || frag > 1) {
            pos = f.end;
            continue;
        }
        int n = 1;
        run[0] = f;
        bool complete = frag == 0, fits = true;
        uint64_t body_len;
        body_part(st->buf, f, &body_len);
        for (uint64_t q = f.end; !complete;) {
            Frame g;
            int next = frame_at(st->buf, st->len, q, &g);
            if (next == 0) break;
            int k = next < 0 ? -1 : candidate(st->buf, g);
            uint64_t part = 0;
            if (k >= 0) body_part(st->buf, g, &part);
            // A stray frame, a run reaching 255 frames, or a body over 1 MiB drops the run. The
            // walk then resumes right after the run's first frame.
            if ((k != n + 1 && k != 0) || n == kRunMax || body_len + part > kFrameMax) {
                fits = false;
                break;
            }
            run[n++] = g;
            body_len += part;
            complete = k == 0;
            q = g.end;
        }
        if (!fits) {
            pos = f.end;
            continue;
        }
        if (!complete) {
            // An unfinished run is held back from its first frame, unless the stream has ended.
            st->scan = pos;
            if (final) break;
            st->incomplete = true;
            return pos;
        }
        uint64_t next = run[n - 1].end;
        uint8_t* body = (uint8_t*)malloc(body_len ? body_len : 1);
        if (body) {
            uint64_t o = 0;
            for (int i = 0; i < n; i++) {
                uint64_t part;
                const uint8_t* p = body_part(st->buf, run[i], &part);
                memcpy(body + o, p, part);
                o += part;
            }
            uint8_t* rewritten = nullptr;
            int32_t given = 0;
            // When allocation fails, the message passes through unchanged.
            uint64_t size = rewrite_player_list(body, body_len, env, &rewritten, &given);
            if (size) {
                uint64_t end = reemit(st, run, n, rewritten, size);
                if (end) {
                    next = end;
                    counts->countries += given;
                }
                free(rewritten);
            }
            free(body);
        }
        pos = next;
    }
    if (pos < st->len && !final) {
        st->scan = pos;
        st->incomplete = true;
        return pos;
    }
    // The stream ended inside a frame: this connection is not walked any more.
    if (pos < st->len) st->upgrade = -1;
    st->scan = st->len;
    return st->len;
}

// ---- The record passes ----

bool name_shape(const uint8_t* b, uint64_t p, uint64_t end, uint64_t* name_len) {
    // A name field is 0x0A, 0, nine code characters and 0, then a 16-bit length (2-200): 14 bytes
    // in all. The name that follows ends in a 0.
    if (end - p < 14 || b[p] != 0x0A || b[p + 1] != 0 || b[p + 11] != 0) return false;
    for (int i = 2; i < 11; i++)
        if (!code_char(b[p + i])) return false;
    uint64_t n = le16(b + p + 12);
    if (n < 2 || n > 200 || end - p - 14 < n || b[p + 14 + n - 1] != 0) return false;
    *name_len = n;
    return true;
}

void names_pass(RewriteState* st, const RewriteEnv* env, uint64_t end, bool final, RewriteCounts* counts) {
    // Holding back kNameSpan means any field starting before stop is in the buffer whole.
    uint64_t stop = final ? end : (end > kNameSpan ? end - kNameSpan : 0);
    uint64_t p = st->names_pos;
    bool on = env->clean_usernames || env->strip_discord_tags;
    while (on && p < stop) {
        const uint8_t* hit = (const uint8_t*)memchr(st->buf + p, 0x0A, stop - p);
        if (!hit) break;
        p = (uint64_t)(hit - st->buf);
        uint64_t n;
        if (!name_shape(st->buf, p, end, &n)) {
            p++;
            continue;
        }
        uint8_t* field = st->buf + p + 14;
        // The name is edited in place within its n - 1 bytes, so the stream's length does not
        // change.
        bool changed = env->clean_usernames && username_clean(field, n - 1) > 0;
        if (env->strip_discord_tags && username_strip_tag(field, n - 1)) changed = true;
        if (changed) counts->names++;
        p += 14 + n;
    }
    // The position never moves back, and it reaches stop even when nothing matched.
    st->names_pos = max64(st->names_pos, max64(p, stop));
}

bool printable_name(const uint8_t* b, uint64_t s, uint64_t q, uint64_t* n) {
    uint64_t len = le16(b + s);
    // The 16-bit length (2-40) includes a final 0, every other byte is printable ASCII, and the
    // string must end at most 24 bytes before q.
    if (len < 2 || len > 40 || s + 2 + len > q || q - (s + 2 + len) > 24 || b[s + 2 + len - 1] != 0) return false;
    for (uint64_t i = 0; i + 1 < len; i++)
        if (b[s + 2 + i] < 0x20 || b[s + 2 + i] > 0x7E) return false;
    *n = len;
    return true;
}

const uint8_t kZeros[REWRITE_MII_SIZE] = {};

void mii_pass(RewriteState* st, const RewriteEnv* env, uint64_t end, bool final, RewriteCounts* counts) {
    uint64_t stop = final ? end : (end > kMiiSpan ? end - kMiiSpan : 0);
    uint64_t p = st->mii_pos;
    while (env->fix_blank_mii && p < stop) {
        const uint8_t* hit = (const uint8_t*)memchr(st->buf + p, 0x58, stop - p);
        if (!hit) break;
        uint64_t q = (uint64_t)(hit - st->buf);
        // A blank Mii is 0x58, 0 and then REWRITE_MII_SIZE zero bytes.
        if (end - q < kMiiSpan || st->buf[q + 1] != 0 || memcmp(st->buf + q + 2, kZeros, REWRITE_MII_SIZE) != 0) {
            p = q + 1;
            continue;
        }
        // A name string ending at most 24 bytes before the blob, searched
        // from 4 bytes before it towards the start.
        uint64_t name_at = 0, n = 0;
        bool found = false;
        for (uint64_t back = 4; back <= 24 + 2 + 40 && back <= q; back++) {
            if (printable_name(st->buf, q - back, q, &n)) {
                name_at = q - back;
                found = true;
                break;
            }
        }
        if (found) {
            char code[10] = {};
            // The maker code is taken from the 12 bytes before the name when they have the
            // name-field shape. Otherwise the code stays empty.
            const uint8_t* c = name_at >= 12 ? st->buf + name_at - 12 : nullptr;
            if (c && c[0] == 0x0A && c[1] == 0 && c[11] == 0) {
                bool ok = true;
                for (int i = 2; i < 11; i++) ok = ok && code_char(c[i]);
                if (ok) memcpy(code, c + 2, 9);
            }
            char name[41];
            // n includes the name's 0, and at most 40 bytes fit in the 41-byte buffer.
            memcpy(name, st->buf + name_at + 2, n);
            uint8_t mii[REWRITE_MII_SIZE];
            // When the callback declines, the blob stays blank.
            if (env->fix_blank_mii(code, name, mii)) {
                memcpy(st->buf + q + 2, mii, REWRITE_MII_SIZE);
                counts->miis++;
            }
        }
        p = q + kMiiSpan;
    }
    st->mii_pos = max64(st->mii_pos, max64(p, stop));
}

// Counts days from 1970-01-01 in the proleptic Gregorian calendar, using March-based years. For
// example, 1970-01-01 gives y 1969, doy 306, doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
    y -= m <= 2;
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yoe = y - era * 400;
    int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// The packed login time as seconds, or false when a field is out of range.
bool unpack_time(uint64_t v, int64_t* out) {
    // The bit layout is: seconds in bits 0-5, minutes 6-11, hours 12-16, day 17-21, month 22-25,
    // and the year from bit 26.
    uint64_t sec = v & 63, min = (v >> 6) & 63, hour = (v >> 12) & 31, day = (v >> 17) & 31, mon = (v >> 22) & 15,
             year = v >> 26;
    if (sec > 59 || min > 59 || hour > 23 || day < 1 || mon < 1 || mon > 12 || year < 1970 || year > 2200) return false;
    *out = days_from_civil((int64_t)year, (int64_t)mon, (int64_t)day) * 86400 + (int64_t)(hour * 3600 + min * 60 + sec);
    return true;
}

uint64_t pack_time(int64_t t) {
    // Packs in UTC with gmtime_r, the inverse of unpack_time.
    time_t tt = (time_t)t;
    tm u = {};
    gmtime_r(&tt, &u);
    return (uint64_t)(u.tm_year + 1900) << 26 | (uint64_t)(u.tm_mon + 1) << 22 | (uint64_t)u.tm_mday << 17 |
           (uint64_t)u.tm_hour << 12 | (uint64_t)u.tm_min << 6 | (uint64_t)u.tm_sec;
}

void clock_pass(RewriteState* st, const RewriteEnv* env, uint64_t end, bool final, RewriteCounts* counts) {
    uint64_t stop = final ? end : (end > kClockLag ? end - kClockLag : 0);
    uint64_t p = st->clock_pos;
    if (env->login_title) {
        // The needle is 20, 0 and then the title, and the record starts 9 bytes before the needle.
        uint8_t needle[2 + REWRITE_TITLE_SIZE] = {20, 0};
        memcpy(needle + 2, env->login_title, REWRITE_TITLE_SIZE);
        while (p < stop && end - p >= kClockSpan) {
            // The window reaches kClockSpan past stop, so a record starting before stop is found
            // whole. Any hit starting at stop or later ends the pass.
            uint64_t window_end = min64(stop + kClockSpan, end);
            const uint8_t* hit =
                (const uint8_t*)memmem(st->buf + p + 9, window_end - p - 9, needle, sizeof needle);
            if (!hit) break;
            uint64_t r = (uint64_t)(hit - st->buf) - 9;
            if (r >= stop) break;
            if (st->buf[r] != 0) {
                p = r + 1;
                continue;
            }
            uint64_t v = 0;
            memcpy(&v, st->buf + r + 1, 8);  // little-endian host
            int64_t t;
            if (unpack_time(v, &t)) {
                int64_t off = t - env->now;
                // Only a time a full day or more away from env->now is replaced.
                if (off <= -86400 || off >= 86400) {
                    uint64_t now = pack_time(env->now);
                    memcpy(st->buf + r + 1, &now, 8);
                    counts->clocks++;
                }
            }
            p = r + kClockSpan;
        }
    }
    st->clock_pos = max64(st->clock_pos, max64(p, stop));
}

// All passes over the buffer: how many bytes may go to the game.
uint64_t run_passes(RewriteState* st, const RewriteEnv* env, bool final, RewriteCounts* counts) {
    st->incomplete = false;
    uint64_t end = st->len;
    // upgrade is 0 while undecided, 1 for a WebSocket stream and -1 when no frames are walked.
    if (env->maker_flags && st->upgrade == 0 && st->len) {
        static const char kUpgrade[] = "HTTP/1.1 101";
        uint64_t n = min64(st->len, 12);
        const uint8_t* tail = nullptr;
        if (memcmp(st->buf, kUpgrade, n) != 0) {
            st->upgrade = -1;
        } else if (n == 12 && (tail = (const uint8_t*)memmem(st->buf, st->len, "\r\n\r\n", 4))) {
            st->upgrade = 1;
            st->scan = (uint64_t)(tail - st->buf) + 4;
        } else if (final) {
            st->upgrade = -1;
        } else {
            // While the buffer is still a prefix of the status line, nothing is released and more
            // bytes are awaited.
            st->incomplete = true;
            return 0;
        }
    }
    if (st->upgrade == 1) end = frame_walk(st, env, final, counts);
    names_pass(st, env, end, final, counts);
    // Each pass stops at the previous pass's position.
    mii_pass(st, env, min64(end, st->names_pos), final, counts);
    clock_pass(st, env, min64(end, st->mii_pos), final, counts);
    if (final) return st->len;
    uint64_t limit = min64(end, st->clock_pos);
    // The Mii pass reads up to 78 bytes before a blob (66 for the name and 12 for the code), so
    // the bytes released stay 96 behind its position.
    uint64_t look_back = st->mii_pos > kMiiLookBack ? st->mii_pos - kMiiLookBack : 0;
    return min64(limit, look_back);
}

void consume(RewriteState* st, uint64_t n) {
    memmove(st->buf, st->buf + n, st->len - n);
    st->len -= n;
    // Each pass position moves back with the dropped bytes and stops at 0.
    for (uint64_t* pos : {&st->scan, &st->names_pos, &st->mii_pos, &st->clock_pos}) *pos = *pos > n ? *pos - n : 0;
}

}  // namespace

int64_t rewrite_read(RewriteState* st, const RewriteEnv* env, RewriteSource source, void* user, uint8_t* out,
                     uint64_t size, bool peek, RewriteCounts* counts) {
    bool final = false;
    for (;;) {
        // New bytes are read only when the buffer is empty or the last passes held bytes back.
        if (size > 0 && (st->len == 0 || st->fetch_more) && !final) {
            // An incomplete frame (or nothing at all) is waited for; a record
            // that may go on only takes what is there now.
            bool wait = st->len == 0 || st->incomplete;
            uint64_t want = min64(size, kReadMax);
            if (!reserve(st, st->len + want)) return kNoMemory;
            // The source returns bytes read, 0 at the end of the stream, -1 when nothing is
            // available now, or another negative error.
            int64_t n = source(user, st->buf + st->len, want, wait);
            if (n > 0) {
                // The min guards against a source that reports more bytes than were asked for.
                st->len += (uint64_t)min64((uint64_t)n, want);
            } else if (n == 0 || (n == -1 && !wait)) {
                if (st->len == 0) return 0;
                final = true;  // the end of the stream, or nothing more now: release everything
            } else {
                return n;
            }
        }
        uint64_t limit = st->len ? run_passes(st, env, final, counts) : 0;
        st->fetch_more = limit < st->len;
        uint64_t n = min64(limit, size);
        if (n == 0) {
            // When passes are holding everything back, the loop reads again.
            if (size > 0 && st->fetch_more) continue;
            return 0;
        }
        memcpy(out, st->buf, n);
        // A peek leaves the buffer and positions as they are, so the next read hands out the same
        // bytes.
        if (!peek) consume(st, n);
        return (int64_t)n;
    }
}

uint64_t rewrite_pending(const RewriteState* st) { return st->len; }

void rewrite_free(RewriteState* st) {
    // Resetting the state to all zeros leaves it empty for the next stream.
    free(st->buf);
    *st = {};
}
