// The supervisor-call switch: memory calls and the region table, the
// information query, debug output, break, sessions and named ports, and the
// fatal answers to unknown calls and bad guest addresses.
#include "kernel_test_util.h"

#include <cstdlib>
#include <thread>

#include "kernel/memory_info.h"

using namespace ktest;

namespace {

// Adds nothing to KernelTest, so each test here reserves the guest range first and ends by
// stopping every guest thread and resetting the kernel.
class KernelSvc : public KernelTest {};

// Call 0x06 writes its MemoryInfo answer into guest memory at the address passed in x0, so the
// answers are read back from here.
constexpr uint64_t INFO = SCRATCH;  // MemoryInfo answers land here

// Passes INFO in x0, 0x1234 in x1 and the queried address in x2, expects x0 and x1 both zero
// afterwards, and returns a copy of the MemoryInfo the kernel wrote at INFO.
MemoryInfo query(uint64_t address) {
    GuestContext ctx{};
    Regs r = svc(&ctx, 0x06, INFO, 0x1234, address);
    EXPECT_EQ(r.x0, 0u);
    EXPECT_EQ(r.x1, 0u);
    return *(MemoryInfo*)(uintptr_t)INFO;
}

TEST_F(KernelSvc, HeapSizeLimitsAndTheHeapRegion) {
    GuestContext ctx{};
    // 0xD0000000 is the largest size accepted: one byte more gives KERNEL_SIZE_TOO_LARGE and
    // leaves the heap at size zero.
    Regs r = svc(&ctx, 0x01, 0, 0xD0000001);
    EXPECT_EQ(r.x0, KERNEL_SIZE_TOO_LARGE);
    EXPECT_EQ(kernel_heap_size(), 0u);
    r = svc(&ctx, 0x01, 0, 0xD0000000);
    EXPECT_EQ(r.x0, 0u);
    EXPECT_EQ(r.x1, GUEST_HEAP_BASE);
    EXPECT_EQ(kernel_heap_size(), 0xD0000000u);
    MemoryInfo m = query(GUEST_HEAP_BASE + 0x1000);
    EXPECT_EQ(m.base, GUEST_HEAP_BASE);
    EXPECT_EQ(m.size, 0xD0000000u);
    EXPECT_EQ(m.state, 5u);
    EXPECT_EQ(m.permission, 3u);

    r = svc(&ctx, 0x01, 0, 0x10000000);
    EXPECT_EQ(r.x0, 0u);
    EXPECT_EQ(query(GUEST_HEAP_BASE).size, 0x10000000u);
    // Info id 7 answers 0x4000000 with no heap (see GetInfoTable) and here 0x14000000, which is
    // 0x10000000 of heap plus 0x4000000.
    r = svc(&ctx, 0x29, 0, 7, 0, 0);
    EXPECT_EQ(r.x1, 0x14000000u);

    // A size of zero removes the heap, so the next query finds a gap at its base: state 0 and no
    // permission.
    EXPECT_EQ(svc(&ctx, 0x01, 0, 0).x0, 0u);
    m = query(GUEST_HEAP_BASE);
    EXPECT_EQ(m.state, 0u);
    EXPECT_EQ(m.permission, 0u);
}

TEST_F(KernelSvc, QueriesAnswerRegionsAndTheGapsAroundThem) {
    // The last three numbers of each layout are offsets from the module base where read-only data
    // starts, where data starts and where the module ends, as the cases below show: text 0 to
    // 0x4000, read-only data 0x4000 to 0x8000, data 0x8000 to 0xC000.
    KernelModuleLayout mods[2] = {
        {GUEST_MAIN_BASE, 0, 0x4000, 0x8000, 0xC000},
        {GUEST_SDK_BASE, 0, 0x10000, 0x14000, 0x20000},
    };
    kernel_regions_init(mods, 2);
    struct Case {
        uint64_t address, base, size;
        uint32_t state, permission;
    } cases[] = {
        {0x1000, 0, GUEST_MAIN_BASE, 0, 0},                                   // below every region
        {GUEST_MAIN_BASE, GUEST_MAIN_BASE, 0x4000, 3, 5},                     // text
        {GUEST_MAIN_BASE + 0x4000, GUEST_MAIN_BASE + 0x4000, 0x4000, 3, 1},   // read-only
        {GUEST_MAIN_BASE + 0xBFFF, GUEST_MAIN_BASE + 0x8000, 0x4000, 4, 3},   // data
        {GUEST_MAIN_BASE + 0xC000, GUEST_MAIN_BASE + 0xC000, GUEST_SDK_BASE - GUEST_MAIN_BASE - 0xC000, 0, 0},
        {GUEST_SDK_BASE + 0x14000, GUEST_SDK_BASE + 0x14000, 0xC000, 4, 3},
        {GUEST_TLS_BASE + 0x200, GUEST_TLS_BASE, 0x100000, 0xC, 3},           // the TLS area
        {0x7300000000, GUEST_TLS_BASE + 0x100000, 0x8000000000 - GUEST_TLS_BASE - 0x100000, 0, 0},  // above all
    };
    // A gap answer runs from the end of the region below it (or 0) to the start of the next region
    // (or 0x8000000000). For example, the gap after the main module's data starts at
    // GUEST_MAIN_BASE + 0xC000 and has size GUEST_SDK_BASE - GUEST_MAIN_BASE - 0xC000.
    for (const Case& c : cases) {
        MemoryInfo m = query(c.address);
        EXPECT_EQ(m.base, c.base) << std::hex << c.address;
        EXPECT_EQ(m.size, c.size) << std::hex << c.address;
        EXPECT_EQ(m.state, c.state) << std::hex << c.address;
        EXPECT_EQ(m.permission, c.permission) << std::hex << c.address;
        // Every other field of every answer, gaps included, is zero.
        EXPECT_EQ(m.attribute | m.ipc_refcount | m.device_refcount | m.padding, 0u);
    }
    // The writable regions other than stacks and TLS: the two data segments.
    kernel_region_add(GUEST_STACK_BASE + 0x800000, 0x1000, 0xB, 3);
    uint64_t at[8], size[8];
    // The region added in the stack range has permission 3 but is not counted, and neither is the
    // TLS area, so only the two data segments remain.
    ASSERT_EQ(kernel_writable_regions(at, size, 8), 2);
    EXPECT_EQ(at[0], GUEST_MAIN_BASE + 0x8000);
    EXPECT_EQ(size[0], 0x4000u);
    EXPECT_EQ(at[1], GUEST_SDK_BASE + 0x14000);
    // With room for one entry, one entry is written and counted.
    EXPECT_EQ(kernel_writable_regions(at, size, 1), 1);
}

TEST_F(KernelSvc, MapMemoryCopiesAndUnmapCopiesBack) {
    const uint64_t src = SCRATCH + 0x20000, dst = GUEST_ALIAS_BASE + 0x100000;
    memset((void*)(uintptr_t)src, 0x11, 0x2000);
    GuestContext ctx{};
    // Call 0x04 takes the destination first and the source second; the mapped range then answers
    // with state 0xB.
    EXPECT_EQ(svc(&ctx, 0x04, dst, src, 0x2000).x0, 0u);
    EXPECT_EQ(*(uint8_t*)(uintptr_t)(dst + 0x1FFF), 0x11);
    EXPECT_EQ(query(dst).state, 0xBu);
    // A copy, not an alias: the source keeps working on its own.
    *(uint8_t*)(uintptr_t)src = 0x22;
    EXPECT_EQ(*(uint8_t*)(uintptr_t)dst, 0x11);
    memset((void*)(uintptr_t)dst, 0x33, 0x10);
    // Unmapping writes the mapped copy back over the source: the 0x33 bytes written at dst now
    // appear in the source's first 0x10 bytes, and the rest still holds 0x11.
    EXPECT_EQ(svc(&ctx, 0x05, dst, src, 0x2000).x0, 0u);
    EXPECT_EQ(*(uint8_t*)(uintptr_t)(src + 0xF), 0x33);
    EXPECT_EQ(*(uint8_t*)(uintptr_t)(src + 0x10), 0x11);
    EXPECT_EQ(query(dst).state, 0u);

    // Physical memory: zero-filled, state 7, gone after unmap.
    memset((void*)(uintptr_t)dst, 0x44, 0x1000);
    // dst was filled with 0x44 just before, so the zero read at 0x800 shows the kernel cleared the
    // range when it mapped it.
    EXPECT_EQ(svc(&ctx, 0x2C, dst, 0x1000).x0, 0u);
    EXPECT_EQ(*(uint8_t*)(uintptr_t)(dst + 0x800), 0);
    EXPECT_EQ(query(dst).state, 7u);
    EXPECT_EQ(svc(&ctx, 0x2D, dst).x0, 0u);
    EXPECT_EQ(query(dst).state, 0u);
}

TEST_F(KernelSvc, GetInfoTable) {
    // Id 18 answers the value set here.
    kernel_set_title_id(0x0100ABCD00001234);
    struct Case {
        uint32_t id;
        uint64_t x1;
    } cases[] = {
        {0, 15}, {1, ~0ull}, {2, 0x7100000000}, {3, 0x100000000}, {4, 0x7240000000}, {5, 0xD0000000},
        {6, 0xCD500000}, {21, 0xCD500000}, {7, 0x4000000}, {22, 0x4000000}, {8, 0}, {9, 0}, {16, 0},
        {17, 0}, {20, 0}, {12, 0x7000000000}, {13, 0x320000000}, {14, 0x7200000000}, {15, 0x40000000},
        {18, 0x0100ABCD00001234},
    };
    GuestContext ctx{};
    for (const Case& c : cases) {
        // Each id is asked in x1, with 0xFFFF8000 in x2; success is x0 of zero and the answer
        // comes back in x1.
        Regs r = svc(&ctx, 0x29, 0, c.id, 0xFFFF8000, 0);
        EXPECT_EQ(r.x0, 0u) << c.id;
        EXPECT_EQ(r.x1, c.x1) << c.id;
    }
    // Random bits: two draws differ (a 2^-64 chance of a false failure).
    EXPECT_NE(svc(&ctx, 0x29, 0, 11).x1, svc(&ctx, 0x29, 0, 11).x1);
    // Unknown ids fail with KERNEL_UNKNOWN_VALUE and zero in x1, and log the id and the fourth
    // argument, here 5, as "id/5".
    for (uint32_t id : {10u, 19u, 23u, 1000u}) {
        testing::internal::CaptureStderr();
        Regs r = svc(&ctx, 0x29, 0, id, 0, 5);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r.x0, KERNEL_UNKNOWN_VALUE);
        EXPECT_EQ(r.x1, 0u);
        EXPECT_EQ(err, "[kernel] GetInfo unknown id " + std::to_string(id) + "/5\n");
    }
}

TEST_F(KernelSvc, DebugOutputGoesToTheLog) {
    struct Case {
        const char* text;
        uint64_t len;
        const char* logged;
    } cases[] = {{"abc", 3, "[guest] abc\n"}, {"abc", 0, "[guest] "}, {"line\n", 5, "[guest] line\n"},
                 {"abcdef", 2, "[guest] ab\n"}};
    GuestContext ctx{};
    // A newline is added only when the logged text does not already end in one, and the length
    // decides how much of the text is logged. A length of zero logs the prefix alone, without a
    // newline.
    for (const Case& c : cases) {
        strcpy((char*)(uintptr_t)SCRATCH, c.text);
        testing::internal::CaptureStderr();
        Regs r = svc(&ctx, 0x27, SCRATCH, c.len);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.logged);
        EXPECT_EQ(r.x0, 0u);
    }
    // A text past 4,000 bytes is cut there and still ends its line, whatever
    // its own last byte is.
    for (char last : {'\n', 'z'}) {
        // The cut at 4,000 bytes falls on an 'x', so the logged text gets a newline added,
        // whatever the 5,000th byte is.
        std::string text(5000, 'x');
        text.back() = last;
        memcpy((char*)(uintptr_t)SCRATCH, text.data(), text.size());
        testing::internal::CaptureStderr();
        svc(&ctx, 0x27, SCRATCH, text.size());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "[guest] " + std::string(4000, 'x') + "\n") << (int)last;
    }
}

TEST_F(KernelSvc, PermissionAndAttributeChangesAnswerAnyRange) {
    GuestContext ctx{};
    struct Case {
        uint32_t number;
        uint64_t address, size;
    } cases[] = {{0x02, 0x1000, 0x1000}, {0x03, GUEST_RANGE_START, 0x400000000}, {0x02, ~0ull - 10, 0x1000},
                 {0x03, SCRATCH, 0x1000}};
    for (const Case& c : cases) {
        ctx.x[2] = 0x55;
        // Arguments go in as address, size, 3 and 0. Success is x0 of zero, and x2 still holding
        // the 3 passed in shows the call wrote no answer there.
        EXPECT_EQ(svc(&ctx, c.number, c.address, c.size, 3, 0).x0, 0u) << c.number;
        EXPECT_EQ(ctx.x[2], 3u) << "nothing else changes";
    }
}

TEST_F(KernelSvc, BreakNotificationsReturnAndOtherBreaksEndTheProcess) {
    GuestContext ctx{};
    testing::internal::CaptureStderr();
    // With the top bit set in the reason, the break is logged as a notification and the call
    // returns zero.
    Regs r = svc(&ctx, 0x26, 0x80000000, 0, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[kernel] Break notification 80000000\n");
    EXPECT_EQ(r.x0, 0u);
    *word(SCRATCH) = 0x2A8E02;  // module 2, description 0x1547
    // The info argument shows up in the message as SCRATCH's value, and the pc shown is the
    // 0x7000001000 that the svc helper passes on every call.
    EXPECT_DEATH(svc(&ctx, 0x26, 0, SCRATCH, 4),
                 "svcBreak result 0x2a8e02 \\(2002-5447\\)\n(.|\n)*FATAL: svcBreak\\(reason=0, info=7200100000, "
                 "size=4\\) at 7000001000");
}

TEST_F(KernelSvc, UnimplementedCallsEndTheProcess) {
    GuestContext ctx{};
    // The message gives the call number in lowercase hex, the pc, and the first three arguments.
    for (uint32_t number : {0x00u, 0x20u, 0x23u, 0x2Au, 0x36u, 0x46u, 0x7Fu})
        EXPECT_DEATH(svc(&ctx, number, 1, 2, 3),
                     "FATAL: unimplemented svc 0x" + [&] {
                         char b[8];
                         snprintf(b, sizeof b, "%x", number);
                         return std::string(b);
                     }() + " at 7000001000 \\(x0=1 x1=2 x2=3\\)");
}

TEST_F(KernelSvc, BadGuestAddressesEndTheProcessBeforeMemoryIsTouched) {
    KernelHandle shm;
    // Gives the MapSharedMemory case a real handle, so its death comes from the address range it
    // passes.
    kernel_shmem_create(0x1000, nullptr, &shm);
    struct Case {
        uint32_t number;
        uint64_t a0, a1, a2, a3;
        const char* line;
    } cases[] = {
        {0x27, 0x1000, 4, 0, 0, "OutputDebugString: guest range 1000\\+4"},
        {0x27, GUEST_RANGE_END - 2, 4, 0, 0, "OutputDebugString: guest range 731ffffffe\\+4"},
        {0x27, SCRATCH, ~0ull - 10, 0, 0, "OutputDebugString"},  // the end would wrap around
        {0x06, 0x10, 0, SCRATCH, 0, "QueryMemory"},
        {0x04, 0x1000, SCRATCH, 0x1000, 0, "MapMemory"},
        {0x04, SCRATCH, 0x1000, 0x1000, 0, "MapMemory"},
        {0x05, SCRATCH, GUEST_RANGE_END, 0x10, 0, "UnmapMemory"},
        {0x13, shm, 0x2000, 0x1000, 3, "MapSharedMemory"},
        {0x2C, 0x7FFFFFFFFFFF, 0x1000, 0, 0, "MapPhysicalMemory"},
        {0x18, 0, 0x40, 4, 0, "WaitSynchronization handle list"},
        {0x1B, SCRATCH + 2, 0, 0, 0, "ArbitrateUnlock: unaligned guest word"},
        {0x35, 0x8, 0, 0, 0, "SignalToAddress"},
        {0x22, 0x100, 0x100, 0x101, 0, "SendSyncRequestWithUserBuffer"},
    };
    GuestContext ctx{};
    // Each case runs in its own death-test child. The expected line is a regular expression, which
    // is why the '+' in the ranges is escaped.
    for (const Case& c : cases)
        EXPECT_DEATH(svc(&ctx, c.number, c.a0, c.a1, c.a2, c.a3), std::string("FATAL: ") + c.line);
}

// These record what fake_request saw, so the test can check the context and session the dispatch
// handed over.
uint64_t g_seen_tls;
KernelSession* g_seen_session;

// Answers 0x1234 plus the handle, so a caller can tell the answer came from this handler and for
// its own handle.
uint32_t fake_request(GuestContext* ctx, KernelSession* s, KernelHandle h) {
    g_seen_tls = ctx->tls;
    g_seen_session = s;
    return 0x1234 + h;
}

TEST_F(KernelSvc, RequestsGoToTheSessionsHandler) {
    // Static, so the session outlives any use of its handle. kernel_handle_alloc is given the
    // address of its head.
    static KernelSession session{{KOBJ_SESSION, 0, 0}, nullptr, nullptr, fake_request, 0, 0};
    KernelHandle h = kernel_handle_alloc(&session.head);
    GuestContext ctx{};
    ctx.tls = GUEST_TLS_BASE;
    EXPECT_EQ(svc(&ctx, 0x21, h).x0, 0x1234u + h);
    EXPECT_EQ(g_seen_session, &session);
    EXPECT_EQ(g_seen_tls, GUEST_TLS_BASE);
    // With a user buffer the message lives there for the call only.
    EXPECT_EQ(svc(&ctx, 0x22, SCRATCH, 0x1000, h).x0, 0x1234u + h);
    EXPECT_EQ(g_seen_tls, SCRATCH);
    EXPECT_EQ(ctx.tls, GUEST_TLS_BASE);

    KernelHandle w, r;
    kernel_event_create_hle(&w, &r);
    testing::internal::CaptureStderr();
    // The readable end of an event is not a session, so the request fails and the handle is logged
    // in hex.
    EXPECT_EQ(svc(&ctx, 0x21, r).x0, KERNEL_INVALID_HANDLE);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[ipc] SendSyncRequest on bad handle " + [&] {
        char b[16];
        snprintf(b, sizeof b, "%x\n", r);
        return std::string(b);
    }());
}

KernelHandle connect_sm(const char* name) {
    // Static, so each handle it gives out keeps pointing at a live session. Any name but "sm:"
    // gets 0.
    static KernelSession sm{{KOBJ_SESSION, 0, 0}, nullptr, nullptr, fake_request, 0, 0};
    return strcmp(name, "sm:") == 0 ? kernel_handle_alloc(&sm.head) : 0;
}

// Requests made at once by several threads on one session each reach the
// handler with their own context and get their own answer.
std::atomic<int> g_concurrent_calls{0};
// The answer is derived from the caller's tls: thread 2 has tls GUEST_TLS_BASE + 1024, so it gets
// 1024 / 512 + 1 = 3. The yield between reading tls and returning gives another caller the chance
// to change it if contexts were shared.
uint32_t echo_request(GuestContext* ctx, KernelSession*, KernelHandle) {
    g_concurrent_calls++;
    uint64_t tls = ctx->tls;
    sched_yield();  // let the other threads in meanwhile
    return (uint32_t)(tls - GUEST_TLS_BASE) / 512 + 1;
}

TEST_F(KernelSvc, ConcurrentRequestsOnOneSessionGetTheirOwnAnswers) {
    KernelSession session{{KOBJ_SESSION, 0, 0}, nullptr, nullptr, echo_request, 0, 0};
    KernelHandle h = kernel_handle_alloc(&session.head);
    g_concurrent_calls = 0;
    // 4 threads of 2,000 calls each, so the handler must run 8,000 times.
    constexpr int kThreads = 4, kCalls = 2000;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; i++) {
        threads.emplace_back([&, i] {
            GuestContext ctx{};
            ctx.tls = GUEST_TLS_BASE + 512 * (uint64_t)i;
            for (int n = 0; n < kCalls; n++)
                if (svc(&ctx, 0x21, h).x0 != (uint64_t)i + 1 || ctx.tls != GUEST_TLS_BASE + 512 * (uint64_t)i) wrong++;
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(g_concurrent_calls.load(), kThreads * kCalls);
    // The session lives on this test's stack, so its handle is closed before it goes out of scope.
    kernel_handle_close(h);
}

TEST_F(KernelSvc, NamedPortsAskTheRegisteredConnector) {
    GuestContext ctx{};
    strcpy((char*)(uintptr_t)SCRATCH, "sm:");
    strcpy((char*)(uintptr_t)(SCRATCH + 16), "other");
    memset((void*)(uintptr_t)(SCRATCH + 32), 'x', 32);  // no terminator within 12 bytes
    // With no connector set, every name fails with KERNEL_PORT_NOT_FOUND and zero in x1.
    kernel_set_named_port_connector(nullptr);
    Regs r = svc(&ctx, 0x1F, 0, SCRATCH);
    EXPECT_EQ(r.x0, KERNEL_PORT_NOT_FOUND);
    EXPECT_EQ(r.x1, 0u);
    kernel_set_named_port_connector(connect_sm);
    r = svc(&ctx, 0x1F, 0, SCRATCH);
    EXPECT_EQ(r.x0, 0u);
    // 0x101 is the first handle given out after a reset, as the event handles 101 and 102 in the
    // profiling test also show.
    EXPECT_EQ(r.x1, 0x101u);
    EXPECT_EQ(kernel_handle_get(0x101)->kind, KOBJ_SESSION);
    EXPECT_EQ(svc(&ctx, 0x1F, 0, SCRATCH + 16).x0, KERNEL_PORT_NOT_FOUND);
    EXPECT_EQ(svc(&ctx, 0x1F, 0, SCRATCH + 32).x0, KERNEL_PORT_NOT_FOUND);
    kernel_set_named_port_connector(nullptr);
}

TEST_F(KernelSvc, TheRegionTableHoldsAThousandAndTwentyFourEntries) {
    // Added from the highest address down, 0x2000 apart, with 0x1000 of each left as a gap.
    for (int i = 0; i < 1024; i++) kernel_region_add(GUEST_ALIAS_BASE + 0x2000 * (uint64_t)(1023 - i), 0x1000, 4, 3);
    // Kept sorted by address whatever the order of adds.
    EXPECT_EQ(query(GUEST_ALIAS_BASE).base, GUEST_ALIAS_BASE);
    // GUEST_ALIAS_BASE + 0x1000 lies in the gap between the first two regions, so its size is the
    // 0x1000 up to the next one.
    EXPECT_EQ(query(GUEST_ALIAS_BASE + 0x1000).size, 0x1000u);
    // A 1,025th region dies, in the death-test child only; the parent's table still holds 1,024.
    EXPECT_DEATH(kernel_region_add(GUEST_ALIAS_BASE + 0x1000000000, 0x1000, 4, 3), "FATAL: too many regions");
    kernel_region_remove(GUEST_ALIAS_BASE + 0x2000);
    EXPECT_EQ(query(GUEST_ALIAS_BASE + 0x2000).state, 0u);
    // After the removal the table holds 1,023 regions, so the add fits again.
    kernel_region_add(GUEST_ALIAS_BASE + 0x2000, 0x1000, 4, 3);
}

TEST_F(KernelSvc, ExitProcessEndsWithStatusZero) {
    GuestContext ctx{};
    // The expected text is matched against what the child wrote to stderr before it ended with
    // status 0.
    EXPECT_EXIT(svc(&ctx, 0x07), ::testing::ExitedWithCode(0), "ExitProcess\n");
}

// The setting is made inside the child, so the parent's later calls are not traced. Each line
// gives the call number and its four arguments in hex, then the values after the call, then the
// pc.
TEST_F(KernelSvc, TracingLogsEachCall) {
    EXPECT_EXIT(
        {
            setenv("QUINTREL_TRACE_SVC", "1", 1);
            GuestContext ctx{};
            svc(&ctx, 0x24, 1, 2, 3, 4);
            svc(&ctx, 0x24, 5, 6, 7, 8);  // every call, not only the one that read the setting
            exit(0);
        },
        ::testing::ExitedWithCode(0),
        "\\[svc\\] 24\\(1, 2, 3, 4\\) -> 0 81 3  @7000001000\n\\[svc\\] 24\\(5, 6, 7, 8\\) -> 0 81 7  @7000001000\n");
}

// The event made by call 0x45 is logged with the lr taken from x30. The event made by
// kernel_event_create_hle is logged as "hle" and gets the next two handles.
TEST_F(KernelSvc, ProfilingNamesEventMakersAndSlowMainThreadWaits) {
    EXPECT_EXIT(
        {
            setenv("QUINTREL_PROF_SVC", "1", 1);
            GuestContext ctx{};
            ctx.x[30] = 0x7000004444;
            svc(&ctx, 0x45);
            KernelHandle w;
            KernelHandle r;
            kernel_event_create_hle(&w, &r);
            exit(0);
        },
        // On a loaded machine the first call may itself take long enough for
        // its own "[slow]" line between the two.
        ::testing::ExitedWithCode(0),
        "\\[evt\\] guest w=101 r=102 lr=7000004444\n(\\[slow\\] t0 svc45 [^\n]*\n)?\\[evt\\] hle w=103 r=104 from ");
}

// ---- Guest-thread paths of the entry ----

void body_exit_thread(GuestContext* ctx) {
    // Call 0x0A does not return here, so the store below never runs and after stays 0.
    gsvc(0x0A);
    *(int*)(uintptr_t)ctx->x[0] = 1;  // never reached
}

TEST_F(KernelSvc, ExitThreadLeavesThroughTheUnwindPoint) {
    static int after = 0;
    GuestThread* t = spawn(entry_of("test_exit_thread", body_exit_thread), &after, 44, 0);
    GuestContext ctx{};
    *word(SCRATCH) = t->handle;
    // A wait on the thread's handle with no time-out returns 0 once the thread has exited, and by
    // then its handle is signaled.
    EXPECT_EQ(svc(&ctx, 0x18, 0, SCRATCH, 1, (uint64_t)-1).x0, 0u);
    EXPECT_EQ(after, 0);
    EXPECT_EQ(t->head.signaled, 1);
}

// g_spawned and g_locked are a handshake between the test and the guest thread, so the kernel lock
// is taken only after the start has released it, and the stop is called only once it is held.
std::atomic<int> g_locked{0};
std::atomic<int> g_spawned{0};

void body_unwind_with_lock(GuestContext*) {
    while (!g_spawned.load()) sched_yield();  // the start has let go of the lock
    // The lock is still held when the reboot is noticed, so the unwind below is made with it held,
    // which is the fatal case under test.
    kernel_lock();
    g_locked = 1;
    while (!kernel_rebooting()) sched_yield();
    kernel_reboot_unwind();
}

// Thread 80 in the message is the first guest thread the test makes, as the "t80" in the trace
// test also shows.
TEST_F(KernelSvc, UnwindingWithTheKernelLockHeldIsCaught) {
    EXPECT_DEATH(
        {
            spawn(entry_of("test_unwind_lock", body_unwind_with_lock), nullptr, 44, 0);
            g_spawned = 1;
            while (!g_locked.load()) sched_yield();
            kernel_stop_guest_threads(nullptr);
        },
        "FATAL: thread 80 unwinds with the kernel lock held");
}

void body_svc_with_lock(GuestContext*) {
    kernel_lock();
    // The call is made while the lock from the line above is held, which ends the process with the
    // call number and pc.
    gsvc(0x1E);
}

TEST_F(KernelSvc, ACallWithTheKernelLockHeldIsCaught) {
    EXPECT_DEATH(
        {
            GuestThread* t = spawn(entry_of("test_svc_lock", body_svc_with_lock), nullptr, 44, 0);
            exited(t);
        },
        "FATAL: svc 0x1e at 7000001000 with the kernel lock held");
}

void body_trace(GuestContext* ctx) {
    // Three guest frames: fp -> f1 -> f2, return addresses 0x7000000aaa, bbb, ccc.
    uint64_t* f = (uint64_t*)(uintptr_t)(SCRATCH + 0x3000);
    // Each frame is a pair of words: the next frame pointer, then the return address.
    f[0] = SCRATCH + 0x3010;
    f[1] = 0x7000000aaa;
    f[2] = SCRATCH + 0x3020;
    f[3] = 0x7000000bbb;
    f[4] = SCRATCH + 0x3000;  // loops back: the chain stops after this frame
    f[5] = 0x7000000ccc;
    // x29 is the frame pointer the chain starts from, and x30 is the lr printed before the frames.
    ctx->x[29] = SCRATCH + 0x3000;
    ctx->x[30] = 0x7000000999;
    kernel_trace_frames("probe");
}

TEST_F(KernelSvc, TraceFramesFollowsTheFramePointerChain) {
    testing::internal::CaptureStderr();
    GuestThread* t = spawn(entry_of("test_trace", body_trace), nullptr, 44, 0);
    ASSERT_TRUE(exited(t));
    // Called on a host thread, it writes nothing, so the captured text holds the guest thread's
    // line only.
    kernel_trace_frames("host thread");  // nothing on other threads
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[trace] probe: t80 lr 7000000999 frames 7000000aaa 7000000bbb 7000000ccc (main is at "
                   "7000000000)\n");
}

}  // namespace

namespace {

// One thread resizes the heap while another queries it: every answer is a
// whole region or the gap, never a torn entry.
void* resize_heap(void*) {
    GuestContext ctx{};
    // Even rounds set the heap to 0x400000 and odd ones to 0x200000, 3,000 times in all.
    for (int i = 0; i < 3000; i++) svc(&ctx, 0x01, 0, i % 2 ? 0x200000 : 0x400000);
    return nullptr;
}

TEST_F(KernelSvc, TheRegionTableCanBeReadWhileAnotherThreadChangesIt) {
    pthread_t writer;
    ASSERT_EQ(pthread_create(&writer, nullptr, resize_heap, nullptr), 0);
    GuestContext ctx{};
    // The answers go 0x100 past INFO, and info reads them straight from there after each query.
    MemoryInfo* info = (MemoryInfo*)(uintptr_t)(INFO + 0x100);
    int odd = 0;
    for (int i = 0; i < 3000; i++) {
        svc(&ctx, 0x06, INFO + 0x100, 0, GUEST_HEAP_BASE);
        bool heap = info->base == GUEST_HEAP_BASE && info->state == 5 &&
                    (info->size == 0x200000 || info->size == 0x400000);
        // A gap is accepted too, with any base at or below the heap's.
        bool gap = info->state == 0 && info->base <= GUEST_HEAP_BASE;
        odd += !(heap || gap);
    }
    pthread_join(writer, nullptr);
    EXPECT_EQ(odd, 0);
}

}  // namespace
