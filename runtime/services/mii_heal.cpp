// The Mii heal thread: the game may have copied the default Mii into its own
// memory before the player's Mii was known; such copies get the current Mii.
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "config/data_root.h"
#include "diag/log.h"
#include "diag/watch.h"
#include "game/boot_state.h"
#include "kernel/kernel.h"
#include "platform/env_settings.h"
#include "platform/plat.h"
#include "services/mii_service.h"

namespace {

// Capacity of a Regions snapshot, passed to the kernel as the most regions to report.
constexpr int kRegionMax = 1024;
constexpr uint64_t kSecond = 1000000000ull;

// Diagnostic memory that lasts across passes. It keeps the addresses whose surrounding bytes were
// already logged (up to 128) and the probe matches already logged (up to 256, keyed on address and
// the kind's first letter), so later passes do not log them again.
struct HealDiag {
    uint64_t context_reported[128];
    int context_count;
    struct Probe {
        uint64_t address;
        char kind;
    } probe_reported[256];
    int probe_count;
};
HealDiag g_diag;  // the heal thread's own
std::atomic<bool> g_heal_started{false};

struct Regions {
    uint64_t address[kRegionMax];
    uint64_t size[kRegionMax];
    int count;
};

// A locked copy of the writable regions, each inside the guest range.
void regions_snapshot(Regions* r) {
    // Filters in place: kept entries move down to index r->count, which never passes the kernel's
    // count, so a region outside the guest range leaves no hole.
    int n = kernel_writable_regions(r->address, r->size, kRegionMax);
    r->count = 0;
    for (int i = 0; i < n; i++)
        if (plat_guest_range_contains(r->address[i], r->size[i])) {
            r->address[r->count] = r->address[i];
            r->size[r->count] = r->size[i];
            r->count++;
        }
}

// Regions are scanned in windows of this size (plus the room of the longest
// pattern); a window that overlaps the page watchpoint's page is copied out
// through the watch-aware read first, so the scan never faults there.
constexpr uint64_t kWindow = 1 << 20;
// 40 + 88 + 40 = 168 bytes, the longest probe pattern; ScanBuffer holds one window plus this much.
constexpr uint64_t kSpanMax = 40 + MII_CHARINFO_SIZE + 40;  // a probe: pre, record, post

struct ScanBuffer {
    uint8_t bytes[kWindow + kSpanMax];
};

// Calls fn(window address, window bytes, starts) over the region: every start
// 0 .. starts-1 of a window has span bytes after it. The bytes are the
// guest's own or the window's copy in buf.
template <typename Fn>
void each_window(uint64_t address, uint64_t size, uint64_t span, ScanBuffer* buf, Fn fn) {
    // A span longer than the buffer's spare room, or longer than the region itself, leaves nothing
    // to scan.
    if (span > kSpanMax || size < span) return;
    const uint64_t last = address + size - span;  // the last start
    for (uint64_t window = address; window <= last; window += kWindow) {
        // Take a region of kWindow + 88 bytes scanned for 88-byte records, so last = address +
        // kWindow. The first window gets kWindow starts and reads kWindow + 87 bytes; the second
        // gets 1 start and reads exactly 88. Windows overlap by span - 1 bytes, so no record
        // across a boundary is missed.
        uint64_t starts = last - window < kWindow ? last - window + 1 : kWindow;
        uint64_t length = starts - 1 + span;
        const uint8_t* base = (const uint8_t*)(uintptr_t)window;
        WatchRange page = watch_page_armed();
        if (page.start && window < page.end && page.start < window + length) {
            // A window near the watchpoint that cannot be read whole is skipped, so its records
            // are neither reported nor healed in this pass.
            if (!watch_read(window, buf->bytes, length)) continue;
            base = buf->bytes;
        }
        fn(window, base, starts);
    }
}

// Calls fn(record address, record bytes) for every place in the region where
// the 16-byte create id starts with room for a whole record after it.
template <typename Fn>
void each_create_id(uint64_t address, uint64_t size, const uint8_t* id, ScanBuffer* buf, Fn fn) {
    each_window(address, size, MII_CHARINFO_SIZE, buf, [&](uint64_t window, const uint8_t* base, uint64_t starts) {
        const uint8_t* end = base + starts - 1;  // the window's last record start
        for (const uint8_t* p = base; p <= end;) {
            // Searching (end - p) + 16 bytes keeps any hit at or before end, so the whole record
            // after it lies inside the window; p = hit + 1 lets overlapping hits be found too.
            const uint8_t* hit = (const uint8_t*)memmem(p, (size_t)(end - p) + 16, id, 16);
            if (!hit) break;
            fn(window + (uint64_t)(hit - base), hit);
            p = hit + 1;
        }
    });
}

bool looks_match(const uint8_t* record, const MiiCharInfo* mii) {
    // Compares bytes 38-87, the appearance; with the create id already matched by the caller, the
    // nickname at 16-37 is the only part allowed to differ.
    return memcmp(record + 38, mii->bytes + 38, MII_CHARINFO_SIZE - 38) == 0;
}

// Writes 2n hex digits and a NUL, so out needs 2n + 1 bytes (81 for 40 bytes, 33 for 16).
void hex(char* out, const uint8_t* p, int n) {
    for (int i = 0; i < n; i++) snprintf(out + 2 * i, 3, "%02x", p[i]);
    out[2 * n] = 0;
}

// Reads hex digit pairs until one fails to parse or max bytes are filled, so "0a1b" gives 2 bytes;
// the caller uses the count as the pattern length.
int hex_bytes(const char* text, uint8_t* out, int max) {
    int n = 0;
    while (n < max) {
        unsigned v;
        if (sscanf(text + 2 * n, "%2x", &v) != 1) break;
        out[n++] = (uint8_t)v;
    }
    return n;
}

void trace_pass(const Regions& r, const MiiCharInfo* def, const MiiCharInfo* served, double seconds, ScanBuffer* buf) {
    rt_log("[mii-trace] %.0f s: scanning %d regions (main is at %llx)\n", seconds, r.count, 0x7000000000ull);
    // copies counts full matches per kind (0 served, 1 default); ids_alone adds up the
    // create-id-only hits of both kinds.
    int copies[2] = {0, 0}, ids_alone = 0;
    const MiiCharInfo* kinds[2] = {served, def};
    const char* names[2] = {"served", "default"};
    for (int k = 0; k < 2; k++) {
        int logged = 0;
        for (int i = 0; i < r.count; i++) {
            each_create_id(r.address[i], r.size[i], kinds[k]->bytes, buf, [&](uint64_t at, const uint8_t* record) {
                bool full = looks_match(record, kinds[k]);
                full ? copies[k]++ : ids_alone++;
                // At most 24 hits per kind are logged in a pass, counted over all regions, while
                // the totals still include every hit.
                if (logged++ < 24)
                    rt_log("[mii-trace]   %s %s at %llx (region %llx+%llx)\n", names[k],
                           full ? "Mii" : "create id only", (unsigned long long)at, (unsigned long long)r.address[i],
                           (unsigned long long)r.size[i]);
                // Context is logged only for full copies with 40 bytes of the region both before
                // and after, so the two 40-byte reads stay inside the region.
                if (!full || at - r.address[i] < 40 || r.address[i] + r.size[i] - (at + MII_CHARINFO_SIZE) < 40) return;
                for (int j = 0; j < g_diag.context_count; j++)
                    if (g_diag.context_reported[j] == at) return;
                // Once 128 addresses are recorded, no further context is logged for the rest of
                // the process.
                if (g_diag.context_count >= 128) return;
                g_diag.context_reported[g_diag.context_count++] = at;
                uint8_t before[40], after[40];
                watch_read(at - 40, before, 40);
                watch_read(at + MII_CHARINFO_SIZE, after, 40);
                char pre[81], post[81];
                hex(pre, before, 40);
                hex(post, after, 40);
                rt_log("[mii-trace]   context of %llx: pre=%s post=%s\n", (unsigned long long)at, pre, post);
            });
        }
    }
    rt_log("[mii-trace] %.0f s: %d copies of the served Mii, %d of the default, %d create ids alone\n", seconds,
           copies[0], copies[1], ids_alone);
}

void probe_pass(const Regions& r, const MiiCharInfo* def, const MiiCharInfo* served, ScanBuffer* buf) {
    char path[4096];
    const char* root = data_root_path();
    // The probe file is looked for in the data folder, or in the working directory when no data
    // folder is set.
    snprintf(path, sizeof path, "%s%sRAVOVE_MII_PROBE.txt", root && *root ? root : "", root && *root ? "/" : "");
    int fd = plat_open_regular(AT_FDCWD, path, O_RDONLY);  // never waits on a FIFO
    if (fd < 0) return;
    char line[512] = "";
    long long got = plat_pread(fd, line, sizeof line - 1, 0);
    close(fd);
    // got is at most 511, so the NUL always lands inside line, and a failed read leaves it empty;
    // only the first line is kept.
    line[got > 0 ? got : 0] = 0;
    line[strcspn(line, "\n")] = 0;
    uint8_t pre[40], post[40];
    const char* a = strstr(line, "pre=");
    const char* b = strstr(line, "post=");
    // Up to 40 bytes are taken on each side; either side may be missing, and with both missing
    // there is nothing to search.
    int npre = a ? hex_bytes(a + 4, pre, 40) : 0;
    int npost = b ? hex_bytes(b + 5, post, 40) : 0;
    if (npre == 0 && npost == 0) return;
    int matches = 0;
    // At most 40 + 88 + 40, which is kSpanMax, so each_window always accepts it.
    uint64_t span = (uint64_t)npre + MII_CHARINFO_SIZE + (uint64_t)npost;
    for (int i = 0; i < r.count; i++) {
        each_window(r.address[i], r.size[i], span, buf, [&](uint64_t window, const uint8_t* base, uint64_t starts) {
            for (uint64_t at = 0; at < starts; at++) {
                if (memcmp(base + at, pre, npre) != 0 || memcmp(base + at + npre + MII_CHARINFO_SIZE, post, npost) != 0)
                    continue;
                const uint8_t* rec = base + at + npre;
                static const uint8_t zeros[MII_CHARINFO_SIZE] = {};
                // The tests run in this order, so a record equal to both the served and the
                // default Mii is called the served one.
                const char* kind = !memcmp(rec, zeros, MII_CHARINFO_SIZE)           ? "zeros"
                                   : !memcmp(rec, served->bytes, MII_CHARINFO_SIZE) ? "the served Mii"
                                   : !memcmp(rec, def->bytes, MII_CHARINFO_SIZE)    ? "the default Mii"
                                                                                    : "other";
                matches++;
                uint64_t address = window + at + npre;
                bool known = false;
                for (int j = 0; j < g_diag.probe_count && !known; j++)
                    known = g_diag.probe_reported[j].address == address && g_diag.probe_reported[j].kind == kind[0];
                // Every match is counted, but only a new address and kind pair is logged, and only
                // while fewer than 256 are recorded.
                if (known || g_diag.probe_count >= 256) continue;
                g_diag.probe_reported[g_diag.probe_count++] = {address, kind[0]};
                char start[33];
                hex(start, rec, 16);
                rt_log("[mii-probe]   match at %llx: %s (starts %s)\n", (unsigned long long)address, kind, start);
            }
        });
    }
    rt_log("[mii-probe] %d match%s\n", matches, matches == 1 ? "" : "es");
}

void* mii_heal_thread(void*) {
    MiiCharInfo def;
    // The default is built once, from the user-name setting as it stands when the thread starts,
    // and is the pattern every heal pass looks for.
    mii_build_default(&def, env_get("RAVOVE_USER_NAME"));
    uint64_t start = plat_now_ns();
    for (;;) {
        uint64_t now = plat_now_ns();
        // Wakes every 1.5 s for the first 90 s, then every 20 s: a pass at 30 s sleeps until about
        // 31.5 s, and one at 100 s until about 120 s.
        plat_sleep_until_ns(now + (now - start < 90 * kSecond ? 3 * kSecond / 2 : 20 * kSecond));
        MiiCharInfo current;
        mii_current(&current);
        double seconds = (double)(plat_now_ns() - start) / 1e9;
        if (debug_switch_on("RAVOVE_MII_TRACE") && !reboot_pending()) {
            // The snapshot (about 16 KiB) and the scan buffer (just over 1 MiB) are taken from the
            // heap for each traced pass and freed after it.
            Regions* r = (Regions*)malloc(sizeof(Regions));
            ScanBuffer* buf = (ScanBuffer*)malloc(sizeof(ScanBuffer));
            if (r && buf) {
                regions_snapshot(r);
                trace_pass(*r, &def, &current, seconds, buf);
                probe_pass(*r, &def, &current, buf);
            }
            free(r);
            free(buf);
        }
        // When the current Mii is byte for byte the default, there is nothing to replace, so the
        // pass is skipped.
        if (memcmp(current.bytes, def.bytes, MII_CHARINFO_SIZE) == 0) continue;
        int n = mii_heal_pass(&def, &current);
        if (n)
            rt_log("[mii] put the player's Mii in %d place%s where the game kept the default one (%.0f s)\n", n,
                   n == 1 ? "" : "s", seconds);
    }
    return nullptr;
}

}  // namespace

void mii_heal_start() {
    if (env_get("RAVOVE_MII_NO_HEAL")) return;
    // The flag is set before the thread is created and stays set if creation fails, so later calls
    // never start another thread.
    if (g_heal_started.exchange(true)) return;
    pthread_t thread;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (pthread_create(&thread, &attr, mii_heal_thread, nullptr) != 0) rt_log("[mii] the heal thread did not start\n");
    pthread_attr_destroy(&attr);
}

int mii_heal_pass(const MiiCharInfo* def, const MiiCharInfo* current) {
    // Checked here, before each region and before each write, so no write follows once a reboot is
    // reported.
    if (reboot_pending()) return 0;
    Regions* r = (Regions*)malloc(sizeof(Regions));
    ScanBuffer* buf = (ScanBuffer*)malloc(sizeof(ScanBuffer));
    int count = 0;
    if (r && buf) {
        regions_snapshot(r);
        for (int i = 0; i < r->count && !reboot_pending(); i++) {
            each_create_id(r->address[i], r->size[i], def->bytes, buf, [&](uint64_t at, const uint8_t* record) {
                // Decommitted memory reads as zeros and never matches, so only
                // a live copy is written, and only while no reboot is under way.
                if (!looks_match(record, def) || reboot_pending()) return;
                // Only writes that watch_write reports as done are counted.
                if (watch_write(at, current->bytes, MII_CHARINFO_SIZE)) count++;
            });
        }
    }
    free(r);
    free(buf);
    return count;
}
