// The Mii database service and the player's Mii.
#include "services/mii_service.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "config/data_root.h"
#include "diag/log.h"
#include "ipc/ipc.h"
#include "platform/env_settings.h"
#include "platform/plat.h"
#include "services/utf8_lenient.h"

namespace {

const uint8_t kDefaultCreateId[16] = {'R', 'a', 'v', 'o', 'v', 'e', 'M', 'i', 0x80, 1, 2, 3, 4, 5, 6, 7};
const uint8_t kDefaultLooks[50] = {
    0x00, 0x00, 0x00, 0x40, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x21, 0x01, 0x00, 0x02, 0x08,
    0x04, 0x03, 0x04, 0x02, 0x0c, 0x06, 0x01, 0x04, 0x03, 0x06, 0x02, 0x0a, 0x01, 0x04, 0x09, 0x17,
    0x13, 0x04, 0x03, 0x0d, 0x08, 0x00, 0x00, 0x04, 0x0a, 0x00, 0x08, 0x04, 0x0a, 0x00, 0x04, 0x02,
    0x14, 0x00,
};
// Each appearance byte 38-85 must stay below its limit.
const uint8_t kLimits[48] = {
    4,  12, 2,  128, 128, 2,  4,  12, 10, 12,  12, 132, 100, 2,  60, 100,
    8,  7,  8,  13,  19,  24, 100, 9, 7,  12,  13, 19,  18,  9,  19, 36,
    100, 9, 7,  19,  100, 6,  6,  9,  17, 20,  100, 8,  21,  2,  9,  17,
};

// Which source supplied the Mii; its value is the low part of the logged pair.
enum MiiSource { SOURCE_DEFAULT = 0, SOURCE_FILE = 1, SOURCE_PROVIDER = 2 };

struct MiiState {
    std::atomic<MiiProvider> provider{nullptr};
    // file is 0-2 and source is 0-2, so each pair is distinct: an invalid file with the provider
    // supplying the Mii is 2 * 4 + 2 = 10.
    std::atomic<int> logged{-1};  // file state * 4 + source last logged
};
MiiState g_mii;

// 64-bit FNV-1a; the hash serves as a change token kept in each database object's data.
uint64_t fnv1a(const uint8_t* p, size_t n) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 0x100000001b3ull;
    return h;
}

void default_for_user(MiiCharInfo* out) { mii_build_default(out, env_get("RAVOVE_USER_NAME")); }

// 0: no file; 1: a valid file (copied into out); 2: a file that is not valid.
int read_file(MiiCharInfo* out) {
    // The configured path is used when set, else mii.charinfo in the data folder, else
    // mii.charinfo in the working directory.
    const char* path = env_get("RAVOVE_MII_CHARINFO");
    char joined[4096];
    if (!path || !*path) {
        const char* root = data_root_path();
        if (root && *root) {
            snprintf(joined, sizeof joined, "%s/mii.charinfo", root);
            path = joined;
        } else {
            path = "mii.charinfo";
        }
    }
    int fd = plat_open_regular(AT_FDCWD, path, O_RDONLY);  // never waits on a FIFO
    if (fd < 0) return 0;
    // One byte more than a record is read, so a longer file reads 89 bytes and fails the size
    // check instead of passing on its first 88.
    uint8_t bytes[MII_CHARINFO_SIZE + 1];
    long long got = plat_pread(fd, bytes, sizeof bytes, 0);
    close(fd);
    size_t n = got > 0 ? (size_t)got : 0;
    // On results 0 and 2, out is left untouched and keeps whatever the caller put there.
    if (!mii_charinfo_valid(bytes, n)) return 2;
    memcpy(out->bytes, bytes, MII_CHARINFO_SIZE);
    return 1;
}

}  // namespace

void mii_build_default(MiiCharInfo* out, const char* name) {
    // Everything is zeroed first, so bytes 36-37 and any nickname units past the name stay 0.
    memset(out->bytes, 0, sizeof out->bytes);
    memcpy(out->bytes, kDefaultCreateId, sizeof kDefaultCreateId);
    memcpy(out->bytes + 38, kDefaultLooks, sizeof kDefaultLooks);
    if (!name || !*name) name = "Player";
    const uint8_t* s = (const uint8_t*)name;
    int units = 0;
    while (*s && units < 10) {
        uint32_t c = utf8_lenient_next(&s);
        // Each code point becomes one little-endian UTF-16 unit. "Zoë" fills units 0-2 with 0x5A,
        // 0x6F and 0xEB and leaves 3-9 zero; a 12-character name stops after 10.
        uint16_t unit = c >= 0x10000 ? 0x3F : (uint16_t)c;
        out->bytes[16 + 2 * units] = (uint8_t)unit;
        out->bytes[17 + 2 * units] = (uint8_t)(unit >> 8);
        units++;
    }
}

bool mii_charinfo_valid(const uint8_t* b, size_t size) {
    if (size != MII_CHARINFO_SIZE) return false;
    // A wrong size fails before any byte is read; then byte 8 must lie in 0x80-0xBF, byte 65 must
    // be at least 3 and byte 86 at most 30.
    if (b[8] < 0x80 || b[8] > 0xBF || b[65] < 3 || b[86] > 30) return false;
    for (int i = 0; i < 48; i++)
        if (b[38 + i] >= kLimits[i]) return false;
    return true;
}

void mii_set_provider(MiiProvider provider) { g_mii.provider.store(provider); }

uint64_t mii_current(MiiCharInfo* out) {
    // The default is written first, so out always holds a full record: a valid file replaces it,
    // and the provider is tried only when the file is absent or invalid.
    default_for_user(out);
    int file = read_file(out);
    int source = file == 1 ? SOURCE_FILE : SOURCE_DEFAULT;
    if (source == SOURCE_DEFAULT) {
        if (MiiProvider provider = g_mii.provider.load()) {
            MiiCharInfo scratch;
            // The provider writes into a zeroed scratch record, and out changes only if it returns
            // true, so a failed provider leaves the default in place.
            memset(&scratch, 0, sizeof scratch);
            if (provider(&scratch)) {
                *out = scratch;
                source = SOURCE_PROVIDER;
            }
        }
    }
    int pair = file * 4 + source;
    // exchange swaps in the new pair and logs only when it differs from the last one logged, so
    // repeated calls with an unchanged source stay quiet.
    if (g_mii.logged.exchange(pair) != pair) {
        static const char* const kNames[3] = {"the default Mii", "the local mii.charinfo",
                                              "the player's Mii from TARVO"};
        rt_log("[mii] the database holds %s%s\n", kNames[source],
               file == 2 ? " (mii.charinfo is not a valid CharInfo: skipped)" : "");
    }
    return fnv1a(out->bytes, sizeof out->bytes);
}

void ipc_service_mii_e(ServiceObject* self, IpcRequest* req, IpcReply* reply) {
    if (req->command != 0) {
        rt_log("[mii] IStaticService cmd %u (ok)\n", req->command);
        return;
    }
    MiiCharInfo now;
    uint64_t hash = mii_current(&now);
    // The new object's data is the hash of the Mii when it was opened, the baseline its IsUpdated
    // command compares against.
    ipc_reply_push_object(reply, ipc_service_new("mii:IDatabaseService", mii_database_service, (void*)(uintptr_t)hash));
}

void ipc_service_mii_u(ServiceObject* self, IpcRequest* req, IpcReply* reply) { ipc_service_mii_e(self, req, reply); }

void mii_database_service(ServiceObject* self, IpcRequest* req, IpcReply* reply) {
    uint32_t cmd = req->command;
    switch (cmd) {
    case 0: {
        MiiCharInfo now;
        uint64_t hash = mii_current(&now);
        // The stored hash is replaced at once, so each object sees a given change on its first
        // look after it and not again.
        bool changed = hash != (uint64_t)(uintptr_t)self->data;
        self->data = (void*)(uintptr_t)hash;
        ipc_reply_u8(reply, 0, changed ? 1 : 0);
        if (changed) rt_log("[mii] IsUpdated: the Mii changed since the last look\n");
        break;
    }
    case 1:
    case 20:
        ipc_reply_u8(reply, 0, 0);
        break;
    case 2:
        ipc_reply_u32(reply, 0, 1);
        break;
    case 3:
    case 4: {
        // Command 3 entries are 92 bytes, the record and 4 more bytes that the memset leaves zero;
        // command 4 entries are the bare 88.
        size_t entry = cmd == 3 ? MII_CHARINFO_SIZE + 4 : MII_CHARINFO_SIZE;
        IpcBuffer out;
        bool have = ipc_out_buffer(req, 0, &out);
        if (!have || out.size < entry) {
            rt_log("[mii] Get%s: the game's buffer is %llu bytes, one entry needs %zu\n", cmd == 3 ? "" : "1",
                   (unsigned long long)(have ? out.size : 0), entry);
            ipc_reply_u32(reply, 0, 0);
            break;
        }
        uint8_t* dst = (uint8_t*)(uintptr_t)out.address;
        memset(dst, 0, entry);
        MiiCharInfo now;
        // Serving the Mii also moves the baseline, so the next IsUpdated does not report the Mii
        // just handed out as a change.
        self->data = (void*)(uintptr_t)mii_current(&now);
        memcpy(dst, now.bytes, MII_CHARINFO_SIZE);
        rt_log("[mii] Get%s served the database's Mii\n", cmd == 3 ? "" : "1");
        // The heal thread starts the first time a Mii is served, since a later start is a no-op.
        mii_heal_start();
        ipc_reply_u32(reply, 0, 1);
        break;
    }
    case 6:
    case 7: {
        rt_log("[mii] %s asked for: answering with the default Mii\n", cmd == 6 ? "BuildRandom" : "BuildDefault");
        MiiCharInfo def;
        default_for_user(&def);
        ipc_reply_put(reply, 0, def.bytes, MII_CHARINFO_SIZE);
        break;
    }
    case 8:
    case 9:
        rt_log("[mii] Get%d (StoreData) asked for: answering \"none\" (the database's packed record is not built)\n",
               cmd == 8 ? 2 : 3);
        ipc_reply_u32(reply, 0, 0);
        break;
    case 22:
        break;
    default:
        rt_log("[mii] IDatabaseService cmd %u (unhandled, ok)\n", cmd);
        ipc_reply_zeros(reply, 16);
    }
}

SVC_BINDING("mii:e", ipc_service_mii_e);
SVC_BINDING("mii:u", ipc_service_mii_u);
