// The player trace recorder.
//
// Record format (little-endian), one per update of the followed player:
//   "TRC1", u32 frame, u64 player address, u32 pad buttons, u32 length L,
//   L bytes of the player object, u32 dereference count N, then N times
//   {u64 pointer read at player + offset, u32 length M, M bytes at the pointer}.
// Memory outside the guest range is written as zeros; a pointer whose word
// does not lie inside the first L bytes of the object is 0.
//
// A pad script keeps the trace's hook running without an output file: with
// the game clock it advances one step per followed update, and the record's
// frame field is then the script's position.
#include "game/player_trace.h"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "cpu/guest_context.h"
#include "diag/log.h"
#include "platform/env_settings.h"
#include "platform/plat.h"

static_assert(std::endian::native == std::endian::little, "trace records are written in host order");

char trace_shot_path[256];
std::atomic<bool> trace_debug_frame{false};

namespace {

constexpr uint32_t ZERO_BLOCK_SIZE = 64 * 1024;  // bounds every block length
constexpr int DEREF_MAX = 8;
constexpr int MISSES_TO_END = 120;  // the miss after this many in a row ends the trace

struct TraceDeref {
    int64_t offset;
    uint32_t length;
};

struct PlayerTraceState {
    int state;  // 0 not started, 1 tracing, 2 finished or off
    bool configured;
    FILE* file;
    long long start;
    long long updates;
    uint64_t player;
    int misses;
    long long records;
    uint32_t length;
    TraceDeref derefs[DEREF_MAX];
    int deref_count;
    long long frames;  // frame limit; 0 none
};
PlayerTraceState g_trace;
std::atomic<const PlayerTracePadScript*> g_pad_script{nullptr};

bool pad_active() {
    const PlayerTracePadScript* p = g_pad_script.load();
    return p && p->active();
}
// The registered script when it is loaded and runs on the game clock.
const PlayerTracePadScript* pad_game_clock() {
    const PlayerTracePadScript* p = g_pad_script.load();
    return p && p->game_clock() ? p : nullptr;
}
const uint8_t kZeros[ZERO_BLOCK_SIZE] = {};

long long env_number(const char* name, long long fallback) {
    const char* v = env_get(name);
    if (!v || !*v) return fallback;
    return strtoll(v, nullptr, 0);
}

// A block length cut to the zero block.
uint32_t block_length(long long n, const char* what) {
    if (n < 0) n = 0;
    if (n > ZERO_BLOCK_SIZE) {
        rt_log("[trace] %s %lld cut to %u bytes\n", what, n, ZERO_BLOCK_SIZE);
        n = ZERO_BLOCK_SIZE;
    }
    return (uint32_t)n;
}

// "offset,length offset,length ..." (any base each, at most 8 pairs).
void parse_derefs(const char* text) {
    PlayerTraceState& g = g_trace;
    g.deref_count = 0;
    const char* p = text;
    while (g.deref_count < DEREF_MAX) {
        while (*p == ' ' || *p == '\t') p++;
        if (!*p) break;
        char* end = nullptr;
        long long offset = strtoll(p, &end, 0);
        if (end == p || *end != ',') break;
        const char* q = end + 1;
        long long length = strtoll(q, &end, 0);
        if (end == q) break;
        g.derefs[g.deref_count++] = {offset, block_length(length, "dereference length")};
        p = end;
    }
}

void configure() {
    PlayerTraceState& g = g_trace;
    g.configured = true;
    g.start = env_number("RAVOVE_TRACE_START", 0);
    const char* out = env_get("RAVOVE_TRACE_OUT");
    if (!out || !*out) return;
    g.file = fopen(out, "wb");
    if (!g.file) {
        rt_log("FATAL: [trace] %s: cannot create\n", out);
        rt_fatal();
    }
    g.length = block_length(env_number("RAVOVE_TRACE_LEN", 12288), "trace length");
    const char* derefs = env_get("RAVOVE_TRACE_DEREF");
    parse_derefs(derefs ? derefs : "0x550,0x200");
    g.frames = env_number("RAVOVE_TRACE_FRAMES", 0);
    rt_log("[trace] player updates to %s from update %lld (%#x bytes, %d derefs)\n", out, g.start, g.length,
           g.deref_count);
}

void trace_end(const char* reason) {
    PlayerTraceState& g = g_trace;
    g.state = 2;
    if (g.file) fclose(g.file);
    g.file = nullptr;
    rt_log("[trace] end after %lld records (%s)\n", g.records, reason);
    if (env_get("RAVOVE_TRACE_EXIT")) {
        fflush(nullptr);
        _exit(0);
    }
}

// True when $RAVOVE_TRACE_SHOT names the record number: numbers in any base,
// one separator character between them, blanks allowed before each.
bool shot_named(long long record) {
    const char* p = env_get("RAVOVE_TRACE_SHOT");
    if (!p) return false;
    for (;;) {
        char* end = nullptr;
        long long n = strtoll(p, &end, 0);
        if (end == p) return false;
        if (n == record) return true;
        if (!*end) return false;
        p = end + 1;
    }
}

void shot_take(long long record) {
    long long settle = env_number("RAVOVE_TRACE_SHOT_SETTLE", 500);
    if (settle > 0) plat_sleep_until_ns(plat_now_ns() + (uint64_t)settle * 1000000ULL);
    // Room for the file name after the folder.
    const char* dir = plat_env_path("RAVOVE_TRACE_SHOT_DIR", sizeof trace_shot_path - 40);
    snprintf(trace_shot_path, sizeof trace_shot_path, "%s/ravove_frame_%lld.png", dir ? dir : "build", record);
    rt_log("[trace] frame capture after update %lld -> %s\n", record, trace_shot_path);
    if (env_get("RAVOVE_TRACE_SHOT_DEBUG")) {
        trace_debug_frame.store(true);
        rt_log("===== debug frame (trace shot %lld) =====\n", record);
    }
}

void put(const void* data, size_t size) { fwrite(data, 1, size, g_trace.file); }
void put_u32(uint32_t v) { put(&v, 4); }
void put_u64(uint64_t v) { put(&v, 8); }

// size bytes at guest address addr, or zeros when they are not all inside the guest range.
void put_block(uint64_t addr, uint32_t size) {
    if (plat_guest_range_contains(addr, size))
        put(reinterpret_cast<const void*>(static_cast<uintptr_t>(addr)), size);
    else
        put(kZeros, size);
}

void write_record(uint64_t player) {
    PlayerTraceState& g = g_trace;
    put("TRC1", 4);
    const PlayerTracePadScript* clock = pad_game_clock();
    put_u32((uint32_t)(clock ? clock->position() : g.records));
    put_u64(player);
    const PlayerTracePadScript* script = g_pad_script.load();
    put_u32((uint32_t)(script && script->active() ? script->buttons() : 0));
    put_u32(g.length);
    put_block(player, g.length);
    put_u32((uint32_t)g.deref_count);
    for (int i = 0; i < g.deref_count; i++) {
        const TraceDeref& d = g.derefs[i];
        uint64_t pointer = 0;
        if (d.offset >= 0 && (uint64_t)d.offset + 8 <= g.length && plat_guest_range_contains(player + d.offset, 8))
            memcpy(&pointer, reinterpret_cast<const void*>(static_cast<uintptr_t>(player + d.offset)), 8);
        put_u64(pointer);
        put_u32(d.length);
        put_block(pointer, d.length);
    }
    if (fflush(g.file) != 0 || ferror(g.file)) trace_end("the trace file cannot be written");
}

}  // namespace

extern "C" void qarn_player_hook(uint64_t player) {
    PlayerTraceState& g = g_trace;
    if (g.state == 2) return;
    if (g.state == 0) {
        if (!g.configured) configure();
        if (!g.file && !pad_active()) {
            g.state = 2;
            return;
        }
        if (g.updates++ < g.start) return;
        g.state = 1;
        g.player = player;
        rt_log("[trace] first update of player %llx\n", (unsigned long long)player);
        if (const PlayerTracePadScript* p = g_pad_script.load()) p->origin_mark();
    } else if (player != g.player) {
        if (++g.misses > MISSES_TO_END) trace_end("the followed player is no longer updated");
        return;
    }
    g.misses = 0;
    if (shot_named(g.records)) shot_take(g.records);
    if (g.file) {
        write_record(player);
        if (g.state != 1) return;  // the file failed
    }
    g.records++;
    if (const PlayerTracePadScript* clock = pad_game_clock()) {
        clock->step();
        if (clock->done()) trace_end("done");
    } else if (g.frames > 0 && g.records >= g.frames) {
        trace_end("done");
    }
}

void player_trace_pad_script_register(const PlayerTracePadScript* script) { g_pad_script.store(script); }
