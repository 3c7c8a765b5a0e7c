// The shader warm-up scanner's look into one buffer.
#include "nvn/shader_warmup_blob.h"

#include <zstd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "loader/sarc.h"
#include "loader/yaz0.h"
#include "platform/byte_order.h"

namespace {

// A container needs 160 bytes: its magic at 0, "grsc" at 96, and the variation count and array
// offset at 124 and 128.
constexpr uint64_t CONTAINER_MIN = 160;
constexpr uint64_t BLOB_MIN = 136;
// Loose blocks are hashed and reported over at most 64 KiB, however far away the next block
// starts.
constexpr uint64_t LOOSE_MAX = 65536;
// Containers and loose blocks hash from different seeds, and loose ones also mix in their stage,
// since both kinds share one seen set.
constexpr uint64_t CONTAINER_HASH_SEED = 0x9E3779B97F4A7C15ull;
constexpr uint64_t LOOSE_HASH_SEED = 0xCBF29CE484222325ull;
// A whole file is depth 0; buffers nested deeper than 4 archive levels are skipped.
constexpr int DEPTH_MAX = 4;

// [offset, offset + size) lies inside [0, limit), without wrapping.
bool inside(uint64_t offset, uint64_t size, uint64_t limit) { return offset <= limit && size <= limit - offset; }

bool report(WarmupBlobScan* s, WarmupProgram* p) {
    // Once set, stopped is not cleared here, so every later check ends the scan.
    if (!s->callback(p, s->data)) s->stopped = true;
    return !s->stopped;
}

// One stage of a program record: true with its code and length when it counts.
bool container_stage(const uint8_t* c, uint64_t usable, uint64_t stage, const uint8_t** code,
                     uint64_t* length) {
    // A stage record is 32 bytes: the control offset at 8, the code offset at 16, the code size at
    // 24 and the control size at 28.
    if (stage == 0 || !inside(stage, 32, usable)) return false;
    uint64_t control = le64(c + stage + 8), code_at = le64(c + stage + 16);
    uint32_t code_size = le32(c + stage + 24), control_size = le32(c + stage + 28);
    if (code_size == 0 || !inside(code_at, code_size, usable)) return false;
    if (shader_blob_stage(c + code_at, usable - code_at) < 0) return false;
    *code = c + code_at;
    *length = code_size;
    // A control block of at least 0x704 bytes can shorten the code. Its word at 0x700, when
    // between 1 and code_size, replaces the length: code_size 4096 with word 1200 reports 1200
    // bytes.
    if (control != 0 && control_size >= 0x704 && inside(control, control_size, usable)) {
        uint32_t word = le32(c + control + 0x700);
        if (word >= 1 && word <= code_size) *length = word;
    }
    return true;
}

// The programs of the shader container at c (rest bytes left in the buffer).
void scan_container(WarmupBlobScan* s, const uint8_t* c, uint64_t rest, const char* name, int32_t cls) {
    uint32_t declared = le32(c + 28);
    // A declared size of 0, or one beyond the buffer, falls back to the rest of the buffer. Every
    // offset below is checked against usable.
    uint64_t usable = declared != 0 && declared <= rest ? declared : rest;
    uint32_t variations = le32(c + 124);
    uint64_t array = le64(c + 128);
    for (uint32_t i = 0; i < variations; i++) {
        // For example, 200 bytes after the array hold 3 whole 64-byte entries, so i = 3 stops.
        if (array > usable || (usable - array) / 64 <= i) break;  // the entry must fit
        if (shader_warmup_stopped(s)) return;
        uint64_t program = le64(c + array + 64ull * i + 16);
        if (program == 0 || !inside(program, 56, usable)) continue;
        // Offsets at 8, 40 and 32 of the 56-byte program record, in vertex, fragment, geometry
        // order.
        uint64_t offsets[3] = {le64(c + program + 8), le64(c + program + 40), le64(c + program + 32)};
        WarmupProgram p = {};
        bool counts[3];
        for (int k = 0; k < 3; k++) counts[k] = container_stage(c, usable, offsets[k], &p.code[k], &p.size[k]);
        // Vertex and fragment must both count. A geometry offset that is set but does not count
        // drops the program.
        if (!counts[0] || !counts[1] || (!counts[2] && offsets[2] != 0)) continue;
        uint64_t h = CONTAINER_HASH_SEED;
        // An absent geometry stage hashes zero bytes and leaves h unchanged.
        for (int k = 0; k < 3; k++) h = shader_fnv1a(h, p.code[k], p.code[k] ? p.size[k] : 0);
        // Duplicates are judged by hash alone, across everything this scan's seen set has taken.
        if (!shader_hash_set_insert(s->seen, h)) {
            s->stats->duplicates_skipped++;
            continue;
        }
        s->stats->container_programs++;
        p.type = 2;
        p.name = name;
        p.priority_class = cls;
        if (!report(s, &p)) return;
    }
}

void scan_loose(WarmupBlobScan* s, const uint8_t* b, uint64_t length, const char* name, int32_t cls) {
    uint64_t start = 0;
    int stage = -1;
    // Block starts are recognised only at 256-byte steps. Each new start closes the previous
    // block, and the final pass, with more false, closes the last block at the buffer's end.
    for (uint64_t at = 0;; at += 256) {
        bool more = at < length && length - at >= BLOB_MIN;
        int next = more ? shader_blob_stage(b + at, length - at) : -1;
        // An unrecognised position keeps the current block open.
        if (more && next < 0) continue;
        // A block runs to the next block's start, or the buffer's end.
        if (stage == 0 || stage == 1) {
            // For example, a vertex block at 0 with the next start at 768 gives a run of 768.
            // Geometry blocks only end the previous block and are not reported.
            uint64_t run = (more ? at : length) - start;
            uint64_t n = run < LOOSE_MAX ? run : LOOSE_MAX;
            uint64_t h = shader_fnv1a(LOOSE_HASH_SEED ^ (uint64_t)stage, b + start, n);
            if (!shader_hash_set_insert(s->seen, h)) {
                s->stats->duplicates_skipped++;
            } else {
                s->stats->loose_blocks++;
                WarmupProgram p = {};
                p.type = stage;
                p.code[stage] = b + start;
                p.size[stage] = n;
                p.name = name;
                p.priority_class = cls;
                if (!report(s, &p)) return;
            }
        }
        // The pass without a further start has already closed the last block.
        if (!more) return;
        if (shader_warmup_stopped(s)) return;
        start = at;
        stage = next;
    }
}

// The decoded form of Yaz0 or zstd data in a new heap buffer (its length in
// *out_length), or null when the buffer is neither, its size is undeclared or
// too large, it does not decode, or the scan's decode budget is spent.
uint8_t* decode(WarmupBlobScan* s, const uint8_t* b, size_t length, size_t* out_length) {
    uint32_t yaz0_size;
    if (yaz0_header(b, length, &yaz0_size)) {
        // Refused before decoding when the declared size passes YAZ0_LIMIT_SCAN or what the decode
        // budget still allows.
        if (yaz0_size > YAZ0_LIMIT_SCAN || yaz0_size > WARMUP_DECODE_BUDGET - s->decoded_alive) return nullptr;
        uint32_t n = 0;
        uint8_t* out = yaz0_decode(b, length, YAZ0_LIMIT_SCAN, &n);
        *out_length = n;
        return out;
    }
    if (le32(b) != ZSTD_MAGICNUMBER) return nullptr;
    // Only frames that declare their content size are decoded, so the output buffer is sized
    // exactly.
    unsigned long long size = ZSTD_getFrameContentSize(b, length);
    if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR || size > YAZ0_LIMIT_SCAN ||
        size > WARMUP_DECODE_BUDGET - s->decoded_alive)
        return nullptr;
    // A frame declaring size 0 still gets a 1-byte buffer, so a null result means malloc failed.
    uint8_t* out = (uint8_t*)malloc(size ? size : 1);
    if (!out) return nullptr;
    size_t got = ZSTD_decompress(out, size, b, length);
    // A frame that decodes to a size other than the one it declared is rejected.
    if (ZSTD_isError(got) || got != size) {
        free(out);
        return nullptr;
    }
    *out_length = size;
    return out;
}

// Takes the cost of looking at length bytes from the file's work; false (and
// nothing left) when it is spent.
bool take_work(WarmupBlobScan* s, uint64_t length) {
    // Each look costs 64 bytes beyond its length, so even tiny nested members wear the budget
    // down.
    uint64_t cost = length + 64;
    if (cost > s->work_left) {
        // Zeroing makes every later take in this file fail as well, since each one costs at least
        // 64.
        s->work_left = 0;
        return false;
    }
    s->work_left -= cost;
    return true;
}

// True when the buffer is an archive (and was walked).
bool scan_archive(WarmupBlobScan* s, const uint8_t* b, size_t length, const char* name, int depth,
                  int32_t cls) {
    SarcEntry* e = nullptr;
    uint32_t n = 0;
    // Buffers under 32 bytes, or without the SARC magic, are not archives and fall through to the
    // container and loose scans.
    if (length < 32 || memcmp(b, "SARC", 4) != 0 || !sarc_read(b, length, &e, &n, SARC_LENIENT)) return false;
    s->stats->archives_walked++;
    size_t parent = strlen(name);
    for (uint32_t i = 0; i < n; i++) {
        if (shader_warmup_stopped(s)) break;
        // before_member runs between members so that files the game opens are served mid-archive.
        // The stop flag is checked again after it.
        if (s->before_member) s->before_member(s);
        if (shader_warmup_stopped(s)) break;
        // Room for the name, ':', the member name and the terminator.
        size_t len = parent + 1 + strlen(e[i].name) + 1;
        char* member = (char*)malloc(len);
        // A member whose name cannot be allocated is skipped, not the whole archive.
        if (!member) continue;
        snprintf(member, len, "%s:%s", name, e[i].name);
        // Members recurse one level deeper and share the file's work and decode budgets.
        shader_warmup_scan_blob(s, e[i].data, e[i].size, member, depth + 1, cls);
        free(member);
    }
    sarc_entries_free(e, n);
    return true;
}

}  // namespace

int shader_blob_stage(const uint8_t* p, size_t available) {
    // A block starts with the word 0x12345678 followed by eleven zero words. The word at 48 then
    // selects the stage.
    if (!p || available < BLOB_MIN || le32(p) != 0x12345678) return -1;
    for (int i = 1; i < 12; i++)
        if (le32(p + 4 * i) != 0) return -1;
    uint32_t h = le32(p + 48);
    // Bits 5 to 9 must be 3. Bits 0 to 4 and 10 to 13 then give vertex (1, 1), fragment (2, 5) or
    // geometry (1, 4).
    if ((h >> 5 & 0x1F) != 3) return -1;
    uint32_t low = h & 0x1F, type = h >> 10 & 0xF;
    if (low == 1 && type == 1) return 0;
    if (low == 2 && type == 5) return 1;
    if (low == 1 && type == 4) return 2;
    return -1;
}

bool shader_warmup_stopped(WarmupBlobScan* scan) {
    // The caller's flag is read with a relaxed atomic load.
    if (scan->stop && __atomic_load_n(scan->stop, __ATOMIC_RELAXED) != 0) scan->stopped = true;
    return scan->stopped;
}

void shader_warmup_scan_blob(WarmupBlobScan* s, const uint8_t* buffer, size_t length, const char* name,
                             int depth, int32_t cls) {
    // Buffers shorter than 16 bytes are skipped.
    if (depth > DEPTH_MAX || length < 16 || shader_warmup_stopped(s)) return;
    // The work budget is reset only at depth 0. For example, a 1 MiB file starts with 1 MiB + 64
    // MiB, and its first look takes 1 MiB + 64.
    if (depth == 0) s->work_left = WARMUP_WORK_BASE + WARMUP_WORK_FACTOR * (uint64_t)length;
    if (!take_work(s, length)) return;
    size_t decoded_length = 0;
    uint8_t* decoded = decode(s, buffer, length, &decoded_length);
    if (decoded) {
        // Only a whole file's own decode widens the budget, by 64 times the decoded size; nested
        // decodes add none.
        if (depth == 0) s->work_left += WARMUP_WORK_FACTOR * (uint64_t)decoded_length;
        if (!take_work(s, decoded_length)) {
            free(decoded);
            return;
        }
        buffer = decoded;
        length = decoded_length;
        // The decoded buffer counts as alive while its contents are scanned, so nested decodes see
        // less of the budget.
        s->decoded_alive += length;
    }
    if (!scan_archive(s, buffer, length, name, depth, cls)) {
        if (length >= CONTAINER_MIN) {
            // Containers are looked for at every 8-byte offset that leaves 160 bytes. Each one
            // found is scanned over the rest of the buffer.
            for (uint64_t at = 0; length - at >= CONTAINER_MIN; at += 8) {
                if (memcmp(buffer + at, "BNSH\0\0\0\0", 8) != 0 || memcmp(buffer + at + 96, "grsc", 4) != 0)
                    continue;
                if (shader_warmup_stopped(s)) break;
                scan_container(s, buffer + at, length - at, name, cls);
            }
        }
        // Loose blocks are scanned in the same buffer whether or not containers were found in it.
        if (length >= BLOB_MIN && !shader_warmup_stopped(s)) scan_loose(s, buffer, length, name, cls);
    }
    if (decoded) {
        // Released before returning, so the next member's decode sees the budget again.
        s->decoded_alive -= length;
        free(decoded);
    }
}
