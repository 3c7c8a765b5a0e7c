/*
 * Exercises the time service's request handlers, its per-boot shared-memory block and the host
 * override of the guest's current-time function, checking reply sizes, payload bytes, returned
 * objects and stderr log lines. Most tests call a handler directly through Call, while the last
 * one sends the same requests as a game would, through the Guest helper and supervisor calls.
 * Tests that convert local calendars first set TZ and call tzset. Tests that touch guest memory
 * reserve the guest range and commit the pages they write. A child mode, picked during static
 * initialization, lets one test watch a fatal stop without ending this process.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "ipc/ipc.h"
#include "kernel/kernel.h"
#include "platform/plat.h"
#include "cpu/registry.h"
#include "support/exit_status.h"
#include "support/service_call.h"
#include "services/time_service.h"
#include "services/time_zone.h"
#include "support/test_child.h"

using namespace svctest;

namespace {

// Symbol under which the current-time override is registered; hle_lookup is given this exact text,
// both in the override test and in the child.
const char kGetCurrentTime[] = "_ZN2nn4time23StandardUserSystemClock14GetCurrentTimeEPNS0_9PosixTimeE";

// True when every one of the n bytes is zero; for n == 0 the loop does not run and the range
// passes.
bool all_zero(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (p[i]) return false;
    return true;
}

// tzset makes the C library reload the zone from TZ; without it, local-time conversions could keep
// the zone of an earlier test.
void set_zone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
}

// Checks a mapped time block: the table's fields and zeros everywhere else.
void check_time_block(const uint8_t* block, int64_t utc_before, int64_t utc_after) {
    // Each of the three copies of the 16-byte clock source id is compared on its own, and the
    // offset is streamed so a failure names which copy differs.
    for (uint64_t off : {0x10, 0x50, 0x98}) EXPECT_EQ(memcmp(block + off, TIME_CLOCK_SOURCE_ID, 16), 0) << off;
    // Each pair of 64-bit values is summed as unsigned and read as signed, so only the instant
    // they add up to is checked against the host times taken around the mapping, not how it is
    // split between them.
    for (uint64_t off : {0x40, 0x88}) {
        uint64_t offset, s;
        memcpy(&offset, block + off, 8);
        memcpy(&s, block + off + 8, 8);
        EXPECT_LE((int64_t)(offset + s), utc_after) << off;
        EXPECT_GE((int64_t)(offset + s), utc_before) << off;
    }
    // The allowed ranges are the id at 0x10, the pair and id at 0x40-0x5F, and the pair and id at
    // 0x88-0xA7. Callers fill the page with 0xEE first, so a zero here proves that mapping cleared
    // the byte. ASSERT stops at the first stray byte.
    for (size_t i = 0; i < 4096; i++) {
        bool field = (i >= 0x10 && i < 0x20) || (i >= 0x40 && i < 0x60) || (i >= 0x88 && i < 0xA8);
        if (!field) {
            ASSERT_EQ(block[i], 0) << "byte " << i;
        }
    }
}

// Runs only in a child process. Output address 0x10 lies outside guest memory, so the override
// must stop the process; reaching _exit(3) would mean it returned instead.
void child_bad_output() {
    GuestContext ctx = {};
    ctx.x[0] = 0x10;
    hle_lookup(kGetCurrentTime)(&ctx);
    _exit(3);
}

// Runs before any test: in bad-output mode the child body runs here and never gets back to the
// test runner. The bool only records whether a child mode was given.
[[maybe_unused]] const bool g_child = [] {
    const char* mode = test_child_mode();
    if (mode && !strcmp(mode, "bad-output")) child_bad_output();
    return mode != nullptr;
}();

}  // namespace

// Commands 0, 1, 4 and 5 each return an ISystemClock, 2 a steady clock and 3 the zone service.
// Commands 100 and 101 answer with one zero byte, and the unknown commands 7 and 400 answer
// success with 16 zero bytes and a log line.
TEST(TimeService, StaticServiceCommands) {
    struct Case {
        uint32_t command;
        const char* object;  // the sub-interface, or null
        IpcHandler handler;
        uint32_t data_size;
        bool logged;
    };
    const Case cases[] = {
        {0, "ISystemClock", time_system_clock, 0, false},   {1, "ISystemClock", time_system_clock, 0, false},
        {4, "ISystemClock", time_system_clock, 0, false},   {5, "ISystemClock", time_system_clock, 0, false},
        {2, "ISteadyClock", time_steady_clock, 0, false},   {3, "ITimeZoneService", time_zone_service, 0, false},
        {100, nullptr, nullptr, 1, false},                  {101, nullptr, nullptr, 1, false},
        {7, nullptr, nullptr, 16, true},                    {400, nullptr, nullptr, 16, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        Call call;
        // Stderr is captured for each command on its own, so the log check sees only this call's
        // output.
        testing::internal::CaptureStderr();
        call.run(time_static_service, c.command);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(call.reply.result, 0u);
        EXPECT_EQ(call.reply.data_size, c.data_size);
        // The whole reply buffer must be zero, not just the reported bytes; for 100 and 101 this
        // means their single byte is 0.
        EXPECT_TRUE(all_zero(call.reply.data, sizeof call.reply.data));
        EXPECT_EQ(call.reply.copy_count + call.reply.move_count, 0);
        if (c.object) {
            ASSERT_EQ(call.reply.out_object_count, 1);
            EXPECT_STREQ(call.reply.out_objects[0]->name, c.object);
            EXPECT_EQ(call.reply.out_objects[0]->handler, c.handler);
        } else {
            EXPECT_EQ(call.reply.out_object_count, 0);
        }
        // Only the commands with no known meaning write this line. For the others, c.logged is
        // false and the line must be absent.
        std::string want = "[time] IStaticService cmd " + std::to_string(c.command) + " (ok)\n";
        EXPECT_EQ(log.find(want) != std::string::npos, c.logged) << log;
    }
}

// System clock command 0 answers 8 bytes of host seconds. Command 2 answers 32 bytes: two 64-bit
// values that add up to the host time, then the 16-byte clock source id at offset 16.
TEST(TimeService, ClocksAnswerHostTimeAndGuestTickSeconds) {
    Call call;
    int64_t before = (int64_t)time(nullptr);
    call.run(time_system_clock, 0);
    int64_t after = (int64_t)time(nullptr);
    EXPECT_EQ(call.reply.data_size, 8u);
    EXPECT_GE((int64_t)call.u64(0), before);
    EXPECT_LE((int64_t)call.u64(0), after);

    call.run(time_system_clock, 2);
    after = (int64_t)time(nullptr);
    EXPECT_EQ(call.reply.data_size, 32u);
    int64_t sum = (int64_t)(call.u64(0) + call.u64(8));
    EXPECT_GE(sum, before);
    EXPECT_LE(sum, after);
    EXPECT_EQ(memcmp(call.reply.data + 16, TIME_CLOCK_SOURCE_ID, 16), 0);
    // Pins the id itself to a fixed 16-byte value, so a change to the constant fails here and not
    // only through the comparisons above.
    EXPECT_EQ(memcmp(TIME_CLOCK_SOURCE_ID, "Quintrel\x01\x02\x03\x04\x05\x06\x07\x08", 16), 0);

    // The steady clock's first field is the guest tick count divided by 19200000, as the bounds
    // read it: 38,400,000 ticks give 2. The source id follows at offset 8.
    uint64_t ticks_before = rt_ticks();
    call.run(time_steady_clock, 0);
    uint64_t ticks_after = rt_ticks();
    EXPECT_EQ(call.reply.data_size, 24u);
    EXPECT_GE(call.u64(0), ticks_before / 19200000);
    EXPECT_LE(call.u64(0), ticks_after / 19200000);
    EXPECT_EQ(memcmp(call.reply.data + 8, TIME_CLOCK_SOURCE_ID, 16), 0);

    testing::internal::CaptureStderr();
    // Unknown commands still succeed: the steady clock answers 8 zero bytes, the system clock an
    // empty reply, and each writes its own log line.
    call.run(time_steady_clock, 9);
    EXPECT_EQ(call.reply.data_size, 8u);
    EXPECT_EQ(call.u64(0), 0u);
    call.run(time_system_clock, 9);
    EXPECT_EQ(call.reply.data_size, 0u);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[time] ISteadyClock cmd 9 (ok)\n"), std::string::npos);
    EXPECT_NE(log.find("[time] ISystemClock cmd 9 (ok)\n"), std::string::npos);
}

// Command 100 gives the UTC calendar and 101 the local one under TZ. At 1626350400 (2021-07-15
// 12:00 UTC), New York is on summer time: 08:00, dst 1, offset -14400. The epoch in local time is
// 1969-12-31 19:00, a Wednesday (3), day 364.
TEST(TimeService, ZoneServiceCalendars) {
    set_zone("America/New_York");
    struct Case {
        uint32_t command;
        int64_t t;
        uint16_t year;
        uint8_t month, day, hour;
        uint32_t weekday, yday;
        const char* zone;
        uint32_t dst;
        int32_t offset;
    };
    const Case cases[] = {
        {100, 0, 1970, 1, 1, 0, 4, 0, "UTC", 0, 0},
        {100, 1626350400, 2021, 7, 15, 12, 4, 195, "UTC", 0, 0},
        {101, 1610712000, 2021, 1, 15, 7, 5, 14, "LCL", 0, -18000},  // winter
        {101, 1626350400, 2021, 7, 15, 8, 4, 195, "LCL", 1, -14400},  // summer
        {101, 0, 1969, 12, 31, 19, 3, 364, "LCL", 0, -18000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.t);
        Call call;
        call.run(time_zone_service, c.command, &c.t, 8);
        ASSERT_EQ(call.reply.result, 0u);
        ASSERT_EQ(call.reply.data_size, 32u);
        TimeCalendar cal;
        memcpy(&cal, call.reply.data, 32);
        EXPECT_EQ(cal.year, c.year);
        EXPECT_EQ(cal.month, c.month);
        EXPECT_EQ(cal.day, c.day);
        EXPECT_EQ(cal.hour, c.hour);
        EXPECT_EQ(cal.weekday, c.weekday);
        EXPECT_EQ(cal.yday, c.yday);
        EXPECT_STREQ(cal.zone, c.zone);
        EXPECT_EQ(cal.dst, c.dst);
        EXPECT_EQ(cal.utc_offset, c.offset);
    }

    // The device zone's name.
    Call call;
    // Command 0 answers 36 bytes, "UTC" followed by zeros, even though TZ names New York here, so
    // the device zone does not follow the host zone.
    call.run(time_zone_service, 0);
    EXPECT_EQ(call.reply.data_size, 36u);
    EXPECT_EQ(memcmp(call.reply.data, "UTC\0", 4), 0);
    EXPECT_TRUE(all_zero(call.reply.data + 4, 32));

    // A time no calendar can hold is an error, with nothing in the reply.
    int64_t far = INT64_MAX;
    testing::internal::CaptureStderr();
    call.run(time_zone_service, 100, &far, 8);
    std::string log = testing::internal::GetCapturedStderr();
    // Out of range is reported through the result code, with a zero data size, rather than a
    // zeroed calendar.
    EXPECT_EQ(call.reply.result, IPC_RESULT_OUT_OF_RANGE);
    EXPECT_EQ(call.reply.data_size, 0u);
    EXPECT_NE(log.find("has no calendar"), std::string::npos);

    testing::internal::CaptureStderr();
    // An unknown zone-service command answers 16 bytes and is logged.
    call.run(time_zone_service, 33);
    log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(call.reply.data_size, 16u);
    EXPECT_NE(log.find("[time] ITimeZoneService cmd 33 (ok)\n"), std::string::npos);
}

// Command 201 reads an 8-byte local calendar (a little-endian 16-bit year, then month, day, hour,
// minute, second) and writes the instant as 8 bytes into a receive buffer. The u32 reply is 1 when
// it wrote the value and 0 otherwise.
TEST(TimeService, LocalCalendarToSecondsGoesToTheRightBuffer) {
    set_zone("Europe/Berlin");
    // 2021-07-15 14:00:00 in Berlin (summer time) is 12:00 UTC.
    const uint8_t summer[8] = {0xE5, 0x07, 7, 15, 14, 0, 0, 0};
    const int64_t want = 1626350400;
    struct Case {
        const char* name;
        uint64_t b_size, c_size;  // 0: no such buffer
        int has_b, has_c;
        int want_in;  // 0 none, 1 B, 2 C
    };
    // A present C buffer is chosen over B even when it cannot hold 8 bytes. Then nothing is
    // written, not even to B, as "zero-size C" shows: B has room but is left alone.
    const Case cases[] = {
        {"C only", 0, 8, 0, 1, 2},        {"B only", 8, 0, 1, 0, 1},   {"both: C wins", 8, 16, 1, 1, 2},
        {"none", 0, 0, 0, 0, 0},          {"C too small", 0, 4, 0, 1, 0}, {"zero-size C", 8, 0, 1, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Sentinel values show which buffer was written, and the second element shows that no more
        // than 8 bytes were.
        uint64_t bbuf[2] = {0x1111, 0x1111}, cbuf[2] = {0x2222, 0x2222};
        Call call;
        if (c.has_b) {
            call.req.b[0] = {(uint64_t)bbuf, c.b_size};
            call.req.b_count = 1;
        }
        if (c.has_c) {
            call.req.c[0] = {(uint64_t)cbuf, c.c_size};
            call.req.c_count = 1;
        }
        testing::internal::CaptureStderr();
        call.run(time_zone_service, 201, summer, 8);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(call.reply.data_size, 4u);
        EXPECT_EQ(call.u32(0), c.want_in ? 1u : 0u);
        EXPECT_EQ(bbuf[0], c.want_in == 1 ? (uint64_t)want : 0x1111u);
        EXPECT_EQ(cbuf[0], c.want_in == 2 ? (uint64_t)want : 0x2222u);
        EXPECT_EQ(bbuf[1], 0x1111u);
        EXPECT_EQ(cbuf[1], 0x2222u);
    }
}

TEST(TimeService, SharedMemoryIsOnePerBootAndFilledWhenMapped) {
    ASSERT_TRUE(plat_reserve_guest(GUEST_RANGE_START, GUEST_RANGE_END));
    kernel_reset();
    time_reset();
    Call call;
    // Command 20 returns one copy handle to a 4096-byte shared-memory object. Kernel and time
    // state are reset first, so the object belongs to this boot.
    call.run(time_static_service, 20);
    ASSERT_EQ(call.reply.copy_count, 1);
    KernelHandle h = call.reply.copy_handles[0];
    KernelObject* obj = kernel_handle_get(h);
    ASSERT_TRUE(obj && obj->kind == KOBJ_SHMEM);
    EXPECT_EQ(((KernelShmem*)obj)->size, 4096u);
    // A second request within the same boot returns the same handle, not a second block.
    call.run(time_static_service, 20);
    EXPECT_EQ(call.reply.copy_handles[0], h);

    // Mapped by the game: filled once, zeros elsewhere.
    uint8_t* at = (uint8_t*)GUEST_ALIAS_BASE;
    // The page is committed and filled with 0xEE, so check_time_block's zero test proves that
    // mapping wrote every byte.
    plat_commit(GUEST_ALIAS_BASE, 4096);
    memset(at, 0xEE, 4096);
    GuestContext ctx = {};
    ctx.x[0] = h;
    ctx.x[1] = GUEST_ALIAS_BASE;
    ctx.x[2] = 4096;
    int64_t before = (int64_t)time(nullptr);
    testing::internal::CaptureStderr();
    // Supervisor call 0x13 maps the handle in x0 at the address in x1 with the size in x2, and
    // puts its result in x0.
    rt_svc(&ctx, 0x13, 0);
    std::string log = testing::internal::GetCapturedStderr();
    int64_t after = (int64_t)time(nullptr);
    EXPECT_EQ(ctx.x[0], 0u);
    EXPECT_NE(log.find("[time] shared memory mapped at 7100000000\n"), std::string::npos) << log;
    check_time_block(at, before, after);

    // A new boot makes a new block.
    time_reset();
    call.run(time_static_service, 20);
    EXPECT_NE(kernel_handle_get(call.reply.copy_handles[0]), obj);
}

// The override reads its output address from x0, writes the host time there as a signed 64-bit
// value and puts 0 in x0. Given a null address, it writes nothing and leaves the other registers
// alone, which is what x1 = 0x77 checks.
TEST(TimeService, GetCurrentTimeOverride) {
    ASSERT_TRUE(plat_reserve_guest(GUEST_RANGE_START, GUEST_RANGE_END));
    HleFn fn = hle_lookup(kGetCurrentTime);
    ASSERT_NE(fn, nullptr);
    uint64_t out = GUEST_ALIAS_BASE + 0x2000;
    plat_commit(out, 8);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 5; i++) {
        GuestContext ctx = {};
        ctx.x[0] = out;
        memset((void*)out, 0xAB, 8);
        int64_t before = (int64_t)time(nullptr);
        fn(&ctx);
        int64_t after = (int64_t)time(nullptr);
        int64_t got;
        memcpy(&got, (void*)out, 8);
        EXPECT_EQ(ctx.x[0], 0u);
        EXPECT_GE(got, before);
        EXPECT_LE(got, after);
    }
    // Six calls are made in all, five with an address and one null, but only the first three of
    // the process are logged.
    GuestContext null_ctx = {};
    null_ctx.x[1] = 0x77;
    fn(&null_ctx);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(null_ctx.x[0], 0u);
    EXPECT_EQ(null_ctx.x[1], 0x77u);
    // The first three calls of the process are logged: this test's first run.
    static bool first_run = true;
    EXPECT_EQ(count_of(log, "[time] StandardUserSystemClock::GetCurrentTime (host clock)\n"), first_run ? 3 : 0);
    first_run = false;
}

TEST(TimeService, GetCurrentTimeOutsideGuestMemoryIsFatal) {
    TestChildResult r = run_test_child("bad-output", {});
    // Exit code 3 would mean the override returned after the bad address. The fatal text shows
    // address 0x10 printed as "10".
    EXPECT_FALSE(exited_with(r.status, 3)) << r.err;
    EXPECT_NE(r.err.find("FATAL: nn::time::StandardUserSystemClock::GetCurrentTime: output address 10 is outside "
                         "guest memory\n"),
              std::string::npos)
        << r.err;
}

// The game's road: sm: GetService, sub-interfaces, requests and the mapped
// shared memory, all through supervisor calls.
TEST(TimeService, RequestsThroughTheIpcPath) {
    // Berlin is on summer time at 1626350400, so 12:00 UTC reads 14:00 local with offset 7200.
    set_zone("Europe/Berlin");
    kernel_reset();
    time_reset();
    ASSERT_TRUE(plat_reserve_guest(GUEST_RANGE_START, GUEST_RANGE_END));
    Guest g;
    // Each of the three service names must give the same sub-interfaces and answers.
    for (const char* name : {"time:u", "time:a", "time:s"}) {
        SCOPED_TRACE(name);
        KernelHandle service = g.open(name);
        ASSERT_NE(service, 0u);

        KernelHandle zone = g.object(service, 3);
        ASSERT_NE(zone, 0u);
        TestIpcRequest cal;
        cal.command = 101;
        cal.arg_u64(1626350400);
        // Starts at 1, so the expected 0 can only come from send.
        uint64_t svc = 1;
        TestIpcReply r = g.send(zone, cal, &svc);
        EXPECT_EQ(svc, 0u);
        EXPECT_EQ(r.result, 0u);
        ASSERT_GE(r.data.size(), 32u);
        TimeCalendar c;
        memcpy(&c, r.data.data(), 32);
        EXPECT_EQ(c.hour, 14);
        EXPECT_STREQ(c.zone, "LCL");
        EXPECT_EQ(c.utc_offset, 7200);

        // A local calendar time into the game's receive-list buffer.
        uint64_t out = GUEST_ALIAS_BASE + 0x3000;
        // The 16-byte receive-list buffer has room for the 8-byte instant that command 201 writes.
        plat_commit(out, 16);
        memset((void*)out, 0, 16);
        TestIpcRequest back;
        back.command = 201;
        const uint8_t summer[8] = {0xE5, 0x07, 7, 15, 14, 0, 0, 0};
        back.arg_bytes(summer, 8);
        back.c.push_back({out, 16});
        r = g.send(zone, back);
        EXPECT_EQ(r.data_u32(0), 1u);
        int64_t got;
        memcpy(&got, (void*)out, 8);
        EXPECT_EQ(got, 1626350400);

        // Sub-interface 0 is an ISystemClock; its command 0 answers the host time in the first 8
        // bytes.
        KernelHandle clock = g.object(service, 0);
        ASSERT_NE(clock, 0u);
        TestIpcRequest now;
        now.command = 0;
        int64_t before = (int64_t)time(nullptr);
        r = g.send(clock, now);
        int64_t after = (int64_t)time(nullptr);
        ASSERT_GE(r.data.size(), 8u);
        int64_t utc;
        memcpy(&utc, r.data.data(), 8);
        EXPECT_GE(utc, before);
        EXPECT_LE(utc, after);
    }

    // The shared memory's handle, mapped with supervisor call 0x13.
    KernelHandle service = g.open("time:s");
    TestIpcRequest shm;
    shm.command = 20;
    TestIpcReply r = g.send(service, shm);
    ASSERT_EQ(r.copies.size(), 1u);
    // The repeated request must hand back the same handle, as in the direct test.
    TestIpcReply again = g.send(service, shm);
    ASSERT_EQ(again.copies.size(), 1u);
    EXPECT_EQ(again.copies[0], r.copies[0]);
    uint64_t at = GUEST_ALIAS_BASE + 0x10000;
    g.ctx.x[0] = r.copies[0];
    g.ctx.x[1] = at;
    g.ctx.x[2] = 4096;
    int64_t before = (int64_t)time(nullptr);
    rt_svc(&g.ctx, 0x13, 0);
    int64_t after = (int64_t)time(nullptr);
    EXPECT_EQ(g.ctx.x[0], 0u);
    check_time_block((const uint8_t*)at, before, after);
}
