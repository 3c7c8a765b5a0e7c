// The host record a guest NVN object names in its first 8 bytes is used only
// when it is a live record of the object's kind: a pointer the game wrote
// there, a record of another kind or a freed one answers as a null object
// (and is logged once), and never reaches the host's memory.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "nvn/host_pools.h"
#include "nvn/host_sampler.h"
#include "nvn/host_texture.h"
#include "nvn/nvn_guest.h"
#include "nvn/nvn_command_list.h"
#include "nvn/nvn_memory.h"
#include "nvn/nvn_window.h"
#include "nvn/texture_builder.h"
#include "nvn_harness.h"
#include "support/test_output.h"

namespace {

// Pointers that name no record: unmapped host memory (a read there would end
// the test) and a misaligned one; new ones each run, as each is logged once.
uint64_t g_run = 0;
uint64_t unmapped() { return 0x10 + 0x100 * g_run; }
uint64_t wild() { return 0x0000dead0000beefull + 0x10000 * g_run; }

struct Objects {
    NvnHarness h;
    uint64_t memory_builder = 0;

    uint64_t memory_pool() {
        if (!memory_builder) {
            memory_builder = h.alloc(sizeof(GuestMemoryPoolBuilder));
            h.call("nvnMemoryPoolBuilderSetDefaults", {memory_builder});
            h.call("nvnMemoryPoolBuilderSetStorage", {memory_builder, GUEST_HEAP_BASE, 0x100000});
        }
        uint64_t p = h.alloc(64);
        EXPECT_EQ(h.call("nvnMemoryPoolInitialize", {p, memory_builder}), 1u);
        return p;
    }
    uint64_t texture() {
        uint64_t b = h.alloc(sizeof(GuestTextureBuilder));
        h.call("nvnTextureBuilderSetDefaults", {b});
        uint64_t t = h.alloc(64);
        EXPECT_EQ(h.call("nvnTextureInitialize", {t, b}), 1u);
        return t;
    }
    uint64_t command_buffer() {
        uint64_t cb = h.alloc(64);
        EXPECT_EQ(h.call("nvnCommandBufferInitialize", {cb, 0}), 1u);
        h.call("nvnCommandBufferSetMemoryCallbackData", {cb, 0x1234});
        return cb;
    }
    uint64_t window() {
        uint64_t b = h.alloc(sizeof(GuestWindowBuilder));
        h.call("nvnWindowBuilderSetDefaults", {b});
        h.call("nvnWindowBuilderSetPresentInterval", {b, 3});
        uint64_t w = h.alloc(64);
        EXPECT_EQ(h.call("nvnWindowInitialize", {w, b}), 1u);
        return w;
    }
    uint64_t sampler() {
        uint64_t b = h.alloc(sizeof(GuestSamplerBuilder));
        h.call("nvnSamplerBuilderSetDefaults", {b});
        h.call("nvnSamplerBuilderSetWrapMode", {b, 2, 2, 2});
        uint64_t s = h.alloc(64);
        EXPECT_EQ(h.call("nvnSamplerInitialize", {s, b}), 1u);
        return s;
    }
};

uint64_t& first_word(uint64_t object) { return *(uint64_t*)guest(object); }

// Finalizes the command buffer on a thread of its own (whose memos are not
// the caller's).
void finalize_elsewhere(uint64_t cb) {
    std::thread([cb] {
        GuestContext ctx = {};
        ctx.x[0] = cb;
        hle_lookup("nvnCommandBufferFinalize")(&ctx);
    }).join();
}

// A thread that has found no record yet answers for no object of any kind,
// not even the null one (first in the file: before any record is forgotten).
TEST(NvnRecords, AThreadThatFoundNothingAnswersForNothing) {
    NvnHarness h;
    const uint64_t zeros = h.alloc(64);  // an object whose first word is 0
    std::thread([zeros] {
        for (int k = 0; k < NVN_RECORD_KINDS; k++) {
            EXPECT_EQ(nvn_record_remembered((NvnRecordKind)k, 0), nullptr) << k;
            EXPECT_EQ(nvn_record_remembered((NvnRecordKind)k, zeros), nullptr) << k;
        }
        GuestContext ctx = {};
        hle_lookup("nvnCommandBufferGetMemoryCallbackData")(&ctx);
        EXPECT_EQ(ctx.x[0], 0u);
    }).join();
}

TEST(NvnRecords, OnlyLiveRecordsOfTheKindAreUsed) {
    g_run++;
    Objects o;
    NvnHarness& h = o.h;
    struct Kind {
        const char* name;
        NvnRecordKind kind;
        std::function<uint64_t()> make;
        std::function<uint64_t(uint64_t)> probe;  // answers what the record holds, 0 for a null object
        uint64_t live_answer;
        const char* finalize;                     // frees the record; null: the family never frees one
    };
    uint64_t wrap = h.alloc(16);
    std::vector<Kind> kinds = {
        {"memory pool", NVN_RECORD_MEMORY_POOL, [&] { return o.memory_pool(); }, [&](uint64_t p) { return h.call("nvnMemoryPoolGetSize", {p}); },
         0x100000, "nvnMemoryPoolFinalize"},
        {"texture", NVN_RECORD_TEXTURE, [&] { return o.texture(); }, [&](uint64_t t) { return h.call("nvnTextureGetLevels", {t}); }, 1,
         "nvnTextureFinalize"},
        {"command buffer", NVN_RECORD_COMMAND_BUFFER, [&] { return o.command_buffer(); },
         [&](uint64_t cb) { return h.call("nvnCommandBufferGetMemoryCallbackData", {cb}); }, 0x1234,
         "nvnCommandBufferFinalize"},
        {"window", NVN_RECORD_WINDOW, [&] { return o.window(); }, [&](uint64_t w) { return h.call("nvnWindowGetPresentInterval", {w}); }, 3,
         nullptr},
        {"sampler", NVN_RECORD_SAMPLER, [&] { return o.sampler(); },
         [&](uint64_t s) {
             *(uint32_t*)guest(wrap) = 0;
             h.call("nvnSamplerGetWrapMode", {s, wrap, wrap + 4, wrap + 8});
             return (uint64_t)*(uint32_t*)guest(wrap);
         },
         2, "nvnSamplerFinalize"},
    };
    uint64_t other_kind = first_word(o.texture());  // a live record, of the wrong kind for all but textures
    uint64_t foreign = first_word(o.memory_pool());
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.name);
        uint64_t object = k.make();
        uint64_t live = first_word(object);
        ASSERT_NE(live, 0u);
        EXPECT_TRUE(nvn_record_live(k.kind, (const void*)live));
        EXPECT_EQ(k.probe(object), k.live_answer);
        uint64_t wrong = strcmp(k.name, "texture") == 0 ? foreign : other_kind;
        for (uint64_t bad : {unmapped(), wild(), wrong}) {
            first_word(object) = bad;
            std::string log = stderr_of([&] {
                EXPECT_EQ(k.probe(object), 0u) << std::hex << bad;
                EXPECT_EQ(k.probe(object), 0u) << std::hex << bad;
            });
            // Logged once per pointer: a second call with the same pointer is silent.
            char named[40];
            snprintf(named, sizeof named, "names %llx", (unsigned long long)bad);
            size_t at = log.find(named);
            EXPECT_NE(at, std::string::npos) << log;
            EXPECT_EQ(log.find(named, at + 1), std::string::npos) << log;
        }
        first_word(object) = live;
        EXPECT_EQ(k.probe(object), k.live_answer);
        if (!k.finalize) continue;
        // A freed record: the stale pointer in a copy of the object is refused.
        uint64_t copy = h.alloc(64);
        first_word(copy) = live;
        h.call(k.finalize, {object});
        EXPECT_EQ(first_word(object), 0u);
        EXPECT_FALSE(nvn_record_live(k.kind, (const void*)live));
        EXPECT_EQ(k.probe(copy), 0u);
    }
}

TEST(NvnRecords, PoolsAndCommandsRefuseForeignRecords) {
    Objects o;
    NvnHarness& h = o.h;
    // A texture pool whose record pointer was overwritten takes no registration.
    uint64_t pool = h.alloc(32);
    uint64_t memory = o.memory_pool();
    ASSERT_EQ(h.call("nvnTexturePoolInitialize", {pool, memory, 0, 4}), 1u);
    uint64_t texture = o.texture();
    uint64_t real = first_word(pool);
    EXPECT_TRUE(nvn_record_live(NVN_RECORD_TEXTURE_POOL, (const void*)real));
    EXPECT_FALSE(nvn_record_live(NVN_RECORD_SAMPLER_POOL, (const void*)real));
    first_word(pool) = first_word(texture);
    h.call("nvnTexturePoolRegisterTexture", {pool, 1, texture, 0});
    EXPECT_EQ(((HostTexturePool*)real)->entries[1].texture, nullptr);
    first_word(pool) = real;
    // A texture object holding a sampler pool's pointer registers as no texture.
    uint64_t sampler_pool = h.alloc(32);
    ASSERT_EQ(h.call("nvnSamplerPoolInitialize", {sampler_pool, memory, 0, 4}), 1u);
    uint64_t forged = h.alloc(64);
    first_word(forged) = first_word(sampler_pool);
    h.call("nvnTexturePoolRegisterTexture", {pool, 2, forged, 0});
    EXPECT_EQ(((HostTexturePool*)real)->entries[2].texture, nullptr);
    h.call("nvnTexturePoolRegisterTexture", {pool, 3, texture, 0});
    EXPECT_EQ(((HostTexturePool*)real)->entries[3].texture, (HostTexture*)first_word(texture));
}

// A thread remembers the last record it found live, for the next call on the
// same command buffer: the memory answers only for the same record pointer,
// of the same kind, while no record has been forgotten since on any thread.
TEST(NvnRecords, TheRememberedRecordHoldsOnlyForItsPointerKindAndLife) {
    Objects o;
    NvnHarness& h = o.h;
    auto callback_data = [&](uint64_t cb) { return h.call("nvnCommandBufferGetMemoryCallbackData", {cb}); };
    uint64_t cb = o.command_buffer();
    h.call("nvnCommandBufferBeginRecording", {cb});  // a list of 64 KiB: the record's second word is no longer 0
    const uint64_t live = first_word(cb);
    uint64_t copy = h.alloc(64);  // another object naming the same record
    first_word(copy) = live;
    uint64_t other = o.command_buffer();
    h.call("nvnCommandBufferSetMemoryCallbackData", {other, 0x5678});
    uint64_t pool = h.alloc(64);  // a memory pool object naming the command buffer's record
    first_word(pool) = live;
    static HostCommandBuffer unknown;  // a record never entered
    unknown.memory_callback_data = 0x9999;
    uint64_t forged = h.alloc(64);
    first_word(forged) = (uint64_t)(uintptr_t)&unknown;

    stderr_of([&] {  // the refusals are logged
        // Another pointer right after a remembered one.
        ASSERT_EQ(callback_data(cb), 0x1234u);
        EXPECT_EQ(callback_data(other), 0x5678u);
        EXPECT_EQ(callback_data(cb), 0x1234u);
        EXPECT_EQ(callback_data(forged), 0u);
        // The remembered object's first word overwritten: with another live
        // record, then with a record never entered.
        uint64_t rewritten = h.alloc(64);
        first_word(rewritten) = live;
        ASSERT_EQ(callback_data(rewritten), 0x1234u);
        first_word(rewritten) = first_word(other);
        EXPECT_EQ(callback_data(rewritten), 0x5678u);
        first_word(rewritten) = (uint64_t)(uintptr_t)&unknown;
        EXPECT_EQ(callback_data(rewritten), 0u);
        // The same pointer asked for as another kind.
        ASSERT_EQ(callback_data(cb), 0x1234u);
        EXPECT_EQ(h.call("nvnMemoryPoolGetSize", {pool}), 0u);
        // The same pointer and kind after the record was freed on another thread.
        ASSERT_EQ(callback_data(copy), 0x1234u);
        finalize_elsewhere(cb);
        EXPECT_EQ(first_word(cb), 0u);
        EXPECT_EQ(callback_data(copy), 0u);
    });
    h.call("nvnCommandBufferFinalize", {other});
}

// A thread switching among a few objects of a kind finds their records again
// without the registry, by the same rules: only while the object still names
// the record and no record has been forgotten since.
TEST(NvnRecords, RecentRecordsHoldOnlyForTheirPointerAndLife) {
    Objects o;
    NvnHarness& h = o.h;
    auto callback_data = [&](uint64_t cb) { return h.call("nvnCommandBufferGetMemoryCallbackData", {cb}); };
    uint64_t a = o.command_buffer(), b = o.command_buffer(), c = o.command_buffer();
    h.call("nvnCommandBufferSetMemoryCallbackData", {a, 0x1111});
    h.call("nvnCommandBufferSetMemoryCallbackData", {b, 0x2222});
    h.call("nvnCommandBufferSetMemoryCallbackData", {c, 0x3333});
    uint64_t copy_of_c = h.alloc(64);  // names c's record; c is freed below
    first_word(copy_of_c) = first_word(c);
    static HostCommandBuffer unknown;  // a record never entered
    unknown.memory_callback_data = 0x9999;
    const uint64_t cycle[] = {a, b, copy_of_c};
    const uint64_t data[] = {0x1111, 0x2222, 0x3333};
    for (int round = 0; round < 3; round++)
        for (int i = 0; i < 3; i++) ASSERT_EQ(callback_data(cycle[i]), data[i]) << round << " " << i;
    stderr_of([&] {  // the refusals are logged
        const uint64_t a_record = first_word(a);
        // a's first word rewritten: with a record never entered, then with b's.
        first_word(a) = (uint64_t)(uintptr_t)&unknown;
        EXPECT_EQ(callback_data(b), 0x2222u);
        EXPECT_EQ(callback_data(a), 0u);
        first_word(a) = first_word(b);
        EXPECT_EQ(callback_data(b), 0x2222u);
        EXPECT_EQ(callback_data(a), 0x2222u);
        first_word(a) = a_record;
        EXPECT_EQ(callback_data(b), 0x2222u);
        EXPECT_EQ(callback_data(a), 0x1111u);
        // c freed on another thread: the copy naming its record answers nothing.
        EXPECT_EQ(callback_data(copy_of_c), 0x3333u);
        EXPECT_EQ(callback_data(a), 0x1111u);
        finalize_elsewhere(c);
        EXPECT_EQ(callback_data(copy_of_c), 0u);
        EXPECT_EQ(callback_data(a), 0x1111u);
        EXPECT_EQ(callback_data(b), 0x2222u);
    });
    h.call("nvnCommandBufferFinalize", {a});
    h.call("nvnCommandBufferFinalize", {b});
}

}  // namespace
