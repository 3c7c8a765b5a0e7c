/*
 * Records guest function calls for diagnostics. fnprof_hit takes one call: it appends the call to
 * the calling thread's ring when RAVOVE_CALL_RING gives a positive size, and prints a host
 * backtrace the first time a QUINTREL_FNPROF_BT address is entered. It also counts the call in a
 * hit table shared by all threads. fnprof_frame sets g_fnprof at the window's first frame; at the
 * last frame it clears the flag and writes the sorted counts. fnprof_init can set the flag before
 * any frame, and call_ring_dump prints the ring for a crash report.
 */
#include "diag/fnprof.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <sys/stat.h>

#include "cpu/guest_context.h"
#include "diag/log.h"
#include "platform/env_settings.h"
#include "platform/plat.h"

extern "C" {
// A byte flag with C linkage, so code outside this file can test it. Every write here is a relaxed
// atomic store.
uint8_t g_fnprof = 0;
}

namespace {

constexpr int kRingMax = 65536;
constexpr int kMaxTriggers = 256;
// Being a power of two lets `& (kHitSlots - 1)` stand in for a modulo in the probe loop.
constexpr uint32_t kHitSlots = 262144;  // a power of two
constexpr uint32_t kHashMul = 227761;
// The frame window's states: not yet parsed from the environment, or absent or already finished.
constexpr int kWindowUnread = -2;
constexpr int kWindowOff = -1;
constexpr const char* kDefaultOut = "build/fnprof.txt";

// One ring record: the guest function entered, its caller's return address and its first argument
// register.
struct CallEntry {
    uint64_t fn;
    uint64_t lr;
    uint64_t x0;
};

// A zero fn marks a free slot. Once claimed, a slot's fn never changes and its count only grows.
struct HitSlot {
    std::atomic<uint64_t> fn;
    std::atomic<uint64_t> count;
};

struct FnprofState {
    std::atomic<int> ring_size{-1};  // -1 until read, 0 off
    pthread_once_t ring_once = PTHREAD_ONCE_INIT;
    pthread_key_t ring_key{};        // frees a thread's ring when the thread ends
    // When key creation fails, rings still work but are not freed at thread exit.
    bool ring_key_made = false;

    std::atomic<int> trigger_count{-1};  // -1 until read
    pthread_once_t trigger_once = PTHREAD_ONCE_INIT;
    uint64_t triggers[kMaxTriggers]{};
    // One flag per trigger, so each trigger reports once for the whole process, not once per
    // thread.
    std::atomic<uint8_t> fired[kMaxTriggers]{};


    // Plain ints: fnprof_frame reads and writes them, and write_profile only reads them for its
    // log line.
    int first_frame = kWindowUnread;  // the presenter's thread only
    int last_frame = kWindowUnread;
};
// Constant-initialised, so a call that arrives before dynamic initialisation still sees -1 and the
// once-controls in a valid state.
constinit FnprofState g_fnprof_state;
// The hit table, shared by all threads and never emptied. Kept out of the
// state block so that its 4 MiB stay zero-filled memory, not file contents.
constinit HitSlot g_fnprof_hits[kHitSlots]{};

// Allocated on the thread's first recorded call. t_ring_count counts every call recorded, so a
// call's slot is its count modulo the ring size.
thread_local CallEntry* t_ring;
thread_local uint64_t t_ring_count;

void ring_free(void* ring) {
    free(ring);
    // Cleared so that no later hit on this thread writes into the freed block; such a hit
    // allocates a new ring.
    t_ring = nullptr;
}

void ring_read_env() {
    int size = 0;
    const char* env = env_get("RAVOVE_CALL_RING");
    if (env) {
        long v = strtol(env, nullptr, 10);
        // For example, "100" gives 100, while "-5" or text that is not a number gives 0 (off).
        // "100000" is clamped to 65536.
        size = v <= 0 ? 0 : (v > kRingMax ? kRingMax : (int)v);
    }
    if (size > 0) g_fnprof_state.ring_key_made = pthread_key_create(&g_fnprof_state.ring_key, ring_free) == 0;
    // The release store comes after the key is made, so a thread that acquires a positive size
    // also sees ring_key_made.
    g_fnprof_state.ring_size.store(size, std::memory_order_release);
}

int ring_size() {
    int size = g_fnprof_state.ring_size.load(std::memory_order_acquire);
    if (size < 0) {
        // pthread_once makes racing threads read the environment exactly once; later calls take
        // the fast path above.
        pthread_once(&g_fnprof_state.ring_once, ring_read_env);
        size = g_fnprof_state.ring_size.load(std::memory_order_acquire);
    }
    return size;
}

bool is_separator(char c) {
    return c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Hexadecimal addresses (an optional 0x each) separated by commas and/or
// blanks; a token that is not wholly hexadecimal is skipped.
void triggers_read_env() {
    FnprofState& s = g_fnprof_state;
    int n = 0;
    const char* p = env_get("QUINTREL_FNPROF_BT");
    // At most 256 addresses are kept; the rest of the text is ignored without a message.
    while (p && *p && n < kMaxTriggers) {
        while (is_separator(*p)) p++;
        if (!*p) break;
        const char* tok = p;
        while (*p && !is_separator(*p)) p++;
        const char* digits = tok;
        // The prefix is stripped only when a digit follows it, so a bare "0x" keeps its 'x' and is
        // rejected as a token.
        if (p - digits > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits += 2;
        uint64_t v = 0;
        // Sixteen digits at most, so the value fits in 64 bits. For example, "0x7100abc, deadbeef"
        // gives 0x7100abc and 0xdeadbeef.
        bool ok = digits < p && p - digits <= 16;
        for (const char* d = digits; ok && d < p; d++) {
            int h = (*d >= '0' && *d <= '9') ? *d - '0'
                    : (*d >= 'a' && *d <= 'f') ? *d - 'a' + 10
                    : (*d >= 'A' && *d <= 'F') ? *d - 'A' + 10
                                               : -1;
            if (h < 0) ok = false;
            v = (v << 4) | (uint64_t)h;
        }
        if (!ok) {
            rt_log("[fnprof] QUINTREL_FNPROF_BT: skipping \"%.*s\"\n", (int)(p - tok), tok);
            // p already stands past the rejected token, so the loop moves on to the next one.
            continue;
        }
        s.triggers[n] = v;
        s.fired[n].store(0, std::memory_order_relaxed);
        n++;
    }
    // The release store publishes the addresses and the cleared flags to threads that acquire
    // trigger_count.
    s.trigger_count.store(n, std::memory_order_release);
}

// True when [addr, addr + size) lies inside the guest range.
bool guest_words_inside(uint64_t addr, uint64_t size) {
    // Written as addr <= END - size rather than addr + size <= END, so a huge addr cannot overflow
    // the sum.
    return addr >= GUEST_RANGE_START && addr <= GUEST_RANGE_END - size;
}

// The 8-byte word at a guest address; 0 when it cannot be read.
uint64_t guest_word(uint64_t addr) {
    uint64_t v = 0;
    if (!plat_read_mem(addr, &v, sizeof v)) return 0;
    return v;
}

void count_hit(uint64_t fn) {
    if (fn == 0) return;  // 0 marks a free slot; no guest function lives there
    // The low two bits are dropped before multiplying; guest instruction addresses are multiples
    // of 4.
    uint32_t h = ((uint32_t)fn >> 2) * kHashMul;
    uint32_t slot = h & (kHitSlots - 1);
    // Linear probing bounded by the table size; when every slot holds another function, the hit is
    // dropped.
    for (uint32_t probe = 0; probe < kHitSlots; probe++) {
        HitSlot& e = g_fnprof_hits[slot];
        uint64_t cur = e.fn.load(std::memory_order_relaxed);
        if (cur == 0) {
            uint64_t expected = 0;
            // If another thread claimed the slot first, expected now holds that thread's function.
            // When it is the same function, both threads share this slot.
            if (e.fn.compare_exchange_strong(expected, fn, std::memory_order_relaxed)) cur = fn;
            else cur = expected;
        }
        if (cur == fn) {
            // Relaxed is enough: the counts only need to be complete when they are written out,
            // not ordered against anything.
            e.count.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        slot = (slot + 1) & (kHitSlots - 1);
    }
}

struct HitLine {
    uint64_t fn;
    uint64_t count;
};

void write_profile() {
    FnprofState& s = g_fnprof_state;
    // 262144 slots of 16 bytes is 4 MiB, taken from the heap rather than the stack.
    HitLine* lines = static_cast<HitLine*>(malloc(sizeof(HitLine) * kHitSlots));
    if (!lines) {
        rt_log("[fnprof] out of memory for the profile\n");
        return;
    }
    int n = 0;
    for (uint32_t i = 0; i < kHitSlots; i++) {
        uint64_t fn = g_fnprof_hits[i].fn.load(std::memory_order_relaxed);
        if (fn) lines[n++] = {fn, g_fnprof_hits[i].count.load(std::memory_order_relaxed)};
    }
    std::sort(lines, lines + n, [](const HitLine& a, const HitLine& b) {
        // Most calls first, ties by ascending address. Each output line looks like "7100abc 42".
        return a.count != b.count ? a.count > b.count : a.fn < b.fn;
    });
    const char* path = env_get("QUINTREL_FNPROF_OUT");
    if (!path || !*path) {
        path = kDefaultOut;
        // A failure here is only logged; the fopen below then fails and reports the path.
        if (mkdir("build", 0755) != 0 && errno != EEXIST) {
            rt_log("[fnprof] cannot create build: %s\n", strerror(errno));
        }
    }
    FILE* f = fopen(path, "w");
    bool ok = f != nullptr;
    for (int i = 0; ok && i < n; i++) {
        if (fprintf(f, "%llx %llu\n", (unsigned long long)lines[i].fn, (unsigned long long)lines[i].count) < 0)
            ok = false;
    }
    if (f && fclose(f) != 0) ok = false;
    // Saved before free, which may change errno.
    int err = errno;
    free(lines);
    if (!ok) {
        rt_log("[fnprof] cannot write %s: %s\n", path, strerror(err));
        return;
    }
    rt_log("[fnprof] %d functions, written %s (frames %ld-%ld)\n", n, path, (long)s.first_frame,
           (long)s.last_frame);
}

}  // namespace

void fnprof_init() {
    const char* window = env_get("QUINTREL_FNPROF");
    // The ring needs calls from the start, as does a window that begins at frame 0. Any
    // RAVOVE_CALL_RING value, even "0", sets the flag.
    if ((window && strncmp(window, "0:", 2) == 0) || env_get("RAVOVE_CALL_RING"))
        __atomic_store_n(&g_fnprof, 1, __ATOMIC_RELAXED);
}

extern "C" void fnprof_hit(uint64_t guest_fn, uint64_t guest_lr, uint64_t x0) {
    FnprofState& s = g_fnprof_state;
    int size = ring_size();
    if (size > 0) {
        CallEntry* ring = t_ring;
        if (!ring) {
            ring = static_cast<CallEntry*>(calloc((size_t)size, sizeof(CallEntry)));
            if (ring) {
                t_ring = ring;
                if (s.ring_key_made) pthread_setspecific(s.ring_key, ring);
            }
        }
        if (ring) {
            ring[t_ring_count % (uint64_t)size] = {guest_fn, guest_lr, x0};
            t_ring_count++;
        }
        // trigger_count is -1 until the environment is read, which is not 0, so the first call
        // goes into fnprof_bt_check to read it.
        if (s.trigger_count.load(std::memory_order_acquire) != 0) fnprof_bt_check(guest_fn, guest_lr, x0);
        // With a ring, a call is counted only when QUINTREL_FNPROF is set. Without a ring, every
        // call that reaches this function is counted.
        if (!env_get("QUINTREL_FNPROF")) return;
        count_hit(guest_fn);
        return;
    }
    if (s.trigger_count.load(std::memory_order_acquire) != 0) fnprof_bt_check(guest_fn, guest_lr, x0);
    count_hit(guest_fn);
}

void fnprof_bt_check(uint64_t guest_fn, uint64_t guest_lr, uint64_t x0) {
    FnprofState& s = g_fnprof_state;
    if (s.trigger_count.load(std::memory_order_acquire) < 0) pthread_once(&s.trigger_once, triggers_read_env);
    int n = s.trigger_count.load(std::memory_order_acquire);
    for (int i = 0; i < n; i++) {
        if (s.triggers[i] != guest_fn) continue;
        // The exchange lets exactly one thread report a trigger, even when several enter that
        // function at once.
        if (s.fired[i].exchange(1, std::memory_order_acq_rel) != 0) continue;
        // An object's virtual-table pointer and its neighbours, when x0 points
        // into the guest range.
        uint64_t vtable = 0, slot_100 = 0, word_8 = 0;
        // Reads happen only when all 16 bytes at x0 lie in the range. The word at vtable + 0x100
        // needs 0x108 bytes inside it.
        if (guest_words_inside(x0, 16)) {
            vtable = guest_word(x0);
            word_8 = guest_word(x0 + 8);
            if (guest_words_inside(vtable, 0x108)) slot_100 = guest_word(vtable + 0x100);
        }
        rt_log("[fnprof-bt] %llx entered from guest lr %llx x0 %llx (vtable %llx, +0x100 %llx, [x0+8] %llx):\n",
               (unsigned long long)guest_fn, (unsigned long long)guest_lr, (unsigned long long)x0,
               (unsigned long long)vtable, (unsigned long long)slot_100, (unsigned long long)word_8);
        plat_backtrace();
    }
}

void fnprof_frame(uint64_t frame) {
    FnprofState& s = g_fnprof_state;
    // The window is parsed on the first call. "100:200" turns counting on at frame 100 and writes
    // at frame 200, and frames must match exactly. With "200:100", frame 100 writes whatever was
    // counted and ends the window, so frame 200 does nothing.
    if (s.first_frame == kWindowUnread) {
        long first = 0, last = 0;
        const char* env = env_get("QUINTREL_FNPROF");
        if (env && sscanf(env, "%ld:%ld", &first, &last) == 2 && first >= 0 && last >= 0 &&
            first <= INT32_MAX && last <= INT32_MAX) {
            s.first_frame = (int)first;
            s.last_frame = (int)last;
        } else {
            s.first_frame = s.last_frame = kWindowOff;
        }
    }
    if (s.first_frame == kWindowOff) return;
    if (frame == (uint64_t)s.first_frame) {
        __atomic_store_n(&g_fnprof, 1, __ATOMIC_RELAXED);
        rt_log("[fnprof] on at frame %llu\n", (unsigned long long)frame);
    }
    if (frame == (uint64_t)s.last_frame) {
        __atomic_store_n(&g_fnprof, 0, __ATOMIC_RELAXED);
        write_profile();
        // Marking the window off makes the profile be written only once.
        s.first_frame = s.last_frame = kWindowOff;
    }
}

void call_ring_dump() {
    // A bare load rather than ring_size(), so a crash path never runs pthread_once. An unread size
    // (-1) prints nothing.
    int size = g_fnprof_state.ring_size.load(std::memory_order_acquire);
    const CallEntry* ring = t_ring;
    if (size <= 0 || !ring) return;
    uint64_t count = t_ring_count;
    uint64_t shown = count < (uint64_t)size ? count : (uint64_t)size;
    rt_log("last %llu guest calls on this thread (oldest first):\n", (unsigned long long)shown);
    // For example, with size 4 and count 10, four calls are shown: i runs 6 to 9, reading slots 2,
    // 3, 0, 1, oldest first.
    for (uint64_t i = count - shown; i < count; i++) {
        const CallEntry& e = ring[i % (uint64_t)size];
        rt_log("  f_%llx from %llx x0=%llx\n", (unsigned long long)e.fn, (unsigned long long)e.lr,
               (unsigned long long)e.x0);
    }
}
